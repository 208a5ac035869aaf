#include "agent/imports/oracleBackup/oracleBackupV1/client.h"
#include "agent/imports/kit/status_error.h"

#include "agent/imports/kit/pager.h"
#include "agent/imports/kit/settings.h"
#include "agent/imports/oracleBackup/ociapi/operations.h"
#include "agent/imports/oracleBackup/oracleBackupV1/fetch.h"
#include "agent/imports/oracleBackup/oracleBackupV1/policies/policyBlockStorage/step.h"
#include "agent/imports/oracleBackup/oracleBackupV1/policies/policyDatabaseBackup/step.h"
#include "agent/imports/oracleBackup/oracleBackupV1/policy.h"
#include "agent/imports/oracleBackup/oracleBackupV1/sessions/sessionBlockStorage/step.h"
#include "agent/imports/oracleBackup/oracleBackupV1/sessions/sessionDatabaseBackup/step.h"
#include "agent/imports/oracleBackup/oracleBackupV1/sessions/sessionHeatWaveMysql/step.h"
#include "agent/imports/oracleBackup/oracleBackupV1/sessions/sessionOpenSearch/step.h"
#include "agent/imports/oracleBackup/oracleBackupV1/sessions/sessionPsql/step.h"

namespace oracleBackupV1 {

Config ConfigFromSettings(const std::map<std::string, std::string>& settings) {
  return Config{.TenancyOCID = kit::Setting(settings, "tenancy_ocid"),
                .UserOCID = kit::Setting(settings, "user_ocid"),
                .Fingerprint = kit::Setting(settings, "fingerprint"),
                .PrivateKey = kit::Setting(settings, "private_key"),
                .PrivateKeyPassword = kit::Setting(settings, "private_key_passphrase"),
                .Region = kit::Setting(settings, "region")};
}

std::unique_ptr<Client> GetClient(Config config, ociapi::Resolver resolver) {
  return std::make_unique<OracleBackupClient>(std::move(config), std::move(resolver));
}

utils::Status OracleBackupClient::Setup() {
  // Nothing is checked here: the first identity call reports bad settings. An empty pass
  // phrase stands for none.
  oc = types::Api{.config = config, .resolver = resolver_};
  compartments.clear();
  if (auto s = rootCompartment(config.TenancyOCID); !s) return s;
  return listAllCompartments(config.TenancyOCID);
}

utils::Status OracleBackupClient::rootCompartment(const std::string& tenancyOCID) {
  auto identity = oc.Make(ociapi::Service::kIdentity);
  if (!identity) {
    return utils::Fail(
        kit::LocatedKeepingStatus(utils::Wrapf("error creating identity client: ", identity.error(),
                                               ", to get root compartment information")));
  }
  auto root = ociapi::GetCompartment(*identity, tenancyOCID);
  if (!root) {
    return utils::Fail(
        kit::LocatedKeepingStatus(utils::Wrapf("error getting root compartment: ", root.error())));
  }
  compartments.push_back(std::move(*root));
  return {};
}

utils::Status OracleBackupClient::listAllCompartments(const std::string& tenancyOCID) {
  auto identity = oc.Make(ociapi::Service::kIdentity);
  if (!identity) {
    return utils::Fail(kit::LocatedKeepingStatus(utils::Wrapf(
        "error creating identity client: ", identity.error(), ", to get comparments")));
  }
  auto walked = kit::WalkCursor(
      {.name = "compartments"}, [&](const std::string& page) -> utils::Result<std::string> {
        auto p = ociapi::ListCompartments(*identity, tenancyOCID, page);
        if (!p) return utils::Fail(p.error());
        compartments.insert(compartments.end(), p->items.begin(), p->items.end());
        return p->next;
      });
  if (!walked) {
    return utils::Fail(
        kit::LocatedKeepingStatus(utils::Wrapf("error listing compartments: ", walked.error())));
  }
  return {};
}

types::CompartmentIds OracleBackupClient::compartmentIds() const {
  types::CompartmentIds ids;
  ids.reserve(compartments.size());
  for (const auto& c : compartments) ids.push_back(c.Id);
  return ids;
}

std::vector<utils::Policy> OracleBackupClient::policyRows() const {
  return PreparePolicy().ProcessPolicies(allPolicies);
}

utils::Result<std::vector<types::PolicyItem>> OracleBackupClient::GetPolicies() {
  const types::CompartmentIds ids = compartmentIds();
  auto blockStorage = policyBlockStorage::GetPolicies(oc, ids);
  if (!blockStorage) return utils::Fail(blockStorage.error());
  std::vector<types::PolicyItem> items;
  for (const auto& row : *blockStorage) items.push_back({row.PolicyName, row.AssetName});
  auto database = policyDatabaseBackup::GetPolicies(oc, ids);
  if (!database) return utils::Fail(database.error());
  for (const auto& row : *database) items.push_back({row.PolicyName, row.AssetName});
  allPolicies = items;
  return items;
}

utils::Result<std::vector<utils::JobSession>> OracleBackupClient::getSessionsFromBlockStorage(
    const std::string& s, const std::string& e) {
  return sessionBlockStorage::GetSession(oc, compartmentIds(), policyRows(), s, e);
}
utils::Result<std::vector<utils::JobSession>> OracleBackupClient::getSessionsFromDatabaseBackup(
    const std::string& s, const std::string& e) {
  return sessionDatabaseBackup::GetSession(oc, compartmentIds(), policyRows(), s, e);
}
utils::Result<std::vector<utils::JobSession>> OracleBackupClient::getSessionsFromHeatWaveMysql(
    const std::string& s, const std::string& e) {
  return sessionHeatWaveMysql::GetSession(oc, compartmentIds(), s, e);
}
utils::Result<std::vector<utils::JobSession>> OracleBackupClient::getSessionsFromPsql(
    const std::string& s, const std::string& e) {
  return sessionPsql::GetSession(oc, compartmentIds(), s, e);
}
utils::Result<std::vector<utils::JobSession>> OracleBackupClient::getSessionsFromOpenSearch(
    const std::string& s, const std::string& e) {
  return sessionOpenSearch::GetSession(oc, compartmentIds(), s, e);
}

utils::Result<std::vector<jobSessionItem>> OracleBackupClient::GetJobSessions(
    const std::string& startDate, const std::string& endDate) {
  using Source = utils::Result<std::vector<utils::JobSession>> (OracleBackupClient::*)(
      const std::string&, const std::string&);
  constexpr Source kSources[] = {
      &OracleBackupClient::getSessionsFromBlockStorage,
      &OracleBackupClient::getSessionsFromDatabaseBackup,
      &OracleBackupClient::getSessionsFromHeatWaveMysql,
      &OracleBackupClient::getSessionsFromPsql,
      &OracleBackupClient::getSessionsFromOpenSearch,
  };
  std::vector<jobSessionItem> items;
  for (Source source : kSources) {
    auto rows = (this->*source)(startDate, endDate);
    if (!rows) return utils::Fail(rows.error());
    for (const auto& row : *rows) items.push_back(ToJobSessionItem(row));
  }
  return items;
}

}  // namespace oracleBackupV1

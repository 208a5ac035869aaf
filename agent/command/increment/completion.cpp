#include "agent/command/increment/completion.h"

#include <filesystem>
#include <set>
#include <utility>

#include "agent/database/export_file.h"
#include "agent/database/inserts.h"
#include "base/utils/files.h"
#include "agent/utils/location_error.h"
#include "agent/utils/logs.h"
#include "agent/variables/variables.h"

namespace increment {

http::HubClientInterface& RunServices::Hub() const {
  return hub != nullptr ? *hub : http::DefaultHubClient();
}

utils::Sleeper& RunServices::Sleep() const {
  return sleeper != nullptr ? *sleeper : utils::GlobalSleeper();
}

utils::Result<Counters> getCounters(const std::vector<utils::JobSession>& jobSessions,
                                    const std::vector<utils::Policy>& policies,
                                    const std::vector<utils::RestoreEvidence>& restores) {
  Counters c;
  c.jobSessionTotal = static_cast<int64_t>(jobSessions.size());
  c.policyTotal = static_cast<int64_t>(policies.size());
  c.restoreTotal = static_cast<int64_t>(restores.size());
  std::set<std::string> assets;
  for (const auto& session : jobSessions) {
    if (session.Assets.empty()) continue;
    auto list = json::Unmarshal<std::vector<utils::JobSessionAsset>>(session.Assets);
    if (!list) return utils::Fail(utils::WrapErrWithDebug(list.error(), session.Assets));
    for (const auto& asset : *list) {
      if (!asset.Name.empty()) assets.insert(asset.Name);
    }
  }
  for (const auto& policy : policies) {
    if (!policy.AssetName.empty()) assets.insert(policy.AssetName);
  }
  c.assetTotal = static_cast<int64_t>(assets.size());
  return c;
}

void handleRemoveDir(const std::string& folder, const std::string& tool) {
  // The copy holds what the products answered: owner-only, like the work folder.
  if (variables::GDebug) {
    (void)utils::CopyDir(folder, variables::DebugCopyFolder("storage/" + tool), 0600);
  }
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}

utils::Error handleErrorOnProcessing(const utils::Error& err, const std::string& folder,
                                     const repositories::ToolSetting& connection) {
  handleRemoveDir(folder, connection.Tool);
  return utils::ImportErrorHandler(err);
}

namespace {

// Sends the export file until the hub takes it or the retries are spent.
utils::Status Upload(const CompletionTarget& t, const RunServices& services,
                     const std::string& path) {
  http::HubClientInterface& hub = services.Hub();
  const types::FileInfo file{"data", path};
  auto named = [](int status) {
    return utils::Error("error importing data: the hub answered with status " +
                        std::to_string(status));
  };
  for (int retry = 0;; ++retry) {
    http::ImportDataOutcome out =
        hub.ImportData(file, t.connection.ConnectionId, t.connection.AgentId, t.connection.TenantId,
                       t.startTime, t.endTime);
    if (!out.StatusCode) {
      // No answer came (or nothing could be sent).
      if (out.Err) return utils::Fail(out.Err);
      return utils::Fail("error importing data: no answer from the hub");
    }
    int status = *out.StatusCode;
    if (status == 401) return utils::Fail(out.Err ? out.Err : named(status));
    if (status >= 400 && status <= 499) {
      if (retry < REQUEST_RETRY_LIMIT) {
        services.Sleep().Sleep(REQUEST_RETRY_DELAY);
        continue;
      }
      return utils::Fail(out.Err ? out.Err : named(status));
    }
    if (out.Err) return utils::Fail(out.Err);
    // Only a 2xx answer means the hub has the file.
    if (status < 200 || status > 299) return utils::Fail(named(status));
    return {};
  }
}

}  // namespace

utils::Status tryComplete(const CompletionTarget& target, const RunServices& services,
                          const std::vector<utils::JobSession>& jobSessions,
                          const std::vector<utils::Policy>& policies,
                          const std::vector<utils::RestoreEvidence>& restores) {
  utils::MakeLog("Importing data to server...", utils::LogLevel::Info);

  sqlite::Database db;
  auto fail = [&](const utils::Error& err) -> utils::Status {
    (void)db.Close();
    return utils::Fail(handleErrorOnProcessing(err, target.folder, target.connection));
  };

  const std::string name = utils::UniqueFileName("palvera");
  auto created = database::CreateEncryptedDatabase(target.folder, name);
  if (!created) return fail(created.error());
  db = std::move(*created);

  database::InsertOptions options;
  options.encryptor = services.encryptor;
  if (auto s = database::InsertJobSessions(db, jobSessions, options); !s) return fail(s.error());
  if (auto s = database::InsertPolicies(db, policies, options); !s) return fail(s.error());
  if (auto s = database::InsertRestoreEvidences(db, restores, options); !s) {
    return fail(s.error());
  }

  auto counters = getCounters(jobSessions, policies, restores);
  if (!counters) return fail(counters.error());
  utils::MakeLog("Total Job Sessions: " + std::to_string(counters->jobSessionTotal) +
                     ", Policies: " + std::to_string(counters->policyTotal) +
                     ", Restores: " + std::to_string(counters->restoreTotal) +
                     ", Assets: " + std::to_string(counters->assetTotal),
                 utils::LogLevel::Info);

  // The file is complete once closed; only then is it hashed and sent.
  if (auto s = db.Close(); !s) return fail(s.error());
  const std::string path = utils::GetFilePath(target.folder, name);
  if (auto s = Upload(target, services, path); !s) return fail(s.error());

  utils::MakeLog("Removing files...", utils::LogLevel::Info);
  handleRemoveDir(target.folder, target.connection.Tool);
  return {};
}

SendDataToServer MakeTryComplete(CompletionTarget target, RunServices services) {
  return
      [target = std::move(target), services](const std::vector<utils::JobSession>& jobSessions,
                                             const std::vector<utils::Policy>& policies,
                                             const std::vector<utils::RestoreEvidence>& restores) {
        return tryComplete(target, services, jobSessions, policies, restores);
      };
}

}  // namespace increment

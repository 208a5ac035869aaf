// What the OCI importer's tests share: a harness run of the importer with every service at one
// signature-checking OCI stand-in, and the settings of a test tenancy.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "agent/imports/oracleBackup/ociapi/ociapi.h"
#include "agent/imports/oracleBackup/oracleBackupV1/oracle_backup.h"
#include "agent/imports/oracleBackup/oracleBackupV1/types/types.h"
#include "testsupport/importer/importer.h"
#include "testsupport/importers/oracleBackupV1/ocifake.h"

namespace oracleBackupV1::testing {

inline constexpr char kTenancy[] = "ocid1.tenancy.oc1..aaaaaaaaqvh4tenancyroot";
inline constexpr char kUser[] = "ocid1.user.oc1..aaaaaaaaapiuser";
inline constexpr char kRegion[] = "us-ashburn-1";

inline std::string_view ServiceName(ociapi::Service s) {
  switch (s) {
    case ociapi::Service::kIdentity:
      return "identity";
    case ociapi::Service::kBlockStorage:
      return "blockstorage";
    case ociapi::Service::kDatabase:
      return "database";
    case ociapi::Service::kRecovery:
      return "recovery";
    case ociapi::Service::kMySql:
      return "mysql";
    case ociapi::Service::kPostgreSql:
      return "psql";
    case ociapi::Service::kOpenSearch:
      return "opensearch";
  }
  return "";
}

// One harness (clock, recording sleeper, stand-in hub, trusted test CA) and the OCI stand-in
// that every service of the importer under test is pointed at.
struct OciRun {
  importertest::Harness h;
  std::string passphrase;  // of the key; empty: the key is not encrypted
  ocifake::Key key;
  std::unique_ptr<ocifake::Stand> oci;
  ociapi::Resolver resolver;

  // `answer_bound`: the products' answer bound of the run, when not the production one.
  explicit OciRun(std::string passphrase = "", std::optional<size_t> answer_bound = std::nullopt)
      : h({.tool = "Oracle Cloud Infrastructure",
           .version = "1",
           .testdata = PLV_TEST_DATA_DIR,
           .answer_bound = answer_bound}),
        passphrase(passphrase) {
    auto made = ocifake::MakeKey(passphrase);
    if (!made) throw std::runtime_error(made.error().Text());
    key = *made;
    auto stand = ocifake::Stand::Start(PLV_TEST_DATA_DIR, ocifake::FilesBeside(h.CaFile()),
                                       key.public_pem, key.KeyId(kTenancy, kUser));
    if (!stand) throw std::runtime_error(stand.error().Text());
    oci = std::move(*stand);
    resolver = [stand = oci.get()](ociapi::Service s, std::string_view) {
      return stand->Url(ocifake::VersionOf(ServiceName(s)));
    };
    h.SetExecutor(std::make_shared<OracleBackup>(resolver));
    h.Settings({{"tenancy_ocid", kTenancy},
                {"user_ocid", kUser},
                {"fingerprint", key.fingerprint},
                {"private_key", key.private_pem},
                {"private_key_passphrase", passphrase},
                {"region", kRegion}});
  }

  // The API access the steps are given, as a run builds it.
  types::Api Api() const {
    return types::Api{.config = {.TenancyOCID = kTenancy,
                                 .UserOCID = kUser,
                                 .Fingerprint = key.fingerprint,
                                 .PrivateKey = key.private_pem,
                                 .PrivateKeyPassword = passphrase,
                                 .Region = kRegion},
                      .resolver = resolver};
  }
};

}  // namespace oracleBackupV1::testing

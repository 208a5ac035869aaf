// The end-to-end harness of the importers' tests: one connection of the tool run through
// increment::Run against a stand-in hub and a replayed product, and what reached the hub handed
// back for comparison.
//
//   TEST(AcronisRun, DeliversSessionsPoliciesAndRestores) {
//     importertest::Harness h({.tool = "Acronis Cyber Protect Cloud", .version = "1",
//                              .executor = std::make_shared<acronisV1::Acronis>(),
//                              .testdata = PLV_TEST_DATA_DIR});
//     h.Settings({{"url", h.Product().Url()}, {"client_id", "c"}, {"client_secret", "s"}})
//         .ResumeDate("2024-05-01T10:00:00Z");
//     h.Product().On("POST", "/token", "token.json");
//     h.Product().On("GET", "/jobs?from=2024-05-01T10:00:00Z&to=2024-05-02T11:50:00Z",
//                    "jobs_page1.json");
//     importertest::Outcome out = h.Run();
//     ASSERT_TRUE(out.succeeded) << out.printed;
//     EXPECT_THAT(out.job_sessions, ::testing::UnorderedElementsAreArray(kWantSessions));
//     EXPECT_THAT(out.policies, ::testing::UnorderedElementsAreArray(kWantPolicies));
//   }
//
// What one Harness sets up, and takes down again at its end:
//  - a temporary base folder (variables::GPATH) with a prepared import.db and one active
//    connection of the tool (Connection());
//  - "now" fixed at Options::now (2024-05-02 12:00:00 UTC unless set) on the process-wide
//    clock, and a recording sleeper (process-wide, the run's and the REST helper's) that
//    returns at once and moves that clock on by each wait;
//  - the local zone (Options::local_zone, UTC unless set);
//  - the stand-in hub (testsupport/hub) answering the settings request with Settings() and
//    ResumeDate() (variables::GUrl points at it; the hub's own uploads address is off), and a
//    hub client and cell encryptor with a throw-away secret;
//  - a test CA whose file the REST helper and the importers' own clients (kit::OwnClient) trust
//    (http::SetDefaultClientSettings), with Options::answer_bound as their answer bound when
//    set, and the product stand-ins (Product(), AddProduct()) serving TLS with its certificate;
//  - the SQL driver factory handing out Sql(), a scripted fake driver (unless
//    Options::fake_sql is off);
//  - the executor under test in a registry of the test's own (Deps()).
// Every process-wide value it changes (the variables:: settings, clock, sleeper, local zone,
// REST helper's client settings, driver factory, the run's message list) is restored or
// cleared when it ends. One Harness at a time.
//
// Run() runs the connection as increment mode does and returns the Outcome: what was printed,
// the hub's requests of the run, the report, and the decrypted export rows, also decoded back
// into JobSession, Policy and RestoreEvidence records. A reply file that could not be read fails
// the test, and so does a request that no product route answered (unless AllowUnmatched()).
// Routes, replies and faults: testsupport/httpfake/replay.h.
//
// Importers with fixed hosts are built with the stand-in's address instead:
//   h.SetExecutor(std::make_shared<azureBackupV1::AzureBackup>(
//       azureBackupV1::Endpoints{.login = h.Product().Url(), .management = h.AddProduct().Url()}));
#pragma once

#include <chrono>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/command/increment/increment.h"
#include "agent/imports/registry.h"
#include "agent/repositories/tool_settings.h"
#include "agent/utils/records.h"
#include "agent/variables/variables.h"
#include "base/utils/clock.h"
#include "base/utils/timefmt.h"
#include "testsupport/fakesql/fakesql.h"
#include "testsupport/httpfake/replay.h"
#include "testsupport/hub/hub.h"

namespace importertest {

// The signing secret of the harness's hub, hub client and export cells.
inline constexpr char kSecret[] = "throw-away test secret";
// 2024-05-02 12:00:00 UTC.
inline constexpr std::chrono::sys_seconds kNow{std::chrono::seconds(1714651200)};

struct Options {
  std::string tool;     // a tool name of the registry: "Acronis Cyber Protect Cloud"
  std::string version;  // its version key: "1"
  // The executor under test; may also be given later (SetExecutor).
  std::shared_ptr<const imports::ToolExecutor> executor;
  // Where the products' reply files are: PLV_TEST_DATA_DIR.
  std::string testdata;
  std::chrono::system_clock::time_point now = kNow;
  utils::Zone local_zone = utils::Zone::UTC();
  // The REST helper's time limit per attempt (a stalled product is cut after it).
  std::chrono::milliseconds attempt_timeout{std::chrono::seconds(60)};
  // The bound on a product's answer for the run (the REST helper's and the own clients',
  // http::DefaultClientSettings().max_answer_bytes); unset: the production bound, 256 MiB.
  // A small one lets a test stream an answer past it (httpfake::Reply::Huge) cheaply.
  std::optional<size_t> answer_bound;
  // Off: the real SQL drivers (a test against the PostgreSQL test server).
  bool fake_sql = true;
  // The bound on a database's answer for the run (driver::DefaultMaxAnswerBytes, which the real
  // SQL drivers take); unset: the production bound, 256 MiB.
  std::optional<size_t> sql_answer_bound;
  // The time limit of a database statement and the drain limit after a cancel, for the run
  // (driver::DefaultStatementTimeLimit and DefaultDrainLimit, which the real SQL drivers take);
  // unset: the production limits, 600 s and 30 s.
  std::optional<std::chrono::milliseconds> sql_time_limit;
  std::optional<std::chrono::milliseconds> sql_drain_limit;
  // The stored connection.
  std::string connection_name = "Primary server";
  std::string tenant_id = "tenant/7";
  std::string agent_id = "agent-42";
  std::string connection_id = "conn 1";
};

// What one Run() left behind.
struct Outcome {
  // The run printed its success line.
  bool succeeded = false;
  // Everything the run printed on standard output.
  std::string printed;
  // A failed run: what it printed besides the outcome line (the error's text), without the
  // last line end.
  std::string error;
  // The hub's requests of this run, in order.
  std::vector<hub::HubRequest> hub;
  // The log report (the run's last), its status (0: none was sent) and messages.
  std::optional<hub::HubRequest> report;
  int status = 0;
  std::vector<variables::Log> messages;
  // The number of uploads, and the rows of the last one's export file, decrypted.
  int uploads = 0;
  std::optional<hub::ExportFile> export_file;
  // Those rows decoded back into records, each list sorted by all its fields in declaration
  // order (rows reach the file in no fixed order).
  std::vector<utils::JobSession> job_sessions;
  std::vector<utils::Policy> policies;
  std::vector<utils::RestoreEvidence> restores;

  // The messages' texts.
  std::vector<std::string> MessageTexts() const;
};

class Harness {
 public:
  // Sets everything up; a part that cannot be set up throws, which fails the test.
  explicit Harness(Options options);
  ~Harness();
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  // The hub's answer to the settings request: the importer's settings and the resume date
  // (last_collect_date; empty: the hub sends none). Default: no settings, 2024-05-01T12:00:00Z.
  Harness& Settings(std::map<std::string, std::string> settings);
  Harness& ResumeDate(std::string last_collect_date);
  Harness& SetExecutor(std::shared_ptr<const imports::ToolExecutor> executor);

  // The product stand-in (TLS with the harness's CA, replies from Options::testdata).
  httpfake::Replayer& Product();
  // One more stand-in (a second host of the product), same CA and folder.
  httpfake::Replayer& AddProduct();
  // The fake SQL driver that the driver factory hands out (a new driver over one script).
  fakesql::FakeSQLDriver& Sql() { return sql_; }
  // Requests no route answered do not fail the test.
  void AllowUnmatched() { allow_unmatched_ = true; }

  // One pass of increment mode over the connection (or these connections).
  Outcome Run();
  Outcome Run(const std::vector<repositories::ToolSetting>& connections);

  // The parts, for tests that need more than Run().
  hub::StandInHub& Hub() { return *hub_; }
  const repositories::ToolSetting& Connection() const { return connection_; }
  // The run's dependencies: the test-local registry, hub client, sleeper and encryptor.
  increment::Dependencies& Deps() { return deps_; }
  utils::FakeClock& Clock() { return *clock_; }
  utils::RecordingSleeper& Sleeper() { return *sleeper_; }
  const std::string& BaseDir() const;
  // Where `text` (a password, a token) shows up after a run: "printed output", "hub report",
  // and "log file <name>" for each daily log file under storage/logs that holds it. Empty when
  // nowhere, which is what a secret must give:
  //   EXPECT_THAT(h.WhereMentioned(out, kPassword), ::testing::IsEmpty());
  std::vector<std::string> WhereMentioned(const Outcome& out, std::string_view text) const;
  // The texts that left the agent in the run, each with the name of its place as above.
  std::vector<std::pair<std::string, std::string>> Places(const Outcome& out) const;
  // storage/<tool>/<version>/<id> under the base folder.
  std::string WorkFolder() const;
  // The test CA's certificate, for clients that are not the REST helper.
  const std::string& CaFile() const { return ca_.ca_file; }

 private:
  struct Saved;
  void PushSettings();

  Options options_;
  std::unique_ptr<Saved> saved_;  // first made, last gone
  std::shared_ptr<utils::FakeClock> clock_;
  std::shared_ptr<utils::RecordingSleeper> sleeper_;
  std::unique_ptr<hub::StandInHub> hub_;
  std::unique_ptr<http::HubClientInterface> hub_client_;
  std::unique_ptr<database::Encryptor> encryptor_;
  httpfake::TestCa ca_;
  fakesql::FakeSQLDriver sql_;
  std::vector<std::unique_ptr<httpfake::Replayer>> products_;
  imports::Registry registry_;
  increment::Dependencies deps_;
  repositories::ToolSetting connection_;
  std::map<std::string, std::string> settings_;
  std::string resume_date_ = "2024-05-01T12:00:00Z";
  bool allow_unmatched_ = false;
  size_t problems_reported_ = 0;
};

// The export rows decoded into records; a cell that is not what the column holds fails the test.
std::vector<utils::JobSession> JobSessionsOf(const hub::Rows& rows);
std::vector<utils::Policy> PoliciesOf(const hub::Rows& rows);
std::vector<utils::RestoreEvidence> RestoresOf(const hub::Rows& rows);

}  // namespace importertest

// Readable records in GoogleTest's failure messages.
namespace utils {
void PrintTo(const JobSession& v, std::ostream* os);
void PrintTo(const Policy& v, std::ostream* os);
void PrintTo(const RestoreEvidence& v, std::ostream* os);
}  // namespace utils

#include "testsupport/importer/importer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <ostream>
#include <stdexcept>
#include <tuple>

#include "agent/database/encryption.h"
#include "agent/http/hub.h"
#include "agent/http/request.h"
#include "agent/repositories/db.h"
#include "agent/setup/database.h"
#include "agent/sqlDrivers/sqlDrivers.h"
#include "agent/utils/logs.h"
#include "testsupport/httpfake/testca.h"
#include "testsupport/importdb/importdb.h"
#include "testsupport/temp/temp.h"

namespace importertest {
namespace {

// When the Harness constructor throws, its destructor does not run, but the members already built
// are destroyed, so saved_ still restores the process-wide values.
[[noreturn]] void SetupFailed(const std::string& what) {
  throw std::runtime_error("importer test harness: " + what);
}

// A decimal cell; the empty text reads as 0 (an unknown expiration is written empty).
int64_t Number(const std::map<std::string, std::string>& row, const std::string& column) {
  auto it = row.find(column);
  if (it == row.end()) {
    ADD_FAILURE() << "export row without the column " << column;
    return 0;
  }
  const std::string& text = it->second;
  if (text.empty()) return 0;
  int64_t value = 0;
  // The whole cell must be a number: "12x" stops at the "x" and fails the test, though 12 is
  // returned. A number too large for int64_t also fails it and leaves the value at 0.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) {
    ADD_FAILURE() << "export column " << column << " holds \"" << text << "\", not a number";
  }
  return value;
}

// A missing column marks the test failed and reads as empty text, so the remaining cells and rows
// are still decoded.
std::string Text(const std::map<std::string, std::string>& row, const std::string& column) {
  auto it = row.find(column);
  if (it == row.end()) {
    ADD_FAILURE() << "export row without the column " << column;
    return "";
  }
  return it->second;
}

// The order of the fields here is the sort order of the decoded lists. std::tie holds references,
// so the result may be used only while the record lives. A field added to the record belongs here
// too, or records that differ only in it have no defined order.
auto Tie(const utils::JobSession& j) {
  return std::tie(j.PolicyName, j.Status, j.StartTime, j.EndTime, j.Size, j.SessionId, j.Level,
                  j.ExpirationAt, j.Type, j.Assets, j.Logs);
}
auto Tie(const utils::Policy& p) { return std::tie(p.PolicyName, p.AssetName); }
auto Tie(const utils::RestoreEvidence& r) {
  return std::tie(r.SessionId, r.StartTime, r.EndTime, r.Status, r.Size);
}

// The vector is taken by value, so callers move theirs in and get it back sorted. The overloads of
// Tie choose the key by record type.
template <typename T>
std::vector<T> Sorted(std::vector<T> v) {
  std::sort(v.begin(), v.end(), [](const T& a, const T& b) { return Tie(a) < Tie(b); });
  return v;
}

// Writes the separating comma before the field, which is why the first field of a record has to
// say so. Num has no such switch and can't open a record.
void Quoted(std::ostream* os, const char* name, const std::string& v, bool first = false) {
  *os << (first ? "" : ", ") << name << ": \"" << v << "\"";
}
void Num(std::ostream* os, const char* name, int64_t v) { *os << ", " << name << ": " << v; }

}  // namespace

// Everything process-wide that the harness changes, as it was, and the scoped replacements
// that put it back.
struct Harness::Saved {
  // These initialisers run while the Harness initialiser list builds this object, so they catch
  // each value before the constructor's body changes it.
  std::string GUrl = variables::GUrl;
  std::string HubUrl = variables::HubUrl;
  bool IsHubActive = variables::IsHubActive;
  std::string GMode = variables::GMode;
  std::string CURRENT_VERSION = variables::CURRENT_VERSION;
  bool GDebug = variables::GDebug;
  std::string StartTimeExecution = variables::StartTimeExecution;
  std::string EndTimeExecution = variables::EndTimeExecution;
  http::ClientSettings client_settings = http::DefaultClientSettings();
  size_t sql_answer_bound = driver::DefaultMaxAnswerBytes();
  std::chrono::milliseconds sql_time_limit = driver::DefaultStatementTimeLimit();
  std::chrono::milliseconds sql_drain_limit = driver::DefaultDrainLimit();

  repositories::testing::TempBase base;  // sets and restores GPATH
  temp::Dir ca_dir{"plv-ca"};
  std::unique_ptr<utils::ScopedGlobalClock> clock;
  std::unique_ptr<sqlDrivers::ScopedDriverFactory> drivers;

  // The body runs before the members are destroyed, so the CA folder and the base folder still
  // exist while the settings that name them are put back. The folders go afterwards, ca_dir first
  // and base last.
  ~Saved() {
    drivers.reset();
    clock.reset();
    http::SetDefaultClientSettings(client_settings);
    driver::SetDefaultMaxAnswerBytes(sql_answer_bound);
    driver::SetDefaultStatementTimeLimit(sql_time_limit);
    driver::SetDefaultDrainLimit(sql_drain_limit);
    variables::GUrl = GUrl;
    variables::HubUrl = HubUrl;
    variables::IsHubActive = IsHubActive;
    variables::GMode = GMode;
    variables::CURRENT_VERSION = CURRENT_VERSION;
    variables::GDebug = GDebug;
    variables::StartTimeExecution = StartTimeExecution;
    variables::EndTimeExecution = EndTimeExecution;
    // The message list and the local zone have no saved copy; they are cleared and reset rather
    // than restored.
    utils::ClearLogStack();
    utils::ResetLocalZone();
  }
};

// saved_ is built in the initialiser list so that the old values are held before anything changes.
// The order below matters: import.db needs the temporary base folder, and PushSettings and the hub
// address need a started hub.
Harness::Harness(Options options) : options_(std::move(options)), saved_(new Saved()) {
  if (saved_->base.Dir().empty()) SetupFailed("no temporary base folder");
  if (saved_->ca_dir.path().empty()) SetupFailed("no CA folder: " + saved_->ca_dir.error());

  utils::SetLocalZone(options_.local_zone);
  // The sleeper gets a bare pointer to the clock it moves on, so the clock must outlive it; the
  // members are declared in that order.
  clock_ = std::make_shared<utils::FakeClock>(options_.now);
  sleeper_ = std::make_shared<utils::RecordingSleeper>(clock_.get());
  saved_->clock = std::make_unique<utils::ScopedGlobalClock>(clock_, sleeper_);
  utils::ClearLogStack();

  auto ca = httpfake::TestCa::Create(saved_->ca_dir.path(), "product");
  if (!ca) SetupFailed("no test CA: " + ca.error().Text());
  ca_ = *ca;
  // Starts from the saved defaults, so a client setting not named below keeps its usual value.
  http::ClientSettings client = saved_->client_settings;
  // A bare pointer: sleeper_ has to stay alive for as long as requests are made with these
  // settings.
  client.sleeper = sleeper_.get();
  client.ca_file = ca_.ca_file;
  client.attempt_timeout = options_.attempt_timeout;
  if (options_.answer_bound) client.max_answer_bytes = *options_.answer_bound;
  http::SetDefaultClientSettings(client);
  if (options_.sql_answer_bound) driver::SetDefaultMaxAnswerBytes(*options_.sql_answer_bound);
  if (options_.sql_time_limit) driver::SetDefaultStatementTimeLimit(*options_.sql_time_limit);
  if (options_.sql_drain_limit) driver::SetDefaultDrainLimit(*options_.sql_drain_limit);
  if (options_.fake_sql) {
    // Each call hands out a driver over the same sql_, whichever driver is asked for. The lambda
    // holds this Harness, so no driver may be requested once its members start to go.
    saved_->drivers = std::make_unique<sqlDrivers::ScopedDriverFactory>(
        [this](std::string_view) -> utils::Result<sqlDrivers::DriverPtr> {
          return sqlDrivers::DriverPtr(sql_.Share());
        });
  }

  {
    // The block ends the handle's life once the tables are prepared, before the connection is
    // stored.
    auto handle = repositories::DBConnection();
    if (!handle) SetupFailed("import.db: " + handle.error().Text());
    if (auto s = setup::PrepareDatabase(*handle); !s) SetupFailed("import.db: " + s.error().Text());
  }
  auto id =
      repositories::AddToolSetting(options_.connection_name, options_.tenant_id, options_.agent_id,
                                   options_.connection_id, options_.tool, options_.version, "{}");
  if (!id) SetupFailed("the connection: " + id.error().Text());
  // AddToolSetting gives back only the id, so the record is read again to get the connection as
  // import.db holds it.
  auto stored = repositories::GetToolSettingsById(*id);
  if (!stored) SetupFailed("the connection: " + stored.error().Text());
  connection_ = *stored;

  // The hub, its client and the encryptor are all given kSecret; a different secret in one of them
  // would leave the hub unable to read what the run sends.
  auto started = hub::StandInHub::Start(kSecret);
  if (!started) SetupFailed("the stand-in hub: " + started.error().Text());
  hub_ = std::move(*started);
  // Gives the hub the defaults, an empty settings map and the default resume date, so a test may
  // run without calling either setter.
  PushSettings();
  variables::GUrl = hub_->Url();
  variables::HubUrl = "";
  variables::IsHubActive = false;
  // Run builds the outcome lines it searches for from this value, so here they begin with
  // "Operation: increment, Name: ".
  variables::GMode = "increment";
  variables::CURRENT_VERSION = "1.5.20";
  variables::GDebug = false;
  hub_client_ = std::make_unique<http::HubClient>(http::HubClientOptions{.secret = kSecret});
  encryptor_ =
      std::make_unique<database::Encryptor>(kSecret, std::make_shared<database::EncryptCache>());

  // The dependencies are bare pointers to members of this Harness. SetExecutor therefore changes
  // registry_ in place, and the pointer stays valid.
  deps_.registry = &registry_;
  deps_.services.hub = hub_client_.get();
  deps_.services.sleeper = sleeper_.get();
  deps_.services.encryptor = encryptor_.get();
  SetExecutor(options_.executor);
}

Harness::~Harness() {
  products_.clear();  // no product connection outlives the harness's settings
  hub_.reset();
}

// Replaces the whole map: a second call drops the keys of the first instead of merging them. It
// also takes effect between two runs.
Harness& Harness::Settings(std::map<std::string, std::string> settings) {
  settings_ = std::move(settings);
  PushSettings();
  return *this;
}

Harness& Harness::ResumeDate(std::string last_collect_date) {
  resume_date_ = std::move(last_collect_date);
  PushSettings();
  return *this;
}

// The hub takes both values in one call, so each setter sends the other's current value along and
// neither undoes the other.
void Harness::PushSettings() { hub_->SetSettings(settings_, resume_date_); }

// The registry is rebuilt to hold just this tool. With a null executor the tool is still listed,
// but without a version to run. The parameter is by value, so the constructor can pass
// options_.executor itself.
Harness& Harness::SetExecutor(std::shared_ptr<const imports::ToolExecutor> executor) {
  options_.executor = std::move(executor);
  registry_.clear();
  imports::ToolInfo info{options_.tool, {}};
  if (options_.executor) info.Executors[options_.version] = options_.executor;
  registry_[options_.tool] = std::move(info);
  return *this;
}

httpfake::Replayer& Harness::Product() {
  if (products_.empty()) return AddProduct();
  return *products_.front();
}

httpfake::Replayer& Harness::AddProduct() {
  auto started = httpfake::Replayer::Start(options_.testdata, ca_);
  if (!started) SetupFailed("a product stand-in: " + started.error().Text());
  products_.push_back(std::move(*started));
  return *products_.back();
}

const std::string& Harness::BaseDir() const { return saved_->base.Dir(); }

std::vector<std::pair<std::string, std::string>> Harness::Places(const Outcome& out) const {
  std::vector<std::pair<std::string, std::string>> places;
  places.emplace_back("printed output", out.printed);
  // dump() writes JSON text, so quotes and backslashes in a message appear escaped here; Leaks
  // undoes that, WhereMentioned does not.
  if (out.report) places.emplace_back("hub report", out.report->body.dump());
  std::error_code ec;
  // Log files are read from disk at the time of this call, not taken from `out`, so they may also
  // hold lines of earlier runs of the same Harness. A folder that doesn't exist sets ec and simply
  // gives no places.
  const auto logs = std::filesystem::path(BaseDir()) / "storage" / "logs";
  for (auto it = std::filesystem::directory_iterator(logs, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    places.emplace_back("log file " + it->path().filename().string(),
                        temp::ReadFile(it->path().string()));
  }
  return places;
}

std::vector<std::string> Harness::WhereMentioned(const Outcome& out,
                                                 std::string_view text) const {
  std::vector<std::string> places;
  // The empty text would be found everywhere, so it is answered with no place at all.
  if (text.empty()) return places;
  for (const auto& [place, content] : Places(out)) {
    if (content.find(text) != std::string::npos) places.push_back(place);
  }
  return places;
}

// Only puts the path together from the stored connection; it neither creates nor checks the
// folder.
std::string Harness::WorkFolder() const {
  return (std::filesystem::path(BaseDir()) / "storage" / connection_.Tool / connection_.Version /
          std::to_string(connection_.Id))
      .string();
}

Outcome Harness::Run() { return Run({connection_}); }

Outcome Harness::Run(const std::vector<repositories::ToolSetting>& connections) {
  // Marks the test failed but still runs, so the Outcome shows what increment mode does without an
  // executor.
  if (!options_.executor) ADD_FAILURE() << "the harness has no executor to run";
  std::vector<std::string> problems;
  for (const auto& product : products_) {
    for (auto& p : product->Problems()) problems.push_back(std::move(p));
  }
  for (size_t i = problems_reported_; i < problems.size(); ++i) ADD_FAILURE() << problems[i];
  // Remembers how far the list was reported, so that a second Run does not fail the test again for
  // the same entries.
  problems_reported_ = problems.size();
  // The hub keeps its requests across runs. With 3 before and 8 after, out.hub gets the last 5.
  const size_t before = hub_->Requests().size();
  std::vector<size_t> product_before;
  for (const auto& product : products_) product_before.push_back(product->Unmatched().size());

  Outcome out;
  ::testing::internal::CaptureStdout();
  // Whatever is printed between the capture and its end becomes out.printed, and on a failed run
  // also out.error, so a debugging line added here would change both.
  increment::Run(connections, deps_);
  out.printed = ::testing::internal::GetCapturedStdout();

  auto all = hub_->Requests();
  out.hub.assign(all.begin() + static_cast<std::ptrdiff_t>(std::min(before, all.size())),
                 all.end());
  // Later requests overwrite earlier ones, so the report and the export file are those of the last
  // such request, while uploads counts them all.
  for (const auto& r : out.hub) {
    if (r.call == hub::Call::kLogs) out.report = r;
    if (r.call != hub::Call::kUpload) continue;
    ++out.uploads;
    if (!r.export_file) {
      ADD_FAILURE() << "the hub could not open an uploaded export file: " << r.export_error;
      // Drops the file of an earlier upload, so its rows can't pass for those of the last one.
      // After a good and then an unreadable upload, uploads is 2 and the record lists are empty.
      out.export_file.reset();
      continue;
    }
    out.export_file = r.export_file;
  }
  if (out.report) {
    const auto& body = out.report->body;
    // The type is checked before the value is taken, since get on a value of another type would
    // throw. A report without a whole-number status leaves it at 0.
    if (body.contains("status") && body["status"].is_number_integer()) {
      out.status = body["status"].get<int>();
    }
    if (body.contains("messages") && body["messages"].is_array()) {
      for (const auto& m : body["messages"]) {
        // Each entry of the array gives one Log, even when fields are missing or of another type,
        // so the count matches what was sent.
        variables::Log log;
        if (m.contains("date") && m["date"].is_string()) log.Date = m["date"].get<std::string>();
        if (m.contains("severity") && m["severity"].is_number_integer()) {
          log.Severity = m["severity"].get<int>();
        }
        if (m.contains("message") && m["message"].is_string()) {
          log.Message = m["message"].get<std::string>();
        }
        out.messages.push_back(std::move(log));
      }
    }
  }
  if (out.export_file) {
    out.job_sessions = JobSessionsOf(out.export_file->job_sessions);
    out.policies = PoliciesOf(out.export_file->policies);
    out.restores = RestoresOf(out.export_file->restore_evidences);
  }

  // The outcome lines of the last connection run; the rest is the error's text.
  const std::string head = "Operation: " + variables::GMode + ", Name: ";
  // Starts as everything printed; the loop then cuts out the outcome lines of each connection that
  // was run, and what is left is the error's text.
  std::string error = out.printed;
  for (const auto& c : connections) {
    // The lines are told apart by name and tool only, so connections run together need different
    // names.
    const std::string who = head + c.Name + ", Tool: " + c.Tool;
    const std::string success = who + " was processed successfully\n";
    const std::string failure =
        who + " was not processed correctly, see logs for more information\n";
    // With several connections, succeeded speaks for the last one alone. With an empty list the
    // loop never runs and it stays false.
    if (c.Id == connections.back().Id)
      out.succeeded = out.printed.find(success) != std::string::npos;
    for (const std::string* line : {&success, &failure}) {
      // Removes each occurrence, searching again after every cut. If "boom" and a failure line
      // were printed, "boom\n" remains, and the line end is dropped below.
      for (size_t at; (at = error.find(*line)) != std::string::npos;) error.erase(at, line->size());
    }
  }
  if (!out.succeeded) {
    if (!error.empty() && error.back() == '\n') error.pop_back();
    out.error = error;
  }

  if (!allow_unmatched_) {
    for (size_t i = 0; i < products_.size(); ++i) {
      auto unmatched = products_[i]->Unmatched();
      size_t from = i < product_before.size() ? product_before[i] : 0;
      for (size_t k = from; k < unmatched.size(); ++k) {
        ADD_FAILURE() << "the product stand-in " << products_[i]->Url() << " has no route for "
                      << unmatched[k].method << " " << unmatched[k].target;
      }
    }
  }
  return out;
}

std::vector<std::string> Outcome::MessageTexts() const {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m.Message);
  return out;
}

// Times and the expiration become numbers, while the size stays text as it was written. An empty
// expiration_at gives 0, and the designated initialisers have to follow the record's declaration
// order.
std::vector<utils::JobSession> JobSessionsOf(const hub::Rows& rows) {
  std::vector<utils::JobSession> out;
  for (const auto& row : rows) {
    out.push_back(utils::JobSession{.PolicyName = Text(row, "policy_name"),
                                    .Status = Text(row, "status"),
                                    .StartTime = Number(row, "start_time"),
                                    .EndTime = Number(row, "end_time"),
                                    .Size = Text(row, "size"),
                                    .SessionId = Text(row, "session_id"),
                                    .Level = Text(row, "level"),
                                    .ExpirationAt = Number(row, "expiration_at"),
                                    .Type = Text(row, "type"),
                                    .Assets = Text(row, "assets"),
                                    .Logs = Text(row, "logs")});
  }
  return Sorted(std::move(out));
}

// The values are matched to the fields by position. Both are strings, so swapping them would still
// compile and mix up policies and assets.
std::vector<utils::Policy> PoliciesOf(const hub::Rows& rows) {
  std::vector<utils::Policy> out;
  for (const auto& row : rows) {
    out.push_back(utils::Policy{Text(row, "policy_name"), Text(row, "asset_name")});
  }
  return Sorted(std::move(out));
}

// Also filled by position: session, start, end, status, size, the same order that Tie sorts by.
std::vector<utils::RestoreEvidence> RestoresOf(const hub::Rows& rows) {
  std::vector<utils::RestoreEvidence> out;
  for (const auto& row : rows) {
    out.push_back(utils::RestoreEvidence{Text(row, "session_id"), Number(row, "start_time"),
                                         Number(row, "end_time"), Text(row, "status"),
                                         Text(row, "size")});
  }
  return Sorted(std::move(out));
}

}  // namespace importertest

namespace utils {

// GoogleTest finds these by argument-dependent lookup, so they have to stay in the namespace of
// the records. A field left out here would make two unequal records look the same in a failure
// message.
void PrintTo(const JobSession& v, std::ostream* os) {
  using importertest::Num;
  using importertest::Quoted;
  *os << "JobSession{";
  Quoted(os, "PolicyName", v.PolicyName, true);
  Quoted(os, "Status", v.Status);
  Num(os, "StartTime", v.StartTime);
  Num(os, "EndTime", v.EndTime);
  Quoted(os, "Size", v.Size);
  Quoted(os, "SessionId", v.SessionId);
  Quoted(os, "Level", v.Level);
  Num(os, "ExpirationAt", v.ExpirationAt);
  Quoted(os, "Type", v.Type);
  Quoted(os, "Assets", v.Assets);
  Quoted(os, "Logs", v.Logs);
  *os << "}";
}

// Gives, for example, Policy{PolicyName: "Daily", AssetName: "srv1"}.
void PrintTo(const Policy& v, std::ostream* os) {
  *os << "Policy{";
  importertest::Quoted(os, "PolicyName", v.PolicyName, true);
  importertest::Quoted(os, "AssetName", v.AssetName);
  *os << "}";
}

// Times are printed as the raw numbers from the export, without quotes, so they can be told from
// text fields such as Size.
void PrintTo(const RestoreEvidence& v, std::ostream* os) {
  *os << "RestoreEvidence{";
  importertest::Quoted(os, "SessionId", v.SessionId, true);
  importertest::Num(os, "StartTime", v.StartTime);
  importertest::Num(os, "EndTime", v.EndTime);
  importertest::Quoted(os, "Status", v.Status);
  importertest::Quoted(os, "Size", v.Size);
  *os << "}";
}

}  // namespace utils

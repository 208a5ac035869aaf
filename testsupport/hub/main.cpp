// standin-hub: the stand-in hub as a program, for trying the agent out by hand.
//
//   standin-hub --secret-file FILE [--setting key=value]... [--last-collect-date RFC3339]
//
// Listens on a free port of 127.0.0.1, prints "listening on <url>" as its first line, then one
// line per request it serves, and runs until it gets SIGINT or SIGTERM.
#include <signal.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "testsupport/hub/hub.h"

namespace {

int Usage() {
  std::cerr << "usage: standin-hub --secret-file FILE [--setting key=value]... "
               "[--last-collect-date RFC3339]\n";
  return 2;
}

void Describe(const hub::HubRequest& r) {
  std::ostringstream line;
  line << "hub: " << r.raw.method << " " << r.raw.path << " (" << hub::CallName(r.call)
       << ", connection " << r.connection_id << ") signature "
       << (r.signature_ok ? "valid" : "INVALID") << ", answered " << r.answered_status;
  if (r.call == hub::Call::kUpload) {
    if (r.export_file) {
      line << "; export file " << r.export_file->file_name
           << " opened: " << r.export_file->job_sessions.size() << " job sessions, "
           << r.export_file->policies.size() << " policies, "
           << r.export_file->restore_evidences.size() << " restores";
    } else {
      line << "; export file not opened: " << r.export_error;
    }
  }
  std::cout << line.str() << "\n";
  if (r.call == hub::Call::kUpload && r.export_file) {
    // The first rows of each table, as the hub decrypted them.
    auto show = [](const char* table, const hub::Rows& rows) {
      for (size_t i = 0; i < rows.size() && i < 3; ++i) {
        std::cout << "hub:   " << table << ":";
        for (const auto& [column, value] : rows[i]) {
          if (column == "id") continue;
          std::cout << " " << column << "=" << (value.size() > 60 ? value.substr(0, 57) + "..." : value);
        }
        std::cout << "\n";
      }
    };
    show("job_sessions", r.export_file->job_sessions);
    show("policies", r.export_file->policies);
    show("restore_evidences", r.export_file->restore_evidences);
  }
  if (r.call == hub::Call::kLogs && r.body.is_object()) {
    std::cout << "hub:   run status " << r.body.value("status", 0) << ", window "
              << r.body.value("started_at", "") << " .. " << r.body.value("ended_at", "")
              << ", agent " << r.body.value("current_version", "") << "\n";
    if (r.body.contains("messages") && r.body["messages"].is_array()) {
      for (const auto& m : r.body["messages"]) {
        if (!m.is_object()) continue;
        std::cout << "hub:   [" << m.value("severity", 0) << "] " << m.value("message", "") << "\n";
      }
    }
  }
  std::cout << std::flush;
}

}  // namespace

int main(int argc, char** argv) {
  std::string secret_file, last_collect_date;
  std::map<std::string, std::string> settings;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return Usage();
    std::string value = argv[++i];
    if (arg == "--secret-file") {
      secret_file = value;
    } else if (arg == "--last-collect-date") {
      last_collect_date = value;
    } else if (arg == "--setting") {
      auto eq = value.find('=');
      if (eq == std::string::npos) return Usage();
      settings[value.substr(0, eq)] = value.substr(eq + 1);
    } else {
      return Usage();
    }
  }
  if (secret_file.empty()) return Usage();
  std::ifstream in(secret_file, std::ios::binary);
  if (!in) {
    std::cerr << "standin-hub: cannot read " << secret_file << "\n";
    return 1;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  // The build bakes the file in without its trailing line ends; so does the hub.
  std::string secret = ss.str();
  while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r')) secret.pop_back();

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Blocked before any thread starts, so only the wait below takes them.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto started = hub::StandInHub::Start(secret);
  if (!started) {
    std::cerr << "standin-hub: " << started.error().Text() << "\n";
    return 1;
  }
  auto& h = *started;
  h->SetSettings(settings, last_collect_date);
  h->OnRequest(Describe);
  std::cout << "listening on " << h->Url() << "\n" << std::flush;

  int sig = 0;
  sigwait(&stop_signals, &sig);
  std::cout << "hub: stopping\n" << std::flush;
  return 0;
}

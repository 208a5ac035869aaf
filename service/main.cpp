// vigilor: the monitor service. Starts the updater every TIME_TO_PULLING minutes.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/names/names.h"
#include "base/process/process.h"
#include "platform/service/service.h"
#include "service/monitor.h"
#ifdef VIGILOR_TEST_SEAMS
#include "platform/service/linux.h"
#endif

int main() {
  std::unique_ptr<svc::Manager> manager = svc::NewManager();
  service::platform.installFolder = names::InstallFolder(names::Current());
  service::platform.updaterName = std::string(names::Current().updater);
  service::platform.run = [](const std::string& program, const std::vector<std::string>& args) {
    return process::Output(process::Command{program, args});
  };
#ifdef VIGILOR_TEST_SEAMS
  // The test build only: the shipped program knows no other install folder, syslog socket or
  // interval.
  if (const char* v = std::getenv("VIGILOR_TEST_INSTALL_FOLDER")) {
    service::platform.installFolder = v;
  }
  if (const char* v = std::getenv("VIGILOR_TEST_SYSLOG_SOCKET")) {
    manager = svc::NewLinuxManager(svc::LinuxOptions{v});
  }
  if (const char* v = std::getenv("VIGILOR_TEST_PERIOD_MS")) {
    service::platform.periodOverride = std::chrono::milliseconds(std::atoll(v));
  }
#endif
  service::platform.manager = manager.get();

  if (auto st = service::setup(); !st) {
    std::fprintf(stderr, "%s\n", st.error().Text().c_str());
    return 1;
  }
  service::runService();
  return 0;
}

#include "update/updater.h"

#include <ctime>
#include <ostream>

#include "base/flags/flags.h"
#include "base/httpclient/encoding.h"
#include "update/versionControl/versionControl.h"

namespace update {

Updater::Updater(Settings settings, transfer::Fetcher& fetcher, Runner runner,
                 fileManipulate::RenameFn rename)
    : settings_(std::move(settings)),
      fetcher_(fetcher),
      runner_(runner ? std::move(runner) : Runner(&process::Output)),
      rename_(std::move(rename)) {}

utils::Result<std::string> Updater::callImportAgent(const std::string& arg) {
  const names::Platform& platform = *settings_.platform;
  process::Command command;
  if (!currentPath_.empty()) {
    command.program = names::JoinPath(platform, currentPath_, platform.agent);
    command.args = {arg, "--path=" + currentPath_};
  } else {
    command.program = names::AgentInWorkingFolder(platform);
    command.args = {arg};
  }
  auto out = runner_(command);
  if (!out) return utils::Fail(utils::Wrapf("Error while calling agent: : ", out.error()));
  return out;
}

utils::Result<bool> Updater::isUpdated() {
  auto current = versionControl::getCurrentVersion(
      [this](const std::string& arg) { return callImportAgent(arg); });
  if (!current) return utils::Fail(current.error());
  auto latest = versionControl::getLatestVersion(fetcher_, settings_.rootURL);
  if (!latest) return utils::Fail(latest.error());
  latestVersion_ = *latest;
  return *current == latestVersion_;
}

std::string Updater::AgentURL(const std::string& version) const {
  return settings_.rootURL + httpclient::EscapePathSegment(version) +
         names::PublishedAgentPath(*settings_.platform);
}

utils::Status Updater::processUpdate() {
  fileManipulate::Expected expected{settings_.publicKeyPem, latestVersion_, settings_.platform};
  auto s = fileManipulate::downloadFile(fetcher_, AgentURL(latestVersion_),
                                        std::string(settings_.platform->agent), currentPath_,
                                        expected, rename_);
  if (!s) return utils::Fail(utils::Wrapf("failed to download file: ", s.error()));
  return {};
}

utils::Result<std::string> Updater::Pass() {
  auto updated = isUpdated();
  if (!updated) return utils::Fail(updated.error());
  if (!*updated) {
    if (auto s = processUpdate(); !s) return utils::Fail(s.error());
  }
  auto out = callImportAgent("--mode=increment");
  if (!out) return utils::Fail(out.error());
  return *out + "\n";
}

std::string FatalLine(const std::string& message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  return std::string(stamp) + " " + message + "\n";
}

int Main(int argc, const char* const* argv, const Settings& settings, transfer::Fetcher& fetcher,
         std::ostream& out, std::ostream& err) {
  flags::FlagSet set(argc > 0 ? argv[0] : std::string(settings.platform->updater));
  std::string path;
  set.StringVar(&path, "path", "", "Path to the setting file");
  if (auto status = set.ParseOrExit(argc, argv, err)) return *status;

  Updater updater(settings, fetcher);
  updater.setCurrentPath(path);
  auto output = updater.Pass();
  if (!output) {
    err << FatalLine(output.error().Text()) << std::flush;
    return 1;
  }
  out << *output << std::flush;
  return 0;
}

}  // namespace update

#include "update/updater.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process/process.h"
#include "testsupport/downloadarea/downloadarea.h"
#include "testsupport/temp/temp.h"
#include "update/signature/signature.h"

namespace update {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

using temp::ReadFile;
using temp::WriteFile;

// How a stand-in agent behaves.
struct Agent {
  std::string version = "1.5.20";  // printed for "--version", followed by "\n"
  std::string name = "old";        // printed by the increment: "increment by <name>"
  int versionStatus = 0;
  int incrementStatus = 0;
  bool floods = false;      // the increment writes 1 MiB to each stream
  std::size_t padding = 0;  // bytes of a trailing comment, to make a program of real size
};

// A shell script that appends its arguments, each in brackets, as one line to `log`.
std::string AgentScript(const Agent& a, const fs::path& log) {
  std::ostringstream s;
  s << "#!/bin/sh\n"
    << "for a in \"$@\"; do printf '[%s]' \"$a\"; done >> '" << log.string() << "'\n"
    << "echo >> '" << log.string() << "'\n"
    << "case \"$1\" in\n"
    << "  --version) printf '%s\\n' '" << a.version << "'; exit " << a.versionStatus << " ;;\n"
    << "  --mode=increment)\n"
    << "    echo 'increment by " << a.name << "'\n";
  if (a.floods) {
    s << "    head -c 1048576 /dev/zero | tr '\\0' e >&2\n"
      << "    head -c 1048576 /dev/zero | tr '\\0' o\n";
  }
  s << "    exit " << a.incrementStatus << " ;;\n"
    << "esac\n";
  if (a.padding > 0) s << "# " << std::string(a.padding, 'p') << "\n";
  return s.str();
}

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty()) << tmp_.error();
    root_ = tmp_.path();
    install_ = root_ / "install dir";  // blanks on purpose
    fs::create_directories(install_);
    fs::create_directories(root_ / "area");
    log_ = root_ / "calls.log";
    auto area = downloadarea::DownloadArea::Start((root_ / "area").string());
    ASSERT_TRUE(area) << area.error().Text();
    area_ = std::move(*area);
    WriteFile(root_ / "public.pem", area_->keys().publicPem);
  }
  void TearDown() override { area_.reset(); }

  // Installs a stand-in agent as `folder`/kestrum.
  std::string InstallAgent(const Agent& a, const fs::path& folder) {
    std::string script = AgentScript(a, log_);
    fs::path p = folder / "kestrum";
    WriteFile(p, script);
    ::chmod(p.c_str(), 0755);
    return script;
  }
  std::string InstallAgent(const Agent& a) { return InstallAgent(a, install_); }

  // Publishes a stand-in agent as `version`; returns its bytes.
  std::string PublishAgent(const std::string& version, const Agent& a) {
    std::string script = AgentScript(a, log_);
    area_->Publish(version, script);
    return script;
  }

  std::vector<std::string> Calls() {
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(log_));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Files in the install folder other than the agent.
  std::vector<std::string> Leftovers(const fs::path& folder) {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(folder)) {
      if (e.path().filename() != "kestrum") names.push_back(e.path().filename().string());
    }
    return names;
  }

  struct Outcome {
    int status = -1;
    std::string out, err;
  };

  // Runs the test build of refresco with the area's URL, key and CA in its environment.
  Outcome RunRefresco(const std::vector<std::string>& args, const std::string& keyFile = "",
                      const std::string& caFile = "", const std::string& rootURL = "") {
    ::setenv("PLV_UPDATE_ROOT_URL", rootURL.empty() ? area_->RootURL().c_str() : rootURL.c_str(),
             1);
    ::setenv("PLV_UPDATE_PUBLIC_KEY_FILE",
             keyFile.empty() ? (root_ / "public.pem").c_str() : keyFile.c_str(), 1);
    ::setenv("PLV_UPDATE_CA_FILE", caFile.empty() ? area_->CaFile().c_str() : caFile.c_str(), 1);
    auto done = process::Run({REFRESCO_TESTVARIANT, args}, process::Options{.keepStderr = 1 << 16});
    ::unsetenv("PLV_UPDATE_ROOT_URL");
    ::unsetenv("PLV_UPDATE_PUBLIC_KEY_FILE");
    ::unsetenv("PLV_UPDATE_CA_FILE");
    EXPECT_TRUE(done) << done.error().Text();
    if (!done) return {};
    return {done->exitCode, done->out, done->err};
  }

  Outcome RunInInstall() { return RunRefresco({"--path=" + install_.string()}); }

  // The calls a pass makes with the install folder as its path.
  std::string Call(const std::string& arg) {
    return "[" + arg + "][--path=" + install_.string() + "]";
  }

  static void ExpectFatal(const Outcome& o, const std::string& message) {
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_THAT(o.err, MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} .*\n"));
    EXPECT_EQ(o.err.substr(std::min<size_t>(20, o.err.size())), message + "\n");
  }

  temp::Dir tmp_{"plv_update"};
  fs::path root_, install_, log_;
  std::unique_ptr<downloadarea::DownloadArea> area_;
};

TEST_F(UpdaterTest, EqualVersionsRunTheInstalledAgentWithoutDownload) {
  std::string installed = InstallAgent({});
  area_->SetVersionFile("1.5.20\r\n");
  Outcome o = RunInInstall();
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "increment by old\n\n");
  EXPECT_EQ(o.err, "");
  EXPECT_THAT(Calls(), ElementsAre(Call("--version"), Call("--mode=increment")));
  EXPECT_THAT(area_->RequestedPaths(), ElementsAre("version.txt"));
  EXPECT_EQ(ReadFile(install_ / "kestrum"), installed);
}

TEST_F(UpdaterTest, OtherPublishedVersionReplacesTheAgentThenRunsIt) {
  for (std::string published : {"1.5.21", "1.5.19", "1.5.20 "}) {
    SCOPED_TRACE(published);
    InstallAgent({});
    fs::remove(log_);
    area_->SetVersionFile(published + "\n");
    // One program of a real agent's size: the download is written whole, not capped.
    std::string fresh = PublishAgent(
        published,
        {.version = published, .name = "new", .padding = published == "1.5.19" ? 3u << 20 : 0u});
    Outcome o = RunInInstall();
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "increment by new\n\n");
    EXPECT_EQ(ReadFile(install_ / "kestrum"), fresh);
    struct stat st {};
    ASSERT_EQ(::stat((install_ / "kestrum").c_str(), &st), 0);
    EXPECT_EQ(
        st.st_mode & 0777, 0755 & ~[] {
          mode_t m = ::umask(0);
          ::umask(m);
          return m;
        }());
    EXPECT_THAT(Calls(), ElementsAre(Call("--version"), Call("--mode=increment")));
    EXPECT_THAT(Leftovers(install_), ElementsAre());
  }
  // The version text stands in the URL as one escaped path segment.
  EXPECT_THAT(area_->RequestedPaths(), ::testing::Contains("1.5.20%20/Linux/X64/kestrum"));
}

TEST_F(UpdaterTest, VersionFileFirstLineRules) {
  struct Case {
    std::string body;
    std::string askedPath;  // the program path the pass then asks for
  };
  const Case cases[] = {
      {"1.5.21\r\nsecond line\n", "1.5.21/Linux/X64/kestrum"},
      {"1.5.21\r", "1.5.21/Linux/X64/kestrum"},
      {"", "/Linux/X64/kestrum"},
      {std::string(70000, '9') + "\n", "/Linux/X64/kestrum"},
      {std::string(70000, '9'), "/Linux/X64/kestrum"},
  };
  std::string installed = InstallAgent({});
  for (const Case& c : cases) {
    area_->SetVersionFile(c.body);
    size_t before = area_->RequestedPaths().size();
    Outcome o = RunInInstall();
    // Nothing is published there: the pass ends on the download, the agent untouched.
    ExpectFatal(o, "failed to download file: bad status: 404 Not Found");
    auto paths = area_->RequestedPaths();
    ASSERT_EQ(paths.size(), before + 2) << c.body.substr(0, 20);
    EXPECT_EQ(paths[before + 1], c.askedPath);
    EXPECT_EQ(ReadFile(install_ / "kestrum"), installed);
  }
  EXPECT_THAT(Leftovers(install_), ElementsAre());
}

TEST_F(UpdaterTest, VersionReadFailuresEndThePassBeforeAnything) {
  InstallAgent({});
  area_->Set("version.txt", httpfake::Answer::Status(500));
  Outcome o = RunInInstall();
  ExpectFatal(o, "failed to get latest version: bad status: 500 Internal Server Error");
  EXPECT_THAT(Calls(), ElementsAre(Call("--version")));

  // A CA that did not sign the server's certificate.
  fs::create_directories(root_ / "other");
  auto stranger = downloadarea::DownloadArea::Start((root_ / "other").string());
  ASSERT_TRUE(stranger);
  o = RunRefresco({"--path=" + install_.string()}, "", (*stranger)->CaFile());
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, HasSubstr("failed to get latest version: "));
  EXPECT_THAT(o.err, HasSubstr("certificate"));

  // Nothing listens there.
  std::string closed = (*stranger)->RootURL();
  stranger->reset();
  o = RunRefresco({"--path=" + install_.string()}, "", "", closed);
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, HasSubstr("failed to get latest version: "));
  EXPECT_THAT(o.err, HasSubstr("connect"));
  EXPECT_EQ(o.out, "");
  EXPECT_THAT(Calls(), ElementsAre(Call("--version"), Call("--version"), Call("--version")));
}

TEST_F(UpdaterTest, DownloadFailuresLeaveTheAgentAndRunNothing) {
  const std::string version = "1.5.21";
  const std::string program = downloadarea::DownloadArea::ProgramPath(version);
  downloadarea::SigningKeys stranger = downloadarea::MakeSigningKeys();
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string want;  // the fatal message; "..." stands for any text
  };
  const std::vector<Case> cases = {
      {"404", [&] { area_->Remove(program); },
       "failed to download file: bad status: 404 Not Found"},
      {"cut short",
       [&] {
         httpfake::Answer a;
         a.body = std::string(100000, 'x');
         a.body_bytes_sent = 5000;
         area_->Set(program, a);
       },
       "failed to download file: request to ...transfer closed with 95000 bytes remaining"},
      {"missing signature", [&] { area_->Remove(program + ".sig"); },
       "failed to download file: signature: bad status: 404 Not Found"},
      {"signed by another key",
       [&] {
         area_->Publish(version, AgentScript({.name = "new"}, log_), names::kLinux, &stranger);
       },
       "failed to download file: signature does not verify with the updater's public key"},
      {"bad signature",
       [&] {
         std::string sig = *signature::Sign({version, "Linux/X64", "kestrum", std::string(64, '0')},
                                            area_->keys().privatePem);
         // Another valid Base64 letter, so the signature still decodes but no longer verifies.
         char& c = sig[sig.find("signature=") + 12];
         c = (c == 'A') ? 'B' : 'A';
         area_->Set(program + ".sig", httpfake::Answer::Status(200, sig));
       },
       "failed to download file: signature does not verify with the updater's public key"},
      {"program not the signed one",
       [&] { area_->Set(program, httpfake::Answer::Status(200, "#!/bin/sh\necho evil\n")); },
       "failed to download file: the downloaded program's SHA-256 ..."},
      {"signed for another version",
       [&] {
         area_->Publish("1.5.22", AgentScript({.name = "new"}, log_));
         area_->Set(program + ".sig", httpfake::Answer::Status(200, [&] {
                      auto sig = signature::Sign(
                          {"1.5.22", "Linux/X64", "kestrum", *signature::FileSha256("/dev/null")},
                          area_->keys().privatePem);
                      return *sig;
                    }()));
       },
       "failed to download file: signed manifest names version \"1.5.22\", expected \"1.5.21\""},
  };
  std::string installed = InstallAgent({});
  area_->SetVersionFile(version + "\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(log_);
    PublishAgent(version, {.version = version, .name = "new"});
    c.arrange();
    Outcome o = RunInInstall();
    if (c.want.find("...") != std::string::npos) {
      EXPECT_EQ(o.status, 1);
      EXPECT_EQ(o.out, "");
      size_t cut = c.want.find("...");
      EXPECT_THAT(o.err, HasSubstr(c.want.substr(0, cut))) << o.err;
      EXPECT_THAT(o.err, HasSubstr(c.want.substr(cut + 3))) << o.err;
    } else {
      ExpectFatal(o, c.want);
    }
    EXPECT_EQ(ReadFile(install_ / "kestrum"), installed);
    EXPECT_THAT(Leftovers(install_), ElementsAre());
    EXPECT_THAT(Calls(), ElementsAre(Call("--version")));
  }
}

TEST_F(UpdaterTest, WithoutKeyNothingIsDownloaded) {
  std::string installed = InstallAgent({});
  area_->SetVersionFile("1.5.21\n");
  PublishAgent("1.5.21", {.name = "new"});
  WriteFile(root_ / "empty.pem", "");
  Outcome o = RunRefresco({"--path=" + install_.string()}, (root_ / "empty.pem").string());
  ExpectFatal(o,
              "failed to download file: no public key for checking published programs was "
              "built in");
  EXPECT_THAT(area_->RequestedPaths(), ElementsAre("version.txt"));
  EXPECT_EQ(ReadFile(install_ / "kestrum"), installed);
}

TEST_F(UpdaterTest, AgentFailuresAreFatal) {
  area_->SetVersionFile("1.5.20\n");
  // No agent in the folder: nothing is installed there, nothing fetched.
  Outcome o = RunInInstall();
  ExpectFatal(o, "Error while calling agent: : fork/exec " + (install_ / "kestrum").string() +
                     ": no such file or directory");
  EXPECT_THAT(area_->RequestedPaths(), ElementsAre());
  EXPECT_FALSE(fs::exists(install_ / "kestrum"));

  InstallAgent({.versionStatus = 1});
  o = RunInInstall();
  ExpectFatal(o, "Error while calling agent: : exit status 1");
  EXPECT_THAT(area_->RequestedPaths(), ElementsAre());

  // The increment fails: what it printed is not shown.
  fs::remove(log_);
  InstallAgent({.incrementStatus = 3});
  o = RunInInstall();
  ExpectFatal(o, "Error while calling agent: : exit status 3");
  EXPECT_THAT(Calls(), ElementsAre(Call("--version"), Call("--mode=increment")));
}

TEST_F(UpdaterTest, AgentFloodingBothStreamsIsReadWhole) {
  InstallAgent({.floods = true});
  area_->SetVersionFile("1.5.20\n");
  Outcome o = RunInInstall();
  EXPECT_EQ(o.status, 0) << o.err.substr(0, 200);
  EXPECT_EQ(o.out, "increment by old\n" + std::string(1048576, 'o') + "\n");
  EXPECT_EQ(o.err, "");
}

TEST_F(UpdaterTest, WithoutPathTheWorkingFolderIsUsed) {
  InstallAgent({});
  area_->SetVersionFile("1.5.21\n");
  std::string fresh = PublishAgent("1.5.21", {.version = "1.5.21", .name = "new"});
  fs::path old = fs::current_path();
  fs::current_path(install_);
  Outcome o = RunRefresco({});
  fs::current_path(old);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "increment by new\n\n");
  EXPECT_EQ(ReadFile(install_ / "kestrum"), fresh);
  EXPECT_THAT(Calls(), ElementsAre("[--version]", "[--mode=increment]"));
}

// The rename is the one step that cannot be made to fail from outside on every machine, so
// this pass runs in-process with a failing rename and the real HTTP client.
TEST_F(UpdaterTest, RenameFailureLeavesTheAgentAndRunsNothing) {
  std::string installed = InstallAgent({});
  area_->SetVersionFile("1.5.21\n");
  PublishAgent("1.5.21", {.name = "new"});
  auto fetcher = transfer::NewHttpFetcher({.caFile = area_->CaFile()});
  Updater updater({area_->RootURL(), area_->keys().publicPem}, *fetcher, {},
                  [](const char*, const char*) {
                    errno = EBUSY;
                    return -1;
                  });
  updater.setCurrentPath(install_.string());
  auto out = updater.Pass();
  ASSERT_FALSE(out);
  EXPECT_THAT(out.error().Text(), MatchesRegex("failed to download file: rename .*/install "
                                               "dir/\\.kestrum\\.download-.* .*/install "
                                               "dir/kestrum: Device or resource busy"));
  EXPECT_EQ(ReadFile(install_ / "kestrum"), installed);
  EXPECT_THAT(Leftovers(install_), ElementsAre());
  EXPECT_THAT(Calls(), ElementsAre(Call("--version")));
}

TEST(UpdaterUnitTest, CommandLineAndBuildValues) {
  struct NoFetch : transfer::Fetcher {
    utils::Result<std::string> Get(const std::string&, std::size_t) override {
      return utils::Fail("unexpected");
    }
    utils::Status Download(const std::string&, const std::string&) override {
      return utils::Fail("unexpected");
    }
  } fetcher;
  std::ostringstream out, err;
  const char* bad[] = {"refresco", "--bogus"};
  EXPECT_EQ(Main(2, bad, {}, fetcher, out, err), 2);
  EXPECT_THAT(err.str(), HasSubstr("Path to the setting file"));
  err.str("");
  const char* help[] = {"refresco", "-h"};
  EXPECT_EQ(Main(2, help, {}, fetcher, out, err), 0);
  EXPECT_THAT(err.str(), HasSubstr("Path to the setting file"));
  EXPECT_EQ(out.str(), "");

  // A build without a download area fails the version read, after asking the agent.
  int calls = 0;
  Updater updater({}, fetcher, [&](const process::Command&) -> utils::Result<std::string> {
    ++calls;
    return std::string("1.5.20\n");
  });
  auto r = updater.Pass();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "failed to get latest version: no download area was set when this program was built");
  EXPECT_EQ(calls, 1);

  Updater windows({"https://example.invalid/palvera/agent/", "", &names::kWindows}, fetcher);
  EXPECT_EQ(windows.AgentURL("1.5.21"),
            "https://example.invalid/palvera/agent/1.5.21/Windows/X64/kestrum.exe");
  EXPECT_EQ(windows.AgentURL("1/2?#"),
            "https://example.invalid/palvera/agent/1%2F2%3F%23/Windows/X64/kestrum.exe");
}

}  // namespace
}  // namespace update

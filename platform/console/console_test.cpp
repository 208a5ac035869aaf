#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "platform/console/console.h"
#include "platform/console/select.h"
#include "platform/console/spinner.h"
#include "platform/console/table.h"
#include "platform/console/terminal.h"

namespace console {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Streams standing in for a console that is not a terminal.
struct Scripted {
  explicit Scripted(const std::string& input) : in(input) {
    io.in = &in;
    io.out = &out;
    io.err = &err;
  }
  std::istringstream in;
  std::ostringstream out, err;
  Io io;
};

// A pipe whose read end stands in for a keyboard.
struct Keys {
  explicit Keys(const std::string& bytes) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    EXPECT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fds[1]);
    fd = fds[0];
  }
  ~Keys() { close(fd); }
  int fd;
};

const std::vector<std::string> kMain = {"Add connection", "List connections", "Edit connection",
                                        "Exit"};

TEST(TableTest, BordersUpperCaseHeaderAndWrap) {
  std::string table = RenderTable(
      {"ID", "Name"},
      {{"1", "Main vault"}, {"22", "a name that is much longer than thirty characters"}});
  EXPECT_EQ(table,
            "+----+----------------------------+\n"
            "| ID | NAME                       |\n"
            "+----+----------------------------+\n"
            "| 1  | Main vault                 |\n"
            "| 22 | a name that is much longer |\n"
            "|    | than thirty characters     |\n"
            "+----+----------------------------+\n");
  // No rows: the header alone, closed by its line.
  EXPECT_EQ(RenderTable({"ID", "Last updated"}, {}),
            "+----+--------------+\n| ID | LAST UPDATED |\n+----+--------------+\n");
}

TEST(TableTest, WrapWords) {
  struct Case {
    std::string text;
    size_t width;
    std::vector<std::string> lines;
  } cases[] = {
      {"", 30, {""}},
      {"short", 30, {"short"}},
      {"aaa bbb ccc", 7, {"aaa bbb", "ccc"}},
      {"abcdefghij", 4, {"abcd", "efgh", "ij"}},
      {"x abcdefghij y", 4, {"x", "abcd", "efgh", "ij y"}},
      {"two\nlines", 30, {"two", "lines"}},
      {"ação ação", 4, {"ação", "ação"}},  // characters, not bytes
  };
  for (const auto& c : cases) EXPECT_EQ(WrapWords(c.text, c.width), c.lines) << c.text;
}

TEST(ListStateTest, ScrollsFiveAtATime) {
  ListState s({"a1", "a2", "a3", "a4", "a5", "a6", "a7"}, 5);
  EXPECT_EQ(s.Visible(), (std::vector<std::string>{"a1", "a2", "a3", "a4", "a5"}));
  for (int i = 0; i < 5; ++i) s.Down();
  EXPECT_EQ(*s.Current(), "a6");
  EXPECT_EQ(s.Visible(), (std::vector<std::string>{"a2", "a3", "a4", "a5", "a6"}));
  EXPECT_EQ(s.CursorInView(), 4u);
  s.Down();
  s.Down();  // stays on the last
  EXPECT_EQ(*s.Current(), "a7");
  for (int i = 0; i < 6; ++i) s.Up();
  EXPECT_EQ(*s.Current(), "a1");
  EXPECT_EQ(s.Visible().front(), "a1");
  s.Up();  // stays on the first
  EXPECT_EQ(*s.Current(), "a1");
}

TEST(ListStateTest, TypingFilters) {
  ListState s(kMain, 5);
  s.Type("CONN");
  EXPECT_EQ(s.Visible(),
            (std::vector<std::string>{"Add connection", "List connections", "Edit connection"}));
  s.Type("x");
  EXPECT_TRUE(s.Visible().empty());
  EXPECT_EQ(s.Current(), nullptr);
  s.Backspace();
  s.Down();
  EXPECT_EQ(*s.Current(), "List connections");
  s.Type("ections");  // a changed filter puts the cursor back on the first match
  ASSERT_NE(s.Current(), nullptr);
  EXPECT_EQ(*s.Current(), "List connections");
  EXPECT_EQ(s.Visible().size(), 1u);
}

TEST(SelectTest, LinesNameTheOption) {
  struct Case {
    std::string input;
    std::string chosen;
  } cases[] = {
      {"List connections\n", "List connections"},
      {"  exit \r\n", "Exit"},                            // blanks and letter case do not matter
      {"nothing\nEdit connection\n", "Edit connection"},  // unknown names are asked again
  };
  for (const auto& c : cases) {
    Scripted s(c.input);
    auto got = Select(kMain, {}, s.io);
    ASSERT_TRUE(got) << c.input;
    EXPECT_EQ(*got, c.chosen);
    EXPECT_THAT(s.out.str(), HasSubstr("Please select an option:\n  Add connection\n"));
  }
  Scripted unknown("nothing\n");
  auto got = Select(kMain, {}, unknown.io);
  ASSERT_FALSE(got);
  EXPECT_TRUE(IsEndOfInput(got.error()));
  EXPECT_THAT(unknown.out.str(), HasSubstr("No option is named \"nothing\""));
}

TEST(SelectTest, KeysOnATerminal) {
  struct Case {
    std::string keys;
    std::string chosen;
  } cases[] = {
      {"\r", "Add connection"},
      {"\x1b[B\x1b[B\r", "Edit connection"},
      {"\x1bOB\x1bOB\x1bOB\x1b[A\r", "Edit connection"},
      {"\x1b[B\x1b[B\x1b[B\x1b[B\x1b[B\r", "Exit"},
      {"lis\n", "List connections"},
      {"zz\x7f\x7f"
       "ex\r",
       "Exit"},
      {"zz\r\x7f\x7f\r", "Add connection"},  // Enter with no match does nothing
  };
  for (const auto& c : cases) {
    Scripted s("");
    Keys keys(c.keys);
    s.io.key_fd = keys.fd;
    s.io.out_terminal = true;
    auto got = Select(kMain, {}, s.io);
    ASSERT_TRUE(got) << c.keys;
    EXPECT_EQ(*got, c.chosen);
    EXPECT_THAT(s.out.str(), HasSubstr("> "));
    EXPECT_THAT(s.out.str(), HasSubstr("Please select an option: " + c.chosen + "\r\n"));
  }
  for (std::string keys : {"\x1b[B\x03", "\x1b[B"}) {
    Scripted s("");
    Keys k(keys);
    s.io.key_fd = k.fd;
    s.io.out_terminal = true;
    auto got = Select(kMain, {}, s.io);
    ASSERT_FALSE(got);
    EXPECT_EQ(IsInterrupt(got.error()), keys.back() == '\x03');
    EXPECT_EQ(IsEndOfInput(got.error()), keys.back() != '\x03');
  }
}

TEST(SelectTest, ShowsFiveOptionsAtATime) {
  Scripted s("");
  Keys keys("\r");
  s.io.key_fd = keys.fd;
  s.io.out_terminal = true;
  ASSERT_TRUE(Select({"o1", "o2", "o3", "o4", "o5", "o6"}, {}, s.io));
  EXPECT_THAT(s.out.str(), HasSubstr("o5"));
  EXPECT_THAT(s.out.str(), Not(HasSubstr("o6")));
}

TEST(PromptTest, ReadsOneLine) {
  Scripted s("the token\r\nnext\n");
  EXPECT_EQ(Prompt("Enter connection token", s.io).value_or("?"), "the token");
  EXPECT_EQ(s.out.str(), "Enter connection token: \n");
  EXPECT_EQ(Prompt("again", s.io).value_or("?"), "next");

  Scripted blank("\n");
  EXPECT_EQ(Prompt("x", blank.io).value_or("?"), "");
  Scripted partial("abc");
  EXPECT_EQ(Prompt("x", partial.io).value_or("?"), "abc");
  Scripted none("");
  auto got = Prompt("x", none.io);
  ASSERT_FALSE(got);
  EXPECT_TRUE(IsEndOfInput(got.error()));
}

TEST(HeaderTest, CentredFullWidthOnRed) {
  Scripted plain("");
  PrintHeader("Title", 10, plain.io);
  EXPECT_EQ(plain.out.str(), std::string(37, ' ') + "Title\n");

  Scripted term("");
  term.io.out_terminal = true;
  term.io.width = 40;
  PrintHeader("Title", 10, term.io);
  EXPECT_EQ(term.out.str(),
            "\x1b[1;97;41m" + std::string(17, ' ') + "Title" + std::string(18, ' ') + "\x1b[0m\n");

  // A text wider than the screen still keeps its margins.
  Scripted narrow("");
  narrow.io.out_terminal = true;
  narrow.io.width = 8;
  PrintHeader("Title", 10, narrow.io);
  EXPECT_EQ(narrow.out.str(),
            "\x1b[1;97;41m" + std::string(10, ' ') + "Title" + std::string(10, ' ') + "\x1b[0m\n");
}

TEST(SpinnerTest, LinesWithoutATerminal) {
  Scripted s("");
  auto spinner = Spinner::Start("Working...", {.show_elapsed = false}, s.io);
  spinner->SetText("still working");
  EXPECT_EQ(s.out.str(), "");  // nothing animated
  spinner->Fail("it broke");
  EXPECT_FALSE(spinner->Running());
  spinner->SetText("later text");  // kept, not drawn
  EXPECT_EQ(spinner->Text(), "later text");
  spinner->Fail("second failure");
  spinner->Success("done");
  EXPECT_EQ(s.out.str(), "✖ it broke\n✖ second failure\n✔ done\n");

  Scripted timed("");
  Spinner::Start("x", {}, timed.io)->Success("ok");
  EXPECT_EQ(timed.out.str(), "✔ ok (0s)\n");
}

TEST(SpinnerTest, AnimatesOnATerminalFromManyThreads) {
  Scripted s("");
  s.io.out_terminal = true;
  auto spinner =
      Spinner::Start("Syncing connection...", {.interval = std::chrono::milliseconds(1)}, s.io);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) spinner->SetText("message " + std::to_string(t));
    });
  }
  for (auto& t : threads) t.join();
  spinner->Fail("failed");
  spinner->Stop();
  std::string out = s.out.str();
  EXPECT_THAT(out, HasSubstr("Syncing connection..."));
  EXPECT_THAT(out, HasSubstr("\x1b[31m✖ failed (0s)\x1b[0m\n"));
  // Nothing is drawn after the failure line.
  EXPECT_EQ(out.substr(out.size() - 5), "\x1b[0m\n");
  spinner.reset();
  EXPECT_EQ(s.out.str(), out);
}

TEST(SpinnerTest, RunningLineStaysOnOneScreenLine) {
  Scripted s("");
  s.io.out_terminal = true;
  auto spinner = Spinner::Start("Working...", {.show_elapsed = false}, s.io);
  spinner->SetText("first line\nsecond\r\tline\x1b[2J");
  spinner->Stop();
  std::string out = s.out.str();
  EXPECT_THAT(out, HasSubstr("first line second  line [2J"));
  EXPECT_EQ(out.find('\n'), std::string::npos) << out;
  // A failure line keeps the message as it is.
  spinner->Fail("one\ntwo");
  EXPECT_THAT(s.out.str(), HasSubstr("✖ one\ntwo"));
}

// A pseudo-terminal to switch into raw mode.
struct Pty {
  Pty() {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master, 0);
    EXPECT_EQ(grantpt(master), 0);
    EXPECT_EQ(unlockpt(master), 0);
    slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    EXPECT_GE(slave, 0);
  }
  ~Pty() {
    close(slave);
    close(master);
  }
  bool Canonical() const {
    termios t{};
    tcgetattr(slave, &t);
    return (t.c_lflag & ICANON) != 0 && (t.c_lflag & ECHO) != 0;
  }
  int master = -1, slave = -1;
};

TEST(RawModeTest, OnlyWhileTheListIsShown) {
  Pty pty;
  ASSERT_TRUE(pty.Canonical());
  {
    RawMode raw(pty.slave);
    EXPECT_TRUE(raw.Active());
    EXPECT_FALSE(pty.Canonical());
    EXPECT_TRUE(RawModeActive());
  }
  EXPECT_TRUE(pty.Canonical());
  EXPECT_FALSE(RawModeActive());

  // A descriptor that is not a terminal is left alone.
  Keys keys("");
  RawMode none(keys.fd);
  EXPECT_FALSE(none.Active());

  // Ended from another thread.
  {
    RawMode raw(pty.slave);
    std::thread([] { RestoreTerminal(); }).join();
    EXPECT_TRUE(pty.Canonical());
  }
  EXPECT_TRUE(pty.Canonical());
}

TEST(RawModeTest, RestoredWhenTheProgramEndsElsewhere) {
  Pty pty;
  // A list waits for keys on the terminal while another thread ends the program.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Io io;
    std::ostringstream out;
    io.out = &out;
    io.key_fd = pty.slave;
    std::thread([] {
      while (!RawModeActive()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::exit(0);
    }).detach();
    (void)Select(kMain, {}, io);
    _exit(3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(pty.Canonical());

  // And when a signal ends it.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      RawMode raw(pty.slave);
      kill(getpid(), sig);
      _exit(3);
    }
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig);
    EXPECT_TRUE(pty.Canonical());
  }

  // A signal that the program ignores ends nothing, so the list keeps its raw mode.
  pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGHUP, SIG_IGN);
    bool stillRaw = false;
    {
      RawMode raw(pty.slave);
      kill(getpid(), SIGHUP);
      stillRaw = !pty.Canonical();
    }
    _exit(stillRaw ? 0 : 4);
  }
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(pty.Canonical());
}

}  // namespace
}  // namespace console

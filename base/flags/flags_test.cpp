#include "base/flags/flags.h"

#include <gtest/gtest.h>

#include <sstream>

namespace flags {
namespace {

struct Options {
  std::string mode;
  std::string path;
  bool debug = false;
  bool version = false;
};

// Defines the options that the agent uses, bound to `o`.
void Define(FlagSet& set, Options& o) {
  set.StringVar(&o.mode, "mode", "none", "Operating mode");
  set.StringVar(&o.path, "path", "", "Path to the setting file");
  set.BoolVar(&o.debug, "debug", false, "Debug mode");
  set.BoolVar(&o.version, "version", false, "Show version");
}

TEST(FlagsTest, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    std::string mode, path;
    bool debug, version;
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {{}, "none", "", false, false, {}},
      {{"--mode=increment"}, "increment", "", false, false, {}},
      {{"-mode=increment"}, "increment", "", false, false, {}},
      {{"--mode", "full", "-path", "/x y"}, "full", "/x y", false, false, {}},
      {{"-mode="}, "", "", false, false, {}},
      {{"--path=a=b"}, "none", "a=b", false, false, {}},
      {{"-debug", "--version"}, "none", "", true, true, {}},
      {{"--debug=true", "-version=false"}, "none", "", true, false, {}},
      {{"--debug=1", "--debug=0"}, "none", "", false, false, {}},
      {{"--mode", "-x"}, "-x", "", false, false, {}},  // a text option takes the next argument
      // Parsing stops at the first non-option; the rest is left alone.
      {{"-debug", "run", "--version", "--bogus"},
       "none",
       "",
       true,
       false,
       {"run", "--version", "--bogus"}},
      {{"-", "--debug"}, "none", "", false, false, {"-", "--debug"}},
      {{"--", "--debug"}, "none", "", false, false, {"--debug"}},
      {{"--mode=a", "--mode=b"}, "b", "", false, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    FlagSet set("prog");
    Options o;
    Define(set, o);
    ParseResult r = set.Parse(c.args);
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_EQ(o.mode, c.mode);
    EXPECT_EQ(o.path, c.path);
    EXPECT_EQ(o.debug, c.debug);
    EXPECT_EQ(o.version, c.version);
    EXPECT_EQ(set.Args(), c.rest);
  }
}

TEST(FlagsTest, Errors) {
  struct Case {
    std::vector<std::string> args;
    ParseResult::Kind kind;
    std::string message;
  };
  const Case cases[] = {
      {{"--bogus"}, ParseResult::Kind::kError, "flag provided but not defined: -bogus"},
      {{"-bogus=1"}, ParseResult::Kind::kError, "flag provided but not defined: -bogus"},
      {{"--path"}, ParseResult::Kind::kError, "flag needs an argument: -path"},
      {{"--debug=yes"},
       ParseResult::Kind::kError,
       "invalid boolean value \"yes\" for -debug: parse error"},
      {{"---mode=x"}, ParseResult::Kind::kError, "bad flag syntax: ---mode=x"},
      {{"-=x"}, ParseResult::Kind::kError, "bad flag syntax: -=x"},
      {{"-help"}, ParseResult::Kind::kHelp, ""},
      {{"--help", "--bogus"}, ParseResult::Kind::kHelp, ""},
      {{"-h"}, ParseResult::Kind::kHelp, ""},  // no option "h" defined here
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    FlagSet set("prog");
    Options o;
    Define(set, o);
    ParseResult r = set.Parse(c.args);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.message, c.message);
  }
}

TEST(FlagsTest, DefinedHIsAnOrdinaryFlag) {
  FlagSet set("prog");
  bool h = false;
  set.BoolVar(&h, "h", false, "Show help");
  ASSERT_TRUE(set.Parse({"-h"}).ok());
  EXPECT_TRUE(h);
  EXPECT_TRUE(set.IsSet("h"));
  EXPECT_EQ(set.Parse({"--help"}).kind, ParseResult::Kind::kHelp);
}

TEST(FlagsTest, ListingShowsKindUsageAndNonEmptyDefaults) {
  FlagSet set("prog");
  Options o;
  Define(set, o);
  EXPECT_EQ(set.Defaults(),
            "  -debug bool\n    \tDebug mode\n"
            "  -mode string\n    \tOperating mode (default \"none\")\n"
            "  -path string\n    \tPath to the setting file\n"
            "  -version bool\n    \tShow version\n");
}

TEST(FlagsTest, ParseOrExitStatuses) {
  const char* ok[] = {"prog", "--debug"};
  const char* bad[] = {"prog", "--nope"};
  const char* help[] = {"prog", "--help"};
  {
    FlagSet set("prog");
    Options o;
    Define(set, o);
    std::ostringstream err;
    EXPECT_EQ(set.ParseOrExit(2, ok, err), std::nullopt);
    EXPECT_TRUE(o.debug);
    EXPECT_EQ(err.str(), "");
  }
  {
    FlagSet set("prog");
    Options o;
    Define(set, o);
    std::ostringstream err;
    EXPECT_EQ(set.ParseOrExit(2, bad, err), 2);
    EXPECT_EQ(err.str(), "flag provided but not defined: -nope\n" + set.Usage());
  }
  {
    FlagSet set("prog");
    Options o;
    Define(set, o);
    std::ostringstream err;
    EXPECT_EQ(set.ParseOrExit(2, help, err), 0);
    EXPECT_EQ(err.str(), set.Usage());
    EXPECT_EQ(set.Usage().rfind("Usage of prog:\n", 0), 0u);
  }
}

}  // namespace
}  // namespace flags

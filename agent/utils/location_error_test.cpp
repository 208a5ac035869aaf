#include "agent/utils/location_error.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

namespace utils {
namespace {

constexpr std::string_view kThisFile = "agent/utils/location_error_test.cpp";

struct Query {
  std::string Name;
  int Page = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("name", &Query::Name), json::Field("page", &Query::Page));
  }
};

struct Sample {
  std::string Label;
  double Value = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("label", &Sample::Label),
                           json::Field("value", &Sample::Value));
  }
};

struct Opaque {
  int id = 7;
};

std::string Here(int line) {
  return "\nPath: " + std::string(kThisFile) + ":" + std::to_string(line);
}

TEST(LocationErrorTest, NilStaysNil) {
  EXPECT_FALSE(WrapErr(Error()));
  EXPECT_FALSE(WrapErrWithDebug(Error(), "body", 3));
}

TEST(LocationErrorTest, TextsWithAndWithoutDebugData) {
  Error cause("connection refused");
  struct Case {
    Error got;
    int line;
    std::string debug;  // what follows the Path line
  };
  const Case cases[] = {
      {WrapErr(cause), __LINE__, ""},
      {WrapErrWithDebug(cause), __LINE__, ""},
      {WrapErrWithDebug(cause, "a <b> & c"), __LINE__,
       "\n\nDebug Data:\n\"a \\u003cb\\u003e \\u0026 c\""},
      {WrapErrWithDebug(cause, Query{"x", 2}), __LINE__,
       "\n\nDebug Data:\n{\n  \"name\": \"x\",\n  \"page\": 2\n}"},
      {WrapErrWithDebug(cause, std::string("one"), 2), __LINE__,
       "\n\nDebug Data:\n[\n  \"one\",\n  2\n]"},
      {WrapErrWithDebug(cause, std::vector<int>{1, 2}, Query{"q", 0}), __LINE__,
       "\n\nDebug Data:\n[\n  [\n    1,\n    2\n  ],\n  {\n    \"name\": \"q\",\n    \"page\": 0\n "
       " "
       "}\n]"},
      // No JSON form: the plain form with the keys.
      {WrapErrWithDebug(cause, Sample{"s", std::numeric_limits<double>::quiet_NaN()}), __LINE__,
       "\n\nDebug Data:\n{label:s value:NaN}"},
      {WrapErrWithDebug(cause, Opaque{}, "ctx"), __LINE__, "\n\nDebug Data:\n[{?} ctx]"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.got);
    EXPECT_EQ(c.got.Text(), "Error: connection refused" + Here(c.line) + c.debug);
    const auto* located = c.got.As<LocationError>();
    ASSERT_NE(located, nullptr);
    EXPECT_EQ(located->Line(), c.line);
    EXPECT_EQ(located->Cause().Text(), "connection refused");
    // The wrapped error is not reachable through the chain.
    EXPECT_FALSE(c.got.Cause());
  }
}

// An answer body as debug data keeps its first KiB and its size, however long it was, in either
// form (one value or one of several).
TEST(LocationErrorTest, LongTextDebugValuesAreCut) {
  const std::string body(10 << 20, 'b');
  const std::string marker = "... (" + std::to_string(body.size()) + " bytes)";
  const std::string kept(kQuoteLimit, 'b');
  Error one = WrapErrWithDebug(Error("bad answer"), body);
  EXPECT_THAT(one.Text(), ::testing::EndsWith("\"" + kept + marker + "\""));
  Error several = WrapErrWithDebug(Error("bad answer"), std::string_view(body), 7);
  EXPECT_THAT(several.Text(), ::testing::HasSubstr("\"" + kept + marker + "\",\n  7"));
  EXPECT_LT(several.Text().size(), kQuoteLimit + 200);
  // A list of product texts: its rendered form is cut too.
  Error list =
      WrapErrWithDebug(Error("bad answer"), std::vector<std::string>(100, std::string(1000, 'l')));
  EXPECT_THAT(list.Text(), ::testing::HasSubstr("... ("));
  EXPECT_LT(list.Text().size(), debug_detail::kDebugValueLimit + 200);
}

TEST(LocationErrorTest, NestedWrapsStackTheirLines) {
  Error inner = WrapErrWithDebug(Error("timeout"), 5);
  int inner_line = __LINE__ - 1;
  Error outer = WrapErr(inner);
  int outer_line = __LINE__ - 1;
  EXPECT_EQ(outer.Text(),
            "Error: Error: timeout" + Here(inner_line) + "\n\nDebug Data:\n5" + Here(outer_line));
}

TEST(LocationErrorTest, PathIsCutAtImports) {
  struct Case {
    std::string_view file;
    std::string_view shown;
  };
  const Case cases[] = {
      {"agent/imports/avamar/avamarV19/client.cpp", "imports/avamar/avamarV19/client.cpp"},
      {"/src/imports/a/imports/b.cpp", "imports/a/imports/b.cpp"},
      {"agent/command/increment/run.cpp", "agent/command/increment/run.cpp"},
  };
  for (const Case& c : cases) {
    LocationError e(std::string(c.file), 12, Error("x"), std::nullopt);
    EXPECT_EQ(e.Text(), "Error: x\nPath: " + std::string(c.shown) + ":12");
    EXPECT_EQ(e.File(), c.file);
  }
}

TEST(LocationErrorTest, ImportErrorHandlerAppendsTheStack) {
  Error e = ImportErrorHandler(Error("x"));
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.Text().starts_with("x\n Stack: ")) << e.Text();
  EXPECT_GT(e.Text().size(), std::string("x\n Stack: ").size());
}

}  // namespace
}  // namespace utils

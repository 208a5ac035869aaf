#include "agent/imports/kit/pager.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "agent/utils/logs.h"
#include "agent/utils/records.h"
#include "agent/variables/variables.h"

namespace kit {
namespace {

using utils::Fail;
using utils::Result;
using utils::Status;

constexpr char kRepeatWarning[] =
    "Paging of items stopped: the product repeated a page it had already sent";

// What a walk left behind: its error text (empty on success), what it asked for, and the
// warnings in the run's message list.
struct Outcome {
  std::string error;
  std::vector<std::string> asked;
  std::vector<std::string> warnings;
};

std::vector<std::string> Warnings() {
  std::lock_guard lock(variables::LogMutex);
  std::vector<std::string> out;
  for (const auto& l : variables::LogStack) {
    if (l.Severity == utils::BACKEND_LOG_WARNING) out.push_back(l.Message);
  }
  return out;
}

Outcome Finish(const Status& st, std::vector<std::string> asked) {
  return Outcome{st ? "" : st.error().Text(), std::move(asked), Warnings()};
}

class PagerTest : public ::testing::Test {
 protected:
  void SetUp() override { utils::ClearLogStack(); }
  void TearDown() override { utils::ClearLogStack(); }
  const Paging paging_{.name = "items", .max_pages = 5};
};

// Each style meets the same four lists: one that ends at once, one of three pages, one whose
// product repeats an earlier page, and one that never ends. `script` is what the product
// answers page after page; past its end it answers with new pages for ever.
struct Case {
  std::string name;
  std::vector<std::string> script;
  std::vector<std::string> asked;  // what the walker asked for, in order
  bool warned = false;
  std::string error;
};

const std::string kEndless = "endless";

TEST_F(PagerTest, Cursor) {
  const std::vector<Case> cases = {
      {"empty", {""}, {""}},
      {"three pages", {"a", "b", ""}, {"", "a", "b"}},
      {"repeated", {"a", "b", "a"}, {"", "a", "b"}, true},
      {"repeated at once", {"a", "a"}, {"", "a"}, true},
      {"endless",
       {kEndless},
       {"", "c1", "c2", "c3", "c4"},
       false,
       "paging of items did not end after 5 pages"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    utils::ClearLogStack();
    std::vector<std::string> asked;
    auto st = WalkCursor(paging_, [&](const std::string& cursor) -> Result<std::string> {
      asked.push_back(cursor);
      if (c.script[0] == kEndless) return "c" + std::to_string(asked.size());
      return c.script[asked.size() - 1];
    });
    Outcome o = Finish(st, asked);
    EXPECT_EQ(o.error, c.error);
    EXPECT_EQ(o.asked, c.asked);
    EXPECT_EQ(o.warnings,
              c.warned ? std::vector<std::string>{kRepeatWarning} : std::vector<std::string>{});
  }
}

TEST_F(PagerTest, Links) {
  const std::string api = "https://api.example.com:8443/v1";
  const std::string first = "https://api.example.com:8443/v1/tasks?limit=50";
  const std::vector<Case> cases = {
      {"empty", {""}, {first}},
      {"relative and absolute links",
       {"/v1/tasks?limit=50&start=2", "https://API.example.com:8443/v1/tasks?limit=50&start=3", ""},
       {first, "https://api.example.com:8443/v1/tasks?limit=50&start=2",
        "https://api.example.com:8443/v1/tasks?limit=50&start=3"}},
      {"repeated",
       {"/v1/tasks?start=2", "/v1/tasks?start=2"},
       {first, "https://api.example.com:8443/v1/tasks?start=2"},
       true},
      {"back to the first page",
       {"/v1/tasks?start=2", "/v1/tasks?limit=50"},
       {first, "https://api.example.com:8443/v1/tasks?start=2"},
       true},
      {"endless",
       {kEndless},
       {first, "https://api.example.com:8443/v1/tasks?start=2",
        "https://api.example.com:8443/v1/tasks?start=3",
        "https://api.example.com:8443/v1/tasks?start=4",
        "https://api.example.com:8443/v1/tasks?start=5"},
       false,
       "paging of items did not end after 5 pages"},
      {"another host",
       {"https://evil.example.net:8443/v1/tasks?start=2"},
       {first},
       false,
       "paging of items: the next link leads to https://evil.example.net:8443, not to "
       "https://api.example.com:8443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    utils::ClearLogStack();
    std::vector<std::string> asked;
    auto st = WalkLinks(paging_, api, first, [&](const std::string& url) -> Result<std::string> {
      asked.push_back(url);
      if (c.script[0] == kEndless) return "/v1/tasks?start=" + std::to_string(asked.size() + 1);
      return c.script[asked.size() - 1];
    });
    Outcome o = Finish(st, asked);
    EXPECT_EQ(o.error, c.error);
    EXPECT_EQ(o.asked, c.asked);
    EXPECT_EQ(o.warnings,
              c.warned ? std::vector<std::string>{kRepeatWarning} : std::vector<std::string>{});
  }
}

TEST(ResolveLink, FollowsOnlyTheApisSchemeHostAndPort) {
  struct LinkCase {
    std::string api, link, want, error;
  };
  const std::vector<LinkCase> cases = {
      {"https://h.example/api", "/api/tasks?start=2", "https://h.example/api/tasks?start=2", ""},
      {"https://h.example/api/v1", "tasks?start=2", "https://h.example/api/tasks?start=2", ""},
      {"https://h.example/api/", "tasks?start=2", "https://h.example/api/tasks?start=2", ""},
      {"https://h.example/api", "https://h.example/other", "https://h.example/other", ""},
      {"https://h.example", "https://h.example:443/x", "https://h.example/x", ""},
      {"https://h.example:8443", "/x", "https://h.example:8443/x", ""},
      {"https://H.Example", "https://h.example/x", "https://h.example/x", ""},
      {"https://h.example", "https://h.example:8443/x", "",
       "the next link leads to https://h.example:8443, not to https://h.example:443"},
      {"https://h.example", "http://h.example/x", "",
       "the next link leads to http://h.example:80, not to https://h.example:443"},
      {"https://h.example", "http://h.example:443/x", "",
       "the next link leads to http://h.example:443, not to https://h.example:443"},
      {"https://h.example", "https://other.example/x", "",
       "the next link leads to https://other.example:443, not to https://h.example:443"},
      {"https://h.example", "//other.example/x", "",
       "the next link leads to https://other.example:443, not to https://h.example:443"},
      {"https://h.example", "https://h.example.evil.net/x", "",
       "the next link leads to https://h.example.evil.net:443, not to https://h.example:443"},
      {"https://h.example", "https://user:pw@h.example@evil.net/x", "", "cannot be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    auto got = ResolveLink(c.api, c.link);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_NE(got.error().Text().find(c.error), std::string::npos) << got.error().Text();
      EXPECT_EQ(got.error().Text().find("pw"), std::string::npos);
    }
  }
}

// A page script for the numbered and offset walks: "n" a page of n records, "n!" one that says
// it is the last, "n:key" one with a key; "endless" new full pages for ever.
struct Scripted {
  std::size_t items = 0;
  bool last = false;
  std::string key;
};
Scripted Read(const std::vector<std::string>& script, std::size_t i) {
  if (script[0] == kEndless) return {10, false, "k" + std::to_string(i)};
  const std::string& s = script[i];
  Scripted p;
  p.items = std::stoul(s);
  p.last = s.find('!') != std::string::npos;
  if (auto colon = s.find(':'); colon != std::string::npos) p.key = s.substr(colon + 1);
  return p;
}

TEST_F(PagerTest, PageNumbers) {
  const std::vector<Case> cases = {
      {"empty", {"0"}, {"1"}},
      {"last flag", {"10", "10", "3!"}, {"1", "2", "3"}},
      {"empty page ends", {"10", "10", "0"}, {"1", "2", "3"}},
      {"repeated", {"10:a", "10:b", "10:a"}, {"1", "2", "3"}, true},
      {"endless",
       {kEndless},
       {"1", "2", "3", "4", "5"},
       false,
       "paging of items did not end after 5 pages"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    utils::ClearLogStack();
    std::vector<std::string> asked;
    std::vector<std::string> used;
    Scripted current;
    auto st = WalkPages(
        paging_, 1,
        [&](int64_t n) -> Result<Page> {
          asked.push_back(std::to_string(n));
          current = Read(c.script, asked.size() - 1);
          return Page{current.items, current.last, current.key};
        },
        [&]() -> Status {
          used.push_back(asked.back());
          return {};
        });
    Outcome o = Finish(st, asked);
    EXPECT_EQ(o.error, c.error);
    EXPECT_EQ(o.asked, c.asked);
    EXPECT_EQ(o.warnings,
              c.warned ? std::vector<std::string>{kRepeatWarning} : std::vector<std::string>{});
    // A repeated page is never used; every other page is.
    std::vector<std::string> want_used = c.asked;
    if (c.warned) want_used.pop_back();
    EXPECT_EQ(used, want_used);
  }
}

TEST_F(PagerTest, Offsets) {
  // Totals: "n" pages carry a total of 120; "endless" a total that never ends the walk.
  const std::vector<Case> cases = {
      {"empty", {"0"}, {"0"}},
      {"total reached", {"50", "50", "20"}, {"0", "50", "100"}},
      {"empty page before the total", {"50", "0"}, {"0", "50"}},
      {"repeated", {"50:a", "50:a"}, {"0", "50"}, true},
      {"endless",
       {kEndless},
       {"0", "50", "100", "150", "200"},
       false,
       "paging of items did not end after 5 pages"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    utils::ClearLogStack();
    std::vector<std::string> asked;
    int used = 0;
    auto st = WalkOffsets(
        paging_, 50,
        [&](int64_t offset) -> Result<OffsetPage> {
          asked.push_back(std::to_string(offset));
          Scripted p = Read(c.script, asked.size() - 1);
          int64_t total = c.script[0] == kEndless ? INT64_MAX / 2 : 120;
          return OffsetPage{p.items, total, p.key};
        },
        [&]() -> Status {
          ++used;
          return {};
        });
    Outcome o = Finish(st, asked);
    EXPECT_EQ(o.error, c.error);
    EXPECT_EQ(o.asked, c.asked);
    EXPECT_EQ(o.warnings,
              c.warned ? std::vector<std::string>{kRepeatWarning} : std::vector<std::string>{});
    EXPECT_EQ(used, static_cast<int>(c.asked.size()) - (c.warned ? 1 : 0));
  }
}

TEST_F(PagerTest, CallbackErrorsEndTheWalkUnchanged) {
  int calls = 0;
  auto st = WalkCursor(paging_, [&](const std::string&) -> Result<std::string> {
    if (++calls == 2) return Fail("request error: boom");
    return "next";
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "request error: boom");
  EXPECT_EQ(calls, 2);

  calls = 0;
  st = WalkPages(
      paging_, 0, [&](int64_t) -> Result<Page> { return Page{.items = 1}; },
      [&]() -> Status {
        if (++calls == 3) return Fail("bad page");
        return {};
      });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "bad page");
  EXPECT_EQ(calls, 3);

  st = WalkOffsets(
      paging_, 0, [&](int64_t) -> Result<OffsetPage> { return OffsetPage{}; },
      [&]() -> Status { return {}; });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "paging of items: the page size must be at least 1");
  EXPECT_TRUE(Warnings().empty());
}

}  // namespace
}  // namespace kit

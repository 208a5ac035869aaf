#include "base/json/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>

namespace json {
namespace {

using ::testing::HasSubstr;

// --- records used by the tests ---------------------------------------------------------------

struct Asset {
  std::string Name;
  static constexpr auto JsonFields() { return std::make_tuple(Field("name", &Asset::Name)); }
};

struct LogEntry {
  std::string Date;
  std::string ErrorCode;
  std::string Message;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("date", &LogEntry::Date),
                           Field("error_code", &LogEntry::ErrorCode),
                           Field("message", &LogEntry::Message));
  }
};

struct TryLogEntry {
  std::string Message;
  std::string Severity;
  std::string Timestamp;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("message", &TryLogEntry::Message),
                           Field("severity", &TryLogEntry::Severity, OmitEmpty),
                           Field("timestamp", &TryLogEntry::Timestamp));
  }
};

struct TryLogAttributes {
  std::vector<TryLogEntry> TryLogEntries;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("tryLogEntries", &TryLogAttributes::TryLogEntries));
  }
};

struct TryLog {
  std::string Id;
  TryLogAttributes Attributes;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("id", &TryLog::Id), Field("attributes", &TryLog::Attributes));
  }
};

struct TryLogs {
  std::vector<TryLog> Data;
  static constexpr auto JsonFields() { return std::make_tuple(Field("data", &TryLogs::Data)); }
};

struct JobAttributes {
  std::uint64_t JobId = 0;
  std::string PolicyName;
  std::uint64_t ParentJobId = 0;
  std::uint64_t KilobytesTransferred = 0;
  std::string State;
  std::optional<TryLogs> Logs;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        Field("jobId", &JobAttributes::JobId), Field("policyName", &JobAttributes::PolicyName),
        Field("parentJobId", &JobAttributes::ParentJobId),
        Field("kilobytesTransferred", &JobAttributes::KilobytesTransferred),
        Field("state", &JobAttributes::State), Field("logs", &JobAttributes::Logs));
  }
};

struct JobData {
  std::string Id;
  JobAttributes Attributes;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("id", &JobData::Id), Field("attributes", &JobData::Attributes));
  }
};

struct Scalars {
  bool B = false;
  std::int8_t I8 = 0;
  std::int16_t I16 = 0;
  std::int32_t I32 = 0;
  std::int64_t I64 = 0;
  std::uint8_t U8 = 0;
  std::uint16_t U16 = 0;
  std::uint32_t U32 = 0;
  std::uint64_t U64 = 0;
  double D = 0;
  float F = 0;
  std::string S;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        Field("b", &Scalars::B), Field("i8", &Scalars::I8), Field("i16", &Scalars::I16),
        Field("i32", &Scalars::I32), Field("i64", &Scalars::I64), Field("u8", &Scalars::U8),
        Field("u16", &Scalars::U16), Field("u32", &Scalars::U32), Field("u64", &Scalars::U64),
        Field("d", &Scalars::D), Field("f", &Scalars::F), Field("s", &Scalars::S));
  }
};

struct Containers {
  std::vector<std::string> List;
  std::optional<std::vector<int>> MaybeList;
  std::map<std::string, int> Map;
  std::unordered_map<std::string, std::string> Hash;
  std::optional<std::string> MaybeText;
  Value Any;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        Field("list", &Containers::List), Field("maybeList", &Containers::MaybeList),
        Field("map", &Containers::Map), Field("hash", &Containers::Hash),
        Field("maybeText", &Containers::MaybeText), Field("any", &Containers::Any));
  }
};

struct Omitted {
  bool B = false;
  int I = 0;
  double D = 0;
  std::string S;
  std::vector<int> L;
  std::map<std::string, int> M;
  std::optional<std::string> O;
  Value V;
  Asset R;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("b", &Omitted::B, OmitEmpty), Field("i", &Omitted::I, OmitEmpty),
                           Field("d", &Omitted::D, OmitEmpty), Field("s", &Omitted::S, OmitEmpty),
                           Field("l", &Omitted::L, OmitEmpty), Field("m", &Omitted::M, OmitEmpty),
                           Field("o", &Omitted::O, OmitEmpty), Field("v", &Omitted::V, OmitEmpty),
                           Field("r", &Omitted::R, OmitEmpty));
  }
};

// Two fields whose keys differ only by case.
struct CaseTwins {
  int Lower = 0;
  int Upper = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("id", &CaseTwins::Lower), Field("ID", &CaseTwins::Upper));
  }
};

struct Empty {
  static constexpr auto JsonFields() { return std::make_tuple(); }
};

struct Settings {
  std::map<std::string, std::string> Values;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("settings", &Settings::Values));
  }
};

// A custom leaf type: a duration written as "<n>s".
struct Seconds {
  long long N = 0;
};
void JsonWrite(Writer& w, const Seconds& s) { w.String(std::to_string(s.N) + "s"); }
utils::Status JsonRead(const Value& j, Seconds& s) {
  if (!j.is_string()) return utils::Fail("want a text like \"5s\"");
  const auto& t = j.get_ref<const std::string&>();
  long long n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || end != t.data() + t.size() - 1 || t.back() != 's') {
    return utils::Fail("bad duration \"" + t + "\"");
  }
  s.N = n;
  return {};
}
bool JsonIsEmpty(const Seconds& s) { return s.N == 0; }

struct Timed {
  Seconds Wait;
  Seconds Skip;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("wait", &Timed::Wait), Field("skip", &Timed::Skip, OmitEmpty));
  }
};

}  // namespace

// A record declared from outside, through argument-dependent lookup.
namespace foreign {
struct Point {
  int X = 0;
  int Y = 0;
};
inline auto JsonFields(json::Tag<Point>) {
  return std::make_tuple(json::Field("x", &Point::X), json::Field("y", &Point::Y));
}
}  // namespace foreign

namespace {

// --- writer ----------------------------------------------------------------------------------

TEST(Writer, StringEscapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain text / slash", R"("plain text / slash")"},
      {"a<b>c&d", R"("a\u003cb\u003ec\u0026d")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x0b\x1b", R"("\u000b\u001b")"},
      {"del\x7f", "\"del\x7f\""},
      {"é€😀", "\"é€😀\""},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},  // a real U+FFFD stays as it is
      {"\xE2\x80\xA7", "\"\xE2\x80\xA7\""},  // the neighbour of U+2028 is not escaped
      // Bytes that are not valid UTF-8: one replacement per bad byte.
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"end\xC3", R"("end\ufffd")"},
      {"\xE2\x82", R"("\ufffd\ufffd")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},                      // overlong
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\x80x", R"("\ufffdx")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Marshal(c.in), c.want) << c.in;
  }
  // A message cut in the middle of a multi-byte character.
  std::string cut = std::string(3, 'x') + std::string("€").substr(0, 2);
  EXPECT_EQ(Marshal(cut), R"("xxx\ufffd\ufffd")");
}

TEST(Writer, Numbers) {
  EXPECT_EQ(Marshal(std::numeric_limits<std::int8_t>::min()), "-128");
  EXPECT_EQ(Marshal(std::numeric_limits<std::uint8_t>::max()), "255");
  EXPECT_EQ(Marshal(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(Marshal(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(Marshal(true), "true");

  struct Case {
    double in;
    std::string want;
  };
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {0.30000000000000004, "0.30000000000000004"},
      {123456789.125, "123456789.125"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {-1.5e-8, "-1.5e-8"},
      {1e-10, "1e-10"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Marshal(c.in), c.want) << c.want;
    // Shortest form reads back exactly.
    auto back = Unmarshal<double>(c.want);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, c.in);
  }
  EXPECT_EQ(Marshal(0.1f), "0.1");
  EXPECT_EQ(Marshal(3.14f), "3.14");
  EXPECT_EQ(Marshal(1e-7f), "1e-7");
}

TEST(Writer, NonFiniteNumbersHaveNoJsonForm) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  Scalars s;
  s.D = inf;
  auto r = TryMarshal(s);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), HasSubstr("+Inf"));
  EXPECT_THAT(Marshal(s), HasSubstr(R"("d":null)"));

  EXPECT_FALSE(TryMarshal(std::vector<double>{1, nan}));
  EXPECT_FALSE(TryMarshalIndent(-inf));
  EXPECT_FALSE(TryMarshal(std::numeric_limits<float>::infinity()));
  EXPECT_FALSE(TryMarshal(Value::array({1, nan})));
  EXPECT_FALSE(TryMarshal(Value::binary({1, 2})));
  auto ok = TryMarshal(std::vector<double>{1, 2.5});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "[1,2.5]");
}

TEST(Writer, RecordsListsAndMaps) {
  EXPECT_EQ(Marshal(std::vector<Asset>{{"srv<1>"}, {""}}),
            R"([{"name":"srv\u003c1\u003e"},{"name":""}])");
  EXPECT_EQ(Marshal(std::vector<Asset>{}), "[]");
  EXPECT_EQ(Marshal(std::vector<LogEntry>{{"1700000000", "", "a & b"}}),
            R"([{"date":"1700000000","error_code":"","message":"a \u0026 b"}])");

  Containers c;
  EXPECT_EQ(Marshal(c),
            R"({"list":[],"maybeList":null,"map":{},"hash":{},"maybeText":null,"any":null})");
  c.List = {"x", "y"};
  c.MaybeList = std::vector<int>{};
  c.Map = {{"b", 2}, {"a", 1}, {"B", 3}, {"", 0}, {"\xC3\xA9", 4}, {"ab", 5}};
  c.Hash = {{"zeta", "z"}, {"alpha", "a"}, {"Mid", "m"}, {"mid", "n"}};
  c.MaybeText = "";
  c.Any = Value::parse(R"({"z":1,"a":[true,null,{"y":"<","b":-2.5}],"m":18446744073709551615})");
  EXPECT_EQ(Marshal(c),
            R"({"list":["x","y"],"maybeList":[],)"
            R"("map":{"":0,"B":3,"a":1,"ab":5,"b":2,"é":4},)"
            R"("hash":{"Mid":"m","alpha":"a","mid":"n","zeta":"z"},"maybeText":"",)"
            R"("any":{"a":[true,null,{"b":-2.5,"y":"\u003c"}],"m":18446744073709551615,"z":1}})");

  EXPECT_EQ(Marshal(foreign::Point{3, -4}), R"({"x":3,"y":-4})");
  EXPECT_EQ(Marshal(Empty{}), "{}");
  EXPECT_TRUE(Unmarshal<Empty>(R"({"a":1})"));
  EXPECT_EQ(Marshal(Timed{{5}, {0}}), R"({"wait":"5s"})");
  EXPECT_EQ(Marshal(Timed{{5}, {7}}), R"({"wait":"5s","skip":"7s"})");
}

TEST(Writer, OmitEmpty) {
  Omitted o;
  EXPECT_EQ(Marshal(o), R"({"r":{"name":""}})");  // a record is never empty
  o.B = true;
  o.I = -1;
  o.D = 0.5;
  o.S = "s";
  o.L = {0};
  o.M = {{"k", 0}};
  o.O = "";  // present, even though its text is empty
  o.V = Value::object();
  EXPECT_EQ(Marshal(o), R"({"b":true,"i":-1,"d":0.5,"s":"s","l":[0],"m":{"k":0},"o":"","v":{},)"
                        R"("r":{"name":""}})");

  // The try-log entry of a NetBackup-style record leaves out an empty severity.
  EXPECT_EQ(Marshal(TryLogEntry{"m", "", "t"}), R"({"message":"m","timestamp":"t"})");
  EXPECT_EQ(Marshal(TryLogEntry{"m", "ERROR", "t"}),
            R"({"message":"m","severity":"ERROR","timestamp":"t"})");
}

TEST(Writer, Indented) {
  JobData job;
  job.Id = "42";
  job.Attributes.JobId = 42;
  job.Attributes.PolicyName = "p&q";
  job.Attributes.Logs = TryLogs{{TryLog{"1", {{{"m", "", "t"}}}}, TryLog{"2", {}}}};
  EXPECT_EQ(MarshalIndent(job), R"({
  "id": "42",
  "attributes": {
    "jobId": 42,
    "policyName": "p\u0026q",
    "parentJobId": 0,
    "kilobytesTransferred": 0,
    "state": "",
    "logs": {
      "data": [
        {
          "id": "1",
          "attributes": {
            "tryLogEntries": [
              {
                "message": "m",
                "timestamp": "t"
              }
            ]
          }
        },
        {
          "id": "2",
          "attributes": {
            "tryLogEntries": []
          }
        }
      ]
    }
  }
})");
  EXPECT_EQ(MarshalIndent(std::string("line\nnext")), R"("line\nnext")");
  EXPECT_EQ(MarshalIndent(std::map<std::string, int>{}), "{}");
  EXPECT_EQ(MarshalIndent(Value::parse(R"({"b":[1,{}],"a":null})")), R"({
  "a": null,
  "b": [
    1,
    {}
  ]
})");

  // Several debug values are written as one array through the writer itself.
  std::string out;
  Writer w(out, 2);
  w.BeginArray();
  Write(w, "body");
  Write(w, foreign::Point{1, 2});
  w.EndArray();
  EXPECT_TRUE(w.ok());
  EXPECT_EQ(out, "[\n  \"body\",\n  {\n    \"x\": 1,\n    \"y\": 2\n  }\n]");
}

static_assert(Writable<Asset> && Writable<std::vector<std::optional<Asset>>> &&
              Writable<std::map<std::string, Value>> && Writable<Seconds> &&
              Writable<const char*> && Writable<foreign::Point>);
static_assert(!Writable<std::vector<void*>> && !Writable<std::pair<int, int>>);

// --- reader ----------------------------------------------------------------------------------

TEST(Reader, KeyMatching) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {R"({"name":"a"})", "a"},
      {R"({"NAME":"a"})", "a"},
      {R"({"nAmE":"a","other":1})", "a"},
      {R"({"Name":"x","name":"y"})", "y"},  // the exact key wins ...
      {R"({"name":"y","Name":"x"})", "y"},  // ... whatever its place
      {R"({"Name":"x","NAME":"z"})", "z"},  // among folded keys the last one is kept
      {R"({"nam":"a","names":"b"})", "keep"},
      {R"({"name":null})", "keep"},
      {R"({})", "keep"},
  };
  for (const auto& c : cases) {
    Asset a{"keep"};
    auto st = UnmarshalInto(c.text, a);
    ASSERT_TRUE(st) << c.text << ": " << st.error().Text();
    EXPECT_EQ(a.Name, c.want) << c.text;
  }

  auto twins = Unmarshal<CaseTwins>(R"({"ID":2,"id":1})");
  ASSERT_TRUE(twins);
  EXPECT_EQ(twins->Lower, 1);
  EXPECT_EQ(twins->Upper, 2);
  twins = Unmarshal<CaseTwins>(R"({"Id":3})");  // no exact match: the first declared field
  ASSERT_TRUE(twins);
  EXPECT_EQ(twins->Lower, 3);
  EXPECT_EQ(twins->Upper, 0);

  auto p = Unmarshal<foreign::Point>(R"({"X":1,"y":2,"z":3})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->X, 1);
  EXPECT_EQ(p->Y, 2);
}

TEST(Reader, MissingAndNullKeepDefaults) {
  Scalars s;
  s.I32 = 7;
  s.S = "before";
  s.D = 2.5;
  ASSERT_TRUE(UnmarshalInto(R"({"i32":null,"u8":200,"b":true,"unknown":{"deep":[1,2]}})", s));
  EXPECT_EQ(s.I32, 7);
  EXPECT_EQ(s.S, "before");
  EXPECT_EQ(s.D, 2.5);
  EXPECT_EQ(s.U8, 200);
  EXPECT_TRUE(s.B);

  // A present record is read into the existing one.
  JobData job;
  job.Attributes.State = "running";
  ASSERT_TRUE(UnmarshalInto(R"({"attributes":{"jobId":9}})", job));
  EXPECT_EQ(job.Attributes.JobId, 9u);
  EXPECT_EQ(job.Attributes.State, "running");

  // null at the top level leaves everything as it was.
  ASSERT_TRUE(UnmarshalInto("null", job));
  EXPECT_EQ(job.Attributes.JobId, 9u);
}

TEST(Reader, ScalarsInRange) {
  auto s = Unmarshal<Scalars>(
      R"({"b":false,"i8":-128,"i16":32767,"i32":-2147483648,"i64":-9223372036854775808,)"
      R"("u8":255,"u16":65535,"u32":4294967295,"u64":18446744073709551615,)"
      R"("d":-0.25,"f":7,"s":"\u00e9\n\u003c"})");
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->I8, -128);
  EXPECT_EQ(s->I16, 32767);
  EXPECT_EQ(s->I32, std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(s->I64, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(s->U8, 255);
  EXPECT_EQ(s->U16, 65535);
  EXPECT_EQ(s->U32, 4294967295u);
  EXPECT_EQ(s->U64, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(s->D, -0.25);
  EXPECT_EQ(s->F, 7.0f);
  EXPECT_EQ(s->S, "\xC3\xA9\n<");
}

TEST(Reader, WrongTypesNameTheKey) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {R"({"i32":"5"})", R"(json: cannot unmarshal string into field "i32" of type int32)"},
      {R"({"i64":1.5})", R"(json: cannot unmarshal number 1.5 into field "i64" of type int64)"},
      {R"({"i64":1e2})", R"(cannot unmarshal number 100 into field "i64" of type int64)"},
      {R"({"u32":-1})", R"(cannot unmarshal number -1 into field "u32" of type uint32)"},
      {R"({"u8":256})", R"(cannot unmarshal number 256 into field "u8" of type uint8)"},
      {R"({"i8":128})", R"(number 128 into field "i8" of type int8)"},
      {R"({"i8":-129})", R"(number -129 into field "i8" of type int8)"},
      {R"({"i16":40000})", R"(field "i16" of type int16)"},
      {R"({"i64":9223372036854775808})", R"(field "i64" of type int64)"},
      {R"({"u64":18446744073709551616})", R"(field "u64" of type uint64)"},
      {R"({"f":1e300})", R"(field "f" of type float)"},
      {R"({"d":"1"})", R"(string into field "d" of type double)"},
      {R"({"b":1})", R"(number 1 into field "b" of type bool)"},
      {R"({"s":5})", R"(number 5 into field "s" of type string)"},
      {R"({"s":[]})", R"(array into field "s" of type string)"},
      {R"({"S":{}})", R"(object into field "s" of type string)"},
  };
  for (const auto& c : cases) {
    auto r = Unmarshal<Scalars>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_THAT(r.error().Text(), HasSubstr(c.want)) << c.text;
  }

  const Case nested[] = {
      {R"({"attributes":{"jobId":"12"}})",
       R"(string into field "attributes.jobId" of type uint64)"},
      {R"({"attributes":{"logs":{"data":[{"id":"1"},{"id":2}]}}})",
       R"(number 2 into field "attributes.logs.data[1].id" of type string)"},
      {R"({"attributes":{"logs":{"data":[{"attributes":{"tryLogEntries":{}}}]}}})",
       R"(object into field "attributes.logs.data[0].attributes.tryLogEntries" of type list)"},
      {R"({"attributes":[]})", R"(array into field "attributes" of type object)"},
      {R"([])", R"(json: cannot unmarshal array into value of type object)"},
      {R"("x")", R"(string into value of type object)"},
  };
  for (const auto& c : nested) {
    auto r = Unmarshal<JobData>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_THAT(r.error().Text(), HasSubstr(c.want)) << c.text;
  }

  auto settings = Unmarshal<Settings>(R"({"settings":{"a":"1","b":2}})");
  ASSERT_FALSE(settings);
  EXPECT_THAT(settings.error().Text(),
              HasSubstr(R"(number 2 into field "settings.b" of type string)"));

  auto custom = Unmarshal<Timed>(R"({"wait":"5m"})");
  ASSERT_FALSE(custom);
  EXPECT_EQ(custom.error().Text(), R"(json: cannot unmarshal field "wait": bad duration "5m")");
  EXPECT_EQ(custom.error().Cause().Text(), R"(bad duration "5m")");
}

TEST(Reader, InvalidText) {
  const std::string texts[] = {"",     "   ", "{",       R"({"name":})",          "[1,]",
                               "{} x", "nul", "{'a':1}", R"({"a":"unterminated)", R"({"a":"\x"})",
                               "1e400"};
  for (const auto& t : texts) {
    auto r = Unmarshal<Asset>(t);
    ASSERT_FALSE(r) << t;
    EXPECT_THAT(r.error().Text(), HasSubstr("json: invalid JSON text: ")) << t;
    EXPECT_THAT(r.error().Text(), ::testing::Not(HasSubstr("[json.exception"))) << t;
  }
  // Deep nesting is refused before anything recurses over it.
  std::string deep = std::string(200000, '[') + std::string(200000, ']');
  auto r = Unmarshal<Value>(deep);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), HasSubstr("nesting deeper than"));
  std::string fine = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  EXPECT_TRUE(Unmarshal<Value>(fine));
  // Brackets inside strings do not count.
  EXPECT_TRUE(Unmarshal<Asset>("{\"name\":\"" + std::string(5000, '[') + "\\\"\"}"));
}

TEST(Reader, ErrorsWithoutReadValues) {
  struct Case {
    std::string text;
    std::string secret;  // in the full text, never in the form without values
    std::string want;    // the form without values
  };
  const Case cases[] = {
      {R"({"s":918273})", "918273",
       R"(json: cannot unmarshal number into field "s" of type string)"},
      {R"({"u8":-4711})", "-4711",
       R"(json: cannot unmarshal number into field "u8" of type uint8)"},
      {"{\"s\":\"hunter2\n\"}", "hunter2", "json: invalid JSON text: parse error"},
  };
  for (const auto& c : cases) {
    auto r = Unmarshal<Scalars>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_THAT(r.error().Text(), HasSubstr(c.secret)) << c.text;
    const std::string without = WithoutReadValues(r.error()).Text();
    EXPECT_THAT(without, HasSubstr(c.want)) << c.text;
    EXPECT_THAT(without, ::testing::Not(HasSubstr(c.secret))) << c.text;
  }
  // A custom leaf type's error keeps its field path; other errors come back unchanged.
  auto custom = Unmarshal<Timed>(R"({"wait":"5m"})");
  ASSERT_FALSE(custom);
  EXPECT_EQ(WithoutReadValues(custom.error()).Text(), custom.error().Text());
  EXPECT_EQ(WithoutReadValues(utils::Error("plain")).Text(), "plain");
}

TEST(Reader, InvalidUtf8ReadsAsReplacement) {
  auto a = Unmarshal<Asset>("{\"name\":\"caf\xE9 \xC3\xA9\"}");
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->Name, "caf\xEF\xBF\xBD \xC3\xA9");
}

TEST(Reader, OptionalsListsAndMaps) {
  auto c = Unmarshal<Containers>(R"({"maybeList":[],"maybeText":"","list":["a",null,"b"]})");
  ASSERT_TRUE(c) << c.error().Text();
  ASSERT_TRUE(c->MaybeList.has_value());
  EXPECT_TRUE(c->MaybeList->empty());
  ASSERT_TRUE(c->MaybeText.has_value());
  EXPECT_EQ(*c->MaybeText, "");
  EXPECT_EQ(c->List, (std::vector<std::string>{"a", "", "b"}));

  c = Unmarshal<Containers>(R"({"maybeList":null,"maybeText":null})");
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->MaybeList.has_value());
  EXPECT_FALSE(c->MaybeText.has_value());

  // A present list replaces the old content.
  Containers prior;
  prior.List = {"old1", "old2"};
  prior.Map = {{"old", 1}};
  ASSERT_TRUE(UnmarshalInto(R"({"list":["new"],"map":{"n":2}})", prior));
  EXPECT_EQ(prior.List, (std::vector<std::string>{"new"}));
  EXPECT_EQ(prior.Map, (std::map<std::string, int>{{"n", 2}}));

  auto s = Unmarshal<Settings>(R"({"settings":{"a":"1","b":null}})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Values, (std::map<std::string, std::string>{{"a", "1"}, {"b", ""}}));
  s = Unmarshal<Settings>(R"({})");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->Values.empty());

  // Any JSON is kept as it came, with its numbers exact.
  c = Unmarshal<Containers>(R"({"any":{"b":[1,2.5,"x"],"a":18446744073709551615}})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Any["a"].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(Marshal(c->Any), R"({"a":18446744073709551615,"b":[1,2.5,"x"]})");

  auto t = Unmarshal<Timed>(R"({"WAIT":"12s","skip":null})");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Wait.N, 12);
}

// --- large objects ---------------------------------------------------------------------------

// A record with a few declared fields, read from objects with thousands of other members.
struct Sparse {
  std::string Name;
  int Total = 0;
  std::map<std::string, int> Items;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("name", &Sparse::Name), Field("total", &Sparse::Total),
                           Field("items", &Sparse::Items));
  }
};

// `"<stem><from>":<from>,...` up to (without) `to`: members no field declares.
std::string Filler(int from, int to, const std::string& stem = "k") {
  std::string out;
  for (int i = from; i < to; ++i) {
    if (!out.empty()) out += ',';
    out += '"' + stem + std::to_string(i) + "\":" + std::to_string(i);
  }
  return out;
}

// What a test looks at in a read Sparse: "name total size-of-items [key=value of sample keys]".
std::string Summary(const Sparse& s) {
  std::string out =
      "'" + s.Name + "' " + std::to_string(s.Total) + " " + std::to_string(s.Items.size());
  for (const char* k : {"a", "c", "k0", "k1", "k2", "k7777", "k9999"}) {
    if (auto it = s.Items.find(k); it != s.Items.end()) {
      out += " " + it->first + "=" + std::to_string(it->second);
    }
  }
  return out;
}

TEST(Reader, LargeObjects) {
  const std::string fill = Filler(0, 5000);
  const std::string more = Filler(5000, 10000);
  struct Case {
    std::string name;
    std::string text;
    std::string want;  // Summary of the record read
  };
  const Case cases[] = {
      {"map field of 10000 members", R"({"items":{)" + fill + "," + more + "}}",
       "'' 0 10000 k0=0 k1=1 k2=2 k7777=7777 k9999=9999"},
      {"declared fields among 10000 others",
       "{" + fill + R"(,"total":7,)" + more + R"(,"name":"n"})", "'n' 7 0"},
      {"folded keys among others", R"({"NAME":"a",)" + fill + R"(,"Total":3})", "'a' 3 0"},
      {"exact key wins over folded ones on either side",
       R"({"Name":"x",)" + fill + R"(,"name":"y",)" + more + R"(,"NAME":"z"})", "'y' 0 0"},
      {"last of several folded keys", R"({"Name":"x",)" + fill + R"(,"NAME":"z"})", "'z' 0 0"},
      {"repeated exact key", R"({"name":"a",)" + fill + R"(,"name":"b"})", "'b' 0 0"},
      {"repeated keys inside the map", R"({"items":{"k1":-1,)" + fill + R"(,"k1":-2,"k2":-3}})",
       "'' 0 5000 k0=0 k1=-2 k2=-3"},
      {"repeated map: the last replaces the first",
       R"({"items":{"a":1,"b":2},)" + fill + R"(,"items":{"c":3}})", "'' 0 1 c=3"},
      {"null among thousands keeps the field", R"({"total":5,)" + fill + R"(,"TOTAL":null})",
       "'' 5 0"},
  };
  for (const auto& c : cases) {
    auto r = Unmarshal<Sparse>(c.text);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    EXPECT_EQ(Summary(*r), c.want) << c.name;
  }

  // A wrong value deep in a large map still names its key.
  auto bad = Unmarshal<Sparse>(R"({"items":{)" + fill + R"(,"k5000":"x"}})");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), HasSubstr(R"(string into field "items.k5000" of type int32)"));
}

// The reader's tree is the one that inserting member by member gives (nlohmann's own parser):
// the same values in the same order, a repeated key keeping its first place and its last value.
TEST(Reader, TreeMatchesMemberByMemberInsertion) {
  auto object = [](int n, int distinct) {
    std::string out = "{";
    for (int i = 0; i < n; ++i) {
      if (i > 0) out += ',';
      int k = (i * 7) % distinct;
      out += "\"key" + std::to_string(k) + "\":";
      switch (i % 4) {
        case 0:
          out += std::to_string(i);
          break;
        case 1:
          out += "\"v" + std::to_string(i) + "\"";
          break;
        case 2:
          out += R"({"i":)" + std::to_string(i) + R"(,"i":[)" + std::to_string(i) + "]}";
          break;
        default:
          out += "null";
      }
    }
    return out + "}";
  };
  const std::string texts[] = {
      "{}",
      R"({"a":1,"a":2})",
      R"({"b":1,"a":2,"b":{"x":1},"A":3})",
      R"({"a":{"x":1,"y":2},"a":{"y":3}})",
      R"([{"a":1,"a":2},{"b":[{"c":1,"c":2}]},{}])",
      object(16, 16),
      object(16, 9),
      object(17, 17),
      object(17, 5),
      object(40, 23),
      object(3000, 3000),
      object(3000, 1111),
      R"({"outer":)" + object(100, 61) + R"(,"list":[)" + object(30, 20) + "," + object(30, 30) +
          R"(],"outer":)" + object(50, 17) + "}",
  };
  for (const auto& t : texts) {
    auto got = Parse(t);
    ASSERT_TRUE(got) << t.substr(0, 80) << ": " << got.error().Text();
    const Value want = Value::parse(t);
    EXPECT_EQ(*got, want) << t.substr(0, 80);
    EXPECT_EQ(got->dump(), want.dump()) << t.substr(0, 80);
  }
}

// --- round trips -----------------------------------------------------------------------------

TEST(RoundTrip, RecordTextIsStable) {
  JobData job;
  job.Id = "1001";
  job.Attributes = {1001, "Policy <A> & \"B\"", 1000, 123456789, "DONE", std::nullopt};
  std::string text = Marshal(job);
  EXPECT_EQ(
      text,
      R"({"id":"1001","attributes":{"jobId":1001,"policyName":"Policy \u003cA\u003e \u0026 \"B\"",)"
      R"("parentJobId":1000,"kilobytesTransferred":123456789,"state":"DONE","logs":null}})");
  auto back = Unmarshal<JobData>(text);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(Marshal(*back), text);
  EXPECT_FALSE(back->Attributes.Logs.has_value());

  job.Attributes.Logs = TryLogs{{TryLog{
      "7", {{{"line\u2028two\ttab", "", "2024-01-01T00:00:00Z"}, {"\x01\x7f", "WARN", ""}}}}}};
  text = Marshal(job);
  back = Unmarshal<JobData>(text);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(Marshal(*back), text);
  ASSERT_TRUE(back->Attributes.Logs.has_value());
  ASSERT_EQ(back->Attributes.Logs->Data.size(), 1u);
  const auto& entries = back->Attributes.Logs->Data[0].Attributes.TryLogEntries;
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Message, "line\u2028two\ttab");
  EXPECT_EQ(entries[0].Severity, "");
  EXPECT_EQ(entries[1].Message, "\x01\x7f");
  EXPECT_EQ(entries[1].Severity, "WARN");

  Scalars s{true, -1, -2, -3, -4, 1, 2, 3, 4, 0.1, 0.5f, "<&>"};
  auto sb = Unmarshal<Scalars>(Marshal(s));
  ASSERT_TRUE(sb);
  EXPECT_EQ(Marshal(*sb), Marshal(s));
}

}  // namespace
}  // namespace json

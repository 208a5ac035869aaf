// The agent's JSON layer: one declaration of a record's fields drives both the reader and the
// writer.
//
// Declaring a record
// ------------------
//   struct JobSessionAsset {
//     std::string Name;
//     static constexpr auto JsonFields() {
//       return std::make_tuple(json::Field("name", &JobSessionAsset::Name));
//     }
//   };
// A type that cannot be edited declares its fields with a free function in its own namespace,
// found by argument-dependent lookup:
//   inline auto JsonFields(json::Tag<Foreign>) {
//     return std::make_tuple(json::Field("id", &Foreign::Id));
//   }
// `json::Field(key, &T::Member, json::OmitEmpty)` leaves the key out when the value is empty:
// false, zero, an empty text, list or map, an absent optional, a null `json::Value`. Records
// and present optionals are never empty.
//
// Field types
// -----------
// bool; every integer type; float and double; std::string; records; std::vector<T>;
// std::map<std::string, T> and std::unordered_map<std::string, T>; std::optional<T>;
// json::Value (any JSON value); and custom leaf types (below).
//
// Custom leaf types
// -----------------
// A type plugs in with two free functions in its own namespace, found by argument-dependent
// lookup:
//   void JsonWrite(json::Writer& w, const T& v);            // writes exactly one value
//   utils::Status JsonRead(const json::Value& j, T& v);     // j is never null
// and optionally `bool JsonIsEmpty(const T& v)` for OmitEmpty. A failed JsonRead is reported
// with the key it was read for, its error kept as the cause.
//
// Reading
// -------
// - Keys of an object are taken in document order; a key goes to the field whose key equals
//   it, else to the first field whose key equals it without regard to ASCII letter case. A
//   field matched exactly is never overwritten by a key that matches it only by case.
// - A key that appears more than once in one object counts once, in the place of its first
//   appearance, with the value of its last (for records, maps and json::Value alike).
// - The cost of reading grows linearly with the text, however many members an object has.
// - Unknown keys are ignored. A missing key or a null leaves the field as it was; a null
//   element of a list or value of a map reads as a default-constructed element.
// - A list or map that is present replaces the field's content; a record that is present is
//   read into the existing record (fields it does not name keep their values); an optional
//   that is present gets a value and that value is read.
// - A value of the wrong JSON type, a number with a fraction or exponent read into an integer,
//   or an integer outside the field type's range is an error naming the key path
//   ("attributes.tryLogEntries[2].severity").
// - Text that is not JSON, trailing content, or nesting deeper than `kMaxDepth` is an error.
//   Bytes that are not valid UTF-8 inside the text are read as U+FFFD.
// - Nothing throws.
//
// Writing
// -------
// Compact: record members in declaration order, map keys (also the keys of objects held in a
// json::Value) in ascending byte order. Inside strings "<", ">", "&" become \u003c \u003e
// \u0026, U+2028 and U+2029 become \u2028 \u2029, the quotation mark and backslash \" \\,
// backspace, form feed, line feed, carriage return and tab \b \f \n \r \t, other control
// characters \u00XX (lowercase hex), and every byte that is not part of valid UTF-8 \ufffd.
// Integers in decimal; floating-point numbers in the shortest form that reads back exactly,
// in plain decimal, or in exponent form when the magnitude is below 1e-6 or at least 1e21
// ("1e+21", "1e-7", "1.5e-8"). An absent optional writes null.
// A value that has no JSON form (a non-finite number, a json::Value holding binary data)
// makes the checked writers (`TryMarshal`, `TryMarshalIndent`) fail; the unchecked ones write
// null in its place.
#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error/error.h"
#include "base/strings/strings.h"

namespace json {

// Any JSON value. Objects keep the order in which their keys were read or inserted; the
// writer writes their keys sorted.
using Value = nlohmann::ordered_json;

// The deepest nesting of arrays and objects that the reader accepts.
inline constexpr int kMaxDepth = 1000;

// ---------------------------------------------------------------------------------------------
// Field declarations

struct OmitEmptyOption {};
inline constexpr OmitEmptyOption OmitEmpty{};

template <class C, class M>
struct FieldSpec {
  using Class = C;
  using Member = M;
  std::string_view key;
  M C::*member;
  bool omit_empty = false;
};

template <class C, class M>
constexpr FieldSpec<C, M> Field(std::string_view key, M C::*member) {
  return FieldSpec<C, M>{key, member, false};
}
template <class C, class M>
constexpr FieldSpec<C, M> Field(std::string_view key, M C::*member, OmitEmptyOption) {
  return FieldSpec<C, M>{key, member, true};
}

// Carries a type to an argument-dependent `JsonFields` declaration.
template <class T>
struct Tag {};

// ---------------------------------------------------------------------------------------------
// The writer

class Writer {
 public:
  // `indent` is the number of blanks per level; 0 writes the compact form.
  explicit Writer(std::string& out, int indent = 0) : out_(out), indent_(indent) {}

  void Null();
  void Bool(bool v);
  void Int(long long v);
  void Uint(unsigned long long v);
  void Double(double v);
  void Float(float v);
  void String(std::string_view v);
  void BeginObject();
  // The key of the next member; the member's value follows with one value call.
  void Key(std::string_view key);
  void EndObject();
  void BeginArray();
  void EndArray();
  // Writes a json::Value (object keys sorted).
  void Any(const Value& v);

  // Marks the output as having no JSON form; the first reason is kept.
  void Fail(std::string reason);
  bool ok() const { return failure_.empty(); }
  const std::string& failure() const { return failure_; }

 private:
  void BeforeValue();
  void NewLine(std::size_t depth);

  std::string& out_;
  int indent_;
  std::vector<bool> first_;  // one per open container: no element written yet
  bool after_key_ = false;
  std::string failure_;
};

// Appends `v` as a JSON string with the escapes above.
void AppendQuoted(std::string& out, std::string_view v);
// Appends a number in the writer's form; false (and nothing appended) when it is not finite.
bool AppendDouble(std::string& out, double v);
bool AppendFloat(std::string& out, float v);

// ---------------------------------------------------------------------------------------------
// Reading helpers

// Parses JSON text into a Value (see the reading rules above).
utils::Result<Value> Parse(std::string_view text);

// A decoding error of this layer without the values it quotes from the input (a number that
// did not fit, the parser's excerpt of the text), for input that may carry secrets. Any other
// error comes back unchanged.
utils::Error WithoutReadValues(const utils::Error& err);

// The decoding error of a value `got` that should have been a `want` ("object", "list",
// "string"...) at the top level, as the readers of this layer report it: "json: cannot
// unmarshal <what got is> into value of type <want>".
utils::Error TypeError(const Value& got, std::string_view want);

namespace detail {

// One step of the key path of a value being read: a key or a list index.
struct PathStep {
  std::string_view key;
  std::size_t index = 0;
  bool is_index = false;
};

class ReadContext {
 public:
  void PushKey(std::string_view key) { steps_.push_back(PathStep{key, 0, false}); }
  void PushIndex(std::size_t i) { steps_.push_back(PathStep{{}, i, true}); }
  void Pop() { steps_.pop_back(); }
  // "attributes.jobId", "data[2].id"; empty at the top level.
  std::string Path() const;
  utils::Error TypeError(const Value& got, std::string_view want) const;
  utils::Error RangeError(const Value& got, std::string_view want) const;
  utils::Error CustomError(const utils::Error& cause) const;

 private:
  std::vector<PathStep> steps_;
};

// --- traits ---

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};
template <class T, class H, class E, class A>
struct IsStringMap<std::unordered_map<std::string, T, H, E, A>> : std::true_type {};

template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                  !std::same_as<T, wchar_t> && !std::same_as<T, char8_t> &&
                  !std::same_as<T, char16_t> && !std::same_as<T, char32_t>;

// Poison pills: the unqualified calls below find only argument-dependent declarations.
void JsonFields() = delete;
void JsonWrite() = delete;
void JsonRead() = delete;
void JsonIsEmpty() = delete;

template <class T>
concept HasMemberFields = requires {
  T::JsonFields();
};
template <class T>
concept HasAdlFields = requires {
  JsonFields(Tag<T>{});
};
template <class T>
concept Record = HasMemberFields<T> || HasAdlFields<T>;

template <class T>
concept CustomWrite = requires(Writer& w, const T& v) {
  JsonWrite(w, v);
};
template <class T>
concept CustomRead = requires(const Value& j, T& v) {
  { JsonRead(j, v) } -> std::same_as<utils::Status>;
};
template <class T>
concept CustomEmpty = requires(const T& v) {
  { JsonIsEmpty(v) } -> std::convertible_to<bool>;
};

template <Record T>
const auto& FieldsOf() {
  if constexpr (HasMemberFields<T>) {
    static const auto fields = T::JsonFields();
    return fields;
  } else {
    static const auto fields = JsonFields(Tag<T>{});
    return fields;
  }
}

template <class T>
inline constexpr bool kAlwaysFalse = false;

template <class T>
constexpr std::string_view TypeName() {
  if constexpr (std::same_as<T, bool>)
    return "bool";
  else if constexpr (Integer<T>) {
    if constexpr (std::is_signed_v<T>) {
      if constexpr (sizeof(T) == 1)
        return "int8";
      else if constexpr (sizeof(T) == 2)
        return "int16";
      else if constexpr (sizeof(T) == 4)
        return "int32";
      else
        return "int64";
    } else {
      if constexpr (sizeof(T) == 1)
        return "uint8";
      else if constexpr (sizeof(T) == 2)
        return "uint16";
      else if constexpr (sizeof(T) == 4)
        return "uint32";
      else
        return "uint64";
    }
  } else if constexpr (std::same_as<T, float>)
    return "float";
  else if constexpr (std::same_as<T, double>)
    return "double";
  else if constexpr (std::same_as<T, std::string>)
    return "string";
  else if constexpr (IsVector<T>::value)
    return "list";
  else if constexpr (IsStringMap<T>::value)
    return "map";
  else if constexpr (Record<T>)
    return "object";
  else
    return "value";
}

}  // namespace detail

namespace detail {

template <class T>
struct WritableTrait {
  static constexpr bool value = std::same_as<T, bool> || Integer<T> || std::floating_point<T> ||
                                std::same_as<T, std::string> || std::same_as<T, std::string_view> ||
                                std::same_as<T, const char*> || std::same_as<T, char*> ||
                                std::same_as<T, Value> || Record<T> || CustomWrite<T>;
};
template <std::size_t N>
struct WritableTrait<char[N]> : std::true_type {};
template <class T>
struct WritableTrait<std::optional<T>> : WritableTrait<T> {};
template <class T, class A>
struct WritableTrait<std::vector<T, A>> : WritableTrait<T> {};
template <class T, class C, class A>
struct WritableTrait<std::map<std::string, T, C, A>> : WritableTrait<T> {};
template <class T, class H, class E, class A>
struct WritableTrait<std::unordered_map<std::string, T, H, E, A>> : WritableTrait<T> {};

}  // namespace detail

// Whether values of `T` can be handed to the writer. Debug data whose type has no JSON form
// is told apart with this at compile time (values may still fail at run time, see TryMarshal).
template <class T>
concept Writable = detail::WritableTrait<std::remove_cv_t<T>>::value;

// ---------------------------------------------------------------------------------------------
// Writing values

template <class T>
void Write(Writer& w, const T& v);

namespace detail {

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::same_as<T, bool>)
    return !v;
  else if constexpr (Integer<T> || std::floating_point<T>)
    return v == 0;
  else if constexpr (std::same_as<T, std::string>)
    return v.empty();
  else if constexpr (IsOptional<T>::value)
    return !v.has_value();
  else if constexpr (IsVector<T>::value || IsStringMap<T>::value)
    return v.empty();
  else if constexpr (std::same_as<T, Value>)
    return v.is_null();
  else if constexpr (CustomEmpty<T>)
    return JsonIsEmpty(v);
  else
    return false;
}

template <class T>
void WriteRecord(Writer& w, const T& v) {
  w.BeginObject();
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              const auto& m = v.*(f.member);
              if (f.omit_empty && IsEmpty(m)) return;
              w.Key(f.key);
              Write(w, m);
            }(),
            ...);
      },
      FieldsOf<T>());
  w.EndObject();
}

}  // namespace detail

template <class T>
void Write(Writer& w, const T& v) {
  using namespace detail;
  if constexpr (std::same_as<T, bool>) {
    w.Bool(v);
  } else if constexpr (Integer<T>) {
    if constexpr (std::is_signed_v<T>)
      w.Int(static_cast<long long>(v));
    else
      w.Uint(static_cast<unsigned long long>(v));
  } else if constexpr (std::same_as<T, float>) {
    w.Float(v);
  } else if constexpr (std::floating_point<T>) {
    w.Double(static_cast<double>(v));
  } else if constexpr (std::same_as<T, std::string> || std::same_as<T, std::string_view>) {
    w.String(v);
  } else if constexpr (std::same_as<T, const char*> || std::same_as<T, char*>) {
    if (v == nullptr)
      w.Null();
    else
      w.String(v);
  } else if constexpr (std::is_array_v<T>) {
    static_assert(std::same_as<std::remove_cv_t<std::remove_extent_t<T>>, char>,
                  "only character arrays are written as JSON strings");
    w.String(std::string_view(v));
  } else if constexpr (std::same_as<T, Value>) {
    w.Any(v);
  } else if constexpr (Record<T>) {
    WriteRecord(w, v);
  } else if constexpr (CustomWrite<T>) {
    JsonWrite(w, v);
  } else if constexpr (IsOptional<T>::value) {
    if (v.has_value())
      Write(w, *v);
    else
      w.Null();
  } else if constexpr (IsVector<T>::value) {
    w.BeginArray();
    for (const auto& e : v) Write(w, e);
    w.EndArray();
  } else if constexpr (IsStringMap<T>::value) {
    w.BeginObject();
    if constexpr (requires { typename T::key_compare; }) {
      static_assert(std::same_as<typename T::key_compare, std::less<std::string>> ||
                        std::same_as<typename T::key_compare, std::less<>>,
                    "maps are written in ascending byte order of their keys");
      for (const auto& [k, e] : v) {
        w.Key(k);
        Write(w, e);
      }
    } else {
      std::vector<const typename T::value_type*> entries;
      entries.reserve(v.size());
      for (const auto& kv : v) entries.push_back(&kv);
      std::sort(entries.begin(), entries.end(),
                [](const auto* a, const auto* b) { return a->first < b->first; });
      for (const auto* kv : entries) {
        w.Key(kv->first);
        Write(w, kv->second);
      }
    }
    w.EndObject();
  } else {
    static_assert(kAlwaysFalse<T>, "type has no JSON form: declare JsonFields or JsonWrite");
  }
}

// Compact JSON text of `v`; a part without JSON form is written as null.
template <class T>
std::string Marshal(const T& v) {
  std::string out;
  Writer w(out);
  Write(w, v);
  return out;
}

// Compact JSON text of `v`, or an error when a part of it has no JSON form.
template <class T>
utils::Result<std::string> TryMarshal(const T& v) {
  std::string out;
  Writer w(out);
  Write(w, v);
  if (!w.ok()) return utils::Fail("json: unsupported value: " + w.failure());
  return out;
}

// JSON text of `v` indented by two blanks per level, "key": value; a part without JSON form
// is written as null.
template <class T>
std::string MarshalIndent(const T& v) {
  std::string out;
  Writer w(out, 2);
  Write(w, v);
  return out;
}

template <class T>
utils::Result<std::string> TryMarshalIndent(const T& v) {
  std::string out;
  Writer w(out, 2);
  Write(w, v);
  if (!w.ok()) return utils::Fail("json: unsupported value: " + w.failure());
  return out;
}

// ---------------------------------------------------------------------------------------------
// Reading values

namespace detail {

template <class T>
utils::Status Read(const Value& j, T& out, ReadContext& ctx);

template <Integer T>
utils::Status ReadInteger(const Value& j, T& out, ReadContext& ctx) {
  if (j.is_number_unsigned()) {
    auto u = j.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      return utils::Fail(ctx.RangeError(j, TypeName<T>()));
    }
    out = static_cast<T>(u);
    return {};
  }
  if (j.is_number_integer()) {
    auto s = j.get<std::int64_t>();
    if constexpr (std::is_signed_v<T>) {
      if (s < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          s > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
        return utils::Fail(ctx.RangeError(j, TypeName<T>()));
      }
    } else {
      if (s < 0 || static_cast<std::uint64_t>(s) > std::numeric_limits<T>::max()) {
        return utils::Fail(ctx.RangeError(j, TypeName<T>()));
      }
    }
    out = static_cast<T>(s);
    return {};
  }
  return utils::Fail(ctx.TypeError(j, TypeName<T>()));
}

template <class T>
utils::Status ReadRecord(const Value& j, T& out, ReadContext& ctx) {
  if (!j.is_object()) return utils::Fail(ctx.TypeError(j, "object"));
  const auto& fields = FieldsOf<T>();
  constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
  std::array<std::string_view, n> keys{};
  std::apply(
      [&](const auto&... f) {
        std::size_t i = 0;
        ((keys[i++] = f.key), ...);
      },
      fields);
  std::array<bool, n> exact{};
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& key = it.key();
    std::size_t found = n;
    bool is_exact = false;
    for (std::size_t i = 0; i < n; ++i) {
      if (keys[i] == key) {
        found = i;
        is_exact = true;
        break;
      }
    }
    if (found == n) {
      for (std::size_t i = 0; i < n; ++i) {
        if (utils::EqualFoldAscii(keys[i], key)) {
          found = i;
          break;
        }
      }
      if (found == n || exact[found]) continue;
    }
    if (is_exact) exact[found] = true;
    if (it.value().is_null()) continue;
    utils::Status st;
    std::apply(
        [&](const auto&... f) {
          std::size_t i = 0;
          (void)((i++ == found ? (ctx.PushKey(f.key), st = Read(it.value(), out.*(f.member), ctx),
                                  ctx.Pop(), true)
                               : false) ||
                 ...);
        },
        fields);
    if (!st) return st;
  }
  return {};
}

template <class T>
utils::Status Read(const Value& j, T& out, ReadContext& ctx) {
  if constexpr (std::same_as<T, bool>) {
    if (!j.is_boolean()) return utils::Fail(ctx.TypeError(j, "bool"));
    out = j.get<bool>();
    return {};
  } else if constexpr (Integer<T>) {
    return ReadInteger(j, out, ctx);
  } else if constexpr (std::floating_point<T>) {
    if (!j.is_number()) return utils::Fail(ctx.TypeError(j, TypeName<T>()));
    double d = j.get<double>();
    if constexpr (std::same_as<T, float>) {
      if (d > std::numeric_limits<float>::max() || d < -std::numeric_limits<float>::max()) {
        return utils::Fail(ctx.RangeError(j, "float"));
      }
    }
    out = static_cast<T>(d);
    return {};
  } else if constexpr (std::same_as<T, std::string>) {
    if (!j.is_string()) return utils::Fail(ctx.TypeError(j, "string"));
    out = j.template get_ref<const std::string&>();
    return {};
  } else if constexpr (std::same_as<T, Value>) {
    out = j;
    return {};
  } else if constexpr (Record<T>) {
    return ReadRecord(j, out, ctx);
  } else if constexpr (CustomRead<T>) {
    if (j.is_null()) return {};
    utils::Status st = JsonRead(j, out);
    if (!st) return utils::Fail(ctx.CustomError(st.error()));
    return {};
  } else if constexpr (IsOptional<T>::value) {
    if (j.is_null()) return {};
    if (!out.has_value()) out.emplace();
    return Read(j, *out, ctx);
  } else if constexpr (IsVector<T>::value) {
    if (!j.is_array()) return utils::Fail(ctx.TypeError(j, "list"));
    T result;
    result.reserve(j.size());
    std::size_t i = 0;
    for (const auto& e : j) {
      auto& slot = result.emplace_back();
      if (!e.is_null()) {
        ctx.PushIndex(i);
        utils::Status st = Read(e, slot, ctx);
        ctx.Pop();
        if (!st) return st;
      }
      ++i;
    }
    out = std::move(result);
    return {};
  } else if constexpr (IsStringMap<T>::value) {
    if (!j.is_object()) return utils::Fail(ctx.TypeError(j, "map"));
    T result;
    for (auto it = j.begin(); it != j.end(); ++it) {
      typename T::mapped_type slot{};
      if (!it.value().is_null()) {
        ctx.PushKey(it.key());
        utils::Status st = Read(it.value(), slot, ctx);
        ctx.Pop();
        if (!st) return st;
      }
      result.insert_or_assign(it.key(), std::move(slot));
    }
    out = std::move(result);
    return {};
  } else {
    static_assert(kAlwaysFalse<T>, "type has no JSON form: declare JsonFields or JsonRead");
  }
}

}  // namespace detail

// Reads a parsed value into `out` by the reading rules (a null leaves `out` as it was).
template <class T>
utils::Status FromValue(const Value& j, T& out) {
  if (j.is_null()) return {};
  detail::ReadContext ctx;
  return detail::Read(j, out, ctx);
}

// Reads JSON text into `out`; on failure `out` may be partly filled.
template <class T>
utils::Status UnmarshalInto(std::string_view text, T& out) {
  auto parsed = Parse(text);
  if (!parsed) return utils::Fail(parsed.error());
  if constexpr (std::same_as<T, Value>) {
    if (!parsed->is_null()) out = std::move(*parsed);  // the tree is ours: no copy
    return {};
  } else {
    return FromValue(*parsed, out);
  }
}

// Reads JSON text into a default-constructed `T`.
template <class T>
utils::Result<T> Unmarshal(std::string_view text) {
  T out{};
  auto st = UnmarshalInto(text, out);
  if (!st) return utils::Fail(st.error());
  return out;
}

}  // namespace json

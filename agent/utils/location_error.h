// Errors that remember where in the source they were handed on, with optional debug values.
//
//   return utils::WrapErr(err);                              // file and line of this call
//   return utils::WrapErrWithDebug(err, response.body, query);
//
// The text of such an error is
//   "Error: <cause text>\nPath: <file>:<line>"
// followed, when debug values were given, by "\n\nDebug Data:\n" and the values as JSON
// indented by two blanks (one value as itself, several as a list), or, for a value without a
// JSON form, by their plain text form ("{Key:value ...}"). The file is shown from its first
// "imports/" on. Debug values end up in log files and at the hub: never pass a secret. A text
// value (an answer body) is kept to its first utils::kQuoteLimit bytes and its full size.
//
// Classify first, then locate. A located error shows its cause's text but hides the cause
// itself: httpclient::KindOf, sqlite::CodeOf, json::WithoutReadValues and the like see nothing
// through it. Whatever decision depends on the kind of an error (retry or stop, a status to
// report, the value-free form of a decoding error) is taken on the error as it came, and the
// error is located last, on its way up:
//
//   auto decoded = json::Unmarshal<TokenAnswer>(body);
//   if (!decoded) return utils::Fail(utils::WrapErr(json::WithoutReadValues(decoded.error())));
//
// not json::WithoutReadValues(utils::WrapErr(decoded.error())), which still quotes the values.
#pragma once

#include <cmath>
#include <concepts>
#include <cstdio>
#include <map>
#include <optional>
#include <ostream>
#include <source_location>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "base/error/error.h"

namespace utils {

class LocationError final : public ErrorBase {
 public:
  LocationError(std::string file, int line, Error cause, std::optional<std::string> debug_data);

  std::string Text() const override { return text_; }
  // The wrapped error stays hidden: Unwrap gives nullptr, so classify before locating.

  // The path the build recorded for the source file, whole.
  const std::string& File() const { return file_; }
  int Line() const { return line_; }
  const Error& Cause() const { return cause_; }
  // The debug part as it appears in the text (JSON or plain form), if any.
  const std::optional<std::string>& DebugData() const { return debug_data_; }

 private:
  std::string file_;
  int line_;
  Error cause_;
  std::optional<std::string> debug_data_;
  std::string text_;
};

// `file` from its first "imports/" on; the whole of it when it has none.
std::string_view ShownPath(std::string_view file);

// An error together with the place that hands it on. Converting an Error to it records the
// caller's file and line, so the wrapping functions below see their caller's call site.
struct ErrorAt {
  ErrorAt(Error e, std::source_location where = std::source_location::current())
      : error(std::move(e)), location(where) {}
  Error error;
  std::source_location location;
};

// `err` located at the caller; a nil error stays nil.
Error WrapErr(ErrorAt err);

namespace debug_detail {

void JsonFields() = delete;  // only argument-dependent declarations are wanted below

template <class T>
concept MemberFields = requires {
  T::JsonFields();
};
template <class T>
concept AdlFields = requires {
  JsonFields(json::Tag<T>{});
};
template <class T>
concept Streamable = requires(std::ostream& os, const T& v) {
  os << v;
};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};

std::string PlainDouble(double v);

// The plain text form of a value: texts as they are, numbers in decimal, records as
// "{key:value ...}", lists as "[a b]", maps as "map[k:v ...]", an absent optional as "<nil>".
template <class T>
std::string Plain(const T& v) {
  if constexpr (std::same_as<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(v));
  } else if constexpr (std::floating_point<T>) {
    return PlainDouble(static_cast<double>(v));
  } else if constexpr (std::is_arithmetic_v<T>) {
    return std::to_string(v);
  } else if constexpr (std::same_as<T, Error>) {
    return v ? v.Text() : "<nil>";
  } else if constexpr (std::same_as<T, json::Value>) {
    return v.dump();
  } else if constexpr (IsOptional<T>::value) {
    return v ? Plain(*v) : std::string("<nil>");
  } else if constexpr (IsVector<T>::value) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += " ";
      out += Plain(v[i]);
    }
    return out + "]";
  } else if constexpr (IsMap<T>::value) {
    std::map<std::string, std::string> sorted;
    for (const auto& [k, val] : v) sorted[Plain(k)] = Plain(val);
    std::string out = "map[";
    bool first = true;
    for (const auto& [k, val] : sorted) {
      if (!first) out += " ";
      first = false;
      out += k + ":" + val;
    }
    return out + "]";
  } else if constexpr (MemberFields<T> || AdlFields<T>) {
    auto fields = [] {
      if constexpr (MemberFields<T>) {
        return T::JsonFields();
      } else {
        return JsonFields(json::Tag<T>{});
      }
    }();
    std::string out = "{";
    bool first = true;
    std::apply(
        [&](const auto&... f) {
          ((out += (first ? "" : " "), first = false,
            out += std::string(f.key) + ":" + Plain(v.*(f.member))),
           ...);
        },
        fields);
    return out + "}";
  } else if constexpr (Streamable<T>) {
    std::ostringstream os;
    os << v;
    return os.str();
  } else {
    return "{?}";
  }
}

// A debug value as it is written: texts and character arrays as std::string, cut as quotes are
// (CutQuote: an answer body of megabytes gives its first KiB and its size).
template <class T>
decltype(auto) Normalize(const T& v) {
  if constexpr (std::is_array_v<T> || std::is_pointer_v<T> || std::same_as<T, std::string_view> ||
                std::same_as<T, std::string>) {
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      return CutQuote(std::string_view(v));
    } else {
      return (v);
    }
  } else {
    return (v);
  }
}

// How much of a rendered record or list a debug value keeps: a record that carries a product's
// texts is cut like a quoted body, with more room since its keys and layout count too.
inline constexpr size_t kDebugValueLimit = 4 * kQuoteLimit;

template <class T>
std::optional<std::string> JsonForm(const T& v) {
  if constexpr (json::Writable<T>) {
    auto r = json::TryMarshalIndent(v);
    if (r) return r->size() > kDebugValueLimit ? CutQuote(*r, kDebugValueLimit) : std::move(*r);
  }
  return std::nullopt;
}

// `text` with every line after the first indented by two more blanks.
std::string IndentTail(std::string_view text);

template <class... T>
std::string DebugText(const T&... values) {
  static_assert(sizeof...(T) > 0);
  if constexpr (sizeof...(T) == 1) {
    auto json = JsonForm(Normalize(values)...);
    if (json) return "\n" + *json;
    return "\n" + CutQuote((Plain(Normalize(values)), ...), kDebugValueLimit);
  } else {
    std::vector<std::optional<std::string>> parts = {JsonForm(Normalize(values))...};
    bool all = true;
    for (const auto& p : parts) all = all && p.has_value();
    if (all) {
      std::string out = "\n[";
      for (size_t i = 0; i < parts.size(); ++i) {
        out += i == 0 ? "\n  " : ",\n  ";
        out += IndentTail(*parts[i]);
      }
      return out + "\n]";
    }
    std::vector<std::string> plain = {CutQuote(Plain(Normalize(values)), kDebugValueLimit)...};
    std::string out = "\n[";
    for (size_t i = 0; i < plain.size(); ++i) {
      if (i > 0) out += " ";
      out += plain[i];
    }
    return out + "]";
  }
}

}  // namespace debug_detail

// `err` located at the caller with the debug values: none, one (itself) or several (a list).
// A nil error stays nil, whatever the values.
template <class... T>
Error WrapErrWithDebug(ErrorAt err, const T&... debug) {
  if (!err.error) return Error();
  std::optional<std::string> data;
  if constexpr (sizeof...(T) > 0) data = debug_detail::DebugText(debug...);
  return Error(std::make_shared<LocationError>(err.location.file_name(),
                                               static_cast<int>(err.location.line()),
                                               std::move(err.error), std::move(data)));
}

// A plain error whose text is `err`'s text, "\n Stack: " and the current call stack.
Error ImportErrorHandler(const Error& err);

}  // namespace utils

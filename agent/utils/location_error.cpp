#include "agent/utils/location_error.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>

namespace utils {

LocationError::LocationError(std::string file, int line, Error cause,
                             std::optional<std::string> debug_data)
    : file_(std::move(file)),
      line_(line),
      cause_(std::move(cause)),
      debug_data_(std::move(debug_data)) {
  text_ = "Error: " + cause_.Text() + "\nPath: " + std::string(ShownPath(file_)) + ":" +
          std::to_string(line_);
  if (debug_data_) text_ += "\n\nDebug Data:" + *debug_data_;
}

std::string_view ShownPath(std::string_view file) {
  auto pos = file.find("imports/");
  if (pos == std::string_view::npos) return file;
  return file.substr(pos);
}

Error WrapErr(ErrorAt err) {
  if (!err.error) return Error();
  return Error(std::make_shared<LocationError>(err.location.file_name(),
                                               static_cast<int>(err.location.line()),
                                               std::move(err.error), std::nullopt));
}

namespace debug_detail {

std::string PlainDouble(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::string out;
  json::AppendDouble(out, v);
  return out;
}

std::string IndentTail(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (char c : text) {
    out.push_back(c);
    if (c == '\n') out += "  ";
  }
  return out;
}

}  // namespace debug_detail

namespace {

// "program(_ZN5utils3FooEv+0x1a) [0x4011d6]" with the function name demangled.
std::string Frame(const char* symbol) {
  std::string s(symbol);
  auto open = s.find('(');
  auto plus = s.find('+', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return s;
  std::string mangled = s.substr(open + 1, plus - open - 1);
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), &std::free);
  if (status != 0 || !name) return s;
  return s.substr(0, open + 1) + name.get() + s.substr(plus);
}

}  // namespace

Error ImportErrorHandler(const Error& err) {
  void* frames[64];
  int n = backtrace(frames, 64);
  std::string stack;
  std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, n), &std::free);
  for (int i = 0; i < n; ++i) {
    if (i > 0) stack += "\n";
    stack += symbols ? Frame(symbols.get()[i]) : std::string("?");
  }
  return Error(err.Text() + "\n Stack: " + stack);
}

}  // namespace utils

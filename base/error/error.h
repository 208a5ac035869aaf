// Errors are values: nothing is thrown across the agent's own interfaces.
//
// `Error` behaves like a nullable error reference: a default-constructed Error is "no error",
// any other carries a text and, optionally, the error it was made from (its cause, the "%w"
// of a formatted message). Fallible operations return `Result<T>` (tl::expected<T, Error>)
// or `Status` when they have no value.
//
// Telling errors apart: an error is classified before it is located. The questions the layers
// answer about an error (httpclient::KindOf, sqlite::CodeOf, json::WithoutReadValues, an
// importer's status of an answer) look at its kind along the chain of causes, and a located
// error (utils::WrapErr, WrapErrWithDebug) ends that chain: none of them looks past it. So a
// caller asks first and locates afterwards:
//
//   auto resp = client.Do(req);
//   if (!resp) {
//     if (httpclient::KindOf(resp.error()) == httpclient::ErrorKind::kTransport) { ... }
//     return utils::Fail(utils::WrapErr(resp.error()));  // from here on, only its text counts
//   }
//
// Asked after locating, every such question gets its "not one of mine" answer.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace utils {

class Error;

// What an error is made of. Kinds of error with a text of their own (located errors, for
// one) derive from it; everything else uses the plain kind below.
class ErrorBase {
 public:
  virtual ~ErrorBase() = default;
  virtual std::string Text() const = 0;
  // The wrapped error, or nullptr. Located errors keep theirs hidden (they cannot be
  // unwrapped), so callers that must tell errors apart do so before locating (see above).
  virtual const Error* Unwrap() const { return nullptr; }
};

class Error {
 public:
  Error() = default;
  // A plain error with this text.
  explicit Error(std::string text);
  // An error whose text is `text` (usually a message that already holds the cause's text)
  // and whose cause is `cause`.
  Error(std::string text, Error cause);
  explicit Error(std::shared_ptr<const ErrorBase> impl) : impl_(std::move(impl)) {}

  explicit operator bool() const { return impl_ != nullptr; }
  bool IsNil() const { return impl_ == nullptr; }

  // The error's text; empty for no error.
  std::string Text() const;
  // The error it was made from; a nil Error when there is none.
  Error Cause() const;

  // The first error of this chain (this one included) whose implementation is a `T`.
  template <typename T>
  const T* As() const {
    for (Error e = *this; e; e = e.Cause()) {
      if (auto p = dynamic_cast<const T*>(e.impl_.get())) return p;
    }
    return nullptr;
  }

  const ErrorBase* Impl() const { return impl_.get(); }

 private:
  std::shared_ptr<const ErrorBase> impl_;
};

template <typename T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> Fail(Error e) { return tl::unexpected<Error>(std::move(e)); }
inline tl::unexpected<Error> Fail(std::string text) { return tl::unexpected<Error>(Error(std::move(text))); }

// The text of a "%w" message: `prefix` followed by the cause's text, the cause kept.
// Wrapf("failed to open: ", err) is the "failed to open: %w" of the system's messages.
Error Wrapf(std::string_view prefix, const Error& cause, std::string_view suffix = {});

// The error of a Status (nil when it succeeded).
inline Error ErrorOf(const Status& s) { return s ? Error() : s.error(); }
template <typename T>
Error ErrorOf(const Result<T>& r) {
  return r ? Error() : r.error();
}
// A Status from a possibly nil Error.
inline Status ToStatus(Error e) {
  if (e) return Fail(std::move(e));
  return {};
}

// How much of an outside text (a product's answer body, a message it sent) an error, a log line
// or a report quotes.
inline constexpr size_t kQuoteLimit = 4096;

// A part of a text: bytes [begin, end).
struct TextSpan {
  size_t begin = 0;
  size_t end = 0;
};

// What a quoted text must never show (the agent's secrets: its redactor installs one). CutQuote
// asks the filter before it cuts anything, so a cut never keeps the first bytes of such a part.
class QuoteFilter {
 public:
  virtual ~QuoteFilter() = default;
  // The parts of `text` to hide, sorted, neither overlapping nor touching; among them at least
  // every part that starts before `before` (a filter may stop looking there).
  virtual std::vector<TextSpan> Find(std::string_view text, size_t before) const = 0;
  // What a quote shows in place of each part.
  virtual std::string_view Mark() const = 0;
};

// Installs the filter that CutQuote applies to every text it quotes (nullptr: none). The filter
// must stay valid until it is replaced or the process ends. Safe to call from any task.
void SetQuoteFilter(const QuoteFilter* filter);

// `text` as an error quotes it. First, each part that the installed QuoteFilter finds is shown
// as the filter's mark. Then the text is whole when it has at most `limit` bytes; else it keeps
// its bytes up to `limit`, cut before a UTF-8 character that would not fit whole (a hidden part
// that reaches past the cut is shown by its mark, never in part), followed by
// "... (<size> bytes)" naming the size of `text` as it was given.
std::string CutQuote(std::string_view text, size_t limit = kQuoteLimit);

}  // namespace utils

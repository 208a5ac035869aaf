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

// `text` as an error quotes it: whole when it has at most `limit` bytes; else its first bytes up
// to `limit`, cut before a UTF-8 character that would not fit whole, and "... (<size> bytes)"
// naming the full size.
std::string CutQuote(std::string_view text, size_t limit = kQuoteLimit);

}  // namespace utils

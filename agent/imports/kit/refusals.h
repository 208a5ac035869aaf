// A request sent with a token of a TokenSource, and what a refusal (a 401) of it leads to: at
// most one resend, and only when a new login may cure the refusal.
//
//   auto resp = kit::SendWithToken(tokens, [&](const std::string& token) {
//     req.headers["Authorization"] = "Bearer " + token;
//     return client.Do(req);                      // utils::Result<httpclient::Response>
//   });                                           // refused: an answer with status 401
//
// - The token comes from the source's Get; a failed Get is the result, and nothing is sent.
// - A refused answer is sent once more, with the source's new token, only when the source takes
//   the refusal (TokenSource::Refused: the token arrived already expired, so a new login may
//   cure it). Any other answer, and a refusal the source does not take (of a token the product
//   declared valid), comes back as it came.
// - A resend refused again: a new login did not cure the refusal, so it is not about the token's
//   age. The source is told (TokenSource::Resent) and takes no refusal for a minute: a product
//   that refuses requests for another reason (a permission) costs about one new login a minute,
//   not one per refused request. Parallel callers refused at once share one new login, and
//   while its resend's answer is awaited, no caller causes another.
//
// A client whose sending loops itself (attempts on a schedule, "Retry-After") keeps one
// Refusals for the whole request: Token() for the token to send with, Resend() when the product
// refused it.
#pragma once

#include <string>
#include <type_traits>
#include <utility>

#include "agent/imports/kit/token_source.h"
#include "base/error/error.h"

namespace kit {

// The refusals of one request.
class Refusals {
 public:
  explicit Refusals(TokenSource& tokens) : tokens_(tokens) {}
  // A resend whose answer was not refused (or that was never sent) is over.
  ~Refusals() {
    if (awaited_) tokens_.Resent(false);
  }
  Refusals(const Refusals&) = delete;
  Refusals& operator=(const Refusals&) = delete;

  // The token to send with (the source's current one, fetched when due); it is the one that
  // Resend speaks of.
  utils::Result<std::string> Token() {
    auto token = tokens_.Get();
    if (token) token_ = *token;
    return token;
  }

  // The product refused the request sent with the last Token(). True: send it once more, with a
  // new Token(). False: the refusal stands.
  bool Resend() {
    if (awaited_) {  // the resend, refused again
      awaited_ = false;
      tokens_.Resent(true);
      return false;
    }
    if (resent_) return false;
    resent_ = awaited_ = tokens_.TryResend(token_);
    return resent_;
  }

 private:
  TokenSource& tokens_;
  std::string token_;
  bool resent_ = false;
  bool awaited_ = false;  // the resend's answer
};

// Sends with a token: `send(token)` makes the request and gives its result (a utils::Result);
// `refused(result)` says whether the product refused the token (a 401). The result of the send
// that counts (the first, or the one resend).
template <class Send, class Refused>
auto SendWithToken(TokenSource& tokens, Send&& send, Refused&& refused)
    -> std::invoke_result_t<Send&, const std::string&> {
  Refusals refusals(tokens);
  for (;;) {  // twice at most: Resend is true once per request
    auto token = refusals.Token();
    if (!token) return utils::Fail(std::move(token.error()));
    auto result = send(*token);
    if (!refused(result) || !refusals.Resend()) return result;
  }
}

// An answer (a utils::Result of a response with a `status`) that refuses the token: a 401.
struct AnsweredUnauthorized {
  template <class Result>
  bool operator()(const Result& result) const {
    return result && result->status == 401;
  }
};

// SendWithToken for a `send` that gives an HTTP answer, refused when it is a 401.
template <class Send>
auto SendWithToken(TokenSource& tokens, Send&& send) {
  return SendWithToken(tokens, std::forward<Send>(send), AnsweredUnauthorized{});
}

}  // namespace kit

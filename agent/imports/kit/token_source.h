// A bearer token and the instant at which it is renewed.
//
//   kit::TokenSource tokens([this]() -> utils::Result<kit::Token> {
//     auto resp = SendLogin();                               // the product's own token request
//     if (!resp) return utils::Fail(utils::WrapErr(resp.error()));
//     auto answer = kit::DecodeTokenAnswer(resp->body);      // value-free decode errors
//     if (!answer) return utils::Fail(utils::WrapErr(answer.error()));
//     return kit::Token{answer->access_token,
//                       kit::Expiry::Lifetime(std::chrono::seconds(answer->expires_in),
//                                             std::chrono::seconds(60))};
//   });
//   auto token = tokens.Get();                               // fetches when due
//   if (!token) return utils::Fail(token.error());
//   headers["Authorization"] = "Bearer " + *token;
//
// - The first Get fetches; later ones fetch again once the clock is past the renewal instant
//   (strictly after it). The instant comes from the token's Expiry (below) and the injectable
//   clock.
// - One fetch at a time, under the source's lock: callers that find the token expired while a
//   fetch runs wait for it and then use its token, so parallel callers that found the same
//   expired token cause one fetch.
// - A fetched token becomes a secret of the run (utils::AddHandedOutSecret). One longer than
//   utils::kMaxHandedOutBytes fails the fetch with the redactor's error that names the bound;
//   nothing of it is registered, kept or handed out.
// - A token that arrives already expired (its renewal instant is not after the moment its answer
//   was read: a lifetime no longer than the skew, a validity of 0, an absolute expiry in the
//   past of this machine's clock) is used for kExpiredOnArrivalFloor from that moment, or until
//   the product refuses it (Refused). A product whose clock runs ahead of this machine's, or
//   that names lifetimes shorter than the skew, so costs at most one login a minute, not one
//   per request. The first such token of a source is noted once (the notice; by default a line
//   of the debug log, kExpiredOnArrivalLog); the run's messages do not change.
// - A refusal that a new login did not cure (the request refused, a new token fetched, the
//   request refused again: Resent(true)) is not about the token's age. For
//   kExpiredOnArrivalFloor from then the source takes no refusal (Refused is false), so a
//   product that refuses requests for another reason (a permission) costs about one such login
//   a minute, not one per request. kit::SendWithToken (refusals.h) keeps this rule for a request.
// - A failed fetch keeps the previous token and instant; its error goes to the caller that
//   ran it, and the next caller that finds the token expired fetches again.
// - The token is handed out by Get only. The source puts it into no error text, log line or
//   debug value, and a fetch must not either: decode token answers with DecodeTokenAnswer or
//   json::WithoutReadValues, never attach the answer body or the credentials to an error.
// - The fetch runs under the lock: it must not call Get or Invalidate of its own source.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace utils {
class Clock;
}

namespace kit {

// When a fetched token is renewed.
class Expiry {
 public:
  // "expires_in" style: the lifetime counted from the moment the answer was read, less
  // `skew` (now + 3600 s - 60 s). A skew of zero renews exactly at the end of the lifetime.
  static Expiry Lifetime(std::chrono::seconds lifetime, std::chrono::seconds skew = {});
  // "expires_on" style: the absolute expiry that the answer names, less `skew`.
  static Expiry At(std::chrono::sys_seconds expiry, std::chrono::seconds skew = {});
  // A fixed lifetime counted from the moment the fetch started, with no skew.
  static Expiry FromStart(std::chrono::seconds lifetime);

  // A lifetime of zero: renewed once the clock has passed the moment the answer was read.
  Expiry() = default;

 private:
  friend class TokenSource;
  enum class Form { kLifetime, kAt, kFromStart };
  Expiry(Form form, std::int64_t seconds, std::int64_t skew)
      : form_(form), seconds_(seconds), skew_(skew) {}
  Form form_ = Form::kLifetime;
  std::int64_t seconds_ = 0;  // the lifetime, or the Unix seconds of the expiry
  std::int64_t skew_ = 0;
};

// How long a token that arrives already expired is used unless the product refuses it.
inline constexpr std::chrono::seconds kExpiredOnArrivalFloor{60};

// The log line of a source whose product hands out tokens that arrive already expired.
inline constexpr char kExpiredOnArrivalLog[] =
    "The product's access tokens arrive already expired (its clock may differ from this "
    "machine's): each token is used until the product refuses it or for at least a minute";

// What a fetch gives: the token and when to renew it. Holds a secret: never log it or pass it
// as debug data.
struct Token {
  std::string value;
  Expiry expiry;
};

class TokenSource {
 public:
  // How the clock is compared with the renewal instant. kSeconds: in whole Unix seconds (the
  // instant and "now" both cut to the second, renewal once "now" is in a later second);
  // kExact: to the clock's precision.
  enum class Resolution { kSeconds, kExact };

  using Fetch = std::function<utils::Result<Token>()>;
  // Told once, under the source's lock, when the first token arrives already expired.
  using Notice = std::function<void()>;

  // `clock` null: the process-wide clock, asked at every use. `notice` null: the line
  // kExpiredOnArrivalLog in the debug log.
  explicit TokenSource(Fetch fetch, Resolution resolution = Resolution::kSeconds,
                       const utils::Clock* clock = nullptr, Notice notice = nullptr);
  TokenSource(const TokenSource&) = delete;
  TokenSource& operator=(const TokenSource&) = delete;

  // The current token, fetched first when there is none yet or it is due. The fetch's error,
  // or the redactor's refusal of a token past its bound, is returned unchanged.
  utils::Result<std::string> Get();

  // Forces a new fetch at the next Get (a token the product refused), and lets Refused take
  // refusals again: the caller's own new login, which its own rule bounds.
  void Invalidate();
  // The same, but only while the current token is still `refused`: of several parallel
  // callers refused with one token, the first causes a new fetch and the others use its token.
  void Invalidate(std::string_view refused);

  // The product refused `refused` (a 401). True when that token arrived already expired and is
  // held by the floor, or was the one such token before the current one: the caller sends its
  // request once more with a token from Get (the current one is invalidated first when it is
  // `refused`). False for any other token: nothing changes and the refusal stands, as for a
  // token the product declared valid. False as well, for every token, within
  // kExpiredOnArrivalFloor of a Resent(true); and false for a refusal that would need another
  // new login while a resend's answer is awaited (TryResend).
  bool Refused(std::string_view refused);

  // Refused, for a caller that sends once more when it is true and reports the answer with
  // Resent. Until every such answer is in, refusals that would need another new login are not
  // taken: of parallel callers refused at once, one new login serves them all, and a caller
  // refused with that new token before the resend's answer is in keeps its refusal.
  bool TryResend(std::string_view refused);
  // The answer to a resend that TryResend allowed. `refused_again`: a new login did not cure the
  // refusal, and Refused takes none for kExpiredOnArrivalFloor from now (no new login for one;
  // Invalidate ends that early).
  void Resent(bool refused_again);

  // When the current token is renewed; nullopt while there is none (or it was invalidated).
  std::optional<std::chrono::system_clock::time_point> RenewAt() const;

 private:
  std::chrono::system_clock::time_point Now() const;
  bool Due(std::chrono::system_clock::time_point now) const;
  bool RefusedLocked(std::string_view refused);

  const Fetch fetch_;
  const Resolution resolution_;
  const utils::Clock* const clock_;
  const Notice notice_;
  mutable std::mutex mu_;
  std::string token_;
  std::optional<std::chrono::system_clock::time_point> renew_at_;
  bool arrived_expired_ = false;  // token_ did
  std::string expired_before_;    // the token before token_, when it arrived expired
  // Refused takes no refusal up to this instant (a refusal that a new login did not cure).
  std::optional<std::chrono::system_clock::time_point> refusals_final_until_;
  int resends_awaited_ = 0;  // TryResend true, Resent not yet
  bool noticed_ = false;
};

// The usual OAuth token answer. Holds a secret: never log it or pass it as debug data.
struct TokenAnswer {
  std::string access_token;
  std::string token_type;
  std::int64_t expires_in = 0;  // seconds
  std::int64_t expires_on = 0;  // Unix seconds
};

// Reads a token answer ("access_token", "token_type", "expires_in", "expires_on"; missing keys
// stay empty or zero). A body that does not decode fails with the decoder's error in its
// value-free form: it names what was wrong and where, never a value of the body.
utils::Result<TokenAnswer> DecodeTokenAnswer(std::string_view body);

}  // namespace kit

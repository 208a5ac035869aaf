#include "agent/imports/kit/token_source.h"

#include <limits>
#include <tuple>
#include <utility>

#include "base/json/json.h"
#include "base/utils/clock.h"
#include "agent/utils/logs.h"
#include "agent/utils/redact.h"

namespace kit {

// Declared here only: a token answer has no JSON form outside this file, so it can never be
// written as debug data by accident.
inline auto JsonFields(json::Tag<TokenAnswer>) {
  return std::make_tuple(json::Field("access_token", &TokenAnswer::access_token),
                         json::Field("token_type", &TokenAnswer::token_type),
                         json::Field("expires_in", &TokenAnswer::expires_in),
                         json::Field("expires_on", &TokenAnswer::expires_on));
}

namespace {

using std::chrono::system_clock;
using Seconds = std::int64_t;

Seconds SatAdd(Seconds a, Seconds b) {
  Seconds r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? std::numeric_limits<Seconds>::max() : std::numeric_limits<Seconds>::min();
}

Seconds SatSub(Seconds a, Seconds b) {
  Seconds r;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  return b < 0 ? std::numeric_limits<Seconds>::max() : std::numeric_limits<Seconds>::min();
}

// The whole Unix seconds of `t` (rounded down) and what is left of it.
std::pair<Seconds, system_clock::duration> Split(system_clock::time_point t) {
  auto whole = std::chrono::floor<std::chrono::seconds>(t);
  return {whole.time_since_epoch().count(), t - whole};
}

// `seconds` after the epoch plus `rest`, kept within what a time point can hold (an answer
// may name any lifetime).
system_clock::time_point At(Seconds seconds, system_clock::duration rest) {
  constexpr Seconds kLimit =
      std::chrono::duration_cast<std::chrono::seconds>(system_clock::duration::max()).count() - 1;
  if (seconds > kLimit) seconds = kLimit;
  if (seconds < -kLimit) seconds = -kLimit;
  return system_clock::time_point(std::chrono::seconds(seconds)) + rest;
}

}  // namespace

Expiry Expiry::Lifetime(std::chrono::seconds lifetime, std::chrono::seconds skew) {
  return Expiry(Form::kLifetime, lifetime.count(), skew.count());
}

Expiry Expiry::At(std::chrono::sys_seconds expiry, std::chrono::seconds skew) {
  return Expiry(Form::kAt, expiry.time_since_epoch().count(), skew.count());
}

Expiry Expiry::FromStart(std::chrono::seconds lifetime) {
  return Expiry(Form::kFromStart, lifetime.count(), 0);
}

TokenSource::TokenSource(Fetch fetch, Resolution resolution, const utils::Clock* clock,
                         Notice notice)
    : fetch_(std::move(fetch)),
      resolution_(resolution),
      clock_(clock),
      notice_(notice ? std::move(notice) : [] {
        utils::MakeLog(kExpiredOnArrivalLog, utils::LogLevel::Debug);
      }) {}

system_clock::time_point TokenSource::Now() const {
  auto now = clock_ != nullptr ? clock_->Now() : utils::GlobalClock().Now();
  if (resolution_ == Resolution::kSeconds) now = std::chrono::floor<std::chrono::seconds>(now);
  return now;
}

bool TokenSource::Due(system_clock::time_point now) const {
  return !renew_at_ || now > *renew_at_;
}

utils::Result<std::string> TokenSource::Get() {
  std::lock_guard<std::mutex> lock(mu_);
  const auto start = Now();
  if (!Due(start)) return token_;

  auto fetched = fetch_();
  if (!fetched) return utils::Fail(fetched.error());
  // Whatever quotes a request from now on (a product echoing it) must not show the token. A
  // token past the redactor's bound is refused: neither registered nor kept nor handed out.
  if (auto added = utils::AddHandedOutSecret(fetched->value); !added) {
    return utils::Fail(added.error());
  }

  const Expiry& e = fetched->expiry;
  const auto read = Now();  // the moment the answer was read
  system_clock::time_point renew;
  switch (e.form_) {
    case Expiry::Form::kLifetime: {
      auto [base, rest] = Split(read);
      renew = At(SatAdd(base, SatSub(e.seconds_, e.skew_)), rest);
      break;
    }
    case Expiry::Form::kAt:
      renew = At(SatSub(e.seconds_, e.skew_), {});
      break;
    case Expiry::Form::kFromStart: {
      auto [base, rest] = Split(start);
      renew = At(SatAdd(base, e.seconds_), rest);
      break;
    }
  }
  // Expired on arrival: the product's clock or its lifetimes are not this machine's. Renewing
  // at once would log in before every request; the token is used until it is refused or for
  // the floor.
  const bool arrived_expired = renew <= read;
  if (arrived_expired) {
    renew = read + kExpiredOnArrivalFloor;
    if (!noticed_) {
      noticed_ = true;
      notice_();
    }
  }
  if (arrived_expired_) {
    expired_before_ = std::move(token_);
  } else {
    expired_before_.clear();
  }
  token_ = std::move(fetched->value);
  renew_at_ = renew;
  arrived_expired_ = arrived_expired;
  return token_;
}

void TokenSource::Invalidate() {
  std::lock_guard<std::mutex> lock(mu_);
  renew_at_.reset();
  refusals_final_until_.reset();
}

void TokenSource::Invalidate(std::string_view refused) {
  std::lock_guard<std::mutex> lock(mu_);
  if (token_ == refused) renew_at_.reset();
}

bool TokenSource::Refused(std::string_view refused) {
  std::lock_guard<std::mutex> lock(mu_);
  return RefusedLocked(refused);
}

bool TokenSource::TryResend(std::string_view refused) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!RefusedLocked(refused)) return false;
  ++resends_awaited_;
  return true;
}

void TokenSource::Resent(bool refused_again) {
  std::lock_guard<std::mutex> lock(mu_);
  if (resends_awaited_ > 0) --resends_awaited_;
  if (refused_again) refusals_final_until_ = Now() + kExpiredOnArrivalFloor;
}

bool TokenSource::RefusedLocked(std::string_view refused) {
  // A refusal that a new login did not cure, a minute ago or less: this one stands too.
  if (refusals_final_until_ && !(Now() > *refusals_final_until_)) return false;
  if (token_ == refused) {
    if (!arrived_expired_) return false;
    // Already invalidated: the new login that comes serves this caller as well.
    if (!renew_at_) return true;
    // Another new login, while a resend still tries the last one: not yet.
    if (resends_awaited_ > 0) return false;
    renew_at_.reset();
    return true;
  }
  return !expired_before_.empty() && expired_before_ == refused;
}

std::optional<system_clock::time_point> TokenSource::RenewAt() const {
  std::lock_guard<std::mutex> lock(mu_);
  return renew_at_;
}

utils::Result<TokenAnswer> DecodeTokenAnswer(std::string_view body) {
  auto answer = json::Unmarshal<TokenAnswer>(body);
  if (!answer) return utils::Fail(json::WithoutReadValues(answer.error()));
  return answer;
}

}  // namespace kit

// An answer whose status the importer does not accept, as an error that keeps the answer.
//
//   auto resp = http::GetHttpClient(config)->Do();
//   if (!resp) return utils::Fail(resp.error());
//   if (resp->status != 200 && resp->status != 201) {
//     return utils::Fail(kit::RequestError(*resp, config.URL));
//   }
//   ...
//   if (kit::StatusOf(err) == 404) ...   // never err.Text().find("404")
//
// Status tests look at the code that the error carries, never at its text: a text also holds
// the body, the address and the reason phrase, so a host, an id or a message holding "404"
// would match too.
//
// Classify before you locate: `StatusOf` follows the causes of plain and "%w" errors, but a
// located error (utils::WrapErr, utils::WrapErrWithDebug) hides its cause, so StatusOf of a
// located error is 0. Test the status where the answer comes back, then wrap.
#pragma once

#include <string>
#include <string_view>

#include "agent/utils/location_error.h"
#include "base/error/error.h"

namespace httpclient {
struct Response;
}

namespace kit {

// Whether an error shows an address with its query. User information is always dropped.
// kKeep serves an importer whose addresses carry a fixed query of their own (an API version)
// that its error texts show; it passes the address without the query values that are added
// when the request is sent.
enum class UrlQuery { kDrop, kKeep };

class StatusError final : public utils::ErrorBase {
 public:
  // `url` is kept without its user information and, unless kKeep, its query and fragment.
  StatusError(std::string text, int code, std::string reason, std::string body,
              std::string_view url, UrlQuery query = UrlQuery::kDrop);

  std::string Text() const override { return text_; }

  int Code() const { return code_; }
  // The status line's reason phrase as the server sent it ("Not Found"); may be empty.
  const std::string& Reason() const { return reason_; }
  const std::string& Body() const { return body_; }
  // The address as the error shows it (see UrlQuery).
  const std::string& Url() const { return url_; }

 private:
  std::string text_;
  int code_;
  std::string reason_;
  std::string body_;
  std::string url_;
};

// "404 Not Found": the code, a blank and the reason phrase. With an empty reason phrase the
// standard phrase of the code stands in ("503 Service Unavailable"); the code alone when the
// code has none.
std::string StatusLine(int code, std::string_view reason);

// `url` without its query, fragment and user information ("https://h/api/jobs").
std::string UrlWithoutQuery(std::string_view url);

// "request error: %s\n Status: %s\n URL: %s" filled with the body (cut by utils::CutQuote),
// the status line and the address without user information and, unless kKeep, without query
// and fragment.
utils::Error RequestError(int code, std::string_view reason, std::string body, std::string_view url,
                          UrlQuery query = UrlQuery::kDrop);
utils::Error RequestError(const httpclient::Response& answer, std::string_view url,
                          UrlQuery query = UrlQuery::kDrop);

// "request error: %v" filled with the status line. The body and address are kept in the
// error (not in its text).
utils::Error StatusRequestError(int code, std::string_view reason, std::string body = {},
                                std::string_view url = {});
utils::Error StatusRequestError(const httpclient::Response& answer, std::string_view url = {});

// An error of the importer's own text that still carries the answer for StatusOf.
utils::Error StatusErrorWithText(std::string text, int code, std::string_view reason,
                                 std::string body = {}, std::string_view url = {});

// The status code of the first StatusError in `err`'s chain of causes; 0 when there is none,
// when `err` is nil, or when a located error hides it (see the head of this file).
int StatusOf(const utils::Error& err);
// The StatusError itself, for its body or address; nullptr as above.
const StatusError* StatusErrorOf(const utils::Error& err);

// `err` located at the caller, with the text utils::WrapErr gives it; when `err` carries an
// answer's status, its chain of causes stays open, so that a caller can still ask StatusOf
// (which a located error alone hides). A nil error stays nil.
//   return utils::Fail(kit::LocatedKeepingStatus(utils::Wrapf("error listing compartments: ",
//   err)));
utils::Error LocatedKeepingStatus(utils::ErrorAt err);

}  // namespace kit

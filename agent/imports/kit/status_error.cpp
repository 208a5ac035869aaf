#include "agent/imports/kit/status_error.h"

#include <memory>
#include <utility>

#include "base/httpclient/client.h"
#include "base/httpclient/encoding.h"

namespace kit {
namespace {

std::string_view StandardReason(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

utils::Error Make(std::string text, int code, std::string_view reason, std::string body,
                  std::string_view url) {
  return utils::Error(std::make_shared<StatusError>(std::move(text), code, std::string(reason),
                                                    std::move(body), url));
}

}  // namespace

StatusError::StatusError(std::string text, int code, std::string reason, std::string body,
                         std::string_view url, UrlQuery query)
    : text_(std::move(text)),
      code_(code),
      reason_(std::move(reason)),
      body_(std::move(body)),
      url_(query == UrlQuery::kKeep ? httpclient::RedactUrl(url) : UrlWithoutQuery(url)) {}

std::string StatusLine(int code, std::string_view reason) {
  std::string line = std::to_string(code);
  if (reason.empty()) reason = StandardReason(code);
  if (!reason.empty()) {
    line += ' ';
    line += reason;
  }
  return line;
}

std::string UrlWithoutQuery(std::string_view url) {
  std::string_view rest = url.substr(0, url.find_first_of("?#"));
  return httpclient::RedactUrl(rest);
}

utils::Error RequestError(int code, std::string_view reason, std::string body,
                          std::string_view url, UrlQuery query) {
  std::string shown = query == UrlQuery::kKeep ? httpclient::RedactUrl(url) : UrlWithoutQuery(url);
  std::string text = "request error: " + utils::CutQuote(body) + "\n Status: " + StatusLine(code, reason) +
                     "\n URL: " + shown;
  return utils::Error(std::make_shared<StatusError>(std::move(text), code, std::string(reason),
                                                    std::move(body), shown, UrlQuery::kKeep));
}

utils::Error RequestError(const httpclient::Response& answer, std::string_view url,
                          UrlQuery query) {
  return RequestError(answer.status, answer.reason, answer.body, url, query);
}

utils::Error StatusRequestError(int code, std::string_view reason, std::string body,
                                std::string_view url) {
  return Make("request error: " + StatusLine(code, reason), code, reason, std::move(body), url);
}

utils::Error StatusRequestError(const httpclient::Response& answer, std::string_view url) {
  return StatusRequestError(answer.status, answer.reason, answer.body, url);
}

utils::Error StatusErrorWithText(std::string text, int code, std::string_view reason,
                                 std::string body, std::string_view url) {
  return Make(std::move(text), code, reason, std::move(body), url);
}

const StatusError* StatusErrorOf(const utils::Error& err) { return err.As<StatusError>(); }

int StatusOf(const utils::Error& err) {
  const StatusError* e = StatusErrorOf(err);
  return e != nullptr ? e->Code() : 0;
}

utils::Error LocatedKeepingStatus(utils::ErrorAt err) {
  utils::Error located = utils::WrapErr(err);
  if (StatusOf(err.error) == 0) return located;
  return utils::Error(located.Text(), std::move(err.error));
}

}  // namespace kit

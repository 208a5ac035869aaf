// The agent's HTTP client (HTTP/1.1 over libcurl, with TLS).
//
// A `Client` holds options only, so one Client may serve several threads at once. Without a
// ConnectionCache in its options every `Do` uses a connection of its own; with one, requests
// to the same scheme, host and port share kept-open connections (see ConnectionCache).
// Server certificates are always verified (against the machine's trust store, or the CA file
// of the options); only http and https are spoken, also when a redirect points elsewhere;
// credentials (basic authentication, an "Authorization" or "Cookie" header) are never sent to
// another origin (scheme, host and port) after a redirect. A client may also restrict where
// redirects go (ClientOptions::redirects): to the first address's scheme, host and port only,
// which keeps headers of its own and bodies from following too, or to the same host only (http
// may become https there, never the reverse). The client follows redirects itself (curl never
// does): it takes the status and the target that curl read from each answer, judges the target,
// and only then asks it; it reads no status or Location of its own beside curl's. A refused
// redirect fails `Do` before anything is sent to its target.
//
// Every answer's body is read under a bound (ClientOptions::max_answer_bytes, 256 MiB unless a
// client sets another), in memory and into a download file alike: an announced length above it
// fails the request before the body is read, and a body that grows past it fails the request as
// soon as it does (ErrorKind::kTooLarge, the text naming the bound and the address without its
// query). Memory for a body is never set aside beyond the bound.
//
// `Do` returns an error only when no complete answer came (or the request was refused before
// anything was sent, or a redirect was refused, or the answer passed the bound); an answer of
// any status is a Response. Error texts never hold a request body, a header value, or the user
// information of an address.
//
//   httpclient::Client client({.proxy = httpclient::ProxyMode::kDirect,
//                              .timeout = std::chrono::seconds(60)});
//   httpclient::Request req{.method = "POST", .url = base + "/items"};
//   req.headers = {{"Content-Type", "application/json"}};
//   req.body = R"({"a":1})";
//   auto resp = client.Do(req);
//   if (!resp) return utils::Fail(resp.error());
//   if (resp->status != 201) ...   // resp->reason is "Created", resp->body the answer
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "base/httpclient/encoding.h"
#include "base/httpclient/fields.h"

namespace httpclient {

// Header fields in the order they are sent or were received. Names may repeat.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The value of the first field named `name` (letter case ignored), if any.
std::optional<std::string> FindHeader(const Headers& headers, std::string_view name);

// One part of a multipart/form-data body: a text field, or a file streamed from disk while
// the request is sent (never read into memory whole).
struct MultipartPart {
  std::string name;          // the form field's name
  std::string value;         // a text field's value
  std::string file_path;     // a file part's source; empty for a text field
  std::string file_name;     // the file name sent; empty: the last element of file_path
  std::string content_type;  // a file part's type; empty: "application/octet-stream"

  static MultipartPart Field(std::string name, std::string value);
  static MultipartPart File(std::string name, std::string path, std::string file_name = {},
                            std::string content_type = {});
};

struct BasicAuth {
  std::string user;
  std::string password;
};

struct Request {
  std::string method = "GET";
  // An absolute http or https address, query included (see EncodeQuery and
  // EscapePathSegment for building one from outside values).
  std::string url;
  // Sent as given. A name that is no token (IsToken) or a value holding CR, LF or NUL
  // (IsHeaderValue) is refused. The client adds only transport
  // fields (Host, Content-Length, Content-Type of form and multipart bodies); it sends no
  // "Accept", "User-Agent" or "Expect" of its own.
  Headers headers;

  // The body: at most one of the three. None of them: no body.
  std::optional<std::string> body;       // these bytes; no Content-Type unless in `headers`
  std::optional<Values> form;            // EncodeQuery(form), Content-Type
                                         // "application/x-www-form-urlencoded" unless in `headers`
  std::vector<MultipartPart> multipart;  // non-empty: a multipart/form-data body with a
                                         // random boundary; a Content-Type of `headers` is
                                         // replaced by the one naming the boundary

  std::optional<BasicAuth> basic_auth;

  // When set, the body of a 2xx answer is written to this file (created or truncated, mode
  // 0600 under the umask) instead of into Response::body; the body of any other answer is
  // still read into memory. The file is created even when no 2xx answer comes.
  std::string download_path;
  // When non-zero, at most this many bytes of the answer's body are kept in memory; the rest
  // is not read (the connection is closed) and Response::body_truncated is set. A cut at or
  // below the client's max_answer_bytes takes the place of that bound for bodies kept in
  // memory (a download file stays under the bound). A 3xx answer, while redirects are
  // followed, is read to its end under the bound (whether it leads on is known once it is
  // read), and its body is then cut.
  size_t max_body_bytes = 0;
  // When set, the address's path is sent exactly as given: "." and ".." segments are not
  // resolved, so a request signed over its path and query arrives as it was signed.
  bool path_as_is = false;
};

struct Response {
  int status = 0;
  // The status line's reason phrase ("Not Found"); empty when the server sent none.
  std::string reason;
  Headers headers;  // of the final answer (after redirects)
  std::string body;
  bool body_truncated = false;  // max_body_bytes cut the body
  std::string effective_url;    // the address that gave the answer, without user information

  std::optional<std::string> Header(std::string_view name) const {
    return FindHeader(headers, name);
  }
};

// Connections kept open from one request to the next, for the clients whose options hold the
// cache. A request goes over an idle connection of the cache when one to the same scheme,
// host and port was made with the same certificate settings: the same CA file, unchanged
// since (a CA file that was replaced or rewritten ends the connections verified with it);
// otherwise it opens one and leaves it in the cache when the answer was complete. Everything
// else (time limits, proxy, redirects, headers) is set afresh for every request, and every new
// connection verifies the server's certificate. One cache may serve several clients and
// threads at once (a connection carries one request at a time); it closes its connections when
// its last owner lets it go.
class ConnectionCache {
 public:
  ConnectionCache();
  ~ConnectionCache();
  ConnectionCache(const ConnectionCache&) = delete;
  ConnectionCache& operator=(const ConnectionCache&) = delete;

  struct Impl;  // defined beside Client
  Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

enum class ProxyMode {
  kFromEnvironment,  // http_proxy, https_proxy, all_proxy and no_proxy, as curl reads them;
                     // loopback addresses are always reached directly
  kDirect,           // never a proxy
};

// Where a client follows redirects (with ClientOptions::follow_redirects). Each redirect is
// judged against the address that answered with it; a Location that does not parse is refused
// by every policy but kAnyHost.
enum class RedirectPolicy {
  kAnyHost,     // anywhere over http or https
  kSameOrigin,  // only to the same scheme, host and port
  kSameHost,    // only to the same host: on the same scheme and port, or from http to https on
                // the same port or on https's default port (443); never from https to http
};

// Whether `policy` lets a redirect from the address `from` to `location` (absolute, or relative
// to `from`) be followed.
bool RedirectAllowed(RedirectPolicy policy, std::string_view from, std::string_view location);

// The bound on an answer's body that a client has unless its options set another: 256 MiB.
inline constexpr size_t kDefaultMaxAnswerBytes = size_t{256} << 20;

struct ClientOptions {
  ProxyMode proxy = ProxyMode::kFromEnvironment;
  // Whole request, from connecting to the last body byte, redirects included; zero: no limit.
  std::chrono::milliseconds timeout{0};
  // Connecting, TLS handshake included; zero: curl's default (300 s).
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // A transfer slower than low_speed_bytes per second, averaged over low_speed_window, is
  // cut: a stalled peer ends the request, a slow but moving one is never cut. A zero in
  // either field turns the check off.
  size_t low_speed_bytes = 1;
  std::chrono::seconds low_speed_window{120};
  // PEM file of the certificates to trust; empty: the machine's trust store.
  std::string ca_file;
  // Follow 3xx answers that carry a Location, as curl reads the answer: 301, 302 and 303 drop
  // the body and turn a POST into a GET (another method is kept, without its body); 307, 308
  // and the other 3xx send the method and the body again (a multipart body's files are read
  // again from their start). A redirect's own body is read under max_answer_bytes and dropped.
  // Off: the 3xx answer is returned.
  bool follow_redirects = true;
  // The most redirects followed for one request; the next one fails the request
  // (ErrorKind::kTransport, "Maximum (10) redirects followed"). Negative: no limit.
  int max_redirects = 10;
  // With follow_redirects: where redirects may lead. A redirect that the policy refuses is not
  // followed: Do fails (ErrorKind::kRedirect) naming the 3xx status and the address pointed
  // to (its host, for kSameHost), and nothing of the request (no header, no body) reaches it.
  RedirectPolicy redirects = RedirectPolicy::kAnyHost;
  // Kept-open connections to send over; null: every request opens and closes its own.
  std::shared_ptr<ConnectionCache> connections;
  // The most bytes of an answer's body that are read, into memory or a download file. An
  // answer past it fails the request (ErrorKind::kTooLarge).
  size_t max_answer_bytes = kDefaultMaxAnswerBytes;
};

// Kinds of failure of Do; see KindOf.
enum class ErrorKind {
  kNone,       // no error, or not one of Do's
  kRequest,    // the request was refused before anything was sent (bad address, method or
               // header, unreadable file); sending it again cannot help
  kTransport,  // no complete answer came: connection, TLS, time limit, cut transfer,
               // redirect to another scheme than http or https refused, or writing the
               // download file failed
  kRedirect,   // a redirect came that the options say not to follow (RedirectPolicy); the
               // error text names its status and target. Sending the request again brings the
               // same answer.
  kTooLarge,   // the answer's body (announced or received) passed max_answer_bytes; the text
               // names the bound and the address without its query. Sending the request again
               // brings the same answer.
};
// The kind of an error of Do, found through "%w" causes (utils::Wrapf). A located error
// (WrapErr) hides its cause, so KindOf sees kNone through it: classify before locating.
ErrorKind KindOf(const utils::Error& error);

class Client {
 public:
  Client() : Client(ClientOptions{}) {}
  explicit Client(ClientOptions options);

  const ClientOptions& options() const { return options_; }

  // Sends the request and reads the whole answer (see Request for the body's destination).
  utils::Result<Response> Do(const Request& request) const;

 private:
  ClientOptions options_;
};

}  // namespace httpclient

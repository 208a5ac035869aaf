#include "base/httpclient/client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/utils/fd.h"
#include "base/strings/strings.h"

namespace httpclient {
namespace {

// ---------------------------------------------------------------------------------------
// Errors

class HttpError final : public utils::ErrorBase {
 public:
  HttpError(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  std::string Text() const override { return text_; }
  ErrorKind kind() const { return kind_; }

 private:
  ErrorKind kind_;
  std::string text_;
};

utils::Error MakeError(ErrorKind kind, std::string text) {
  return utils::Error(std::make_shared<HttpError>(kind, std::move(text)));
}

utils::Error RequestError(std::string text) {
  return MakeError(ErrorKind::kRequest, std::move(text));
}

// ---------------------------------------------------------------------------------------
// Small helpers

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "scheme://host[:port]" of an address, without user information, path or query.
std::string Origin(std::string_view url) {
  std::string redacted = RedactUrl(url);
  std::string_view v = redacted;
  size_t sep = v.find("://");
  size_t start = sep == std::string_view::npos ? 0 : sep + 3;
  size_t end = v.find_first_of("/?#", start);
  return std::string(v.substr(0, end));
}

// The address without user information, query or fragment.
std::string WithoutQuery(std::string_view url) {
  std::string out = RedactUrl(url);
  if (size_t cut = out.find_first_of("?#"); cut != std::string::npos) out.resize(cut);
  return out;
}

std::string ErrnoText(int err) { return std::strerror(err); }

struct CurlDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  void operator()(curl_mime* m) const { curl_mime_free(m); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
template <typename T>
using CurlPtr = std::unique_ptr<T, CurlDeleter>;

// A write to a connection that the peer has closed raises SIGPIPE, which would end the
// program; curl cannot keep TLS writes from raising it without changing the process-wide
// handler, which is not safe with other threads. So the signal is blocked on the calling
// thread while a transfer runs, and one that came up is taken off before unblocking.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    was_pending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    blocked_ = pthread_sigmask(SIG_BLOCK, &pipe_, &old_) == 0;
  }
  ~SigpipeBlock() {
    if (!blocked_) return;
    sigset_t pending;
    sigemptyset(&pending);
    if (!was_pending_ && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
      timespec zero{0, 0};
      while (sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool was_pending_ = false;
  bool blocked_ = false;
};

// ---------------------------------------------------------------------------------------
// Address checks

// Scheme, host and port (the default one when the address names none), letter case folded:
// two addresses with equal origins reach the same server the same way.
struct OriginParts {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const OriginParts&) const = default;
  std::string Text() const { return scheme + "://" + host + ":" + port; }
};

OriginParts OriginOf(CURLU* u) {
  OriginParts out;
  auto get = [u](CURLUPart what, unsigned flags) {
    char* part = nullptr;
    std::string text;
    if (curl_url_get(u, what, &part, flags) == CURLUE_OK && part != nullptr) text = part;
    curl_free(part);
    return utils::AsciiLowerCopy(text);
  };
  out.scheme = get(CURLUPART_SCHEME, 0);
  out.host = get(CURLUPART_HOST, 0);
  out.port = get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  return out;
}

// The origin of an address as curl reads it, or nothing when it does not parse.
std::optional<OriginParts> OriginOfUrl(const char* url) {
  CurlPtr<CURLU> u(curl_url());
  if (!u || url == nullptr ||
      curl_url_set(u.get(), CURLUPART_URL, url, CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  return OriginOf(u.get());
}

// Where a redirect leads: `location` (absolute, or relative to `base`) read the way curl reads a
// Location that it follows (blanks and bytes past ASCII percent-encoded), as the whole address
// that is then asked and as its origin. The address judged is the address sent.
struct RedirectTarget {
  CURLUcode code = CURLUE_OK;  // anything else: the address does not parse
  std::string url;
  OriginParts origin;
};

RedirectTarget ResolveLocation(const char* base, const std::string& location, bool path_as_is) {
  RedirectTarget out;
  CurlPtr<CURLU> u(curl_url());
  if (!u || base == nullptr) {
    out.code = CURLUE_MALFORMED_INPUT;
    return out;
  }
  const unsigned as_is = path_as_is ? CURLU_PATH_AS_IS : 0;
  out.code = curl_url_set(u.get(), CURLUPART_URL, base, CURLU_NON_SUPPORT_SCHEME | as_is);
  if (out.code == CURLUE_OK) {
    out.code = curl_url_set(u.get(), CURLUPART_URL, location.c_str(),
                            CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE | as_is);
  }
  char* full = nullptr;
  if (out.code == CURLUE_OK) out.code = curl_url_get(u.get(), CURLUPART_URL, &full, 0);
  if (out.code == CURLUE_OK) {
    out.url = full;
    out.origin = OriginOf(u.get());
  }
  curl_free(full);
  return out;
}

// `url` without its user information, as curl writes addresses (the redirect targets).
std::string WithoutUserinfo(const std::string& url) {
  CurlPtr<CURLU> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(),
                         CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) != CURLUE_OK) {
    return RedactUrl(url);
  }
  curl_url_set(u.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_OPTIONS, nullptr, 0);
  char* full = nullptr;
  std::string out = curl_url_get(u.get(), CURLUPART_URL, &full, 0) == CURLUE_OK && full != nullptr
                        ? std::string(full)
                        : RedactUrl(url);
  curl_free(full);
  return out;
}

// Why `policy` refuses a redirect from `from` to `to` (none: `to` did not parse), as the end of
// the error text; empty when the redirect may be followed.
std::string RedirectRefusal(RedirectPolicy policy, const OriginParts& from,
                            const std::optional<OriginParts>& to) {
  switch (policy) {
    case RedirectPolicy::kAnyHost:
      return {};
    case RedirectPolicy::kSameOrigin:
      if (to && *to == from) return {};
      return "a redirect to " + (to ? to->Text() : "an address that does not parse") +
             ", which is not followed: only the same scheme, host and port are";
    case RedirectPolicy::kSameHost:
      break;
  }
  if (!to) return "a redirect to an address that does not parse, which is not followed";
  if (to->host != from.host) {
    return "a redirect to another host, " + to->host + " (" + to->Text() +
           "), which is not followed";
  }
  if (from.scheme == "https" && to->scheme != "https") {
    return "a redirect from https to " + to->scheme + " (" + to->Text() +
           "), which is not followed";
  }
  if (to->scheme == from.scheme && to->port == from.port) return {};
  // http may become https on the host: on the same port, or on https's own.
  if (from.scheme == "http" && to->scheme == "https" &&
      (to->port == from.port || to->port == "443")) {
    return {};
  }
  return "a redirect to another port or scheme of the host (" + to->Text() +
         "), which is not followed";
}

struct ParsedUrl {
  std::string scheme;
  std::string host;
};

utils::Result<ParsedUrl> ParseUrl(const std::string& url) {
  CurlPtr<CURLU> u(curl_url());
  if (!u) return utils::Fail(RequestError("out of memory"));
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    return utils::Fail(
        RequestError("invalid address \"" + RedactUrl(url) + "\": " + curl_url_strerror(rc)));
  }
  ParsedUrl out;
  char* part = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
    out.scheme = part;
    curl_free(part);
  }
  part = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &part, 0) == CURLUE_OK) {
    out.host = part;
    curl_free(part);
  }
  out.scheme = utils::AsciiLowerCopy(out.scheme);
  if (out.scheme != "http" && out.scheme != "https") {
    return utils::Fail(RequestError("unsupported scheme \"" + out.scheme + "\" in address \"" +
                                    RedactUrl(url) + "\": only http and https are allowed"));
  }
  if (out.host.empty()) {
    return utils::Fail(RequestError("address \"" + RedactUrl(url) + "\" has no host"));
  }
  return out;
}

// Loopback addresses never go through a proxy (as with the platform clients whose
// behaviour the agent follows).
bool IsLoopbackHost(std::string_view host) {
  if (utils::EqualFoldAscii(host, "localhost")) return true;
  if (host == "[::1]" || host == "::1") return true;
  if (host.substr(0, 4) != "127.") return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

// ---------------------------------------------------------------------------------------
// One transfer

struct FilePartSource {
  utils::UniqueFd fd;
  curl_off_t size = 0;
  int read_errno = 0;
};

size_t ReadFilePart(char* buffer, size_t size, size_t nitems, void* arg) {
  auto* src = static_cast<FilePartSource*>(arg);
  for (;;) {
    ssize_t n = ::read(src->fd.get(), buffer, size * nitems);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    src->read_errno = errno;
    return CURL_READFUNC_ABORT;
  }
}

int SeekFilePart(void* arg, curl_off_t offset, int origin) {
  auto* src = static_cast<FilePartSource*>(arg);
  return ::lseek(src->fd.get(), static_cast<off_t>(offset), origin) < 0 ? CURL_SEEKFUNC_FAIL
                                                                        : CURL_SEEKFUNC_OK;
}

// What the callbacks of one request keep, from one answer to the next: a request that follows
// redirects reads one answer for every address it asks.
struct Transfer {
  const Request* request = nullptr;
  CURL* handle = nullptr;
  bool follow_redirects = false;
  size_t bound = kDefaultMaxAnswerBytes;  // ClientOptions::max_answer_bytes
  int download = -1;                      // the download file, or -1
  int write_errno = 0;

  // Of the answer being read:
  Response response;
  int current_status = 0;          // curl's reading of the status line
  bool expect_status_line = true;  // the next header line opens an answer
  bool header_done = false;        // the (final, not interim) header has ended
  // A 3xx answer while redirects are followed: whether curl's reading of it leads on is known
  // only once it is read, so its body is kept in memory (up to the request's cut) whatever
  // the cut, and read under the bound.
  bool redirect_answer = false;
  size_t redirect_body_bytes = 0;
  size_t downloaded = 0;  // bytes written to the download file
  // The answer passed the bound; `announced` holds the length it announced, when it did so.
  bool too_large = false;
  std::optional<uint64_t> announced;
  bool truncated = false;

  // Ready for the next address's answer.
  void NextAnswer() {
    response = Response{};
    current_status = 0;
    expect_status_line = true;
    header_done = false;
    redirect_answer = false;
    redirect_body_bytes = 0;
    downloaded = 0;
    too_large = false;
    announced.reset();
    truncated = false;
  }
};

// The current answer's body goes to the download file.
bool ToFile(const Transfer& t) {
  return t.download >= 0 && t.current_status >= 200 && t.current_status < 300;
}

// The current answer's body is kept in memory and cut at the request's max_body_bytes, which
// is not above the bound: it can never pass the bound.
bool CutBeforeBound(const Transfer& t) {
  size_t cap = t.request->max_body_bytes;
  return !ToFile(t) && cap != 0 && cap <= t.bound;
}

// The length that the current answer announces for its body; none when it announces none, or
// when no body follows its header.
std::optional<uint64_t> AnnouncedLength(const Transfer& t) {
  int s = t.current_status;
  if (t.request->method == "HEAD" || s == 204 || s == 304) return std::nullopt;
  // With a transfer coding the length field does not count.
  if (FindHeader(t.response.headers, "Transfer-Encoding")) return std::nullopt;
  auto field = FindHeader(t.response.headers, "Content-Length");
  if (!field || field->empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : *field) {
    if (c < '0' || c > '9') return std::nullopt;  // curl refuses the answer itself
    uint64_t digit = static_cast<uint64_t>(c - '0');
    n = n > (UINT64_MAX - digit) / 10 ? UINT64_MAX : n * 10 + digit;
  }
  return n;
}

// At the end of an answer's header: whether the transfer goes on. An answer that announces
// more than the bound ends it here, before its body is read.
bool HeaderComplete(Transfer* t) {
  const int s = t->current_status;
  t->redirect_answer = t->follow_redirects && s >= 300 && s < 400;
  if (!t->redirect_answer && CutBeforeBound(*t)) return true;
  auto announced = AnnouncedLength(*t);
  if (announced && *announced > t->bound) {
    t->too_large = true;
    t->announced = announced;
    return false;
  }
  return true;
}

// Appends to `body` without ever setting aside more than `limit` bytes for it (the caller has
// made sure that the bytes fit).
void AppendWithin(std::string& body, const char* data, size_t n, size_t limit) {
  size_t need = body.size() + n;
  if (need > body.capacity()) {
    size_t grown = body.capacity() > limit / 2 ? limit : body.capacity() * 2;
    body.reserve(std::max(need, std::min(grown, limit)));
  }
  body.append(data, n);
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The reason phrase of a status line ("HTTP/1.1 404 Not Found" gives "Not Found"): what follows
// the version and the code, blanks around it dropped. The status code is curl's reading.
std::string ReasonPhrase(std::string_view line) {
  std::string_view rest = utils::TrimAsciiSpace(line);
  auto skip = [&rest](auto pred) {
    size_t i = 0;
    while (i < rest.size() && pred(rest[i])) ++i;
    rest.remove_prefix(i);
  };
  skip([](char c) { return !IsBlank(c); });  // the version
  skip(IsBlank);
  skip([](char c) { return c >= '0' && c <= '9'; });  // the code
  return std::string(utils::TrimAsciiSpace(rest));
}

size_t OnHeader(char* data, size_t size, size_t nitems, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  const size_t n = size * nitems;
  std::string_view line(data, n);
  if (t->expect_status_line) {
    // An answer opens (an interim 1xx one, or the one that counts).
    t->expect_status_line = false;
    t->response.headers.clear();
    t->response.reason = ReasonPhrase(line);
    return n;
  }
  if (line != "\r\n" && line != "\n") {
    std::string_view text = utils::TrimAsciiSpace(line);
    if (IsBlank(line.front()) && !t->response.headers.empty()) {
      // A folded field line goes on with the field before it.
      std::string& value = t->response.headers.back().second;
      if (!text.empty()) value += (value.empty() ? "" : " ") + std::string(text);
    } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
      t->response.headers.emplace_back(std::string(utils::TrimAsciiSpace(line.substr(0, colon))),
                                       std::string(utils::TrimAsciiSpace(line.substr(colon + 1))));
    }
    return n;
  }
  if (t->header_done) return n;  // after trailer fields
  // The end of an answer's header.
  long status = 0;
  curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
  t->current_status = static_cast<int>(status);
  if (status < 200) {
    t->expect_status_line = true;  // an interim answer; the real one follows
    return n;
  }
  t->header_done = true;
  return HeaderComplete(t) ? n : 0;  // 0 stops the transfer
}

size_t OnBody(char* data, size_t size, size_t nitems, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  size_t n = size * nitems;
  std::string& body = t->response.body;
  if (t->redirect_answer) {
    if (n > t->bound - t->redirect_body_bytes) {
      t->too_large = true;
      return 0;  // stops the transfer
    }
    t->redirect_body_bytes += n;
    const size_t keep = CutBeforeBound(*t) ? t->request->max_body_bytes : t->bound;
    const size_t room = keep - body.size();
    AppendWithin(body, data, std::min(n, room), keep);
    if (n > room) t->truncated = true;
    return n;
  }
  if (ToFile(*t)) {
    if (n > t->bound - t->downloaded) {
      t->too_large = true;
      return 0;  // stops the transfer
    }
    size_t done = 0;
    while (done < n) {
      ssize_t w = ::write(t->download, data + done, n - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        t->write_errno = errno;
        return 0;
      }
      done += static_cast<size_t>(w);
    }
    t->downloaded += n;
    return n;
  }
  const bool cut = CutBeforeBound(*t);
  const size_t limit = cut ? t->request->max_body_bytes : t->bound;
  if (n > limit - body.size()) {
    if (!cut) {
      t->too_large = true;
      return 0;  // stops the transfer
    }
    AppendWithin(body, data, limit - body.size(), limit);
    t->truncated = true;
    return 0;  // stops the transfer
  }
  AppendWithin(body, data, n, limit);
  return n;
}

// Whether a header field carries credentials, which go only to the first request's origin.
bool IsCredentialField(std::string_view name) {
  return utils::EqualFoldAscii(name, "Authorization") || utils::EqualFoldAscii(name, "Cookie");
}

// The request's header fields as curl takes them; without the fields that carry credentials
// unless `credentials`.
utils::Status AddHeaders(const Request& req, bool credentials, curl_slist** list) {
  auto add = [list](const std::string& line) -> utils::Status {
    curl_slist* next = curl_slist_append(*list, line.c_str());
    if (!next) return utils::Fail(RequestError("out of memory"));
    *list = next;
    return {};
  };
  bool has_accept = false, has_content_type = false;
  for (const auto& [name, value] : req.headers) {
    if (!IsToken(name)) {
      return utils::Fail(RequestError("invalid header name \"" + name + "\""));
    }
    if (!IsHeaderValue(value)) {
      return utils::Fail(
          RequestError("value of header \"" + name + "\" holds a line break or NUL byte"));
    }
    if (utils::EqualFoldAscii(name, "Accept")) has_accept = true;
    if (utils::EqualFoldAscii(name, "Content-Type")) {
      has_content_type = true;
      if (!req.multipart.empty()) continue;  // the boundary's own type takes its place
    }
    if (!credentials && IsCredentialField(name)) continue;
    std::string_view v = utils::TrimAsciiSpace(value);
    // curl drops a field written "Name:"; "Name;" sends it with an empty value.
    auto st = v.empty() ? add(name + ";") : add(name + ": " + std::string(v));
    if (!st) return st;
  }
  // Switch off the fields that curl would otherwise add of its own.
  if (!has_accept) {
    if (auto st = add("Accept:"); !st) return st;
  }
  if (auto st = add("Expect:"); !st) return st;
  if (req.form && !has_content_type) {
    if (auto st = add("Content-Type: application/x-www-form-urlencoded"); !st) return st;
  } else if (req.multipart.empty() && !has_content_type) {
    if (auto st = add("Content-Type:"); !st) return st;
  }
  return {};
}

// The multipart body. Its files are opened when it is first made (into `files`); made again for
// a redirect that keeps the body, it reads the same files from their start.
utils::Result<CurlPtr<curl_mime>> BuildMultipart(
    CURL* h, const Request& req, std::vector<std::unique_ptr<FilePartSource>>& files) {
  size_t next_file = 0;
  CurlPtr<curl_mime> mime(curl_mime_init(h));
  if (!mime) return utils::Fail(RequestError("out of memory"));
  for (const MultipartPart& p : req.multipart) {
    curl_mimepart* part = curl_mime_addpart(mime.get());
    if (!part) return utils::Fail(RequestError("out of memory"));
    if (!IsHeaderValue(p.name) || !IsHeaderValue(p.file_name)) {
      return utils::Fail(RequestError("multipart field \"" + p.name +
                                      "\" has a line break or NUL byte in its name"));
    }
    curl_mime_name(part, p.name.c_str());
    if (p.file_path.empty()) {
      curl_mime_data(part, p.value.data(), p.value.size());
      continue;
    }
    FilePartSource* src = nullptr;
    if (next_file < files.size()) {
      // Made again: the file opened for the first body is read again from its start.
      src = files[next_file].get();
      if (::lseek(src->fd.get(), 0, SEEK_SET) < 0) {
        return utils::Fail(
            RequestError("cannot read \"" + p.file_path + "\" again: " + ErrnoText(errno)));
      }
    } else {
      auto opened = std::make_unique<FilePartSource>();
      opened->fd = utils::UniqueFd(::open(p.file_path.c_str(), O_RDONLY | O_CLOEXEC));
      if (opened->fd.get() < 0) {
        return utils::Fail(
            RequestError("cannot open \"" + p.file_path + "\": " + ErrnoText(errno)));
      }
      struct stat st {};
      if (::fstat(opened->fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return utils::Fail(RequestError("\"" + p.file_path + "\" is not a regular file"));
      }
      opened->size = static_cast<curl_off_t>(st.st_size);
      src = opened.get();
      files.push_back(std::move(opened));
    }
    ++next_file;
    std::string file_name = p.file_name;
    if (file_name.empty()) {
      size_t slash = p.file_path.find_last_of('/');
      file_name = slash == std::string::npos ? p.file_path : p.file_path.substr(slash + 1);
    }
    curl_mime_data_cb(part, src->size, ReadFilePart, SeekFilePart, nullptr, src);
    curl_mime_filename(part, file_name.c_str());
    curl_mime_type(part,
                   p.content_type.empty() ? "application/octet-stream" : p.content_type.c_str());
  }
  return mime;
}

// What a CA file holds now: its bytes (a CA file is small), or a mark when it cannot be read.
std::string FileIdentity(const std::string& path) {
  if (path.empty()) return {};
  // Which file, and which version of it: a rewrite or replacement changes the inode, the size or
  // the change time, so a connection verified under the old file is never handed out again.
  // (Reading the whole file for every request cost more than the request on a kept connection.)
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "\n(unreadable)";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
         std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec) + ":" + std::to_string(st.st_ctim.tv_sec) + "." +
         std::to_string(st.st_ctim.tv_nsec);
}

void CloseHandles(std::vector<CURL*>& handles) {
  if (handles.empty()) return;
  SigpipeBlock no_sigpipe;  // closing a TLS connection writes to it; the peer may be gone
  for (CURL* h : handles) curl_easy_cleanup(h);
  handles.clear();
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Kept-open connections: curl keeps a handle's connections open after a transfer, and
// curl_easy_reset keeps them while it sets every option back to its default. So the cache
// holds idle handles; a request takes one (or makes one), sets all of its own options on it,
// and gives it back reset. curl reuses a connection only when its TLS settings (CA file
// included) are those of the new request; the handles are also kept apart by what their CA
// file held, so a rewritten file never meets a connection verified with its old content.

struct ConnectionCache::Impl {
  struct Shelf {
    std::string identity;  // what the CA file held when these handles were used
    std::vector<CURL*> idle;
  };
  static constexpr size_t kMaxIdle = 16;

  std::mutex mu;
  std::map<std::string, Shelf> shelves;  // by CA file ("": the machine's trust store)

  ~Impl() {
    for (auto& [path, shelf] : shelves) CloseHandles(shelf.idle);
  }

  // An idle handle for this CA file as it is now, or nullptr.
  CURL* Take(const std::string& ca_file, const std::string& identity) {
    std::vector<CURL*> stale;
    CURL* h = nullptr;
    {
      std::lock_guard lock(mu);
      Shelf& shelf = shelves[ca_file];
      if (shelf.identity != identity) {
        stale.swap(shelf.idle);
        shelf.identity = identity;
      }
      if (!shelf.idle.empty()) {
        h = shelf.idle.back();
        shelf.idle.pop_back();
      }
    }
    CloseHandles(stale);
    return h;
  }

  void Give(const std::string& ca_file, const std::string& identity, CURL* h) {
    curl_easy_reset(h);
    std::vector<CURL*> surplus;
    {
      std::lock_guard lock(mu);
      Shelf& shelf = shelves[ca_file];
      if (shelf.identity == identity && shelf.idle.size() < kMaxIdle) {
        shelf.idle.push_back(h);
      } else {
        surplus.push_back(h);
      }
    }
    CloseHandles(surplus);
  }
};

ConnectionCache::ConnectionCache() : impl_(std::make_unique<Impl>()) {}
ConnectionCache::~ConnectionCache() = default;

namespace {

// The curl handle of one request: taken from the cache and given back to it, or made for the
// request and closed after it.
class HandleLease {
 public:
  HandleLease(ConnectionCache* cache, const std::string& ca_file)
      : cache_(cache), ca_file_(ca_file) {
    if (cache_ != nullptr) {
      identity_ = FileIdentity(ca_file_);
      handle_ = cache_->impl().Take(ca_file_, identity_);
    }
    if (handle_ == nullptr) handle_ = curl_easy_init();
  }
  ~HandleLease() {
    if (handle_ == nullptr) return;
    if (cache_ != nullptr) {
      cache_->impl().Give(ca_file_, identity_, handle_);
    } else {
      std::vector<CURL*> one{handle_};
      CloseHandles(one);
    }
  }
  HandleLease(const HandleLease&) = delete;
  HandleLease& operator=(const HandleLease&) = delete;

  CURL* get() const { return handle_; }

 private:
  ConnectionCache* cache_;
  const std::string& ca_file_;
  std::string identity_;
  CURL* handle_ = nullptr;
};

}  // namespace

std::optional<std::string> FindHeader(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (utils::EqualFoldAscii(n, name)) return v;
  }
  return std::nullopt;
}

MultipartPart MultipartPart::Field(std::string name, std::string value) {
  MultipartPart p;
  p.name = std::move(name);
  p.value = std::move(value);
  return p;
}

MultipartPart MultipartPart::File(std::string name, std::string path, std::string file_name,
                                  std::string content_type) {
  MultipartPart p;
  p.name = std::move(name);
  p.file_path = std::move(path);
  p.file_name = std::move(file_name);
  p.content_type = std::move(content_type);
  return p;
}

bool RedirectAllowed(RedirectPolicy policy, std::string_view from, std::string_view location) {
  if (policy == RedirectPolicy::kAnyHost) return true;
  const std::string base(from);
  auto origin = OriginOfUrl(base.c_str());
  if (!origin) return false;
  RedirectTarget to = ResolveLocation(base.c_str(), std::string(location), false);
  return RedirectRefusal(policy, *origin,
                         to.code == CURLUE_OK ? std::optional(to.origin) : std::nullopt)
      .empty();
}

ErrorKind KindOf(const utils::Error& error) {
  if (auto* e = error.As<HttpError>()) return e->kind();
  return ErrorKind::kNone;
}

Client::Client(ClientOptions options) : options_(std::move(options)) { GlobalInit(); }

namespace {

// One address that a request asks: the first one, then each redirect's target.
struct Hop {
  std::string url;
  std::string host;
  std::string method;
  bool body = true;         // the request's body goes along (not after a 301, 302 or 303)
  bool credentials = true;  // Authorization, Cookie and basic authentication go along: the
                            // address has the first one's origin
};

// Removes the user information of `url` from `text` (curl quotes addresses in its errors).
void StripUserinfo(std::string& text, std::string_view url) {
  std::string redacted = RedactUrl(url);
  if (redacted == url) return;
  size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  std::string userinfo(url.substr(start, url.size() - redacted.size()));
  for (size_t pos; !userinfo.empty() && (pos = text.find(userinfo)) != std::string::npos;) {
    text.erase(pos, userinfo.size());
  }
}

}  // namespace

utils::Result<Response> Client::Do(const Request& req) const {
  // Everything that can be checked before connecting is checked here.
  if (!IsToken(req.method)) {
    return utils::Fail(RequestError("invalid method \"" + req.method + "\""));
  }
  int bodies = (req.body ? 1 : 0) + (req.form ? 1 : 0) + (req.multipart.empty() ? 0 : 1);
  if (bodies > 1) {
    return utils::Fail(RequestError("a request takes one body: bytes, form or multipart"));
  }
  auto url = ParseUrl(req.url);
  if (!url) return utils::Fail(url.error());
  {
    curl_slist* raw_headers = nullptr;
    auto checked = AddHeaders(req, /*credentials=*/true, &raw_headers);
    curl_slist_free_all(raw_headers);
    if (!checked) return utils::Fail(checked.error());
  }

  // Declared first, so it is given back (or closed) after everything the transfer used.
  HandleLease handle(options_.connections.get(), options_.ca_file);
  if (!handle.get()) return utils::Fail(RequestError("cannot create a curl handle"));
  CURL* c = handle.get();

  Transfer t;
  t.request = &req;
  t.handle = c;
  t.follow_redirects = options_.follow_redirects;
  t.bound = options_.max_answer_bytes;
  utils::UniqueFd download;
  if (!req.download_path.empty()) {
    download = utils::UniqueFd(
        ::open(req.download_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (download.get() < 0) {
      return utils::Fail(
          RequestError("cannot create \"" + req.download_path + "\": " + ErrnoText(errno)));
    }
    t.download = download.get();
  }

  // The body, made once and sent again to a redirect that keeps it (a multipart body's files
  // are read again from their start).
  const std::string& m = req.method;
  const std::string* bytes = nullptr;
  static const std::string kEmpty;
  std::string form_body;
  if (req.form) {
    form_body = EncodeQuery(*req.form);
    bytes = &form_body;
  } else if (req.body) {
    bytes = &*req.body;
  } else if (req.multipart.empty() && (m == "POST" || m == "PUT" || m == "PATCH")) {
    bytes = &kEmpty;  // POST, PUT and PATCH without a body still send "Content-Length: 0"
  }
  const bool has_body = bytes != nullptr || !req.multipart.empty();
  std::vector<std::unique_ptr<FilePartSource>> files;
  CurlPtr<curl_mime> mime;
  if (!req.multipart.empty()) {
    auto built = BuildMultipart(c, req, files);
    if (!built) return utils::Fail(built.error());
    mime = std::move(*built);
  }

  const std::optional<OriginParts> first_origin = OriginOfUrl(req.url.c_str());
  const auto deadline = std::chrono::steady_clock::now() + options_.timeout;
  Hop hop{.url = req.url, .host = url->host, .method = m};
  char error_buffer[CURL_ERROR_SIZE];
  for (int followed = 0;; ++followed) {
    // Every option is set afresh for each address (curl_easy_reset keeps open connections).
    if (followed > 0) curl_easy_reset(c);
    t.NextAnswer();
    error_buffer[0] = '\0';
    curl_slist* raw_headers = nullptr;
    auto headers_status = AddHeaders(req, hop.credentials, &raw_headers);
    CurlPtr<curl_slist> headers(raw_headers);
    if (!headers_status) return utils::Fail(headers_status.error());

    curl_easy_setopt(c, CURLOPT_URL, hop.url.c_str());
    curl_easy_setopt(c, CURLOPT_PATH_AS_IS, req.path_as_is ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    if (!options_.ca_file.empty()) {
      curl_easy_setopt(c, CURLOPT_CAINFO, options_.ca_file.c_str());
      curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    }
    if (options_.proxy == ProxyMode::kDirect || IsLoopbackHost(hop.host)) {
      curl_easy_setopt(c, CURLOPT_PROXY, "");
    }
    curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // Redirects are followed below, judged on curl's reading of each answer.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    if (options_.timeout.count() > 0) {
      // The time limit is the whole request's, redirects included.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                       static_cast<long>(std::max<int64_t>(left.count(), 1)));
    }
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options_.connect_timeout.count()));
    if (options_.low_speed_bytes > 0 && options_.low_speed_window.count() > 0) {
      curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(options_.low_speed_bytes));
      curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME,
                       static_cast<long>(options_.low_speed_window.count()));
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    if (req.basic_auth && hop.credentials) {
      curl_easy_setopt(c, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
      curl_easy_setopt(c, CURLOPT_USERNAME, req.basic_auth->user.c_str());
      curl_easy_setopt(c, CURLOPT_PASSWORD, req.basic_auth->password.c_str());
    }

    // Method and body.
    const std::string& method = hop.method;
    if (hop.body && mime) {
      if (followed > 0) {
        // A redirect that keeps the body: the body is made again, its files read from the start.
        auto rebuilt = BuildMultipart(c, req, files);
        if (!rebuilt) return utils::Fail(rebuilt.error());
        mime = std::move(*rebuilt);
      }
      curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());
      if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (hop.body && bytes) {
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes->size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, bytes->data());
      if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "GET") {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    CURLcode rc;
    {
      SigpipeBlock no_sigpipe;
      rc = curl_easy_perform(c);
    }

    char* effective_raw = nullptr;
    curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective_raw);
    const std::string effective = effective_raw ? effective_raw : hop.url;
    const std::string where = Origin(effective);

    if (t.too_large) {
      std::string text = "answer from " + WithoutQuery(effective) +
                         " is larger than the bound of " + std::to_string(t.bound) + " bytes";
      if (t.announced) text += " (it announces " + std::to_string(*t.announced) + " bytes)";
      return utils::Fail(MakeError(ErrorKind::kTooLarge, std::move(text)));
    }
    if (t.write_errno != 0) {
      return utils::Fail(MakeError(
          ErrorKind::kTransport, "writing the answer from " + where + " to \"" + req.download_path +
                                     "\" failed: " + ErrnoText(t.write_errno)));
    }
    bool cut_by_cap = rc == CURLE_WRITE_ERROR && t.truncated;
    if (rc != CURLE_OK && !cut_by_cap) {
      std::string detail = error_buffer[0] ? std::string(error_buffer) : curl_easy_strerror(rc);
      for (const auto& src : files) {
        if (src->read_errno != 0)
          detail += " (reading the file failed: " + ErrnoText(src->read_errno) + ")";
      }
      // The addresses' user information must not show, even where curl quotes an address.
      StripUserinfo(detail, req.url);
      StripUserinfo(detail, hop.url);
      return utils::Fail(
          MakeError(ErrorKind::kTransport, "request to " + where + " failed: " + detail));
    }

    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    char* location = nullptr;
    if (options_.follow_redirects && status >= 300 && status < 400) {
      curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
    }
    if (location == nullptr || *location == '\0') {
      t.response.status = static_cast<int>(status);
      t.response.body_truncated = t.truncated;
      t.response.effective_url = RedactUrl(effective);
      return std::move(t.response);
    }

    // A redirect, as curl read it: its target is judged, and only then asked.
    const RedirectTarget target = ResolveLocation(effective.c_str(), location, req.path_as_is);
    if (options_.redirects != RedirectPolicy::kAnyHost) {
      auto from = OriginOfUrl(effective.c_str());
      std::string why =
          from ? RedirectRefusal(
                     options_.redirects, *from,
                     target.code == CURLUE_OK ? std::optional(target.origin) : std::nullopt)
               : "a redirect from an address that does not parse, which is not followed";
      if (!why.empty()) {
        std::string answered = std::to_string(status);
        if (!t.response.reason.empty()) answered += " " + t.response.reason;
        return utils::Fail(MakeError(ErrorKind::kRedirect,
                                     "request to " + where + " answered " + answered + ", " + why));
      }
    }
    if (options_.max_redirects >= 0 && followed >= options_.max_redirects) {
      return utils::Fail(
          MakeError(ErrorKind::kTransport, "request to " + where + " failed: Maximum (" +
                                               std::to_string(options_.max_redirects) +
                                               ") redirects followed"));
    }
    if (target.code != CURLUE_OK) {
      return utils::Fail(MakeError(ErrorKind::kTransport,
                                   "request to " + where +
                                       " failed: The redirect target URL could not be parsed: " +
                                       curl_url_strerror(target.code)));
    }
    const std::string& scheme = target.origin.scheme;
    if (scheme != "http" && scheme != "https") {
      return utils::Fail(MakeError(ErrorKind::kTransport,
                                   "request to " + Origin(target.url) +
                                       " failed: redirect to a scheme other than http or https "
                                       "refused: Protocol \"" +
                                       scheme + "\" not supported or disabled in libcurl"));
    }

    // 301, 302 and 303 drop the body, and a POST becomes a GET; every other method is kept.
    if ((status == 301 || status == 302 || status == 303) && has_body && hop.body) {
      hop.body = false;
      if (hop.method == "POST") hop.method = "GET";
    }
    // Credentials go only to the first request's origin.
    hop.credentials = first_origin && target.origin == *first_origin;
    hop.url = hop.credentials ? target.url : WithoutUserinfo(target.url);
    hop.host = target.origin.host;
  }
}

}  // namespace httpclient

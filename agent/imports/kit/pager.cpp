#include "agent/imports/kit/pager.h"

#include <curl/curl.h>

#include <memory>
#include <set>
#include <utility>

#include "agent/utils/logs.h"
#include "base/httpclient/encoding.h"

namespace kit {

using utils::Error;
using utils::Fail;
using utils::Result;
using utils::Status;

namespace {

// The guard every walk shares: what it has seen and how many pages it read.
class Guard {
 public:
  explicit Guard(const Paging& paging) : paging_(paging) {}

  // Whether `seen` was met before; remembers it. A repeat is recorded as the walk's warning.
  bool Repeated(const std::string& seen) {
    if (seen_.insert(seen).second) return false;
    utils::AddLog(
        "Paging of " + paging_.name + " stopped: the product repeated a page it had already sent",
        utils::LogLevel::Warning);
    return true;
  }

  // Counts one more page; fails when the walk would pass its bound.
  Status Next() {
    if (pages_ >= paging_.max_pages) {
      return Fail("paging of " + paging_.name + " did not end after " +
                  std::to_string(paging_.max_pages) + " pages");
    }
    ++pages_;
    return {};
  }

  Error Wrap(const Error& cause) const {
    return utils::Wrapf("paging of " + paging_.name + ": ", cause);
  }

 private:
  const Paging& paging_;
  std::set<std::string, std::less<>> seen_;
  int pages_ = 0;
};

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;

std::string UrlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  std::string out;
  if (curl_url_get(u, part, &text, flags) == CURLUE_OK && text != nullptr) out = text;
  curl_free(text);
  return out;
}

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// "scheme://host:port", the port written out also when it is the scheme's default.
std::string Origin(CURLU* u) {
  return Lower(UrlPart(u, CURLUPART_SCHEME)) + "://" + Lower(UrlPart(u, CURLUPART_HOST)) + ":" +
         UrlPart(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
}

}  // namespace

Result<std::string> ResolveLink(std::string_view api_url, std::string_view link) {
  UrlPtr api(curl_url());
  UrlPtr next(curl_url());
  if (!api || !next) return Fail("out of memory");
  std::string api_text(api_url);
  CURLUcode rc = curl_url_set(api.get(), CURLUPART_URL, api_text.c_str(), 0);
  if (rc != CURLUE_OK) {
    return Fail("the API address \"" + httpclient::RedactUrl(api_text) +
                "\" cannot be read: " + curl_url_strerror(rc));
  }
  // Set the API address first, so that a relative link is resolved against it.
  rc = curl_url_set(next.get(), CURLUPART_URL, api_text.c_str(), 0);
  std::string link_text(link);
  if (rc == CURLUE_OK) rc = curl_url_set(next.get(), CURLUPART_URL, link_text.c_str(), 0);
  if (rc != CURLUE_OK) {
    return Fail("the next link \"" + httpclient::RedactUrl(link_text) +
                "\" cannot be read: " + curl_url_strerror(rc));
  }
  std::string want = Origin(api.get());
  std::string got = Origin(next.get());
  if (got != want) return Fail("the next link leads to " + got + ", not to " + want);
  // One spelling per address, so that a link back to a page is seen as a repeat: the host in
  // lower case and a default port left out.
  curl_url_set(next.get(), CURLUPART_HOST, Lower(UrlPart(next.get(), CURLUPART_HOST)).c_str(), 0);
  return UrlPart(next.get(), CURLUPART_URL, CURLU_NO_DEFAULT_PORT);
}

Status WalkCursor(const Paging& paging, const CursorFetch& fetch) {
  Guard guard(paging);
  std::string cursor;
  for (;;) {
    if (auto st = guard.Next(); !st) return st;
    auto next = fetch(cursor);
    if (!next) return Fail(next.error());
    if (next->empty() || guard.Repeated(*next)) return {};
    cursor = std::move(*next);
  }
}

Status WalkLinks(const Paging& paging, std::string_view api_url, const std::string& first_url,
                 const LinkFetch& fetch) {
  Guard guard(paging);
  std::string url = first_url;
  // Remember the first address in the form resolved links take, so a link back to it is a repeat.
  auto first = ResolveLink(api_url, first_url);
  guard.Repeated(first ? *first : first_url);
  for (;;) {
    if (auto st = guard.Next(); !st) return st;
    auto link = fetch(url);
    if (!link) return Fail(link.error());
    if (link->empty()) return {};
    auto resolved = ResolveLink(api_url, *link);
    if (!resolved) return Fail(guard.Wrap(resolved.error()));
    if (guard.Repeated(*resolved)) return {};
    url = std::move(*resolved);
  }
}

Status WalkPages(const Paging& paging, int64_t first_page, const PageFetch& fetch,
                 const PageUse& use) {
  Guard guard(paging);
  for (int64_t n = first_page;; ++n) {
    if (auto st = guard.Next(); !st) return st;
    auto page = fetch(n);
    if (!page) return Fail(page.error());
    if (!page->key.empty() && guard.Repeated(page->key)) return {};
    if (auto st = use(); !st) return st;
    if (page->last || page->items == 0) return {};
  }
}

Status WalkOffsets(const Paging& paging, int64_t limit, const OffsetFetch& fetch,
                   const PageUse& use) {
  Guard guard(paging);
  if (limit < 1) return Fail(guard.Wrap(Error("the page size must be at least 1")));
  for (int64_t offset = 0;; offset += limit) {
    if (auto st = guard.Next(); !st) return st;
    auto page = fetch(offset);
    if (!page) return Fail(page.error());
    if (!page->key.empty() && guard.Repeated(page->key)) return {};
    if (auto st = use(); !st) return st;
    if (page->items == 0 || offset + limit >= page->total) return {};
  }
}

}  // namespace kit

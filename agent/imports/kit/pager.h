// Walks over paged lists, one small walker per paging style. The importer supplies the fetch
// of one page (the request and the decoding); the walker decides which page comes next and
// when the list ends, and guards every walk the same way:
//
// - a cursor, link or page that the product already sent ends the walk with the warning
//   "Paging of <name> stopped: the product repeated a page it had already sent" (AddLog), and
//   the walk succeeds with what it read;
// - a walk that would read more than `max_pages` pages fails with
//   "paging of <name> did not end after <max_pages> pages".
//
// An error of a fetch or use callback ends the walk and is returned unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace kit {

inline constexpr int kMaxPages = 100000;

// What every walk is told.
struct Paging {
  std::string name;  // what is listed, for the warning and the error ("tasks", a path)
  int max_pages = kMaxPages;
};

// Cursor or page token. `fetch` reads one page: the first with an empty cursor, every later one
// with the cursor the page before returned. It returns the next page's cursor, or an empty text
// when the answer has none (absent, null or empty), which ends the list.
using CursorFetch = std::function<utils::Result<std::string>(const std::string& cursor)>;
utils::Status WalkCursor(const Paging& paging, const CursorFetch& fetch);

// Next link. `fetch` reads the page at an address (`first_url` first) and returns the page's
// next link, or an empty text when there is none. A link is resolved against `api_url`
// (ResolveLink) and followed only on the API's scheme, host and port; a link elsewhere ends the
// walk with an error, so that no request carries the credentials to another server.
using LinkFetch = std::function<utils::Result<std::string>(const std::string& url)>;
utils::Status WalkLinks(const Paging& paging, std::string_view api_url,
                        const std::string& first_url, const LinkFetch& fetch);

// `link` (absolute, or relative as in an HTML page) resolved against `api_url`. Fails with
// "the next link leads to <origin>, not to <API origin>" when the result has another scheme,
// host or port than `api_url` (default ports count as written), and names the fault when
// either address cannot be read.
utils::Result<std::string> ResolveLink(std::string_view api_url, std::string_view link);

// What a page of a numbered or offset walk tells the walker. `key` tells the page apart from
// the others (the ids of its first and last record, say); a page whose key an earlier page had
// ends the walk as a repeat. An empty key is not checked. Keys are kept for the whole walk, so
// keep them short.
struct Page {
  std::size_t items = 0;  // records on the page; an empty page ends the walk
  bool last = false;      // the product says there is no further page
  std::string key;
};
struct OffsetPage {
  std::size_t items = 0;  // records on the page; an empty page ends the walk
  int64_t total = 0;      // how many records the product says the list holds
  std::string key;
};

// `fetch` asks for a page and decodes it, keeping its records aside; `use` then takes the
// records of the page just fetched. `use` is called for every page that is no repeat, before
// the walker looks at whether the list ends.
using PageUse = std::function<utils::Status()>;

// Page number: `first_page`, then one more each time, until a page says it is the last or
// holds no records.
using PageFetch = std::function<utils::Result<Page>(int64_t page)>;
utils::Status WalkPages(const Paging& paging, int64_t first_page, const PageFetch& fetch,
                        const PageUse& use);

// Offset and total: offsets 0, `limit`, 2 × `limit`, ... (whatever a page held), until a page
// holds no records or the next offset reaches the page's total.
using OffsetFetch = std::function<utils::Result<OffsetPage>(int64_t offset)>;
utils::Status WalkOffsets(const Paging& paging, int64_t limit, const OffsetFetch& fetch,
                          const PageUse& use);

}  // namespace kit

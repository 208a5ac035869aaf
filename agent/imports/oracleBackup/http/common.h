// The OCI importer's fetch layer: a paged list operation walked over every compartment of the
// run, at most eight compartments at a time, with a 200 ms pause after each page (slot held);
// compartments answering "NotAuthorizedOrNotFound" are skipped, and the records of every other
// compartment come back together with the first error recorded. Also the sequential walk of a
// list that takes no compartment.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/imports/kit/pager.h"
#include "base/error/error.h"
#include "base/utils/clock.h"
#include "base/utils/task_group.h"

namespace oracleBackup::http {

inline constexpr std::chrono::milliseconds kPagePause{200};
inline constexpr int kMaxConcurrency = 8;

template <class T>
struct PageResult {
  std::vector<T> items;
  std::string next;  // empty: last page
};

class Client {
 public:
  void SetCompartments(std::vector<std::string> compartmentIds) {
    compartments_ = std::move(compartmentIds);
  }
  const std::vector<std::string>& compartments() const { return compartments_; }

 private:
  std::vector<std::string> compartments_;
};

inline Client NewClient() { return Client(); }

template <class T>
using CompartmentFetch =
    std::function<utils::Result<PageResult<T>>(const std::string& compartmentId, const std::string& page)>;
template <class T>
using PageFetch = std::function<utils::Result<PageResult<T>>(const std::string& page)>;

// The records of all compartments, and the first error recorded in time (or none). `what`
// names the list in the pager's repeated-token warning.
template <class T>
std::pair<std::vector<T>, utils::Status> FetchData(const Client& client, const CompartmentFetch<T>& fetchFn,
                                                   const std::string& what = "OCI list",
                                                   utils::Sleeper* sleeper = nullptr) {
  if (client.compartments().empty()) return {{}, utils::Fail("no compartments set")};
  utils::Sleeper& sleep = sleeper ? *sleeper : utils::GlobalSleeper();
  std::mutex mu;
  std::vector<T> items;
  std::optional<utils::Error> first;
  {
    utils::TaskGroup group(std::min<int>(static_cast<int>(client.compartments().size()), kMaxConcurrency));
    for (const std::string& id : client.compartments()) {
      group.Go([&, id]() -> utils::Status {
        std::vector<T> mine;
        auto walked = kit::WalkCursor({.name = what}, [&](const std::string& page) -> utils::Result<std::string> {
          auto r = fetchFn(id, page);
          if (!r) return utils::Fail(r.error());
          std::move(r->items.begin(), r->items.end(), std::back_inserter(mine));
          sleep.Sleep(kPagePause);
          return r->next;
        });
        if (!walked) {
          if (walked.error().Text().find("NotAuthorizedOrNotFound") != std::string::npos) return {};
          std::lock_guard lock(mu);
          if (!first) first = utils::Wrapf("error fetching data for compartment " + id + ": ", walked.error());
          return {};
        }
        std::lock_guard lock(mu);
        std::move(mine.begin(), mine.end(), std::back_inserter(items));
        return {};
      });
    }
    std::ignore = group.Wait();
  }
  if (first) return {std::move(items), utils::Fail(*first)};
  return {std::move(items), {}};
}

// All records of a list without compartment; on an error none, only "error fetching data: %w".
template <class T>
utils::Result<std::vector<T>> FetchDataWithoutCompartment(const PageFetch<T>& fetchFn,
                                                          const std::string& what = "OCI list",
                                                          utils::Sleeper* sleeper = nullptr) {
  utils::Sleeper& sleep = sleeper ? *sleeper : utils::GlobalSleeper();
  std::vector<T> items;
  bool first = true;
  auto walked = kit::WalkCursor({.name = what}, [&](const std::string& page) -> utils::Result<std::string> {
    if (!first) sleep.Sleep(kPagePause);
    first = false;
    auto r = fetchFn(page);
    if (!r) return utils::Fail(r.error());
    std::move(r->items.begin(), r->items.end(), std::back_inserter(items));
    return r->next;
  });
  if (!walked) return utils::Fail(utils::Wrapf("error fetching data: ", walked.error()));
  return items;
}

}  // namespace oracleBackup::http

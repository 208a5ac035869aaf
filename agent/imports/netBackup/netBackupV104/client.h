// The NetBackup primary server's REST API: login with user name and password, authorised GETs
// with the token renewed when it has run out, and the two paged listing forms.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/imports/kit/own_client.h"
#include "agent/imports/kit/pager.h"
#include "agent/imports/kit/token_source.h"
#include "agent/imports/netBackup/netBackupV104/timings.h"
#include "agent/imports/netBackup/netBackupV104/types.h"
#include "agent/utils/location_error.h"
#include "base/error/error.h"
#include "base/httpclient/encoding.h"
#include "base/json/json.h"

namespace netBackupV104 {

inline constexpr char kContentType[] = "application/vnd.netbackup+json;version=1.0";
inline constexpr int kPageLimit = 100;
inline constexpr std::chrono::milliseconds kPause{200};

// What a listing learnt from one decoded page.
struct PageFacts {
  std::size_t items = 0;
  std::string key;  // tells the page apart from the others (first and last id)
};

class NetBackupClient {
 public:
  // `options` carries the time limit and, in tests, the CA file.
  explicit NetBackupClient(Config config, kit::OwnClientOptions options = {});
  NetBackupClient(const NetBackupClient&) = delete;
  NetBackupClient& operator=(const NetBackupClient&) = delete;

  // Logs in now (the first request of a run).
  utils::Status MakeRequestLogin();

  // One authorised GET of ApiUrl + path + "?" + the query; the body of a 200 answer.
  utils::Result<std::string> Get(std::string_view path, const httpclient::Values& query = {});

  // A cursor-paged listing that turns into an offset-paged one when the server counts
  // (`decode` keeps a page's records aside, `use` takes them). Decode errors come back located,
  // with the page body as debug data; other errors as they came.
  using Decode = std::function<utils::Result<PageFacts>(const json::Value& page,
                                                        const std::string& body)>;
  using Use = std::function<utils::Status()>;
  utils::Status WalkList(const std::string& path, httpclient::Values query, const Decode& decode,
                         const Use& use);

  // The whole "data" list of a cursor-paged listing.
  template <class Item>
  utils::Result<std::vector<Item>> List(const std::string& path, httpclient::Values query = {});

  // GETs sent (answered or not), for the benchmark.
  std::size_t Requests() const { return requests_.load(); }

  // The most pages one listing may take before it fails (tests lower it).
  void SetPageBound(int pages) { page_bound_ = pages; }

  // Listings add their requests' and decoding's time to `times` (the benchmark's).
  void SetTimes(RunTimes* times) { times_ = times; }

 private:
  utils::Result<kit::Token> Login();
  utils::Status OffsetWalk(const std::string& path, httpclient::Values& query,
                           const Decode& decode, const Use& use);

  Config config_;
  kit::OwnClient http_;
  kit::TokenSource tokens_;
  std::atomic<std::size_t> requests_{0};
  int page_bound_ = kit::kMaxPages;
  RunTimes* times_ = nullptr;
};

// The decoded "data" list of one page.
template <class Item>
struct listPage {
  std::vector<Item> Data;
  static constexpr auto JsonFields() { return std::make_tuple(json::Field("data", &listPage::Data)); }
};

template <class Item>
utils::Result<std::vector<Item>> NetBackupClient::List(const std::string& path,
                                                       httpclient::Values query) {
  std::vector<Item> out;
  listPage<Item> pending;
  auto st = WalkList(
      path, std::move(query),
      [&](const json::Value& page, const std::string& body) -> utils::Result<PageFacts> {
        pending.Data.clear();
        if (auto d = json::FromValue(page, pending); !d) {
          return utils::Fail(utils::WrapErrWithDebug(d.error(), body));
        }
        PageFacts facts{pending.Data.size(), {}};
        if (!pending.Data.empty()) {
          facts.key = pending.Data.front().Id + "/" + pending.Data.back().Id + "/" +
                      std::to_string(pending.Data.size());
        }
        return facts;
      },
      [&]() -> utils::Status {
        if (out.empty()) {
          out = std::move(pending.Data);
        } else {
          out.insert(out.end(), std::make_move_iterator(pending.Data.begin()),
                     std::make_move_iterator(pending.Data.end()));
        }
        pending.Data.clear();
        return {};
      });
  if (!st) return utils::Fail(st.error());
  return out;
}

}  // namespace netBackupV104

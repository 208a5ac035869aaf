/*
 * Carries one command text to the server in a single POST and gives back the reply's body
 * unparsed. GetClient builds the client with the default options, and the constructor just stores
 * its arguments, so nothing is sent until makeRequestPost runs. That method is const and makes its
 * HTTP client anew, so commands sent through one client share its settings but no connection.
 */
#include "agent/imports/IBMStorageProtect/IBMStorageProtectV8122/client.h"

#include <chrono>
#include <utility>

#include "agent/imports/kit/dates.h"
#include "agent/imports/kit/status_error.h"
#include "agent/utils/redact.h"
#include "base/httpclient/client.h"

namespace IBMStorageProtectV8122 {

IBMStorageProtectClient::IBMStorageProtectClient(Config config, kit::OwnClientOptions options)
    : config_(std::move(config)), options_(std::move(options)) {}

kit::OwnClientOptions IBMStorageProtectClient::DefaultOptions() {
  // One limit for the whole exchange and none shorter, connecting included.
  return kit::OwnClientOptions{.timeout = std::chrono::seconds(600),
                               .connect_timeout = std::chrono::seconds(600)};
}

utils::Result<std::string> IBMStorageProtectClient::makeRequestPost(std::string_view path,
                                                                    std::string_view body) const {
  // A client of its own for every command.
  const kit::OwnClient http(options_);
  httpclient::Request request{.method = "POST",
                              .url = config_.ApiUrl + "/oc/api" + std::string(path)};
  request.headers = {
      {"Content-Type", "text/plain"}, {"Accept", "application/json"}, {"OC-API-VERSION", "1.0"}};
  request.basic_auth = httpclient::BasicAuth{config_.Username, config_.Password};
  // A server or a gateway that echoes the request must not show the Authorization value.
  utils::AddBasicSecret(config_.Username, config_.Password);
  request.body = std::string(body);

  auto answer = http.Do(request);
  if (!answer) return utils::Fail(answer.error());
  // Other 2xx codes are errors too: a 204, for instance, brings no rows to read.
  if (answer->status != 200 && answer->status != 201) {
    std::string text = "status: " + kit::StatusLine(answer->status, answer->reason) +
                       ". path: " + std::string(path) +
                       ". response body: " + utils::CutQuote(answer->body) +
                       ". request body: " + std::string(body);
    // The text already holds its own cut copy of the body, so the body itself can be moved into
    // the error here, but not before the text is built.
    return utils::Fail(kit::StatusErrorWithText(std::move(text), answer->status, answer->reason,
                                                std::move(answer->body), request.url));
  }
  return std::move(answer->body);
}

std::unique_ptr<IBMStorageProtectClient> GetClient(Config config) {
  return std::make_unique<IBMStorageProtectClient>(std::move(config));
}

// The offset is dropped, not applied: "2024-05-01T10:00:00+02:00" becomes "2024-05-01 10:00:00",
// not 08:00:00.
utils::Result<std::string> convertDateToApiFormat(std::string_view date) {
  return kit::ToForm(date, kit::DateForm::DateTime);
}

}  // namespace IBMStorageProtectV8122

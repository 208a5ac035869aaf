#include "testsupport/importer/hostile.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace importertest {

std::vector<std::string> Leaks(const Harness& h, const Outcome& out,
                               const std::vector<std::string>& secrets) {
  std::vector<std::string> leaks;
  for (size_t i = 0; i < secrets.size(); ++i) {
    if (secrets[i].empty()) {
      ADD_FAILURE() << "secret #" << i << " is empty: nothing to look for";
      continue;
    }
    for (const auto& place : h.WhereMentioned(out, secrets[i])) {
      leaks.push_back("secret #" + std::to_string(i) + " in " + place);
    }
  }
  return leaks;
}

int ReportCount(const Outcome& out) {
  int reports = 0;
  for (const auto& r : out.hub) reports += r.call == hub::Call::kLogs ? 1 : 0;
  return reports;
}

std::string BasicValue(std::string_view user, std::string_view password) {
  std::string pair = std::string(user) + ":" + std::string(password);
  std::string out(4 * ((pair.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(pair.data()),
                          static_cast<int>(pair.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

repositories::ToolSetting AddConnection(const Harness& h, const std::string& name,
                                        const std::string& connection_id) {
  const auto& first = h.Connection();
  auto id = repositories::AddToolSetting(name, first.TenantId, first.AgentId, connection_id,
                                         first.Tool, first.Version, "{}");
  if (!id) {
    ADD_FAILURE() << "the second connection could not be stored: " << id.error().Text();
    return {};
  }
  auto stored = repositories::GetToolSettingsById(*id);
  if (!stored) {
    ADD_FAILURE() << "the second connection could not be read: " << stored.error().Text();
    return {};
  }
  return *stored;
}

}  // namespace importertest

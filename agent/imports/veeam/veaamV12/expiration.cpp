#include "agent/imports/veeam/veaamV12/expiration.h"

#include <charconv>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>
#include <pugixml.hpp>

namespace veeamV12 {
namespace {

constexpr int retentionDaily = 1;
constexpr int shortTermDaily = 2;
constexpr int shortTermMonthly = 3;

// Calendar additions beyond this many days or months would leave the years a date can hold;
// such a retention is taken as none.
constexpr long kMaxDays = 3'650'000;
constexpr long kMaxMonths = 120'000;

// Parses `text`; a text without any element gives no document. pugixml reads no DTD and
// fetches nothing.
utils::Result<bool> parse(pugi::xml_document& doc, std::string_view text) {
  pugi::xml_parse_result r = doc.load_buffer(text.data(), text.size(), pugi::parse_default);
  if (r.status == pugi::status_no_document_element) return false;
  if (!r) return utils::Fail(std::string(r.description()));
  return true;
}

// The character data of an element up to its first child element.
std::string elementText(const pugi::xml_node& node) {
  std::string text;
  for (pugi::xml_node child : node.children()) {
    if (child.type() == pugi::node_element) break;
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
      text += child.value();
    }
  }
  return text;
}

// The first element at `path` in document order.
pugi::xml_node find(const pugi::xml_node& root, const char* path) {
  return root.select_node(path).node();
}

// A signed decimal integer, no blanks.
utils::Result<int> integer(std::string_view name, const std::string& text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  bool ok = !digits.empty();
  for (char c : digits) ok = ok && c >= '0' && c <= '9';
  if (!ok) {
    return utils::Fail(fmt::format("{}: invalid integer \"{}\"", name, utils::CutQuote(text)));
  }
  std::string_view number = text.front() == '+' ? std::string_view(text).substr(1) : text;
  int value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size()) {
    return utils::Fail(fmt::format("{}: integer \"{}\" out of range", name, utils::CutQuote(text)));
  }
  return value;
}

Expiration none(const utils::Time& creation) { return Expiration{creation, false}; }

Expiration plusDays(const utils::Time& creation, long days) {
  if (std::labs(days) > kMaxDays) return none(creation);
  return Expiration{creation.AddDate(0, 0, static_cast<int>(days)), true};
}

Expiration plusMonths(const utils::Time& creation, long months) {
  if (std::labs(months) > kMaxMonths) return none(creation);
  return Expiration{creation.AddDate(0, static_cast<int>(months), 0), true};
}

}  // namespace

utils::Result<Expiration> calculateExpirationTime(std::string_view options,
                                                  const utils::Time& creation, bool isFull,
                                                  const MediaPoolExpiration& mediaPool) {
  pugi::xml_document doc;
  auto parsed = parse(doc, options);
  if (!parsed) return utils::Fail(parsed.error());
  if (!*parsed) return none(creation);

  // The media pool that a tape session wrote to.
  if (pugi::xml_node tape = find(doc, "//JobOptionsRoot/TapeJobBackupOptions")) {
    pugi::xml_node pool = tape.child(isFull ? "TapeFullMediaPoolId" : "TapeIncrementalMediaPoolId");
    if (pool) return mediaPool(elementText(pool), creation);
  }

  pugi::xml_node shortTerm = find(doc, "//JobOptionsRoot/ShortTermRetention");
  pugi::xml_node shortTermUnit = find(doc, "//JobOptionsRoot/ShortTermRetentionUnit");
  if (shortTerm && shortTermUnit) {
    auto unit = integer("ShortTermRetentionUnit", elementText(shortTermUnit));
    if (!unit) return utils::Fail(unit.error());
    auto retention = integer("ShortTermRetention", elementText(shortTerm));
    if (!retention) return utils::Fail(retention.error());
    if (*unit == shortTermMonthly) return plusMonths(creation, *retention);
    if (*unit == shortTermDaily) return plusDays(creation, *retention);
  }

  if (pugi::xml_node type = find(doc, "//JobOptionsRoot/RetentionType")) {
    auto retentionType = integer("RetentionType", elementText(type));
    if (!retentionType) return utils::Fail(retentionType.error());
    const char* path = *retentionType == retentionDaily ? "//JobOptionsRoot/RetainDaysToKeep"
                                                        : "//JobOptionsRoot/RetainCycles";
    pugi::xml_node keep = find(doc, path);
    if (!keep) return none(creation);
    auto days = integer("", elementText(keep));
    if (!days) return none(creation);
    return plusDays(creation, *days);
  }
  return none(creation);
}

utils::Result<Expiration> mediaPoolExpirationByOptions(std::string_view poolOptions,
                                                       const utils::Time& creation) {
  pugi::xml_document doc;
  auto parsed = parse(doc, poolOptions);
  if (!parsed) return utils::Fail(parsed.error());
  if (!*parsed) return none(creation);

  pugi::xml_node retention = find(doc, "//MediaPoolOptions/OverwriteRetention");
  if (!retention || elementText(retention) != "Period") return none(creation);
  pugi::xml_node type = find(doc, "//MediaPoolOptions/OverwritePeriod/Type");
  pugi::xml_node value = find(doc, "//MediaPoolOptions/OverwritePeriod/Value");
  if (!type || !value) return none(creation);
  auto n = integer("OverwritePeriod/Value", elementText(value));
  if (!n) return utils::Fail(n.error());
  const std::string unit = elementText(type);
  if (unit == "Days") return plusDays(creation, *n);
  if (unit == "Weeks") return plusDays(creation, 7L * *n);
  if (unit == "Months") return plusMonths(creation, *n);
  return none(creation);
}

}  // namespace veeamV12

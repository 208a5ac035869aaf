#include <type_traits>

#include <fmt/format.h>

#include "agent/sqlDrivers/driver/driver.h"

namespace driver {

std::string KindName(const Field& field) {
  switch (field.index()) {
    case 0:
      return "string";
    case 1:
      return "int";
    case 2:
      return "int64";
    case 3:
      return "bool";
    default:
      return "float64";
  }
}

Record& Record::Set(std::string name, Field value) {
  for (auto& [n, v] : fields_) {
    if (n == name) {
      v = std::move(value);
      return *this;
    }
  }
  fields_.emplace_back(std::move(name), std::move(value));
  return *this;
}

const Field* Record::Find(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (n == name) return &v;
  }
  return nullptr;
}

std::string Config::KindName() const {
  if (std::holds_alternative<std::monostate>(value_)) return "invalid";
  if (std::holds_alternative<Record>(value_)) return "struct";
  return driver::KindName(std::get<Field>(value_));
}

utils::Result<const Record*> RecordOf(const Config& config) {
  if (const Record* r = config.AsRecord()) return r;
  return utils::Fail(fmt::format("config must be a struct, got {}", config.KindName()));
}

namespace {

template <typename T>
utils::Result<T> TypedField(const Record& record, std::string_view name, std::string_view kind) {
  const Field* f = record.Find(name);
  if (f == nullptr) return utils::Fail(fmt::format("field {} not found in config", name));
  if (const T* v = std::get_if<T>(f)) return *v;
  return utils::Fail(fmt::format("field {} must be of type {}, got {}", name, kind, KindName(*f)));
}

}  // namespace

utils::Result<std::string> TextField(const Record& record, std::string_view name) {
  return TypedField<std::string>(record, name, "string");
}

utils::Result<int> IntField(const Record& record, std::string_view name) {
  return TypedField<int>(record, name, "int");
}

utils::Result<bool> BoolField(const Record& record, std::string_view name) {
  return TypedField<bool>(record, name, "bool");
}

utils::Status ReadFields(const Config& config, std::initializer_list<FieldTarget> fields) {
  auto rec = RecordOf(config);
  if (!rec) return utils::Fail(rec.error());
  for (const FieldTarget& f : fields) {
    utils::Status st = std::visit(
        [&](auto* target) -> utils::Status {
          using T = std::remove_pointer_t<decltype(target)>;
          utils::Result<T> value;
          if constexpr (std::is_same_v<T, std::string>) {
            value = TextField(**rec, f.name);
          } else if constexpr (std::is_same_v<T, int>) {
            value = IntField(**rec, f.name);
          } else {
            value = BoolField(**rec, f.name);
          }
          if (!value) return utils::Fail(value.error());
          *target = std::move(*value);
          return {};
        },
        f.target);
    if (!st) return st;
  }
  return {};
}

}  // namespace driver

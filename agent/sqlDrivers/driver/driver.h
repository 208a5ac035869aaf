// The database driver interface that the database-reading importers use, with the
// configuration record handed to `Setup` and the typed rows handed to a row handler.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error/error.h"

namespace driver {

// Names of the two drivers, as `Get` and `Build` take them.
struct SQLDrivers {
  static constexpr std::string_view MSSQL = "mssql";
  static constexpr std::string_view POSTGRES = "postgres";
};

// ---------------------------------------------------------------------------------------------
// Configuration

// One field value of a configuration record. The kinds are named "string", "int", "int64",
// "bool" and "float64" in error texts.
using Field = std::variant<std::string, int, std::int64_t, bool, double>;

std::string KindName(const Field& field);

// A configuration record: named fields in declaration order. The drivers read the fields they
// need by name and kind and ignore all others, so an importer hands its own record as it is:
//   driver::Record{{"DatabaseHost", cfg.DatabaseHost}, {"DatabasePort", cfg.DatabasePort}, ...}
class Record {
 public:
  Record() = default;
  Record(std::initializer_list<std::pair<std::string, Field>> fields) : fields_(fields) {}

  Record& Set(std::string name, Field value);
  // The field of that name (names compare exactly), or nullptr.
  const Field* Find(std::string_view name) const;
  const std::vector<std::pair<std::string, Field>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, Field>> fields_;
};

// What is handed to `Setup`: a record, or by mistake a plain value or nothing at all.
class Config {
 public:
  Config() = default;                                   // nothing given: kind "invalid"
  Config(Record record) : value_(std::move(record)) {}  // NOLINT: a record is a config
  static Config Of(Field value) {
    Config c;
    c.value_ = std::move(value);
    return c;
  }

  const Record* AsRecord() const { return std::get_if<Record>(&value_); }
  // "struct" for a record, "invalid" for nothing, else the field kind's name.
  std::string KindName() const;

 private:
  std::variant<std::monostate, Record, Field> value_;
};

// Field readers for the drivers' `Setup`. Errors: "config must be a struct, got %v",
// "field %s not found in config", "field %s must be of type %v, got %v".
utils::Result<const Record*> RecordOf(const Config& config);
utils::Result<std::string> TextField(const Record& record, std::string_view name);
utils::Result<int> IntField(const Record& record, std::string_view name);
utils::Result<bool> BoolField(const Record& record, std::string_view name);

// Where a driver's `Setup` puts one named field of its config.
struct FieldTarget {
  std::string_view name;
  std::variant<std::string*, int*, bool*> target;
};
// Reads every named field of a config record into its target, in order; the first error wins,
// and the targets read before it keep their new values.
utils::Status ReadFields(const Config& config, std::initializer_list<FieldTarget> fields);

// ---------------------------------------------------------------------------------------------
// Values

// A point in time read from a database. A column without a time zone (SQL Server datetime,
// datetime2; PostgreSQL timestamp) gives its stored clock reading as it stands, counted as if
// it were UTC; a column with a zone (datetimeoffset, timestamptz) gives the instant in UTC.
using Time = std::chrono::sys_time<std::chrono::microseconds>;
using Bytes = std::vector<std::uint8_t>;

// A column value of a result row, or a value bound to a placeholder. std::monostate is NULL.
// Whole numbers of every width arrive as int64, exact decimals (numeric, decimal, money) as
// their decimal text, floating-point numbers as double.
using Value = std::variant<std::monostate, bool, std::int64_t, double, std::string, Bytes, Time>;
inline constexpr std::monostate Null{};

// "NULL", "bool", "int64", "float64", "text", "bytes" or "time".
std::string_view TypeName(const Value& value);

// ---------------------------------------------------------------------------------------------
// Rows

// One value read into a destination of the handler's choice. NULL fails except into
// std::optional (which becomes empty) or Value; numbers must fit the destination (a negative
// value never fits an unsigned one); text that holds a number is read as one; bool reads from
// bool, 0/1 and the usual true/false texts.
utils::Status ScanValue(const Value& src, std::string& dst);
utils::Status ScanValue(const Value& src, bool& dst);
utils::Status ScanValue(const Value& src, std::int16_t& dst);
utils::Status ScanValue(const Value& src, std::int32_t& dst);
utils::Status ScanValue(const Value& src, std::int64_t& dst);
utils::Status ScanValue(const Value& src, std::uint8_t& dst);
utils::Status ScanValue(const Value& src, std::uint16_t& dst);
utils::Status ScanValue(const Value& src, std::uint32_t& dst);
utils::Status ScanValue(const Value& src, std::uint64_t& dst);
utils::Status ScanValue(const Value& src, double& dst);
utils::Status ScanValue(const Value& src, Time& dst);
utils::Status ScanValue(const Value& src, Bytes& dst);
utils::Status ScanValue(const Value& src, Value& dst);

template <typename T>
utils::Status ScanValue(const Value& src, std::optional<T>& dst) {
  if (std::holds_alternative<std::monostate>(src)) {
    dst.reset();
    return {};
  }
  T value{};
  if (auto st = ScanValue(src, value); !st) return st;
  dst = std::move(value);
  return {};
}

// The rows of one result, read whole from the server before the handler sees them, so a
// handler may run further queries on the same driver. `Err` is the error that ended the
// reading early (the rows before it are still there); `Query` returns it after the handler.
class Rows {
 public:
  Rows() = default;
  Rows(std::vector<std::string> columns, std::vector<std::vector<Value>> rows,
       utils::Error err = {})
      : columns_(std::move(columns)), rows_(std::move(rows)), err_(std::move(err)) {}

  const std::vector<std::string>& Columns() const { return columns_; }
  // Advances to the next row; false when there is none.
  bool Next();
  // The value of a column of the current row (nullptr before the first Next, after the last
  // row, or past the last column).
  const Value* Get(std::size_t column) const;

  // Reads the current row into the destinations, one per column, in column order.
  template <typename... T>
  utils::Status Scan(T&... dest) {
    if (auto st = CheckScan(sizeof...(T)); !st) return st;
    utils::Status result;
    std::size_t i = 0;
    (void)((result = ScanColumn(i++, dest), result.has_value()) && ...);
    return result;
  }

  const utils::Error& Err() const { return err_; }
  std::size_t RowCount() const { return rows_.size(); }

 private:
  utils::Status CheckScan(std::size_t count) const;
  template <typename T>
  utils::Status ScanColumn(std::size_t i, T& dest) {
    auto st = ScanValue(rows_[current_][i], dest);
    if (!st) return utils::Fail(ColumnError(i, st.error()));
    return {};
  }
  utils::Error ColumnError(std::size_t i, const utils::Error& cause) const;

  std::vector<std::string> columns_;
  std::vector<std::vector<Value>> rows_;
  utils::Error err_;
  std::size_t current_ = 0;
  bool started_ = false;
};

// Reads the open rows; its error ends the query and is returned as it is.
using RowHandler = std::function<utils::Status(Rows&)>;

// ---------------------------------------------------------------------------------------------
// The answer bound

// The most bytes that the rows of one result may hold, 256 MiB unless set otherwise: the bytes
// of its values (as the driver receives them) and the room that each value and each row takes.
// A value or a result that passes it fails the query with AnswerTooLargeError, without a
// handler call; the bound holds while the rows are read, so no more than it is ever kept.
inline constexpr std::size_t kDefaultMaxAnswerBytes = std::size_t{256} << 20;

// The bound that every driver made from now on takes (tests lower it to show a long value
// failing cheaply).
void SetDefaultMaxAnswerBytes(std::size_t bound);
std::size_t DefaultMaxAnswerBytes();

// "answer from the database is larger than the bound of <bound> bytes".
class AnswerTooLargeError final : public utils::ErrorBase {
 public:
  explicit AnswerTooLargeError(std::size_t bound) : bound_(bound) {}
  std::string Text() const override;
  std::size_t Bound() const { return bound_; }

 private:
  std::size_t bound_;
};
utils::Error AnswerTooLarge(std::size_t bound);
bool IsAnswerTooLarge(const utils::Error& err);

// What one result holds so far, against the bound.
class AnswerBudget {
 public:
  explicit AnswerBudget(std::size_t bound) : bound_(bound) {}
  // Counts `bytes` more; AnswerTooLarge once the total passes the bound.
  utils::Status Take(std::size_t bytes);
  // A value of `bytes` bytes, with the room that a Value takes.
  utils::Status TakeValue(std::size_t bytes);
  // The room that one more row takes.
  utils::Status TakeRow();
  // What may still be taken; 0 once the bound was passed.
  std::size_t Left() const { return passed_ ? 0 : bound_ - used_; }
  std::size_t Bound() const { return bound_; }

 private:
  std::size_t bound_;
  std::size_t used_ = 0;  // never above bound_
  bool passed_ = false;
};

// ---------------------------------------------------------------------------------------------
// The time limits

// A statement (and the check that the server answers) that has not finished within the time
// limit, 600 s unless set otherwise, is cancelled and fails with StatementTimeLimitError. After
// a cancel, whether for the time limit or for the answer bound, the driver reads what the
// server still sends for at most the drain limit (30 s unless set otherwise) and then closes
// the connection, so a server that ignores the cancel cannot hold the run.
inline constexpr std::chrono::milliseconds kDefaultStatementTimeLimit{600'000};
inline constexpr std::chrono::milliseconds kDefaultDrainLimit{30'000};

// The limits that every driver made from now on takes (tests shorten them).
void SetDefaultStatementTimeLimit(std::chrono::milliseconds limit);
std::chrono::milliseconds DefaultStatementTimeLimit();
void SetDefaultDrainLimit(std::chrono::milliseconds limit);
std::chrono::milliseconds DefaultDrainLimit();

// "database statement did not finish within the time limit of <limit>", the limit in seconds
// ("600 s", "2 s", "1.5 s").
class StatementTimeLimitError final : public utils::ErrorBase {
 public:
  explicit StatementTimeLimitError(std::chrono::milliseconds limit) : limit_(limit) {}
  std::string Text() const override;
  std::chrono::milliseconds Limit() const { return limit_; }

 private:
  std::chrono::milliseconds limit_;
};
utils::Error StatementTimeLimit(std::chrono::milliseconds limit);
bool IsStatementTimeLimit(const utils::Error& err);

// A limit as the errors name it: whole seconds as "600 s", others with up to three decimals
// ("1.5 s", "0.25 s").
std::string FormatLimit(std::chrono::milliseconds limit);

// ---------------------------------------------------------------------------------------------
// The driver

// Used in the order Setup, Connect, then Query as often as needed. A driver closes its
// connection when it is destroyed.
class SQLDriver {
 public:
  virtual ~SQLDriver() = default;

  // Opens the connection with the configuration and checks that the server answers.
  virtual utils::Status Connect() = 0;

  // Runs `query` with `args` bound to its placeholders in order ("?" on SQL Server, "$1",
  // "$2"... on PostgreSQL; with no values the text runs unchanged and may hold several
  // statements), hands the rows of its first result that has columns to `handler`, and returns
  // the first of: the error of running the query or a result past the answer bound (the
  // handler is then not called), the handler's error, the error met while reading the rows.
  virtual utils::Status Query(std::string_view query, const std::vector<Value>& args,
                              const RowHandler& handler) = 0;

  // Checks the configuration and takes the values the driver needs. A failed Setup leaves the
  // previous configuration as it was.
  virtual utils::Status Setup(const Config& config) = 0;
};

// Formats a time as RFC 3339 in UTC with the fraction that it has ("2024-03-01T22:15:00Z",
// "2024-03-01T22:15:00.25Z").
std::string FormatTime(Time t);

// Reads the ISO form of a date or timestamp that database servers print:
// "YYYY-MM-DD[( |T)hh:mm:ss[.fraction]][ ][(+|-)hh[:mm[:ss]]|Z][ BC]", the year of four to nine
// digits. A zone offset moves the reading to UTC. Fractions beyond microseconds are cut. nullopt
// when the text is not such, or when it is but a Time cannot hold it (a Time holds about
// 292,000 years either side of 1970: up to 294247-01-10T04:00:54.775807Z); `outOfRange` tells
// the two apart.
std::optional<Time> ParseTimeText(std::string_view text);
std::optional<Time> ParseTimeText(std::string_view text, bool& outOfRange);

}  // namespace driver

// The statement: the values bound to its placeholders, the rows of its first result with
// columns, counted against the answer bound as they come, and each column value read by its type.
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <libpq-fe.h>

#include "agent/sqlDrivers/postgres/exchange.h"
#include "agent/sqlDrivers/postgres/postgres.h"
#include "agent/utils/redact.h"

namespace postgres {
namespace {

// Type oids of the server's built-in types.
enum : unsigned int {
  kBool = 16,
  kBytea = 17,
  kInt8 = 20,
  kInt2 = 21,
  kInt4 = 23,
  kOid = 26,
  kFloat4 = 700,
  kFloat8 = 701,
  kNumeric = 1700,
  kDate = 1082,
  kTimestamp = 1114,
  kTimestampTz = 1184,
};

// How much of a date or time text that does not read an error quotes.
constexpr std::size_t kDateQuoteBytes = 40;

std::vector<std::string> ColumnNames(const PGresult* res) {
  const int ncols = PQnfields(res);
  std::vector<std::string> columns;
  columns.reserve(ncols);
  for (int c = 0; c < ncols; ++c) columns.emplace_back(PQfname(res, c));
  return columns;
}

// Adds the rows of `res` to `rows`, each counted against `budget` before it is converted. A
// value that does not convert fails with an error naming its column.
utils::Status AddRows(const PGresult* res, driver::AnswerBudget& budget,
                      std::vector<std::vector<driver::Value>>& rows) {
  const int ncols = PQnfields(res);
  const int nrows = PQntuples(res);
  for (int r = 0; r < nrows; ++r) {
    if (auto st = budget.TakeRow(); !st) return st;
    for (int c = 0; c < ncols; ++c) {
      if (auto st = budget.TakeValue(static_cast<std::size_t>(PQgetlength(res, r, c))); !st) {
        return st;
      }
    }
    std::vector<driver::Value> row;
    row.reserve(ncols);
    for (int c = 0; c < ncols; ++c) {
      if (PQgetisnull(res, r, c)) {
        row.emplace_back(driver::Null);
        continue;
      }
      auto value = ConvertText(PQftype(res, c),
                               std::string_view(PQgetvalue(res, r, c), PQgetlength(res, r, c)));
      if (!value) {
        return utils::Fail(
            utils::Wrapf(fmt::format("column {} (\"{}\"): ", c, PQfname(res, c)), value.error()));
      }
      row.push_back(std::move(*value));
    }
    rows.push_back(std::move(row));
  }
  return {};
}

// Parameters travel untyped, so that the server infers each type from where it stands (a
// uuid column compared with a text value, for one). Bytes go in binary form.
struct Params {
  std::vector<std::string> texts;
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
};

utils::Result<Params> EncodeParams(const std::vector<driver::Value>& args) {
  Params p;
  p.texts.resize(args.size());
  p.values.resize(args.size(), nullptr);
  p.lengths.resize(args.size(), 0);
  p.formats.resize(args.size(), 0);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const driver::Value& v = args[i];
    std::string& t = p.texts[i];
    if (std::holds_alternative<std::monostate>(v)) continue;  // NULL
    if (const auto* b = std::get_if<bool>(&v)) {
      t = *b ? "true" : "false";
    } else if (const auto* n = std::get_if<std::int64_t>(&v)) {
      t = std::to_string(*n);
    } else if (const auto* d = std::get_if<double>(&v)) {
      if (std::isnan(*d)) {
        t = "NaN";
      } else if (std::isinf(*d)) {
        t = *d > 0 ? "Infinity" : "-Infinity";
      } else {
        char buf[64];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *d);
        t.assign(buf, end);
      }
    } else if (const auto* s = std::get_if<std::string>(&v)) {
      if (s->find('\0') != std::string::npos) {
        return utils::Fail(fmt::format("parameter ${}: text holds a NUL byte", i + 1));
      }
      t = *s;
    } else if (const auto* bytes = std::get_if<driver::Bytes>(&v)) {
      t.assign(bytes->begin(), bytes->end());
      p.formats[i] = 1;
    } else if (const auto* tm = std::get_if<driver::Time>(&v)) {
      t = driver::FormatTime(*tm);
    }
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (std::holds_alternative<std::monostate>(args[i])) continue;
    p.values[i] = p.texts[i].data();
    p.lengths[i] = static_cast<int>(p.texts[i].size());
  }
  return p;
}

}  // namespace

utils::Result<driver::Value> ConvertText(unsigned int oid, std::string_view text) {
  switch (oid) {
    case kBool:
      if (text == "t") return true;
      if (text == "f") return false;
      break;
    case kInt2:
    case kInt4:
    case kInt8:
    case kOid: {
      std::int64_t n = 0;
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
      if (ec == std::errc() && p == text.data() + text.size()) return n;
      break;
    }
    case kFloat4:
    case kFloat8: {
      double d = 0;
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
      if (ec == std::errc() && p == text.data() + text.size()) return d;
      break;
    }
    case kBytea: {
      const std::string z(text);
      size_t len = 0;
      unsigned char* raw = PQunescapeBytea(reinterpret_cast<const unsigned char*>(z.c_str()), &len);
      if (raw != nullptr) {
        driver::Bytes out(raw, raw + len);
        PQfreemem(raw);
        return out;
      }
      break;
    }
    case kDate:
    case kTimestamp:
    case kTimestampTz: {
      bool outOfRange = false;
      if (auto t = driver::ParseTimeText(text, outOfRange)) return *t;
      // No instant stands for these: they stay the server's words.
      if (text == "infinity" || text == "-infinity") break;
      const std::string_view what = oid == kDate        ? "date"
                                    : oid == kTimestamp ? "timestamp"
                                                        : "timestamptz";
      return utils::Fail(fmt::format(
          "cannot read the {} \"{}\" ({})", what, utils::CutQuote(text, kDateQuoteBytes),
          outOfRange ? "past the years that the agent's times hold" : "not in the ISO form"));
    }
    default:
      break;
  }
  return std::string(text);
}

PostgresDriver::PostgresDriver() = default;
PostgresDriver::~PostgresDriver() = default;

void PostgresDriver::Close(const utils::Error& why) {
  closedFor_ = why.Text();
  link_.reset();
}

utils::Status PostgresDriver::Query(std::string_view query, const std::vector<driver::Value>& args,
                                    const driver::RowHandler& handler) {
  // Where the reading of the first result with columns (the rows for the handler) stands.
  enum class Reading { kNotYet, kRows, kDone };
  Reading reading = Reading::kNotYet;
  std::vector<std::string> columns;
  std::vector<std::vector<driver::Value>> held;
  utils::Error queryErr;
  utils::Error rowsErr;
  utils::Error stopped;  // reading stopped: past the answer bound, or a value that does not read
  utils::Error timedOut;
  utils::Error lost;
  {
    std::lock_guard lock(mu_);
    if (link_ == nullptr) {
      if (closedFor_.empty()) return utils::Fail("PostgreSQL driver is not connected");
      return utils::Fail("PostgreSQL driver is not connected: the connection was closed (" +
                         closedFor_ + ")");
    }
    PGconn* const conn = link_->conn;
    // The statement's time limit holds for the DateStyle setting that goes before it too.
    const Limits limits = Limits::From(timeLimit_, drainLimit_);
    // The server, or the pooler in front of it, reported another DateStyle since: set it again.
    if (PQparameterStatus(conn, "DateStyle") != nullptr && !IsoDates(conn)) {
      bool lost = false;
      utils::Error err = SetIsoDates(conn, limits, lost);
      link_->notices.End();
      if (lost) Close(err);
      if (err) return utils::Fail(err);
    }
    driver::AnswerBudget budget(maxAnswerBytes_);
    const std::string text(query);
    int sent = 0;
    if (args.empty()) {
      // With no values the text goes as it is, and may hold several statements.
      sent = PQsendQuery(conn, text.c_str());
    } else {
      auto p = EncodeParams(args);
      if (!p) return utils::Fail(p.error());
      sent = PQsendQueryParams(conn, text.c_str(), static_cast<int>(args.size()), nullptr,
                               p->values.data(), p->lengths.data(), p->formats.data(), 0);
    }
    if (!sent) {
      utils::Error err = ConnectionError(conn);
      if (PQstatus(conn) == CONNECTION_BAD) Close(err);  // gone
      return utils::Fail(err);
    }
    // Rows come one at a time, so that what is held never passes the bound (a result without
    // rows, or one read whole when the mode is refused, comes as one TUPLES_OK).
    (void)PQsetSingleRowMode(conn);
    // Every result is read, so the connection is free again when the handler runs; rows of
    // other results are dropped as they come.
    link_->notices.Start();
    Exchange exchange(conn, limits);
    while (ResultPtr res = exchange.Next()) {
      PGresult* raw = res.get();
      const ExecStatusType status = PQresultStatus(raw);
      switch (status) {
        case PGRES_SINGLE_TUPLE:
        case PGRES_TUPLES_OK:
          if (reading == Reading::kNotYet && !queryErr) {
            reading = Reading::kRows;
            columns = ColumnNames(raw);
          }
          if (reading != Reading::kRows) break;
          if (!stopped && !exchange.TimedOut()) {
            if (auto st = AddRows(raw, budget, held); !st) {
              stopped = st.error();
              held = {};
              // Past the bound the statement is stopped on the server. After a value that does
              // not read, the rest of the answer is read and dropped (within the time limit):
              // no cancel that could come late, to the next statement or, behind a pooler, to
              // another client's.
              if (driver::IsAnswerTooLarge(stopped)) exchange.Cancel();
            }
          }
          if (status == PGRES_TUPLES_OK) reading = Reading::kDone;  // the result's end
          break;
        case PGRES_COMMAND_OK:
        case PGRES_EMPTY_QUERY:
          break;
        case PGRES_COPY_OUT:
          exchange.SkipCopyOut();
          break;
        case PGRES_FATAL_ERROR:
        case PGRES_NONFATAL_ERROR:
        case PGRES_BAD_RESPONSE: {
          // Before the rows: the query failed. While or after reading them: the rows read stay
          // and the error follows the handler.
          utils::Error e = ResultError(raw, conn);
          if (reading == Reading::kNotYet) {
            if (!queryErr) queryErr = e;
          } else if (!rowsErr) {
            rowsErr = e;
          }
          if (reading == Reading::kRows) reading = Reading::kDone;
          break;
        }
        default:  // copy-in, copy-both, or what else the driver does not take: the end
          exchange.Refuse(raw);
          break;
      }
    }
    link_->notices.End();
    if (exchange.TimedOut()) {
      timedOut = driver::StatementTimeLimit(timeLimit_);
      held = {};
    }
    if (exchange.Abandoned()) {
      // The connection cannot carry another statement.
      lost = exchange.AbandonedFor();
      Close(lost);
    }
  }
  if (stopped) return utils::Fail(stopped);
  if (timedOut) return utils::Fail(timedOut);
  if (queryErr) return utils::Fail(queryErr);
  if (lost) return utils::Fail(lost);
  driver::Rows rows(std::move(columns), std::move(held), rowsErr);
  if (handler) {
    if (auto st = handler(rows); !st) return st;
  }
  if (rows.Err()) return utils::Fail(rows.Err());
  return {};
}

}  // namespace postgres

// A small ODBC client: one connection, statements run whole with bound values, results read
// by column type. The SQL Server driver uses it with FreeTDS; it speaks to any ODBC driver.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/sqlDrivers/driver/driver.h"

namespace mssql {

// UTF-8 and the UTF-16 of ODBC's wide calls. Bytes that are not UTF-8 and lone surrogates
// become U+FFFD.
std::u16string ToUtf16(std::string_view utf8);
std::string ToUtf8(std::u16string_view utf16);

// The 16 bytes of a uniqueidentifier in the order the server sends them: the first three
// groups least significant byte first, then the last eight bytes as they stand.
driver::Bytes GuidBytes(unsigned int data1, unsigned short data2, unsigned short data3,
                        const unsigned char data4[8]);

// A long value read in chunks, held under the answer bound. Text arrives as UTF-16 and is kept
// as UTF-8 (a surrogate pair split between two chunks is joined; an odd last byte is dropped);
// bytes are kept as they come. Each chunk is counted against `budget` as it is kept, so a chunk
// that would take the result past the bound is refused with the bound's error and the value
// holds no more than the bound allowed.
class LongValue {
 public:
  LongValue(bool wide, driver::AnswerBudget& budget) : wide_(wide), budget_(budget) {}
  utils::Status Append(const char* data, std::size_t size);
  // The value: UTF-8 text, or the bytes.
  utils::Result<std::string> Finish();

 private:
  utils::Status Keep(std::u16string_view units);

  bool wide_;
  driver::AnswerBudget& budget_;
  std::string value_;
  std::string pending_;  // UTF-16 bytes not converted yet
};

class OdbcConnection {
 public:
  // Allocates the client's handles; fails only when the ODBC library itself does.
  static utils::Result<std::unique_ptr<OdbcConnection>> Create();
  ~OdbcConnection();
  OdbcConnection(const OdbcConnection&) = delete;
  OdbcConnection& operator=(const OdbcConnection&) = delete;

  // Logs in, giving up after `loginTimeoutSeconds`.
  utils::Status Connect(const std::string& connectionString, int loginTimeoutSeconds);

  // Runs a statement that must answer (SELECT 1) and reads its row.
  utils::Status Ping();

  // Runs `query` with `args` bound to its "?" placeholders. Results without columns (SET,
  // informational messages, row counts) are skipped; the rows of the first result with
  // columns are read whole, under `maxAnswerBytes` (see driver::AnswerBudget). An error before
  // that result, or rows past the bound, fail the call; an error met while reading its rows or
  // in a later statement of the batch becomes the rows' `Err`.
  utils::Result<driver::Rows> Execute(std::string_view query,
                                      const std::vector<driver::Value>& args,
                                      std::size_t maxAnswerBytes = driver::kDefaultMaxAnswerBytes);

 private:
  OdbcConnection() = default;
  void* env_ = nullptr;
  void* dbc_ = nullptr;
  bool connected_ = false;
};

}  // namespace mssql

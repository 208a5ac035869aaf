/*
 * Connects to the Veeam configuration database and reads from it the facts that the rest of a run
 * rests on: major version, main host and media pool retention. The database type in the settings
 * picks the driver and, for each question, the SQL Server or PostgreSQL text. Setup must come
 * before any query, since all statements here go through one helper that refuses to run without a
 * connection. The version and the host name have defaults that stay in place when the server
 * returns no row.
 */
#include "agent/imports/veeam/veaamV12/client.h"

#include <optional>

#include <fmt/format.h>

#include "agent/imports/kit/dates.h"
#include "agent/imports/kit/settings.h"
#include "agent/imports/kit/sql/rows.h"
#include "agent/imports/veeam/veaamV12/drivers/postgres/queries.h"
#include "agent/imports/veeam/veaamV12/drivers/sqlServer/queries.h"
#include "agent/utils/location_error.h"

namespace veeamV12 {
namespace {

constexpr std::string_view kDatabaseType = "database_type";

// Adding '.' to the version before searching makes sure a dot is found. "12.1.2" has its first dot
// at position 3, so LEFT takes 2 characters and gives 12; a plain "12" gives 12 too, instead of a
// negative length.
constexpr std::string_view queryVersionSqlServer = R"(SELECT
TOP 1
CAST(LEFT(hc.version, CHARINDEX('.', hc.version + '.') - 1) AS INT) AS version
FROM
[HostComponents] hc
JOIN
[PhysicalHosts] ph ON hc.physical_host_id = ph.id
WHERE
ph.name = 'This server'
AND type = 3)";

constexpr std::string_view queryVersionPostgres = R"(SELECT
CAST(LEFT(hc.version, POSITION('.' IN hc.version || '.') - 1) AS INTEGER) AS version
FROM
HostComponents hc
JOIN
PhysicalHosts ph ON hc.physical_host_id = ph.id
WHERE
ph.name = 'This server'
AND type = 3
LIMIT 1)";

// The product names its own host 'This Server' here, 'This server' in the version statement.
constexpr std::string_view queryMainHostSqlServer = R"(SELECT f.name FROM [Hosts] AS h
JOIN [FileServers] f ON f.host_id = h.id
WHERE h.name = 'This Server' OR h.id = '6745a759-2205-4cd2-b172-8ec8f7e60ef8')";

constexpr std::string_view queryMainHostPostgres = R"(SELECT f.name FROM public.hosts AS h
JOIN public.fileservers f ON f.host_id = h.id
WHERE h.name = 'This Server' OR h.id = '6745a759-2205-4cd2-b172-8ec8f7e60ef8')";

// A zone name stays a plain literal: letters, digits and "/_+-" only.
bool plainZoneName(std::string_view name) {
  // An empty name would pass the loop below without a single check, so it is refused here.
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '/' || c == '_' || c == '+' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

driver::Record Config::Record() const {
  driver::Record record{{"DatabaseType", DatabaseType}};
  const driver::Record sql = Sql.Record();
  // Copied after DatabaseType so that it stays the first field, with the kit's fields following in
  // their own order.
  for (const auto& [name, value] : sql.Fields()) record.Set(name, value);
  return record;
}

utils::Result<Config> ReadConfig(const std::map<std::string, std::string>& settings) {
  auto sql = kit::sql::ReadConfig(settings);
  if (!sql) return utils::Fail(sql.error());
  return Config{.DatabaseType = kit::Setting(settings, kDatabaseType), .Sql = std::move(*sql)};
}

utils::Result<std::string> convertDateToApiFormat(std::string_view rfc3339) {
  return kit::ToForm(rfc3339, kit::DateForm::DateTime);
}

VeeamClient GetClient(Config config) { return VeeamClient(std::move(config)); }

// An exact, case-sensitive comparison. Setup uses the same test as the statements, so driver and
// dialect cannot disagree.
bool VeeamClient::IsSqlServer() const { return config_.DatabaseType == driver::SQLDrivers::MSSQL; }

utils::Status VeeamClient::Setup() {
  const std::string_view name =
      IsSqlServer() ? driver::SQLDrivers::MSSQL : driver::SQLDrivers::POSTGRES;
  auto built = sqlDrivers::Build(name, config_.Record());
  if (!built) return utils::Fail(utils::WrapErr(built.error()));
  sqlClient_ = std::move(*built);
  return {};
}

utils::Status VeeamClient::query(std::string_view statement, const std::vector<driver::Value>& args,
                                 const driver::RowHandler& handler) {
  // Reached before Setup, after a failed Setup or after Close, when there is no driver to call.
  if (!sqlClient_) return utils::Fail("the database connection is not open");
  return sqlClient_->Query(statement, args, handler);
}

utils::Status VeeamClient::GetVersion() {
  const std::string_view statement = IsSqlServer() ? queryVersionSqlServer : queryVersionPostgres;
  auto st = query(statement, {}, [this](driver::Rows& rows) -> utils::Status {
    while (rows.Next()) {
      int version = 0;
      if (auto read = kit::sql::Scan(rows, version); !read) return read;
      // Version 10 is refused and 11 passes. The check comes before the assignment, so a refused
      // version is not stored.
      if (version <= 10) {
        return utils::Fail(
            fmt::format("unsupported veeam version: {}. minimum supported version is 11", version));
      }
      VERSION_ = version;
    }
    return {};
  });
  if (!st) return utils::Fail(utils::WrapErr(st.error()));
  return {};
}

utils::Status VeeamClient::GetMainHost() {
  const std::string_view statement = IsSqlServer() ? queryMainHostSqlServer : queryMainHostPostgres;
  std::vector<std::string> names;
  auto st = query(statement, {}, [&names](driver::Rows& rows) -> utils::Status {
    while (rows.Next()) {
      std::string name;
      if (auto read = kit::sql::Scan(rows, name); !read) return read;
      names.push_back(std::move(name));
    }
    return {};
  });
  // The first name counts when several rows come. It is stored before the status is returned, so a
  // name read ahead of a later error is kept as well.
  if (!names.empty()) MAIN_HOST_ = names.front();
  return st;
}

utils::Result<std::string> VeeamClient::zoneName() const {
  auto name = utils::LocalZoneName();
  if (!name) return utils::Fail(utils::Wrapf("Error getting timezone: ", name.error()));
  // The error quotes the refused name, so that the machine's time zone setting can be corrected.
  if (!plainZoneName(*name)) {
    return utils::Fail(fmt::format(
        "Error getting timezone: the local time zone's name \"{}\" is not a zone-database name",
        *name));
  }
  return *name;
}

utils::Result<Expiration> VeeamClient::calculateExpirationTime(std::string_view options,
                                                               const utils::Time& creation,
                                                               bool isFull) {
  // The qualified name is needed because the member of the same name hides the free function. The
  // lambda lets the expiration rules ask for a media pool without knowing about the database.
  return veeamV12::calculateExpirationTime(
      options, creation, isFull, [this](const std::string& poolId, const utils::Time& created) {
        return getMediaPoolExpirationDate(poolId, created);
      });
}

utils::Result<Expiration> VeeamClient::getMediaPoolExpirationDate(const std::string& poolId,
                                                                  const utils::Time& creation) {
  // An empty id names no pool, and the servers refuse to compare it with an id column.
  if (poolId.empty()) return Expiration{creation, false};
  const std::string statement =
      IsSqlServer() ? sqlServer::QueryMediaPool() : postgres::QueryMediaPool();
  // Empty until a row is read, which tells a pool without a row from a pool whose options are
  // empty text: the first has no retention, the second still goes to the options parser.
  std::optional<std::string> options;
  auto st =
      query(statement, {driver::Value(poolId)}, [&options](driver::Rows& rows) -> utils::Status {
        while (rows.Next()) {
          std::string text;
          if (auto read = kit::sql::Scan(rows, text); !read)
            return utils::Fail(utils::WrapErr(read.error()));
          options = std::move(text);
        }
        return {};
      });
  if (!st) return utils::Fail(st.error());
  if (!options) return Expiration{creation, false};
  return mediaPoolExpirationByOptions(*options, creation);
}

}  // namespace veeamV12

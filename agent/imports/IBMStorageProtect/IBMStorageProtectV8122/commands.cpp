/*
 * Builds the command texts that the client posts: fixed SELECT forms whose placeholders are filled
 * with window times, numbers and quoted names. The query functions choose a form and hand Fill its
 * values in the order of the placeholders. Names pass through quoteLiteral and session numbers
 * through decimalList before they join a command, while window texts land between quotes that the
 * form already has. No changing state is shared, so the functions can be called in any order, but
 * queryRetention takes its range as given: restrictTimeRangeToOneHour has to shorten it
 * beforehand.
 */
#include "agent/imports/IBMStorageProtect/IBMStorageProtectV8122/commands.h"

#include <initializer_list>

#include "base/strings/strings.h"

namespace IBMStorageProtectV8122 {
namespace {

// The commands as the server's command language has them: "%%" is one percent sign, and each
// "%s" takes the next text of Fill (the window start, then its end).
constexpr std::string_view kPoliciesCommand =
    "SELECT CS.DOMAIN_NAME, CS.SCHEDULE_NAME, A.NODE_NAME, N.TCP_NAME FROM CLIENT_SCHEDULES"
    " CS LEFT JOIN ASSOCIATIONS A ON CS.SCHEDULE_NAME = A.SCHEDULE_NAME AND CS.DOMAIN_NAME"
    " = A.DOMAIN_NAME LEFT JOIN NODESVIEW N ON A.NODE_NAME = N.NODE_NAME AND CS.DOMAIN_NAME"
    " = N.DOMAIN_NAME UNION ALL SELECT NULL AS DOMAIN_NAME, ADMS.SCHEDULE_NAME, 'localhost'"
    " AS NODE_NAME, NULL AS TCP_NAME FROM ADMIN_SCHEDULES ADMS ORDER BY DOMAIN_NAME,"
    " SCHEDULE_NAME";

// One row per finished session whose END_TIME lies in the window, both ends included. The lateral
// join adds at most one log message, the one ranked highest by SEV_N: 'E' before 'S', then 'W',
// then 'D'. A session without such a message still gives a row, with nulls in the log columns.
constexpr std::string_view kSummaryCommand =
    "SELECT COALESCE(CS.DOMAIN_NAME, N.DOMAIN_NAME) AS DOMAIN_NAME, SE.SCHEDULE_NAME,"
    " N.NODE_NAME, N.TCP_NAME, TO_CHAR(SE.COMPLETION_CODE) AS STATUS, SE.START_TIME,"
    " SE.END_TIME, SE.BYTES AS SIZE, SE.NUMBER AS SESSION_ID, CS.ACTION, SE.ACTIVITY AS"
    " TYPE, AL.SEVERITY, AL.DATE_TIME AS LOG_DATE, AL.MESSAGE AS LOG_MESSAGE,"
    " SE.ACTIVITY_DETAILS, SE.ACTIVITY_TYPE, D.ARCHRETENTION AS DAR, D.BACKRETENTION AS"
    " DBR, SE.ADDRESS, SE.SUB_ENTITY FROM SUMMARY_EXTENDED AS SE LEFT JOIN NODESVIEW N ON"
    " SE.ENTITY = N.NODE_NAME LEFT JOIN CLIENT_SCHEDULES CS ON SE.SCHEDULE_NAME ="
    " CS.SCHEDULE_NAME AND N.DOMAIN_NAME = CS.DOMAIN_NAME LEFT JOIN DOMAINSVIEW D ON"
    " N.DOMAIN_NAME = D.DOMAIN_NAME LEFT JOIN EVENTS E ON SE.SCHEDULE_NAME ="
    " E.SCHEDULE_NAME AND N.DOMAIN_NAME = E.DOMAIN_NAME AND SE.START_TIME = E.ACTUAL_START"
    " LEFT JOIN LATERAL ( SELECT DATE_TIME, MESSAGE, NODENAME, SESSION, SEVERITY, CASE"
    " SEVERITY WHEN 'D' THEN 1 WHEN 'W' THEN 2 WHEN 'S' THEN 3 WHEN 'E' THEN 4 ELSE 0 END"
    " AS SEV_N FROM ACTLOG AL WHERE SESSION = SE.NUMBER AND AL.DATE_TIME BETWEEN"
    " SE.START_TIME AND SE.END_TIME AND AL.SEVERITY IN ('W', 'E', 'D', 'S') ORDER BY SEV_N"
    " DESC FETCH FIRST 1 ROWS ONLY ) AL ON SE.NUMBER = AL.SESSION WHERE SE.ACTIVITY IN"
    " ('BACKUP', 'ARCHIVE', 'REPLICATION', 'NAS Backup', 'NAS Backup to TSM Storage',"
    " 'FULL_DBBACKUP', 'INCR_DBBACKUP', 'DIFF_DBBACKUP') AND SE.END_TIME BETWEEN '%s' AND"
    " '%s'";

// Scheduled runs that were missed, severed or failed. The column names match those of the summary
// command, with NULL or 0 where an event has no such value, so that both replies can be read into
// the same row type; a column added to one belongs in the other. SESSION_ID is -1 when the
// activity log gives no session.
constexpr std::string_view kEventsCommand =
    "SELECT E.DOMAIN_NAME, E.SCHEDULE_NAME, E.NODE_NAME, N.TCP_NAME,"
    " COALESCE(TO_CHAR(E.RESULT), E.STATUS) AS STATUS, COALESCE(E.ACTUAL_START,"
    " E.SCHEDULED_START) AS START_TIME, E.COMPLETED AS END_TIME, 0 AS SIZE,"
    " COALESCE(A.SESSION,-1) AS SESSION_ID, CS.ACTION, CASE CS.ACTION WHEN 'ARCHIVE' THEN"
    " 'ARCHIVE' ELSE 'BACKUP' END AS TYPE, NULL AS SEVERITY, NULL AS LOG_DATE, NULL AS"
    " LOG_MESSAGE, NULL AS ACTIVITY_DETAILS, NULL AS ACTIVITY_TYPE, D.ARCHRETENTION AS DAR,"
    " D.BACKRETENTION AS DBR, NULL AS ADDRESS, NULL AS SUB_ENTITY FROM EVENTS E LEFT JOIN"
    " DOMAINSVIEW D ON E.DOMAIN_NAME = D.DOMAIN_NAME LEFT JOIN NODESVIEW N ON E.NODE_NAME ="
    " N.NODE_NAME LEFT JOIN LATERAL ( SELECT DISTINCT ASE.NUMBER, A.SESSION, E.NODE_NAME AS"
    " TEMP_NODENAME, E.SCHEDULE_NAME AS TEMP_SCHEDNAME, A.DATE_TIME FROM ACTLOG A LEFT JOIN"
    " SUMMARY_EXTENDED ASE ON ASE.ACTIVITY_DETAILS LIKE '%%' || A.SESSION || '%%' AND"
    " A.NODENAME = ASE.ENTITY AND A.SCHEDNAME = ASE.SCHEDULE_NAME AND ASE.START_TIME"
    " BETWEEN E.ACTUAL_START AND E.COMPLETED AND ASE.END_TIME BETWEEN E.ACTUAL_START AND"
    " E.COMPLETED AND ASE.ACTIVITY IN ('BACKUP', 'ARCHIVE', 'REPLICATION', 'NAS Backup',"
    " 'NAS Backup to TSM Storage', 'FULL_DBBACKUP', 'INCR_DBBACKUP', 'DIFF_DBBACKUP') WHERE"
    " (A.NODENAME = E.NODE_NAME OR A.MESSAGE LIKE '%%' || E.NODE_NAME || '%%') AND"
    " (A.SCHEDNAME = E.SCHEDULE_NAME OR A.MESSAGE LIKE '%%' || E.SCHEDULE_NAME || '%%') AND"
    " A.DATE_TIME = E.COMPLETED AND ASE.NUMBER IS NULL ) A ON A.TEMP_NODENAME = E.NODE_NAME"
    " AND A.TEMP_SCHEDNAME = E.SCHEDULE_NAME AND A.DATE_TIME = E.COMPLETED LEFT JOIN"
    " CLIENT_SCHEDULES AS CS ON E.SCHEDULE_NAME = CS.SCHEDULE_NAME AND E.DOMAIN_NAME ="
    " CS.DOMAIN_NAME WHERE E.COMPLETED BETWEEN '%s' AND '%s' AND E.STATUS IN ('Missed',"
    " 'Severed', 'Failed') AND A.NUMBER IS NULL AND E.NODE_NAME IS NOT NULL AND CS.ACTION"
    " IN ('MACRO', 'COMMAND', 'ARCHIVE', 'INCREMENTAL', 'SELECTIVE', 'BACKUP',"
    " 'IMAGEBACKUP')";

// The window is held against END_TIME, so a restore that began before the window but ended inside
// it is included.
constexpr std::string_view kRestoresCommand =
    "SELECT NUMBER AS SESSION_ID, N.DOMAIN_NAME, ENTITY AS NODE_NAME, N.TCP_NAME,"
    " START_TIME, END_TIME, COMPLETION_CODE AS STATUS, BYTES, FAILED FROM SUMMARY_EXTENDED"
    " SE LEFT JOIN NODESVIEW N ON SE.ENTITY = N.NODE_NAME WHERE ACTIVITY IN ('RESTORE',"
    " 'RETRIEVE', 'IMAGERESTORE') AND END_TIME BETWEEN '%s' AND '%s'";

// The activity log of one session between two instants given in seconds.
constexpr std::string_view kLogBase =
    "SELECT DATE_TIME, MESSAGE FROM ACTLOG WHERE DATE_TIME BETWEEN TIMESTAMP('1970-01-01"
    " 00:00:00') + %d SECONDS AND TIMESTAMP('1970-01-01 00:00:00') + %d SECONDS AND"
    " SEVERITY IN ('W', 'E', 'D', 'S')";
// Added to kLogBase for database backups, whose messages come from server processes and carry
// neither node nor schedule. The placeholder takes a list of numbers without quotes.
constexpr std::string_view kLogServerProcess =
    " AND ORIGINATOR = 'SERVER' AND NODENAME IS NULL AND SCHEDNAME IS NULL AND PROCESS IN (%s)";

// The retention of an archive's and a backup's management class, and of the default class of
// the node's domain, both from the domain's ACTIVE policy set.
constexpr std::string_view kArchiveRetention =
    "SELECT TO_CHAR(ARCG.RETVER) AS RETONLY, TO_CHAR(ARCGD.RETVER) AS DEFAULT_RETONLY FROM"
    " ARCHIVES A LEFT JOIN NODESVIEW N ON A.NODE_NAME = N.NODE_NAME LEFT JOIN DOMAINSVIEW D ON"
    " N.DOMAIN_NAME = D.DOMAIN_NAME LEFT JOIN AR_COPYGROUPS ARCG ON A.CLASS_NAME ="
    " ARCG.CLASS_NAME AND ARCG.DOMAIN_NAME = N.DOMAIN_NAME AND ARCG.SET_NAME = 'ACTIVE' LEFT"
    " JOIN AR_COPYGROUPS ARCGD ON D.DEFMGMTCLASS = ARCGD.CLASS_NAME AND ARCGD.DOMAIN_NAME ="
    " D.DOMAIN_NAME AND ARCGD.SET_NAME = 'ACTIVE' WHERE A.TYPE <> 'DIR' AND A.ARCHIVE_DATE"
    " BETWEEN TIMESTAMP('1970-01-01 00:00:00') + %d SECONDS AND TIMESTAMP('1970-01-01"
    " 00:00:00') + %d SECONDS AND A.NODE_NAME = %s ORDER BY RETONLY, DEFAULT_RETONLY FETCH"
    " FIRST 1 ROWS ONLY";
// Returns the same two column names as the archive form, so one reader serves both, though the
// values come from RETONLY here and from RETVER there. The ordering makes the single fetched row
// predictable when the range holds objects of several classes.
constexpr std::string_view kBackupRetention =
    "SELECT TO_CHAR(BUCG.RETONLY) AS RETONLY, TO_CHAR(BUCGD.RETONLY) AS DEFAULT_RETONLY FROM"
    " BACKUPS B LEFT JOIN NODESVIEW N ON B.NODE_NAME = N.NODE_NAME LEFT JOIN DOMAINSVIEW D ON"
    " N.DOMAIN_NAME = D.DOMAIN_NAME LEFT JOIN BU_COPYGROUPS BUCG ON B.CLASS_NAME ="
    " BUCG.CLASS_NAME AND BUCG.DOMAIN_NAME = N.DOMAIN_NAME AND BUCG.SET_NAME = 'ACTIVE' LEFT"
    " JOIN BU_COPYGROUPS BUCGD ON D.DEFMGMTCLASS = BUCGD.CLASS_NAME AND BUCGD.DOMAIN_NAME ="
    " D.DOMAIN_NAME AND BUCGD.SET_NAME = 'ACTIVE' WHERE B.TYPE <> 'DIR' AND B.BACKUP_DATE"
    " BETWEEN TIMESTAMP('1970-01-01 00:00:00') + %d SECONDS AND TIMESTAMP('1970-01-01"
    " 00:00:00') + %d SECONDS AND B.NODE_NAME = %s ORDER BY RETONLY, DEFAULT_RETONLY FETCH"
    " FIRST 1 ROWS ONLY";

// `form` with "%%" as "%" and each "%s" or "%d" replaced by the next of `values` (texts the
// importer made itself: window times, numbers, quoted literals).
std::string Fill(std::string_view form, std::initializer_list<std::string_view> values) {
  // Only the form is scanned, never the inserted values, so a percent sign inside a node name
  // stays as it is. That holds as long as filled text is not passed through Fill again.
  std::string out;
  out.reserve(form.size() + 64);
  auto next = values.begin();
  for (size_t i = 0; i < form.size(); ++i) {
    if (form[i] == '%' && i + 1 < form.size()) {
      const char c = form[i + 1];
      if (c == '%') {
        out += '%';
        // Together with the loop's own step this passes both characters of the pair.
        ++i;
        continue;
      }
      // Letter and type are not compared: "%d" takes a text just as "%s" does. When the values run
      // out, a placeholder is copied unchanged, and surplus values are ignored.
      if ((c == 's' || c == 'd') && next != values.end()) {
        out += *next++;
        ++i;
        continue;
      }
    }
    out += form[i];
  }
  return out;
}

// Accepts digits with at most one leading minus: "17" and "-1" pass, while "", "-", "+5" and "1.5"
// do not. The size of the number is not checked.
bool IsDecimal(std::string_view s) {
  if (!s.empty() && s.front() == '-') s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "'%<text>%'": a LIKE pattern that holds `text` anywhere.
std::string Contains(std::string_view text) { return quoteLiteral("%" + std::string(text) + "%"); }

}  // namespace

// Exact, case-sensitive match. The answer decides in queryLogs whether the log is searched by
// process number or by node and schedule.
bool isDBBackupJob(std::string_view type) {
  return type == "FULL_DBBACKUP" || type == "INCR_DBBACKUP" || type == "DIFF_DBBACKUP";
}

bool isArchiveJobType(std::string_view type) { return type == "ARCHIVE"; }

std::string queryPolicies() { return std::string(kPoliciesCommand); }

// The texts are inserted without further quoting, so they must be plain "YYYY-MM-DD hh:mm:ss"
// times.
std::string querySummary(std::string_view start, std::string_view end) {
  return Fill(kSummaryCommand, {start, end});
}

std::string queryEvents(std::string_view start, std::string_view end) {
  return Fill(kEventsCommand, {start, end});
}

std::string queryRestores(std::string_view start, std::string_view end) {
  return Fill(kRestoresCommand, {start, end});
}

// Moves only the end: 1714572000 to 1714590000 becomes 1714572000 to 1714575600. A range of an
// hour or less comes back as it was, and so does one whose end precedes its start.
std::pair<int64_t, int64_t> restrictTimeRangeToOneHour(int64_t start, int64_t end) {
  constexpr int64_t kHour = 3600;
  if (start + kHour < end) end = start + kHour;
  return {start, end};
}

std::string queryRetention(int64_t start, int64_t end, std::string_view nodeName,
                           std::string_view sessionType) {
  // These strings are named because Fill receives views of them, which must stay valid during the
  // call.
  const std::string from = std::to_string(start);
  const std::string to = std::to_string(end);
  const std::string node = quoteLiteral(nodeName);
  // Any type other than "ARCHIVE" is looked up among the backups. Both forms take start, end and
  // node in this order.
  return Fill(isArchiveJobType(sessionType) ? kArchiveRetention : kBackupRetention,
              {from, to, node});
}

// Joins the time range and severity filter with conditions that tie a log row to the session.
// nullopt means there is nothing to search by, and the caller must then send no command.
std::optional<std::string> queryLogs(int64_t start, int64_t end, std::string_view nodeName,
                                     std::string_view scheduleName, std::string_view sessionList,
                                     std::string_view sessionType) {
  // Cleaned before the test for emptiness, so a list such as "abc, " counts as no sessions at all.
  const std::string sessions = decimalList(sessionList);
  if (nodeName.empty() && scheduleName.empty() && sessions.empty()) return std::nullopt;

  const std::string from = std::to_string(start);
  const std::string to = std::to_string(end);
  std::string command = Fill(kLogBase, {from, to});
  if (isDBBackupJob(sessionType)) {
    // The server's own processes: "IN ()" would not parse, so no numbers, no command.
    if (sessions.empty()) return std::nullopt;
    // Node and schedule names play no part in this branch; the session numbers are used as process
    // numbers.
    return command + Fill(kLogServerProcess, {sessions});
  }

  const std::string node = quoteLiteral(nodeName);
  const std::string nodeInMessage = Contains(nodeName);
  // Three ways for a row to belong to the session: a server message naming the node, a row logged
  // under the node itself, or a message of any origin that mentions it. Each text opens a
  // parenthesis that is closed where they are joined.
  std::string server =
      "(ORIGINATOR = 'SERVER' AND NODENAME IS NULL AND SCHEDNAME IS NULL AND "
      "MESSAGE LIKE " +
      nodeInMessage;
  std::string client = "(NODENAME = " + node;
  std::string message = "(MESSAGE LIKE " + nodeInMessage;
  // A known schedule narrows all three alternatives. Without one the condition is left out, since
  // comparing SCHEDNAME with an empty literal would shut out the rows being looked for.
  if (!scheduleName.empty()) {
    const std::string scheduleInMessage = Contains(scheduleName);
    server += " AND MESSAGE LIKE " + scheduleInMessage;
    client += " AND SCHEDNAME = " + quoteLiteral(scheduleName);
    message += " AND MESSAGE LIKE " + scheduleInMessage;
  }
  // The outer parentheses keep the ORs together. Without them AND would bind tighter, and the time
  // range and severities would limit only the first alternative.
  command += " AND (" + server + ") OR " + client + ") OR " + message + "))";
  // The numbers narrow the result further and do not widen it: a row must meet one alternative
  // above and also belong to a listed session.
  if (!sessions.empty()) command += " AND SESSION IN (" + sessions + ")";
  return command;
}

// Wraps the text in single quotes and doubles those inside, so O'BRIEN becomes 'O''BRIEN' and an
// empty text becomes ''. The result is complete: adding quotes around it again would break the
// command.
std::string quoteLiteral(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  out += '\'';
  return out;
}

// Keeps the items that are whole numbers, in their order and with duplicates: " 17, x,18" gives
// "17,18". What comes out holds digits, minus signs and commas alone, which is why it can stand
// unquoted inside IN (...).
std::string decimalList(std::string_view list) {
  std::string out;
  for (std::string_view item : utils::Split(list, ",")) {
    item = utils::Trim(item, " \t\r\n");
    if (IsDecimal(item)) {
      if (!out.empty()) out += ',';
      out += item;
    }
  }
  return out;
}

}  // namespace IBMStorageProtectV8122

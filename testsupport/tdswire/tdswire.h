// A stand-in SQL Server that speaks enough of the TDS protocol (7.1 to 7.4; 7.4 answered to a
// client that asks for it) for FreeTDS's ODBC driver to log in with the agent's own connection
// string and run the agent's statements.
//
// It listens on 127.0.0.1 on a free port and offers no encryption in its answer to the
// pre-login (a client that merely requests encryption goes on in plain text). The login's user
// and password are checked: a wrong one is refused as SQL Server refuses it (error 18456, class
// 14, "Login failed for user '<user>'.") and the connection is closed. A login that is let in
// gets what SQL Server sends: the database (message 5701) and language (5703) changes, the
// collation, the login's acknowledgement and the packet size.
//
// Statements come as SQL batches or as RPCs: sp_executesql (by name or by number), sp_prepare,
// sp_execute and sp_prepexec, whose SQL text is the statement; any other procedure's name is its
// text (one RPC per request, as FreeTDS sends them). Each is answered by the mode in force when it
// arrives (see Mode); in kAnswer:
//  - `SET LANGUAGE x` anywhere in it is answered first as SQL Server answers it: the language's
//    change and message 5703 "Changed language setting to us_english." (English or us_english;
//    another language by its name);
//  - `USE x` changes the database (message 5701); `SET TEXTSIZE n` sets the session's text size
//    (0: 4,096 bytes, as on SQL Server), which cuts every (max) value the session is sent;
//  - then the first route whose text the statement holds (AddRoute), or the long value
//    (SetLongValue); else `SELECT 1` gets one int row 1 (the check clients run after login);
//    anything else gets an empty DONE, as SET or USE get.
// A batch's answer ends with DONE; an RPC's with a return status 0 and DONEPROC.
//
// The attention (the client's cancel) is answered as SQL Server answers it: the answer in
// progress ends (at a token's end), and a DONE with the attention bit follows; an attention that
// comes while the session is idle is acknowledged all the same. The deaf modes ignore it.
//
//   auto server = tdswire::Server::Start();   // Result<std::unique_ptr<Server>>
//   (*server)->AddRoute("FROM dbo.Jobs", {{}, {{"id", tdswire::Type::kInt}}, {{"1"}, {"2"}}});
//   ... FreeTDS on 127.0.0.1:(*server)->Port(), user "agent", password "stand-in-password" ...
//
// It has one thread that accepts connections and one per connection (at most kMaxSessions at
// once; a connection past that is closed at once). None of their waits outlives the server: they
// poll with a short time-out (50 ms) and end when the server is destroyed, also in the middle of
// endless rows or of a long value that the client does not read. Sends never raise SIGPIPE.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error/error.h"

namespace tdswire {

enum class Type {
  kInt,
  kBigInt,
  kSmallInt,
  kTinyInt,
  kBit,
  kFloat,
  kDecimal,
  kNVarChar,
  kVarChar,
  kNVarCharMax,
  kVarCharMax,
  kDateTime,
  kDateTime2,
  kDateTimeOffset,
  kDate,
  kUniqueIdentifier,
};

struct Column {
  std::string name;
  Type type = Type::kInt;
  int precision = 18;  // kDecimal: 1-38
  int scale = 0;       // kDecimal: digits after the point; kDateTime2/kDateTimeOffset: 0-7
  // kNVarChar/kVarChar: characters (widened to the longest value of the rows; a value of more
  // than 8,000 bytes fails the statement: it needs a (max) type).
  int length = 255;
};

// A cell: nullopt is NULL; else the value as text in its column's own form:
//   int kinds "42", "-7"; bit "0"/"1"; float "3.5"; decimal "12.3400" (cut or padded to the
//   column's scale);
//   text as is (UTF-8; varchar sent as the Windows-1252 bytes of it, '?' for what it lacks);
//   datetime/datetime2 "2026-03-04 05:06:07.1234567" (fraction optional; "T" for the blank too);
//   datetimeoffset "2026-03-04 05:06:07.1234567 +02:00" (the local time and its offset);
//   date "2026-03-04"; uniqueidentifier "6F9619FF-8B86-D011-B42D-00C04FC964FF".
// A cell that does not read in its column's form fails the statement with an error that names
// it (class 16, number 50000).
using Cell = std::optional<std::string>;
using Row = std::vector<Cell>;

// A server message: class (severity) 10 or below goes as an informational message (INFO token),
// above as an error (ERROR token).
struct Message {
  int number = 0;
  int severity = 0;
  int state = 1;
  std::string text;
};

// What a statement gets: its messages first, then the columns and rows (none: no result set,
// only DONE), then, when `error` is set, that error ends the statement (after the rows).
struct Answer {
  std::vector<Message> messages;
  std::vector<Column> columns;
  std::vector<Row> rows;
  std::optional<Message> error;
};

// A statement as it arrived: its text (the batch, or the SQL text of an RPC such as
// sp_executesql's @stmt) and its parameters' values as text (nullopt for NULL), in order. The
// values are in the cells' forms above; datetime and datetime2 without trailing zeros of the
// fraction (and without the point when it is zero); binary as "0x" and upper-case hex.
struct Statement {
  std::string text;
  std::vector<Cell> params;
};

// How the server treats what arrives from now on.
enum class Mode {
  kAnswer,          // routes (statements that match none: an empty DONE, as SET or USE get)
  kStall,           // statements get nothing, ever; attention is acknowledged
  kStallDeaf,       // statements get nothing, ever; attention is ignored
  kEndless,         // rows of one int column for ever; attention acknowledged (ends the rows)
  kEndlessDeaf,     // rows of one int column for ever; attention ignored
  kSilentPreLogin,  // new connections are accepted and never answered
  kSilentLogin,     // the pre-login is answered, the login never
};

struct Options {
  std::string user = "agent";
  std::string password = "stand-in-password";
  std::string database;  // empty: any; else a login that names another is refused (4060)
};

class Server {
 public:
  static constexpr int kMaxSessions = 32;
  static utils::Result<std::unique_ptr<Server>> Start(Options options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::string Host() const { return "127.0.0.1"; }
  int Port() const { return port_; }

  // Routes are tried in the order added; `contains` is matched without regard to letter case and
  // to runs of white space.
  void AddRoute(std::string contains, Answer answer);
  void SetMode(Mode mode);

  // Before each statement's answer (also in the stalling and endless modes), `count` copies of
  // `message` (its text may hold "{n}", replaced by the copy's number from 1). A count of 0:
  // none.
  void SetStatementMessages(Message message, int count);

  // Statements that hold `marker` are answered with one nvarchar(max) column ("value") and one
  // row whose value is `bytes` bytes (rounded down to even) of UTF-16 text (the letters a to z
  // over and over), sent in chunks of `chunk` bytes and made as it is sent (never held whole).
  // The server honours SET TEXTSIZE n (as SQL Server does: the value is cut to n bytes) unless
  // told to ignore it. An empty marker turns this off.
  void SetLongValue(std::string marker, std::uint64_t bytes, std::size_t chunk = 8192,
                    bool ignoreTextSize = false);

  // Statements received (every batch and RPC, FreeTDS's own included), attentions received,
  // sessions logged in, connections whose client went away (logged in or not: a connection
  // that the server closed itself, after refusing a login, is not counted).
  std::vector<Statement> Statements() const;
  int Attentions() const;
  int Sessions() const;
  int Closed() const;
  // Waits, at most `bound`, until Closed() reaches `count`; whether it did.
  bool AwaitClosed(int count, std::chrono::milliseconds bound) const;
  // Waits, at most `bound`, until Attentions() reaches `count`; whether it did.
  bool AwaitAttentions(int count, std::chrono::milliseconds bound) const;

 private:
  class Session;
  struct Snapshot;  // what a statement's answer takes from the settings
  struct Route {
    std::string contains;  // folded (see Fold)
    Answer answer;
  };
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  explicit Server(Options options) : options_(std::move(options)) {}
  void AcceptLoop();
  void Reap(bool all);
  void NoteClosed();
  void NoteAttention();
  int NoteLogin();
  void NoteStatement(Statement statement);

  const Options options_;
  int port_ = 0;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};  // written once when the server stops
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<Worker> workers_;  // the acceptor's alone until it is joined

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  Mode mode_ = Mode::kAnswer;
  std::vector<Route> routes_;
  std::optional<Message> statement_message_;
  int statement_messages_ = 0;
  std::string long_marker_;  // folded
  std::uint64_t long_bytes_ = 0;
  std::size_t long_chunk_ = 8192;
  bool long_ignores_text_size_ = false;
  std::vector<Statement> statements_;
  int attentions_ = 0;
  int logged_in_ = 0;
  int closed_ = 0;
};

}  // namespace tdswire

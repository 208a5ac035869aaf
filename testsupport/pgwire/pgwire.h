// A stand-in PostgreSQL server that speaks just enough of the wire protocol (version 3) to show
// how a client copes with a server that misbehaves: one that never answers a statement, and one
// that sends rows without end and ignores every request to cancel.
//
// It listens on 127.0.0.1 on a free port, refuses TLS (the client goes on in plain text) and lets
// every login in without a password. Statements come in the simple protocol (Query) or the
// extended one (Parse, Bind, Describe, Execute, Sync: answered at the Sync), and each is answered
// by the mode in force when it arrives:
//  - kAnswer: an empty result of one text column (the empty statement: the empty-query answer);
//  - kStall: nothing, ever; whatever the client sends next is read and dropped;
//  - kEndless: the column's description, then rows of it without end;
//  - kCopyBoth, kCopyIn: the start of a copy exchange (CopyBothResponse, CopyInResponse), and
//    then nothing, ever, as in kStall;
//  - kFail: an error (ErrorResponse, severity ERROR, SQLSTATE XX000) with the text set by
//    SetErrorMessage.
// Notices (NoticeResponse) can be sent at login and before the answer to each statement
// (SetLoginNotice, SetStatementNotice).
// The statements that a client sends itself after logging in, the empty statement (to check that
// the server answers) and "SET DateStyle ..." (a SET answers with no rows), are answered in
// every mode unless the mode was set for them too, or they hold the marker of SetMarkedMode. Cancel
// requests, which come on connections of their own, are counted, and the connection is closed (or,
// with SetHoldCancels(true), held open until the server is destroyed); nothing is cancelled but a
// trickle of rows (SetTrickle).
//
//   auto server = pgwire::Server::Start();   // Result<std::unique_ptr<Server>>
//   (*server)->SetMode(pgwire::Mode::kStall);
//   ... a client on 127.0.0.1:(*server)->Port() ...
//   EXPECT_TRUE((*server)->AwaitClosed(1, std::chrono::seconds(10)));
//
// It has one thread that accepts connections and one per session (at most kMaxSessions over its
// life; later logins are refused by closing). Every wait of theirs is bounded, and they end when
// the server is destroyed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error/error.h"
#include "base/utils/fd.h"

namespace pgwire {

enum class Mode { kAnswer, kStall, kEndless, kCopyBoth, kCopyIn, kFail };

class Server {
 public:
  static constexpr int kMaxSessions = 16;

  static utils::Result<std::unique_ptr<Server>> Start();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::string Host() const { return "127.0.0.1"; }
  int Port() const { return port_; }

  // What the server does with the statements that arrive from now on (kAnswer at the start);
  // with `ping_too`, the client's own statements after the login included.
  void SetMode(Mode mode, bool ping_too = false);

  // Statements that arrive from now on and hold `marker` are answered by `mode`, whatever the
  // mode in force (the client's own statements included). An empty marker turns this off.
  void SetMarkedMode(std::string marker, Mode mode);

  // Whether the connections of cancel requests that arrive from now on are held open, never
  // answered, until the server is destroyed (as a stuck server would), instead of closed.
  void SetHoldCancels(bool hold);

  // The text of kFail's error ("the stand-in fails every statement" at the start).
  void SetErrorMessage(std::string message);

  // A notice of `severity` ("WARNING", "NOTICE"...) with the text `message`, sent to the
  // sessions that log in from now on after their login (before they are ready for statements);
  // an empty message: none.
  void SetLoginNotice(std::string severity, std::string message);

  // `count` notices of `severity` with the text `message`, sent from now on before the answer to
  // each statement that the mode answers (also in kStall, kCopyBoth and kCopyIn, before their
  // silence); an empty message or a count of 0: none.
  void SetStatementNotice(std::string severity, std::string message, int count = 1);

  // Sessions that logged in; those of them that their client closed (it said goodbye, or its
  // end of the connection went away); cancel requests received.
  int Sessions() const;
  int Closed() const;
  int CancelRequests() const;

  // Waits, at most `bound`, until Closed() reaches `count`; whether it did.
  bool AwaitClosed(int count, std::chrono::milliseconds bound) const;
  // Waits, at most `bound`, until CancelRequests() reaches `count`; whether it did.
  bool AwaitCancelRequests(int count, std::chrono::milliseconds bound) const;

  // Statements that arrive from now on and hold `marker` (whatever the mode) are answered with
  // the column's description and then one row every `every`, until a cancel request for their
  // session arrives (the statement then ends with the error 57014, as a cancelled statement
  // does, and the session goes on), the client goes away, or 30 s have passed (the rows end).
  // Every row comes well within a client's time-out per read, so only a cancel ends them in
  // time. An empty marker turns this off.
  void SetTrickle(std::string marker, std::chrono::milliseconds every);

 private:
  Server() = default;
  void AcceptLoop();
  // Reads a new connection's first message (after refusing TLS): a cancel request is counted,
  // a login starts a session.
  void Greet(int fd);
  void Serve(int fd, int session);
  // Sends `rows` (a row description and then data rows, repeated) until the client goes away or
  // the server stops; whether the client went away.
  bool Stream(int fd, const std::string& head, const std::string& rows);
  void NoteClosed();
  // Answers a statement that holds the trickle's marker (see SetTrickle), after `head`; whether
  // the session goes on. `gone` tells whether the client went away.
  bool Trickle(int fd, int session, const std::string& head, std::chrono::milliseconds every,
               bool& gone);

  int port_ = 0;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};  // written once when the server stops
  std::thread acceptor_;
  std::vector<std::thread> sessions_;          // the acceptor's alone until it is joined
  std::vector<utils::UniqueFd> held_cancels_;  // likewise

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  Mode mode_ = Mode::kAnswer;
  bool ping_too_ = false;
  std::string marked_marker_;
  Mode marked_mode_ = Mode::kAnswer;
  bool hold_cancels_ = false;
  int logged_in_ = 0;
  int closed_ = 0;
  int cancels_ = 0;
  std::string trickle_marker_;
  std::chrono::milliseconds trickle_every_{0};
  std::vector<int> cancelled_;  // the session each cancel request named, when it named one
  std::string error_message_ = "the stand-in fails every statement";
  std::string login_notice_severity_;
  std::string login_notice_;
  std::string statement_notice_severity_;
  std::string statement_notice_;
  int statement_notices_ = 0;
};

}  // namespace pgwire

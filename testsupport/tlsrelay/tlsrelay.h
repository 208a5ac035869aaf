// A TLS-terminating relay in front of a PostgreSQL server, as a connection pooler, a cloud
// database proxy or a load balancer stands in front of one at a site: the client speaks TLS to
// the relay, the relay speaks plain to the server.
//
// It listens on 127.0.0.1 on a free port. A connection that opens with an SSLRequest is answered
// 'S', does TLS with the given certificate (a client that verifies nothing takes any; a test
// makes one with httpfake::TestCa) and is then relayed to the server in plain. What the server
// sends is gathered and written to the client in TLS records of `record_bytes` plain bytes (16
// KiB, the most TLS allows, unless set otherwise): a record is written when that much is
// gathered, or when the server has sent nothing more for a moment. A GSS encryption request is
// refused ('N'); any other first message (a cancel request, a login without TLS) is relayed in
// plain as it comes.
//
//   auto ca = httpfake::TestCa::Create(dir);
//   auto relay = tlsrelay::Relay::Start({.backend_port = server.port,
//                                        .cert_file = ca->cert_file,
//                                        .key_file = ca->key_file});
//   ... a client on (*relay)->Host():(*relay)->Port() with sslmode "prefer" or "require" ...
//
// It has one thread that accepts connections and one per connection (at most kMaxConnections
// over its life; later ones are closed at once). They end when either end of their connection
// closes, and all of them when the relay is destroyed.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error/error.h"

namespace tlsrelay {

struct Options {
  std::string backend_host = "127.0.0.1";  // an IPv4 address
  int backend_port = 0;
  std::string cert_file;             // PEM: the relay's certificate (chain)
  std::string key_file;              // PEM: its private key
  std::size_t record_bytes = 16384;  // the most plain bytes in one record to the client
};

class Relay {
 public:
  static constexpr int kMaxConnections = 256;

  static utils::Result<std::unique_ptr<Relay>> Start(Options options);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  std::string Host() const { return "127.0.0.1"; }
  int Port() const { return port_; }

  // Connections that did TLS with the relay; those relayed in plain.
  int TlsConnections() const;
  int PlainConnections() const;

 private:
  Relay() = default;
  void AcceptLoop();
  void Serve(int fd);

  Options options_;
  void* ctx_ = nullptr;  // SSL_CTX
  int port_ = 0;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};  // written once when the relay stops
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // the acceptor's alone until it is joined

  mutable std::mutex mu_;
  int tls_ = 0;
  int plain_ = 0;
};

}  // namespace tlsrelay

// The stand-in's own guarantees, seen by a bare TDS client on a socket: what the modes do with
// statements and attentions, SET TEXTSIZE and the long value, and a server that is destroyed in
// the middle of endless rows. (What FreeTDS makes of the stand-in is tested with the SQL Server
// driver.)
#include "testsupport/tdswire/tdswire.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "base/utils/fd.h"

namespace tdswire {
namespace {

using namespace std::chrono_literals;

std::string Utf16(std::string_view ascii) {
  std::string out;
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

void Put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}
void Put32(std::string& out, std::uint32_t v) {
  for (int s = 0; s < 32; s += 8) out.push_back(static_cast<char>((v >> s) & 0xff));
}

// A bare client: packets out, the answer's packets in.
class Client {
 public:
  explicit Client(int port) {
    fd_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  bool connected() const { return connected_; }
  void Close() { fd_.Reset(); }

  bool Send(std::uint8_t type, std::string_view body) {
    std::string packet;
    packet.push_back(static_cast<char>(type));
    packet.push_back(1);  // the last packet of its message
    packet.push_back(static_cast<char>((body.size() + 8) >> 8));
    packet.push_back(static_cast<char>((body.size() + 8) & 0xff));
    packet.append(4, '\0');
    packet.append(body);
    return ::send(fd_.get(), packet.data(), packet.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(packet.size());
  }

  bool PreLogin() {
    // VERSION, then the terminator.
    std::string body = {0x00, 0x00, 0x06, 0x00, 0x06, static_cast<char>(0xFF)};
    body.append(6, '\0');
    return Send(0x12, body) && Answer(2s).has_value();
  }

  // LOGIN7 with `user` and `password` (TDS 7.4).
  bool Login(std::string_view user, std::string_view password,
             std::chrono::milliseconds bound = 2s) {
    std::string fixed;
    Put32(fixed, 0);           // length, set below
    Put32(fixed, 0x74000004);  // TDS 7.4
    Put32(fixed, 4096);
    fixed.append(36 - fixed.size(), '\0');
    std::string data;
    std::string offsets;
    const std::size_t head = 94;
    const auto field = [&](std::string bytes, std::size_t chars) {
      Put16(offsets, static_cast<std::uint16_t>(head + data.size()));
      Put16(offsets, static_cast<std::uint16_t>(chars));
      data += bytes;
    };
    std::string secret = Utf16(password);
    for (char& c : secret) {
      const auto b = static_cast<unsigned char>(c);
      c = static_cast<char>((((b << 4) | (b >> 4)) & 0xff) ^ 0xA5);
    }
    field(Utf16("host"), 4);
    field(Utf16(user), user.size());
    field(secret, password.size());
    for (int i = 0; i < 6; ++i) field("", 0);  // app, server, extension, library, language, db
    std::string body = fixed + offsets;
    body.append(6, '\0');                                                       // client id
    for (int i = 0; i < 3; ++i) Put32(body, static_cast<std::uint32_t>(head));  // SSPI, file, pw
    Put32(body, 0);                                                             // long SSPI
    body += data;
    const auto size = static_cast<std::uint32_t>(body.size());
    std::memcpy(body.data(), &size, 4);
    return Send(0x10, body) && Answer(bound).has_value();
  }

  bool Batch(std::string_view text) {
    std::string body;
    Put32(body, 22);  // ALL_HEADERS: the transaction descriptor
    Put32(body, 18);
    Put16(body, 2);
    body.append(8, '\0');
    Put32(body, 1);
    return Send(0x01, body + Utf16(text));
  }

  bool Attention() { return Send(0x06, ""); }

  // The payload of an answer's packets up to its last, waiting at most `bound` for each read;
  // nullopt when it did not come whole.
  std::optional<std::string> Answer(std::chrono::milliseconds bound) {
    std::string payload;
    for (;;) {
      std::string head;
      if (!Read(8, bound, head)) return std::nullopt;
      const std::size_t length =
          (static_cast<unsigned char>(head[2]) << 8) | static_cast<unsigned char>(head[3]);
      std::string body;
      if (length < 8 || !Read(length - 8, bound, body)) return std::nullopt;
      payload += body;
      if ((head[1] & 1) != 0) return payload;
    }
  }

  // The payload of whole packets that arrive within `bound`, until it holds `most` bytes or the
  // answer's last packet came (`ended`).
  std::size_t Packets(std::chrono::milliseconds bound, std::size_t most, bool& ended) {
    ended = false;
    std::size_t got = 0;
    const auto end = std::chrono::steady_clock::now() + bound;
    while (got < most && std::chrono::steady_clock::now() < end) {
      std::string head;
      if (!Read(8, 20ms, head)) continue;
      const std::size_t length =
          (static_cast<unsigned char>(head[2]) << 8) | static_cast<unsigned char>(head[3]);
      std::string body;
      if (length < 8 || !Read(length - 8, bound, body)) break;
      got += body.size();
      if ((head[1] & 1) != 0) {
        ended = true;
        break;
      }
    }
    return got;
  }

  // Bytes that arrive within `bound` (at most `most`).
  std::size_t Drain(std::chrono::milliseconds bound, std::size_t most) {
    std::size_t got = 0;
    const auto end = std::chrono::steady_clock::now() + bound;
    char buf[65536];
    while (got < most && std::chrono::steady_clock::now() < end) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    return got;
  }

 private:
  bool Read(std::size_t n, std::chrono::milliseconds bound, std::string& out) {
    out.resize(n);
    std::size_t have = 0;
    while (have < n) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(bound.count())) <= 0) return false;
      const ssize_t got = ::recv(fd_.get(), out.data() + have, n - have, 0);
      if (got <= 0) return false;
      have += static_cast<std::size_t>(got);
    }
    return true;
  }

  utils::UniqueFd fd_;
  bool connected_ = false;
};

// The last DONE of an answer: its status.
int LastDoneStatus(const std::string& payload) {
  if (payload.size() < 13 || static_cast<unsigned char>(payload[payload.size() - 13]) != 0xFD) {
    return -1;
  }
  return static_cast<unsigned char>(payload[payload.size() - 12]) |
         (static_cast<unsigned char>(payload[payload.size() - 11]) << 8);
}

std::unique_ptr<Server> Started() {
  auto server = Server::Start();
  EXPECT_TRUE(server) << server.error().Text();
  return server ? std::move(*server) : nullptr;
}

TEST(TdsWireTest, LoginChecksThePassword) {
  auto server = Started();
  ASSERT_TRUE(server);
  Client bad(server->Port());
  ASSERT_TRUE(bad.PreLogin());
  ASSERT_TRUE(bad.Login("agent", "wrong"));
  EXPECT_EQ(bad.Drain(500ms, 1), 0u);  // closed by the server
  Client good(server->Port());
  ASSERT_TRUE(good.PreLogin());
  ASSERT_TRUE(good.Login("agent", Options().password));
  EXPECT_EQ(server->Sessions(), 1);
}

// Stalls answer nothing; the attention is acknowledged (a DONE with the attention bit) unless
// the mode is deaf to it. The messages set for statements come before the silence.
TEST(TdsWireTest, StallsAcknowledgeTheAttentionUnlessDeaf) {
  auto server = Started();
  ASSERT_TRUE(server);
  server->SetStatementMessages({50000, 0, 1, "note {n}"}, 3);
  for (const Mode mode : {Mode::kStall, Mode::kStallDeaf}) {
    server->SetMode(mode);
    Client c(server->Port());
    ASSERT_TRUE(c.PreLogin());
    ASSERT_TRUE(c.Login("agent", Options().password));
    ASSERT_TRUE(c.Batch("SELECT 1"));
    bool ended = false;
    EXPECT_GT(c.Packets(300ms, 1 << 20, ended), 0u);  // the three notes
    EXPECT_FALSE(ended);
    ASSERT_TRUE(c.Attention());
    auto answer = c.Answer(300ms);
    if (mode == Mode::kStall) {
      ASSERT_TRUE(answer);
      EXPECT_EQ(LastDoneStatus(*answer), 0x20);
    } else {
      EXPECT_FALSE(answer);
    }
  }
  EXPECT_EQ(server->Attentions(), 2);
}

// Endless rows end at an acknowledged attention; a deaf stream goes on past it, and the server's
// destruction ends it.
TEST(TdsWireTest, EndlessRowsEndAtTheAttentionOrAtTheServersEnd) {
  auto server = Started();
  ASSERT_TRUE(server);
  server->SetMode(Mode::kEndless);
  Client c(server->Port());
  ASSERT_TRUE(c.PreLogin());
  ASSERT_TRUE(c.Login("agent", Options().password));
  ASSERT_TRUE(c.Batch("SELECT n FROM t"));
  bool ended = false;
  EXPECT_GE(c.Packets(2s, 1 << 20, ended), std::size_t{1} << 20);
  ASSERT_FALSE(ended);
  ASSERT_TRUE(c.Attention());
  // What was in flight, then the acknowledgement ends the answer.
  auto rest = c.Answer(2s);
  ASSERT_TRUE(rest);
  EXPECT_EQ(LastDoneStatus(*rest), 0x20);

  server->SetMode(Mode::kEndlessDeaf);
  ASSERT_TRUE(c.Batch("SELECT n FROM t"));
  EXPECT_GE(c.Drain(2s, 1 << 20), std::size_t{1} << 20);
  ASSERT_TRUE(c.Attention());
  EXPECT_TRUE(server->AwaitAttentions(2, 2s));
  EXPECT_GE(c.Drain(2s, 4 << 20), std::size_t{4} << 20);  // still coming
  server.reset();  // in the middle of the stream, with the client not reading
}

// A silent pre-login gets nothing; a silent login gets its pre-login answered and nothing more.
// A client that goes away is counted.
TEST(TdsWireTest, SilentModesAnswerNothing) {
  auto server = Started();
  ASSERT_TRUE(server);
  server->SetMode(Mode::kSilentPreLogin);
  Client early(server->Port());
  ASSERT_TRUE(early.Send(0x12, std::string("\xFF", 1)));
  EXPECT_EQ(early.Drain(300ms, 1), 0u);
  server->SetMode(Mode::kSilentLogin);
  Client late(server->Port());
  ASSERT_TRUE(late.PreLogin());
  EXPECT_FALSE(late.Login("agent", Options().password, 300ms));
  EXPECT_EQ(server->Sessions(), 0);
  early.Close();
  late.Close();
  EXPECT_TRUE(server->AwaitClosed(2, 2s));
}

// The long value is cut to the session's SET TEXTSIZE (in bytes), unless told to ignore it.
TEST(TdsWireTest, TextSizeCutsTheLongValueUnlessIgnored) {
  auto server = Started();
  ASSERT_TRUE(server);
  Client c(server->Port());
  ASSERT_TRUE(c.PreLogin());
  ASSERT_TRUE(c.Login("agent", Options().password));
  ASSERT_TRUE(c.Batch("SET TEXTSIZE 1001"));
  ASSERT_TRUE(c.Answer(2s));
  // COLMETADATA of one nvarchar(max) column "value" is 28 bytes; then ROW and the value's length.
  const auto length = [](const std::string& payload) -> std::uint64_t {
    if (payload.size() < 37 || static_cast<unsigned char>(payload[28]) != 0xD1) return 0;
    std::uint64_t v = 0;
    for (int i = 8; i > 0; --i) v = (v << 8) | static_cast<unsigned char>(payload[28 + i]);
    return v;
  };
  for (const bool ignore : {false, true}) {
    server->SetLongValue("FROM long_value", 100000, 4000, ignore);
    ASSERT_TRUE(c.Batch("SELECT value FROM long_value"));
    auto answer = c.Answer(2s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(length(*answer), ignore ? 100000u : 1000u);
    EXPECT_EQ(LastDoneStatus(*answer), 0x10);
  }
}

}  // namespace
}  // namespace tdswire

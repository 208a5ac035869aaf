#include "testsupport/tdswire/tdswire.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <string_view>
#include <utility>

#include "base/utils/fd.h"
#include "testsupport/httpfake/listen.h"

namespace tdswire {
namespace {

// Packet types.
constexpr std::uint8_t kPacketBatch = 0x01;
constexpr std::uint8_t kPacketRpc = 0x03;
constexpr std::uint8_t kPacketReply = 0x04;
constexpr std::uint8_t kPacketAttention = 0x06;
constexpr std::uint8_t kPacketLogin7 = 0x10;
constexpr std::uint8_t kPacketPreLogin = 0x12;
constexpr std::uint8_t kStatusEom = 0x01;

// Tokens.
constexpr std::uint8_t kTokenReturnStatus = 0x79;
constexpr std::uint8_t kTokenColMetaData = 0x81;
constexpr std::uint8_t kTokenError = 0xAA;
constexpr std::uint8_t kTokenInfo = 0xAB;
constexpr std::uint8_t kTokenLoginAck = 0xAD;
constexpr std::uint8_t kTokenRow = 0xD1;
constexpr std::uint8_t kTokenEnvChange = 0xE3;
constexpr std::uint8_t kTokenDone = 0xFD;
constexpr std::uint8_t kTokenDoneProc = 0xFE;
constexpr std::uint8_t kTokenDoneInProc = 0xFF;

// DONE status bits.
constexpr std::uint16_t kDoneFinal = 0x0000;
constexpr std::uint16_t kDoneMore = 0x0001;
constexpr std::uint16_t kDoneError = 0x0002;
constexpr std::uint16_t kDoneCount = 0x0010;
constexpr std::uint16_t kDoneAttention = 0x0020;
constexpr std::uint16_t kCmdSelect = 0xC1;

// Data types.
constexpr std::uint8_t kNull = 0x1F;
constexpr std::uint8_t kImage = 0x22;
constexpr std::uint8_t kText = 0x23;
constexpr std::uint8_t kGuid = 0x24;
constexpr std::uint8_t kVarBinary = 0x25;
constexpr std::uint8_t kIntN = 0x26;
constexpr std::uint8_t kVarChar = 0x27;
constexpr std::uint8_t kDateN = 0x28;
constexpr std::uint8_t kTimeN = 0x29;
constexpr std::uint8_t kDateTime2N = 0x2A;
constexpr std::uint8_t kDateTimeOffsetN = 0x2B;
constexpr std::uint8_t kBinary = 0x2D;
constexpr std::uint8_t kChar = 0x2F;
constexpr std::uint8_t kInt1 = 0x30;
constexpr std::uint8_t kBit = 0x32;
constexpr std::uint8_t kInt2 = 0x34;
constexpr std::uint8_t kInt4 = 0x38;
constexpr std::uint8_t kDateTim4 = 0x3A;
constexpr std::uint8_t kFlt4 = 0x3B;
constexpr std::uint8_t kMoney = 0x3C;
constexpr std::uint8_t kDateTime = 0x3D;
constexpr std::uint8_t kFlt8 = 0x3E;
constexpr std::uint8_t kNText = 0x63;
constexpr std::uint8_t kBitN = 0x68;
constexpr std::uint8_t kDecimalN = 0x6A;
constexpr std::uint8_t kNumericN = 0x6C;
constexpr std::uint8_t kFltN = 0x6D;
constexpr std::uint8_t kMoneyN = 0x6E;
constexpr std::uint8_t kDateTimN = 0x6F;
constexpr std::uint8_t kMoney4 = 0x7A;
constexpr std::uint8_t kInt8 = 0x7F;
constexpr std::uint8_t kBigVarBinary = 0xA5;
constexpr std::uint8_t kBigVarChar = 0xA7;
constexpr std::uint8_t kBigBinary = 0xAD;
constexpr std::uint8_t kBigChar = 0xAF;
constexpr std::uint8_t kNVarChar = 0xE7;
constexpr std::uint8_t kNChar = 0xEF;

// Latin1_General_CI_AS on code page 1252 (LCID 0x0409, sort id 52): what SQL Server's default
// collation looks like on the wire.
constexpr char kCollation[5] = {0x09, 0x04, static_cast<char>(0xD0), 0x00, 0x34};

// The versions of the protocol as LOGIN7 and LOGINACK carry them.
constexpr std::uint32_t kTds72 = 0x72090002;
constexpr std::uint32_t kTds73 = 0x730B0003;
constexpr std::uint32_t kTds74 = 0x74000004;

constexpr int kPollMillis = 50;
constexpr std::size_t kMaxRequest = std::size_t{64} << 20;
constexpr std::size_t kMaxPacketSize = 32767;
constexpr std::size_t kDefaultPacketSize = 4096;
constexpr std::size_t kMinPacketSize = 512;
constexpr std::uint64_t kPlpNull = ~std::uint64_t{0};

void Put8(std::string& out, std::uint8_t v) { out.push_back(static_cast<char>(v)); }
void Put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}
void Put32(std::string& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}
void Put64(std::string& out, std::uint64_t v) {
  for (int shift = 0; shift < 64; shift += 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}
void PutBe16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}
void PutBe32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((v >> shift) & 0xff));
}
void PutN(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Reads little-endian numbers and byte runs off a request; a read past its end sets `ok` false
// and gives zeros.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  bool ok() const { return ok_; }
  bool AtEnd() const { return pos_ >= data_.size(); }
  std::size_t pos() const { return pos_; }
  std::uint8_t Peek() const {
    return pos_ < data_.size() ? static_cast<std::uint8_t>(data_[pos_]) : 0;
  }
  std::string_view Bytes(std::size_t n) {
    if (!ok_ || n > data_.size() - pos_) {
      ok_ = false;
      return {};
    }
    std::string_view out = data_.substr(pos_, n);
    pos_ += n;
    return out;
  }
  std::uint64_t Le(int n) {
    std::string_view b = Bytes(static_cast<std::size_t>(n));
    std::uint64_t v = 0;
    for (std::size_t i = b.size(); i > 0; --i) v = (v << 8) | static_cast<unsigned char>(b[i - 1]);
    return v;
  }
  std::uint8_t U8() { return static_cast<std::uint8_t>(Le(1)); }
  std::uint16_t U16() { return static_cast<std::uint16_t>(Le(2)); }
  std::uint32_t U32() { return static_cast<std::uint32_t>(Le(4)); }
  std::uint64_t U64() { return Le(8); }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// ----- Text -----------------------------------------------------------------------------------

// The code points of UTF-8 text; a byte that does not start a well-formed sequence is U+FFFD.
std::u32string CodePoints(std::string_view utf8) {
  std::u32string out;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    int n = 0;
    char32_t cp = 0;
    if (b < 0x80) {
      cp = b;
    } else if ((b & 0xE0) == 0xC0) {
      n = 1;
      cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      n = 2;
      cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      n = 3;
      cp = b & 0x07;
    } else {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    bool good = i + static_cast<std::size_t>(n) < utf8.size();
    for (int k = 1; good && k <= n; ++k) {
      const auto c = static_cast<unsigned char>(utf8[i + static_cast<std::size_t>(k)]);
      if ((c & 0xC0) != 0x80) good = false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (!good) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += static_cast<std::size_t>(n) + 1;
  }
  return out;
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// UTF-8 to the UTF-16LE bytes of the wire.
std::string Utf16(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() * 2);
  for (char32_t cp : CodePoints(utf8)) {
    if (cp >= 0x10000) {
      cp -= 0x10000;
      Put16(out, static_cast<std::uint16_t>(0xD800 + (cp >> 10)));
      Put16(out, static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      Put16(out, static_cast<std::uint16_t>(cp));
    }
  }
  return out;
}

// UTF-16LE bytes to UTF-8; a lone surrogate is U+FFFD, an odd last byte is dropped.
std::string FromUtf16(std::string_view bytes) {
  std::string out;
  const std::size_t units = bytes.size() / 2;
  const auto unit = [&](std::size_t i) {
    return static_cast<char32_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                 (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  };
  for (std::size_t i = 0; i < units; ++i) {
    char32_t u = unit(i);
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < units && unit(i + 1) >= 0xDC00 &&
        unit(i + 1) < 0xE000) {
      u = 0x10000 + ((u - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
      ++i;
    } else if (u >= 0xD800 && u < 0xE000) {
      u = 0xFFFD;
    }
    AppendUtf8(out, u);
  }
  return out;
}

// Windows-1252's bytes 0x80-0x9F (0 where it has none).
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

std::string Cp1252(std::string_view utf8) {
  std::string out;
  for (char32_t cp : CodePoints(utf8)) {
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) {
      out.push_back(static_cast<char>(cp));
      continue;
    }
    const auto* hit = std::find(std::begin(kCp1252High), std::end(kCp1252High), cp);
    out.push_back(hit != std::end(kCp1252High) && cp != 0
                      ? static_cast<char>(0x80 + (hit - std::begin(kCp1252High)))
                      : '?');
  }
  return out;
}

std::string FromCp1252(std::string_view bytes) {
  std::string out;
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    char32_t cp = b;
    if (b >= 0x80 && b < 0xA0) cp = kCp1252High[b - 0x80] != 0 ? kCp1252High[b - 0x80] : 0xFFFD;
    AppendUtf8(out, cp);
  }
  return out;
}

// Lower case (ASCII), every run of white space one blank, none at the ends.
std::string Fold(std::string_view text) {
  std::string out;
  bool blank = false;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c)) != 0) {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out.push_back(' ');
    blank = false;
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out = "0x";
  for (char c : bytes) {
    out.push_back(kDigits[static_cast<unsigned char>(c) >> 4]);
    out.push_back(kDigits[static_cast<unsigned char>(c) & 0xF]);
  }
  return out;
}

// A B_VARCHAR (length in characters in one byte) and a US_VARCHAR (in two).
std::string BVarChar(std::string_view utf8) {
  std::string u = Utf16(utf8);
  u.resize(std::min<std::size_t>(u.size(), 255 * 2));
  std::string out;
  Put8(out, static_cast<std::uint8_t>(u.size() / 2));
  return out + u;
}
std::string UsVarChar(std::string_view utf8) {
  std::string u = Utf16(utf8);
  u.resize(std::min<std::size_t>(u.size(), 65535 * 2));
  std::string out;
  Put16(out, static_cast<std::uint16_t>(u.size() / 2));
  return out + u;
}

// ----- Numbers, dates and times ----------------------------------------------------------------

template <typename T>
bool ReadNumber(std::string_view text, T& out) {
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && p == end;
}

template <typename T>
std::string FloatText(T v) {
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc() ? std::string(buf, p) : std::string("nan");
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar, and back.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

const std::int64_t kDay1 = DaysFromCivil(1, 1, 1);
const std::int64_t kDay1900 = DaysFromCivil(1900, 1, 1);

constexpr std::int64_t kPow10[8] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000};

// A date and time as the cells write it: days since 1970-01-01, the time of day in units of
// 10^-7 s, and the offset from UTC in minutes (0 when there is none).
struct Moment {
  std::int64_t days = 0;
  std::int64_t ticks = 0;  // 10^-7 s since midnight
  int offset = 0;
  bool hasOffset = false;
};

bool ReadDigits(std::string_view& s, std::size_t n, int& out) {
  if (s.size() < n) return false;
  out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (std::isdigit(static_cast<unsigned char>(s[i])) == 0) return false;
    out = out * 10 + (s[i] - '0');
  }
  s.remove_prefix(n);
  return true;
}

bool Expect(std::string_view& s, char c) {
  if (s.empty() || s[0] != c) return false;
  s.remove_prefix(1);
  return true;
}

// "YYYY-MM-DD", then optionally " HH:MM:SS[.fffffff]" and " +hh:mm".
bool ReadMoment(std::string_view s, bool dateOnly, Moment& m) {
  int y = 0, mo = 0, d = 0;
  if (!ReadDigits(s, 4, y) || !Expect(s, '-') || !ReadDigits(s, 2, mo) || !Expect(s, '-') ||
      !ReadDigits(s, 2, d) || mo < 1 || mo > 12 || d < 1 || d > 31) {
    return false;
  }
  m.days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  if (dateOnly) return s.empty();
  if (s.empty()) return true;
  if (s[0] != ' ' && s[0] != 'T') return false;
  s.remove_prefix(1);
  int h = 0, mi = 0, sec = 0;
  if (!ReadDigits(s, 2, h) || !Expect(s, ':') || !ReadDigits(s, 2, mi) || !Expect(s, ':') ||
      !ReadDigits(s, 2, sec) || h > 23 || mi > 59 || sec > 59) {
    return false;
  }
  m.ticks = (h * 3600 + mi * 60 + sec) * kPow10[7];
  if (!s.empty() && s[0] == '.') {
    s.remove_prefix(1);
    std::int64_t scale = kPow10[7];
    std::size_t n = 0;
    while (n < s.size() && std::isdigit(static_cast<unsigned char>(s[n])) != 0) {
      scale /= 10;
      if (scale > 0) m.ticks += (s[n] - '0') * scale;
      ++n;
    }
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  if (s.empty()) return true;
  if (s[0] == ' ') s.remove_prefix(1);
  if (s.empty() || (s[0] != '+' && s[0] != '-')) return false;
  const int sign = s[0] == '-' ? -1 : 1;
  s.remove_prefix(1);
  int oh = 0, om = 0;
  if (!ReadDigits(s, 2, oh) || !Expect(s, ':') || !ReadDigits(s, 2, om) || !s.empty() || oh > 14 ||
      om > 59) {
    return false;
  }
  m.offset = sign * (oh * 60 + om);
  m.hasOffset = true;
  return true;
}

// "YYYY-MM-DD HH:MM:SS" and the fraction (`fraction` of `digits` digits) without its trailing
// zeros, or "YYYY-MM-DD" alone.
std::string MomentText(std::int64_t days, std::int64_t seconds, std::int64_t fraction, int digits,
                       bool withTime) {
  std::int64_t y = 0;
  unsigned mo = 0, d = 0;
  CivilFromDays(days, y, mo, d);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(y), mo, d);
  std::string out(buf, static_cast<std::size_t>(n));
  if (!withTime) return out;
  n = std::snprintf(
      buf, sizeof buf, " %02lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
      static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  out.append(buf, static_cast<std::size_t>(n));
  if (fraction > 0 && digits > 0) {
    n = std::snprintf(buf, sizeof buf, ".%0*lld", digits, static_cast<long long>(fraction));
    std::string f(buf, static_cast<std::size_t>(n));
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out;
}

int TimeBytes(int scale) { return scale <= 2 ? 3 : scale <= 4 ? 4 : 5; }

// A decimal's magnitude as little-endian bytes, from its digits.
bool DecimalBytes(std::string_view digits, std::array<std::uint8_t, 16>& out) {
  out.fill(0);
  for (char c : digits) {
    unsigned carry = static_cast<unsigned>(c - '0');
    for (auto& b : out) {
      const unsigned v = b * 10u + carry;
      b = static_cast<std::uint8_t>(v & 0xff);
      carry = v >> 8;
    }
    if (carry != 0) return false;
  }
  return true;
}

// The decimal digits of a little-endian magnitude.
std::string DecimalDigits(std::string_view bytes) {
  std::vector<std::uint8_t> n(bytes.begin(), bytes.end());
  std::string digits;
  for (;;) {
    bool zero = true;
    unsigned rem = 0;
    for (std::size_t i = n.size(); i > 0; --i) {
      const unsigned v = (rem << 8) | n[i - 1];
      n[i - 1] = static_cast<std::uint8_t>(v / 10);
      rem = v % 10;
      if (n[i - 1] != 0) zero = false;
    }
    digits.push_back(static_cast<char>('0' + rem));
    if (zero) break;
  }
  std::reverse(digits.begin(), digits.end());
  return digits;
}

std::string ScaledText(bool negative, std::string digits, int scale) {
  if (scale > 0) {
    if (digits.size() <= static_cast<std::size_t>(scale)) {
      digits.insert(0, static_cast<std::size_t>(scale) + 1 - digits.size(), '0');
    }
    digits.insert(digits.size() - static_cast<std::size_t>(scale), ".");
  }
  return (negative ? "-" : "") + digits;
}

std::string GuidText(std::string_view b) {
  static constexpr int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    const auto c = static_cast<unsigned char>(b[static_cast<std::size_t>(kOrder[i])]);
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xF]);
  }
  return out;
}

bool GuidBytes(std::string_view text, std::string& out) {
  static constexpr int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  std::string hex;
  for (char c : text) {
    if (c == '-') continue;
    if (std::isxdigit(static_cast<unsigned char>(c)) == 0) return false;
    hex.push_back(c);
  }
  if (hex.size() != 32) return false;
  std::array<char, 16> plain{};
  for (std::size_t i = 0; i < 16; ++i) {
    plain[i] = static_cast<char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  }
  out.assign(16, '\0');
  for (std::size_t i = 0; i < 16; ++i) out[static_cast<std::size_t>(kOrder[i])] = plain[i];
  return true;
}

// ----- Tokens ---------------------------------------------------------------------------------

std::string Done(std::uint8_t token, std::uint16_t status, std::uint16_t cmd, std::uint64_t rows,
                 bool tds72) {
  std::string out;
  Put8(out, token);
  Put16(out, status);
  Put16(out, cmd);
  if (tds72) {
    Put64(out, rows);
  } else {
    Put32(out, static_cast<std::uint32_t>(rows));
  }
  return out;
}

std::string MessageToken(const Message& m, bool tds72) {
  std::string body;
  Put32(body, static_cast<std::uint32_t>(m.number));
  Put8(body, static_cast<std::uint8_t>(m.state));
  Put8(body, static_cast<std::uint8_t>(m.severity));
  body += UsVarChar(m.text);
  body += BVarChar("STAND-IN");
  body += BVarChar("");
  if (tds72) {
    Put32(body, 1);
  } else {
    Put16(body, 1);
  }
  std::string out;
  Put8(out, m.severity > 10 ? kTokenError : kTokenInfo);
  Put16(out, static_cast<std::uint16_t>(body.size()));
  return out + body;
}

std::string EnvChange(std::uint8_t type, std::string_view now, std::string_view before) {
  std::string body;
  Put8(body, type);
  body += BVarChar(now);
  body += BVarChar(before);
  std::string out;
  Put8(out, kTokenEnvChange);
  Put16(out, static_cast<std::uint16_t>(body.size()));
  return out + body;
}

std::string CollationChange() {
  std::string body;
  Put8(body, 7);
  Put8(body, 5);
  body.append(kCollation, 5);
  Put8(body, 0);
  std::string out;
  Put8(out, kTokenEnvChange);
  Put16(out, static_cast<std::uint16_t>(body.size()));
  return out + body;
}

std::string LoginAck(std::uint32_t version) {
  std::string body;
  Put8(body, 1);  // T-SQL
  PutBe32(body, version);
  body += BVarChar("Microsoft SQL Server");
  const std::uint8_t progVersion[4] = {16, 0, 0x07, 0xD0};
  for (auto b : progVersion) Put8(body, b);
  std::string out;
  Put8(out, kTokenLoginAck);
  Put16(out, static_cast<std::uint16_t>(body.size()));
  return out + body;
}

std::string ReturnStatus(std::int32_t status) {
  std::string out;
  Put8(out, kTokenReturnStatus);
  Put32(out, static_cast<std::uint32_t>(status));
  return out;
}

bool IsMax(Type t) { return t == Type::kNVarCharMax || t == Type::kVarCharMax; }
bool IsText(Type t) {
  return t == Type::kNVarChar || t == Type::kVarChar || t == Type::kNVarCharMax ||
         t == Type::kVarCharMax;
}
bool IsWide(Type t) { return t == Type::kNVarChar || t == Type::kNVarCharMax; }

int DecimalSize(int precision) {
  return precision <= 9 ? 5 : precision <= 19 ? 9 : precision <= 28 ? 13 : 17;
}

// The TYPE_INFO of a column; `bytes`: the longest value of a text column, in bytes.
std::string TypeInfo(const Column& c, std::size_t bytes) {
  std::string out;
  switch (c.type) {
    case Type::kInt:
    case Type::kBigInt:
    case Type::kSmallInt:
    case Type::kTinyInt:
      Put8(out, kIntN);
      Put8(out, c.type == Type::kInt        ? 4
                : c.type == Type::kBigInt   ? 8
                : c.type == Type::kSmallInt ? 2
                                            : 1);
      break;
    case Type::kBit:
      Put8(out, kBitN);
      Put8(out, 1);
      break;
    case Type::kFloat:
      Put8(out, kFltN);
      Put8(out, 8);
      break;
    case Type::kDecimal:
      Put8(out, kDecimalN);
      Put8(out, static_cast<std::uint8_t>(DecimalSize(c.precision)));
      Put8(out, static_cast<std::uint8_t>(c.precision));
      Put8(out, static_cast<std::uint8_t>(c.scale));
      break;
    case Type::kNVarChar:
    case Type::kVarChar: {
      const bool wide = c.type == Type::kNVarChar;
      std::size_t max = static_cast<std::size_t>(std::max(c.length, 1)) * (wide ? 2 : 1);
      max = std::min<std::size_t>(std::max(max, bytes), 8000);
      Put8(out, wide ? kNVarChar : kBigVarChar);
      Put16(out, static_cast<std::uint16_t>(max));
      out.append(kCollation, 5);
      break;
    }
    case Type::kNVarCharMax:
    case Type::kVarCharMax:
      Put8(out, c.type == Type::kNVarCharMax ? kNVarChar : kBigVarChar);
      Put16(out, 0xFFFF);
      out.append(kCollation, 5);
      break;
    case Type::kDateTime:
      Put8(out, kDateTimN);
      Put8(out, 8);
      break;
    case Type::kDateTime2:
    case Type::kDateTimeOffset:
      Put8(out, c.type == Type::kDateTime2 ? kDateTime2N : kDateTimeOffsetN);
      Put8(out, static_cast<std::uint8_t>(c.scale));
      break;
    case Type::kDate:
      Put8(out, kDateN);
      break;
    case Type::kUniqueIdentifier:
      Put8(out, kGuid);
      Put8(out, 16);
      break;
  }
  return out;
}

std::string ColMetaData(const std::vector<Column>& columns, const std::vector<std::size_t>& widths,
                        bool tds72) {
  std::string out;
  Put8(out, kTokenColMetaData);
  Put16(out, static_cast<std::uint16_t>(columns.size()));
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (tds72) {
      Put32(out, 0);  // user type
    } else {
      Put16(out, 0);
    }
    Put16(out, 0x0001);  // nullable
    out += TypeInfo(columns[i], widths[i]);
    out += BVarChar(columns[i].name);
  }
  return out;
}

// A PLP value whose bytes are all known.
void PutPlp(std::string& out, std::string_view bytes) {
  Put64(out, bytes.size());
  constexpr std::size_t kChunk = 8000;
  for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
    const std::size_t n = std::min(kChunk, bytes.size() - at);
    Put32(out, static_cast<std::uint32_t>(n));
    out.append(bytes.substr(at, n));
  }
  Put32(out, 0);
}

// A cell's value on the wire, after its length or NULL mark; for text columns the cell holds
// the bytes already (see Encoded). An error names what did not read.
utils::Result<std::string> Value(const Column& c, const Cell& cell, std::int64_t textSize) {
  std::string out;
  if (IsMax(c.type)) {
    if (!cell) {
      Put64(out, kPlpNull);
      return out;
    }
    std::string_view bytes = *cell;
    if (textSize >= 0 && bytes.size() > static_cast<std::uint64_t>(textSize)) {
      std::size_t cut = static_cast<std::size_t>(textSize);
      if (IsWide(c.type)) cut &= ~std::size_t{1};
      bytes = bytes.substr(0, cut);
    }
    PutPlp(out, bytes);
    return out;
  }
  if (IsText(c.type)) {
    if (!cell) {
      Put16(out, 0xFFFF);
      return out;
    }
    if (cell->size() > 8000) {
      return utils::Fail("the stand-in cannot send a value of more than 8000 bytes in column " +
                         c.name + ", which is not of a (max) type");
    }
    Put16(out, static_cast<std::uint16_t>(cell->size()));
    out.append(*cell);
    return out;
  }
  if (!cell) {
    Put8(out, 0);
    return out;
  }
  const std::string& text = *cell;
  const auto bad = [&]() -> utils::Result<std::string> {
    return utils::Fail("the stand-in cannot read \"" + text + "\" as the value of column " +
                       c.name);
  };
  switch (c.type) {
    case Type::kInt:
    case Type::kBigInt:
    case Type::kSmallInt:
    case Type::kTinyInt: {
      std::int64_t v = 0;
      if (!ReadNumber(text, v)) return bad();
      const bool fits = c.type == Type::kInt        ? v >= INT32_MIN && v <= INT32_MAX
                        : c.type == Type::kSmallInt ? v >= INT16_MIN && v <= INT16_MAX
                        : c.type == Type::kTinyInt  ? v >= 0 && v <= 255
                                                    : true;
      if (!fits) return bad();
      const int n = c.type == Type::kInt        ? 4
                    : c.type == Type::kBigInt   ? 8
                    : c.type == Type::kSmallInt ? 2
                                                : 1;
      Put8(out, static_cast<std::uint8_t>(n));
      PutN(out, static_cast<std::uint64_t>(v), n);
      return out;
    }
    case Type::kBit:
      if (text != "0" && text != "1") return bad();
      Put8(out, 1);
      Put8(out, text == "1" ? 1 : 0);
      return out;
    case Type::kFloat: {
      double v = 0;
      if (!ReadNumber(text, v)) return bad();
      std::uint64_t bits = 0;
      std::memcpy(&bits, &v, sizeof bits);
      Put8(out, 8);
      Put64(out, bits);
      return out;
    }
    case Type::kDecimal: {
      std::string_view s = text;
      const bool negative = !s.empty() && s[0] == '-';
      if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
      const std::size_t point = s.find('.');
      std::string whole(s.substr(0, point));
      std::string fraction(point == std::string_view::npos ? "" : s.substr(point + 1));
      if (whole.empty() && fraction.empty()) return bad();
      for (char ch : whole + fraction) {
        if (std::isdigit(static_cast<unsigned char>(ch)) == 0) return bad();
      }
      fraction.resize(static_cast<std::size_t>(c.scale), '0');
      std::array<std::uint8_t, 16> magnitude{};
      if (!DecimalBytes(whole + fraction, magnitude)) return bad();
      const int size = DecimalSize(c.precision);
      Put8(out, static_cast<std::uint8_t>(size));
      Put8(out, negative ? 0 : 1);
      out.append(reinterpret_cast<const char*>(magnitude.data()),
                 static_cast<std::size_t>(size - 1));
      return out;
    }
    case Type::kDateTime:
    case Type::kDateTime2:
    case Type::kDateTimeOffset:
    case Type::kDate: {
      Moment m;
      if (!ReadMoment(text, c.type == Type::kDate, m)) return bad();
      if (m.hasOffset != (c.type == Type::kDateTimeOffset)) return bad();
      if (c.type == Type::kDate) {
        Put8(out, 3);
        PutN(out, static_cast<std::uint64_t>(m.days - kDay1), 3);
        return out;
      }
      if (c.type == Type::kDateTime) {
        const std::int64_t seconds = m.ticks / kPow10[7];
        const std::int64_t ticks =
            seconds * 300 + ((m.ticks % kPow10[7]) * 300 + kPow10[7] / 2) / kPow10[7];
        Put8(out, 8);
        Put32(out, static_cast<std::uint32_t>(m.days - kDay1900));
        Put32(out, static_cast<std::uint32_t>(ticks));
        return out;
      }
      const int scale = std::clamp(c.scale, 0, 7);
      std::int64_t days = m.days;
      std::int64_t ticks = m.ticks;
      if (c.type == Type::kDateTimeOffset) {  // sent as UTC with its offset
        ticks -= std::int64_t{m.offset} * 60 * kPow10[7];
        const std::int64_t perDay = 86400 * kPow10[7];
        while (ticks < 0) {
          ticks += perDay;
          --days;
        }
        while (ticks >= perDay) {
          ticks -= perDay;
          ++days;
        }
      }
      const int timeBytes = TimeBytes(scale);
      Put8(out,
           static_cast<std::uint8_t>(timeBytes + 3 + (c.type == Type::kDateTimeOffset ? 2 : 0)));
      PutN(out, static_cast<std::uint64_t>(ticks / kPow10[7 - scale]), timeBytes);
      PutN(out, static_cast<std::uint64_t>(days - kDay1), 3);
      if (c.type == Type::kDateTimeOffset) Put16(out, static_cast<std::uint16_t>(m.offset));
      return out;
    }
    case Type::kUniqueIdentifier: {
      std::string bytes;
      if (!GuidBytes(text, bytes)) return bad();
      Put8(out, 16);
      return out + bytes;
    }
    default:
      return bad();
  }
}

// The rows' text cells as the bytes they go as (UTF-16LE or Windows-1252).
std::vector<Row> Encoded(const std::vector<Column>& columns, const std::vector<Row>& rows) {
  std::vector<Row> out = rows;
  for (auto& row : out) {
    for (std::size_t i = 0; i < row.size() && i < columns.size(); ++i) {
      if (row[i] && IsText(columns[i].type)) {
        row[i] = IsWide(columns[i].type) ? Utf16(*row[i]) : Cp1252(*row[i]);
      }
    }
  }
  return out;
}

// ----- Parameters of RPCs ---------------------------------------------------------------------

struct ParamType {
  std::uint8_t type = 0;
  std::uint32_t max = 0;  // declared length, 0xFFFF for (max)
  int precision = 0;
  int scale = 0;
};

int FixedSize(std::uint8_t t) {
  switch (t) {
    case kNull:
      return 0;
    case kInt1:
    case kBit:
      return 1;
    case kInt2:
      return 2;
    case kInt4:
    case kDateTim4:
    case kFlt4:
    case kMoney4:
      return 4;
    case kMoney:
    case kDateTime:
    case kFlt8:
    case kInt8:
      return 8;
    default:
      return -1;
  }
}

bool ByteLength(std::uint8_t t) {
  switch (t) {
    case kGuid:
    case kIntN:
    case kBitN:
    case kDecimalN:
    case kNumericN:
    case kFltN:
    case kMoneyN:
    case kDateTimN:
    case kDateN:
    case kTimeN:
    case kDateTime2N:
    case kDateTimeOffsetN:
    case kChar:
    case kVarChar:
    case kBinary:
    case kVarBinary:
      return true;
    default:
      return false;
  }
}

bool ShortLength(std::uint8_t t) {
  return t == kBigVarBinary || t == kBigVarChar || t == kBigBinary || t == kBigChar ||
         t == kNVarChar || t == kNChar;
}
bool LongLength(std::uint8_t t) { return t == kImage || t == kText || t == kNText; }
bool HasCollation(std::uint8_t t) {
  return t == kBigVarChar || t == kBigChar || t == kNVarChar || t == kNChar || t == kText ||
         t == kNText;
}

bool ReadParamType(Reader& r, ParamType& p) {
  p.type = r.U8();
  if (FixedSize(p.type) >= 0) return r.ok();
  if (ByteLength(p.type)) {
    if (p.type == kDateN) return r.ok();
    if (p.type == kTimeN || p.type == kDateTime2N || p.type == kDateTimeOffsetN) {
      p.scale = r.U8();
      return r.ok();
    }
    p.max = r.U8();
    if (p.type == kDecimalN || p.type == kNumericN) {
      p.precision = r.U8();
      p.scale = r.U8();
    }
  } else if (ShortLength(p.type)) {
    p.max = r.U16();
  } else if (LongLength(p.type)) {
    p.max = r.U32();
  } else {
    return false;
  }
  if (HasCollation(p.type)) r.Bytes(5);
  return r.ok();
}

// The bytes of a value (nullopt: NULL).
std::optional<std::string> ReadParamBytes(Reader& r, const ParamType& p, bool& ok) {
  ok = true;
  const int fixed = FixedSize(p.type);
  if (fixed >= 0) {
    if (p.type == kNull) return std::nullopt;
    return std::string(r.Bytes(static_cast<std::size_t>(fixed)));
  }
  if (ByteLength(p.type)) {
    const std::uint8_t n = r.U8();
    if (n == 0 && p.type != kChar && p.type != kVarChar && p.type != kBinary &&
        p.type != kVarBinary) {
      return std::nullopt;
    }
    return std::string(r.Bytes(n));
  }
  if (ShortLength(p.type) && p.max == 0xFFFF) {  // PLP
    const std::uint64_t total = r.U64();
    if (total == kPlpNull) return std::nullopt;
    std::string out;
    for (;;) {
      const std::uint32_t n = r.U32();
      if (!r.ok()) break;
      if (n == 0) break;
      out.append(r.Bytes(n));
      if (!r.ok() || out.size() > kMaxRequest) break;
    }
    ok = r.ok();
    return out;
  }
  if (ShortLength(p.type)) {
    const std::uint16_t n = r.U16();
    if (n == 0xFFFF) return std::nullopt;
    return std::string(r.Bytes(n));
  }
  const std::uint32_t n = r.U32();  // text, ntext, image
  if (n == 0xFFFFFFFF) return std::nullopt;
  return std::string(r.Bytes(n));
}

std::int64_t Signed(std::string_view b) {
  std::uint64_t v = 0;
  for (std::size_t i = b.size(); i > 0; --i) v = (v << 8) | static_cast<unsigned char>(b[i - 1]);
  if (!b.empty() && b.size() < 8 && (static_cast<unsigned char>(b.back()) & 0x80) != 0) {
    v |= ~std::uint64_t{0} << (8 * b.size());
  }
  return static_cast<std::int64_t>(v);
}

std::uint64_t Unsigned(std::string_view b) {
  std::uint64_t v = 0;
  for (std::size_t i = b.size(); i > 0; --i) v = (v << 8) | static_cast<unsigned char>(b[i - 1]);
  return v;
}

// `n` bytes of `b` from `at`, fewer (or none) where `b` is shorter.
std::string_view Sub(std::string_view b, std::size_t at, std::size_t n) {
  return at >= b.size() ? std::string_view() : b.substr(at, n);
}

// A parameter's value as text (see Statement).
std::string ParamText(const ParamType& p, std::string_view b) {
  switch (p.type) {
    case kInt1:
      return std::to_string(Unsigned(b));
    case kBit:
    case kBitN:
      return Unsigned(b) != 0 ? "1" : "0";
    case kInt2:
    case kInt4:
    case kInt8:
      return std::to_string(Signed(b));
    case kIntN:
      return b.size() == 1 ? std::to_string(Unsigned(b)) : std::to_string(Signed(b));
    case kFlt4:
    case kFlt8:
    case kFltN: {
      if (b.size() == 4) {
        float f = 0;
        std::memcpy(&f, b.data(), 4);
        return FloatText(f);
      }
      double d = 0;
      if (b.size() == 8) std::memcpy(&d, b.data(), 8);
      return FloatText(d);
    }
    case kMoney:
    case kMoney4:
    case kMoneyN: {
      std::int64_t v = 0;
      if (b.size() == 8) {
        v = static_cast<std::int64_t>((Unsigned(Sub(b, 0, 4)) << 32) | Unsigned(Sub(b, 4, 4)));
      } else {
        v = Signed(b);
      }
      const bool negative = v < 0;
      const std::uint64_t mag =
          negative ? ~static_cast<std::uint64_t>(v) + 1 : static_cast<std::uint64_t>(v);
      return ScaledText(negative, std::to_string(mag), 4);
    }
    case kDecimalN:
    case kNumericN:
      if (b.empty()) return "";
      return ScaledText(b[0] == 0, DecimalDigits(b.substr(1)), p.scale);
    case kNVarChar:
    case kNChar:
    case kNText:
      return FromUtf16(b);
    case kBigVarChar:
    case kBigChar:
    case kText:
    case kChar:
    case kVarChar:
      return FromCp1252(b);
    case kDateTime:
    case kDateTimN:
    case kDateTim4: {
      if (b.size() == 4) {
        return MomentText(static_cast<std::int64_t>(Unsigned(Sub(b, 0, 2))) + kDay1900,
                          static_cast<std::int64_t>(Unsigned(Sub(b, 2, 2))) * 60, 0, 0, true);
      }
      const std::int64_t days = Signed(Sub(b, 0, 4)) + kDay1900;
      const auto ticks = static_cast<std::int64_t>(Unsigned(Sub(b, 4, 4)));
      const std::int64_t millis = (ticks % 300 * 10 + 1) / 3;
      return MomentText(days, ticks / 300, millis, 3, true);
    }
    case kDateN:
      return MomentText(static_cast<std::int64_t>(Unsigned(b)) + kDay1, 0, 0, 0, false);
    case kTimeN:
    case kDateTime2N:
    case kDateTimeOffsetN: {
      const int scale = std::clamp(p.scale, 0, 7);
      const auto timeBytes = static_cast<std::size_t>(TimeBytes(scale));
      const auto units = static_cast<std::int64_t>(Unsigned(Sub(b, 0, timeBytes)));
      const std::int64_t seconds = units / kPow10[scale];
      const std::int64_t fraction = units % kPow10[scale];
      if (p.type == kTimeN) {
        std::string t = MomentText(kDay1900, seconds, fraction, scale, true);
        return t.substr(11);
      }
      std::int64_t days = b.size() >= timeBytes + 3
                              ? static_cast<std::int64_t>(Unsigned(Sub(b, timeBytes, 3))) + kDay1
                              : 0;
      if (p.type == kDateTime2N) return MomentText(days, seconds, fraction, scale, true);
      const int offset = static_cast<std::int16_t>(Unsigned(Sub(b, timeBytes + 3, 2)));
      std::int64_t local = seconds + std::int64_t{offset} * 60;
      while (local < 0) {
        local += 86400;
        --days;
      }
      while (local >= 86400) {
        local -= 86400;
        ++days;
      }
      char buf[16];
      const int mag = offset < 0 ? -offset : offset;
      std::snprintf(buf, sizeof buf, " %c%02d:%02d", offset < 0 ? '-' : '+', mag / 60, mag % 60);
      return MomentText(days, local, fraction, scale, true) + buf;
    }
    case kGuid:
      return b.size() == 16 ? GuidText(b) : Hex(b);
    default:
      return Hex(b);
  }
}

enum class Io { kOk, kClosed, kStopped, kAttention, kBad };

bool IsDeaf(Mode m) { return m == Mode::kStallDeaf || m == Mode::kEndlessDeaf; }

// The language that `SET LANGUAGE x` in a folded statement sets, as SQL Server names it ("" when
// the statement sets none).
std::string LanguageSet(const std::string& folded) {
  const std::size_t at = folded.find("set language ");
  if (at == std::string::npos) return "";
  std::string_view rest = std::string_view(folded).substr(at + 13);
  if (rest.size() > 1 && rest[0] == 'n' && rest[1] == '\'') rest.remove_prefix(1);
  std::string word;
  for (char c : rest) {
    if (c == ';' || c == ' ') break;
    if (c != '\'' && c != '[' && c != ']' && c != '"') word.push_back(c);
  }
  if (word.empty()) return "";
  if (word == "english" || word == "us_english") return "us_english";
  if (word == "british") return "British";
  word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
  return word;
}

}  // namespace

// ----- The server ------------------------------------------------------------------------------

struct Server::Snapshot {
  Mode mode = Mode::kAnswer;
  std::optional<Message> message;
  int messages = 0;
  std::optional<Answer> answer;  // the route's
  bool longValue = false;
  std::uint64_t longBytes = 0;
  std::size_t longChunk = 8192;
  bool longIgnoresTextSize = false;
};

class Server::Session {
 public:
  Session(Server& server, int fd, int spid) : server_(server), fd_(fd), spid_(spid) {}
  void Run();

 private:
  // Waits at most `millis` for what the client sends (and, with `write`, for room to send);
  // reads what came.
  Io Pump(int millis, bool write, bool& writable);
  // Takes the whole packets off `in_`: attentions are noted, the others gathered into requests.
  Io Parse();
  // The next whole request; attentions that come meanwhile while the session is idle are
  // acknowledged unless `deaf`.
  Io Next(std::uint8_t& type, std::string& body);
  // Reads and drops what the client sends until it goes away or the server stops.
  Io Drop();
  Io SendFrame(std::string_view frame);
  // One packet of the answer; the last one when `last`.
  Io SendPacket(std::string_view payload, bool last);
  // Adds tokens to the answer; whole packets go at once. kAttention: an attention came and the
  // statement is not deaf to it.
  Io Put(std::string_view tokens);
  // Sends what is left of the answer, as its last packet when `last`.
  Io Flush(bool last);
  Io AckAttention();

  Io PreLogin(std::string_view body);
  Io Login(std::string_view body, bool& in);
  Io Batch(std::string_view body);
  Io Rpc(std::string_view body);
  Io Answer(const std::string& text, std::vector<Cell> params, bool rpc);
  Io AnswerRoute(const tdswire::Answer& a, bool rpc);
  Io Endless(bool rpc);
  Io LongValue(const Snapshot& s, bool rpc);
  Io Stall();
  Io End(bool rpc, std::uint16_t status, std::uint64_t rows);
  std::string_view SkipAllHeaders(std::string_view body) const;

  Server& server_;
  utils::UniqueFd fd_;
  int spid_;
  std::string in_;
  std::uint8_t requestType_ = 0;
  std::string request_;
  std::deque<std::pair<std::uint8_t, std::string>> requests_;
  int attentionsPending_ = 0;
  bool deaf_ = false;
  std::string out_;
  std::uint8_t packetId_ = 1;
  std::size_t packetSize_ = kDefaultPacketSize;
  std::uint32_t version_ = kTds74;
  bool tds72_ = true;
  std::int64_t textSize_ = -1;  // none
  std::string database_ = "master";
  std::map<std::int32_t, std::string> prepared_;
  std::int32_t nextHandle_ = 1;
};

Io Server::Session::Pump(int millis, bool write, bool& writable) {
  writable = false;
  for (;;) {
    if (server_.stop_.load()) return Io::kStopped;
    pollfd fds[2] = {{fd_.get(), static_cast<short>(POLLIN | (write ? POLLOUT : 0)), 0},
                     {server_.wake_pipe_[0], POLLIN, 0}};
    const int n = ::poll(fds, 2, millis);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Io::kClosed;
    if (fds[1].revents != 0) return Io::kStopped;
    if (n == 0) return Io::kOk;
    if ((fds[0].revents & POLLOUT) != 0) writable = true;
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char chunk[16384];
      const ssize_t got = ::recv(fd_.get(), chunk, sizeof chunk, MSG_DONTWAIT);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return Io::kClosed;
      if (got > 0) {
        in_.append(chunk, static_cast<std::size_t>(got));
        return Parse();
      }
    }
    return Io::kOk;
  }
}

Io Server::Session::Parse() {
  while (in_.size() >= 8) {
    const std::size_t length = (static_cast<std::size_t>(static_cast<unsigned char>(in_[2])) << 8) |
                               static_cast<unsigned char>(in_[3]);
    if (length < 8) return Io::kBad;
    if (in_.size() < length) break;
    const auto type = static_cast<std::uint8_t>(in_[0]);
    const auto status = static_cast<std::uint8_t>(in_[1]);
    if (type == kPacketAttention) {
      ++attentionsPending_;
      server_.NoteAttention();
    } else {
      if (request_.empty()) requestType_ = type;
      request_.append(in_, 8, length - 8);
      if (request_.size() > kMaxRequest) return Io::kBad;
      if ((status & kStatusEom) != 0) {
        requests_.emplace_back(requestType_, std::move(request_));
        request_.clear();
      }
    }
    in_.erase(0, length);
  }
  return Io::kOk;
}

Io Server::Session::Next(std::uint8_t& type, std::string& body) {
  for (;;) {
    if (attentionsPending_ > 0) {
      Mode mode = Mode::kAnswer;
      {
        std::lock_guard lock(server_.mu_);
        mode = server_.mode_;
      }
      if (IsDeaf(mode)) {
        attentionsPending_ = 0;
      } else if (Io r = AckAttention(); r != Io::kOk) {
        return r;
      }
    }
    if (!requests_.empty()) {
      type = requests_.front().first;
      body = std::move(requests_.front().second);
      requests_.pop_front();
      return Io::kOk;
    }
    bool writable = false;
    if (Io r = Pump(kPollMillis, false, writable); r != Io::kOk) return r;
  }
}

Io Server::Session::Drop() {
  for (;;) {
    bool writable = false;
    if (Io r = Pump(kPollMillis, false, writable); r != Io::kOk && r != Io::kBad) return r;
    in_.clear();
    requests_.clear();
    request_.clear();
    attentionsPending_ = 0;
  }
}

Io Server::Session::SendFrame(std::string_view frame) {
  while (!frame.empty()) {
    bool writable = false;
    if (Io r = Pump(kPollMillis, true, writable); r != Io::kOk) return r;
    if (!writable) continue;
    const ssize_t n = ::send(fd_.get(), frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return Io::kClosed;
    frame.remove_prefix(static_cast<std::size_t>(n));
  }
  return Io::kOk;
}

Io Server::Session::SendPacket(std::string_view payload, bool last) {
  std::string frame;
  frame.reserve(payload.size() + 8);
  Put8(frame, kPacketReply);
  Put8(frame, last ? kStatusEom : 0);
  PutBe16(frame, static_cast<std::uint16_t>(payload.size() + 8));
  PutBe16(frame, static_cast<std::uint16_t>(spid_));
  Put8(frame, packetId_++);
  Put8(frame, 0);
  frame.append(payload);
  return SendFrame(frame);
}

Io Server::Session::Flush(bool last) {
  const std::size_t room = packetSize_ - 8;
  std::size_t at = 0;
  Io r = Io::kOk;
  while (r == Io::kOk && (out_.size() - at > room || (at < out_.size() && !last))) {
    const std::size_t n = std::min(room, out_.size() - at);
    r = SendPacket(std::string_view(out_).substr(at, n), false);
    at += n;
  }
  if (r == Io::kOk && last) r = SendPacket(std::string_view(out_).substr(at), true);
  out_.clear();
  return r;
}

Io Server::Session::Put(std::string_view tokens) {
  out_.append(tokens);
  const std::size_t room = packetSize_ - 8;
  std::size_t at = 0;
  Io r = Io::kOk;
  while (r == Io::kOk && out_.size() - at >= room) {
    r = SendPacket(std::string_view(out_).substr(at, room), false);
    at += room;
  }
  out_.erase(0, at);
  if (r != Io::kOk) return r;
  if (attentionsPending_ > 0 && !deaf_) return Io::kAttention;
  if (server_.stop_.load()) return Io::kStopped;
  return Io::kOk;
}

Io Server::Session::AckAttention() {
  attentionsPending_ = 0;
  out_ += Done(kTokenDone, kDoneAttention, 0, 0, tds72_);
  return Flush(true);
}

Io Server::Session::PreLogin(std::string_view /*body*/) {
  // VERSION, ENCRYPTION (not supported), INSTOPT, THREADID, MARS, then their data.
  std::string options;
  std::string data;
  const std::size_t head = 5 * 5 + 1;
  const auto option = [&](std::uint8_t token, std::string_view value) {
    Put8(options, token);
    PutBe16(options, static_cast<std::uint16_t>(head + data.size()));
    PutBe16(options, static_cast<std::uint16_t>(value.size()));
    data.append(value);
  };
  option(0, std::string_view("\x10\x00\x07\xD0\x00\x00", 6));
  option(1, std::string_view("\x02", 1));
  option(2, std::string_view("\x00", 1));
  option(3, "");
  option(4, std::string_view("\x00", 1));
  Put8(options, 0xFF);
  out_ = options + data;
  return Flush(true);
}

Io Server::Session::Login(std::string_view body, bool& in) {
  in = false;
  Reader r(body);
  r.U32();  // length
  const std::uint32_t asked = r.U32();
  const std::uint32_t packetSize = r.U32();
  if (!r.ok() || body.size() < 94) return Io::kBad;
  // The highest version of ours that is not above the client's.
  if (asked >= kTds74 || (asked >> 24) > 0x74) {
    version_ = kTds74;
  } else if (asked >= kTds73) {
    version_ = kTds73;
  } else if (asked >= kTds72) {
    version_ = kTds72;
  } else {
    version_ = asked;
  }
  tds72_ = version_ >= kTds72;
  if (packetSize != 0) {
    packetSize_ = std::clamp<std::size_t>(packetSize, kMinPacketSize, kMaxPacketSize);
  }
  const auto field = [&](std::size_t at, bool password) {
    Reader f(body.substr(at, 4));
    const std::size_t offset = f.U16();
    const std::size_t chars = f.U16();
    if (offset > body.size() || chars * 2 > body.size() - offset) return std::string();
    std::string bytes(body.substr(offset, chars * 2));
    if (password) {
      for (char& c : bytes) {
        const auto b = static_cast<unsigned char>(static_cast<unsigned char>(c) ^ 0xA5);
        c = static_cast<char>(((b >> 4) | (b << 4)) & 0xff);
      }
    }
    return FromUtf16(bytes);
  };
  const std::string user = field(40, false);
  const std::string password = field(44, true);
  const std::string database = field(68, false);
  if (user != server_.options_.user || password != server_.options_.password) {
    out_ = MessageToken({18456, 14, 1, "Login failed for user '" + user + "'."}, tds72_);
    out_ += Done(kTokenDone, kDoneError, 0, 0, tds72_);
    return Flush(true);
  }
  if (!database.empty() && !server_.options_.database.empty() &&
      database != server_.options_.database) {
    out_ = MessageToken(
        {4060, 11, 1,
         "Cannot open database \"" + database + "\" requested by the login. The login failed."},
        tds72_);
    out_ += MessageToken({18456, 14, 1, "Login failed for user '" + user + "'."}, tds72_);
    out_ += Done(kTokenDone, kDoneError, 0, 0, tds72_);
    return Flush(true);
  }
  if (!database.empty()) database_ = database;
  out_ = EnvChange(1, database_, "master");
  out_ += MessageToken({5701, 0, 2, "Changed database context to '" + database_ + "'."}, tds72_);
  out_ += CollationChange();
  out_ += EnvChange(2, "us_english", "");
  out_ += MessageToken({5703, 0, 1, "Changed language setting to us_english."}, tds72_);
  out_ += LoginAck(version_);
  const std::string size = std::to_string(packetSize_);
  out_ += EnvChange(4, size, size);
  out_ += Done(kTokenDone, kDoneFinal, 0, 0, tds72_);
  in = true;
  server_.NoteLogin();  // before the answer, so that a client that has it sees the count
  return Flush(true);
}

std::string_view Server::Session::SkipAllHeaders(std::string_view body) const {
  if (!tds72_ || body.size() < 4) return body;
  Reader r(body);
  const std::uint32_t total = r.U32();
  if (total < 4 || total > body.size()) return body;
  return body.substr(total);
}

Io Server::Session::Batch(std::string_view body) {
  return Answer(FromUtf16(SkipAllHeaders(body)), {}, false);
}

Io Server::Session::Rpc(std::string_view body) {
  Reader r(SkipAllHeaders(body));
  const std::uint16_t nameLength = r.U16();
  std::string name;
  int procId = 0;
  if (nameLength == 0xFFFF) {
    procId = r.U16();
  } else {
    name = Fold(FromUtf16(r.Bytes(std::size_t{nameLength} * 2)));
  }
  r.U16();  // option flags
  if (!r.ok()) return Io::kBad;
  struct Param {
    std::string name;
    Cell value;
  };
  std::vector<Param> params;
  while (!r.AtEnd() && r.Peek() != 0x80 && r.Peek() != 0xFF && r.Peek() != 0xFE) {
    Param p;
    const std::uint8_t chars = r.U8();
    p.name = FromUtf16(r.Bytes(std::size_t{chars} * 2));
    r.U8();  // status
    ParamType type;
    if (!ReadParamType(r, type)) {
      out_ += MessageToken({50000, 16, 1,
                            "the stand-in cannot read parameter " + p.name + " of type " +
                                Hex(std::string(1, static_cast<char>(type.type)))},
                           tds72_);
      return End(true, kDoneError, 0);
    }
    bool ok = true;
    const auto bytes = ReadParamBytes(r, type, ok);
    if (!ok || !r.ok()) return Io::kBad;
    if (bytes) p.value = ParamText(type, *bytes);
    params.push_back(std::move(p));
  }
  if (name == "sp_executesql") procId = 10;
  if (name == "sp_prepare") procId = 11;
  if (name == "sp_execute") procId = 12;
  if (name == "sp_prepexec") procId = 13;
  std::string text;
  std::vector<Cell> values;
  const auto rest = [&](std::size_t from) {
    for (std::size_t i = from; i < params.size(); ++i) values.push_back(params[i].value);
  };
  const auto at = [&](std::size_t i) {
    return i < params.size() && params[i].value ? *params[i].value : std::string();
  };
  switch (procId) {
    case 10:  // sp_executesql @stmt, @params, values
      text = at(0);
      rest(2);
      break;
    case 11:  // sp_prepare @handle OUTPUT, @params, @stmt, @options
    case 13:  // sp_prepexec @handle OUTPUT, @params, @stmt, values
      text = at(2);
      if (procId == 13) rest(3);
      break;
    case 12: {  // sp_execute @handle, values
      std::int64_t handle = 0;
      ReadNumber(at(0), handle);
      const auto found = prepared_.find(static_cast<std::int32_t>(handle));
      text = found != prepared_.end() ? found->second : std::string();
      rest(1);
      break;
    }
    default:
      text = name.empty() ? "procedure " + std::to_string(procId) : name;
      rest(0);
      break;
  }
  if (procId == 11 || procId == 13) {
    const std::int32_t handle = nextHandle_++;
    prepared_[handle] = text;
    // The handle goes back as the output parameter's value.
    std::string token;
    Put8(token, 0xAC);  // RETURNVALUE
    Put16(token, 0);    // ordinal
    token += BVarChar(params.empty() ? "@handle" : params[0].name);
    Put8(token, 1);  // output parameter
    if (tds72_) {
      Put32(token, 0);
    } else {
      Put16(token, 0);
    }
    Put16(token, 0);
    Put8(token, kIntN);
    Put8(token, 4);
    Put8(token, 4);
    Put32(token, static_cast<std::uint32_t>(handle));
    if (procId == 11) {
      out_ += token;
      server_.NoteStatement({text, {}});
      return End(true, kDoneFinal, 0);
    }
    out_ += token;
  }
  return Answer(text, std::move(values), true);
}

Io Server::Session::End(bool rpc, std::uint16_t status, std::uint64_t rows) {
  if (rpc) {
    out_ += Done(kTokenDoneInProc, static_cast<std::uint16_t>(status | kDoneMore),
                 rows > 0 || (status & kDoneCount) != 0 ? kCmdSelect : 0, rows, tds72_);
    out_ += ReturnStatus(0);
    out_ += Done(kTokenDoneProc, static_cast<std::uint16_t>(status & kDoneError), 0, 0, tds72_);
  } else {
    out_ += Done(kTokenDone, status, (status & kDoneCount) != 0 ? kCmdSelect : 0, rows, tds72_);
  }
  return Flush(true);
}

Io Server::Session::Answer(const std::string& text, std::vector<Cell> params, bool rpc) {
  const std::string folded = Fold(text);
  Snapshot s;
  {
    std::lock_guard lock(server_.mu_);
    s.mode = server_.mode_;
    s.message = server_.statement_message_;
    s.messages = server_.statement_messages_;
    for (const auto& route : server_.routes_) {
      if (folded.find(route.contains) != std::string::npos) {
        s.answer = route.answer;
        break;
      }
    }
    if (!s.answer && !server_.long_marker_.empty() &&
        folded.find(server_.long_marker_) != std::string::npos) {
      s.longValue = true;
      s.longBytes = server_.long_bytes_;
      s.longChunk = std::max<std::size_t>(server_.long_chunk_, 2);
      s.longIgnoresTextSize = server_.long_ignores_text_size_;
    }
  }
  server_.NoteStatement({text, std::move(params)});
  deaf_ = IsDeaf(s.mode);
  if (s.message && s.messages > 0) {
    std::string batch;
    for (int i = 1; i <= s.messages; ++i) {
      Message m = *s.message;
      for (std::size_t at = m.text.find("{n}"); at != std::string::npos;
           at = m.text.find("{n}", at)) {
        const std::string n = std::to_string(i);
        m.text.replace(at, 3, n);
        at += n.size();
      }
      batch += MessageToken(m, tds72_);
      if (batch.size() >= 65536 || i == s.messages) {
        if (Io r = Put(batch); r != Io::kOk) return r;
        batch.clear();
      }
    }
  }
  switch (s.mode) {
    case Mode::kStall:
    case Mode::kStallDeaf:
      return Stall();
    case Mode::kEndless:
    case Mode::kEndlessDeaf:
      return Endless(rpc);
    default:
      break;
  }
  // What SQL Server does with the session's settings.
  if (const std::string language = LanguageSet(folded); !language.empty()) {
    out_ += EnvChange(2, language, "us_english");
    out_ += MessageToken({5703, 0, 1, "Changed language setting to " + language + "."}, tds72_);
    // SQL Server ends each statement of a batch on its own: the SET, then what follows it.
    if (s.answer) out_ += Done(rpc ? kTokenDoneInProc : kTokenDone, kDoneMore, 0, 0, tds72_);
  }
  if (const std::size_t at = folded.find("set textsize "); at != std::string::npos) {
    std::string_view rest = std::string_view(folded).substr(at + 13);
    rest = rest.substr(0, rest.find_first_of("; "));
    std::int64_t n = 0;
    if (ReadNumber(rest, n)) textSize_ = n == 0 ? 4096 : n < 0 ? -1 : n;
  }
  if (folded.rfind("use ", 0) == 0) {
    std::string db;
    for (char c : std::string_view(folded).substr(4)) {
      if (c == ';' || c == ' ') break;
      if (c != '[' && c != ']') db.push_back(c);
    }
    out_ += EnvChange(1, db, database_);
    out_ += MessageToken({5701, 0, 1, "Changed database context to '" + db + "'."}, tds72_);
    database_ = db;
  }
  if (s.answer) return AnswerRoute(*s.answer, rpc);
  if (s.longValue) return LongValue(s, rpc);
  if (folded == "select 1" || folded == "select 1;") {
    tdswire::Answer one;
    one.columns = {{"", Type::kInt}};
    one.rows = {{Cell("1")}};
    return AnswerRoute(one, rpc);
  }
  return End(rpc, kDoneFinal, 0);
}

Io Server::Session::AnswerRoute(const tdswire::Answer& a, bool rpc) {
  for (const auto& m : a.messages) out_ += MessageToken(m, tds72_);
  std::uint16_t status = kDoneFinal;
  std::uint64_t count = 0;
  std::optional<Message> error = a.error;
  if (!a.columns.empty()) {
    const std::vector<Row> rows = Encoded(a.columns, a.rows);
    std::vector<std::size_t> widths(a.columns.size(), 0);
    for (const auto& row : rows) {
      for (std::size_t i = 0; i < row.size() && i < widths.size(); ++i) {
        if (row[i]) widths[i] = std::max(widths[i], row[i]->size());
      }
    }
    std::string tokens = ColMetaData(a.columns, widths, tds72_);
    for (const auto& row : rows) {
      std::string token;
      Put8(token, kTokenRow);
      bool failed = false;
      for (std::size_t i = 0; i < a.columns.size(); ++i) {
        const Cell cell = i < row.size() ? row[i] : Cell();
        auto v = Value(a.columns[i], cell, textSize_);
        if (!v) {
          error = Message{50000, 16, 1, v.error().Text()};
          failed = true;
          break;
        }
        token += *v;
      }
      if (failed) break;
      tokens += token;
      ++count;
      if (tokens.size() >= 65536) {
        if (Io r = Put(tokens); r != Io::kOk) return r;
        tokens.clear();
      }
    }
    if (Io r = Put(tokens); r != Io::kOk) return r;
    status |= kDoneCount;
  }
  if (error) {
    out_ += MessageToken(*error, tds72_);
    status |= kDoneError;
  }
  return End(rpc, status, count);
}

Io Server::Session::Endless(bool rpc) {
  (void)rpc;
  std::string tokens = ColMetaData({{"n", Type::kInt}}, {0}, tds72_);
  for (std::uint32_t n = 1;; ++n) {
    Put8(tokens, kTokenRow);
    Put8(tokens, 4);
    Put32(tokens, n);
    if (n % 512 == 0) {
      if (Io r = Put(tokens); r != Io::kOk) return r;
      tokens.clear();
    }
  }
}

Io Server::Session::LongValue(const Snapshot& s, bool rpc) {
  std::uint64_t total = s.longBytes & ~std::uint64_t{1};
  if (!s.longIgnoresTextSize && textSize_ >= 0) {
    total =
        std::min<std::uint64_t>(total, static_cast<std::uint64_t>(textSize_) & ~std::uint64_t{1});
  }
  std::string tokens = ColMetaData({{"value", Type::kNVarCharMax}}, {0}, tds72_);
  Put8(tokens, kTokenRow);
  Put64(tokens, total);
  if (Io r = Put(tokens); r != Io::kOk) return r;
  const std::size_t chunk = s.longChunk & ~std::size_t{1};
  // The letters a to z over and over, as UTF-16: each chunk is a slice of this.
  std::string pattern;
  while (pattern.size() < chunk + 52) {
    for (char c = 'a'; c <= 'z'; ++c) Put16(pattern, static_cast<std::uint16_t>(c));
  }
  std::uint64_t sent = 0;
  std::string piece;
  while (sent < total) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, total - sent));
    piece.clear();
    Put32(piece, static_cast<std::uint32_t>(n));
    piece.append(pattern, static_cast<std::size_t>(sent % 52), n);
    sent += n;
    if (Io r = Put(piece); r != Io::kOk) return r;
  }
  out_.append(4, '\0');  // the terminator
  return End(rpc, kDoneCount, 1);
}

Io Server::Session::Stall() {
  if (Io r = Flush(false); r != Io::kOk) return r;
  for (;;) {
    if (attentionsPending_ > 0) {
      if (!deaf_) return Io::kAttention;
      attentionsPending_ = 0;
    }
    bool writable = false;
    if (Io r = Pump(kPollMillis, false, writable); r != Io::kOk) return r;
    requests_.clear();  // nothing else is answered
  }
}

void Server::Session::Run() {
  Mode mode = Mode::kAnswer;
  {
    std::lock_guard lock(server_.mu_);
    mode = server_.mode_;
  }
  const auto finish = [&](Io r) {
    if (r == Io::kClosed) server_.NoteClosed();
  };
  if (mode == Mode::kSilentPreLogin) return finish(Drop());
  std::uint8_t type = 0;
  std::string body;
  if (Io r = Next(type, body); r != Io::kOk) return finish(r);
  if (type == kPacketPreLogin) {
    if (Io r = PreLogin(body); r != Io::kOk) return finish(r);
    if (Io r = Next(type, body); r != Io::kOk) return finish(r);
  }
  if (type != kPacketLogin7) return;
  {
    std::lock_guard lock(server_.mu_);
    mode = server_.mode_;
  }
  if (mode == Mode::kSilentLogin) return finish(Drop());
  bool in = false;
  if (Io r = Login(body, in); r != Io::kOk || !in) return finish(r);
  for (;;) {
    if (Io r = Next(type, body); r != Io::kOk) return finish(r);
    Io r = Io::kOk;
    if (type == kPacketBatch) {
      r = Batch(body);
    } else if (type == kPacketRpc) {
      r = Rpc(body);
    } else {
      r = End(false, kDoneFinal, 0);
    }
    if (r == Io::kAttention) r = AckAttention();
    deaf_ = false;
    if (r != Io::kOk) return finish(r);
  }
}

utils::Result<std::unique_ptr<Server>> Server::Start(Options options) {
  std::unique_ptr<Server> s(new Server(std::move(options)));
  auto listener = httpfake::Listen("127.0.0.1", 0, 64);
  if (!listener) return utils::Fail(listener.error());
  s->listen_fd_ = listener->fd;
  s->port_ = listener->port;
  if (::pipe2(s->wake_pipe_, O_CLOEXEC) != 0) {
    return utils::Fail(std::string("pipe: ") + std::strerror(errno));
  }
  Server* raw = s.get();
  s->acceptor_ = std::thread([raw] { raw->AcceptLoop(); });
  return s;
}

Server::~Server() {
  stop_.store(true);
  if (wake_pipe_[1] >= 0) {
    const char one = 1;
    (void)!::write(wake_pipe_[1], &one, 1);
  }
  if (acceptor_.joinable()) acceptor_.join();
  Reap(true);
  if (listen_fd_ >= 0) ::close(listen_fd_);
  for (int fd : wake_pipe_) {
    if (fd >= 0) ::close(fd);
  }
}

void Server::Reap(bool all) {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (all || it->done->load()) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void Server::AcceptLoop() {
  int spid = 51;
  while (!stop_.load()) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    const int n = ::poll(fds, 2, kPollMillis);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[1].revents != 0) return;
    Reap(false);
    if (n == 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (static_cast<int>(workers_.size()) >= kMaxSessions) {
      ::close(fd);
      continue;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    const int id = spid++;
    workers_.push_back({std::thread([this, fd, id, done] {
                          Session(*this, fd, id).Run();
                          done->store(true);
                        }),
                        done});
  }
}

void Server::AddRoute(std::string contains, tdswire::Answer answer) {
  std::lock_guard lock(mu_);
  routes_.push_back({Fold(contains), std::move(answer)});
}

void Server::SetMode(Mode mode) {
  std::lock_guard lock(mu_);
  mode_ = mode;
}

void Server::SetStatementMessages(Message message, int count) {
  std::lock_guard lock(mu_);
  statement_message_ = std::move(message);
  statement_messages_ = std::max(count, 0);
}

void Server::SetLongValue(std::string marker, std::uint64_t bytes, std::size_t chunk,
                          bool ignoreTextSize) {
  std::lock_guard lock(mu_);
  long_marker_ = Fold(marker);
  long_bytes_ = bytes;
  long_chunk_ = chunk;
  long_ignores_text_size_ = ignoreTextSize;
}

std::vector<Statement> Server::Statements() const {
  std::lock_guard lock(mu_);
  return statements_;
}

int Server::Attentions() const {
  std::lock_guard lock(mu_);
  return attentions_;
}

int Server::Sessions() const {
  std::lock_guard lock(mu_);
  return logged_in_;
}

int Server::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool Server::AwaitClosed(int count, std::chrono::milliseconds bound) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, bound, [&] { return closed_ >= count; });
}

bool Server::AwaitAttentions(int count, std::chrono::milliseconds bound) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, bound, [&] { return attentions_ >= count; });
}

void Server::NoteClosed() {
  {
    std::lock_guard lock(mu_);
    ++closed_;
  }
  changed_.notify_all();
}

void Server::NoteAttention() {
  {
    std::lock_guard lock(mu_);
    ++attentions_;
  }
  changed_.notify_all();
}

int Server::NoteLogin() {
  int n = 0;
  {
    std::lock_guard lock(mu_);
    n = ++logged_in_;
  }
  changed_.notify_all();
  return n;
}

void Server::NoteStatement(Statement statement) {
  {
    std::lock_guard lock(mu_);
    statements_.push_back(std::move(statement));
  }
  changed_.notify_all();
}

}  // namespace tdswire

#include "agent/imports/kit/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace kit {
namespace {

TEST(Base64Test, Rfc4648VectorsBothWays) {
  const struct {
    std::string raw;
    std::string encoded;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\x00\xfb\xff\xbf", 4), "APv/vw=="},  // "+" and "/" of the alphabet
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.raw), c.encoded) << c.encoded;
    auto decoded = Base64Decode(c.encoded);
    ASSERT_TRUE(decoded) << c.encoded << ": " << decoded.error().Text();
    EXPECT_EQ(*decoded, c.raw) << c.encoded;
  }
}

TEST(Base64Test, DecodingErrorsNameTheByte) {
  const struct {
    std::string text;
    std::string error;  // empty: decodes to `raw`
    std::string raw;
  } cases[] = {
      {"Zm9v\r\nYg==\n", "", "foob"},  // line breaks are skipped
      {"Zg=", "invalid Base64 data at input byte 3", ""},
      {"Zm9vY", "invalid Base64 data at input byte 5", ""},
      {"Zm9v!A==", "invalid Base64 data at input byte 4", ""},
      {" Zg==", "invalid Base64 data at input byte 0", ""},
      {"Z===", "invalid Base64 data at input byte 1", ""},
      {"Zm=v", "invalid Base64 data at input byte 3", ""},
      {"Zg==Zg==", "invalid Base64 data at input byte 4", ""},
      {"Zm9v=", "invalid Base64 data at input byte 4", ""},
      {"-_-_", "invalid Base64 data at input byte 0", ""},  // the URL alphabet is another one
  };
  for (const auto& c : cases) {
    auto got = Base64Decode(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().Text();
      EXPECT_EQ(*got, c.raw);
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().Text(), c.error) << c.text;
    }
  }
}

TEST(Base64Test, LargeInputRoundTrips) {
  // Longer than the blocks that go to OpenSSL at a time, and not a multiple of three.
  std::string raw(7 * (1u << 20) + 2, '\0');
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<char>((i * 131) ^ (i >> 9));
  const std::string encoded = Base64Encode(raw);
  EXPECT_EQ(encoded.size(), (raw.size() + 2) / 3 * 4);
  auto decoded = Base64Decode(encoded);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(*decoded == raw);
}

TEST(Base64Test, BasicAuthorization) {
  EXPECT_EQ(BasicAuthorization("Aladdin", "open sesame"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  EXPECT_EQ(BasicAuthorization("", ""), "Basic Og==");
  EXPECT_EQ(BasicAuthorization("id", "p\xc3\xa4ss:word"), "Basic aWQ6cMOkc3M6d29yZA==");
}

}  // namespace
}  // namespace kit

#include "platform/base64.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace marlith::platform::base64 {
namespace {

struct Vector {
  std::string bytes;
  std::string standard;
  std::string url;
};

// RFC 4648 section 10, plus bytes whose encodings differ between the alphabets.
const Vector vectors[] = {
    {"", "", ""},
    {"f", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    {"\xfb\xff\xbf", "+/+/", "-_-_"},
    {std::string("\0\x01", 2), "AAE=", "AAE"},
};

TEST(Base64, EncodesAndDecodesBothAlphabets) {
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.standard);
    EXPECT_EQ(encode(v.bytes), v.standard);
    EXPECT_EQ(encode_url(v.bytes), v.url);
    EXPECT_EQ(decode(v.standard), v.bytes);
    EXPECT_EQ(decode_url(v.url), v.bytes);
  }
}

TEST(Base64, StandardDecoderRefusesNonCanonicalText) {
  const char* refused[] = {
      "Zg",        // padding missing
      "Zg=",       // padding short
      "Zg===",     // too much padding
      "Z===",      // a lone symbol
      "Zh==",      // non-zero trailing bits
      "Zm9=",      // non-zero trailing bits
      "Zm=v",      // '=' inside
      "Zm9v====",  // a group of padding
      "-_-_",      // URL alphabet
      "Zm9 v",     // white space
      "Zm9v\n",
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    EXPECT_EQ(decode(text), std::nullopt);
  }
}

TEST(Base64, UrlDecoderRefusesNonCanonicalText) {
  const char* refused[] = {
      "Zg==",  // padding
      "Zm8=",
      "Z",  // impossible length
      "Zm9vY",
      "Zh",  // non-zero trailing bits
      "Zm9",
      "+/+/",  // standard alphabet
      "Zm.v",
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    EXPECT_EQ(decode_url(text), std::nullopt);
  }
}

}  // namespace
}  // namespace marlith::platform::base64

// Base64 decoding shared by the option values (line breaks skipped) and the Authorization
// header (line breaks refused).
#include "common/base64.h"

#include <gtest/gtest.h>

namespace vek::common {
namespace {

struct Case {
  const char* text;
  LineBreaks lineBreaks;
  const char* decoded;  // null: invalid
  std::size_t at = 0;   // where it is invalid
};

TEST(DecodeBase64, ValidTextsAndTheFirstIllegalByte) {
  const Case cases[] = {
      {"", LineBreaks::kRefused, ""},
      {"dXNlcjpwYXNz", LineBreaks::kRefused, "user:pass"},
      {"YQ==", LineBreaks::kRefused, "a"},
      {"YWI=", LineBreaks::kRefused, "ab"},
      {"YW\r\nI=", LineBreaks::kSkipped, "ab"},
      {"YW\nI=", LineBreaks::kRefused, nullptr, 2},
      {"YWI", LineBreaks::kRefused, nullptr, 0},       // unpadded last group
      {"YQ=", LineBreaks::kRefused, nullptr, 3},       // padding stops short
      {"YQ===", LineBreaks::kRefused, nullptr, 4},     // too much padding
      {"Y===", LineBreaks::kRefused, nullptr, 1},      // padding after one symbol
      {"YQ==YQ==", LineBreaks::kRefused, nullptr, 4},  // data after the padding
      {"YW*=", LineBreaks::kRefused, nullptr, 2},
      {"YQ-_", LineBreaks::kSkipped, nullptr, 2},  // the URL alphabet is not base64 here
  };
  for (const Case& c : cases) {
    auto got = DecodeBase64(c.text, c.lineBreaks);
    if (c.decoded != nullptr) {
      ASSERT_TRUE(got) << c.text << " at " << got.error();
      EXPECT_EQ(*got, c.decoded) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error(), c.at) << c.text;
    }
  }
}

}  // namespace
}  // namespace vek::common

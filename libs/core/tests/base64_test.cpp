#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base64.hpp"

namespace plenk {
namespace {

TEST(Base64, EncodesWithTheStandardAlphabetAndPadding) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{'f'}, "Zg=="},
      {{'f', 'o'}, "Zm8="},
      {{'f', 'o', 'o'}, "Zm9v"},
      {{'f', 'o', 'o', 'b', 'a', 'r'}, "Zm9vYmFy"},
      {{0xfb, 0xff}, "+/8="},
      {{0x00, 0x00, 0x00, 0xff}, "AAAA/w=="},
      {{0x89, 'P', 'N', 'G'}, "iVBORw=="},
  };
  for (const auto& c : cases) EXPECT_EQ(base64::encode(c.bytes), c.text) << c.text;
}

}  // namespace
}  // namespace plenk

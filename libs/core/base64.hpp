// Standard Base64 (RFC 4648 alphabet, "=" padding) of binary data.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace plenk::base64 {

// The Base64 text of the bytes.
[[nodiscard]] std::string encode(std::span<const std::uint8_t> bytes);

// The bytes of a Base64 text as `encode` writes it (padded, no white space, nothing after the padding); none for
// anything else.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

}  // namespace plenk::base64

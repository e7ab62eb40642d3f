// Standard Base64 (RFC 4648 alphabet, "=" padding) of binary data.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace plenk::base64 {

// The Base64 text of the bytes.
[[nodiscard]] std::string encode(std::span<const std::uint8_t> bytes);

}  // namespace plenk::base64

#pragma once
// PNG encoding of large page images for the agent's renders: the rows are cut into pieces of about a megabyte that
// are filtered and compressed on the band workers at the same time, each by a deflate coder made for drawings
// (runs of a repeated byte or of a repeated pixel, and Huffman codes fitted to each piece), and joined into one
// valid PNG file whose image data has one IDAT chunk per piece.
// Measured against libdeflate's fast levels (1 to 6) in the same scheme (bench-png_coders, 6000 x 4000 views): those
// take 1.2 to 8 times the time (1.4 to 5 times with the pieces left unjoined), for files 0.5 to 1.0 times the size.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace plenk::png_pieces {

// The PNG file bytes (8-bit RGBA) of `width` x `height` RGBA rows, top to bottom.
std::expected<std::vector<std::uint8_t>, std::string> encode_rgba(std::span<const std::uint8_t> rgba,
                                                                  std::uint32_t width, std::uint32_t height);

}  // namespace plenk::png_pieces

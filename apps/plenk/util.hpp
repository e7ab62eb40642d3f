// Small helpers shared by the subcommand handlers.
#pragma once

#include "core/io_error.hpp"
#include "core/safe_file.hpp"
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace plenk::cli {

// x, y, w, h in page fractions, origin at the top left.
struct Region {
    double x = 0, y = 0, w = 1, h = 1;
};

// The text clipped to `max` characters (Unicode scalar values) followed by "…" when it is longer; else unchanged.
std::string short_text(std::string_view text, std::size_t max);

// Parses "x,y,w,h" (blanks around the numbers allowed); absent means the whole page. No range check.
std::expected<Region, std::string> region(const std::optional<std::string>& text);

// `text` padded with blanks on the right (left = true) or left to `width` characters (Unicode scalar values).
std::string pad(std::string_view text, std::size_t width, bool left);

// A JSON number in the shortest form that reads back to the same double, with ".0" after a whole number;
// null for a value that is not finite.
std::string json_number(double value);
// A JSON string literal.
std::string json_string(std::string_view text);

// The text of an operating-system error: its message, then " (os error N)".
using plenk::io_error_text;

// Encodes RGBA pixels (rows top to bottom) into the file at `path`, in the format its extension names: PNG, JPEG,
// BMP or TIFF. Errors are the encoder's texts or the file system's. A new file is no more open than `like` (the
// drawing's openness, for a render of it: an image of a private drawing is private too). `ready`, when given, is
// asked once the whole image is written and before it is put in place; its error leaves nothing new at the path.
using BeforeInstall = std::function<std::expected<void, std::string>()>;
std::expected<void, std::string> save_image(const std::string& path, const std::vector<std::uint8_t>& rgba,
                                            std::uint32_t width, std::uint32_t height,
                                            const plenk::safe_file::Openness& like = plenk::safe_file::kAnyMode,
                                            const BeforeInstall& ready = {});

// The PNG file that `save_image` writes, written instead from rows that arrive in bands, top to bottom, so that the
// whole image is never held: the same format, the same pixels. The first band settles the format: one grey sample
// a pixel when its pixels are all opaque greys, else RGB. A coloured row after that (the file is RGB after all) or
// a translucent pixel (the file is RGBA) ends the writing: the caller starts again, as `Coloured` or `Translucent`
// says. Nothing is put at the path unless `finish` succeeds.
class BandedPng {
public:
    enum class Outcome {
        Written,      // every band so far is in the file
        Coloured,     // write again with `colour` set
        Translucent,  // write the whole image with `save_image`
    };

    // True when `path` names a PNG file, the format this writes.
    static bool writes(const std::string& path);

    // With `colour`, the file is RGB from the start. A new file is no more open than `like`.
    explicit BandedPng(std::string path, bool colour = false,
                       plenk::safe_file::Openness like = plenk::safe_file::kAnyMode);
    BandedPng(const BandedPng&) = delete;
    BandedPng& operator=(const BandedPng&) = delete;
    ~BandedPng();

    // The next band: whole RGBA rows of a `width` x `height` image, starting at row `first`.
    void add(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba, std::uint32_t first);
    [[nodiscard]] Outcome outcome() const;
    // Ends the file and puts it in place (only after `Written`), after asking `ready` as `save_image` does; on
    // failure any earlier file at the path is left as it was.
    std::expected<void, std::string> finish(const BeforeInstall& ready = {});

private:
    struct State;
    std::unique_ptr<State> s_;
};

}  // namespace plenk::cli

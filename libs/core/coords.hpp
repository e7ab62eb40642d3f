#pragma once
// How vision models describe places on an image: the box notation each model family answers in,
// the image size each family takes, and reading boxes and points back out of free-form replies.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace plenk::coords {

enum class ModelFamily : std::uint8_t { Gemini, Claude, Gpt, Qwen25, Qwen3, Other };

// One box read from a reply, in x/y order and in the dialect's grid. Not reordered: x2 may be below x1.
struct RawBox {
    std::optional<std::string> label;
    double x1 = 0.0;
    double y1 = 0.0;
    double x2 = 0.0;
    double y2 = 0.0;

    friend bool operator==(const RawBox&, const RawBox&) = default;
};

// A point in a dialect's grid (0-1000 or image pixels).
struct GridPoint {
    double x = 0.0;
    double y = 0.0;

    friend bool operator==(const GridPoint&, const GridPoint&) = default;
};

// A rectangle in fractions of the image: top-left corner and size.
struct ImageRect {
    double x = 0.0;
    double y = 0.0;
    double w = 0.0;
    double h = 0.0;

    friend bool operator==(const ImageRect&, const ImageRect&) = default;
};

// The box notation a model is asked for and answers in.
class Dialect {
public:
    enum Value : std::uint8_t {
        Box2d,   // {"box_2d": [ymin, xmin, ymax, xmax]} on a 0-1000 grid
        Bbox2d,  // {"bbox_2d": [x1, y1, x2, y2]} on a 0-1000 grid
        Pixels,  // {"box": [x1, y1, x2, y2]} in pixels of the image sent
    };

    constexpr Dialect(Value v = Pixels) : value_(v) {}
    constexpr operator Value() const { return value_; }

    // The prompt sentence asking for boxes in this notation.
    [[nodiscard]] std::string box_request(std::uint32_t width, std::uint32_t height) const;
    // The sentence telling the model how locations read off this image are written.
    [[nodiscard]] std::string reading_rule(std::uint32_t width, std::uint32_t height) const;
    // Every box of the reply's one JSON array, in reply order; malformed entries are skipped.
    [[nodiscard]] std::vector<RawBox> parse_boxes(std::string_view reply) const;
    // Whether all four numbers lie in the grid with a 1% margin.
    [[nodiscard]] bool box_in_bounds(const RawBox& box, double width, double height) const;
    // A two-number array read as a point in the grid ([y, x] for box_2d, else [x, y]).
    [[nodiscard]] std::optional<GridPoint> pair_to_point(const nlohmann::json& value) const;
    // The box as a rectangle in image fractions; nothing is clamped or reordered.
    [[nodiscard]] ImageRect box_to_fractions(const RawBox& box, double width, double height) const;
    // Grid size: 1000 x 1000, or the image size for pixels.
    [[nodiscard]] std::pair<double, double> grid(double width, double height) const;

private:
    Value value_;
};

[[nodiscard]] ModelFamily family_of(std::string_view model);
[[nodiscard]] Dialect dialect_for(std::string_view model);
// The longest edge to render an image at for this model.
[[nodiscard]] std::uint32_t safe_max_edge(std::string_view model, std::uint32_t longest_edge);
// The pixel size to scale an image to before sending it to this model.
[[nodiscard]] std::pair<std::uint32_t, std::uint32_t> image_fit(std::string_view model, std::uint32_t width,
                                                                std::uint32_t height);
// The largest size of the same shape within 1568 pixels a side and 1568 tiles of 28 x 28 pixels.
[[nodiscard]] std::pair<std::uint32_t, std::uint32_t> claude_resized_size(std::uint32_t width, std::uint32_t height);
// Whether the image part of a chat request asks for the original detail.
[[nodiscard]] bool wants_original_detail(std::string_view model);
// A JSON number, or a text that reads as a decimal number once white space around it is removed
// ("inf" and "nan" read as numbers too); none for anything else.
[[nodiscard]] std::optional<double> json_number(const nlohmann::json& value);
// The elements of the JSON array spanning the first "[" to the last "]" of the text; none when that is no array.
[[nodiscard]] std::vector<nlohmann::json> extract_array(std::string_view text);

}  // namespace plenk::coords

/*
 * Maps a model's name to a family, and from that family picks the box notation to ask for, the
 * image size to send and the order in which numbers in a reply are read. Nothing is kept between
 * calls, and a `Dialect` holds just its notation value. On the way out, `image_fit` settles the
 * size and `box_request` words the prompt; on the way back, `parse_boxes` yields boxes in x/y
 * order, which `box_in_bounds` can check and `box_to_fractions` turns into fractions. In pixel
 * notation these calls must be given the same width and height as the prompt, because the numbers
 * refer to that image.
 */
#include "core/coords.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace plenk::coords {
namespace {

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

bool contains_any(std::string_view s, std::initializer_list<std::string_view> parts) {
    return std::any_of(parts.begin(), parts.end(), [&](std::string_view p) { return contains(s, p); });
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A decimal number written as text, surrounding white space allowed.
std::optional<double> number_from_text(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    // `from_chars` takes no leading plus, so it is dropped here; without the second test "+-5"
    // would then read as -5.
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        if (!s.empty() && s.front() == '-') return std::nullopt;
    }
    if (s.empty()) return std::nullopt;
    double v = 0.0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    // The whole text must be consumed, so "12px" gives none instead of 12.
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// A finite number given as a JSON number or a numeric text.
std::optional<double> finite_number(const nlohmann::json& v) {
    // `json_number` lets "inf" and "nan" through; box and point arithmetic needs them stopped
    // here.
    std::optional<double> n = json_number(v);
    if (!n || !std::isfinite(*n)) return std::nullopt;
    return n;
}

// Floor of a scaled side, at least 1.
std::uint32_t scaled_side(std::uint32_t side, double f) {
    double v = std::floor(static_cast<double>(side) * f);
    // Written as a negation so that NaN also ends up as 1; the cap below keeps the cast within the
    // range of 32 bits.
    if (!(v >= 1.0)) return 1;
    return static_cast<std::uint32_t>(std::min(v, 4294967295.0));
}

// Round half to even (the default floating-point rounding mode).
double round_even(double v) { return std::nearbyint(v); }

// Division rounding up, since a partly covered tile counts whole: 28 pixels make 1 tile, 29 make
// 2.
std::uint64_t tiles(std::uint64_t n) { return (n + 27) / 28; }

}  // namespace

std::optional<double> json_number(const nlohmann::json& v) {
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) return number_from_text(v.get_ref<const std::string&>());
    return std::nullopt;
}

// The tests run in order and the first match wins, so a name holding both "gemini" and "claude" is
// Gemini. Matching ignores case. "gemma" counts only behind "google/", and o1, o3 and o4 only at
// the start of the name, as such short strings could turn up inside other names.
ModelFamily family_of(std::string_view model) {
    const std::string n = utf8::lower_case(model);
    const std::string_view s = n;
    if (contains(s, "gemini") || (s.starts_with("google/") && contains(s, "gemma"))) return ModelFamily::Gemini;
    if (contains_any(s, {"claude", "sonnet", "opus", "haiku", "anthropic/"})) return ModelFamily::Claude;
    if (contains(s, "gpt-") || s.starts_with("openai/") || s.starts_with("o1") || s.starts_with("o3") ||
        s.starts_with("o4")) {
        return ModelFamily::Gpt;
    }
    if (contains_any(s, {"qwen2.5", "qwen2_5"})) return ModelFamily::Qwen25;
    if (contains_any(s, {"qwen3", "qwen-3"})) return ModelFamily::Qwen3;
    return ModelFamily::Other;
}

Dialect dialect_for(std::string_view model) {
    switch (family_of(model)) {
        case ModelFamily::Gemini: return Dialect::Box2d;
        case ModelFamily::Qwen3: return Dialect::Bbox2d;
        // Qwen25 lands here too: unlike Qwen3 it answers in pixels, so the two families must stay
        // apart even though they share their size limits.
        default: return Dialect::Pixels;
    }
}

std::uint32_t safe_max_edge(std::string_view model, std::uint32_t longest_edge) {
    switch (family_of(model)) {
        case ModelFamily::Gemini: return longest_edge;
        case ModelFamily::Gpt: return std::min<std::uint32_t>(longest_edge, 6000);
        case ModelFamily::Qwen3:
        // 1260 is 45 * 28 and 1260 * 1260 = 1,587,600, so an image within this edge stays below
        // the area limit in `image_fit`.
        case ModelFamily::Qwen25: return std::min<std::uint32_t>(longest_edge, 1260);
        case ModelFamily::Claude:
        // 1092 is 39 * 28; even a square of that edge has 39 * 39 = 1521 tiles, so
        // `claude_resized_size` leaves it unchanged.
        case ModelFamily::Other: return std::min<std::uint32_t>(longest_edge, 1092);
    }
    return longest_edge;
}

std::pair<std::uint32_t, std::uint32_t> image_fit(std::string_view model, std::uint32_t width, std::uint32_t height) {
    const double area = static_cast<double>(width) * static_cast<double>(height);
    switch (family_of(model)) {
        case ModelFamily::Gemini: return {width, height};
        case ModelFamily::Gpt: {
            double f = 1.0;
            const std::uint32_t longest = std::max(width, height);
            if (longest > 6000) f = 6000.0 / static_cast<double>(longest);
            // The smaller factor wins, so both limits hold. For 8000 x 2000 the edge gives 0.75
            // and the area 0.8, and the result is 6000 x 1500.
            if (area > 10'240'000.0) f = std::min(f, std::sqrt(10'240'000.0 / area));
            if (f < 1.0) return {scaled_side(width, f), scaled_side(height, f)};
            return {width, height};
        }
        case ModelFamily::Qwen3:
        case ModelFamily::Qwen25: {
            std::uint32_t w = width;
            std::uint32_t h = height;
            if (area > 1'600'000.0) {
                const double f = std::sqrt(1'600'000.0 / area);
                w = scaled_side(width, f);
                h = scaled_side(height, f);
            }
            // Rounds down to a multiple of 28, but never to 0. A 2000 x 2000 image is first scaled
            // to 1264 x 1264, then cut to 1260 x 1260. Each side is rounded by itself, so the
            // shape may shift slightly.
            auto to_28 = [](std::uint32_t side) { return std::max<std::uint32_t>(side / 28 * 28, 28); };
            return {to_28(w), to_28(h)};
        }
        case ModelFamily::Claude:
        case ModelFamily::Other: return claude_resized_size(width, height);
    }
    return {width, height};
}

std::pair<std::uint32_t, std::uint32_t> claude_resized_size(std::uint32_t width, std::uint32_t height) {
    constexpr std::uint64_t kMaxSide = 1568;
    constexpr std::uint64_t kMaxTiles = 1568;
    if (width <= kMaxSide && height <= kMaxSide && tiles(width) * tiles(height) <= kMaxTiles) return {width, height};

    const std::uint32_t long_side = std::max(width, height);
    const std::uint32_t short_side = std::min(width, height);
    const double r = static_cast<double>(long_side) / static_cast<double>(short_side);
    // The short side that keeps the shape for a long side of `l`, at least 1. It never falls as
    // `l` grows, which the search below relies on.
    auto short_for = [r](std::uint64_t l) {
        const double s = round_even(static_cast<double>(l) / r);
        return s >= 1.0 ? static_cast<std::uint64_t>(s) : std::uint64_t{1};
    };

    // Binary search on the long side: `lo` fits and `hi` does not, the full size having failed the
    // test above. It stops when they are neighbours, leaving `lo` as the largest fit. 2000 x 2000
    // ends at 1092 x 1092, since 40 * 40 = 1600 tiles would be too many.
    std::uint64_t lo = 1;
    std::uint64_t hi = long_side;
    if (long_side >= 3) {
        while (lo + 1 < hi) {
            const std::uint64_t m = (lo + hi) / 2;
            const std::uint64_t s = short_for(m);
            if (m <= kMaxSide && s <= kMaxSide && tiles(m) * tiles(s) <= kMaxTiles) {
                lo = m;
            } else {
                hi = m;
            }
        }
    }
    const auto l = static_cast<std::uint32_t>(lo);
    const auto s = static_cast<std::uint32_t>(short_for(lo));
    if (width >= height) return {l, s};
    return {s, l};
}

bool wants_original_detail(std::string_view model) { return family_of(model) == ModelFamily::Gpt; }

std::string Dialect::box_request(std::uint32_t width, std::uint32_t height) const {
    switch (value_) {
        case Box2d:
            return R"(Express each location as {"box_2d": [ymin, xmin, ymax, xmax]} with box_2d on the 0-1000 scale of the image.)";
        case Bbox2d:
            return R"(Express each location as {"bbox_2d": [x1, y1, x2, y2]} on the 0-1000 scale of the image (x1,y1 = top-left, x2,y2 = bottom-right).)";
        case Pixels: break;
    }
    // The braces of the JSON sample are doubled because this text passes through `fmt::format`;
    // the two texts above are returned as they are and have single ones.
    return fmt::format(
        R"(The image is {}x{} pixels. Express each location as {{"box": [x1, y1, x2, y2]}} in absolute pixel coordinates of this image (origin top-left, x right, y down; x1,y1 = top-left corner, x2,y2 = bottom-right corner).)",
        width, height);
}

std::string Dialect::reading_rule(std::uint32_t width, std::uint32_t height) const {
    switch (value_) {
        case Box2d: return "Locations you read from this image are box_2d [y1,x1,y2,x2] on ITS 0-1000 grid";
        case Bbox2d: return "Locations you read from this image are bbox_2d [x1,y1,x2,y2] on ITS 0-1000 grid";
        case Pixels: break;
    }
    return fmt::format(
        "This image is {}x{} pixels. Locations you read from it are [x1,y1,x2,y2] in ITS absolute pixel coordinates "
        "(origin top-left)",
        width, height);
}

// Taking the widest span skips prose or code fences around the array. Two separate arrays, as in
// "[1] and [2]", span text that is not JSON and give nothing.
std::vector<nlohmann::json> extract_array(std::string_view text) {
    const auto open = text.find('[');
    if (open == std::string_view::npos) return {};
    const auto close = text.rfind(']');
    if (close == std::string_view::npos || close < open) return {};
    nlohmann::json parsed =
        nlohmann::json::parse(text.substr(open, close - open + 1), nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded() || !parsed.is_array()) return {};
    std::vector<nlohmann::json> out;
    out.reserve(parsed.size());
    for (auto& element : parsed) out.push_back(std::move(element));
    return out;
}

std::vector<RawBox> Dialect::parse_boxes(std::string_view reply) const {
    static constexpr std::array<const char*, 4> kBoxKeys = {"box_2d", "bbox_2d", "box", "bbox"};
    std::vector<RawBox> boxes;
    for (const nlohmann::json& element : extract_array(reply)) {
        if (!element.is_object()) continue;
        const nlohmann::json* numbers = nullptr;
        // Each key is accepted in any dialect, and the first one holding an array is taken. If
        // that array is not four numbers long the entry is dropped, without trying the later keys.
        for (const char* key : kBoxKeys) {
            auto it = element.find(key);
            if (it != element.end() && it->is_array()) {
                numbers = &*it;
                break;
            }
        }
        if (numbers == nullptr || numbers->size() != 4) continue;
        std::array<double, 4> v{};
        bool ok = true;
        for (std::size_t i = 0; i < 4 && ok; ++i) {
            auto n = finite_number((*numbers)[i]);
            if (n) {
                v[i] = *n;
            } else {
                ok = false;
            }
        }
        if (!ok) continue;

        RawBox box;
        // The order follows this dialect, not the key that was found. For Box2d, [100, 200, 300,
        // 600] becomes x1 = 200, y1 = 100, x2 = 600, y2 = 300.
        if (value_ == Box2d) {
            box.x1 = v[1];
            box.y1 = v[0];
            box.x2 = v[3];
            box.y2 = v[2];
        } else {
            box.x1 = v[0];
            box.y1 = v[1];
            box.x2 = v[2];
            box.y2 = v[3];
        }
        auto label = element.find("label");
        // "text" is looked up only when "label" is absent; a label that is empty or no string
        // leaves the box unlabelled but still kept.
        if (label == element.end()) label = element.find("text");
        if (label != element.end() && label->is_string() && !label->get_ref<const std::string&>().empty()) {
            box.label = label->get<std::string>();
        }
        boxes.push_back(std::move(box));
    }
    return boxes;
}

std::pair<double, double> Dialect::grid(double width, double height) const {
    if (value_ == Pixels) return {width, height};
    return {1000.0, 1000.0};
}

bool Dialect::box_in_bounds(const RawBox& box, double width, double height) const {
    const auto [gw, gh] = grid(width, height);
    // On the 0-1000 grid this accepts -10 to 1010, so slight overshoot by the model passes.
    auto inside = [](double v, double g) { return v >= -0.01 * g && v <= 1.01 * g; };
    return inside(box.x1, gw) && inside(box.x2, gw) && inside(box.y1, gh) && inside(box.y2, gh);
}

std::optional<GridPoint> Dialect::pair_to_point(const nlohmann::json& value) const {
    if (!value.is_array() || value.size() != 2) return std::nullopt;
    auto a = finite_number(value[0]);
    auto b = finite_number(value[1]);
    if (!a || !b) return std::nullopt;
    // [250, 750] in Box2d is the point x = 750, y = 250.
    if (value_ == Box2d) return GridPoint{*b, *a};
    return GridPoint{*a, *b};
}

ImageRect Dialect::box_to_fractions(const RawBox& box, double width, double height) const {
    const auto [gw, gh] = grid(width, height);
    // A box from 200 to 600 across the 0-1000 grid gets x = 0.2 and w = 0.4. Swapped corners give
    // a negative size, and in pixel notation `width` and `height` must not be 0, being the
    // divisors.
    return ImageRect{box.x1 / gw, box.y1 / gh, (box.x2 - box.x1) / gw, (box.y2 - box.y1) / gh};
}

}  // namespace plenk::coords

#include "pdf/content.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

#include <fmt/format.h>

namespace plenk::content {

namespace {

bool is_ws(char c) { return c == 0 || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
bool is_delim(char c) {
    return is_ws(c) || c == '%' || c == '(' || c == ')' || c == '/' || c == '<' || c == '>' || c == '[' ||
           c == ']' || c == '{' || c == '}';
}

// Steps over the content's lexical tokens, handing each operator (a regular token that is not a number) to `op`.
class Lexer {
public:
    explicit Lexer(std::string_view s, std::size_t at = 0) : s_(s), i_(at) {}

    std::size_t pos() const { return i_; }

    // The next operator, or an empty view at the end. Strings, names, numbers, arrays and dictionaries are stepped
    // over.
    std::string_view next_operator() {
        while (i_ < s_.size()) {
            const char c = s_[i_];
            if (is_ws(c)) {
                ++i_;
            } else if (c == '%') {
                while (i_ < s_.size() && s_[i_] != '\n' && s_[i_] != '\r') ++i_;
            } else if (c == '(') {
                literal_string();
            } else if (c == '<') {
                if (i_ + 1 < s_.size() && s_[i_ + 1] == '<') {
                    i_ += 2;
                } else {
                    const std::size_t end = s_.find('>', i_);
                    i_ = end == std::string_view::npos ? s_.size() : end + 1;
                }
            } else if (c == '/') {
                ++i_;
                token();
            } else if (is_delim(c)) {
                ++i_;  // ">", ">>", brackets and braces, a stray ")"
            } else {
                const std::string_view t = token();
                if (!number(t)) return t;
            }
        }
        return {};
    }

    // Steps over an inline image after its "BI": the dictionary up to "ID", then the data up to "EI".
    void inline_image() {
        std::optional<std::int64_t> width, height, bpc, comps;
        bool filtered = false, mask = false;
        std::string_view key;
        while (i_ < s_.size()) {
            const char c = s_[i_];
            if (is_ws(c)) {
                ++i_;
                continue;
            }
            if (c == '%') {
                while (i_ < s_.size() && s_[i_] != '\n' && s_[i_] != '\r') ++i_;
                continue;
            }
            if (c == '/') {
                ++i_;
                const std::string_view name = token();
                if (key.empty()) {
                    key = name;
                    continue;
                }
                // A name as a value: the colour space, a filter, or a boolean-free key.
                if (key == "CS" || key == "ColorSpace") {
                    if (name == "G" || name == "DeviceGray" || name == "I" || name == "Indexed") comps = 1;
                    else if (name == "RGB" || name == "DeviceRGB") comps = 3;
                    else if (name == "CMYK" || name == "DeviceCMYK") comps = 4;
                }
                if (key == "F" || key == "Filter") filtered = true;
                key = {};
                continue;
            }
            if (c == '(' || c == '<' || c == '[') {
                if (key == "F" || key == "Filter") filtered = true;
                if (key == "CS" || key == "ColorSpace") comps = 1;  // an indexed or other array colour space
                if (c == '(') literal_string();
                else if (c == '[') skip_array();
                else next_operator_free_value();
                key = {};
                continue;
            }
            if (is_delim(c)) {
                ++i_;
                continue;
            }
            const std::string_view t = token();
            if (t == "ID") {
                // One white-space byte ends the keyword; the data follows.
                if (i_ < s_.size() && is_ws(s_[i_])) ++i_;
                skip_image_data(filtered, mask, width, height, bpc, comps);
                return;
            }
            if (t == "EI") return;  // no data at all
            std::int64_t v = 0;
            const bool is_int = std::from_chars(t.data(), t.data() + t.size(), v).ptr == t.data() + t.size();
            if (key == "W" || key == "Width") width = is_int ? std::optional(v) : std::nullopt;
            else if (key == "H" || key == "Height") height = is_int ? std::optional(v) : std::nullopt;
            else if (key == "BPC" || key == "BitsPerComponent") bpc = is_int ? std::optional(v) : std::nullopt;
            else if ((key == "IM" || key == "ImageMask") && t == "true") mask = true;
            key = {};
        }
    }

private:
    std::string_view token() {
        const std::size_t start = i_;
        while (i_ < s_.size() && !is_delim(s_[i_])) ++i_;
        return s_.substr(start, i_ - start);
    }

    static bool number(std::string_view t) {
        if (t.empty()) return false;
        const char c = t.front();
        return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    }

    void literal_string() {
        int depth = 0;
        while (i_ < s_.size()) {
            const char c = s_[i_++];
            if (c == '\\') {
                ++i_;
            } else if (c == '(') {
                ++depth;
            } else if (c == ')' && --depth == 0) {
                break;
            }
        }
        i_ = std::min(i_, s_.size());
    }

    void skip_array() {
        int depth = 0;
        while (i_ < s_.size()) {
            const char c = s_[i_];
            if (c == '(') {
                literal_string();
                continue;
            }
            ++i_;
            if (c == '[') ++depth;
            else if (c == ']' && --depth == 0) break;
        }
    }

    void next_operator_free_value() {
        // A hexadecimal string or a dictionary as a value of an inline image's key.
        if (s_.substr(i_, 2) == "<<") {
            int depth = 0;
            while (i_ < s_.size()) {
                if (s_[i_] == '(') {
                    literal_string();
                } else if (s_.substr(i_, 2) == "<<") {
                    ++depth;
                    i_ += 2;
                } else if (s_.substr(i_, 2) == ">>") {
                    i_ += 2;
                    if (--depth == 0) break;
                } else {
                    ++i_;
                }
            }
            return;
        }
        const std::size_t end = s_.find('>', i_);
        i_ = end == std::string_view::npos ? s_.size() : end + 1;
    }

    // True when "EI" stands at `at` as an operator of its own: after white space, before white space or the end.
    bool ends_at(std::size_t at) const {
        return at >= 1 && at + 2 <= s_.size() && is_ws(s_[at - 1]) && s_.substr(at, 2) == "EI" &&
               (at + 2 == s_.size() || is_ws(s_[at + 2]) || is_delim(s_[at + 2]));
    }

    void skip_image_data(bool filtered, bool mask, std::optional<std::int64_t> width, std::optional<std::int64_t> height,
                         std::optional<std::int64_t> bpc, std::optional<std::int64_t> comps) {
        // Unfiltered data of known dimensions has a known length: the "EI" after it is taken even when the data
        // itself holds one.
        if (!filtered && width && height && *width > 0 && *height > 0 && *width < (1 << 24) && *height < (1 << 24)) {
            const std::int64_t b = mask ? 1 : bpc.value_or(8);
            const std::int64_t n = mask ? 1 : comps.value_or(1);
            if (b > 0 && b <= 16 && n > 0 && n <= 4) {
                const std::uint64_t length =
                    static_cast<std::uint64_t>(*height) * static_cast<std::uint64_t>((*width * b * n + 7) / 8);
                if (length <= s_.size() - i_) {
                    std::size_t at = i_ + static_cast<std::size_t>(length);
                    while (at < s_.size() && is_ws(s_[at])) ++at;
                    if (at + 2 <= s_.size() && s_.substr(at, 2) == "EI" &&
                        (at + 2 == s_.size() || is_delim(s_[at + 2]))) {
                        i_ = at + 2;
                        return;
                    }
                }
            }
        }
        for (std::size_t at = s_.find("EI", i_); at != std::string_view::npos; at = s_.find("EI", at + 1)) {
            if (ends_at(at)) {
                i_ = at + 2;
                return;
            }
        }
        i_ = s_.size();
    }

    std::string_view s_;
    std::size_t i_ = 0;
};

}  // namespace

std::string Leftover::restore() const {
    std::string out;
    if (path_open) out += "n\n";
    if (in_text) out += "ET\n";
    for (std::int64_t i = 0; i < marked; ++i) out += "EMC\n";
    for (std::int64_t i = 0; i < saves() + depth; ++i) out += "Q\n";
    return out;
}

void Scanner::op(std::string_view name) {
    if (name.size() > 3) return;
    Leftover& l = left_;
    if (name == "q") {
        ++l.depth;
    } else if (name == "Q") {
        --l.depth;
        l.lowest = std::min(l.lowest, l.depth);
    } else if (name == "BT") {
        l.in_text = true;
    } else if (name == "ET") {
        l.in_text = false;
    } else if (name == "BMC" || name == "BDC") {
        ++l.marked;
    } else if (name == "EMC") {
        l.marked = std::max<std::int64_t>(l.marked - 1, 0);
    } else if (name == "m" || name == "l" || name == "c" || name == "v" || name == "y" || name == "re" ||
               name == "h") {
        l.path_open = true;
    } else if (name == "S" || name == "s" || name == "f" || name == "F" || name == "f*" || name == "B" ||
               name == "B*" || name == "b" || name == "b*" || name == "n") {
        l.path_open = false;
    }
}

void Scanner::feed(std::string_view bytes) {
    Lexer lex(bytes);
    for (std::string_view t = lex.next_operator(); !t.empty(); t = lex.next_operator()) {
        if (t == "BI") lex.inline_image();
        else op(t);
    }
}

std::size_t inline_image_end(std::string_view bytes, std::size_t after_bi) {
    Lexer lex(bytes, std::min(after_bi, bytes.size()));
    lex.inline_image();
    return lex.pos();
}

std::expected<Leftover, Unread> page_leftover(const cos::CosFile& file, const cos::Dict& page, std::uint64_t limit) {
    Scanner scanner;
    auto unread = [](std::string_view why) {
        return std::unexpected(Unread{fmt::format("its content can't be read ({})", why)});
    };
    const cos::Obj* contents = page.find("Contents");
    if (!contents) return scanner.leftover();
    auto value = file.resolve(*contents);
    if (!value) return unread(value.error().text());
    cos::Array parts;
    if (const cos::Array* a = value->array()) parts = *a;
    else if (value->stream()) parts = {*contents};
    std::uint64_t total = 0;
    for (const cos::Obj& part : parts) {
        auto s = file.resolve(part);
        if (!s) return unread(s.error().text());
        const cos::Stream* st = s->stream();
        if (!st) continue;  // what a reader skips
        if (st->start > st->end) return unread("a stream ends before it begins");
        auto data = cos::decode_content(st->dict, file.data()->span(st->start, st->end),
                                        static_cast<std::size_t>(limit - total));
        if (!data && data.error().message() == "stream too large")
            return std::unexpected(Unread{"its content is too large", true});
        if (!data) return unread(data.error().message());
        total += data->size();
        scanner.feed(*data);
    }
    return scanner.leftover();
}

}  // namespace plenk::content

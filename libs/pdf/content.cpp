/*
 * Reads decoded PDF content operator by operator, to learn what state it leaves open, which names
 * it draws and where an inline image ends. A lexer cuts the bytes into operators and counts the
 * operands before each one; the scanner turns these into totals that last from stream to stream.
 * Whoever gets a BI from the lexer must have the inline image stepped over before asking for the
 * next operator, or image bytes would be read as operators. For a whole page the streams are
 * decoded in order under one shared byte limit, and their raw data is checked for damage
 * separately.
 */
#include "pdf/content.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <map>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <zlib.h>

namespace plenk::content {

namespace {

using cos::is_delim;
using cos::is_ws;

// Steps over the content's lexical tokens, handing each operator (a regular token that is not a number) to `op`.
class Lexer {
public:
    // Only a view is kept, and the operators and names handed out are views into the same bytes,
    // so the bytes must outlive them all.
    explicit Lexer(std::string_view s, std::size_t at = 0) : s_(s), i_(at) {}

    std::size_t pos() const { return i_; }

    // The next operator, or an empty view at the end. Strings, names, numbers, arrays and dictionaries are stepped
    // over and counted as operands (an array or a dictionary as one).
    std::string_view next_operator() {
        operands_ = 0;
        while (i_ < s_.size()) {
            const char c = s_[i_];
            if (is_ws(c)) {
                ++i_;
            } else if (c == '%') {
                while (i_ < s_.size() && s_[i_] != '\n' && s_[i_] != '\r') ++i_;
            } else if (c == '(') {
                if (!literal_string()) unfinished_ = "a string";
                operand();
            } else if (c == '<') {
                if (i_ + 1 < s_.size() && s_[i_ + 1] == '<') {
                    i_ += 2;
                    ++nesting_;
                    // Nothing is counted until the closing mark: in "/P <</MCID 0>> BDC" the name
                    // makes one operand, /MCID and 0 are passed over, and ">>" makes the second,
                    // the two that BDC takes.
                    ++dicts_;
                } else {
                    const std::size_t end = s_.find('>', i_);
                    if (end == std::string_view::npos) unfinished_ = "a string";
                    i_ = end == std::string_view::npos ? s_.size() : end + 1;
                    operand();
                }
            } else if (c == '>' && i_ + 1 < s_.size() && s_[i_ + 1] == '>') {
                i_ += 2;
                close(dicts_);
            } else if (c == '[') {
                ++i_;
                ++nesting_;
                ++arrays_;
            } else if (c == ']') {
                ++i_;
                close(arrays_);
            } else if (c == '/') {
                ++i_;
                const std::string_view name = token();
                // Names inside an array or a dictionary must not replace the operand itself.
                if (nesting_ == 0) last_name_ = name;
                operand();
            } else if (is_delim(c)) {
                ++i_;  // a stray ">" or ")", braces
            } else {
                // The byte here is neither white space nor a delimiter, so the token holds at
                // least one byte. An empty view therefore can only mean the end.
                const std::string_view t = token();
                if (number(t) || t == "true" || t == "false" || t == "null") {
                    operand();
                } else if (nesting_ == 0) {
                    // A word inside an open array or dictionary is dropped, so an array that is
                    // never closed swallows the operators after it.
                    return t;
                }
            }
        }
        // The first cause found is kept: "[(ab" reports a string, not an array.
        if (unfinished_.empty() && arrays_ > 0) unfinished_ = "an array";
        if (unfinished_.empty() && dicts_ > 0) unfinished_ = "a dictionary";
        return {};
    }

    // The operands given to the operator `next_operator` returned last.
    int operands() const { return operands_; }
    // The last name given as an operand so far (as written, "#" codes and all).
    std::string_view last_name() const { return last_name_; }
    // What the content ends inside, if anything.
    const std::string& unfinished() const { return unfinished_; }

    // Steps over an inline image after its "BI": the dictionary up to "ID", then the data up to "EI".
    void inline_image() {
        std::optional<std::int64_t> width, height, bpc, comps;
        bool filtered = false, mask = false;
        // Holds the key still waiting for its value; while it is empty, the next name is a key. In
        // "/W 8 /CS /G ID", W waits, 8 becomes the width and clears it, then CS waits and takes G
        // as its value.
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
                    // An indexed sample is one number, whatever the colours it stands for. A name
                    // not listed leaves the count open.
                    if (name == "G" || name == "DeviceGray" || name == "I" || name == "Indexed") comps = 1;
                    else if (name == "RGB" || name == "DeviceRGB") comps = 3;
                    else if (name == "CMYK" || name == "DeviceCMYK") comps = 4;
                }
                // The length of encoded data doesn't follow from the dimensions, so the end has to
                // be searched for.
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
                // Also takes the ">" left over when a dictionary value ends in a hexadecimal
                // string, as in "<</K <41>>>".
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
            // The whole token must be digits after an optional minus: "8.0" gives no value. A
            // number too large for 64 bits passes this test but leaves v at 0, which
            // skip_image_data doesn't accept as a dimension.
            const bool is_int = std::from_chars(t.data(), t.data() + t.size(), v).ptr == t.data() + t.size();
            if (key == "W" || key == "Width") width = is_int ? std::optional(v) : std::nullopt;
            else if (key == "H" || key == "Height") height = is_int ? std::optional(v) : std::nullopt;
            else if (key == "BPC" || key == "BitsPerComponent") bpc = is_int ? std::optional(v) : std::nullopt;
            else if ((key == "IM" || key == "ImageMask") && t == "true") mask = true;
            key = {};
        }
        unfinished_ = "an inline image";
    }

private:
    void operand() {
        if (nesting_ == 0) ++operands_;
    }
    // Ends an array or a dictionary (a stray end is stepped over).
    void close(int& open) {
        // nesting_ is the sum of arrays_ and dicts_, so with this counter above zero nesting_
        // can't fall below zero.
        if (open == 0) return;
        --open;
        if (--nesting_ == 0) ++operands_;
    }

    std::string_view token() {
        const std::size_t start = i_;
        while (i_ < s_.size() && !is_delim(s_[i_])) ++i_;
        return s_.substr(start, i_ - start);
    }

    // The first character decides, so a malformed number such as "1.2.3" or "-x" is an operand and
    // not an unknown operator.
    static bool number(std::string_view t) {
        if (t.empty()) return false;
        const char c = t.front();
        return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    }

    // Steps over a literal string; false when the content ends inside it.
    bool literal_string() {
        // Starts on the opening parenthesis, which raises the depth to 1. "(a(b)c)" goes through
        // 1, 2, 1 and 0, and ends just past the last byte.
        int depth = 0;
        while (i_ < s_.size()) {
            const char c = s_[i_++];
            if (c == '\\') {
                // An escaped parenthesis must not change the depth.
                ++i_;
            } else if (c == '(') {
                ++depth;
            } else if (c == ')' && --depth == 0) {
                return true;
            }
        }
        // A backslash as the last byte moves the position one past the end; it is brought back
        // because later code subtracts it from the size.
        i_ = std::min(i_, s_.size());
        return false;
    }

    void skip_array() {
        int depth = 0;
        while (i_ < s_.size()) {
            const char c = s_[i_];
            if (c == '(') {
                // A "]" inside a string doesn't close the array.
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
                // Each row is filled up to a whole byte: 10 pixels of 1 bit take (10 + 7) / 8 = 2
                // bytes, so 3 rows take 6.
                const std::uint64_t length =
                    static_cast<std::uint64_t>(*height) * static_cast<std::uint64_t>((*width * b * n + 7) / 8);
                if (length <= s_.size() - i_) {
                    std::size_t at = i_ + static_cast<std::size_t>(length);
                    while (at < s_.size() && is_ws(s_[at])) ++at;
                    // If "EI" isn't found here, the dimensions or the assumed component count
                    // don't fit the data, and the search below decides. White space before "EI" is
                    // not required here, as it is in ends_at.
                    if (at + 2 <= s_.size() && s_.substr(at, 2) == "EI" &&
                        (at + 2 == s_.size() || is_delim(s_[at + 2]))) {
                        i_ = at + 2;
                        return;
                    }
                }
            }
        }
        // With no data at all, as in "ID EI", the white space after "ID" is the one ends_at asks
        // for before "EI".
        for (std::size_t at = s_.find("EI", i_); at != std::string_view::npos; at = s_.find("EI", at + 1)) {
            if (ends_at(at)) {
                i_ = at + 2;
                return;
            }
        }
        i_ = s_.size();
        unfinished_ = "an inline image";
    }

    std::string_view s_;
    std::size_t i_ = 0;
    std::string_view last_name_;
    int operands_ = 0;
    int nesting_ = 0, arrays_ = 0, dicts_ = 0;  // open arrays and dictionaries (operands being read)
    std::string unfinished_;
};

}  // namespace

std::string Leftover::restore() const {
    std::string out;
    // The path is ended first, since ET, EMC and Q may not stand between building a path and
    // painting it; n ends it without painting.
    if (path_open) out += "n\n";
    if (in_text) out += "ET\n";
    for (std::int64_t i = 0; i < marked; ++i) out += "EMC\n";
    // For "Q q q" the lowest depth is -1 and the last 1, so saves() is 2 and 2 + 1 = 3 Q's follow.
    // The count is at least 1, as depth is never below lowest.
    for (std::int64_t i = 0; i < saves() + depth; ++i) out += "Q\n";
    return out;
}

namespace {

// The number of operands each operator of fixed arity takes.
int arity(std::string_view op) {
    static const std::map<std::string_view, int> table = {
        {"b", 0},   {"B", 0},   {"b*", 0}, {"B*", 0}, {"BDC", 2}, {"BMC", 1}, {"BT", 0}, {"BX", 0}, {"c", 6},
        {"cm", 6},  {"CS", 1},  {"cs", 1}, {"d", 2},  {"d0", 2},  {"d1", 6},  {"Do", 1}, {"DP", 2}, {"EMC", 0},
        {"ET", 0},  {"EX", 0},  {"f", 0},  {"F", 0},  {"f*", 0},  {"G", 1},   {"g", 1},  {"gs", 1}, {"h", 0},
        {"i", 1},   {"j", 1},   {"J", 1},  {"K", 4},  {"k", 4},   {"l", 2},   {"m", 2},  {"M", 1},  {"MP", 1},
        {"n", 0},   {"q", 0},   {"Q", 0},  {"re", 4}, {"RG", 3},  {"rg", 3},  {"ri", 1}, {"s", 0},  {"S", 0},
        {"sh", 1},  {"T*", 0},  {"Tc", 1}, {"Td", 2}, {"TD", 2},  {"Tf", 2},  {"Tj", 1}, {"TJ", 1}, {"TL", 1},
        {"Tm", 6},  {"Tr", 1},  {"Ts", 1}, {"Tw", 1}, {"Tz", 1},  {"v", 4},   {"w", 1},  {"W", 0},  {"W*", 0},
        {"y", 4},   {"'", 1},   {"\"", 3},
    };
    auto it = table.find(op);
    // Operators with a varying number of operands, such as SCN, and unknown ones get 0 and so
    // never count as short.
    return it == table.end() ? 0 : it->second;
}

}  // namespace

void Scanner::op(std::string_view name, int operands) {
    // Surplus operands are not noted, and an operator given too few still changes the state below.
    if (operands < arity(name)) left_.short_operands = true;
    if (name.size() > 3) return;
    Leftover& l = left_;
    if (name == "q") {
        ++l.depth;
    } else if (name == "Q") {
        // The depth may go below zero, as a later q doesn't undo a stray Q: "Q q" ends at depth 0
        // with lowest at -1.
        --l.depth;
        l.lowest = std::min(l.lowest, l.depth);
    } else if (name == "BT") {
        l.in_text = true;
    } else if (name == "ET") {
        l.in_text = false;
    } else if (name == "BMC" || name == "BDC") {
        ++l.marked;
    } else if (name == "EMC") {
        // A stray EMC is dropped, so it can't cancel a sequence opened later.
        l.marked = std::max<std::int64_t>(l.marked - 1, 0);
    } else if (name == "m" || name == "l" || name == "c" || name == "v" || name == "y" || name == "re" ||
               name == "h") {
        // W and W* are in neither list: a clip leaves the path open until it is painted or ended
        // by n.
        l.path_open = true;
    } else if (name == "S" || name == "s" || name == "f" || name == "F" || name == "f*" || name == "B" ||
               name == "B*" || name == "b" || name == "b*" || name == "n") {
        l.path_open = false;
    }
}

std::map<std::string, std::uint64_t, std::less<>> drawn_names(std::string_view bytes) {
    std::map<std::string, std::uint64_t, std::less<>> out;
    Lexer lex(bytes);
    for (std::string_view t = lex.next_operator(); !t.empty(); t = lex.next_operator()) {
        if (t == "BI") {
            lex.inline_image();
        } else if (t == "Do" && lex.operands() == 1 && !lex.last_name().empty()) {
            // The name as a reader reads it: "#" followed by two hexadecimal digits is the byte they spell.
            const std::string_view written = lex.last_name();
            std::string name;
            for (std::size_t i = 0; i < written.size(); ++i) {
                unsigned value = 0;
                // "A#42" becomes "AB", while "A#4" and "A#4G" keep their "#" because two
                // hexadecimal digits don't follow it.
                if (written[i] == '#' && i + 2 < written.size() &&
                    std::from_chars(written.data() + i + 1, written.data() + i + 3, value, 16).ptr ==
                        written.data() + i + 3) {
                    name += static_cast<char>(value);
                    i += 2;
                } else {
                    name += written[i];
                }
            }
            ++out[name];
        }
    }
    return out;
}

void Scanner::feed(std::string_view bytes) {
    // A fresh lexer for each stream means that a q may be closed in a later stream, but operands
    // don't carry over to an operator there.
    Lexer lex(bytes);
    for (std::string_view t = lex.next_operator(); !t.empty(); t = lex.next_operator()) {
        if (t == "BI") lex.inline_image();
        else op(t, lex.operands());
    }
    // Replaced by each stream, so that only the end of the last one counts.
    left_.unfinished = lex.unfinished();
}

namespace {

// True when zlib data inflates to its end marker without damage (nothing is kept).
bool inflates_whole(std::string_view in) {
    // The zeroed structure gives zlib its default allocators and no input yet.
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) return false;
    std::array<unsigned char, 16384> buf{};
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    std::size_t fed = 0;
    int rc = Z_OK;
    while (rc == Z_OK) {
        if (zs.avail_in == 0 && fed < in.size()) {
            // avail_in is narrower than size_t, so the input goes in by at most 1 GiB at a time;
            // zlib moves next_in forward itself.
            const std::size_t chunk = std::min<std::size_t>(in.size() - fed, 1u << 30);
            zs.avail_in = static_cast<uInt>(chunk);
            fed += chunk;
        }
        zs.next_out = buf.data();
        zs.avail_out = static_cast<uInt>(buf.size());
        rc = inflate(&zs, Z_NO_FLUSH);
        // Empty input also ends here and counts as damaged.
        if (rc == Z_BUF_ERROR && zs.avail_in == 0 && fed == in.size()) break;  // cut short
        if (rc == Z_BUF_ERROR) rc = Z_OK;
    }
    inflateEnd(&zs);
    // Bytes after the end marker are not looked at.
    return rc == Z_STREAM_END;
}

// True when `in` holds only bytes that `ok` takes and white space up to the end marker `end`.
template <class Ok>
bool encoded_whole(std::string_view in, std::string_view end, Ok ok) {
    const std::size_t at = in.find(end);
    if (at == std::string_view::npos) return false;
    return std::ranges::all_of(in.substr(0, at), [&](char c) { return is_ws(c) || ok(c); });
}

}  // namespace

bool decodes_whole(const cos::Dict& dict, std::string_view raw) {
    std::vector<std::string> filters;
    // The filter is a single name or an array of names, applied in order.
    if (const cos::Obj* f = dict.find("Filter")) {
        if (const cos::Name* n = f->as_name()) filters.push_back(n->bytes);
        if (const cos::Array* a = f->array())
            for (const cos::Obj& e : *a)
                if (e.as_name()) filters.push_back(e.as_name()->bytes);
    }
    std::string data(raw);
    for (const std::string& f : filters) {
        bool whole = true;
        if (f == "FlateDecode" || f == "Fl") {
            whole = inflates_whole(data);
        } else if (f == "ASCIIHexDecode" || f == "AHx") {
            whole = encoded_whole(data, ">", [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
        } else if (f == "ASCII85Decode" || f == "A85") {
            // The optional "<~" is taken off first, because "~" lies outside the range "!" to "u"
            // and would count as a stray byte.
            whole = encoded_whole(data.starts_with("<~") ? std::string_view(data).substr(2) : std::string_view(data),
                                  "~>", [](char c) { return (c >= '!' && c <= 'u') || c == 'z'; });
        }
        if (!whole) return false;
        // One filter at a time, so that the next one is checked against the data it really
        // receives.
        cos::Dict one;
        one.set("Filter", cos::Obj::name(f));
        auto decoded = cos::decode_content(one, data, std::size_t{1} << 30);
        if (!decoded) return true;  // a filter this reader doesn't decode
        data = std::move(*decoded);
    }
    return true;
}

std::size_t inline_image_end(std::string_view bytes, std::size_t after_bi) {
    // A start beyond the end is pulled back, so that the result never exceeds the size.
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
    // A page without content gives the default leftover: one q before, one Q after.
    if (!contents) return scanner.leftover();
    auto value = file.resolve(*contents);
    if (!value) return unread(value.error().text());
    // Stays empty when the value is neither an array nor a stream, which reads as a page without
    // content.
    cos::Array parts;
    if (const cos::Array* a = value->array()) parts = *a;
    else if (value->stream()) parts = {*contents};
    std::uint64_t total = 0;
    bool damaged = false;
    for (const cos::Obj& part : parts) {
        auto s = file.resolve(part);
        if (!s) return unread(s.error().text());
        const cos::Stream* st = s->stream();
        if (!st) continue;  // what a reader skips
        // Must come before the span is taken from these two positions.
        if (st->start > st->end) return unread("a stream ends before it begins");
        // Each stream gets what the earlier ones left: with a limit of 100 and 60 bytes read, the
        // next may decode to 40.
        auto data = cos::decode_content(st->dict, file.data()->span(st->start, st->end),
                                        static_cast<std::size_t>(limit - total));
        if (!data && cos::too_large(data.error()))
            return std::unexpected(Unread{"its content is too large", true});
        if (!data) return unread(data.error().message());
        total += data->size();
        scanner.feed(*data);
        // A damaged stream that could still be decoded has been scanned like the others; the
        // damage is only noted.
        if (!decodes_whole(st->dict, file.data()->span(st->start, st->end))) damaged = true;
    }
    Leftover left = scanner.leftover();
    left.damaged = damaged;
    return left;
}

}  // namespace plenk::content

/*
 * Turns typed text into a number and a unit name. `parse_length` trims the text and unifies the
 * quote marks, then picks one of two readers: text with a foot or inch mark goes to
 * `feet_and_inches`, the rest to `number_and_unit`. Both rely on `number` for strict parsing and
 * give nothing when a part does not parse. The functions share no state.
 */
#include "app/typed_length.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

namespace plenk {

namespace {

std::string_view trim(std::string_view s) {
    const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
    // The search resumes behind the inserted text, so a replacement is not scanned again.
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
        s.replace(at, from.size(), to);
    }
}

// A decimal number with an optional sign, fraction and exponent, and nothing else.
std::optional<double> number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    // This filter also keeps out "inf" and "nan", which from_chars would accept.
    if (!std::all_of(s.begin(), s.end(), [](char c) {
            return std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' || c == 'e' ||
                   c == 'E';
        })) {
        return std::nullopt;
    }
    // from_chars takes a leading minus but no plus, so the plus is removed here and a second sign
    // after it is refused.
    if (s.front() == '+') {
        s.remove_prefix(1);
        if (s.empty() || s.front() == '-' || s.front() == '+') return std::nullopt;
    }
    double v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// One inch part: a number or a fraction a/b.
std::optional<double> inch_part(std::string_view part) {
    const auto slash = part.find('/');
    if (slash == std::string_view::npos) return number(part);
    const auto a = number(part.substr(0, slash));
    const auto b = number(part.substr(slash + 1));
    if (!a || !b) return std::nullopt;
    // A zero denominator gives an infinite or undefined value, which `parse_length` rejects at its
    // end.
    return *a / *b;
}

std::optional<std::pair<double, std::string>> feet_and_inches(std::string_view s, std::string_view default_unit) {
    double feet = 0;
    std::string_view inches = s;
    if (const auto tick = s.find('\''); tick != std::string_view::npos) {
        const std::string_view feet_text = trim(s.substr(0, tick));
        inches = trim(s.substr(tick + 1));
        while (!inches.empty() && inches.front() == '-') inches.remove_prefix(1);
        inches = trim(inches);
        if (!feet_text.empty()) {
            const auto f = number(feet_text);
            if (!f) return std::nullopt;
            feet = *f;
        }
    }
    while (!inches.empty() && inches.back() == '"') inches.remove_suffix(1);
    inches = trim(inches);
    double sum = 0;
    std::size_t start = 0;
    // Spaces and hyphens both separate parts, and the parts add up: `6 1/2` gives 6 + 0.5 = 6.5.
    // Empty parts are skipped, so `22'` with nothing after it counts zero inches.
    while (start <= inches.size()) {
        std::size_t end = inches.find_first_of("- ", start);
        if (end == std::string_view::npos) end = inches.size();
        if (end > start) {
            const auto v = inch_part(inches.substr(start, end - start));
            if (!v) return std::nullopt;
            sum += *v;
        }
        start = end + 1;
    }
    // The sum is kept in feet: 22'-6" is 22 + 6/12 = 22.5 ft, or 270 in when the default unit is
    // "in".
    const double total = feet + sum / 12;
    if (default_unit == "in") return std::pair{total * 12, std::string("in")};
    return std::pair{total, std::string("ft")};
}

std::optional<std::pair<double, std::string>> number_and_unit(std::string_view s, std::string_view default_unit) {
    // Only digits, commas and dots belong to the number here, so a leading sign leaves it empty
    // and the text is refused. For "1,250 mm" the run is "1,250", which becomes 1250, and the unit
    // is "mm".
    std::size_t run = 0;
    while (run < s.size() && (std::isdigit(static_cast<unsigned char>(s[run])) || s[run] == ',' || s[run] == '.')) {
        ++run;
    }
    std::string digits(s.substr(0, run));
    std::erase(digits, ',');
    const auto value = number(digits);
    if (!value) return std::nullopt;
    std::string unit(trim(s.substr(run)));
    std::transform(unit.begin(), unit.end(), unit.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string result;
    if (unit.empty()) {
        result = default_unit;
    } else if (unit == "m" || unit == "meter" || unit == "metre" || unit == "meters" || unit == "metres") {
        result = "m";
    } else if (unit == "cm" || unit == "mm" || unit == "yd") {
        result = unit;
    } else if (unit == "ft" || unit == "feet" || unit == "foot") {
        result = "ft";
    } else if (unit == "in" || unit == "inch" || unit == "inches") {
        result = "in";
    } else {
        return std::nullopt;
    }
    return std::pair{*value, std::move(result)};
}

}  // namespace

std::optional<std::pair<double, std::string>> parse_length(std::string_view text, std::string_view default_unit) {
    std::string s(trim(text));
    // The order matters: curly single quotes become straight first, so that two of them in a row
    // are then read as one inch mark.
    replace_all(s, "\u2019", "'");
    replace_all(s, "\u201D", "\"");
    replace_all(s, "''", "\"");
    if (s.empty()) return std::nullopt;
    auto result = s.find_first_of("'\"") != std::string::npos ? feet_and_inches(s, default_unit)
                                                                : number_and_unit(s, default_unit);
    if (result && !std::isfinite(result->first)) return std::nullopt;
    return result;
}

}  // namespace plenk

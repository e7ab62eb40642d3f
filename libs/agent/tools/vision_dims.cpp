// Reading printed dimension texts (22'-6", 3600, 2.4 m) into lengths.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tools/vision.hpp"
#include "core/utf8.hpp"

namespace plenk::tools::vision {
namespace {

bool is_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

// Unicode alphabetic, close enough for the letters that can follow a unit on a drawing.
bool is_alphabetic(char32_t c) {
  // ASCII letters are settled here, so the ranges below deal only with characters from 0x80 up.
  if (c < 0x80) return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
  if (c == 0xAA || c == 0xB5 || c == 0xBA) return true;
  // The signs × and ÷ sit among the Latin letters and are left out, so in "5m×3" the m is not
  // taken for the start of a longer word.
  if (c >= 0xC0 && c <= 0x24F) return c != 0xD7 && c != 0xF7;
  if (c >= 0x370 && c <= 0x1FFF) return true;
  // Spaces and the CJK punctuation block lie inside this range but are not letters.
  if (c >= 0x2C00 && c <= 0xD7FF) return !utf8::is_space(c) && !(c >= 0x3000 && c <= 0x303F);
  return c >= 0xF900 && c <= 0xFFDC;
}

std::u32string trim(std::u32string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && utf8::is_space(s[b])) ++b;
  while (e > b && utf8::is_space(s[e - 1])) --e;
  return std::u32string(s.substr(b, e - b));
}

std::u32string trim_end(std::u32string_view s) {
  std::size_t e = s.size();
  while (e > 0 && utf8::is_space(s[e - 1])) --e;
  return std::u32string(s.substr(0, e));
}

std::u32string trim_start(std::u32string_view s) {
  std::size_t b = 0;
  while (b < s.size() && utf8::is_space(s[b])) ++b;
  return std::u32string(s.substr(b));
}

std::u32string lower(std::u32string s) {
  for (auto& c : s) {
    if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
  }
  return s;
}

// Every pair of apostrophes as one quotation mark, pairs taken left to right.
std::u32string join_apostrophe_pairs(std::u32string_view s) {
  // A run of three apostrophes becomes one quotation mark followed by one apostrophe, since
  // pairing starts from the left.
  std::u32string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == U'\'' && i + 1 < s.size() && s[i + 1] == U'\'') {
      out.push_back(U'"');
      ++i;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// A floating-point literal: optional sign, digits with an optional fraction, optional exponent.
std::optional<double> decimal(std::u32string_view s) {
  std::string a;
  bool digit = false;
  for (char32_t c : s) {
    // Anything outside ASCII ends the reading before the cast to char could cut it down to some
    // other character.
    if (c >= 0x80) return std::nullopt;
    if (is_digit(c)) digit = true;
    a.push_back(static_cast<char>(c));
  }
  // Requiring a digit turns away words such as "inf", which from_chars would accept as numbers.
  if (!digit) return std::nullopt;
  std::string_view v = a;
  // from_chars does not take a leading plus, so it is removed here. A second sign is refused, or
  // "+-5" would be read as -5.
  if (v.starts_with('+')) {
    v.remove_prefix(1);
    if (v.starts_with('-') || v.starts_with('+')) return std::nullopt;
  }
  if (v.empty() || !(is_digit(static_cast<char32_t>(v[0])) || v[0] == '.' || v[0] == '-')) return std::nullopt;
  double out = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out, std::chars_format::general);
  // The whole text has to be used up: "1.2.3" stops after 1.2 and gives none. An exponent too
  // large for a double gives none as well.
  if (ec != std::errc() || end != v.data() + v.size() || !std::isfinite(out)) return std::nullopt;
  return out;
}

std::vector<std::u32string> words(std::u32string_view s) {
  std::vector<std::u32string> out;
  std::u32string cur;
  for (char32_t c : s) {
    if (utf8::is_space(c)) {
      // A moved-from string has no defined content, so cur is cleared afterwards before it
      // collects the next word.
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// "a/b" with both parts read as decimal numbers.
std::optional<double> fraction(std::u32string_view word) {
  // Callers check for a slash first, because this split relies on finding one. A zero divisor is
  // not caught here: "1/0" gives infinity, which made() then refuses.
  const std::size_t slash = word.find(U'/');
  auto num = decimal(trim(word.substr(0, slash)));
  auto den = decimal(trim(word.substr(slash + 1)));
  if (!num || !den) return std::nullopt;
  return *num / *den;
}

// Keeps four decimals: 10'-4" is 10.33333… ft and comes out as 10.3333.
double round4(double v) { return std::round(v * 10000.0) / 10000.0; }

std::optional<DimValue> made(double value, std::string unit, bool explicit_unit) {
  // Written as a negated test so that NaN, which compares false with everything, is refused
  // together with zero and negative values.
  if (!(value > 0) || !std::isfinite(value)) return std::nullopt;
  return DimValue{std::move(unit), round4(value), explicit_unit};
}

// Takes the number directly before the first apostrophe as feet and the text up to the quotation
// mark as inches: 22'-6" gives 22 + 6/12 = 22.5 ft. The text must hold an apostrophe, and
// parse_dimension_text has already turned typographic marks into plain ones.
std::optional<DimValue> feet_and_inches(const std::u32string& t) {
  const std::size_t a = t.find(U'\'');
  const std::u32string before = trim_end(std::u32string_view(t).substr(0, a));
  std::size_t run = before.size();
  while (run > 0 && (is_digit(before[run - 1]) || before[run - 1] == U'.')) --run;
  if (run == before.size()) return std::nullopt;
  // Only the digits and points touching the mark are read, so in "L=22'" the "L=" is ignored and
  // the feet are 22.
  auto feet = decimal(std::u32string_view(before).substr(run));
  if (!feet) return std::nullopt;

  std::u32string rest = trim_start(std::u32string_view(t).substr(a + 1));
  // Removes the dashes that join feet to inches. When nothing but dashes is left,
  // find_first_not_of returns npos and the limit makes the erase cover the whole text.
  rest.erase(0, std::min(rest.find_first_not_of(U'-'), rest.size()));
  rest = trim_start(rest);
  double inches = 0;
  if (const std::size_t q = rest.find(U'"'); q != std::u32string::npos) {
    const auto w = words(trim(std::u32string_view(rest).substr(0, q)));
    if (!w.empty()) {
      // A fraction standing alone, as in 6'-3/4", is the whole of the inches: 0.75 in, giving
      // 6.0625 ft.
      if (w[0].find(U'/') != std::u32string::npos) {
        auto f = fraction(w[0]);
        if (!f) return std::nullopt;
        inches = *f;
      } else {
        auto whole = decimal(w[0]);
        if (!whole) return std::nullopt;
        inches = *whole;
        // A second word with a slash is added to the whole inches: 22'-6 1/2" gives 6.5 in and
        // 22.5417 ft.
        if (w.size() > 1 && w[1].find(U'/') != std::u32string::npos) {
          auto f = fraction(w[1]);
          if (!f) return std::nullopt;
          inches += *f;
        }
      }
    }
  }
  return made(*feet + inches / 12.0, "ft", true);
}

// Reads from the last word before the quotation mark. If that word is a fraction, the word before
// it is added as whole inches, so 5 1/2" gives 5.5. A word there that is no number adds nothing.
std::optional<DimValue> inches_only(const std::u32string& t) {
  const auto w = words(trim(std::u32string_view(t).substr(0, t.find(U'"'))));
  if (w.empty()) return std::nullopt;
  const std::u32string& last = w.back();
  double value = 0;
  if (last.find(U'/') != std::u32string::npos) {
    auto f = fraction(last);
    if (!f) return std::nullopt;
    value = *f;
    if (w.size() > 1) value += decimal(w[w.size() - 2]).value_or(0.0);
  } else {
    auto v = decimal(last);
    if (!v) return std::nullopt;
    value = *v;
  }
  return made(value, "in", true);
}

// Metric with a unit word; `tried` is false when no unit gave a number (the bare-number rule follows).
std::optional<DimValue> metric(const std::u32string& t, bool& tried) {
  const std::u32string l = lower(t);
  for (std::u32string_view unit : {U"mm", U"cm", U"m"}) {
    const std::size_t at = l.find(unit);
    if (at == std::u32string::npos) continue;
    const std::size_t after = at + unit.size();
    // A letter right after the match means it only begins a word, as the m in "3 max" does, so
    // this unit is passed over.
    if (after < l.size() && is_alphabetic(l[after])) continue;
    const std::u32string before = trim_end(std::u32string_view(l).substr(0, at));
    std::size_t run = before.size();
    while (run > 0 && (is_digit(before[run - 1]) || before[run - 1] == U',' || before[run - 1] == U'.')) --run;
    if (run == before.size()) continue;
    std::u32string number = before.substr(run);
    // A decimal comma is read as a point: "2,4 m" gives 2.4.
    std::replace(number.begin(), number.end(), U',', U'.');
    // Set before the number is read, so that a malformed number beside a unit, such as "1.2.3 m",
    // ends in none instead of being handed on to bare_number().
    tried = true;
    auto v = decimal(number);
    if (!v) return std::nullopt;
    return made(*v, unit == U"mm" ? "mm" : unit == U"cm" ? "cm" : "m", true);
  }
  return std::nullopt;
}

// Gathers the digits from the whole text and tolerates up to four other characters: "3 600" has
// one and becomes 3600. Longer texts, from 13 UTF-8 bytes up, are refused.
std::optional<DimValue> bare_number(const std::u32string& t) {
  std::u32string number;
  std::size_t others = 0;
  for (char32_t c : t) {
    if (is_digit(c) || c == U',' || c == U'.') {
      number.push_back(c == U',' ? U'.' : c);
    } else {
      ++others;
    }
  }
  if (others > 4 || number.empty() || utf8::encode(t).size() >= 13) return std::nullopt;
  auto v = decimal(number);
  if (!v) return std::nullopt;
  // The size of the number picks the unit: 3600 becomes mm and 24 becomes ft. The false flag marks
  // the unit as assumed, and comparable() then leaves it out of account.
  return made(*v, *v >= 1000 ? "mm" : "ft", false);
}

}  // namespace

bool is_pure_dimension(std::string_view text) {
  const std::string_view trimmed = utf8::trim_spaces(text);
  // The limit counts bytes, and a typographic mark such as ′ takes three of them.
  if (trimmed.empty() || trimmed.size() > 16) return false;
  std::u32string t = utf8::decode(trimmed);
  if (std::none_of(t.begin(), t.end(), is_digit)) return false;
  t = lower(std::move(t));
  // mm and cm have to go before the single m: taking the m off "240cm" first would leave a c that
  // the final check refuses.
  for (std::u32string_view tail : {U"mm", U"cm"}) {
    while (t.ends_with(tail)) t.resize(t.size() - tail.size());
  }
  while (t.ends_with(U'm')) t.pop_back();
  t = trim(t);
  return std::all_of(t.begin(), t.end(), [](char32_t c) {
    return is_digit(c) || std::u32string_view(U" '\"-/.,\u2019\u201D\u2032\u2033").find(c) != std::u32string_view::npos;
  });
}

std::optional<DimValue> parse_dimension_text(std::string_view text) {
  std::u32string s = utf8::decode(text);
  for (char32_t& c : s) {
    if (c == 0x2018 || c == 0x2019 || c == 0x2032) c = U'\'';
    if (c == 0x201C || c == 0x201D || c == 0x2033) c = U'"';
  }
  // Pairs are joined before the apostrophe test below, otherwise 6'' would be read as six feet.
  const std::u32string t = trim(join_apostrophe_pairs(s));
  // Feet are tested first because 22'-6" holds both marks and inches_only() would lose the feet.
  if (t.find(U'\'') != std::u32string::npos) return feet_and_inches(t);
  if (t.find(U'"') != std::u32string::npos) return inches_only(t);
  bool tried = false;
  auto m = metric(t, tried);
  if (tried) return m;
  return bare_number(t);
}

// Brings each family to one base, feet for imperial and metres for metric: 30 in gives 2.5 and
// 3600 mm gives 3.6. A value with an assumed unit stays as it is in a family of its own, and an
// unknown unit gives none.
std::optional<std::pair<DimFamily, double>> comparable(const DimValue& dim) {
  if (!dim.explicit_unit) return std::pair{DimFamily::Unitless, dim.value};
  if (dim.unit == "ft") return std::pair{DimFamily::Imperial, dim.value};
  if (dim.unit == "in") return std::pair{DimFamily::Imperial, dim.value / 12.0};
  if (dim.unit == "cm") return std::pair{DimFamily::Metric, dim.value / 100.0};
  if (dim.unit == "mm") return std::pair{DimFamily::Metric, dim.value / 1000.0};
  if (dim.unit == "m") return std::pair{DimFamily::Metric, dim.value};
  return std::nullopt;
}

}  // namespace plenk::tools::vision

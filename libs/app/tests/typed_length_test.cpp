#include "app/typed_length.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace plenk {
namespace {

struct Case {
    const char* typed;
    const char* default_unit;
    std::optional<double> value;  // none: no length
    const char* unit = "";
};

TEST(TypedLength, WorkedTable) {
    const Case cases[] = {
        {"22'-6\"", "ft", 22.5, "ft"},
        {"22' 6 1/2\"", "ft", 22 + 6.5 / 12, "ft"},
        {"22'6", "ft", 22.5, "ft"},
        {"22'", "ft", 22, "ft"},
        {"6\"", "ft", 0.5, "ft"},
        {"6''", "ft", 0.5, "ft"},
        {"5-1/2\"", "in", 5.5, "in"},
        {"22'-6\"", "in", 270, "in"},
        {"1'-0\"", "m", 1, "ft"},
        {"12.5", "ft", 12.5, "ft"},
        {"12.5", "mm", 12.5, "mm"},
        {"3.2 m", "ft", 3.2, "m"},
        {"3.2m", "ft", 3.2, "m"},
        {"1,250 mm", "ft", 1250, "mm"},
        {"10 FT", "m", 10, "ft"},
        {"4 Inches", "ft", 4, "in"},
        {"2 yd", "ft", 2, "yd"},
        {"", "ft", std::nullopt},
        {"   ", "m", std::nullopt},
        {"m", "ft", std::nullopt},
        {"-5", "ft", std::nullopt},
        {"+5", "ft", std::nullopt},
        {"3.2 km", "ft", std::nullopt},
        {"1.2.3", "ft", std::nullopt},
        {"6'x", "ft", std::nullopt},
        // Closing typographic quotes read like plain ones; opening ones do not.
        {"22\u2019-6\u201D", "ft", 22.5, "ft"},
        {"\u201822'-6\"", "ft", std::nullopt},
        {"22'-6\u201C", "ft", std::nullopt},
        // Several dashes after the foot mark and several inch marks.
        {"22'--6\"\"", "ft", 22.5, "ft"},
        // A unit that is not in the table comes back unchanged as the default.
        {"7", "furlong", 7, "furlong"},
        // Not finite: a zero denominator, an overflowing number, words the number reader knows.
        {"1/0\"", "ft", std::nullopt},
        {"1e999'", "ft", std::nullopt},
        {"inf'", "ft", std::nullopt},
        {"  12  ", "cm", 12, "cm"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        const auto got = parse_length(c.typed, c.default_unit);
        ASSERT_EQ(got.has_value(), c.value.has_value());
        if (!got) continue;
        EXPECT_NEAR(got->first, *c.value, 1e-9);
        EXPECT_EQ(got->second, c.unit);
    }
}

}  // namespace
}  // namespace plenk

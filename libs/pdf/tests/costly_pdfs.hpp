// Small files shaped to make a reader of what pages are made of (or of what they show) walk, hash or decode far more
// than they hold: each costs a reader that follows every path, or decodes every stream in full, minutes or more.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pdf_builder.hpp"

namespace plenk::testpdf {

// How a costly file leads a reader on: on the first of two pages, or on every page.
enum class Costly {
    Resources,   // the page's font holds two references to the next object, which holds two to the next...
    Appearance,  // the same under the appearance of the page's note
    Forms,       // forms without resources of their own, each drawing the next twice, 24 deep
    Text,        // a form that shows a megabyte of text, drawn 100,000 times
    Inflating,   // 64 pages, each drawing 6 images of a few kilobytes stored that inflate to 16 MB each
    DeepForms,   // forms with resources of their own, each drawing the next twice, 140 deep
    WideForms,   // forms each drawing the next 1,000 times, 4 deep
    NoteForms,   // the appearance of the page's note drawing forms that each draw the next twice, 40 deep
};

namespace costly_detail {

// Objects 10 on: each an array of two references to the next, `levels` deep (far past any nesting limit).
inline void doubled_chain(std::vector<Object>& objects, int levels) {
    for (int k = 0; k < levels; ++k)
        objects.push_back({static_cast<std::uint32_t>(10 + k), fmt::format("[{0} 0 R {0} 0 R]", 11 + k)});
    objects.push_back({static_cast<std::uint32_t>(10 + levels), "1"});
}

// Objects from `first` on: forms each drawing the next `times` times (named /N in their own resources), `levels`
// deep, the last drawing a square.
inline void drawing_chain(std::vector<Object>& objects, std::uint32_t first, int levels, int times) {
    for (int k = 0; k < levels; ++k) {
        std::string draws;
        for (int t = 0; t < times; ++t) draws += "/N Do\n";
        const auto num = first + static_cast<std::uint32_t>(k);
        objects.push_back({num,
                           fmt::format("<</Type /XObject/Subtype /Form/BBox [0 0 10 10]/Resources <</XObject <</N {} 0 "
                                       "R>>>>/Filter /FlateDecode>>",
                                       num + 1),
                           deflate(draws)});
    }
    objects.push_back({first + static_cast<std::uint32_t>(levels), "<</Type /XObject/Subtype /Form/BBox [0 0 10 10]>>",
                       std::string("0 0 1 1 re f")});
}

// Two pages: the first with `page_entries`, its content object 4 (`content` where given, else among `objects`); the
// second plain.
inline std::string first_page(std::vector<Object> objects, const std::string& page_entries,
                              const std::optional<std::string>& content) {
    objects.push_back({1, "<</Type /Catalog/Pages 2 0 R>>"});
    objects.push_back({2, "<</Type /Pages/Kids [3 0 R 8 0 R]/Count 2>>"});
    objects.push_back({3, "<</Type /Page/Parent 2 0 R/MediaBox [0 0 612 792]" + page_entries + "/Contents 4 0 R>>"});
    if (content) objects.push_back({4, "<<>>", *content});
    objects.push_back({8, "<</Type /Page/Parent 2 0 R/MediaBox [0 0 612 792]/Contents 9 0 R>>"});
    objects.push_back({9, "<<>>", std::string("0 0 1 RG 100 100 200 200 re S")});
    return build(objects, {.trailer = "/Root 1 0 R"});
}

}  // namespace costly_detail

// LZW data (with early change, as PDF writes it) of a run of "A" whose codes grow by one byte each until the table is
// full (7,370,880 bytes), then `repeats` times the longest code, which stands for 3,839 bytes: a few hundred kilobytes
// that stand for gigabytes.
inline std::string lzw_bomb(std::size_t repeats) {
    std::string out;
    std::uint64_t acc = 0;
    int bits = 0, width = 9, entries = 0;
    bool first = true;
    // As the reader reads codes: its table grows with every code after the first, and its codes widen one early.
    auto put = [&](int code) {
        acc = (acc << width) | static_cast<std::uint32_t>(code);
        bits += width;
        for (; bits >= 8; bits -= 8) out += static_cast<char>((acc >> (bits - 8)) & 0xFF);
        if (code == 256 || code == 257) return;
        if (!first && 258 + entries < 4096) ++entries;
        first = false;
        if (258 + entries + 1 >= (1 << width) && width < 12) ++width;
    };
    put(256);
    put('A');
    while (258 + entries < 4096) put(258 + entries);
    for (std::size_t i = 0; i < repeats; ++i) put(4095);
    put(257);
    if (bits > 0) out += static_cast<char>((acc << (8 - bits)) & 0xFF);
    return out;
}

// `pages` letter pages ("SHEET n"), each drawing `per_page` images of 64 x 64 grey pixels whose LZW data stands for
// 64 MB.
inline std::string lzw_images(int pages, int per_page) {
    const std::string bomb = lzw_bomb((64u << 20) / 3839);
    std::vector<Object> objects{{1, "<</Type /Catalog/Pages 2 0 R>>", {}},
                                {3, "<</Type /Font/Subtype /Type1/BaseFont /Helvetica>>", {}}};
    std::string kids;
    std::uint32_t num = 10;
    for (int p = 0; p < pages; ++p) {
        const std::uint32_t page = num++, content = num++;
        std::string named, drawn;
        for (int k = 0; k < per_page; ++k) {
            named += fmt::format("/B{} {} 0 R", k, num);
            drawn += fmt::format("q 60 0 0 60 {} {} cm /B{} Do Q\n", 60 + 70 * (k % 4), 100 + 300 * (k / 4), k);
            objects.push_back({num++, "<</Type /XObject/Subtype /Image/Width 64/Height 64/ColorSpace /DeviceGray"
                                      "/BitsPerComponent 8/Filter /LZWDecode>>",
                               bomb});
        }
        kids += fmt::format("{} 0 R ", page);
        objects.push_back({page, fmt::format("<</Type /Page/Parent 2 0 R/MediaBox [0 0 612 792]/Resources <</Font <</F1 3 "
                                             "0 R>>/XObject <<{}>>>>/Contents {} 0 R>>",
                                             named, content),
                           {}});
        objects.push_back({content, "<<>>", drawn + fmt::format("BT /F1 24 Tf 72 40 Td (SHEET {}) Tj ET", p + 1)});
    }
    objects.push_back({2, fmt::format("<</Type /Pages/Kids [{}]/Count {}>>", kids, pages), {}});
    return build(objects, {.trailer = "/Root 1 0 R"});
}

inline std::string costly_pdf(Costly kind) {
    using namespace costly_detail;
    std::vector<Object> objects;
    switch (kind) {
    case Costly::Resources:
        doubled_chain(objects, 300);
        objects.push_back({5, "<</Type /Font/Subtype /Type1/BaseFont /Helvetica/Extra 10 0 R>>"});
        return first_page(objects, "/Resources <</Font <</F1 5 0 R>>>>", "BT /F1 12 Tf 72 720 Td (SHEET 1) Tj ET");
    case Costly::Appearance:
        doubled_chain(objects, 300);
        objects.push_back({5, "<</Type /Annot/Subtype /Square/Rect [100 100 200 200]/AP <</N 6 0 R/D 10 0 R>>>>"});
        objects.push_back({6, "<</Type /XObject/Subtype /Form/BBox [0 0 100 100]/Resources <</ExtGState <</G 10 0 R>>>>>>",
                           "/G gs 0 0 100 100 re S"});
        return first_page(objects, "/Annots [5 0 R]", "0 0 1 rg 10 10 50 50 re f");
    case Costly::Forms: {
        constexpr int kLevels = 24;
        std::string named;
        for (int k = 0; k <= kLevels; ++k) named += fmt::format("/F{} {} 0 R", k, 10 + k);
        for (int k = 0; k < kLevels; ++k)
            objects.push_back({static_cast<std::uint32_t>(10 + k), "<</Type /XObject/Subtype /Form/BBox [0 0 10 10]>>",
                               fmt::format("/F{0} Do /F{0} Do", k + 1)});
        objects.push_back({10 + kLevels, "<</Type /XObject/Subtype /Form/BBox [0 0 10 10]>>", std::string("0 0 1 1 re f")});
        return first_page(objects, "/Resources <</XObject <<" + named + ">>>>", "/F0 Do");
    }
    case Costly::Text: {
        std::string draws;
        for (int k = 0; k < 100'000; ++k) draws += "/T Do\n";
        objects.push_back({5, "<</Type /XObject/Subtype /Form/BBox [0 0 10 10]/Resources <</Font <</F 6 0 R>>>>"
                              "/Filter /FlateDecode>>",
                           deflate("BT /F 1 Tf (" + std::string((1u << 20) - 16, 'x') + ") Tj ET")});
        objects.push_back({6, "<</Type /Font/Subtype /Type1/BaseFont /Helvetica>>"});
        objects.push_back({4, "<</Filter /FlateDecode>>", deflate(draws)});
        return first_page(objects, "/Resources <</XObject <</T 5 0 R>>>>", std::nullopt);
    }
    case Costly::DeepForms:
        drawing_chain(objects, 10, 140, 2);
        return first_page(objects, "/Resources <</XObject <</N 10 0 R>>>>", "/N Do /N Do");
    case Costly::WideForms:
        drawing_chain(objects, 10, 4, 1000);
        return first_page(objects, "/Resources <</XObject <</N 10 0 R>>>>", "q /N Do Q");
    case Costly::NoteForms:
        drawing_chain(objects, 10, 40, 2);
        objects.push_back({5, "<</Type /Annot/Subtype /Square/Rect [100 100 200 200]/AP <</N 6 0 R>>>>"});
        objects.push_back({6, "<</Type /XObject/Subtype /Form/BBox [0 0 100 100]/Resources <</XObject <</N 10 0 R>>>>>>",
                           std::string("/N Do /N Do")});
        return first_page(objects, "/Annots [5 0 R]", "0 0 1 rg 10 10 50 50 re f");
    case Costly::Inflating: {
        constexpr int kPages = 64, kPerPage = 6;
        // A 4096 x 4096 grey image, all white: 16 MB in some 16 KB stored.
        const std::string blank = deflate(std::string(16u << 20, '\xFF'));
        std::string kids;
        std::uint32_t num = 10;
        for (int p = 0; p < kPages; ++p) {
            const std::uint32_t page = num++, content = num++;
            std::string named, drawn;
            for (int k = 0; k < kPerPage; ++k) {
                named += fmt::format("/B{} {} 0 R", k, num);
                drawn += fmt::format("q 100 0 0 100 {} {} cm /B{} Do Q\n", 50 + 90 * (k % 3), 100 + 300 * (k / 3), k);
                objects.push_back({num++, "<</Type /XObject/Subtype /Image/Width 4096/Height 4096/ColorSpace /DeviceGray"
                                          "/BitsPerComponent 8/Filter /FlateDecode>>",
                                   blank});
            }
            kids += fmt::format("{} 0 R ", page);
            objects.push_back({page, fmt::format("<</Type /Page/Parent 2 0 R/MediaBox [0 0 612 792]/Resources <</XObject "
                                                 "<<{}>>>>/Contents {} 0 R>>",
                                                 named, content)});
            objects.push_back({content, "<<>>", drawn + fmt::format("BT /F1 24 Tf 72 40 Td (SHEET {}) Tj ET", p + 1)});
        }
        objects.push_back({1, "<</Type /Catalog/Pages 2 0 R>>"});
        objects.push_back({2, fmt::format("<</Type /Pages/Kids [{}]/Count {}>>", kids, kPages)});
        return build(objects, {.trailer = "/Root 1 0 R"});
    }
    }
    return {};
}

// Every costly kind, with a name for a test's trace, and whether its first page is drawn: PDFium reads a form anew each
// time it is drawn and would not draw forms drawn 2^24 times, or a megabyte of text 100,000 times, in any time a test
// can wait; such a page is refused before PDFium is asked to read it ("page 1 has too much content to read"), and
// the drawing's other pages are drawn.
struct CostlyKind {
    Costly kind;
    const char* what;
    bool drawn = true;
};

inline const std::vector<CostlyKind>& costly_kinds() {
    static const std::vector<CostlyKind> kinds = {
        {Costly::Resources, "resources that point twice at the next, nested past the limit"},
        {Costly::Appearance, "a note's appearance that points twice at the next, nested past the limit"},
        {Costly::Forms, "forms without resources of their own, each drawing the next twice", false},
        {Costly::Text, "a form of a megabyte of text drawn 100,000 times", false},
        {Costly::Inflating, "images of a few kilobytes that inflate to 16 MB each, six on each of 64 pages"},
        {Costly::DeepForms, "forms with resources of their own, each drawing the next twice, 140 deep", false},
        {Costly::WideForms, "forms each drawing the next 1,000 times, 4 deep", false},
        {Costly::NoteForms, "a note's appearance drawing forms that each draw the next twice, 40 deep", false},
    };
    return kinds;
}

}  // namespace plenk::testpdf

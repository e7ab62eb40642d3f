// Layers of an open drawing, hidden through PDFium reading the file followed by an in-memory update.
#include "plenk_build_paths.hpp"
#include "pdf/fingerprint.hpp"
#include "pdf/lib.hpp"
#include "layered_pdf.hpp"
#include "test_util.hpp"

#include <string>

#include <gtest/gtest.h>

using namespace plenk;
namespace tp = plenk::testpdf;

namespace {

// Checks which layers a drawing lists, which start switched off, and what a page shows once some
// are hidden by name. Most tests build a small PDF as bytes, write it into the fixture's temporary
// folder, open it as a Drawing and call set_hidden_layers. The outcome is judged by the set the
// drawing then reports and by the colours that shown() samples from a fresh render. A new hidden
// set replaces the one before, so the order of calls within a test matters, above all whether
// something was hidden before an empty set is passed.
const std::string kElectrique = "\xC3\x89lectrique";

// The values index the names table in operator<<, so a colour added or moved here must be added or
// moved there too.
enum Color { White, Red, Green, Blue, Black, Grey, Other };

// What each layer's square shows at 72 dpi on the 200 x 200 point page, in the order
// Walls (5), Furniture, Walls (7), Layer 8, Électrique.
struct Shown {
    Color top_left, top_right, bottom_left, bottom_right, centre;
    friend bool operator==(const Shown&, const Shown&) = default;
};

// GoogleTest prints a Shown through this when a comparison fails, giving colour names instead of
// raw bytes.
std::ostream& operator<<(std::ostream& os, const Shown& s) {
    const char* names[] = {"white", "red", "green", "blue", "black", "grey", "other"};
    return os << "{" << names[s.top_left] << ", " << names[s.top_right] << ", " << names[s.bottom_left] << ", "
              << names[s.bottom_right] << ", " << names[s.centre] << "}";
}

// Renders the whole of page 1 and samples one pixel inside each square. A failed render gives five
// times Other, which no expectation in these tests contains, so the comparison that follows fails
// as well.
Shown shown(const Drawing& d) {
    auto r = d.render(1, {0, 0, 1, 1}, false, 0, 72);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    if (!r) return {Other, Other, Other, Other, Other};
    auto at = [&](std::uint32_t x, std::uint32_t y) {
        // At 72 dpi a point is one pixel, with four bytes each and rows running from the top: on
        // the 200 pixel wide page, (160, 40) starts at byte (40 * 200 + 160) * 4 = 32640.
        const std::uint8_t* p = &r->rgba[(static_cast<std::size_t>(y) * r->width + x) * 4];
        // The tolerance leaves room for small rendering differences without overlap: a channel
        // counts as 0 up to 39, as 128 from 89 to 167, and as 255 from 216.
        auto near = [&](int rr, int gg, int bb) {
            return std::abs(p[0] - rr) < 40 && std::abs(p[1] - gg) < 40 && std::abs(p[2] - bb) < 40;
        };
        if (near(255, 255, 255)) return White;
        if (near(255, 0, 0)) return Red;
        if (near(0, 255, 0)) return Green;
        if (near(0, 0, 255)) return Blue;
        if (near(0, 0, 0)) return Black;
        if (near(128, 128, 128)) return Grey;
        return Other;
    };
    return {at(40, 40), at(160, 40), at(40, 160), at(160, 160), at(100, 100)};
}

std::string sha256(const std::filesystem::path& p) {
    auto [status, out] = tp::run("sha256sum '" + p.string() + "'");
    EXPECT_EQ(status, 0) << out;
    // sha256sum prints 64 hexadecimal digits and then the file name, which is cut off here.
    return out.substr(0, 64);
}

class DrawingLayers : public ::testing::Test {
protected:
    void SetUp() override { plenk::testing::use_dev_pdfium(); }

    // Writing under a name already used replaces that file, so a test that needs two files side by
    // side passes a second name.
    std::filesystem::path write(const std::string& bytes, const std::string& name = "layers.pdf") {
        auto p = dir_ / name;
        tp::write_file(p, bytes);
        return p;
    }

    tp::TempDir dir_;
};

// Both constants follow the field order of Shown. They differ only in the top right square,
// Furniture, which is white here and green in kAll.
const Shown kDefault{Red, White, Blue, Black, Grey};  // Furniture is off by default
const Shown kAll{Red, Green, Blue, Black, Grey};

}  // namespace

TEST_F(DrawingLayers, ListsLayerNamesAndDefaultOffLayers) {
    auto d = Drawing::open(write(tp::layered_pdf({})));
    ASSERT_TRUE(d) << d.error().message();
    // Five groups give four names: the two called Walls are listed once, at the place of the
    // first.
    EXPECT_EQ(d->layer_names(), (std::vector<std::string>{"Walls", "Furniture", "Layer 8", kElectrique}));
    EXPECT_EQ(d->default_off_layers(), (std::vector<std::string>{"Furniture"}));
    // A layer that the file itself switches off is not reported as hidden; this set holds names
    // passed to set_hidden_layers.
    EXPECT_TRUE(d->hidden_layers().empty());
    EXPECT_EQ(shown(*d), kDefault);

    auto two_off = Drawing::open(write(tp::layered_pdf({.config = "<</OFF [5 0 R 7 0 R 6 0 R]>>"}), "two.pdf"));
    ASSERT_TRUE(two_off);
    // Here there is one entry per group, in the order of the groups and not of the /OFF array: 5,
    // 7, 6 in the file comes back as 5, 6, 7, with Walls twice.
    EXPECT_EQ(two_off->default_off_layers(), (std::vector<std::string>{"Walls", "Furniture", "Walls"}));
}

TEST_F(DrawingLayers, HiddenLayersDisappearFromRendersInEveryFileForm) {
    struct Form {
        const char* name;
        tp::Layered layered;
    };
    // The forms differ in how the catalog, the layer properties and the cross-reference are
    // stored, not in what the page shows, so the same expectations hold for each.
    const Form forms[] = {
        {"table", {}},
        {"xref stream", {.options = {.xref_stream = true, .png_predictor = true}}},
        {"catalog in an object stream", {.pack = true}},
        {"indirect properties", {.pack = true, .indirect_ocprops = true}},
    };
    for (const auto& form : forms) {
        SCOPED_TRACE(form.name);
        auto path = write(tp::layered_pdf(form.layered));
        // Taken before the file is opened, so that the comparison at the end of the pass covers
        // opening, both changes and the renders.
        const std::string before = sha256(path);
        auto d = Drawing::open(path);
        ASSERT_TRUE(d) << d.error().message();
        ASSERT_EQ(shown(*d), kDefault);

        ASSERT_TRUE(d->set_hidden_layers({"Walls"}));
        // Hiding Walls clears both squares of that name, and Furniture turns green: the set passed
        // replaces the file's default of keeping it off.
        EXPECT_EQ(shown(*d), (Shown{White, Green, White, Black, Grey}));
        EXPECT_EQ(d->hidden_layers(), std::set<std::string>{"Walls"});

        ASSERT_TRUE(d->set_hidden_layers({"Layer 8", kElectrique, "Furniture"}));
        // Walls is back because it is not in the second set; sets do not add up.
        EXPECT_EQ(shown(*d), (Shown{Red, White, Blue, White, White}));
        EXPECT_EQ(d->page_count(), 1);
        EXPECT_EQ(d->page_size_pt(1).value(), (std::pair<float, float>{200, 200}));

        EXPECT_EQ(sha256(path), before);
    }
}

TEST_F(DrawingLayers, ObjectsWhoseEntryAndHeaderGiveOtherGenerationsAreReadByNumber) {
    // As PDFium reads them: the object standing at the entry's offset, whichever generation either gives.
    struct Changed {
        std::uint32_t num;
        int entry_gen, header_gen;
    };
    struct Case {
        const char* name;
        std::vector<Changed> changed;
    };
    const Case cases[] = {
        {"a group's entry 1, its header 0", {{5, 1, 0}}},
        {"a group's entry 0, its header 1", {{5, 0, 1}}},
        {"catalog, page and content", {{1, 0, 1}, {3, 1, 0}, {4, 0, 1}}},
        {"every group", {{5, 1, 0}, {6, 0, 1}, {7, 2, 0}, {8, 1, 2}, {9, 0, 3}}},
    };
    const std::string plain = tp::layered_pdf({});
    const auto plain_prints = [&] {
        auto d = Drawing::open(write(plain, "plain.pdf"));
        return d ? fingerprint::of(*d) : std::nullopt;
    }();
    // Without this check, two fingerprints that both failed would compare equal further down.
    ASSERT_TRUE(plain_prints);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string pdf = plain;
        // Each call changes the result of the one before, so a case with several entries ends with
        // all of its changes in one file.
        for (const Changed& ch : c.changed) pdf = tp::with_generations(pdf, ch.num, ch.entry_gen, ch.header_gen);
        auto d = Drawing::open(write(pdf));
        ASSERT_TRUE(d) << d.error().message();
        EXPECT_EQ(d->layer_names(), (std::vector<std::string>{"Walls", "Furniture", "Layer 8", kElectrique}));
        EXPECT_EQ(d->default_off_layers(), (std::vector<std::string>{"Furniture"}));
        ASSERT_EQ(shown(*d), kDefault);
        ASSERT_TRUE(d->set_hidden_layers({"Walls"}));
        EXPECT_EQ(shown(*d), (Shown{White, Green, White, Black, Grey}));
        // The page's fingerprint is read too, and is the page's whatever the generations.
        EXPECT_EQ(fingerprint::of(*d), plain_prints);
    }
}

TEST_F(DrawingLayers, SameSetAgainChangesNothing) {
    auto d = Drawing::open(write(tp::layered_pdf({})));
    ASSERT_TRUE(d);
    // Right after opening the hidden set is empty: an empty set keeps the file's own configuration.
    auto* doc = d->raw_document();
    ASSERT_TRUE(d->set_hidden_layers({}));
    EXPECT_EQ(d->raw_document(), doc);
    EXPECT_EQ(shown(*d), kDefault);

    ASSERT_TRUE(d->set_hidden_layers({"Walls"}));
    // Fetched again because hiding a layer may have put another document in place of the first;
    // the pointer from before the change is no measure for the next comparison.
    doc = d->raw_document();
    ASSERT_TRUE(d->set_hidden_layers({"Walls"}));
    EXPECT_EQ(d->raw_document(), doc);
}

TEST_F(DrawingLayers, EmptySetAfterHidingShowsEveryLayerWhenSomeAreOffByDefault) {
    // Everything is off except group 5, so the second Walls, group 7, counts as off by default
    // while the first is on.
    auto d = Drawing::open(write(tp::layered_pdf({.config = "<</BaseState /OFF/ON [5 0 R]>>"})));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->default_off_layers(), (std::vector<std::string>{"Furniture", "Walls", "Layer 8", kElectrique}));
    EXPECT_EQ(shown(*d), (Shown{Red, White, White, White, White}));
    ASSERT_TRUE(d->set_hidden_layers({"Walls"}));
    EXPECT_EQ(shown(*d), (Shown{White, Green, White, Black, Grey}));
    ASSERT_TRUE(d->set_hidden_layers({}));
    // The file's own state would show just the red square. Once something has been hidden, an
    // empty set means that nothing is hidden, unlike an empty set right after opening.
    EXPECT_EQ(shown(*d), kAll);
    EXPECT_TRUE(d->hidden_layers().empty());
}

TEST_F(DrawingLayers, EmptySetAfterHidingReloadsTheFileWhenNothingIsOffByDefault) {
    auto path = write(tp::layered_pdf({.config = "<</Order [5 0 R]>>"}));
    auto d = Drawing::open(path);
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->default_off_layers().empty());
    ASSERT_TRUE(d->set_hidden_layers({"Furniture", "Walls"}));
    EXPECT_EQ(shown(*d), (Shown{White, White, White, Black, Grey}));
    ASSERT_TRUE(d->set_hidden_layers({}));
    EXPECT_EQ(shown(*d), kAll);
    EXPECT_TRUE(d->hidden_layers().empty());

    // The reload reads the file by its path: with the file gone it fails and keeps the hidden set.
    ASSERT_TRUE(d->set_hidden_layers({"Walls"}));
    // Walls must be hidden before the file goes: with the hidden set already empty, another empty
    // set would change nothing and never reach the file.
    std::filesystem::remove(path);
    auto gone = d->set_hidden_layers({});
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().is<PdfError::Pdfium>()) << gone.error().message();
    EXPECT_EQ(d->hidden_layers(), std::set<std::string>{"Walls"});
    // The failed call leaves the drawing usable, still rendering with Walls hidden.
    EXPECT_EQ(shown(*d), (Shown{White, Green, White, Black, Grey}));
}

TEST_F(DrawingLayers, UnmatchedNamesRewriteTheConfigurationAndAreKept) {
    auto d = Drawing::open(write(tp::layered_pdf({})));
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->set_hidden_layers({"Roof"}));
    // No layer is called Roof, yet Furniture comes on: any set that is not empty takes the place
    // of the default state, whether or not its names match.
    EXPECT_EQ(shown(*d), kAll);
    EXPECT_EQ(d->hidden_layers(), std::set<std::string>{"Roof"});
}

TEST_F(DrawingLayers, DrawingsWithoutLayersAcceptAnySetAndKeepNone) {
    auto plain = tp::build({{1, "<</Type /Catalog/Pages 2 0 R>>"},
                            {2, "<</Type /Pages/Kids [3 0 R]/Count 1>>"},
                            {3, "<</Type /Page/Parent 2 0 R/MediaBox [0 0 200 200]>>"}},
                           {.trailer = "/Root 1 0 R"});
    // A PDF whose cross-reference our reader refuses but PDFium repairs: also shown without layers.
    std::string broken = tp::layered_pdf({});
    // The replacement has the same nine letters' length, so no byte offset in the file moves; the
    // last occurrence is the one that closes the file.
    broken.replace(broken.rfind("startxref"), 9, "startxrex");
    for (const auto& bytes : {plain, broken}) {
        auto d = Drawing::open(write(bytes));
        ASSERT_TRUE(d) << d.error().message();
        EXPECT_TRUE(d->layer_names().empty());
        EXPECT_TRUE(d->default_off_layers().empty());
        auto* doc = d->raw_document();
        // The call succeeds, but the name is not kept and the document stays the same one.
        ASSERT_TRUE(d->set_hidden_layers({"Walls"}));
        EXPECT_TRUE(d->hidden_layers().empty());
        EXPECT_EQ(d->raw_document(), doc);
    }
}

TEST_F(DrawingLayers, GeneratedLayersDrawingHidesBothGroupsOfOneName) {
    // layers.pdf: five labelled boxes, one per group, 80 points apart from the top.
    auto path = dir_ / "layers.pdf";
    std::filesystem::copy_file(std::filesystem::path(PLENK_FIXTURES_DIR) / "layers.pdf", path);
    const std::string before = sha256(path);
    auto d = Drawing::open(path);
    ASSERT_TRUE(d) << d.error().message();
    // Tells for each box whether its area holds at least one dark pixel, judged by the red
    // channel. At one pixel per point the first box covers rows 140 to 194 and the fifth 460 to
    // 514. A failed render gives an empty list, which matches no expectation.
    auto visible = [&] {
        auto r = d->render(1, {0, 0, 1, 1}, false, 0, 72);
        EXPECT_TRUE(r);
        std::vector<bool> out;
        for (std::uint32_t i = 0; r && i < 5; ++i) {
            int dark = 0;
            for (std::uint32_t y = 140 + 80 * i; y <= 194 + 80 * i; ++y) {
                for (std::uint32_t x = 70; x <= 274; ++x) {
                    if (r->rgba[(static_cast<std::size_t>(y) * r->width + x) * 4] < 128) ++dark;
                }
            }
            out.push_back(dark > 0);
        }
        return out;
    };
    EXPECT_EQ(visible(), (std::vector<bool>{true, false, true, true, true}));
    ASSERT_TRUE(d->set_hidden_layers({"Annotations"}));
    // The third and fourth boxes share the name Annotations and go together, while the second, off
    // by default, appears.
    EXPECT_EQ(visible(), (std::vector<bool>{true, true, false, false, true}));
    ASSERT_TRUE(d->set_hidden_layers({"Walls", d->layer_names().back()}));
    EXPECT_EQ(visible(), (std::vector<bool>{false, true, true, true, false}));
    EXPECT_EQ(sha256(path), before);
}

TEST_F(DrawingLayers, EncryptedDrawingOpensWithoutLayers) {
    // PDFium needs the password; our own reader refuses the file either way.
    auto d = Drawing::open(std::filesystem::path(PLENK_FIXTURES_DIR) / "drawing-set-encrypted.pdf");
    // Both outcomes are accepted: a drawing that opens must list no layers, and one that does not
    // must fail with PDFium's error.
    if (d) {
        EXPECT_TRUE(d->layer_names().empty());
    } else {
        EXPECT_TRUE(d.error().is<PdfError::Pdfium>());
    }
}

TEST_F(DrawingLayers, TextStringsReadAlikeAsLayerNamesPageLabelsAndBookmarks) {
    // The same bytes as a layer's name (read by our own reader) and as a page label and a bookmark title (read by
    // PDFium): every encoding a producer writes reads as the same text, and the name read is the one that hides the
    // layer.
    struct Case {
        std::string bytes;
        std::string text;
        bool title = true;  // the engine reads it so as a bookmark's title too
    };
    // Strings with zero bytes are given their length, since they would otherwise end at the first
    // zero. Literals are split where the next letter would be read as part of a hexadecimal
    // escape, as with \x80 before A.
    const Case cases[] = {
        {std::string("\xFF\xFEL\0a\0y\0e\0r\0s\0", 14), "Layers"},
        {std::string("\xFE\xFF\x00\xC9\x00t\x00" "a\x00g\x00" "e", 12), "\xC3\x89tage"},
        {"Rev\x80" "A\x84\x8D" "ok\x8E\x92", "Rev\xE2\x80\xA2" "A\xE2\x80\x94\xE2\x80\x9Cok\xE2\x80\x9D\xE2\x84\xA2"},
        {"\xEF\xBB\xBF" "caf\xC3\xA9", "caf\xC3\xA9"},
        {std::string("\xFE\xFF\x00\x1B" "en" "\x00\x1B\x00W", 10), "W"},
        // A name that ends with a C string's terminator reads without it, so that it can be typed (the engine
        // shows the terminator of a bookmark's title as a space).
        {std::string("\xFF\xFEW\0a\0l\0l\0s\0\0\0", 14), "Walls", false},
        {std::string("\xFE\xFF\x00W\x00\x00\x00\x00", 8), "W", false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.text);
        std::string hex = "<";
        // Written as a hexadecimal string, the bytes need no escaping in the PDF. The cast keeps
        // bytes above 7F from being taken as negative where char is signed.
        for (const char b : c.bytes) hex += fmt::format("{:02X}", static_cast<unsigned char>(b));
        hex += ">";
        // The same string stands in three places: the name of group 5, the page label's prefix and
        // the bookmark's title. The label has no numbering style, so it reads as the prefix alone.
        // The content paints the whole page red inside that group, which makes the centre pixel
        // show whether the layer is on.
        const auto path = write(tp::build(
                                    {
                                        {1,
                                         "<</Type /Catalog/Pages 2 0 R/OCProperties <</OCGs [5 0 R]/D <<>>>>"
                                         "/PageLabels <</Nums [0 <</P " + hex + ">>]>>/Outlines 6 0 R>>",
                                         {}},
                                        {2, "<</Type /Pages/Kids [3 0 R]/Count 1>>", {}},
                                        {3,
                                         "<</Type /Page/Parent 2 0 R/MediaBox [0 0 200 200]/Contents 4 0 R"
                                         "/Resources <</Properties <</a 5 0 R>>>>>>",
                                         {}},
                                        {4, "<<>>", "/OC /a BDC 1 0 0 rg 0 0 200 200 re f EMC\n"},
                                        {5, "<</Type /OCG/Name " + hex + ">>", {}},
                                        {6, "<</Type /Outlines/First 7 0 R/Last 7 0 R/Count 1>>", {}},
                                        {7, "<</Title " + hex + "/Parent 6 0 R/Dest [3 0 R /Fit]>>", {}},
                                    },
                                    {.trailer = "/Root 1 0 R"}),
                                fmt::format("text-{}.pdf", i));
        auto d = Drawing::open(path);
        ASSERT_TRUE(d) << d.error().message();
        EXPECT_EQ(d->layer_names(), std::vector<std::string>{c.text});
        auto label = d->page_label(1);
        // The label is an optional inside a result, and both must hold a value before it is read.
        ASSERT_TRUE(label && *label);
        EXPECT_EQ(**label, c.text);
        const auto bookmarks = d->outline();
        ASSERT_EQ(bookmarks.size(), 1u);
        if (c.title) {
            EXPECT_EQ(bookmarks[0].title, c.text);
        }

        EXPECT_EQ(shown(*d).centre, Red);
        ASSERT_TRUE(d->set_hidden_layers({c.text}));
        // White shows that the name as read, passed back unchanged, finds the group whose name is
        // stored in another encoding.
        EXPECT_EQ(shown(*d).centre, White);
    }
}

// Layers of pages copied by the page tools: one copy of each group per source, shared by its pages as in their
// drawing, each with the state it has there, in plain and encrypted drawings alike; judged by the engine, poppler,
// mupdf and qpdf.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "layer_views.hpp"
#include "layered_pdf.hpp"
#include "page_builder.hpp"
#include "core/sidecar.hpp"
#include "pdf/lib.hpp"
#include "pdf/ops.hpp"
#include "pdf/tools.hpp"
#include "pdf_builder.hpp"
#include "pdf_test_util.hpp"
#include "test_util.hpp"

namespace plenk::tools {
namespace {

using namespace plenk::testing;
namespace fs = std::filesystem;

// What the layered drawing's page shows with its own configuration (the engine / poppler / mupdf): "Furniture"
// (green) off.
const std::string kShown = "rwbky / rwbky / rwbky";
// The same drawing with its first "Walls" (red) off and "Furniture" shown.
const std::string kOther = "wgbky / wgbky / wgbky";
const std::string kFive = "Walls Furniture Walls (no name) Électrique";
// Those groups as a copy lists them: the one without a name is given the name it has in the drawing.
const std::string kCopied = "Walls Furniture Walls Layer 8 Électrique";

using Done = std::expected<void, PdfError>;
template <class T>
Done done(const std::expected<T, PdfError>& r) {
    if (!r) return std::unexpected(r.error());
    return {};
}

// A drawing of two pages without layers.
std::string plain_pdf() {
    PdfBuilder b;
    for (int i = 1; i <= 2; ++i) b.page({.width = 200, .height = 200, .content = "0 0 1 rg 10 10 20 20 re f"});
    return b.finish();
}

fs::path encrypted(const fs::path& plain, const fs::path& out, const std::string& how) {
    auto r = run(fmt::format("qpdf --allow-weak-crypto {} {} {}", how, quote(plain), quote(out)));
    EXPECT_EQ(r.status, 0) << r.out;
    return out;
}

bool is_encrypted(const fs::path& p) { return run("qpdf --is-encrypted " + quote(p)).status == 0; }

class CopiedLayers : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        use_dev_pdfium();
    }
    fs::path write(const std::string& name, const std::string& bytes) {
        write_file(dir() / name, bytes);
        return dir() / name;
    }
    // Every page of `pdf` shows what `looks` says (a page the list doesn't reach: the last look).
    void expect_looks(const fs::path& pdf, const std::vector<std::string>& looks) {
        const int n = plenk::testing::page_count(pdf);
        ASSERT_GE(n, static_cast<int>(looks.size()));
        for (int p = 1; p <= n; ++p) {
            const std::string& want = looks[std::min<std::size_t>(p, looks.size()) - 1];
            if (!want.empty()) {
                EXPECT_EQ(squares(pdf, static_cast<std::uint32_t>(p), dir()), want) << "page " << p;
            }
        }
    }
};

// Pages copied one at a time, a file merged with itself, pages named twice: each group of a drawing is written once
// and its pages share it, as in the drawing, listed once with its state; a second drawing brings groups of its own,
// even where they read the same, and each keeps its state. Whether the groups are named by the page's resources
// or by a form's own /OC, shared or not.
TEST_F(CopiedLayers, EachGroupIsCopiedOncePerSource) {
    struct Case {
        const char* what;
        std::function<Done()> run;
        fs::path out;
        std::vector<std::string> looks;  // per page ("" for a page not looked at)
        int groups;                      // group objects in the file
        std::string listed;              // the groups /OCGs lists, by name
        std::string hidden;              // those the default configuration hides
    };
    const fs::path pdf = dir() / "layered.pdf", second = dir() / "second.pdf", plain = dir() / "plain.pdf";
    const std::string both = kCopied + " " + kCopied;
    const std::vector<Case> cases{
        {"extract", [&] { return extract_pages(pdf, {1, 2, 3}, dir() / "x.pdf"); }, dir() / "x.pdf",
         {kShown, kShown, kShown}, 5, kCopied, "Furniture"},
        {"extract with a page twice", [&] { return extract_pages(pdf, {3, 1, 3}, dir() / "x.pdf"); }, dir() / "x.pdf",
         {kShown, kShown, kShown}, 5, kCopied, "Furniture"},
        {"split", [&] { return done(split(pdf, SplitMode::Every{3}, dir() / "parts")); },
         dir() / "parts" / "layered_001.pdf", {kShown}, 5, kCopied, "Furniture"},
        {"merge with itself", [&] { return done(merge({pdf, pdf}, dir() / "m.pdf")); }, dir() / "m.pdf", {kShown}, 5,
         kCopied, "Furniture"},
        {"merge with another", [&] { return done(merge({pdf, second}, dir() / "m.pdf")); }, dir() / "m.pdf",
         {kShown, kShown, kShown, kOther}, 10, both, "Furniture Walls"},
        {"merge with another first", [&] { return done(merge({second, pdf, second}, dir() / "m.pdf")); },
         dir() / "m.pdf", {kOther, kShown, kShown, kShown, kOther}, 10, both, "Walls Furniture"},
        {"insert into a drawing without layers", [&] { return done(insert_from(plain, 2, pdf, plain)); }, plain,
         {"", kShown, kShown, kShown, ""}, 5, kCopied, "Furniture"},
        {"insert into a layered drawing", [&] { return done(insert_from(second, 1, pdf, second)); }, second,
         {kShown, kShown, kShown, kOther}, 10, kFive + " " + kCopied, "Walls Furniture"},
        {"reorder with pages named twice", [&] { return reorder_pages(pdf, {1, 2, 1, 3, 3}, pdf); }, pdf, {kShown}, 5,
         kFive, "Furniture"},
        {"reorder that names a page twice and leaves one out",
         [&] {
             auto r = reorder_pages(pdf, {3, 1, 1}, pdf);
             if (r) { EXPECT_EQ(page_count(pdf), 3); }
             return r;
         },
         pdf, {kShown}, 5, kFive, "Furniture"},
    };
    for (const bool form : {false, true}) {
        const std::string layered = testpdf::layered_pdf({.pages = 3, .form = form});
        const std::string other = testpdf::layered_pdf({.config = "<</OFF [5 0 R]>>", .form = form});
        write("layered.pdf", layered);
        write("second.pdf", other);
        ASSERT_EQ(squares(pdf, 1, dir()), kShown);
        ASSERT_EQ(squares(second, 1, dir()), kOther);
        for (const Case& c : cases) {
            SCOPED_TRACE(fmt::format("{}{}", c.what, form ? ", groups named by a form" : ""));
            write("layered.pdf", layered);
            write("second.pdf", other);
            write("plain.pdf", plain_pdf());
            fs::remove_all(dir() / "parts");
            auto r = c.run();
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_TRUE(qpdf_clean(c.out));
            expect_looks(c.out, c.looks);
            const Groups g = groups_of(c.out);
            EXPECT_EQ(g.count(), c.groups);
            EXPECT_EQ(g.names(g.props()["/OCGs"]), c.listed);
            EXPECT_EQ(g.hidden(g.props()["/D"]), c.hidden);
        }
    }
}

// A drawing's /Order, nested groups whole, and its other configurations come with its groups, once; groups of
// another drawing merged beside it keep their own states under those configurations too.
TEST_F(CopiedLayers, OrderAndOtherConfigurationsFollowTheGroups) {
    const fs::path pdf = write(
        "layered.pdf",
        testpdf::layered_pdf({.config = "<</Order [5 0 R [(Inner) 6 0 R 7 0 R] 8 0 R 9 0 R]/OFF [6 0 R]>>",
                              .pages = 2,
                              .props_extra = "/Configs [<</Name (Print)/BaseState /OFF/ON [5 0 R 9 0 R]>>]"}));
    const fs::path second = write("second.pdf", testpdf::layered_pdf({.config = "<</OFF [5 0 R]>>"}));
    const std::string order = "Walls [(Inner) Furniture Walls] Layer 8 Électrique";

    ASSERT_TRUE(extract_pages(pdf, {2, 1, 2}, dir() / "x.pdf"));
    Groups g = groups_of(dir() / "x.pdf");
    EXPECT_EQ(g.count(), 5);
    EXPECT_EQ(g.names(g.value(g.props()["/D"])["/Order"]), order);
    ASSERT_EQ(g.value(g.props()["/Configs"]).size(), 1u);
    const auto print = g.value(g.props()["/Configs"][0]);
    EXPECT_EQ(print["/Name"], "u:Print");
    EXPECT_EQ(g.hidden(print), "Furniture Walls Layer 8");

    // The second drawing has no order: its groups come after the first one's, as a viewer would list them.
    ASSERT_TRUE(merge({pdf, second}, dir() / "m.pdf"));
    g = groups_of(dir() / "m.pdf");
    EXPECT_EQ(g.names(g.value(g.props()["/D"])["/Order"]), order + " " + kCopied);
    EXPECT_EQ(g.hidden(g.props()["/D"]), "Furniture Walls");
    EXPECT_EQ(g.hidden(g.props()["/Configs"][0]), "Furniture Walls Layer 8 Walls");
    // As the drawings show (mupdf shows the first of the other configurations where a file has them).
    expect_looks(dir() / "m.pdf", {squares(pdf, 1, dir()), squares(pdf, 2, dir()), kOther});
}

// The kinds of encryption qpdf makes, all openable without a password as the tools open drawings.
const std::vector<std::pair<const char*, std::string>> kKinds{
    {"RC4 40-bit", "--encrypt '' owner 40 --"},
    {"RC4 128-bit", "--encrypt '' owner 128 --use-aes=n --"},
    {"AES 128-bit", "--encrypt '' owner 128 --use-aes=y --"},
    {"AES 256-bit", "--encrypt '' owner 256 --"},
    {"AES 128-bit, object streams", "--object-streams=generate --encrypt '' owner 128 --use-aes=y --"},
    {"AES 256-bit, object streams, no passwords", "--object-streams=generate --encrypt '' '' 256 --"},
};

// Layers go into and out of encrypted drawings as they go into and out of plain ones: read through the source's
// encryption, and written into an encrypted drawing through its encryption, the layers' names never in the clear.
TEST_F(CopiedLayers, LayersOfEncryptedDrawingsAreCarriedThroughTheirEncryption) {
    const fs::path layered = write("layered-plain.pdf", testpdf::layered_pdf({.pages = 2, .form = true}));
    const fs::path three = write("three-plain.pdf", testpdf::layered_pdf({.pages = 3}));
    const fs::path second = write("second-plain.pdf", testpdf::layered_pdf({.config = "<</OFF [5 0 R]>>"}));
    const fs::path plain = write("plain-plain.pdf", plain_pdf());
    const fs::path pdf = dir() / "plan.pdf";
    struct Case {
        const char* what;
        fs::path from;  // what plan.pdf is made of, encrypted
        std::function<Done()> run;
        fs::path out;
        bool encrypted_out;
        std::vector<std::string> looks;
        int groups;
        std::string listed;  // "{}": the name plan.pdf gives its group without a name (of its number there)
        std::string hidden;
    };
    const std::string from_plan = "Walls Furniture Walls {} Électrique";
    const std::vector<Case> cases{
        {"insert into a drawing without layers", plain, [&] { return done(insert_from(pdf, 2, layered, pdf)); }, pdf,
         true, {"", kShown, kShown, ""}, 5, kCopied, "Furniture"},
        {"insert into a layered drawing", second, [&] { return done(insert_from(pdf, 2, layered, pdf)); }, pdf, true,
         {kOther, kShown, kShown}, 10, kFive + " " + kCopied, "Walls Furniture"},
        {"reorder with a page named twice", layered, [&] { return reorder_pages(pdf, {1, 2, 1}, pdf); }, pdf, true,
         {kShown}, 5, kFive, "Furniture"},
        {"reorder that names a page twice and leaves one out", three,
         [&] {
             auto r = reorder_pages(pdf, {3, 1, 1}, pdf);
             if (r) { EXPECT_EQ(page_count(pdf), 3); }
             return r;
         },
         pdf, true, {kShown}, 5, kFive, "Furniture"},
        {"extract with a page twice", layered, [&] { return extract_pages(pdf, {2, 1, 2}, dir() / "x.pdf"); },
         dir() / "x.pdf", false, {kShown}, 5, from_plan, "Furniture"},
        {"split", layered, [&] { return done(split(pdf, SplitMode::Every{2}, dir() / "parts")); },
         dir() / "parts" / "plan_001.pdf", false, {kShown}, 5, from_plan, "Furniture"},
        {"merge with itself and another", layered,
         [&] { return done(merge({pdf, second, pdf}, dir() / "m.pdf")); }, dir() / "m.pdf", false,
         {kShown, kShown, kOther, kShown}, 10, from_plan + " " + kCopied, "Furniture Walls"},
    };
    for (const auto& [kind, how] : kKinds) {
        for (const Case& c : cases) {
            SCOPED_TRACE(fmt::format("{}, {}", c.what, kind));
            encrypted(c.from, pdf, how);
            // qpdf numbers the objects of what it writes afresh.
            std::string made = "(none)";
            const Groups in = groups_of(pdf);
            for (const auto& ref : in.value(in.props()["/OCGs"])) {
                if (!in.value(ref).contains("/Name")) made = "Layer " + ref.get<std::string>().substr(0, ref.get<std::string>().find(' '));
            }
            fs::remove_all(dir() / "parts");
            auto r = c.run();
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(is_encrypted(c.out), c.encrypted_out);
            EXPECT_TRUE(qpdf_clean(c.out));
            expect_looks(c.out, c.looks);
            const Groups g = groups_of(c.out);
            EXPECT_EQ(g.count(), c.groups);
            EXPECT_EQ(g.names(g.props()["/OCGs"]), fmt::format(fmt::runtime(c.listed), made));
            EXPECT_EQ(g.hidden(g.props()["/D"]), c.hidden);
            if (c.encrypted_out) {
                const std::string bytes = read_bytes(c.out);
                for (const char* name : {"Walls", "Furniture", "Layer 8"})
                    EXPECT_EQ(bytes.find(name), std::string::npos) << name;
            }
            EXPECT_TRUE(leftovers(dir()).empty());
        }
    }
}

// An encrypted drawing without layers (a form, its objects in object streams, readable without a password) is
// copied by every tool, whether its catalog has no optional content at all or an empty one.
TEST_F(CopiedLayers, AnEncryptedDrawingWithoutLayersIsNeverRefusedForThem) {
    for (const char* props : {"", "/OCProperties <</OCGs []/D <<>>>>"}) {
        PdfBuilder b;
        const int field = b.reserve();
        const int page = b.page({.width = 200, .height = 200, .content = "0 0 1 rg 10 10 20 20 re f",
                                 .extra = fmt::format("/Annots [{} 0 R]", field)});
        b.set(field, fmt::format("<< /Type /Annot /Subtype /Widget /FT /Tx /T (name) /V (Ada) /Rect [20 20 120 40] "
                                 "/P {} 0 R >>",
                                 page));
        b.catalog_extra = fmt::format("/AcroForm << /Fields [{} 0 R] >> {}", field, props);
        const fs::path plain = write("form-plain.pdf", b.finish());
        SCOPED_TRACE(*props ? "an empty configuration" : "no optional content");
        const fs::path pdf = encrypted(plain, dir() / "form.pdf",
                                       "--object-streams=generate --encrypt '' owner 128 --use-aes=y --");
        ASSERT_TRUE(qpdf_clean(pdf));
        auto x = extract_pages(pdf, {1}, dir() / "x.pdf");
        ASSERT_TRUE(x) << x.error().message();
        EXPECT_EQ(page_count(dir() / "x.pdf"), 1);
        auto parts = split(pdf, SplitMode::Every{1}, dir() / "parts");
        ASSERT_TRUE(parts) << parts.error().message();
        EXPECT_EQ(parts->size(), 1u);
        auto m = merge({pdf, pdf}, dir() / "m.pdf");
        ASSERT_TRUE(m) << m.error().message();
        auto o = reorder_pages(pdf, {1, 1}, pdf);
        ASSERT_TRUE(o) << o.error().message();
        EXPECT_EQ(page_count(pdf), 2);
        fs::remove_all(dir() / "parts");
    }
}

// What page `page` of `pdf` shows at the five squares through the engine, with the layers named `hidden` hidden as
// a takeoff hides them (see `squares`).
std::string shown_hiding(const fs::path& pdf, std::uint32_t page, const std::vector<std::string>& hidden) {
    auto drawing = Drawing::open(pdf);
    if (!drawing) return "cannot open: " + drawing.error().message();
    if (auto h = drawing->set_hidden_layers({hidden.begin(), hidden.end()}); !h) return "cannot hide: " + h.error().message();
    auto r = drawing->render(page, {0, 0, 1, 1}, false, 0, 72);
    if (!r) return "cannot render: " + r.error().message();
    std::string out;
    for (auto [x, y] : {std::pair{0.2, 0.2}, {0.8, 0.2}, {0.2, 0.8}, {0.8, 0.8}, {0.5, 0.5}}) {
        const auto* px = &r->rgba[(static_cast<std::size_t>(y * r->height) * r->width + static_cast<std::size_t>(x * r->width)) * 4];
        const int sum = px[0] + px[1] + px[2];
        out += sum > 700 ? 'w' : px[0] > 200 && sum < 300 ? 'r' : px[1] > 200 && sum < 300 ? 'g'
             : px[2] > 200 && sum < 300 ? 'b' : sum < 60 ? 'k' : 'y';
    }
    return out;
}

// A layer without a name, hidden by its takeoff, stays hidden in the copies extract, split and merge make with their
// takeoffs: the copy is given the name the layer has in its drawing ("Layer 8", of its object number there), which
// its takeoff hides. Merging keeps hidden what an input's takeoff hides, but for a name another input shows a layer
// of (hiding goes by name).
TEST_F(CopiedLayers, ALayerWithoutANameHiddenByTheTakeoffStaysHiddenInCopies) {
    const fs::path pdf = write("layered.pdf", testpdf::layered_pdf({.pages = 3}));
    const fs::path plain = write("plain.pdf", plain_pdf());
    const fs::path shown = write("shown.pdf", testpdf::layered_pdf({}));
    TakeoffData takeoff;
    takeoff.hidden_layers = {"Layer 8", "Walls"};
    ASSERT_TRUE(sidecar::save(pdf, takeoff));
    // Walls (red, blue) and the layer without a name (black) hidden; the rest shows (Furniture, green, too: the
    // takeoff's hidden layers are all a drawing hides).
    const std::string hidden = "wgwwy";
    ASSERT_EQ(shown_hiding(pdf, 1, takeoff.hidden_layers), hidden);
    TakeoffData walls_only;
    walls_only.hidden_layers = {"Walls"};
    ASSERT_TRUE(sidecar::save(shown, walls_only));

    struct Case {
        const char* what;
        std::function<Done()> run;
        fs::path out;
        std::vector<std::string> looks;  // per page, with the copy's takeoff's hidden layers hidden
        std::vector<std::string> hides;  // what the copy's takeoff hides
    };
    const std::vector<Case> cases{
        {"extract", [&] { return ops::extract(pdf, takeoff, {3, 1}, dir() / "x.pdf"); }, dir() / "x.pdf",
         {hidden, hidden}, {"Layer 8", "Walls"}},
        {"split", [&] { return done(ops::split(pdf, takeoff, SplitMode::Every{2}, dir() / "parts")); },
         dir() / "parts" / "layered_002.pdf", {hidden}, {"Layer 8", "Walls"}},
        {"merge", [&] { return done(ops::merge({plain, pdf}, dir() / "m.pdf")); }, dir() / "m.pdf",
         {"", "", hidden, hidden, hidden}, {"Layer 8", "Walls"}},
        {"merge with a drawing whose own layer 8 shows", [&] { return done(ops::merge({pdf, shown}, dir() / "m.pdf")); },
         dir() / "m.pdf", {"wgwky", "wgwky", "wgwky", "wgwky"}, {"Walls"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir() / "parts");
        for (const fs::path& f : {dir() / "x.pdf", dir() / "m.pdf"}) {
            fs::remove(f);
            fs::remove(sidecar::sidecar_path(f));
        }
        auto r = c.run();
        ASSERT_TRUE(r) << r.error().message();
        auto copy = sidecar::load(c.out);
        ASSERT_TRUE(copy);
        EXPECT_EQ(copy->hidden_layers, c.hides);
        auto d = Drawing::open(c.out);
        ASSERT_TRUE(d) << d.error().message();
        const auto names = d->layer_names();
        EXPECT_NE(std::ranges::find(names, "Layer 8"), names.end()) << fmt::format("{}", fmt::join(names, ", "));
        for (std::size_t p = 0; p < c.looks.size(); ++p) {
            if (!c.looks[p].empty()) {
                EXPECT_EQ(shown_hiding(c.out, static_cast<std::uint32_t>(p + 1), copy->hidden_layers), c.looks[p])
                    << "page " << p + 1;
            }
        }
        // Other readers see the name too.
        const Groups g = groups_of(c.out);
        EXPECT_NE(g.names(g.props()["/OCGs"]).find("Layer 8"), std::string::npos);
    }
}

}  // namespace
}  // namespace plenk::tools

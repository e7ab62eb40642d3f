// Reading optional-content layers and building the update that hides some of them.
#include "plenk_build_paths.hpp"
#include "pdf/layers.hpp"
#include "layered_pdf.hpp"

#include <string>

#include <gtest/gtest.h>

using namespace plenk;
using cos::Obj;
namespace tp = plenk::testpdf;

namespace {

// The UTF-8 form of the name that group 9 stores as UTF-16 with a byte order mark, so comparing
// against it also tests the conversion. The escape \x89 ends before the "l", which is not a hex
// digit.
const std::string kElectrique = "\xC3\x89lectrique";

// For bytes whose file structure must open. A damaged object inside does not count against that:
// ReadFailuresAreErrors opens such a file here and expects only the layer read to fail.
cos::CosFile open_bytes(const std::string& bytes) {
    auto f = cos::CosFile::from_bytes(cos::FileBytes::own(bytes));
    EXPECT_TRUE(f) << f.error().text();
    return std::move(*f);
}

// An empty result stands for a file without layers and for a failed read alike, but the failed
// read also records a test failure, so callers can treat empty as "no layers".
std::optional<layers::LayerInfo> read_bytes(const std::string& bytes) {
    auto r = layers::LayerInfo::read(open_bytes(bytes));
    EXPECT_TRUE(r) << r.error().text();
    return r ? std::move(*r) : std::nullopt;
}

struct Form {
    const char* name;
    tp::Layered layered;
};

// The same groups and configuration stored in different ways, so one set of expected values serves
// them all. Setting pack is enough for the object stream forms, because layered_pdf() then turns
// on both the object stream and the xref stream.
std::vector<Form> forms() {
    return {
        {"table", {}},
        {"xref stream", {.options = {.xref_stream = true, .png_predictor = true}}},
        {"object stream", {.pack = true}},
        {"indirect properties", {.indirect_ocprops = true}},
        {"indirect properties in an object stream", {.pack = true, .indirect_ocprops = true}},
    };
}

// The optional-content configuration the catalog of `bytes` shows.
cos::Dict config_of(const std::string& bytes) {
    // Follows trailer, Root, OCProperties and D in turn, resolving the last two so that direct and
    // indirect storage both work. Each step is dereferenced unchecked, so the file must have them
    // all. The dictionary is returned by value because the file object ends with this call.
    auto f = open_bytes(bytes);
    auto cat = f.get(f.trailer().find("Root")->ref()->num);
    auto props = f.resolve(*cat->dict()->find("OCProperties"));
    auto d = f.resolve(*props->dict()->find("D"));
    return *d->dict();
}

cos::Array refs(std::initializer_list<std::uint32_t> nums) {
    cos::Array a;
    for (auto n : nums) a.push_back(Obj::ref(n));
    return a;
}

void expect_qpdf_accepts(const std::string& combined) {
    // GTEST_SKIP returns from this helper only. The calling test carries on with its remaining
    // checks, and is reported as skipped if none of them fails.
    if (tp::run("command -v qpdf").first != 0) GTEST_SKIP() << "qpdf is not installed";
    tp::TempDir dir;
    tp::write_file(dir / "c.pdf", combined);
    auto [status, out] = tp::run("qpdf --check '" + (dir / "c.pdf").string() + "'");
    EXPECT_EQ(status, 0) << out;
}

}  // namespace

TEST(Layers, ReadsGroupsWithTheirNamesAndDefaultState) {
    // Each entry is name, object number, generation and whether the group is off. Group 8 has no
    // /Name and takes "Layer 8" from its object number; only group 6 is in the default /OFF array.
    const std::vector<layers::Layer> expected = {
        {"Walls", 5, 0, false}, {"Furniture", 6, 0, true}, {"Walls", 7, 0, false},
        {"Layer 8", 8, 0, false}, {kElectrique, 9, 0, false},
    };
    for (const auto& form : forms()) {
        SCOPED_TRACE(form.name);
        tp::TempDir dir;
        tp::write_file(dir / "l.pdf", tp::layered_pdf(form.layered));
        auto info = layers::LayerInfo::read(dir / "l.pdf");
        ASSERT_TRUE(info) << info.error().text();
        ASSERT_TRUE(info->has_value());
        const auto& l = **info;
        EXPECT_EQ(l.layers, expected);
        // Five groups give four names: the two called "Walls" appear once, at the place of the
        // first.
        EXPECT_EQ(l.names(), (std::vector<std::string>{"Walls", "Furniture", "Layer 8", kElectrique}));
        EXPECT_EQ(l.default_off(), (std::vector<std::string>{"Furniture"}));
        EXPECT_EQ(l.root, 1u);
        EXPECT_EQ(l.catalog.find("Type")->as_name()->bytes, "Catalog");
        EXPECT_TRUE(l.ocprops.find("OCGs"));
    }
}

TEST(Layers, FilesWithoutGroupsHaveNoLayers) {
    struct Case {
        const char* name;
        std::string pdf;
    };
    // In "OCGs unreadable" object 30 is an array that never closes, and this still counts as
    // having no layers. A listed group or a default configuration that cannot be parsed is an
    // error instead, as ReadFailuresAreErrors shows. In the case of groups that are not
    // dictionaries, object 4 is the page's content stream, 31 a string, and the last element a
    // plain number.
    const Case cases[] = {
        {"no OCProperties", tp::build({{1, "<</Type /Catalog/Pages 2 0 R>>"}, {2, "<</Type /Pages/Kids []/Count 0>>"}},
                                      {.trailer = "/Root 1 0 R"})},
        {"empty OCGs", tp::layered_pdf({.ocgs = "[]"})},
        {"OCGs not an array", tp::layered_pdf({.ocgs = "5 0 R"})},
        {"OCGs unreadable", tp::layered_pdf({.ocgs = "30 0 R", .extra = {{30, "[5 0 R"}}})},
        {"groups that are not dictionaries", tp::layered_pdf({.ocgs = "[4 0 R 31 0 R 1]", .extra = {{31, "(x)"}}})},
        {"OCProperties not a dictionary", tp::build({{1, "<</Type /Catalog/OCProperties [5 0 R]>>"}}, {.trailer = "/Root 1 0 R"})},
        {"catalog not a dictionary", tp::build({{1, "[/Catalog]"}}, {.trailer = "/Root 1 0 R"})},
        {"Root not a reference", tp::build({{1, "<</Type /Catalog>>"}}, {.trailer = "/Root 1"})},
        {"no Root", tp::build({{1, "<</Type /Catalog>>"}}, {})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Two things are checked at once: read_bytes() expects the read to succeed, and this line
        // expects it to find nothing.
        EXPECT_FALSE(read_bytes(c.pdf).has_value());
    }
}

TEST(Layers, ReadFailuresAreErrors) {
    tp::TempDir dir;
    auto missing = layers::LayerInfo::read(dir / "missing.pdf");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), cos::CosError::Kind::Io);

    tp::write_file(dir / "text.pdf", "not a PDF at all\n");
    auto text = layers::LayerInfo::read(dir / "text.pdf");
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message(), "no startxref");

    // The content is not really encrypted; an /Encrypt entry in the trailer is enough for the
    // refusal. /Root has to be repeated because layered_pdf() supplies it only when the trailer is
    // empty.
    tp::write_file(dir / "enc.pdf", tp::layered_pdf({.options = {.trailer = "/Root 1 0 R/Encrypt <</Filter /Standard>>"}}));
    auto enc = layers::LayerInfo::read(dir / "enc.pdf");
    ASSERT_FALSE(enc);
    EXPECT_EQ(enc.error().kind(), cos::CosError::Kind::Encrypted);

    // One group whose object cannot be parsed fails the whole read.
    std::string pdf = tp::layered_pdf({});
    auto at = pdf.find("8 0 obj\n<</Type /OCG>>");
    // Both texts are 22 bytes long, so every offset in the cross-reference table stays right and
    // object 8 alone is damaged.
    pdf.replace(at, 22, "8 0 obj\n<</Type /OCG)>");
    EXPECT_FALSE(layers::LayerInfo::read(open_bytes(pdf)));

    // So does an unreadable default configuration.
    auto bad_config = layers::LayerInfo::read(open_bytes(tp::layered_pdf({.config = "40 0 R", .extra = {{40, "<</ON [5 0 R>>"}}})));
    // Object 40 opens an array and never closes it. The groups themselves are readable, so the
    // failure comes from the configuration alone.
    EXPECT_FALSE(bad_config);
}

TEST(Layers, BaseStateOffHidesEveryGroupNotListedAsOn) {
    struct Case {
        std::string config;
        std::vector<bool> off;  // groups 5 to 9
    };
    // With /BaseState /OFF a group is hidden unless /ON lists it; with other values, or none, it
    // is hidden only if /OFF lists it. The string (OFF) is not the name /OFF, so that case starts
    // with everything shown and hides 5 and 7 through object 41. An /ON that is not an array lists
    // nothing, which leaves all five hidden.
    const Case cases[] = {
        {"<</BaseState /OFF/ON [5 0 R]>>", {false, true, true, true, true}},
        {"<</BaseState /OFF/ON 41 0 R>>", {false, true, false, true, true}},  // 41 is [5 0 R 7 0 R]
        {"<</BaseState /OFF/ON [5 1 R]>>", {true, true, true, true, true}},   // generation differs
        {"<</BaseState /OFF/ON 5>>", {true, true, true, true, true}},
        {"<</BaseState /Unchanged/OFF [6 0 R 9 0 R]>>", {false, true, false, false, true}},
        {"<</BaseState (OFF)/OFF 41 0 R>>", {true, false, true, false, false}},
        {"<<>>", {false, false, false, false, false}},
        {"(not a dictionary)", {false, false, false, false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        auto info = read_bytes(tp::layered_pdf({.config = c.config, .extra = {{41, "[5 0 R 7 0 R]"}}}));
        ASSERT_TRUE(info);
        std::vector<bool> off;
        for (const auto& l : info->layers) off.push_back(l.off);
        EXPECT_EQ(off, c.off);
    }
    // Without "D" at all every group shows.
    auto no_d = read_bytes(tp::build({{1, "<</Type /Catalog/OCProperties <</OCGs [5 0 R]>>>>"}, {5, "<</Name (A)>>"}},
                                     {.trailer = "/Root 1 0 R"}));
    ASSERT_TRUE(no_d);
    EXPECT_FALSE(no_d->layers[0].off);
}

TEST(Layers, HidingUpdateRewritesOnlyTheDefaultConfiguration) {
    for (const auto& form : forms()) {
        SCOPED_TRACE(form.name);
        std::string base = tp::layered_pdf(form.layered);
        auto info = read_bytes(base);
        ASSERT_TRUE(info);
        // The update is only the section to append, so the original bytes stay as they are in
        // front of it. "Walls" matches groups 5 and 7, and a name that no group has is ignored.
        std::string combined = base + info->update_hiding({"Walls", "Nothing by this name"});
        expect_qpdf_accepts(combined);

        cos::Dict config = config_of(combined);
        cos::Dict expected;
        expected.set("BaseState", Obj::name("ON"));
        // The given set replaces the old /OFF instead of adding to it: Furniture, off in the base
        // file, is shown again.
        expected.set("OFF", Obj(refs({5, 7})));
        expected.set("Name", Obj::str("Default"));
        expected.set("Order", Obj(refs({5, 6, 7, 8, 9})));
        expected.set("Locked", Obj(refs({8})));
        expected.set("RBGroups", Obj(cos::Array{}));
        // Comparing whole dictionaries also proves what is gone: /ON, /AS and /Intent were in the
        // base configuration and must not be carried over.
        EXPECT_EQ(config, expected);

        // The new catalog keeps its other entries and carries the properties directly, without "AS".
        auto f = open_bytes(combined);
        auto cat = f.get(1);
        ASSERT_TRUE(cat && cat->dict());
        const Obj* props = cat->dict()->find("OCProperties");
        ASSERT_TRUE(props && props->dict());
        EXPECT_FALSE(props->dict()->find("AS"));
        EXPECT_EQ(*props->dict()->find("OCGs"), *info->ocprops.find("OCGs"));
        EXPECT_EQ(*cat->dict()->find("Pages"), Obj::ref(2));

        auto again = read_bytes(combined);
        ASSERT_TRUE(again);
        std::vector<bool> off;
        for (const auto& l : again->layers) off.push_back(l.off);
        // Reading the result back has to give the same answer as the dictionary: groups 5 and 7
        // off, the others on, also where the old catalog sits in an object stream.
        EXPECT_EQ(off, (std::vector<bool>{true, false, true, false, false}));
    }
}

TEST(Layers, EmptyOrUnmatchedSetShowsEveryGroup) {
    std::string base = tp::layered_pdf({.config = "<</BaseState /OFF/ON [5 0 R]/AS []/ListMode /VisiblePages>>"});
    auto info = read_bytes(base);
    ASSERT_TRUE(info);
    // Groups 6 to 9 are off here. "Walls" is among the four names although group 5, which has the
    // same name, is on.
    EXPECT_EQ(info->default_off().size(), 4u);
    // An empty set and a set that matches nothing must lead to the same configuration.
    for (const std::set<std::string>& hidden : {std::set<std::string>{}, std::set<std::string>{"Roof"}}) {
        std::string combined = base + info->update_hiding(hidden);
        cos::Dict expected;
        // The base state has to be switched to /ON. Were the old /OFF kept, an empty /OFF array
        // would leave the groups hidden.
        expected.set("BaseState", Obj::name("ON"));
        expected.set("OFF", Obj(cos::Array{}));
        EXPECT_EQ(config_of(combined), expected);
        auto again = read_bytes(combined);
        ASSERT_TRUE(again);
        EXPECT_TRUE(again->default_off().empty());
        expect_qpdf_accepts(combined);
    }
}

TEST(Layers, HidingsDoNotAccumulate) {
    std::string base = tp::layered_pdf({});
    auto info = read_bytes(base);
    ASSERT_TRUE(info);
    std::string first = info->update_hiding({"Furniture"});
    // Made from the same info after the first call. If update_hiding() kept its changes, /OFF
    // would now list Furniture too and hold two entries.
    std::string second = info->update_hiding({kElectrique});
    EXPECT_EQ(config_of(base + second).find("OFF")->array()->size(), 1u);
    EXPECT_EQ(*config_of(base + second).find("OFF"), Obj(refs({9})));
    // Both start from the catalog as read: the same length, offsets and previous section.
    EXPECT_EQ(first.size(), second.size());
    EXPECT_EQ(open_bytes(base + first).trailer().find("Prev")->as_int(),
              open_bytes(base + second).trailer().find("Prev")->as_int());
    // Calling again with the first set, after another call in between, must give identical bytes.
    EXPECT_EQ(info->update_hiding({"Furniture"}), first);
}

TEST(LayersFixtures, GeneratedDrawingsListTheirLayersInEveryForm) {
    const std::filesystem::path dir = PLENK_FIXTURES_DIR;
    std::vector<std::vector<std::pair<std::string, bool>>> seen;
    for (const char* name : {"drawing-set.pdf", "drawing-set-objstm.pdf", "layers.pdf"}) {
        SCOPED_TRACE(name);
        auto info = layers::LayerInfo::read(dir / name);
        ASSERT_TRUE(info) << info.error().text();
        ASSERT_TRUE(info->has_value());
        auto names = (*info)->names();
        ASSERT_EQ(names.size(), 4u);
        EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 3),
                  (std::vector<std::string>{"Walls", "Furniture", "Annotations"}));
        // There are five groups but four distinct names, so the unnamed group is at index 4 among
        // the layers and at index 3 among the names.
        EXPECT_EQ(names[3], fmt::format("Layer {}", (*info)->layers[4].num));
        EXPECT_EQ((*info)->layers.size(), 5u);
        EXPECT_EQ((*info)->default_off(), (std::vector<std::string>{"Furniture"}));
        std::vector<std::pair<std::string, bool>> named;
        // The name made up for an unnamed group contains its object number, which rewriting
        // changes, so it is blanked before the two drawings are compared. The on or off state is
        // kept.
        for (const auto& l : (*info)->layers) named.emplace_back(l.name.starts_with("Layer ") ? "" : l.name, l.off);
        if (std::string(name) != "layers.pdf") seen.push_back(named);
    }
    // Rewriting with object streams keeps the groups (under new object numbers).
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], seen[1]);
    auto vector_drawing = layers::LayerInfo::read(dir / "sample-plan.pdf");
    ASSERT_TRUE(vector_drawing && vector_drawing->has_value());
    EXPECT_EQ((*vector_drawing)->names(), (std::vector<std::string>{"A-WALL", "A-DOOR", "A-FIXT", "A-ANNO"}));
    EXPECT_TRUE((*vector_drawing)->default_off().empty());
    auto no_layers = layers::LayerInfo::read(dir / "vector.pdf");
    // A drawing without layers is a successful read that holds nothing, so the two levels are
    // checked apart.
    ASSERT_TRUE(no_layers);
    EXPECT_FALSE(no_layers->has_value());
}

TEST(LayersFixtures, BrokenAndEncryptedDrawingsAreRefused) {
    const std::filesystem::path dir = PLENK_FIXTURES_DIR;
    struct Case {
        const char* name;
        cos::CosError::Kind kind;
        const char* message;
    };
    // The encrypted and the absent file are told apart by kind alone, as their message is empty.
    // An empty file does open, so it is a syntax error like the truncated one and not an Io error.
    const Case cases[] = {
        {"drawing-set-encrypted.pdf", cos::CosError::Kind::Encrypted, ""},
        {"truncated.pdf", cos::CosError::Kind::Syntax, "no startxref"},
        {"not-a-pdf.pdf", cos::CosError::Kind::Syntax, "no startxref"},
        {"empty.pdf", cos::CosError::Kind::Syntax, "no startxref"},
        {"no-such-file.pdf", cos::CosError::Kind::Io, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto info = layers::LayerInfo::read(dir / c.name);
        ASSERT_FALSE(info);
        EXPECT_EQ(info.error().kind(), c.kind);
        EXPECT_EQ(info.error().message(), c.message);
    }
}

// The incremental update writer: exact bytes, and updates that qpdf accepts once appended.
#include "pdf/cos.hpp"
#include "pdf_builder.hpp"

#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

using namespace plenk::cos;
namespace tp = plenk::testpdf;

namespace {

// Number 10 is left free because example_base() uses it for its cross-reference stream. The
// highest number is 11, which gives the Size of 12 in the expected trailers. Object 4 is never
// packed, since a stream cannot lie inside an object stream.
std::vector<tp::Object> drawing_objects(bool packed) {
    std::vector<tp::Object> objs = {
        {1, "<</Type /Catalog/Pages 2 0 R>>", {}, packed},
        {2, "<</Type /Pages/Kids [3 0 R]/Count 1>>", {}, packed},
        {3, "<</Type /Page/Parent 2 0 R/MediaBox [0 0 200 200]/Contents 4 0 R>>", {}, packed},
        {4, "<<>>", "0 0 1 rg 10 10 50 50 re f", false},
    };
    for (std::uint32_t n = 5; n <= 9; ++n) objs.push_back({n, fmt::format("<</N {}>>", n), {}, packed});
    objs.push_back({11, "<</Producer (plenk test)>>", {}, false});
    return objs;
}

// The base file of the worked examples: 1200 bytes, ending with LF, newest section at 1000, trailer
// Size 12, Root 1 0 R, Info 11 0 R; in stream form the newest section is cross-reference stream 10.
std::string example_base(bool stream) {
    std::string first = tp::build(drawing_objects(false), {.trailer = "/Root 1 0 R/Info 11 0 R"});
    std::uint64_t prev = tp::startxref_of(first);
    // Leaves room for the filler line below, whose length is an unsigned subtraction and would
    // wrap if the first section came too close to 1000 bytes.
    EXPECT_LT(first.size(), 990u);
    // The filler is a PDF comment, which readers skip. The "%" and the LF account for the 2 that
    // is subtracted, so the base is exactly 1000 bytes long and the next section starts at that
    // offset.
    std::string base = first + "%" + std::string(1000 - first.size() - 2, 'x') + "\n";
    std::string head, tail;
    if (!stream) {
        // The newest section lists only the free entry 0; the real objects are found through Prev,
        // in the section that tp::build() wrote.
        head = fmt::format("xref\n0 1\n0000000000 65535 f \ntrailer\n<</Size 12/Root 1 0 R/Info 11 0 R/Prev {}", prev);
        tail = ">>\nstartxref\n1000\n%%EOF\n";
    } else {
        // W [1 4 2] makes an entry 1 + 4 + 2 = 7 bytes long, and Index [10 1] says there is one,
        // for object 10, the stream itself.
        head = fmt::format("10 0 obj\n<</Type /XRef/Size 12/W [1 4 2]/Index [10 1]/Root 1 0 R/Info 11 0 R/Prev {}/Length 7",
                           prev);
        // The entry is type 1 (an object at an offset), offset 0x000003E8 = 1000 and generation 0.
        // The explicit length keeps its zero bytes.
        tail = std::string(">>\nstream\n") + std::string("\x01\x00\x00\x03\xE8\x00\x00", 7) +
               "\nendstream\nendobj\nstartxref\n1000\n%%EOF\n";
    }
    // The spaces go inside the dictionary, before its closing ">>", where they change neither its
    // meaning nor the offset 1000 that startxref names.
    base += head + std::string(1200 - base.size() - head.size() - tail.size(), ' ') + tail;
    EXPECT_EQ(base.size(), 1200u);
    return base;
}

CosFile open_bytes(const std::string& bytes) {
    auto f = CosFile::from_bytes(FileBytes::own(bytes));
    EXPECT_TRUE(f) << f.error().text();
    return std::move(*f);
}

// The optional key gives the replacement something the original catalog lacks, so a test can tell
// which of the two it has read back.
Dict catalog(std::string_view extra_key = {}) {
    Dict d;
    d.set("Type", Obj::name("Catalog"));
    d.set("Pages", Obj::ref(2));
    if (!extra_key.empty()) d.set(std::string(extra_key), Obj::name("UseNone"));
    return d;
}

// qpdf's verdict on the base file with the update appended.
void expect_qpdf_accepts(const std::string& combined) {
    // GTEST_SKIP returns from this function only. The calling test goes on with its remaining
    // checks, and is reported as skipped if none of them fails.
    if (tp::run("command -v qpdf").first != 0) GTEST_SKIP() << "qpdf is not installed";
    tp::TempDir dir;
    auto path = dir / "combined.pdf";
    tp::write_file(path, combined);
    auto [status, out] = tp::run("qpdf --check '" + path.string() + "'");
    // qpdf has a separate exit status for files with warnings only, so asking for 0 also rejects
    // an update that qpdf could read just by repairing it.
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("No syntax or stream encoding errors found"), std::string::npos) << out;
}

}  // namespace

TEST(CosUpdate, TableFormWorkedExample) {
    std::string base = example_base(false);
    CosFile f = open_bytes(base);
    ASSERT_FALSE(f.xref_stream());
    ASSERT_EQ(f.startxref(), 1000u);
    // The update starts at offset 1200, the length of the base, which is the offset in the entry
    // for object 1. The object takes 8 + 31 + 7 = 46 bytes, so the table starts at 1246, the value
    // after startxref. Prev is the base's own startxref, and Size stays 12 because no number is
    // new.
    std::string update = incremental_update(f, {{1, Obj(catalog())}});
    EXPECT_EQ(update,
              "1 0 obj\n"
              "<</Pages 2 0 R/Type /Catalog>>\n"
              "endobj\n"
              "xref\n"
              "0 1\n"
              "0000000000 65535 f \n"
              "1 1\n"
              "0000001200 00000 n \n"
              "trailer\n"
              "<</Info 11 0 R/Prev 1000/Root 1 0 R/Size 12>>\n"
              "startxref\n"
              "1246\n"
              "%%EOF\n");
    expect_qpdf_accepts(base + update);
}

TEST(CosUpdate, StreamFormWorkedExample) {
    std::string base = example_base(true);
    CosFile f = open_bytes(base);
    ASSERT_TRUE(f.xref_stream());
    // The cross-reference stream is itself an object and takes the first free number, 12, which
    // raises Size to 13. It has to list itself, so there are two entries of 7 bytes, hence Length
    // 14: object 1 at 0x04B0 = 1200 and object 12 at 0x04DE = 1246.
    std::string update = incremental_update(f, {{1, Obj(catalog())}});
    EXPECT_EQ(update, "1 0 obj\n"
                      "<</Pages 2 0 R/Type /Catalog>>\n"
                      "endobj\n"
                      "12 0 obj\n"
                      "<</Index [1 1 12 1]/Info 11 0 R/Length 14/Prev 1000/Root 1 0 R/Size 13/Type /XRef/W [1 4 2]>>\n"
                      "stream\n" +
                          std::string("\x01\x00\x00\x04\xB0\x00\x00\x01\x00\x00\x04\xDE\x00\x00", 14) +
                          "\n"
                          "endstream\n"
                          "endobj\n"
                          "startxref\n"
                          "1246\n"
                          "%%EOF\n");
    expect_qpdf_accepts(base + update);
}

TEST(CosUpdate, AppendedUpdateReplacesTheObjectInEveryFileForm) {
    struct Form {
        const char* name;
        tp::BuildOptions options;
        bool packed;
    };
    // In the last form the base keeps objects 1 and 9 inside an object stream, so the new entries
    // have to take precedence over ones that point into that stream.
    const Form forms[] = {
        {"table", {.trailer = "/Root 1 0 R/Info 11 0 R/ID [<0102> <0304>]"}, false},
        {"xref stream", {.xref_stream = true, .trailer = "/Root 1 0 R/ID [<0102> <0304>]"}, false},
        {"catalog in an object stream",
         {.xref_stream = true, .object_stream = true, .png_predictor = true, .trailer = "/Root 1 0 R"},
         true},
    };
    for (const auto& form : forms) {
        SCOPED_TRACE(form.name);
        std::string base = tp::build(drawing_objects(form.packed), form.options);
        // The second round updates a file that already ends in an update, so Prev must lead to the
        // section of the first round and not to that of the original file.
        for (int round = 0; round < 2; ++round) {
            CosFile f = open_bytes(base);
            std::string update = incremental_update(f, {{1, Obj(catalog("PageMode"))}, {9, Obj::str("nine")}});
            std::string combined = base + update;
            expect_qpdf_accepts(combined);
            CosFile g = open_bytes(combined);
            // The update keeps to the kind of cross-reference the base has, table or stream.
            EXPECT_EQ(g.xref_stream(), form.options.xref_stream);
            EXPECT_EQ(*g.get(1)->dict(), catalog("PageMode"));
            EXPECT_EQ(g.get(9)->as_str()->bytes, "nine");
            // Object 2 is not part of the update, so reading it shows that older sections are
            // still reached through Prev.
            EXPECT_EQ(g.get(2)->dict()->find("Type")->as_name()->bytes, "Pages");
            EXPECT_EQ(g.trailer().find("ID") != nullptr, f.trailer().find("ID") != nullptr);
            EXPECT_EQ(*g.trailer().find("Prev"), Obj(static_cast<std::int64_t>(f.startxref())));
            // A second update chains onto the first.
            base = combined;
        }
    }
}

TEST(CosUpdate, BaseWithoutFinalLineFeedGetsOne) {
    for (bool stream : {false, true}) {
        SCOPED_TRACE(stream ? "xref stream" : "table");
        std::string base = tp::build(drawing_objects(false), {.xref_stream = stream, .trailer = "/Root 1 0 R"});
        // Without a line end the new object header would run on from %%EOF and become part of that
        // comment.
        base.pop_back();  // ends with %%EOF
        CosFile f = open_bytes(base);
        std::string update = incremental_update(f, {{1, Obj(catalog())}});
        ASSERT_EQ(update[0], '\n');
        EXPECT_EQ(update.substr(1, 8), "1 0 obj\n");
        CosFile g = open_bytes(base + update);
        // The added LF belongs to the update, so the offsets must count it: object 1 starts at
        // base.size() + 1.
        EXPECT_EQ(*g.xref_entry(1), XrefEntry(XrefOffset{base.size() + 1}));
        EXPECT_EQ(*g.get(1)->dict(), catalog());
        expect_qpdf_accepts(base + update);
    }
}

TEST(CosUpdate, EmptyReplacementListStillGivesAValidUpdate) {
    std::string table_base = tp::build(drawing_objects(false), {.trailer = "/Root 1 0 R"});
    CosFile t = open_bytes(table_base);
    std::string update = incremental_update(t, {});
    // With nothing to replace, the new section starts right at the end of the base, so startxref
    // is the size of the base. The subsection for entry 0 is still written.
    EXPECT_EQ(update, fmt::format("xref\n0 1\n0000000000 65535 f \ntrailer\n<</Prev {}/Root 1 0 R/Size 12>>\n"
                                  "startxref\n{}\n%%EOF\n",
                                  t.startxref(), table_base.size()));
    expect_qpdf_accepts(table_base + update);

    std::string stream_base = tp::build(drawing_objects(false), {.xref_stream = true, .trailer = "/Root 1 0 R"});
    CosFile s = open_bytes(stream_base);
    std::string supdate = incremental_update(s, {});
    // The stream takes number 13, the first one past those of the base, and lists only itself,
    // hence a single entry of 7 bytes.
    EXPECT_TRUE(supdate.starts_with("13 0 obj\n<</Index [13 1]/Length 7/Prev "));
    expect_qpdf_accepts(stream_base + supdate);
    CosFile g = open_bytes(stream_base + supdate);
    EXPECT_EQ(*g.xref_entry(13), XrefEntry(XrefOffset{stream_base.size()}));
}

TEST(CosUpdate, NewObjectNumbersRaiseSize) {
    for (bool stream : {false, true}) {
        SCOPED_TRACE(stream ? "xref stream" : "table");
        std::string base = tp::build(drawing_objects(false), {.xref_stream = stream, .trailer = "/Root 1 0 R"});
        CosFile f = open_bytes(base);
        std::uint32_t old_size = static_cast<std::uint32_t>(*f.trailer().find("Size")->as_int());
        // The replacements are given out of order on purpose, as the cross-reference has to list 1
        // before 40.
        std::string update = incremental_update(f, {{40, Obj::str("forty")}, {1, Obj(catalog())}});
        CosFile g = open_bytes(base + update);
        EXPECT_EQ(g.get(40)->as_str()->bytes, "forty");
        if (stream) {
            // Object 40 alone would make Size 41, as it does for a table. The cross-reference
            // stream then takes number 41 for itself, which makes it 42.
            EXPECT_EQ(*g.trailer().find("Size"), Obj(std::int64_t{42}));
            EXPECT_NE(update.find("41 0 obj\n<</Index [1 1 40 1 41 1]"), std::string::npos);
        } else {
            EXPECT_EQ(*g.trailer().find("Size"), Obj(std::int64_t{41}));
            // Subsections are sorted by object number.
            EXPECT_LT(update.find("\n1 1\n"), update.find("\n40 1\n"));
        }
        // Confirms that number 40 lies beyond the objects of the base, so it really is a new one.
        EXPECT_GT(41u, old_size);
        expect_qpdf_accepts(base + update);
    }
}

TEST(CosUpdate, TrailerCarriesOnlyRootInfoIdAndEncryptWithPrev) {
    std::string base = tp::build(drawing_objects(false),
                                 {.xref_stream = true, .trailer = "/Root 1 0 R/Info 11 0 R/ID [<AA> <BB>]/Foo 5"});
    CosFile f = open_bytes(base);
    // The trailer is put together from chosen keys and not copied: both ID strings pass through
    // unchanged, while the base's Foo is dropped.
    std::string update = incremental_update(f, {});
    // Keys in byte order: ID before Index before Info.
    EXPECT_NE(update.find(fmt::format("<</ID [<AA> <BB>]/Index [13 1]/Info 11 0 R/Length 7/Prev {}/Root 1 0 R/Size 14/Type /XRef/W [1 4 2]>>",
                                      f.startxref())),
              std::string::npos)
        << update;
    EXPECT_EQ(update.find("Foo"), std::string::npos);
}

TEST(CosUpdate, StreamsOfAnUpdateCarryTheirDataWithAMatchingLength) {
    struct Form {
        const char* name;
        tp::BuildOptions options;
    };
    const Form forms[] = {
        {"table", {.trailer = "/Root 1 0 R"}},
        {"xref stream", {.xref_stream = true, .trailer = "/Root 1 0 R"}},
    };
    // Data that a reader trusting a wrong Length, or searching for the keyword, would cut short.
    const std::string data = std::string("q 1 0 0 1 5 5 cm\nendstream in the data\n\0\r\n", 41) + "Q";
    for (const auto& form : forms) {
        SCOPED_TRACE(form.name);
        const std::string base = tp::build(drawing_objects(false), form.options);
        CosFile f = open_bytes(base);
        Dict with_stale_length;
        // The Length already in the dictionary is wrong on purpose; the writer must replace it
        // with the size of the data it is given.
        with_stale_length.set("Length", Obj(std::int64_t{3}));
        Dict page = *f.get(3)->dict();
        page.set("Contents", Obj(Array{Obj::ref(4), Obj::ref(20), Obj::ref(21)}));
        // The third member decides what is written: a string, even an empty one, makes a stream,
        // while nullopt leaves a plain object. Object 21 must therefore read back as a stream of
        // length 0, not as a bare dictionary.
        const std::string update = incremental_update_with_streams(
            f, {{20, Obj(with_stale_length), data}, {21, Obj(Dict{}), std::string()}, {3, Obj(page), std::nullopt}});
        const std::string combined = base + update;
        expect_qpdf_accepts(combined);
        CosFile g = open_bytes(combined);
        for (const auto& [num, expected] : {std::pair<std::uint32_t, std::string>{20, data}, {21, ""}}) {
            auto s = g.get(num);
            ASSERT_TRUE(s && s->stream()) << num;
            EXPECT_EQ(*s->stream()->dict.find("Length"), Obj(static_cast<std::int64_t>(expected.size())));
            // Compares the raw bytes between the offsets the reader found, so data cut at the
            // inner "endstream" would show up here.
            EXPECT_EQ(g.data()->span(s->stream()->start, s->stream()->end), expected) << num;
        }
        EXPECT_EQ(*g.get(3)->dict(), page);
    }
}

TEST(CosUpdate, ReplacementsKeepTheGenerationTheCrossReferenceGivesThem) {
    for (const bool stream : {false, true}) {
        SCOPED_TRACE(stream ? "xref stream" : "table");
        // The catalog is object 1 of generation 2, in the header, the cross-reference and the trailer's reference.
        std::string base = tp::build(drawing_objects(false), {.xref_stream = stream, .trailer = "/Root 1 2 R"});
        // Changes the base in place, in the object's header and its cross-reference entry; the
        // trailer's "1 2 R" was already given to tp::build(). These have to agree for the catalog
        // to be found.
        tp::set_generation(base, 1, 2, stream);
        CosFile f = open_bytes(base);
        EXPECT_EQ(generation_of(f, 1), 2);
        EXPECT_EQ(generation_of(f, 2), 0);
        const std::string update = incremental_update(f, {{1, Obj(catalog("PageMode"))}, {40, Obj(Dict{})}});
        // Object 1 must keep generation 2, or the trailer's reference would no longer match its
        // header. Object 40 has no entry in the base and starts at generation 0.
        EXPECT_TRUE(update.starts_with("1 2 obj\n")) << update;
        EXPECT_NE(update.find("\n40 0 obj\n"), std::string::npos);
        CosFile g = open_bytes(base + update);
        EXPECT_EQ(generation_of(g, 1), 2);
        EXPECT_EQ(generation_of(g, 40), 0);
        auto read = g.get(1);
        ASSERT_TRUE(read) << read.error().text();
        EXPECT_TRUE(read->dict()->find("PageMode"));
        expect_qpdf_accepts(base + update);
    }
}

TEST(CosUpdate, TrailerKeepsTheEncryptionAndDropsInformationThatIsNotThere) {
    // The encryption dictionary is carried as it is (the objects of the update are encrypted by whoever made
    // them); document information naming no dictionary is left out.
    std::string base = tp::build(drawing_objects(false), {.trailer = "/Root 1 0 R/Info 30 0 R/Encrypt 11 0 R"});
    auto f = CosFile::from_bytes(FileBytes::own(base), true);
    ASSERT_TRUE(f);
    std::string update = incremental_update(*f, {});
    // The base has no object 30, so Info is missing from the expected trailer, while Encrypt is
    // carried over as a reference.
    EXPECT_NE(update.find(fmt::format("<</Encrypt 11 0 R/Prev {}/Root 1 0 R/Size 12>>", f->startxref())),
              std::string::npos)
        << update;
    // Information that names a dictionary stays; one given in its place replaces it.
    base = tp::build(drawing_objects(false), {.trailer = "/Root 1 0 R/Info 11 0 R"});
    CosFile g = open_bytes(base);
    EXPECT_NE(incremental_update(g, {}).find("/Info 11 0 R"), std::string::npos);
    // The last argument has three outcomes: left out, it keeps the base's Info; a null object
    // removes it; a reference replaces it.
    EXPECT_EQ(incremental_update_with_streams(g, {}, Obj()).find("/Info"), std::string::npos);
    // Object 12 exists only in this update, so the check that Info names a dictionary cannot rest
    // on the base file alone.
    EXPECT_NE(incremental_update_with_streams(g, {{12, Obj(Dict{}), std::nullopt}}, Obj::ref(12)).find("/Info 12 0 R"),
              std::string::npos);
}

// The file reader: cross-reference tables and streams, older sections, object streams, Flate.
#include "pdf/cos.hpp"
#include "pdf_builder.hpp"

#include <array>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace plenk::cos;
namespace tp = plenk::testpdf;

namespace {

std::vector<tp::Object> page_objects(bool packed) {
    return {
        {1, "<</Type /Catalog/Pages 2 0 R>>", {}, packed},
        {2, "<</Type /Pages/Kids [3 0 R]/Count 1>>", {}, packed},
        {3, "<</Type /Page/Parent 2 0 R/MediaBox [0 0 200 200]/Contents 4 0 R>>", {}, packed},
        {4, "<<>>", "0 0 1 rg 10 10 50 50 re f", false},
    };
}

Result<CosFile> open_bytes(std::string bytes) { return CosFile::from_bytes(FileBytes::own(std::move(bytes))); }

std::string type_of(const CosFile& f, std::uint32_t num) {
    auto o = f.get(num);
    if (!o) return "error: " + o.error().text();
    const Dict* d = o->dict_or_stream_dict();
    if (!d) return "not a dictionary";
    const Obj* t = d->find("Type");
    return t && t->as_name() ? t->as_name()->bytes : "no type";
}

void expect_syntax(const Result<CosFile>& r, std::string_view message, std::optional<std::size_t> pos = {}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CosError::Kind::Syntax);
    EXPECT_EQ(r.error().message(), message);
    if (pos) {
        EXPECT_EQ(r.error().pos(), *pos);
    }
}

}  // namespace

TEST(CosFile, ReadsEveryCrossReferenceForm) {
    struct Form {
        const char* name;
        tp::BuildOptions options;
        bool packed;
    };
    const Form forms[] = {
        {"table", {.trailer = "/Root 1 0 R"}, false},
        {"xref stream", {.xref_stream = true, .trailer = "/Root 1 0 R"}, false},
        {"xref stream with PNG predictor", {.xref_stream = true, .png_predictor = true, .trailer = "/Root 1 0 R"}, false},
        {"object stream",
         {.xref_stream = true, .object_stream = true, .png_predictor = true, .trailer = "/Root 1 0 R"},
         true},
    };
    for (const auto& form : forms) {
        SCOPED_TRACE(form.name);
        tp::TempDir dir;
        auto path = dir / "a.pdf";
        std::string bytes = tp::build(page_objects(form.packed), form.options);
        tp::write_file(path, bytes);
        auto f = CosFile::open(path);
        ASSERT_TRUE(f) << f.error().text();
        EXPECT_EQ(f->xref_stream(), form.options.xref_stream);
        EXPECT_EQ(f->startxref(), tp::startxref_of(bytes));
        EXPECT_EQ(f->data()->view(), bytes);
        EXPECT_EQ(*f->trailer().find("Root"), Obj::ref(1));
        EXPECT_EQ(type_of(*f, 1), "Catalog");
        EXPECT_EQ(type_of(*f, 2), "Pages");
        EXPECT_EQ(type_of(*f, 3), "Page");
        auto content = f->get(4);
        ASSERT_TRUE(content && content->stream());
        EXPECT_EQ(f->data()->span(content->stream()->start, content->stream()->end), "0 0 1 rg 10 10 50 50 re f");
        EXPECT_TRUE(f->get(0)->is_null());
        EXPECT_TRUE(f->get(99)->is_null());
        auto kids = f->resolve(*f->get(2)->dict()->find("Kids"));
        ASSERT_TRUE(kids && kids->array());
        EXPECT_EQ(type_of(*f, kids->array()->at(0).ref()->num), "Page");
        EXPECT_EQ(f->resolve(Obj(std::int64_t{5}))->as_int(), 5);
    }
}

TEST(CosFile, NewerSectionsWinAndFreeEntriesHideOlderObjects) {
    for (bool stream : {false, true}) {
        SCOPED_TRACE(stream ? "xref stream" : "table");
        std::string base = tp::build(page_objects(false), {.xref_stream = stream, .trailer = "/Root 1 0 R"});
        // The update changes the catalog and adds object 6; then an older-style free entry removes 3.
        std::string upd = tp::build({{1, "<</Type /Catalog/Pages 2 0 R/Version /2.0>>"}, {6, "(six)"}},
                                    {.xref_stream = stream, .trailer = "/Root 1 0 R", .prefix = base,
                                     .prev = tp::startxref_of(base)});
        std::size_t at = upd.size();
        std::string freed = upd + "xref\n3 1\n0000000000 00001 f \ntrailer\n<</Size 8/Root 1 0 R/Prev " +
                            std::to_string(tp::startxref_of(upd)) + ">>\nstartxref\n" + std::to_string(at) +
                            "\n%%EOF\n";
        auto f = open_bytes(freed);
        ASSERT_TRUE(f) << f.error().text();
        EXPECT_EQ(f->get(1)->dict()->find("Version")->as_name()->bytes, "2.0");
        EXPECT_EQ(f->get(6)->as_str()->bytes, "six");
        EXPECT_TRUE(f->get(3)->is_null());
        EXPECT_EQ(type_of(*f, 2), "Pages");
        EXPECT_FALSE(f->xref_stream());
        EXPECT_EQ(f->trailer().find("Size")->as_int(), 8);
    }
}

TEST(CosFile, HybridFileReadsTheStreamNamedByXRefStm) {
    // Objects 1-3 sit in an object stream that only the hybrid cross-reference stream lists.
    std::string head = "%PDF-1.5\n";
    const std::string objs[] = {"<</Type /Catalog/Pages 2 0 R>>", "<</Type /Pages/Kids [3 0 R]/Count 1>>",
                                "<</Type /Page/Parent 2 0 R/MediaBox [0 0 200 200]>>"};
    std::string objstm_head, objstm_body;
    for (int i = 0; i < 3; ++i) {
        objstm_head += fmt::format("{} {} ", i + 1, objstm_body.size());
        objstm_body += objs[i] + "\n";
    }
    std::string packed = tp::deflate(objstm_head + objstm_body);
    std::size_t stm_at = head.size();
    std::string file = head + "5 0 obj\n<</Type /ObjStm/N 3/First " + std::to_string(objstm_head.size()) +
                       "/Filter /FlateDecode/Length " + std::to_string(packed.size()) + ">>\nstream\n" + packed +
                       "\nendstream\nendobj\n";
    std::size_t xstm_at = file.size();
    std::string rows;
    for (int i = 0; i < 3; ++i) rows += std::string("\x02\x00\x00\x00\x05\x00", 6) + static_cast<char>(i);
    file += "6 0 obj\n<</Type /XRef/Size 7/W [1 4 2]/Index [1 3]/Length " + std::to_string(rows.size()) +
            ">>\nstream\n" + rows + "\nendstream\nendobj\n";
    std::size_t xref_at = file.size();
    file += "xref\n0 1\n0000000000 65535 f \n5 1\n" + fmt::format("{:010}", stm_at) +
            " 00000 n \ntrailer\n<</Size 7/Root 1 0 R/XRefStm " + std::to_string(xstm_at) + ">>\nstartxref\n" +
            std::to_string(xref_at) + "\n%%EOF\n";
    auto f = open_bytes(file);
    ASSERT_TRUE(f) << f.error().text();
    EXPECT_FALSE(f->xref_stream());
    EXPECT_EQ(type_of(*f, 1), "Catalog");
    EXPECT_EQ(type_of(*f, 3), "Page");
    EXPECT_EQ(*f->xref_entry(2), XrefEntry(XrefCompressed{5, 1}));
}

TEST(CosFile, RebuiltReadsEveryObjectWithoutTheCrossReference) {
    // Each form of file with every cross-reference offset eight bytes off, as a repairing reader meets it.
    for (bool packed : {false, true}) {
        SCOPED_TRACE(packed ? "object stream" : "table");
        tp::BuildOptions options{.xref_stream = packed, .object_stream = packed, .trailer = "/Root 1 0 R"};
        std::string bytes = tp::build(page_objects(packed), options);
        bytes.insert(bytes.find('\n') + 1, "%shift!\n");
        auto f = CosFile::rebuilt(FileBytes::own(bytes));
        EXPECT_EQ(*f.trailer().find("Root"), Obj::ref(1));
        EXPECT_EQ(type_of(f, 1), "Catalog");
        EXPECT_EQ(type_of(f, 3), "Page");
        auto content = f.get(4);
        ASSERT_TRUE(content && content->stream());
    }
    // Without a trailer the catalog object is the root; of two objects with one number, the later one counts.
    auto f = CosFile::rebuilt(FileBytes::own("%PDF-1.4\n7 0 obj\n(old)\nendobj\n9 0 obj <</Type /Catalog>> endobj\n"
                                             "7 0 obj\n(new)\nendobj\n12 0 objx 13 0 obj (y) endobj"));
    EXPECT_EQ(*f.trailer().find("Root"), Obj::ref(9));
    EXPECT_EQ(f.get(7)->as_str()->bytes, "new");
    EXPECT_TRUE(f.get(12)->is_null());
    EXPECT_EQ(f.get(13)->as_str()->bytes, "y");
}

TEST(CosFile, RebuiltFindsHeadersAcrossTheWindowsItReadsTheFileIn) {
    // Over 3 MiB, read a MiB at a time: object 5 written 70,000 times (the last one counts), a catalog whose
    // dictionary runs 100 KB past the second MiB's start, with no trailer to name it, and object 77's header across
    // the third MiB's start.
    std::string file = "%PDF-1.7\n";
    for (int i = 0; i < 70'000; ++i) file += fmt::format("5 0 obj\n(v{})\nendobj\n", i);
    file.resize((2u << 20) - 40, ' ');
    file += "9 0 obj\n<</Filler (" + std::string(100'000, 'x') + ")/Type /Catalog>>\nendobj\n";
    file.resize((3u << 20) - 4, ' ');
    file += "\n77 0 obj\n(across)\nendobj\n%%EOF\n";
    const CosFile f = CosFile::rebuilt(FileBytes::own(file));
    EXPECT_EQ(f.get(5)->as_str()->bytes, "v69999");
    EXPECT_EQ(f.get(77)->as_str()->bytes, "across");
    EXPECT_EQ(*f.trailer().find("Root"), Obj::ref(9));
    EXPECT_EQ(type_of(f, 9), "Catalog");
    EXPECT_EQ(f.xref_size(), 3u);
}

TEST(CosFile, FindsStartxrefOnlyInTheLast2048Bytes) {
    std::string base = tp::build(page_objects(false), {.trailer = "/Root 1 0 R"});
    std::size_t keyword = base.rfind("startxref");
    std::size_t tail = base.size() - keyword;  // bytes from the keyword to the end
    for (std::size_t from_end : {std::size_t{2048}, std::size_t{2049}}) {
        std::string padded = base + "%" + std::string(from_end - tail - 2, 'x') + "\n";
        ASSERT_EQ(padded.size() - keyword, from_end);
        auto f = open_bytes(padded);
        if (from_end == 2048) {
            ASSERT_TRUE(f) << f.error().text();
            EXPECT_EQ(type_of(*f, 1), "Catalog");
        } else {
            expect_syntax(f, "no startxref", padded.size());
        }
    }
}

TEST(CosFile, EmptyAndNonPdfFilesHaveNoStartxref) {
    tp::TempDir dir;
    for (std::string content : {std::string(), std::string("just some text\n")}) {
        auto path = dir / "x.pdf";
        tp::write_file(path, content);
        auto f = CosFile::open(path);
        expect_syntax(f, "no startxref", content.size());
    }
}

TEST(CosFile, MissingFileAndFolderAreIoErrors) {
    tp::TempDir dir;
    for (auto path : {dir / "missing.pdf", dir.path()}) {
        auto f = CosFile::open(path);
        ASSERT_FALSE(f);
        EXPECT_EQ(f.error().kind(), CosError::Kind::Io);
    }
}

TEST(CosFile, StartxrefAtOrPastTheEndGivesAnEmptyFile) {
    for (std::string at : {"0000040", "99999999999"}) {
        std::string text = "%PDF-1.4\n1 0 obj\n(x)\nendobj\nstartxref\n" + at + "\n%%EOF\n";
        if (at == "0000040") at = std::to_string(text.size());  // exactly the file length
        text = "%PDF-1.4\n1 0 obj\n(x)\nendobj\nstartxref\n" + at + "\n%%EOF\n";
        text.resize(std::max<std::size_t>(text.size(), 0));
        auto f = open_bytes(text);
        ASSERT_TRUE(f) << f.error().text();
        EXPECT_TRUE(f->trailer().empty());
        EXPECT_TRUE(f->xref_size() == 0);
        EXPECT_TRUE(f->get(1)->is_null());
    }
}

TEST(CosFile, PrevLoopsAndOutOfRangeOffsetsAreIgnored) {
    std::string base = tp::build(page_objects(false), {.trailer = "/Root 1 0 R/XRefStm 999999"});
    std::size_t at = base.size();
    // The new section names itself and a far offset as its predecessors.
    for (std::string prev : {std::to_string(at), std::string("123456789"), std::to_string(tp::startxref_of(base))}) {
        std::string file = base + "xref\n0 1\n0000000000 65535 f \ntrailer\n<</Size 5/Root 1 0 R/Prev " + prev +
                           "/XRefStm 77777777>>\nstartxref\n" + std::to_string(at) + "\n%%EOF\n";
        auto f = open_bytes(file);
        ASSERT_TRUE(f) << f.error().text();
        bool reaches_base = prev == std::to_string(tp::startxref_of(base));
        EXPECT_EQ(type_of(*f, 1), reaches_base ? "Catalog" : "not a dictionary");
    }
    // Two sections naming each other.
    std::string first = "%PDF-1.4\n";
    std::size_t a = first.size();
    std::string loop = first + "xref\n0 1\n0000000000 65535 f \ntrailer\n<</Prev 0000000100>>\n";
    loop.resize(100, ' ');
    loop += "xref\n0 0\ntrailer\n<</Size 1/Prev " + std::to_string(a) + ">>\nstartxref\n100\n%%EOF\n";
    EXPECT_TRUE(open_bytes(loop));
}

TEST(CosFile, RefusesEncryptedFiles) {
    std::string file = tp::build(page_objects(false), {.trailer = "/Root 1 0 R/Encrypt 9 0 R"});
    auto f = open_bytes(file);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().kind(), CosError::Kind::Encrypted);
    // Only the newest trailer counts.
    std::string older = tp::build(page_objects(false), {.trailer = "/Root 1 0 R/Encrypt null"});
    std::string newer = tp::build({{5, "1"}}, {.trailer = "/Root 1 0 R", .prefix = older,
                                               .prev = tp::startxref_of(older)});
    EXPECT_TRUE(open_bytes(newer));
}

TEST(CosFile, ReportsBrokenSections) {
    struct Case {
        std::string section;  // placed at the startxref offset
        std::string message;
        std::size_t pos;  // relative to the section
    };
    const Case cases[] = {
        {"xref\n0 1\n00000x0000 65535 f \ntrailer<<>>", "xref offset", 9},
        {"xref\n0 1\n0000000000 65535 f \ntrailer [1]", "trailer", 40},
        {"xref\nzero 1\n", "expected integer", 5},
        {"7 0 foo <<>>", "expected keyword", 3},
        {"7 0 obj <</Size 1>> endobj", "xref stream", 0},
        {"7 0 obj <</Size 1/Length 0>>stream\n\nendstream", "xref /W", 0},
        {"7 0 obj <</W [1 2]/Length 0>>stream\n\nendstream", "xref /W", 0},
        {"7 0 obj <</W [0 0 0]/Length 0>>stream\n\nendstream", "xref /W", 0},
        {"7 0 obj <</W [1 -1 2]/Length 0>>stream\n\nendstream", "xref /W", 0},
        {"7 0 obj <</W [9223372036854775807 9223372036854775807 9]/Length 0>>stream\n\nendstream", "xref /W", 0},
        {"7 0 obj <</W [1 2 1]/Filter /LZWDecode/Length 0>>stream\n\nendstream", "unsupported stream filter", 0},
    };
    std::string head = "%PDF-1.4\n";
    for (const auto& c : cases) {
        std::string file = head + c.section + "\nstartxref\n" + std::to_string(head.size()) + "\n%%EOF\n";
        auto f = open_bytes(file);
        std::size_t pos = c.message == "unsupported stream filter" ? 0 : head.size() + c.pos;
        expect_syntax(f, c.message, pos);
    }
}

TEST(CosFile, TableEntryNeedsEighteenBytes) {
    std::string file = "%PDF-1.4\nstartxref\n28\n%%EOF\nxref\n0 2\n0000000000 65535 f \n0000000009 0000 n";
    expect_syntax(open_bytes(file), "xref entry", file.size() - 17);
}

TEST(CosFile, CrossReferenceStreamFieldsAndIndex) {
    // W [0 2 1]: type 1 implied; Index lists two subsections; the final unpaired number is ignored;
    // a row cut short at the end is not read.
    std::string head = "%PDF-1.5\n";
    std::string obj = "1 0 obj\n(one)\nendobj\n";
    std::string file = head + obj;
    std::size_t at = file.size();
    std::string rows = std::string("\x00\x09\x00", 3) + std::string("\x00\x09\x00", 3) + std::string("\x00", 1);
    file += "2 0 obj\n<</Type /XRef/W [0 2.7 1]/Index [1 1 40 5 77]/Length " + std::to_string(rows.size()) +
            ">>\nstream\n" + rows + "\nendstream\nendobj\nstartxref\n" + std::to_string(at) + "\n%%EOF\n";
    auto f = open_bytes(file);
    ASSERT_TRUE(f) << f.error().text();
    EXPECT_EQ(f->xref_size(), 2u);
    EXPECT_EQ(*f->xref_entry(1), XrefEntry(XrefOffset{9}));
    EXPECT_EQ(*f->xref_entry(40), XrefEntry(XrefOffset{9}));
    EXPECT_EQ(f->get(1)->as_str()->bytes, "one");
    EXPECT_TRUE(f->xref_stream());
}

TEST(CosFile, ObjectFetchErrors) {
    std::string head = "%PDF-1.4\n";
    std::string body = "1 0 nonsense\n";
    std::string file = head + body;
    std::size_t at = file.size();
    file += "xref\n0 3\n0000000000 65535 f \n" + fmt::format("{:010}", head.size()) + " 00000 n \n" +
            "0000999999 00000 n \ntrailer\n<</Size 3>>\nstartxref\n" + std::to_string(at) + "\n%%EOF\n";
    auto f = open_bytes(file);
    ASSERT_TRUE(f) << f.error().text();
    auto one = f->get(1);
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().message(), "expected keyword");
    EXPECT_EQ(one.error().pos(), head.size() + 3);
    auto two = f->get(2);
    ASSERT_FALSE(two);
    EXPECT_EQ(two.error().message(), "expected integer");
    EXPECT_EQ(two.error().pos(), 999999u);
}

namespace {

// A file whose cross-reference stream lists the given entries (type, field 2, field 3) from object 1 on,
// after the given objects.
std::string with_xref_stream(const std::string& objects, const std::vector<std::array<std::uint32_t, 3>>& entries) {
    std::string file = "%PDF-1.5\n" + objects;
    std::size_t at = file.size();
    std::string rows;
    for (auto [t, a, b] : entries) {
        rows += static_cast<char>(t);
        for (int s = 24; s >= 0; s -= 8) rows += static_cast<char>((a >> s) & 0xFF);
        rows += static_cast<char>(b >> 8);
        rows += static_cast<char>(b & 0xFF);
    }
    std::uint32_t n = static_cast<std::uint32_t>(entries.size());
    file += fmt::format("{} 0 obj\n<</Type /XRef/Size {}/W [1 4 2]/Index [1 {}]/Length {}>>\nstream\n", n + 1, n + 1,
                        n, rows.size());
    file += rows + "\nendstream\nendobj\nstartxref\n" + std::to_string(at) + "\n%%EOF\n";
    return file;
}

}  // namespace

TEST(CosFile, AnEntryMustPointAtAHeaderOfItsOwnNumberWhateverTheGeneration) {
    // Objects 1 and 2; the table lists object 3 at object 2's header, and object 2 with generation 1 (its header
    // says 0).
    std::string head = "%PDF-1.4\n";
    std::string body = "1 0 obj\n(one)\nendobj\n";
    const std::size_t two = head.size() + body.size();
    body += "2 0 obj\n(two)\nendobj\n";
    std::string file = head + body;
    const std::size_t at = file.size();
    file += "xref\n0 4\n0000000000 65535 f \n" + fmt::format("{:010} 00000 n \n", head.size()) +
            fmt::format("{:010} 00001 n \n", two) + fmt::format("{:010} 00000 n \n", two) +
            "trailer\n<</Size 4>>\nstartxref\n" + std::to_string(at) + "\n%%EOF\n";
    auto f = open_bytes(file);
    ASSERT_TRUE(f) << f.error().text();
    EXPECT_EQ(f->get(1)->as_str()->bytes, "one");
    // Objects are found by number: a generation that differs between the entry and the header doesn't matter.
    ASSERT_TRUE(f->get(2)) << f->get(2).error().text();
    EXPECT_EQ(f->get(2)->as_str()->bytes, "two");
    EXPECT_EQ(f->resolve(Obj::ref(2, 7))->as_str()->bytes, "two");
    auto wrong = f->get(3);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(), "object number");
    EXPECT_EQ(wrong.error().pos(), two);
    // Read without the cross-reference, each header stands for itself.
    const CosFile rebuilt = CosFile::rebuilt(FileBytes::own(file));
    EXPECT_EQ(rebuilt.get(2)->as_str()->bytes, "two");
    EXPECT_TRUE(rebuilt.get(3)->is_null());

    // A cross-reference stream gives the generation in its third field; a header of generation 0 still answers
    // an entry of generation 1, and one of another number never does.
    const std::string one = "1 0 obj\n(one)\nendobj\n";
    EXPECT_EQ(open_bytes(with_xref_stream(one, {{1, 9, 0}}))->get(1)->as_str()->bytes, "one");
    EXPECT_EQ(open_bytes(with_xref_stream(one, {{1, 9, 1}}))->get(1)->as_str()->bytes, "one");
    auto other = open_bytes(with_xref_stream("5 1 obj\n(five)\nendobj\n", {{1, 9, 1}}))->get(1);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message(), "object number");
}

TEST(CosFile, ObjectStreamsKeepReadableObjectsAndFindMisplacedOnes) {
    // Object 4 holds objects 1, 2, 3; object 2's text is broken; the index of object 3 is wrong.
    std::string head = "1 0 2 6 3 8 ";
    std::string body = "(one) ] [3]";
    std::string packed = tp::deflate(head + body);
    std::string objects = "4 0 obj\n<</Type /ObjStm/N 3/First " + std::to_string(head.size()) +
                          "/Filter [/Fl]/Length " + std::to_string(packed.size()) + ">>\nstream\n" + packed +
                          "\nendstream\nendobj\n";
    auto file = with_xref_stream(objects, {{2, 4, 0}, {2, 4, 1}, {2, 4, 0}, {1, 9, 0}, {2, 4, 7}});
    auto f = open_bytes(file);
    ASSERT_TRUE(f) << f.error().text();
    EXPECT_EQ(f->get(1)->as_str()->bytes, "one");
    EXPECT_TRUE(f->get(2)->is_null());
    ASSERT_TRUE(f->get(3)->array());
    EXPECT_EQ(f->get(3)->array()->size(), 1u);
    EXPECT_TRUE(f->get(5)->is_null());  // listed in the stream's xref but not inside it
}

TEST(CosFile, ObjectStreamChainsEndInAnErrorInsteadOfRecursing) {
    // 1 lives in stream 2, 2 in stream 3, 3 in stream 2: a loop.
    auto loop = open_bytes(with_xref_stream("", {{2, 2, 0}, {2, 3, 0}, {2, 2, 0}}));
    ASSERT_TRUE(loop) << loop.error().text();
    auto r = loop->get(1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "object stream loop");
    // A long chain of streams, each kept in the next one.
    std::vector<std::array<std::uint32_t, 3>> chain;
    for (std::uint32_t i = 1; i <= 50000; ++i) chain.push_back({2, i + 1, 0});
    auto deep = open_bytes(with_xref_stream("", chain));
    ASSERT_TRUE(deep);
    EXPECT_FALSE(deep->get(1));
    // The object that is not a stream.
    auto plain = open_bytes(with_xref_stream("2 0 obj\n<<>>\nendobj\n", {{2, 2, 0}, {1, 9, 0}}));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->get(1).error().message(), "object stream");
}

TEST(CosFile, ObjectStreamKeptInsideAnotherObjectStreamReadsItsOwnData) {
    // Stream 11 (holding object 1) is itself object 0 of stream 10, placed far into 10's decoded bytes: its
    // data lies in those decoded bytes, beyond the end of the (small) file.
    for (bool flate : {false, true}) {
        SCOPED_TRACE(flate ? "inner stream compressed" : "inner stream plain");
        std::string inner_data = "1 0 (deep)";
        if (flate) inner_data = tp::deflate(inner_data);
        std::string inner = fmt::format("<</Type /ObjStm/N 1/First 4{}/Length {}>>stream\n", flate ? "/Filter /FlateDecode" : "",
                                        inner_data.size()) +
                            inner_data + "\nendstream";
        std::string outer_head = "11 0" + std::string(6000, ' ');
        std::string packed = tp::deflate(outer_head + inner);
        std::string objects = "10 0 obj\n<</Type /ObjStm/N 1/First " + std::to_string(outer_head.size()) +
                              "/Filter /FlateDecode/Length " + std::to_string(packed.size()) + ">>\nstream\n" +
                              packed + "\nendstream\nendobj\n";
        std::vector<std::array<std::uint32_t, 3>> entries(11, {0, 0, 0});
        entries[0] = {2, 11, 0};
        entries[9] = {1, 9, 0};
        entries[10] = {2, 10, 0};
        auto file = with_xref_stream(objects, entries);
        ASSERT_LT(file.size(), outer_head.size());
        auto f = open_bytes(file);
        ASSERT_TRUE(f) << f.error().text();
        auto one = f->get(1);
        ASSERT_TRUE(one) << one.error().text();
        ASSERT_NE(one->as_str(), nullptr);
        EXPECT_EQ(one->as_str()->bytes, "deep");
    }
}

TEST(CosFile, AStreamsIndirectLengthIsReadWhereItFits) {
    // Object 4's data is "ab" and a line break of its own, right before "endstream": only its length tells that
    // the line break is data. Without a usable length the data runs up to the line break before "endstream".
    struct Case {
        const char* name;
        std::string length_ref;  // object 4's /Length
        std::string length;      // object 9
        bool packed;             // object 9 kept in an object stream
        std::string data;
    };
    const Case cases[] = {
        {"readable", "9 0 R", "3", false, "ab\n"},
        {"in an object stream", "9 0 R", "3", true, "ab\n"},
        {"a real", "9 0 R", "3.0", false, "ab\n"},
        {"shorter, up to white space", "9 0 R", "2", false, "ab"},
        {"too long for the data", "9 0 R", "7", false, "ab"},
        {"not a number", "9 0 R", "(3)", false, "ab"},
        {"the stream itself", "4 0 R", "3", false, "ab"},
        {"a missing object", "12 0 R", "3", false, "ab"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string pdf = tp::build({{1, "<</Type /Catalog>>", {}, true},
                                           {4, "<</Length " + c.length_ref + ">>\nstream\nab\nendstream"},
                                           {9, c.length, {}, c.packed}},
                                          {.xref_stream = true, .object_stream = true, .trailer = "/Root 1 0 R"});
        auto f = open_bytes(pdf);
        ASSERT_TRUE(f) << f.error().text();
        auto o = f->get(4);
        ASSERT_TRUE(o && o->stream());
        EXPECT_EQ(f->data()->span(o->stream()->start, o->stream()->end), c.data);
    }
}

namespace {

// What a reading was charged for decoding object streams, out of `left`.
struct Counted final : Charge {
    explicit Counted(std::uint64_t room) : room(room) {}
    std::uint64_t left() const override { return room > taken ? room - taken : 0; }
    void take(std::uint64_t bytes) override { taken += bytes; }
    std::uint64_t room;
    std::uint64_t taken = 0;
};

// The page objects kept in one object stream, followed there by an object padded with `padding` blanks.
std::string padded_objects(std::size_t padding) {
    auto objects = page_objects(true);
    objects.push_back({9, "<</Pad true>>" + std::string(padding, ' '), {}, true});
    return tp::build(objects, {.xref_stream = true, .object_stream = true, .trailer = "/Root 1 0 R"});
}

}  // namespace

// An object stream that decodes to 30 MB, most of it blanks after its objects, is decoded no further than its objects
// reach: a reading that may decode 1 MB reads every object of it, and is charged for some kilobytes.
TEST(CosFile, AnObjectStreamIsDecodedNoFurtherThanItsObjectsReach) {
    auto f = open_bytes(padded_objects(30u << 20));
    ASSERT_TRUE(f) << f.error().text();
    Counted charge(1u << 20);
    f->charge_to(&charge);
    EXPECT_EQ(type_of(*f, 3), "Page");
    EXPECT_EQ(type_of(*f, 1), "Catalog");
    auto pad = f->get(9);
    ASSERT_TRUE(pad && pad->dict()) << (pad ? "not a dictionary" : pad.error().text());
    EXPECT_GT(charge.taken, 0u);
    EXPECT_LT(charge.taken, 256u << 10);
    // Objects that lie past what the reading may decode fail to read, never taken for missing ones.
    auto far = open_bytes(tp::build(
        [] {
            auto objects = page_objects(true);
            objects.insert(objects.begin(), {8, "<</Pad true>>" + std::string(2u << 20, ' '), {}, true});
            return objects;
        }(),
        {.xref_stream = true, .object_stream = true, .trailer = "/Root 1 0 R"}));
    ASSERT_TRUE(far) << far.error().text();
    Counted small(1u << 20);
    far->charge_to(&small);
    auto page = far->get(3);
    ASSERT_FALSE(page);
    EXPECT_TRUE(too_large(page.error()));
}

// Copies of a file (a reading's threads each have one) share the object streams decoded: each is decoded once, and
// charged to the reading that decoded it; readers on several threads at once each read every object right.
TEST(CosFile, CopiesShareTheObjectStreamsTheyDecode) {
    auto f = open_bytes(padded_objects(0));
    ASSERT_TRUE(f) << f.error().text();
    CosFile first = *f, second = *f;
    Counted a(1u << 30), b(1u << 30);
    first.charge_to(&a);
    second.charge_to(&b);
    EXPECT_EQ(type_of(first, 3), "Page");
    EXPECT_GT(a.taken, 0u);
    EXPECT_EQ(type_of(second, 2), "Pages");
    EXPECT_EQ(b.taken, 0u);
    // Many object streams of 20 MB each, more than are kept at once, read by threads in different orders.
    std::vector<std::array<std::uint32_t, 3>> entries(40, {0, 0, 0});
    std::string streams;
    for (std::uint32_t k = 0; k < 6; ++k) {
        const std::uint32_t stm = 20 + k, num = 10 + k;
        const std::string head = fmt::format("{} 0 ", num);
        const std::string data = tp::deflate(head + fmt::format("<</Which {}/Fill ({})>>", k, std::string(20u << 20, 'x')));
        entries[num - 1] = {2, stm, 0};
        entries[stm - 1] = {1, static_cast<std::uint32_t>(std::string_view("%PDF-1.5\n").size() + streams.size()), 0};
        streams += fmt::format("{} 0 obj\n<</Type /ObjStm/N 1/First {}/Filter /FlateDecode/Length {}>>\nstream\n", stm,
                               head.size(), data.size()) +
                   data + "\nendstream\nendobj\n";
    }
    auto many = open_bytes(with_xref_stream(streams, entries));
    ASSERT_TRUE(many) << many.error().text();
    std::atomic<int> right{0};
    {
        std::vector<std::jthread> readers;
        for (int t = 0; t < 4; ++t) {
            readers.emplace_back([&, t] {
                CosFile own = *many;
                for (int round = 0; round < 3; ++round) {
                    for (std::uint32_t i = 0; i < 6; ++i) {
                        const std::uint32_t k = (i * (t + 1) + round) % 6;
                        auto o = own.get(10 + k);
                        const Obj* which = o && o->dict() ? o->dict()->find("Which") : nullptr;
                        if (which && which->as_int() == static_cast<std::int64_t>(k)) ++right;
                    }
                }
            });
        }
    }
    EXPECT_EQ(right.load(), 4 * 3 * 6);
}

TEST(CosDecode, FlateFiltersAndPredictors) {
    Dict flate;
    flate.set("Filter", Obj::name("FlateDecode"));
    EXPECT_EQ(decode_stream(flate, tp::deflate("hello")).value(), "hello");

    Dict twice;
    twice.set("Filter", Obj(Array{Obj::name("Fl"), Obj(std::int64_t{3}), Obj::name("FlateDecode")}));
    EXPECT_EQ(decode_stream(twice, tp::deflate(tp::deflate("again"))).value(), "again");

    Dict none;
    EXPECT_EQ(decode_stream(none, "raw").value(), "raw");
    Dict indirect;
    indirect.set("Filter", Obj::ref(5));
    EXPECT_EQ(decode_stream(indirect, "raw").value(), "raw");

    Dict lzw;
    lzw.set("Filter", Obj(Array{Obj::name("FlateDecode"), Obj::name("LZWDecode")}));
    auto bad = decode_stream(lzw, tp::deflate("x"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "unsupported stream filter");
    EXPECT_EQ(bad.error().pos(), 0u);

    // The predictor of a parameter dictionary applies without a filter too.
    Dict parms;
    parms.set("Predictor", Obj(12.0));
    parms.set("Columns", Obj(std::int64_t{2}));
    Dict predicted;
    predicted.set("DecodeParms", Obj(parms));
    EXPECT_EQ(decode_stream(predicted, std::string("\x02\x01\x02\x02\x01\x01", 6)).value(), std::string("\x01\x02\x02\x03", 4));
}

TEST(CosDecode, EachFilterTakesItsOwnParameters) {
    // Rows of 6 bytes: two pixels of three colours.
    const std::string image = "\x10\x20\x30\x11\x22\x33\x12\x24\x36\x13\x26\x39";
    auto png = [&](int type) {
        // PNG rows: Sub (each byte less the byte one pixel, three bytes, before it) or Up (less the row above).
        std::string out;
        for (std::size_t r = 0; r < image.size(); r += 6) {
            out += static_cast<char>(type);
            for (std::size_t i = 0; i < 6; ++i) {
                const bool sub = type == 1;
                const char before = sub ? (i >= 3 ? image[r + i - 3] : '\0') : (r >= 6 ? image[r + i - 6] : '\0');
                out += static_cast<char>(image[r + i] - before);
            }
        }
        return out;
    };
    std::string tiff = image;
    for (std::size_t r = 0; r < image.size(); r += 6)
        for (std::size_t i = 3; i < 6; ++i) tiff[r + i] = static_cast<char>(image[r + i] - image[r + i - 3]);
    const std::string pixels = "/Colors 3/BitsPerComponent 8/Columns 2";
    auto sub_rows_of_one_byte = [](const std::string& bytes) {
        std::string out;
        for (const char b : bytes) out += std::string(1, '\x01') + b;  // nothing on the left: Sub keeps the byte
        return out;
    };
    struct Case {
        const char* name;
        std::string dict;
        std::string raw;
    };
    const Case cases[] = {
        {"dictionary", "<</Filter /FlateDecode/DecodeParms <</Predictor 11" + pixels + ">>>>", tp::deflate(png(1))},
        {"array beside one filter", "<</Filter [/FlateDecode]/DecodeParms [<</Predictor 12" + pixels + ">>]>>",
         tp::deflate(png(2))},
        {"dictionary beside an array of one filter", "<</Filter [/Fl]/DecodeParms <</Predictor 12" + pixels + ">>>>",
         tp::deflate(png(2))},
        {"null for the first of two filters", "<</Filter [/Fl /Fl]/DecodeParms [null <</Predictor 15" + pixels + ">>]>>",
         tp::deflate(tp::deflate(png(1)))},
        {"parameters of the first of two filters", "<</Filter [/Fl /Fl]/DecodeParms [<</Predictor 11>> null]>>",
         tp::deflate(sub_rows_of_one_byte(tp::deflate(image)))},
        {"TIFF predictor", "<</Filter /FlateDecode/DecodeParms <</Predictor 2" + pixels + ">>>>", tp::deflate(tiff)},
        {"no predictor", "<</Filter [/Fl]/DecodeParms [<</Columns 2>>]>>", tp::deflate(image)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto dict = Parser(c.dict).object();
        ASSERT_TRUE(dict && dict->dict());
        auto got = decode_stream(*dict->dict(), c.raw);
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(*got, image);
    }
    // 16-bit samples carry into their high byte.
    auto sixteen = Parser("<</DecodeParms <</Predictor 2/BitsPerComponent 16/Columns 2>>>>").object();
    EXPECT_EQ(decode_stream(*sixteen->dict(), std::string("\x01\xF0\x00\x20", 4)).value(), "\x01\xF0\x02\x10");
    // Parameters no row can have give no data.
    auto bad = Parser("<</Filter /Fl/DecodeParms <</Predictor 12/Columns -4>>>>").object();
    EXPECT_EQ(decode_stream(*bad->dict(), tp::deflate("\x02" "abc")).value(), "");
}

TEST(CosDecode, DamagedFlateKeepsWhatWasInflated) {
    std::string text(20000, 'a');
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + (i * 7919) % 26);
    std::string packed = tp::deflate(text);
    Dict flate;
    flate.set("Filter", Obj::name("FlateDecode"));
    auto cut = decode_stream(flate, packed.substr(0, packed.size() / 2));
    ASSERT_TRUE(cut);
    EXPECT_GT(cut->size(), 0u);
    EXPECT_LT(cut->size(), text.size());
    EXPECT_EQ(*cut, text.substr(0, cut->size()));
    EXPECT_EQ(decode_stream(flate, "not zlib at all").value(), "");
}

TEST(CosDecode, InflationIsCapped) {
    Dict flate;
    flate.set("Filter", Obj::name("FlateDecode"));
    std::string bomb = tp::deflate(std::string(kMaxDecodedStream + 1, '\0'));
    auto r = decode_stream(flate, bomb);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "stream too large");
    EXPECT_EQ(decode_stream(flate, tp::deflate(std::string(kMaxDecodedStream, '\0')))->size(), kMaxDecodedStream);
}

TEST(CosDecode, PngRowFilters) {
    auto b = [](std::initializer_list<int> v) {
        std::string s;
        for (int x : v) s += static_cast<char>(x);
        return s;
    };
    struct Case {
        std::string in;
        std::size_t columns;
        std::string out;
    };
    const Case cases[] = {
        {b({0, 1, 2, 3}), 3, b({1, 2, 3})},
        {b({1, 1, 2, 250}), 3, b({1, 3, 253})},
        {b({1, 200, 100}), 2, b({200, 44})},
        {b({0, 10, 20, 2, 1, 250}), 2, b({10, 20, 11, 14})},
        {b({0, 10, 20, 3, 1, 1}), 2, b({10, 20, 6, 14})},
        {b({0, 255, 255, 3, 0, 0}), 2, b({255, 255, 127, 191})},
        // Paeth: left 5, up 10, upper-left 10 -> p = 5, nearest is left.
        {b({0, 10, 10, 4, 5, 0}), 2, b({10, 10, 15, 15})},
        // Paeth: left 20, up 10, upper-left 3 -> p = 27, up and left tie with... left is nearest (7 vs 17).
        {b({0, 3, 10, 4, 20, 0}), 2, b({3, 10, 23, 23})},
        {b({0, 5, 1, 4, 0, 7}), 2, b({5, 1, 5, 8})},
        {b({9, 1, 2}), 2, b({1, 2})},
        {b({0, 1, 2, 0, 3}), 2, b({1, 2})},
        {b({0, 1, 2}), 0, ""},
        {"", 4, ""},
    };
    for (const auto& c : cases) {
        auto got = png_unpredict(c.in, c.columns);
        EXPECT_EQ(std::vector<unsigned char>(got.begin(), got.end()), std::vector<unsigned char>(c.out.begin(), c.out.end()));
    }
}

TEST(CosFile, HostileCrossReferenceStreamKeepsABoundedNumberOfEntries) {
    // One-byte rows (W [1 0 0]) for more objects than a PDF may hold: a few kilobytes compressed.
    std::size_t rows = kMaxXrefEntries + 1000;
    std::string packed = tp::deflate(std::string(rows, '\x00'));
    std::string file = "%PDF-1.5\n";
    std::size_t at = file.size();
    file += fmt::format("1 0 obj\n<</Type /XRef/W [1 0 0]/Index [0 {}]/Filter /FlateDecode/Length {}>>\nstream\n", rows,
                        packed.size());
    file += packed + "\nendstream\nendobj\nstartxref\n" + std::to_string(at) + "\n%%EOF\n";
    auto f = open_bytes(file);
    ASSERT_TRUE(f) << f.error().text();
    EXPECT_EQ(f->xref_size(), kMaxXrefEntries);
}

namespace {

// A file whose only cross-reference section is a stream with `dict` entries (W, Index, Filter...) over `data`.
std::string xref_stream_file(const std::string& dict, const std::string& data, const std::string& before = "") {
    std::string file = "%PDF-1.5\n" + before;
    std::size_t at = file.size();
    file += fmt::format("9 0 obj\n<</Type /XRef{}/Length {}>>\nstream\n", dict, data.size());
    file += data + "\nendstream\nendobj\nstartxref\n" + std::to_string(at) + "\n%%EOF\n";
    return file;
}

}  // namespace

// The count of what a believing reader builds: table entries, and the rows a stream's data holds for what it
// declares, however large the data (counted without being kept), and what a stream it can't decode declares.
TEST(CosFile, CrossReferenceEntriesAreCountedAsAReaderBuildsThem) {
    constexpr std::uint64_t kNoLimit = 100'000'000;
    // Two subsections declaring 1 and 5 entries over two rows of data: 2.
    const std::string rows = std::string("\x00\x09\x00", 3) + std::string("\x00\x09\x00", 3);
    EXPECT_EQ(xref_entry_count(xref_stream_file("/W [0 2 1]/Index [1 1 40 5]", rows), kNoLimit), 2u);
    // A classic table whose Prev leads back to itself: read once.
    const std::string table = "%PDF-1.4\n1 0 obj\nnull\nendobj\nxref\n0 3\n0000000000 65535 f \n"
                              "0000000009 00000 n \n0000000009 00000 n \ntrailer\n<</Size 3/Prev 29>>\nstartxref\n29\n%%EOF\n";
    EXPECT_EQ(xref_entry_count(table, kNoLimit), 3u);

    // 4 million eleven-byte rows: more data than this reader decodes, so it can't open the file, yet every row
    // counts, until the count passes the limit.
    const std::uint64_t many = 4'000'000;
    const std::string wide = xref_stream_file(fmt::format("/W [1 8 2]/Size {}/Filter /FlateDecode", many),
                                              tp::deflate(std::string(many * 11, '\0')));
    EXPECT_FALSE(open_bytes(wide));
    EXPECT_EQ(xref_entry_count(wide, kNoLimit), many);
    EXPECT_EQ(xref_entry_count(wide, 1'000'000), 1'000'001u);
    // Flate twice over, and PNG rows (one filter byte more per row), count the same rows.
    const std::string twice = xref_stream_file("/W [1 0 0]/Size 5000/Filter [/FlateDecode /Fl]",
                                               tp::deflate(tp::deflate(std::string(5000, '\0'))));
    EXPECT_EQ(xref_entry_count(twice, kNoLimit), 5000u);
    const std::string png = xref_stream_file(
        "/W [1 0 0]/Size 5000/Filter /FlateDecode/DecodeParms <</Predictor 12/Columns 1>>",
        tp::deflate(std::string(5000 * 2, '\0')));
    EXPECT_EQ(xref_entry_count(png, kNoLimit), 5000u);

    // A filter this reader doesn't decode: what the stream declares counts.
    EXPECT_EQ(xref_entry_count(xref_stream_file("/W [1 0 0]/Size 3/Filter /ASCIIHexDecode", "000000>"), kNoLimit), 3u);
    EXPECT_EQ(xref_entry_count(xref_stream_file("/W [1 0 0]/Size 9000000/Filter /RunLengthDecode", "\x81"), 1'000'000),
              1'000'001u);
    // Nothing readable: nothing counted (a reader rebuilds such a file from its objects).
    EXPECT_EQ(xref_entry_count("%PDF-1.4\nno cross-reference at all\n", kNoLimit), 0u);
}

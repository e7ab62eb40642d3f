#include "pdf/crypt.hpp"

#include <gtest/gtest.h>

#include "pdf/structure.hpp"
#include "pdf_builder.hpp"
#include "pdf_test_util.hpp"

using namespace plenk;
namespace tp = plenk::testpdf;

namespace {

const std::string kContent = "0.5 g 50 50 100 100 re f\n";

// A one-page drawing with a title, encrypted by qpdf with `options`.
std::optional<cos::CosFile> encrypted(const tp::TempDir& dir, const std::string& name, const std::string& options) {
    const auto plain = dir / (name + "-plain.pdf");
    tp::write_file(plain, tp::build(
                              {
                                  {1, "<</Type /Catalog/Pages 2 0 R>>", {}},
                                  {2, "<</Type /Pages/Kids [3 0 R]/Count 1>>", {}},
                                  {3, "<</Type /Page/Parent 2 0 R/MediaBox [0 0 612 792]/Contents 4 0 R>>", {}},
                                  {4, "<<>>", kContent},
                                  {5, "<</Title (Ground floor \\(east\\))/Author <FEFF0045>>>", {}},
                              },
                              {.trailer = "/Root 1 0 R/Info 5 0 R"}));
    const auto path = dir / (name + ".pdf");
    auto [status, out] = tp::run(fmt::format("qpdf --allow-weak-crypto {} '{}' '{}'", options, plain.string(),
                                             path.string()));
    EXPECT_EQ(status, 0) << out;
    auto file = cos::CosFile::open(path, true);
    EXPECT_TRUE(file);
    if (!file) return std::nullopt;
    return std::move(*file);
}

bool have_qpdf() { return tp::run("command -v qpdf").first == 0; }

}  // namespace

TEST(Security, ReadsAndWritesEveryStandardMethodWithoutAPassword) {
    if (!have_qpdf()) GTEST_SKIP() << "qpdf is not installed";
    struct Case {
        const char* name;
        std::string options;
        crypt::Security::Method method;
    };
    const Case cases[] = {
        {"rc4-40", "--encrypt '' owner 40 --", crypt::Security::Method::Rc4},
        {"rc4-128", "--encrypt '' owner 128 --use-aes=n --", crypt::Security::Method::Rc4},
        {"aes-128", "--object-streams=generate --encrypt '' owner 128 --use-aes=y --", crypt::Security::Method::Aes128},
        {"aes-256-r5", "--encrypt '' owner 256 --force-R5 --", crypt::Security::Method::Aes256},
        {"aes-256", "--object-streams=generate --encrypt '' owner 256 --", crypt::Security::Method::Aes256},
    };
    tp::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto file = encrypted(dir, c.name, c.options);
        ASSERT_TRUE(file);
        auto security = crypt::Security::open(*file);
        ASSERT_TRUE(security) << security.error();
        EXPECT_EQ((*security)->string_method(), c.method);
        EXPECT_EQ((*security)->stream_method(), c.method);

        // Strings read decrypted, also from object streams.
        const cos::CosFile reading = file->decrypted(*security);
        auto info = reading.resolve(*reading.trailer().find("Info"));
        ASSERT_TRUE(info && info->dict());
        EXPECT_EQ(info->dict()->find("Title")->as_str()->bytes, "Ground floor (east)");
        EXPECT_EQ(info->dict()->find("Author")->as_str()->bytes, std::string("\xFE\xFF\x00\x45", 4));
        // Stream data decrypts to the content it was.
        const auto leaves = structure::page_leaves(reading, 1);
        ASSERT_EQ(leaves.size(), 1u);
        ASSERT_TRUE(leaves[0].dict);
        const cos::Ref contents = *leaves[0].dict->find("Contents")->ref();
        auto stream = reading.get(contents.num);
        ASSERT_TRUE(stream && stream->stream());
        const cos::Stream& st = *stream->stream();
        const std::string data = (*security)->stream(contents.num, contents.gen, file->data()->span(st.start, st.end));
        auto decoded = cos::decode_content(st.dict, data, 1 << 20);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(*decoded, kContent);
        // So does the file's own reading of it, whole and a piece at a time (pieces of every size).
        EXPECT_TRUE(reading.encrypts(st));
        EXPECT_EQ(reading.clear_data(st), data);
        std::string pieced;
        EXPECT_TRUE(reading.clear_pieces(st, [&](std::string_view p) { pieced += p; }));
        EXPECT_EQ(pieced, data);
        const std::string stored(file->data()->span(st.start, st.end));
        for (const std::size_t size : {std::size_t{1}, std::size_t{7}, std::size_t{16}, std::size_t{33}}) {
            auto pieces = (*security)->stream_pieces(contents.num, contents.gen);
            std::string out;
            for (std::size_t at = 0; at < stored.size(); at += size) pieces->next(std::string_view(stored).substr(at, size), out);
            pieces->end(out);
            EXPECT_EQ(out, data) << size;
        }

        // What is written reads back, and an object's key is its own.
        for (const std::string& text : {std::string(), std::string("Hi"), std::string(40, 'x')}) {
            const std::string s = (*security)->encrypt_string(12, 0, text);
            EXPECT_EQ((*security)->string(12, 0, s), text);
            const std::string t = (*security)->encrypt_stream(12, 0, text);
            EXPECT_EQ((*security)->stream(12, 0, t), text);
            if (c.method != crypt::Security::Method::Aes256 && !text.empty()) {
                EXPECT_NE((*security)->string(13, 0, s), text);
            }
        }
    }
}

TEST(Security, FilesThatNeedAPasswordOrAnotherHandlerAreRefused) {
    if (!have_qpdf()) GTEST_SKIP() << "qpdf is not installed";
    tp::TempDir dir;
    // PDFium asks for the user password even where the owner password is empty; so does the handler.
    for (const char* options : {"--encrypt user owner 128 --use-aes=n --", "--encrypt user owner 256 --",
                                "--encrypt user '' 256 --allow-insecure --"}) {
        auto file = encrypted(dir, "both", options);
        ASSERT_TRUE(file);
        auto security = crypt::Security::open(*file);
        ASSERT_FALSE(security);
        EXPECT_EQ(security.error(), "it needs a password");
    }
    auto other = cos::CosFile::from_bytes(
        cos::FileBytes::own(tp::build({{1, "<</Type /Catalog/Pages 2 0 R>>", {}},
                                       {2, "<</Type /Pages/Kids []/Count 0>>", {}},
                                       {3, "<</Filter /Adobe.PubSec/V 4/R 4>>", {}}},
                                      {.trailer = "/Root 1 0 R/Encrypt 3 0 R"})),
        true);
    ASSERT_TRUE(other);
    auto security = crypt::Security::open(*other);
    ASSERT_FALSE(security);
    EXPECT_EQ(security.error(), "it uses a security handler other than the standard one");
}

TEST(Security, FindsTheKeyLengthWhereverVersion4GivesIt) {
    if (!have_qpdf()) GTEST_SKIP() << "qpdf is not installed";
    // Version 4 with RC4 gives the key's length in its crypt filter, in bytes as the standard handler writes it or in
    // bits; the file's own /Length (which version 4 doesn't use) may be missing, and so may both (128 bits).
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> edits;
    };
    const std::string file_length = "/Filter /Standard /Length 128 ";
    const std::string filter_length = "/CFM /V2 /Length 16 >>";
    const Case cases[] = {
        {"both", {}},
        {"filter only", {{file_length, "/Filter /Standard             "}}},
        {"filter in bits", {{file_length, "/Filter /Standard             "}, {filter_length, "/CFM /V2 /Length 128>>"}}},
        {"neither", {{file_length, "/Filter /Standard             "}, {filter_length, "/CFM /V2            >>"}}},
    };
    tp::TempDir dir;
    auto made = encrypted(dir, "v4", "--encrypt '' owner 128 --use-aes=n --force-V4 --");
    ASSERT_TRUE(made);
    const std::string bytes = tp::read_file(dir / "v4.pdf");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string edited = bytes;
        for (const auto& [from, to] : c.edits) {
            const auto at = edited.find(from);
            ASSERT_NE(at, std::string::npos) << from;
            edited.replace(at, from.size(), to);
        }
        auto file = cos::CosFile::from_bytes(cos::FileBytes::own(edited), true);
        ASSERT_TRUE(file);
        auto security = crypt::Security::open(*file);
        ASSERT_TRUE(security) << security.error();
        EXPECT_EQ((*security)->stream_method(), crypt::Security::Method::Rc4);
        const cos::CosFile reading = file->decrypted(*security);
        auto info = reading.resolve(*reading.trailer().find("Info"));
        ASSERT_TRUE(info && info->dict());
        EXPECT_EQ(info->dict()->find("Title")->as_str()->bytes, "Ground floor (east)");
    }
}

// Version 4 with RC4 and a 40-bit key whose objects' keys are made from the key extended to 16 bytes with zero bytes
// (as some form-filling applications write, and the most used reader reads): the user password's check value is of
// the key as it is, the objects open only with the key extended. One whose objects' keys are made from the key as it
// is keeps it so.
TEST(Security, ExtendsAShortVersion4KeyWhereTheFileOpensOnlySo) {
    struct Case {
        const char* file;
        std::size_t key;
    };
    for (const auto& [name, key] : {Case{"locked/open-rc4-40-v4-extended.pdf", 16}, Case{"locked/open-rc4-40-v4.pdf", 5},
                                    Case{"locked/open-rc4-40-v4-linearized.pdf", 5}}) {
        SCOPED_TRACE(name);
        auto file = cos::CosFile::open(plenk::testing::fixture(name), true);
        ASSERT_TRUE(file);
        auto security = crypt::Security::open(*file);
        ASSERT_TRUE(security) << security.error();
        EXPECT_EQ((*security)->key().size(), key);
        // Its page tree (kept in object streams) reads through the key: the drawing set's six sheets.
        const cos::CosFile reading = file->decrypted(*security);
        const auto leaves = structure::page_leaves(reading, 10);
        ASSERT_EQ(leaves.size(), 6u);
        for (const auto& leaf : leaves) EXPECT_TRUE(leaf.real_page);
        auto first = reading.resolve(*leaves[0].dict->find("Contents"));
        ASSERT_TRUE(first && first->stream());
        auto data = reading.clear_data(*first->stream());
        ASSERT_TRUE(data);
        EXPECT_TRUE(cos::decode_content(first->stream()->dict, *data, 1 << 24));
    }
}

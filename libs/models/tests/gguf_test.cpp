/*
 * Checks gguf::read_meta against headers whose bytes the tests choose themselves. GgufWriter
 * gathers and counts the key/value pairs, write() puts the header in front of them in a temporary
 * folder, and the values read back are compared with what went in. Damaged headers are joined by
 * hand instead, because their counts and lengths have to disagree with the bytes that follow. The
 * remaining tests cover paths that are not regular files and a model far larger than its header.
 */
#include "models/gguf.hpp"

#include "fixtures.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>

namespace plenk::models {
namespace {

using test::GgufWriter;
using test::TempDir;

// The explicit length keeps zero bytes inside the content. The temporary stream closes at the end
// of the statement, so the file is complete before a test reads it.
void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Unsigned integers must come back as 64-bit unsigned, signed ones as 64-bit signed and both float
// widths as double. The file is written as version 2, while the other well-formed files here use
// the default 3, so both accepted versions are read.
TEST(GgufReader, ReadsEveryValueTypeWidened) {
    TempDir dir;
    GgufWriter w;
    w.key("u8", 0).u8(200);
    w.key("i8", 1).u8(0xFF);
    // Little-endian order: the bytes 34 12 are read as 0x1234, and FE FF in the next pair as -2.
    w.key("u16", 2).raw(std::string("\x34\x12", 2));
    w.key("i16", 3).raw(std::string("\xFE\xFF", 2));
    w.kv_u32("u32", 4000000000u).kv_i32("i32", -5).kv_f32("f32", 1.5f).kv_bool("bool", true);
    // A bool byte need not be 0 or 1: 7 must read as true.
    w.key("bool2", 7).u8(7);
    // The byte FF is never valid in UTF-8, so the reader has to put U+FFFD, the bytes EF BF BD, in
    // its place.
    w.kv_str("str", "plan \xFF");
    w.key("u64", 10).u64(1ULL << 40);
    w.key("i64", 11).u64(static_cast<std::uint64_t>(-7LL));
    // The length of 8 is needed because the literal begins with zeros and would otherwise end at
    // once. The bytes form 0x3FF8000000000000, which is 1.5 as a double.
    w.key("f64", 12).raw(std::string("\0\0\0\0\0\0\xF8\x3F", 8));
    w.kv_i32s("ints", {1, -2, 3});
    w.kv_strs("names", {"a", "bb", "ccc"});
    // An outer array of two arrays: the first holds one u32, the second one string. Only the outer
    // length, 2, is reported, in the same form as for string arrays.
    w.key("nested", 9).u32(9).u64(2);
    w.u32(4).u64(1).u32(9);
    w.u32(8).u64(1).str("x");
    w.write(dir / "m.gguf", 2);

    auto meta = gguf::read_meta(dir / "m.gguf");
    ASSERT_TRUE(meta) << meta.error().text();
    EXPECT_EQ(meta->version, 2u);
    EXPECT_EQ(meta->tensor_count, 0u);
    const auto& m = meta->metadata;
    EXPECT_EQ(m.at("u8"), Value{std::uint64_t{200}});
    EXPECT_EQ(m.at("i8"), Value{std::int64_t{-1}});
    EXPECT_EQ(m.at("u16"), Value{std::uint64_t{0x1234}});
    EXPECT_EQ(m.at("i16"), Value{std::int64_t{-2}});
    EXPECT_EQ(m.at("u32"), Value{std::uint64_t{4000000000u}});
    EXPECT_EQ(m.at("i32"), Value{std::int64_t{-5}});
    EXPECT_EQ(m.at("f32"), Value{1.5});
    EXPECT_EQ(m.at("bool"), Value{true});
    EXPECT_EQ(m.at("bool2"), Value{true});
    EXPECT_EQ(m.at("str"), Value{std::string("plan \xEF\xBF\xBD")});
    EXPECT_EQ(m.at("u64"), Value{std::uint64_t{1} << 40});
    EXPECT_EQ(m.at("i64"), Value{std::int64_t{-7}});
    EXPECT_EQ(m.at("f64"), Value{1.5});
    EXPECT_EQ(m.at("ints"), (Value{Value::Array{Value{std::int64_t{1}}, Value{std::int64_t{-2}}, Value{std::int64_t{3}}}}));
    EXPECT_EQ(m.at("names"), Value{Value::ArrayLen{3}});
    EXPECT_EQ(m.at("nested"), Value{Value::ArrayLen{2}});
}

TEST(GgufReader, LaterDuplicateKeyWinsAndLargeStringArraysAreOnlyCounted) {
    TempDir dir;
    GgufWriter w;
    w.kv_u32("k", 1).kv_u32("k", 2);
    w.kv_strs("tokenizer.ggml.tokens", std::vector<std::string>(262144, "t"));
    w.write(dir / "m.gguf");
    auto meta = gguf::read_meta(dir / "m.gguf");
    ASSERT_TRUE(meta) << meta.error().text();
    EXPECT_EQ(meta->metadata.at("k"), Value{std::uint64_t{2}});
    EXPECT_EQ(meta->metadata.at("tokenizer.ggml.tokens"), Value{Value::ArrayLen{262144}});
}

// Lookups put the value of general.architecture and a dot in front of the name, so "block_count"
// finds "gemma3.block_count". A signed value is accepted when it is not negative; a float is
// refused even when it is whole, like 10000.
TEST(GgufReader, ArchitectureKeys) {
    TempDir dir;
    GgufWriter w;
    w.kv_str("general.architecture", "gemma3")
        .kv_u32("gemma3.block_count", 4)
        .kv_f32("gemma3.rope.freq_base", 10000.f)
        .kv_i32("gemma3.negative", -1)
        .kv_i32("gemma3.attention.head_count", 8)
        .kv_i32s("gemma3.attention.head_count_kv", {4, -1, 2});
    w.write(dir / "m.gguf");
    auto meta = gguf::read_meta(dir / "m.gguf");
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->arch_u64("block_count"), 4u);
    EXPECT_EQ(meta->arch_u64("attention.head_count"), 8u);
    EXPECT_EQ(meta->arch_u64("rope.freq_base"), std::nullopt);
    EXPECT_EQ(meta->arch_u64("negative"), std::nullopt);
    EXPECT_EQ(meta->arch_u64("missing"), std::nullopt);
    EXPECT_EQ(meta->arch_per_layer("block_count", 3), (std::vector<std::uint64_t>{4, 4, 4}));
    // A single number is repeated for each layer, but an array is returned without its negative
    // entries: {4, -1, 2} becomes {4, 2}. The result can therefore be shorter than the layer count
    // asked for, and its positions need not match the layers.
    EXPECT_EQ(meta->arch_per_layer("attention.head_count_kv", 3), (std::vector<std::uint64_t>{4, 2}));
    EXPECT_EQ(meta->arch_per_layer("negative", 3), std::nullopt);

    // With no general.architecture there is no prefix to build, so the key is not found although
    // the file holds llama.block_count.
    GgufWriter no_arch;
    no_arch.kv_u32("llama.block_count", 4);
    no_arch.write(dir / "n.gguf");
    auto bare = gguf::read_meta(dir / "n.gguf");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->arch_u64("block_count"), std::nullopt);
    EXPECT_EQ(bare->arch_per_layer("block_count", 2), std::nullopt);
}

// Damaged and hostile headers: each gives its error, never a crash or a huge allocation.
TEST(GgufReader, BrokenHeadersGiveTheirErrors) {
    // Writes the pair count it is told, whatever follows, which GgufWriter::header() would not do
    // by itself. The fixed part is 4 + 4 + 8 + 8 = 24 bytes.
    const auto header = [](std::uint32_t version, std::uint64_t pairs) {
        GgufWriter h;
        h.raw("GGUF").u32(version).u64(0).u64(pairs);
        return h.body();
    };
    const auto pair = [&](const std::function<void(GgufWriter&)>& value) {
        GgufWriter w;
        value(w);
        return header(3, 1) + w.body();
    };
    // The 100 array headers and the innermost u32 array make 101 levels. Nothing is cut short, so
    // only a limit on depth can refuse this file.
    std::string deep = header(3, 1);
    {
        GgufWriter w;
        w.str("deep").u32(9);
        for (int i = 0; i < 100; ++i) w.u32(9).u64(1);
        w.u32(4).u64(1).u32(1);
        deep += w.body();
    }
    struct Case {
        const char* name;
        std::string bytes;
        std::string error;
    };
    // Lengths and counts must be checked against the file before memory is reserved. The array of
    // 2^61 eight-byte values also tests the arithmetic, since 2^61 * 8 is 2^64 and wraps to 0 in
    // 64 bits. The "other magic" text becomes a string of five bytes, as its conversion stops at
    // the first zero, so the magic has to be judged before a whole version is read.
    const std::vector<Case> cases{
        {"empty file", "", "io: failed to fill whole buffer"},
        {"other magic", "GGML\x03\0\0\0", "not a GGUF file"},
        {"version 1", header(1, 0), "unsupported GGUF version 1"},
        {"version 4", header(4, 0), "unsupported GGUF version 4"},
        {"type 13", pair([](GgufWriter& w) { w.str("k").u32(13); }), "bad value type 13"},
        {"array of type 13", pair([](GgufWriter& w) { w.str("k").u32(9).u32(13).u64(1).u8(0); }), "bad value type 13"},
        {"cut in a key", header(3, 1) + std::string("\x05\0\0\0\0\0\0\0ab", 10), "io: failed to fill whole buffer"},
        {"cut in a value", pair([](GgufWriter& w) { w.str("k").u32(10).u32(1); }), "io: failed to fill whole buffer"},
        {"more pairs than bytes", header(3, 1ULL << 60), "io: failed to fill whole buffer"},
        {"string longer than the file", pair([](GgufWriter& w) { w.str("k").u32(8).u64(~0ULL); }),
         "io: failed to fill whole buffer"},
        {"key longer than the file", header(3, 1) + std::string("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x7F", 8),
         "io: failed to fill whole buffer"},
        {"array longer than the file", pair([](GgufWriter& w) { w.str("k").u32(9).u32(12).u64(1ULL << 61); }),
         "io: failed to fill whole buffer"},
        {"string array longer than the file", pair([](GgufWriter& w) { w.str("k").u32(9).u32(8).u64(1ULL << 40); }),
         "io: failed to fill whole buffer"},
        {"strings in an array longer than the file",
         pair([](GgufWriter& w) { w.str("k").u32(9).u32(8).u64(1).u64(1ULL << 50); }), "io: failed to fill whole buffer"},
        {"arrays nested deeply", deep, "io: arrays nested too deeply"},
    };
    TempDir dir;
    // One path serves all cases, since opening the stream truncates what the previous case left.
    for (const auto& c : cases) {
        write_bytes(dir / "bad.gguf", c.bytes);
        auto meta = gguf::read_meta(dir / "bad.gguf");
        ASSERT_FALSE(meta) << c.name;
        EXPECT_EQ(meta.error().text(), c.error) << c.name;
    }
}

// The element type matters only once there is an element to read: type 77 with count 0 passes,
// while type 13 with count 1 is an error in the table above. The result is an empty Array, not an
// ArrayLen of 0.
TEST(GgufReader, EmptyArrayOfUnknownTypeReadsAsEmptyArray) {
    TempDir dir;
    GgufWriter w;
    w.key("k", 9).u32(77).u64(0);
    w.write(dir / "m.gguf");
    auto meta = gguf::read_meta(dir / "m.gguf");
    ASSERT_TRUE(meta) << meta.error().text();
    EXPECT_EQ(meta->metadata.at("k"), Value{Value::Array{}});
}

TEST(GgufReader, MissingFileAndFolderAreIoErrors) {
    TempDir dir;
    auto missing = gguf::read_meta(dir / "none.gguf");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, GgufError::Kind::Io);
    EXPECT_EQ(missing.error().text(), "io: No such file or directory (os error 2)");
    auto folder = gguf::read_meta(dir.path());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().kind, GgufError::Kind::Io);
    // A named pipe with no writer gives an error at once instead of waiting.
    ASSERT_EQ(::mkfifo((dir / "pipe.gguf").c_str(), 0600), 0);
    // A plain blocking open for reading would wait for a writer here and hang the test instead of
    // failing it.
    auto pipe = gguf::read_meta(dir / "pipe.gguf");
    ASSERT_FALSE(pipe);
    EXPECT_EQ(pipe.error().text(), "io: not a regular file");
}

// 4 << 30 is 2^32 bytes, one more than 32 bits can hold, so a size kept in 32 bits would come out
// as 0. The file is sparse and takes little disk space.
TEST(GgufReader, ReadsOnlyTheHeaderOfALargeModel) {
    TempDir dir;
    test::write_sized_model(dir / "big.gguf", 4ULL << 30, "qwen3");
    auto meta = gguf::read_meta(dir / "big.gguf");
    ASSERT_TRUE(meta) << meta.error().text();
    EXPECT_EQ(*meta->find("general.architecture")->str(), "qwen3");
}

}  // namespace
}  // namespace plenk::models

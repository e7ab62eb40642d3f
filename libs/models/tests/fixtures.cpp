/*
 * Supplies the model tests with environment changes that undo themselves, GGUF files of chosen
 * content and a tiny model that llama.cpp can run. GgufWriter collects key/value pairs in a buffer
 * and counts them; the count goes into the header, which is put together only when the bytes are
 * asked for. For the tiny model, the tokenizer pairs are copied from a vocabulary file, then the
 * tensor table and the tensor data are added in one shared order. The llama.cpp files are looked
 * up in a folder fixed at build time and may be absent.
 */
#include "plenk_build_paths.hpp"
#include "fixtures.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace plenk::models::test {

namespace fs = std::filesystem;

// Copies the old value before changing it, since setenv may invalidate the pointer that getenv
// returned. An unset variable leaves old_ empty, which is not the same as one set to an empty
// text.
ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
}

// Removes a variable that did not exist before instead of leaving it empty. Nested changes of one
// name come out right because scopes end in reverse order.
ScopedEnv::~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
}

// A file that can't be opened reads as an empty string, without an error.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Appends without touching the pair count, so pairs added this way must be counted through
// add_pairs.
GgufWriter& GgufWriter::raw(std::string_view bytes) {
    body_.append(bytes);
    return *this;
}
GgufWriter& GgufWriter::u8(std::uint8_t v) { return raw(std::string_view(reinterpret_cast<const char*>(&v), 1)); }
// Numbers are copied in the machine's own byte order, which has to be little-endian for the usual
// GGUF layout.
GgufWriter& GgufWriter::u32(std::uint32_t v) { return raw(std::string_view(reinterpret_cast<const char*>(&v), 4)); }
GgufWriter& GgufWriter::u64(std::uint64_t v) { return raw(std::string_view(reinterpret_cast<const char*>(&v), 8)); }
GgufWriter& GgufWriter::i32(std::int32_t v) { return raw(std::string_view(reinterpret_cast<const char*>(&v), 4)); }
GgufWriter& GgufWriter::f32(float v) { return raw(std::string_view(reinterpret_cast<const char*>(&v), 4)); }
// A length of 8 bytes, then the text without a terminator: "abc" takes 11 bytes.
GgufWriter& GgufWriter::str(std::string_view s) { return u64(s.size()).raw(s); }

// Starts a pair and counts it, so exactly one value of the given type has to follow. A key without
// its value would shift whatever a reader takes next.
GgufWriter& GgufWriter::key(std::string_view k, std::uint32_t type) {
    ++pairs_;
    return str(k).u32(type);
}
GgufWriter& GgufWriter::kv_str(std::string_view k, std::string_view v) { return key(k, 8).str(v); }
GgufWriter& GgufWriter::kv_u32(std::string_view k, std::uint32_t v) { return key(k, 4).u32(v); }
GgufWriter& GgufWriter::kv_i32(std::string_view k, std::int32_t v) { return key(k, 5).i32(v); }
GgufWriter& GgufWriter::kv_f32(std::string_view k, float v) { return key(k, 6).f32(v); }
GgufWriter& GgufWriter::kv_bool(std::string_view k, bool v) { return key(k, 7).u8(v ? 1 : 0); }
GgufWriter& GgufWriter::kv_i32s(std::string_view k, const std::vector<std::int32_t>& v) {
    // An array is type 9, then the element type, the count and the bare elements. Two numbers take
    // 4 + 4 + 8 + 8 = 24 bytes after the key.
    key(k, 9).u32(5).u64(v.size());
    for (auto x : v) i32(x);
    return *this;
}
GgufWriter& GgufWriter::kv_bools(std::string_view k, const std::vector<bool>& v) {
    key(k, 9).u32(7).u64(v.size());
    // Each bool takes a full byte. The vector<bool> packs its bits, so it can't be copied as a
    // block.
    for (bool x : v) u8(x ? 1 : 0);
    return *this;
}
GgufWriter& GgufWriter::kv_strs(std::string_view k, const std::vector<std::string>& v) {
    key(k, 9).u32(8).u64(v.size());
    for (const auto& s : v) str(s);
    return *this;
}

// Builds the first 24 bytes in a separate writer and puts them before the pairs. The writer itself
// stays unchanged, so it can take more pairs and be asked again.
std::string GgufWriter::header(std::uint32_t version, std::uint64_t tensors) const {
    GgufWriter h;
    h.raw("GGUF").u32(version).u64(tensors).u64(pairs_);
    return h.body_ + body_;
}

void GgufWriter::write(const fs::path& path, std::uint32_t version) const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const std::string bytes = header(version);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void write_header(const fs::path& path, std::string_view architecture, std::string_view name) {
    GgufWriter w;
    w.kv_str("general.architecture", architecture);
    if (!name.empty()) w.kv_str("general.name", name);
    w.write(path);
}

// Growing the file fills it with zeros after a valid header, which gives a model of any size
// without writing its weights. A size below that of the header would cut the header off.
void write_sized_model(const fs::path& path, std::uint64_t size, std::string_view architecture) {
    write_header(path, architecture);
    fs::resize_file(path, size);
}

namespace {

std::optional<fs::path> in_llama_dir(const char* name) {
    const fs::path dir = PLENK_LLAMA_DIR;
    if (dir.empty()) return std::nullopt;
    // With the error code, an unreadable or absent path counts as no file instead of throwing.
    std::error_code ec;
    if (!fs::is_regular_file(dir / name, ec)) return std::nullopt;
    return dir / name;
}

// What the tiny model takes of a vocabulary file: the raw bytes of its tokenizer's key/value pairs and their count,
// how many tokens it has, the ids of the token texts asked for (in the order asked; a text the vocabulary lacks is
// an error) and the end-of-text token's id.
struct Vocabulary {
    std::string bytes;
    std::uint64_t count = 0;
    std::uint64_t tokens = 0;
    std::vector<std::uint32_t> ids;
    std::uint32_t eos = 0;
};

// Walks the key/value pairs with one cursor, o, which the small readers below advance as they go.
// Tensor data after the pairs is not looked at. The order of the calls is therefore the file
// format: an extra or missing read would misplace all that follow.
Vocabulary read_vocabulary(const std::string& file, const std::vector<std::string>& texts) {
    std::size_t o = 0;
    // Reserves the next n bytes and returns where they begin, or throws if the file is too short.
    const auto take = [&](std::size_t n) {
        if (o + n > file.size()) throw std::runtime_error("vocabulary file ends early");
        const std::size_t at = o;
        o += n;
        return at;
    };
    const auto u32 = [&] { std::uint32_t v; std::memcpy(&v, file.data() + take(4), 4); return v; };
    const auto u64 = [&] { std::uint64_t v; std::memcpy(&v, file.data() + take(8), 8); return v; };
    // The length must be read first, as that moves the cursor to the text. The view points into
    // the file's bytes and is valid as long as they are.
    const auto text = [&] { const std::uint64_t n = u64(); return std::string_view(file).substr(take(n), n); };
    std::function<void(std::uint32_t)> skip = [&](std::uint32_t type) {
        // Bytes per value, indexed by type. The entries for 8 and 9 are not used, because texts
        // and arrays carry their own lengths and are handled before the lookup.
        static constexpr std::size_t widths[] = {1, 1, 2, 2, 4, 4, 4, 1, 0, 0, 8, 8, 8};
        if (type == 8) take(u64());
        else if (type == 9) {
            // Elements are skipped one at a time through the same function, so arrays of texts and
            // of arrays work too.
            const std::uint32_t elem = u32();
            const std::uint64_t n = u64();
            for (std::uint64_t i = 0; i < n; ++i) skip(elem);
        } else if (type < 13) take(widths[type]);
        else throw std::runtime_error("unknown value type in the vocabulary file");
    };
    // Magic, version and tensor count, 16 bytes that are passed over unchecked.
    take(4 + 4 + 8);
    const std::uint64_t pairs = u64();
    Vocabulary out;
    // UINT32_MAX marks a text not found yet. The end-of-text token has a flag of its own, because
    // 0 is a possible id.
    out.ids.assign(texts.size(), UINT32_MAX);
    bool eos = false;
    for (std::uint64_t i = 0; i < pairs; ++i) {
        const std::size_t start = o;
        const std::string key(text());
        const std::uint32_t type = u32();
        if (key == "tokenizer.ggml.tokens" && type == 9) {
            if (u32() != 8) throw std::runtime_error("the vocabulary's tokens are not texts");
            out.tokens = u64();
            // A token's id is its place in the list. If a text occurs twice, the later id is kept.
            for (std::uint32_t id = 0; id < out.tokens; ++id) {
                const std::string_view token = text();
                for (std::size_t k = 0; k < texts.size(); ++k)
                    if (token == texts[k]) out.ids[k] = id;
            }
        } else if (key == "tokenizer.ggml.eos_token_id" && (type == 4 || type == 5)) {
            // Types 4 and 5 are both 4 bytes wide, so one read serves for either.
            out.eos = u32();
            eos = true;
        } else {
            skip(type);
        }
        if (key.starts_with("tokenizer.")) {
            // Each branch above has left the cursor just past the value, so start to o is the
            // whole pair: key, type and value. It is copied unchanged, and the pairs of other
            // groups are left out because the tiny model writes its own.
            out.bytes.append(file, start, o - start);
            ++out.count;
        }
    }
    for (const auto id : out.ids)
        if (id == UINT32_MAX) throw std::runtime_error("the vocabulary lacks a token of the tiny model's reply");
    if (!eos) throw std::runtime_error("the vocabulary names no end-of-text token");
    return out;
}

}  // namespace

std::optional<fs::path> llama_vocab() { return in_llama_dir("ggml-vocab-llama-spm.gguf"); }
std::optional<fs::path> llama_server() { return in_llama_dir("llama-server"); }

// Writes a complete model: header, pairs, tensor table, then the data. A vocabulary that lacks a
// needed token throws before the target file is opened, so an existing file is not emptied.
void write_tiny_model(const fs::path& path, const fs::path& vocab) {
    constexpr std::uint64_t embd = 64, ff = 128, layers = 2;
    // The reply, one token after the other, then the end of the text.
    const Vocabulary v = read_vocabulary(read_file(vocab), {"\u2581Hello", "\u2581world"});
    const std::uint64_t vocab_size = v.tokens;

    GgufWriter w;
    w.kv_str("general.architecture", "llama")
        .kv_str("general.name", "Plenk tiny test model")
        .kv_u32("general.alignment", 32)
        .kv_u32("llama.context_length", 4096)
        .kv_u32("llama.embedding_length", embd)
        .kv_u32("llama.block_count", layers)
        .kv_u32("llama.feed_forward_length", ff)
        .kv_u32("llama.attention.head_count", 2)
        .kv_u32("llama.attention.head_count_kv", 2)
        .kv_u32("llama.rope.dimension_count", embd / 2)
        .kv_f32("llama.attention.layer_norm_rms_epsilon", 1e-5f)
        .kv_str("tokenizer.chat_template",
                "{% for m in messages %}<|im_start|>{{ m['role'] }}\n{{ m['content'] }}<|im_end|>\n{% endfor %}"
                "{% if add_generation_prompt %}<|im_start|>assistant\n{% endif %}");
    // The copied pairs went in as raw bytes, so their count is added by hand. Without it the
    // header would announce too few pairs and a reader would take the rest for the tensor table.
    w.raw(v.bytes).add_pairs(v.count);

    // The layers' outputs are zero, so that what the last position holds after them is its token's embedding: every
    // token but those of the reply is embedded along the first axis, the reply's k-th token along axis k + 1. The
    // output weights give each axis one token by a wide margin: whatever the prompt, the reply's first token, each
    // token of the reply the next one, its last the end of the text. A short reply, the same every time, is cheap on
    // any machine; the other weights are random, so the server still does all of a model's work.
    std::vector<std::uint32_t> chain = v.ids;
    // The chain is one longer than the reply: Hello, world, end of text. Axis 0 leads to Hello,
    // Hello sits on axis 1 which leads to world, and world sits on axis 2 which leads to the end.
    chain.push_back(v.eos);
    const auto embedding = [&](std::vector<float>& values) {
        std::fill(values.begin(), values.end(), 0.0f);
        for (std::uint64_t t = 0; t < vocab_size; ++t) values[t * embd] = 1.0f;
        for (std::size_t k = 0; k < v.ids.size(); ++k) {
            // The reply's tokens have to leave axis 0, or they would lead back to the first word
            // as well.
            values[v.ids[k] * embd] = 0.0f;
            values[v.ids[k] * embd + k + 1] = 1.0f;
        }
    };
    const auto output = [&](std::vector<float>& values) {
        std::fill(values.begin(), values.end(), 0.0f);
        // A vector with a single 1 among 64 values has a root mean square of 1/8, so the output
        // norm scales it to about 8. Times 8, the wanted token scores about 64 and the others 0.
        for (std::size_t k = 0; k < chain.size(); ++k) values[chain[k] * embd + k] = 8.0f;
    };
    enum class Fill { Random, One, Zero, Embedding, Output };
    struct Tensor {
        std::string name;
        std::vector<std::uint64_t> dims;
        Fill fill;
    };
    // The order of this list is the order in the file. The table and the data are both written
    // from it and have to agree.
    std::vector<Tensor> tensors{{"token_embd.weight", {embd, vocab_size}, Fill::Embedding},
                                {"output_norm.weight", {embd}, Fill::One},
                                {"output.weight", {embd, vocab_size}, Fill::Output}};
    for (std::uint64_t i = 0; i < layers; ++i) {
        const std::string b = "blk." + std::to_string(i) + ".";
        tensors.push_back({b + "attn_norm.weight", {embd}, Fill::One});
        for (const char* n : {"attn_q", "attn_k", "attn_v"})
            tensors.push_back({b + n + ".weight", {embd, embd}, Fill::Random});
        // This matrix and ffn_down are the last step of their blocks, so with zeros in them the
        // blocks add nothing to the embedding that passes by.
        tensors.push_back({b + "attn_output.weight", {embd, embd}, Fill::Zero});
        tensors.push_back({b + "ffn_norm.weight", {embd}, Fill::One});
        tensors.push_back({b + "ffn_gate.weight", {embd, ff}, Fill::Random});
        tensors.push_back({b + "ffn_up.weight", {embd, ff}, Fill::Random});
        tensors.push_back({b + "ffn_down.weight", {ff, embd}, Fill::Zero});
    }
    // Rounds up to a multiple of 32, the alignment stated in the header: 33 becomes 64, and 32
    // stays 32.
    const auto padded = [](std::uint64_t n) { return (n + 31) / 32 * 32; };
    GgufWriter info;
    std::uint64_t offset = 0;
    for (const auto& t : tensors) {
        info.str(t.name).u32(static_cast<std::uint32_t>(t.dims.size()));
        std::uint64_t elements = 1;
        for (auto d : t.dims) info.u64(d), elements *= d;
        // The offset counts from the start of the tensor data, not of the file, so the table can
        // be written before its own length is known.
        info.u32(0).u64(offset);  // F32
        offset = padded(offset + elements * 4);
    }
    std::string bytes = w.header(3, tensors.size()) + info.body();
    // The data has to begin on an aligned position, since readers round up the end of the table to
    // find it.
    bytes.resize(padded(bytes.size()), '\0');

    // One generator with a fixed seed runs through the random tensors in turn, so the weights do
    // not change between runs of the same build.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> weight(-0.08f, 0.08f);
    for (const auto& t : tensors) {
        std::uint64_t elements = 1;
        for (auto d : t.dims) elements *= d;
        std::vector<float> values(elements);
        switch (t.fill) {
            case Fill::Random: for (auto& x : values) x = weight(rng); break;
            case Fill::One: std::fill(values.begin(), values.end(), 1.0f); break;
            case Fill::Zero: std::fill(values.begin(), values.end(), 0.0f); break;
            case Fill::Embedding: embedding(values); break;
            case Fill::Output: output(values); break;
        }
        bytes.append(reinterpret_cast<const char*>(values.data()), values.size() * 4);
        // The same padding as in the offset sum above, so each tensor lands where the table says.
        bytes.resize(padded(bytes.size()), '\0');
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace plenk::models::test

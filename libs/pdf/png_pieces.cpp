#include "pdf/png_pieces.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <queue>
#include <utility>

#include <fmt/format.h>
#include <zlib.h>

#include "pdf/bands.hpp"

namespace plenk::png_pieces {
namespace {

// Raw (filtered) bytes per piece, and tokens per Huffman block.
constexpr std::size_t kPieceBytes = std::size_t{1} << 20;
constexpr std::size_t kBlockTokens = std::size_t{1} << 17;
constexpr std::size_t kMaxMatch = 258;

// Literal/length symbol of every match length 3..258, with its extra bits.
struct LengthCode {
    std::uint16_t symbol = 0;
    std::uint8_t extra_bits = 0;
    std::uint16_t extra = 0;
};
const std::array<LengthCode, kMaxMatch + 1>& length_codes() {
    static const auto table = [] {
        constexpr std::array<std::uint16_t, 29> base{3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                                     31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
        constexpr std::array<std::uint8_t, 29> bits{0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                    2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
        std::array<LengthCode, kMaxMatch + 1> t{};
        for (std::size_t c = 0; c < base.size(); ++c) {
            const std::size_t last = c + 1 < base.size() ? base[c + 1] : kMaxMatch + 1;
            for (std::size_t len = base[c]; len < last && len <= kMaxMatch; ++len)
                t[len] = {static_cast<std::uint16_t>(257 + c), bits[c], static_cast<std::uint16_t>(len - base[c])};
        }
        t[kMaxMatch] = {285, 0, 0};
        return t;
    }();
    return table;
}

// Matches look one byte back (a run of one byte) or one pixel back (a run of one colour difference).
constexpr std::uint32_t kMatch = 0x80000000u;
constexpr std::uint32_t kByteBack = 0;   // distance code of distance 1
constexpr std::uint32_t kPixelBack = 3;  // distance code of distance 4

// Length of the match at `i` with the bytes `d` back, at most `limit`.
std::size_t match_length(const std::uint8_t* p, std::size_t i, std::size_t limit, std::size_t d) {
    std::size_t k = 0;
    for (; k + 8 <= limit; k += 8) {
        std::uint64_t a, b;
        std::memcpy(&a, p + i + k, 8);
        std::memcpy(&b, p + i + k - d, 8);
        if (const std::uint64_t x = a ^ b; x != 0) return k + static_cast<std::size_t>(std::countr_zero(x)) / 8;
    }
    while (k < limit && p[i + k] == p[i + k - d]) ++k;
    return k;
}

// Code lengths of at most `limit` bits for the symbols with a frequency, forming a complete prefix code when two
// or more symbols have one.
void code_lengths(const std::uint32_t* freq, int n, int limit, std::uint8_t* len) {
    std::fill(len, len + n, 0);
    std::vector<int> used;
    for (int s = 0; s < n; ++s)
        if (freq[s] > 0) used.push_back(s);
    if (used.empty()) return;
    if (used.size() == 1) {
        len[used[0]] = 1;
        return;
    }
    // Huffman's tree: leaves first, then the joined nodes.
    const int leaves = static_cast<int>(used.size());
    std::vector<int> parent(static_cast<std::size_t>(2 * leaves - 1), -1);
    using Node = std::pair<std::uint64_t, int>;
    std::priority_queue<Node, std::vector<Node>, std::greater<>> heap;
    for (int i = 0; i < leaves; ++i) heap.push({freq[used[static_cast<std::size_t>(i)]], i});
    for (int next = leaves; heap.size() > 1; ++next) {
        const Node a = heap.top();
        heap.pop();
        const Node b = heap.top();
        heap.pop();
        parent[static_cast<std::size_t>(a.second)] = parent[static_cast<std::size_t>(b.second)] = next;
        heap.push({a.first + b.first, next});
    }
    std::vector<int> depth(parent.size(), 0);
    for (int i = static_cast<int>(parent.size()) - 2; i >= 0; --i)
        depth[static_cast<std::size_t>(i)] = depth[static_cast<std::size_t>(parent[static_cast<std::size_t>(i)])] + 1;
    for (int i = 0; i < leaves; ++i)
        len[used[static_cast<std::size_t>(i)]] =
            static_cast<std::uint8_t>(std::min(depth[static_cast<std::size_t>(i)], limit));

    // Within the limit the code may be over-full: lengthen the longest codes that can grow, least frequent first;
    // then fill what is left by shortening the longest codes, most frequent first.
    const std::uint64_t full = std::uint64_t{1} << limit;
    auto room = [&](int l) { return std::uint64_t{1} << (limit - l); };
    std::uint64_t kraft = 0;
    for (int s : used) kraft += room(len[s]);
    while (kraft > full) {
        int pick = -1;
        for (int s : used)
            if (len[s] < limit && (pick < 0 || len[s] > len[pick] || (len[s] == len[pick] && freq[s] < freq[pick])))
                pick = s;
        kraft -= room(len[pick] + 1);
        ++len[pick];
    }
    while (kraft < full) {
        int pick = -1;
        for (int s : used)
            if (len[s] > 1 && kraft + room(len[s]) <= full &&
                (pick < 0 || len[s] > len[pick] || (len[s] == len[pick] && freq[s] > freq[pick])))
                pick = s;
        if (pick < 0) break;
        kraft += room(len[pick]);
        --len[pick];
    }
}

// Canonical codes of the lengths, bit-reversed as deflate writes them.
void canonical_codes(const std::uint8_t* len, int n, std::uint16_t* code) {
    std::array<std::uint16_t, 16> count{}, next{};
    for (int s = 0; s < n; ++s) ++count[len[s]];
    count[0] = 0;
    for (int bits = 1, c = 0; bits < 16; ++bits) {
        c = (c + count[static_cast<std::size_t>(bits - 1)]) << 1;
        next[static_cast<std::size_t>(bits)] = static_cast<std::uint16_t>(c);
    }
    for (int s = 0; s < n; ++s) {
        const int l = len[s];
        if (l == 0) continue;
        std::uint32_t c = next[static_cast<std::size_t>(l)]++, r = 0;
        for (int b = 0; b < l; ++b, c >>= 1) r = (r << 1) | (c & 1);
        code[s] = static_cast<std::uint16_t>(r);
    }
}

// Bits written least significant first, as deflate packs them, appended to `out` (whose size is set right by
// `align`).
class BitWriter {
public:
    explicit BitWriter(std::vector<std::uint8_t>& out) : out_(out), size_(out.size()) {}
    // At most 32 bits at a time.
    void put(std::uint32_t value, int bits) {
        acc_ |= static_cast<std::uint64_t>(value) << n_;
        n_ += bits;
        if (n_ >= 32) {
            if (size_ + 4 > out_.size()) out_.resize(std::max<std::size_t>(out_.size() * 2, size_ + 4096));
            const auto word = static_cast<std::uint32_t>(acc_);
            std::memcpy(out_.data() + size_, &word, 4);  // little-endian: the first bits in the first byte
            size_ += 4;
            acc_ >>= 32;
            n_ -= 32;
        }
    }
    // Pads to a whole byte with zero bits.
    void align() {
        out_.resize(size_);
        while (n_ > 0) {
            out_.push_back(static_cast<std::uint8_t>(acc_));
            acc_ >>= 8;
            n_ = std::max(n_ - 8, 0);
        }
        acc_ = 0;
        size_ = out_.size();
    }

private:
    std::vector<std::uint8_t>& out_;
    std::size_t size_;
    std::uint64_t acc_ = 0;
    int n_ = 0;
};

constexpr int kLitLen = 286, kDist = 30, kLengthCodes = 19;

// One dynamic-Huffman block (not the last) of the tokens.
void write_block(BitWriter& w, const std::vector<std::uint32_t>& tokens) {
    const auto& lengths = length_codes();
    std::array<std::uint32_t, kLitLen> lit_freq{};
    std::array<std::uint32_t, kDist> dist_freq{};
    for (std::uint32_t t : tokens) {
        if (t & kMatch) {
            ++lit_freq[lengths[(t >> 3) & 0x1FF].symbol];
            ++dist_freq[t & 7];
        } else {
            ++lit_freq[t];
        }
    }
    lit_freq[256] = 1;  // the end of the block
    // Two symbols at least in each code, so that both codes are complete.
    lit_freq[0] = std::max<std::uint32_t>(lit_freq[0], 1);
    dist_freq[kByteBack] = std::max<std::uint32_t>(dist_freq[kByteBack], 1);
    dist_freq[kPixelBack] = std::max<std::uint32_t>(dist_freq[kPixelBack], 1);
    std::array<std::uint8_t, kLitLen + kDist> len{};
    code_lengths(lit_freq.data(), kLitLen, 15, len.data());
    code_lengths(dist_freq.data(), kDist, 15, len.data() + kLitLen);
    std::array<std::uint16_t, kLitLen> lit_code{};
    std::array<std::uint16_t, kDist> dist_code{};
    canonical_codes(len.data(), kLitLen, lit_code.data());
    canonical_codes(len.data() + kLitLen, kDist, dist_code.data());

    int nlit = kLitLen, ndist = kDist;
    while (nlit > 257 && len[static_cast<std::size_t>(nlit - 1)] == 0) --nlit;
    while (ndist > 1 && len[static_cast<std::size_t>(kLitLen + ndist - 1)] == 0) --ndist;
    // The code lengths in one sequence, with runs written as repeats (16: the last length 3-6 times, 17: 3-10
    // zeros, 18: 11-138 zeros).
    std::vector<std::uint8_t> seq(len.begin(), len.begin() + nlit);
    seq.insert(seq.end(), len.begin() + kLitLen, len.begin() + kLitLen + ndist);
    std::vector<std::pair<std::uint8_t, std::uint8_t>> cl;  // symbol, repeat extra
    std::array<std::uint32_t, kLengthCodes> cl_freq{};
    for (std::size_t i = 0; i < seq.size();) {
        std::size_t run = 1;
        while (i + run < seq.size() && seq[i + run] == seq[i]) ++run;
        if (seq[i] == 0 && run >= 3) {
            const std::size_t r = std::min<std::size_t>(run, 138);
            cl.emplace_back(r >= 11 ? 18 : 17, static_cast<std::uint8_t>(r >= 11 ? r - 11 : r - 3));
            i += r;
        } else if (seq[i] != 0 && run >= 4) {
            cl.emplace_back(seq[i], 0);
            const std::size_t r = std::min<std::size_t>(run - 1, 6);
            cl.emplace_back(16, static_cast<std::uint8_t>(r - 3));
            i += 1 + r;
        } else {
            cl.emplace_back(seq[i], 0);
            i += 1;
        }
    }
    for (const auto& [symbol, extra] : cl) ++cl_freq[symbol];
    if (std::count_if(cl_freq.begin(), cl_freq.end(), [](std::uint32_t f) { return f > 0; }) < 2)
        ++cl_freq[cl_freq[0] > 0 ? 1 : 0];
    std::array<std::uint8_t, kLengthCodes> cl_len{};
    std::array<std::uint16_t, kLengthCodes> cl_code{};
    code_lengths(cl_freq.data(), kLengthCodes, 7, cl_len.data());
    canonical_codes(cl_len.data(), kLengthCodes, cl_code.data());
    constexpr std::array<std::uint8_t, kLengthCodes> order{16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    int nclen = kLengthCodes;
    while (nclen > 4 && cl_len[order[static_cast<std::size_t>(nclen - 1)]] == 0) --nclen;

    w.put(0, 1);  // not the last block
    w.put(2, 2);  // dynamic Huffman codes
    w.put(static_cast<std::uint32_t>(nlit - 257), 5);
    w.put(static_cast<std::uint32_t>(ndist - 1), 5);
    w.put(static_cast<std::uint32_t>(nclen - 4), 4);
    for (int i = 0; i < nclen; ++i) w.put(cl_len[order[static_cast<std::size_t>(i)]], 3);
    for (const auto& [symbol, extra] : cl) {
        w.put(cl_code[symbol], cl_len[symbol]);
        if (symbol == 16) w.put(extra, 2);
        if (symbol == 17) w.put(extra, 3);
        if (symbol == 18) w.put(extra, 7);
    }
    for (std::uint32_t t : tokens) {
        if (t & kMatch) {
            const LengthCode& lc = lengths[(t >> 3) & 0x1FF];
            w.put(lit_code[lc.symbol] | (static_cast<std::uint32_t>(lc.extra) << len[lc.symbol]),
                  len[lc.symbol] + lc.extra_bits);
            const std::uint32_t d = t & 7;
            w.put(dist_code[d], len[kLitLen + d]);
        } else {
            w.put(lit_code[t], len[t]);
        }
    }
    w.put(lit_code[256], len[256]);
}

// One piece of the zlib stream: rows [first, last) filtered, deflated and ended on a byte boundary (an empty stored
// block; the last piece ends the stream instead), as one IDAT chunk with its checksum, and the Adler-32 of its raw
// bytes. The first piece starts with the zlib header.
struct Piece {
    std::uint32_t first = 0, last = 0;
    std::vector<std::uint8_t> chunk;
    uLong adler = 1;
    std::size_t raw = 0;
};

void put_be32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

// Length, type, data and CRC of a chunk whose data already follows 8 reserved bytes in `chunk`.
void seal_chunk(std::vector<std::uint8_t>& chunk, const char* type) {
    put_be32(chunk.data(), static_cast<std::uint32_t>(chunk.size() - 8));
    std::memcpy(chunk.data() + 4, type, 4);
    const uLong crc = crc32(crc32(0L, Z_NULL, 0), chunk.data() + 4, static_cast<uInt>(chunk.size() - 4));
    chunk.resize(chunk.size() + 4);
    put_be32(chunk.data() + chunk.size() - 4, static_cast<std::uint32_t>(crc));
}

void encode_piece(Piece& piece, const std::uint8_t* rgba, std::uint32_t width, bool first_piece, bool last_piece) {
    const std::size_t in_row = std::size_t{width} * 4, out_row = in_row + 1;
    const std::size_t rows = piece.last - piece.first;
    // The filtered rows, in a buffer that each thread keeps for its next pieces (pieces are about the same size, so
    // it is neither cleared nor grown again).
    thread_local std::vector<std::uint8_t> raw;
    raw.resize(rows * out_row);
    for (std::size_t r = 0; r < rows; ++r) {
        const std::size_t y = piece.first + r;
        const std::uint8_t* cur = rgba + y * in_row;
        std::uint8_t* o = raw.data() + r * out_row;
        o[0] = 2;  // Up: each byte less the one above (nothing above the first row)
        if (y == 0) {
            std::memcpy(o + 1, cur, in_row);
        } else {
            const std::uint8_t* prev = cur - in_row;
            for (std::size_t i = 0; i < in_row; ++i) o[1 + i] = static_cast<std::uint8_t>(cur[i] - prev[i]);
        }
    }
    piece.raw = raw.size();
    piece.adler = adler32(1L, raw.data(), static_cast<uInt>(raw.size()));

    piece.chunk.assign(8, 0);
    piece.chunk.reserve(raw.size() / 4 + 4096);
    if (first_piece) piece.chunk.insert(piece.chunk.end(), {0x78, 0x01});  // deflate, 32 KiB window
    BitWriter w(piece.chunk);
    thread_local std::vector<std::uint32_t> tokens;
    tokens.clear();
    tokens.reserve(std::min(raw.size(), kBlockTokens));
    const std::uint8_t* p = raw.data();
    const std::size_t n = raw.size();
    for (std::size_t i = 0; i < n;) {
        const std::size_t limit = std::min(kMaxMatch, n - i);
        std::size_t len = 0;
        std::uint32_t dist = kByteBack;
        if (i >= 4 && limit >= 8) {
            // Most bytes of a busy drawing start no match: tell from one word at each distance.
            std::uint64_t a, b1, b4;
            std::memcpy(&a, p + i, 8);
            std::memcpy(&b1, p + i - 1, 8);
            std::memcpy(&b4, p + i - 4, 8);
            if (((a ^ b1) & 0xFFFFFF) == 0) {
                len = match_length(p, i, limit, 1);
            } else if (((a ^ b4) & 0xFFFFFF) == 0) {
                len = match_length(p, i, limit, 4);
                dist = kPixelBack;
            }
        } else {
            if (i >= 1 && limit >= 3) len = match_length(p, i, limit, 1);
            if (len < 3 && i >= 4 && limit >= 3) {
                len = match_length(p, i, limit, 4);
                dist = kPixelBack;
            }
        }
        if (len >= 3) {
            tokens.push_back(kMatch | static_cast<std::uint32_t>(len << 3) | dist);
            i += len;
        } else {
            tokens.push_back(p[i]);
            ++i;
        }
        if (tokens.size() == kBlockTokens) {
            write_block(w, tokens);
            tokens.clear();
        }
    }
    if (!tokens.empty()) write_block(w, tokens);
    // Rows of a very wide image do not stay with the thread.
    if (raw.capacity() > 4 * kPieceBytes) {
        raw = {};
        tokens = {};
    }
    if (last_piece) {
        w.put(1, 1);  // the last block: fixed codes, nothing but its end
        w.put(1, 2);
        w.put(0, 7);
        w.align();
    } else {
        w.put(0, 1);  // an empty stored block brings the stream to a byte boundary
        w.put(0, 2);
        w.align();
        piece.chunk.insert(piece.chunk.end(), {0x00, 0x00, 0xFF, 0xFF});
    }
    seal_chunk(piece.chunk, "IDAT");
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> encode_rgba(std::span<const std::uint8_t> rgba,
                                                                  std::uint32_t width, std::uint32_t height) {
    if (width == 0 || height == 0 || rgba.size() != static_cast<std::size_t>(width) * height * 4)
        return std::unexpected(fmt::format("PNG: the image has no pixels to write ({}x{})", width, height));
    // Pieces stay far below the 2 GiB that a chunk and zlib's counters can take.
    if (std::uint64_t{width} * 4 + 1 > kPieceBytes * 64)
        return std::unexpected(fmt::format("PNG: the image is too wide ({} pixels)", width));
    const std::size_t row = std::size_t{width} * 4 + 1;
    const auto rows_per_piece = static_cast<std::uint32_t>(std::max<std::size_t>(1, kPieceBytes / row));
    const std::uint32_t count = (height + rows_per_piece - 1) / rows_per_piece;
    std::vector<Piece> pieces(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        pieces[i].first = i * rows_per_piece;
        pieces[i].last = std::min(height, (i + 1) * rows_per_piece);
    }
    bands::run(count, [&](std::size_t i) { encode_piece(pieces[i], rgba.data(), width, i == 0, i + 1 == count); });

    std::vector<std::uint8_t> out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<std::uint8_t> ihdr(8, 0);
    ihdr.resize(8 + 13);
    put_be32(ihdr.data() + 8, width);
    put_be32(ihdr.data() + 12, height);
    const std::uint8_t format[] = {8, 6, 0, 0, 0};  // 8 bits, RGBA, deflate, adaptive filters, no interlace
    std::memcpy(ihdr.data() + 16, format, sizeof format);
    seal_chunk(ihdr, "IHDR");
    out.insert(out.end(), ihdr.begin(), ihdr.end());
    uLong adler = adler32(0L, Z_NULL, 0);
    std::size_t total = out.size();
    for (const Piece& piece : pieces) total += piece.chunk.size();
    out.reserve(total + 32);
    for (Piece& piece : pieces) {
        out.insert(out.end(), piece.chunk.begin(), piece.chunk.end());
        adler = adler32_combine(adler, piece.adler, static_cast<z_off_t>(piece.raw));
        piece.chunk = {};
    }
    // The stream's checksum in a chunk of its own.
    std::vector<std::uint8_t> tail(12, 0);
    put_be32(tail.data() + 8, static_cast<std::uint32_t>(adler));
    seal_chunk(tail, "IDAT");
    out.insert(out.end(), tail.begin(), tail.end());
    std::vector<std::uint8_t> iend(8, 0);
    seal_chunk(iend, "IEND");
    out.insert(out.end(), iend.begin(), iend.end());
    return out;
}

}  // namespace plenk::png_pieces

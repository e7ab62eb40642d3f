#include "pdf/fingerprint.hpp"

#include <algorithm>
#include <chrono>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <atomic>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <limits>
#include <new>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/disk_version.hpp"
#include "core/page_looks.hpp"
#include "core/placement.hpp"
#include "core/sidecar.hpp"
#include "core/sidecar_sync.hpp"
#include "pdf/content.hpp"
#include "pdf/cos.hpp"
#include "pdf/crypt.hpp"
#include "pdf/structure.hpp"

namespace plenk::fingerprint {

namespace {

using Digest = std::array<std::uint64_t, 2>;

// Streams that decode to more than this are digested as stored.
constexpr std::size_t kMaxDecoded = 64u << 20;

// The most an image stream of dictionary `d` is decoded to: what its rows take as it declares them (width, height,
// colour components and bits of each), twice over and a little more; kMaxDecoded for any other stream. An image whose
// data stands for more (a few kilobytes that stand for gigabytes, of an image of a few pixels) is digested as stored:
// a reader draws no more of it than it declares.
std::size_t decoded_most(const cos::Dict& d) {
    const auto name_of = [&](std::string_view key) -> std::string_view {
        const cos::Obj* o = d.find(key);
        return o != nullptr && o->as_name() ? std::string_view(o->as_name()->bytes) : std::string_view();
    };
    if (name_of("Subtype") != "Image") return kMaxDecoded;
    const auto number = [&](std::string_view key) -> std::optional<std::int64_t> {
        const cos::Obj* o = d.find(key);
        return o != nullptr ? o->as_number() : std::nullopt;
    };
    const auto width = number("Width"), height = number("Height");
    if (!width || !height || *width <= 0 || *height <= 0 || *width > (1 << 24) || *height > (1 << 24)) return kMaxDecoded;
    const cos::Obj* mask = d.find("ImageMask");
    const bool stencil = mask != nullptr && std::holds_alternative<bool>(mask->v) && std::get<bool>(mask->v);
    std::int64_t bits = stencil ? 1 : std::clamp<std::int64_t>(number("BitsPerComponent").value_or(8), 1, 16);
    // Colour components: those the colour space names; four where it can't be told.
    std::int64_t components = 4;
    const std::string_view space = name_of("ColorSpace");
    if (stencil || space == "DeviceGray" || space == "G" || space == "CalGray" || space == "Indexed" || space == "I")
        components = 1;
    else if (space == "DeviceRGB" || space == "RGB" || space == "CalRGB" || space == "Lab")
        components = 3;
    const std::uint64_t row = (static_cast<std::uint64_t>(*width) * static_cast<std::uint64_t>(components * bits) + 7) / 8;
    const std::uint64_t declared = row * static_cast<std::uint64_t>(*height);
    return static_cast<std::size_t>(std::min<std::uint64_t>(kMaxDecoded, 2 * declared + (64u << 10)));
}
// Pages and tree nodes deeper than this are not followed up to inherit from.
constexpr std::size_t kMaxParents = structure::kMaxTreeDepth;
// What a form drawn inside content counts towards the nesting limit: forms nested deeper than about 32 make the
// page unknown.
constexpr int kFormDepth = 8;
// Annotation flags that keep an annotation off the page.
constexpr std::int64_t kHidden = 2, kNoView = 32;
// A TJ that moves on by this much (thousandths of the text size) parts two words.
constexpr double kWordGap = 250;

// What one reading of a file may cost, on all its threads together: bytes hashed, decoded or read token by token,
// and objects visited, in proportion to the file (with a floor for small files whose streams stand for far more
// than they store). No shape of file (objects that point twice at the next, forms drawn within forms, a few bytes
// that inflate a thousandfold) makes a reading cost more; a page it can't afford is unknown. A file as drawings are
// made stays far below it: each object is read once for a run of pages, a page's own streams a few times.
// The object streams a reading decodes are taken from it too (`cos::Charge`), each once, whichever of its threads
// decodes it.
class Budget final : public cos::Charge {
public:
    explicit Budget(const cos::CosFile& file) {
        const std::uint64_t size = file.data() ? file.data()->size() : 0;
        left_ = static_cast<std::int64_t>(kFloor + kPerByte * std::min<std::uint64_t>(size, 1ull << 48));
    }
    // Takes `n` from what is left; false once it was not there.
    bool spend(std::uint64_t n) {
        const auto want = static_cast<std::int64_t>(std::min<std::uint64_t>(n, 1ull << 60));
        return left_.fetch_sub(want, std::memory_order_relaxed) >= want;
    }
    std::uint64_t left() const override {
        const std::int64_t l = left_.load(std::memory_order_relaxed);
        return l > 0 ? static_cast<std::uint64_t>(l) : 0;
    }
    void take(std::uint64_t n) override { spend(n); }

private:
    static constexpr std::uint64_t kFloor = 512u << 20;
    static constexpr std::uint64_t kPerByte = 64;
    std::atomic<std::int64_t> left_{0};
};

// What visiting a value costs, besides the bytes it holds; reading an object (found by its number and parsed), and
// reading a form (what it shows gathered), beside that: about what each takes in nanoseconds.
constexpr std::uint64_t kVisit = 16;
constexpr std::uint64_t kObject = 1024;
constexpr std::uint64_t kForm = 4096;

// One reader's share of a reading's budget: counted here, taken from the budget a chunk at a time.
class Spending {
public:
    explicit Spending(Budget& budget) : budget_(budget) {}
    // Counts `n` more; false once the reading's budget is spent.
    bool spend(std::uint64_t n) {
        counted_ += n;
        if (counted_ >= kChunk) {
            spent_ = !budget_.spend(counted_) || spent_;
            counted_ = 0;
        }
        return !spent_;
    }
    bool spent() const { return spent_; }
    // A stream's data decoded (`cos::decode_content`) to at most `most` bytes, and no more than the reading has
    // left: none where it can't be, and where that is because the reading can't afford it, the budget is spent.
    std::optional<std::string> decode(const cos::Dict& dict, std::string_view raw, std::size_t most) {
        const std::uint64_t left = spent_ ? 0 : budget_.left();
        const auto room = static_cast<std::size_t>(std::min<std::uint64_t>(most, left > counted_ ? left - counted_ : 0));
        auto d = cos::decode_content(dict, raw, room);
        if (d) {
            spend(d->size());
            return std::move(*d);
        }
        if (cos::too_large(d.error())) {
            // Decoded up to the limit before it stopped.
            spend(room);
            if (room < most) spent_ = true;
        }
        return std::nullopt;
    }

private:
    static constexpr std::uint64_t kChunk = 1u << 20;
    Budget& budget_;
    std::uint64_t counted_ = 0;
    bool spent_ = false;
};

// Objects whose reading failed (nested past the limit, or unreadable), by the least depth they failed at. Met again
// as deep or deeper, such an object fails at once, so that the paths below it are not walked again for every path
// that leads to it; met higher up, it is read again (at most once for each depth).
using Failures = std::unordered_map<std::uint32_t, int>;
bool known_to_fail(const Failures& failures, std::uint32_t num, int depth) {
    const auto hit = failures.find(num);
    return hit != failures.end() && depth >= hit->second;
}
void note_failure(Failures& failures, std::uint32_t num, int depth) {
    const auto [at, fresh] = failures.try_emplace(num, depth);
    if (!fresh) at->second = std::min(at->second, depth);
}

// The bytes a plain value (a string or a name) holds: hashing it costs them.
std::size_t held_bytes(const cos::Obj& o) {
    if (const auto* s = o.as_str()) return s->bytes.size();
    if (const auto* n = o.as_name()) return n->bytes.size();
    return 0;
}

// Two independent 64-bit lanes over the bytes fed, eight at a time.
class Hasher {
public:
    void bytes(std::string_view b) {
        std::size_t i = 0;
        for (; i + 8 <= b.size(); i += 8) {
            std::uint64_t w;
            std::memcpy(&w, b.data() + i, 8);
            word(w);
        }
        std::uint64_t tail = 0;
        if (i < b.size()) std::memcpy(&tail, b.data() + i, b.size() - i);
        word(tail ^ (std::uint64_t(b.size() - i) << 56));
        length_ += b.size();
    }
    void tag(char t) { word(0xA5A5A5A500000000ull | static_cast<unsigned char>(t)); }
    void number(std::uint64_t v) { word(v); }
    // A tag and a value of at most 32 bits, in one word.
    void tagged(char t, std::uint32_t v) { word(0x5A00000000000000ull | std::uint64_t(static_cast<unsigned char>(t)) << 32 | v); }
    void digest(const Digest& d) {
        word(d[0]);
        word(d[1]);
    }
    Digest done() const {
        Digest d{mix(a_ ^ length_), mix(b_ + length_ * 0x9E3779B97F4A7C15ull)};
        if (d[0] == 0 && d[1] == 0) d[0] = 1;  // all zero stands for an unknown page
        return d;
    }

private:
    static std::uint64_t mix(std::uint64_t x) {
        x ^= x >> 33;
        x *= 0xFF51AFD7ED558CCDull;
        x ^= x >> 33;
        x *= 0xC4CEB9FE1A85EC53ull;
        x ^= x >> 33;
        return x;
    }
    void word(std::uint64_t w) {
        a_ = std::rotl(a_ ^ (w * 0x87C37B91114253D5ull), 31) * 0x4CF5AD432745937Full;
        b_ = (b_ + std::rotl(w * 0x9E3779B97F4A7C15ull, 27)) * 0xD6E8FEB86659FD93ull ^ a_;
    }
    std::uint64_t a_ = 0x243F6A8885A308D3ull;
    std::uint64_t b_ = 0x13198A2E03707344ull;
    std::uint64_t length_ = 0;
};

// A number as readers keep it, in single precision: 612, 612.0 and 612.00000001 are one number, and a real that a
// rewriting tool wrote back in its shortest form reads as the same value.
std::uint32_t number_bits(double v) {
    if (std::isnan(v)) return 0x7FC00000u;
    if (v > std::numeric_limits<float>::max()) return 0x7F800000u;
    if (v < -std::numeric_limits<float>::max()) return 0xFF800000u;
    float f = static_cast<float>(v);
    if (f == 0.0f) f = 0.0f;  // -0 is 0
    return std::bit_cast<std::uint32_t>(f);
}

void number(Hasher& h, double v) { h.tagged('n', number_bits(v)); }

// Keys that tie an object to where it sits in the file, or that say nothing about what it shows.
bool placement_key(std::string_view k) {
    return k == "Parent" || k == "P" || k == "StructParent" || k == "StructParents" || k == "Length" ||
           k == "Filter" || k == "DecodeParms" || k == "DL" || k == "Type" || k == "Metadata" || k == "PieceInfo" ||
           k == "LastModified";
}

// A stream of content operators: a form (also an annotation's appearance, which need not say so) or a tiling
// pattern.
bool content_stream(const cos::Dict& d) {
    if (const cos::Obj* s = d.find("Subtype")) return s->as_name() && s->as_name()->bytes == "Form";
    if (const cos::Obj* p = d.find("PatternType")) return p->as_int() == 1;
    return d.find("BBox") != nullptr && d.find("ShadingType") == nullptr;
}

using cos::is_delim;
using cos::is_ws;

// A PDF number (sign, digits, at most one point); absent for anything else.
std::optional<double> parse_number(std::string_view t) {
    if (t.empty()) return std::nullopt;
    const bool negative = t[0] == '-';
    const std::size_t i = negative || t[0] == '+' ? 1 : 0;
    double v = 0;
    const auto [end, ec] = std::from_chars(t.data() + i, t.data() + t.size(), v, std::chars_format::fixed);
    if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    return negative ? -v : v;
}

// Abbreviations of inline images, and their full names.
std::string_view full_name(std::string_view n) {
    static const std::pair<std::string_view, std::string_view> kNames[] = {
        {"BPC", "BitsPerComponent"}, {"CS", "ColorSpace"}, {"D", "Decode"},       {"DP", "DecodeParms"},
        {"F", "Filter"},             {"H", "Height"},      {"IM", "ImageMask"},   {"W", "Width"},              {"G", "DeviceGray"},  {"RGB", "DeviceRGB"},  {"CMYK", "DeviceCMYK"},
        {"AHx", "ASCIIHexDecode"},   {"A85", "ASCII85Decode"}, {"LZW", "LZWDecode"}, {"Fl", "FlateDecode"},
        {"RL", "RunLengthDecode"},   {"CCF", "CCITTFaxDecode"}, {"DCT", "DCTDecode"},
    };
    for (const auto& [abbreviation, name] : kNames) {
        if (n == abbreviation) return name;
    }
    return n;
}

// Which operand of an operator names a resource, and of which kind.
struct ResourceUse {
    std::string_view category;
    int operand = 0;  // -1: the last
};
std::optional<ResourceUse> resource_use(std::string_view op) {
    if (op == "Tf") return ResourceUse{"Font", 0};
    if (op == "Do") return ResourceUse{"XObject", 0};
    if (op == "gs") return ResourceUse{"ExtGState", 0};
    if (op == "sh") return ResourceUse{"Shading", 0};
    if (op == "cs" || op == "CS") return ResourceUse{"ColorSpace", 0};
    if (op == "scn" || op == "SCN") return ResourceUse{"Pattern", -1};
    if (op == "BDC" || op == "DP") return ResourceUse{"Properties", 1};
    return std::nullopt;
}

// One operand of content waiting for its operator (numbers are digested as they come).
struct Operand {
    enum class Kind : char { Name, String, Value, Word };
    Kind kind = Kind::Name;
    std::size_t index = 0;  // its place among the operator's operands
    Digest digest{};        // an array's or dictionary's
    std::string text;       // a name, string or keyword; the strings of an array
    std::string spaced;     // the strings of an array, a space where it moves on by a word's gap
};

// 64-bit mixing (a finaliser of MurmurHash3): features are hashed with it.
std::uint64_t mix64(std::uint64_t x) {
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDull;
    x ^= x >> 33;
    x *= 0xC4CEB9FE1A85EC53ull;
    x ^= x >> 33;
    return x;
}
// A feature's hash in a sample.
std::uint32_t feature(std::uint64_t x) { return static_cast<std::uint32_t>(mix64(x) >> 32); }

// The smallest `size` distinct hashes of those added, kept in bounded memory.
class Sampler {
public:
    explicit Sampler(std::size_t size) : size_(size) {}
    void add(std::uint32_t h) {
        if (h > limit_) return;
        hashes_.push_back(h);
        if (hashes_.size() >= 4 * size_ + 64) trim();
    }
    void add(const std::vector<std::uint32_t>& hashes) {
        for (const std::uint32_t h : hashes) add(h);
    }
    std::vector<std::uint32_t> done() {
        trim();
        hashes_.shrink_to_fit();
        return std::move(hashes_);
    }

private:
    void trim() {
        std::sort(hashes_.begin(), hashes_.end());
        hashes_.erase(std::unique(hashes_.begin(), hashes_.end()), hashes_.end());
        if (hashes_.size() >= size_) {
            hashes_.resize(size_);
            limit_ = hashes_.back();
        }
    }
    std::size_t size_;
    std::uint32_t limit_ = UINT32_MAX;
    std::vector<std::uint32_t> hashes_;
};

// The text some content shows, bytes in order wherever its strings begin and end; beyond `kMaxText` bytes (a
// form drawn over and over) what is added counts by its digest.
class ShownText {
public:
    static constexpr std::size_t kMaxText = 1u << 20;
    void append(std::string_view bytes) {
        digest_.reset();
        if (!over_ && text_.size() + bytes.size() <= kMaxText) {
            text_.append(bytes);
            return;
        }
        spill();
        spilled_.bytes(bytes);
    }
    // The text of a form drawn here.
    void append(const ShownText& form) {
        digest_.reset();
        if (!form.over_ && !over_ && text_.size() + form.text_.size() <= kMaxText) {
            text_.append(form.text_);
            return;
        }
        spill();
        spilled_.tag('F');
        spilled_.digest(form.digest());
    }
    bool empty() const { return !over_ && text_.empty(); }
    // Hashed once however often it is asked for (a form drawn over and over).
    Digest digest() const {
        if (digest_) return *digest_;
        if (over_) {
            digest_ = spilled_.done();
        } else {
            Hasher h;
            h.bytes(text_);
            digest_ = h.done();
        }
        return *digest_;
    }

private:
    void spill() {
        if (over_) return;
        over_ = true;
        spilled_.bytes(text_);
        text_.clear();
        text_.shrink_to_fit();
    }
    std::string text_;
    bool over_ = false;
    Hasher spilled_;
    mutable std::optional<Digest> digest_;
};

// The sketch of how some content looks: every feature it shows summed into a cell chosen by its hash.
using Look = std::array<std::uint32_t, pages::kLookCells>;
static_assert((pages::kLookCells & (pages::kLookCells - 1)) == 0);

// What some content (a page's, or a form's) shows besides its digest: its text, the words in it and the shapes
// it draws, and the sketch of all of them.
struct Shown {
    ShownText text;
    Sampler words{pages::kWordSample};
    Sampler shapes{pages::kShapeSample};
    Look look{};
    // The word being read (its hash so far) and the one before it, for pairs of words.
    std::uint64_t word = 0;
    bool in_word = false;
    std::uint64_t previous = 0;
    bool has_previous = false;
    // The shape drawn before, for pairs of shapes.
    std::uint64_t previous_shape = 0;
    bool has_previous_shape = false;
    // Forms whose words and shapes were taken in already.
    std::unordered_set<std::uint32_t> forms;

    static constexpr std::uint64_t kWordSeed = 0xCBF29CE484222325ull;
    // A feature into the sketch: its cell by the low bits of its hash, what it adds by the high ones (never 0).
    void felt(std::uint64_t x) {
        const std::uint64_t m = mix64(x ^ 0x10C4);
        look[m & (pages::kLookCells - 1)] += static_cast<std::uint32_t>(m >> 32) | 1u;
    }
    void word_feature(std::uint64_t x) {
        words.add(feature(x));
        felt(x);
    }
    void end_word() {
        if (!in_word) return;
        const std::uint64_t w = mix64(word);
        word_feature(w ^ 0x57);
        if (has_previous) word_feature(previous * 0x9E3779B97F4A7C15ull ^ w ^ 0xB1);
        previous = w;
        has_previous = true;
        in_word = false;
    }
    // A run of words shown: white space parts them.
    void shows(std::string_view bytes) {
        for (const char c : bytes) {
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\0') {
                end_word();
                continue;
            }
            if (!in_word) {
                word = kWordSeed;
                in_word = true;
            }
            word = (word ^ static_cast<unsigned char>(c)) * 0x100000001B3ull;
        }
    }
    // A shape drawn, and with the one drawn before it: a sheet's number drawn as strokes is told by its digits
    // together, as words are by pairs.
    void shape(std::uint64_t h) {
        shapes.add(feature(h));
        if (has_previous_shape) shapes.add(feature(previous_shape * 0x9E3779B97F4A7C15ull ^ h ^ 0xC3));
        previous_shape = h;
        has_previous_shape = true;
    }
    // A form's words and shapes, once per form; its look wherever it is drawn, moved by where it is placed
    // (`placement`, 0 where it is drawn as it stands): its features to other cells, adding other values.
    void takes_in(std::uint32_t num, const std::vector<std::uint32_t>& its_words,
                  const std::vector<std::uint32_t>& its_shapes, const Look& its_look, std::uint64_t placement) {
        const std::size_t turn = placement & (pages::kLookCells - 1);
        const std::uint32_t times = placement == 0 ? 1u : static_cast<std::uint32_t>(placement >> 32) | 1u;
        for (std::size_t k = 0; k < look.size(); ++k) look[(k + turn) & (pages::kLookCells - 1)] += its_look[k] * times;
        if (num != 0 && !forms.insert(num).second) return;
        words.add(its_words);
        shapes.add(its_shapes);
    }
};

// What a form shows, kept for every place that draws it.
struct FormShown {
    ShownText text;
    std::vector<std::uint32_t> words, shapes;
    Look look{};
};

// A matrix of content (a b c d e f).
using Matrix = std::array<double, 6>;
constexpr Matrix kIdentity{1, 0, 0, 1, 0, 0};
Matrix times(const Matrix& m, const Matrix& n) {
    return {m[0] * n[0] + m[1] * n[2],        m[0] * n[1] + m[1] * n[3],
            m[2] * n[0] + m[3] * n[2],        m[2] * n[1] + m[3] * n[3],
            m[4] * n[0] + m[5] * n[2] + n[4], m[4] * n[1] + m[5] * n[3] + n[5]};
}
// Where things lie on a page is told on a grid of this many units (points of the page's space), its lines shifted
// off the round numbers that drawings are made of: a position written to another precision, or computed by folding
// a matrix into it, falls in the same cell unless it lies right at a line.
constexpr double kGrid = 1.0;
constexpr double kGridShift = 0.2871;
std::int64_t on_grid(double v) {
    if (!std::isfinite(v)) return INT64_MIN;
    return std::llround(std::clamp((v + kGridShift) / kGrid, -4.0e15, 4.0e15));
}
// Where something is placed: its matrix on the grid (its scale too, which is its size in the page's units).
std::uint64_t placed(const Matrix& m) {
    std::uint64_t h = 0x6A09E667F3BCC909ull;
    for (const double v : m) h = mix64(h ^ static_cast<std::uint64_t>(on_grid(v)));
    return h;
}
// Where a form is placed, 0 where it stands as drawn (the matrix is the identity): its scale and turn to a 256th,
// where it goes on the grid.
std::uint64_t form_placed(const Matrix& m) {
    const auto fine = [](double v) {
        return std::isfinite(v) ? std::llround(std::clamp(v * 256.0 + kGridShift, -4.0e15, 4.0e15)) : INT64_MIN;
    };
    const std::int64_t at[6] = {fine(m[0]), fine(m[1]), fine(m[2]), fine(m[3]), on_grid(m[4]), on_grid(m[5])};
    const std::int64_t still[6] = {fine(1), fine(0), fine(0), fine(1), on_grid(0), on_grid(0)};
    if (std::equal(std::begin(at), std::end(at), std::begin(still))) return 0;
    std::uint64_t h = 0xF0F1ull;
    for (const std::int64_t v : at) h = mix64(h ^ static_cast<std::uint64_t>(v));
    return h == 0 ? 1 : h;
}
// A point of the page, on the grid.
struct GridPoint {
    std::int64_t x = 0, y = 0;
    friend auto operator<=>(const GridPoint&, const GridPoint&) = default;
};
GridPoint on_page(const Matrix& m, double x, double y) {
    return {on_grid(x * m[0] + y * m[2] + m[4]), on_grid(x * m[1] + y * m[3] + m[5])};
}
std::uint64_t mixed(std::uint64_t h, const GridPoint& p) {
    return mix64(mix64(h ^ static_cast<std::uint64_t>(p.x)) ^ static_cast<std::uint64_t>(p.y));
}
// A straight segment, whichever way it runs; none where its ends meet.
std::optional<std::uint64_t> line(GridPoint a, GridPoint b) {
    if (a == b) return std::nullopt;
    if (b < a) std::swap(a, b);
    return mixed(mixed(0x4C494E45ull, a), b);
}
// A curve by its four points, whichever way it runs; none where all four meet.
std::optional<std::uint64_t> curve(std::array<GridPoint, 4> p) {
    if (p[0] == p[1] && p[1] == p[2] && p[2] == p[3]) return std::nullopt;
    const std::array<GridPoint, 4> back{p[3], p[2], p[1], p[0]};
    if (back < p) p = back;
    std::uint64_t h = 0x43555256ull;
    for (const GridPoint& q : p) h = mixed(h, q);
    return h;
}

// The operands read so far and the marked-content sequences open: kept across the streams of one page, and reused.
struct Operands {
    std::vector<Operand> list;
    std::size_t used = 0;   // of `list`
    std::size_t count = 0;  // operands, numbers included
    std::vector<bool> marks;  // per open sequence: counted (it makes content optional) or not
    // The last six numbers (a matrix for cm, the points of a path's operator).
    std::array<float, 6> numbers{};
    std::size_t next_number = 0;
    // The path being built: its segments where they lie on the page (up to `kMaxSegments`), its current point and
    // where its subpath began.
    static constexpr std::size_t kMaxSegments = 1u << 20;
    std::vector<std::uint64_t> segments;
    GridPoint at, start;
    bool has_point = false;
    // The matrix, and those that q saved (beyond `kMaxSaved` deep, only counted).
    static constexpr std::size_t kMaxSaved = 64;
    Matrix ctm = kIdentity;
    std::vector<Matrix> saved;
    std::size_t unsaved = 0;
    Operand& push(Operand::Kind kind) {
        if (used == list.size()) list.emplace_back();
        Operand& o = list[used++];
        o.kind = kind;
        o.index = count++;
        o.text.clear();
        o.spaced.clear();
        return o;
    }
    void number(std::uint32_t bits) {
        ++count;
        numbers[next_number++ % 6] = std::bit_cast<float>(bits);
    }
    // The last `n` (at most six) numbers in order, where the operator took `n` numbers and nothing else.
    std::optional<Matrix> last_numbers(std::size_t n) const {
        if (count != n || used != 0 || n > 6) return std::nullopt;
        Matrix m{};
        for (std::size_t k = 0; k < n; ++k) m[k] = numbers[(next_number + 6 - n + k) % 6];
        return m;
    }
    std::optional<Matrix> matrix() const { return last_numbers(6); }
    void clear() { used = count = 0; }
    void segment(std::optional<std::uint64_t> h) {
        if (h && segments.size() < kMaxSegments) segments.push_back(*h);
    }
    void save() {
        if (saved.size() < kMaxSaved) saved.push_back(ctm);
        else ++unsaved;
    }
    void restore() {
        if (unsaved > 0) {
            --unsaved;
        } else if (!saved.empty()) {
            ctm = saved.back();
            saved.pop_back();
        }
    }
    // The last operand, when it is not a number.
    const Operand* last() const { return used > 0 && list[used - 1].index + 1 == count ? &list[used - 1] : nullptr; }
};

// The operator packed into one word (at most four bytes: every operator of content but a stray keyword).
constexpr std::uint32_t packed(std::string_view op) {
    std::uint32_t out = 0;
    for (std::size_t k = 0; k < op.size() && k < 4; ++k)
        out |= std::uint32_t(static_cast<unsigned char>(op[k])) << (8 * k);
    return out;
}

// Hashes a value that holds no other (null, a boolean, a number, a name or a string); false for any other.
bool plain_value(const cos::Obj& o, Hasher& h) {
    return std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, cos::Null>) {
                h.tag('z');
            } else if constexpr (std::is_same_v<T, bool>) {
                h.tag(v ? 't' : 'f');
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                number(h, static_cast<double>(v));
            } else if constexpr (std::is_same_v<T, double>) {
                number(h, v);
            } else if constexpr (std::is_same_v<T, cos::Name>) {
                h.tag('/');
                h.bytes(v.bytes);
            } else if constexpr (std::is_same_v<T, cos::Str>) {
                h.tag('s');
                h.bytes(v.bytes);
            } else {
                return false;
            }
            return true;
        },
        o.v);
}

// A resource as content names it: what it is, and its object's number (0 for one given in place).
struct Resource {
    Digest digest{};
    std::uint32_t num = 0;
};

class Reader {
public:
    Reader(const cos::CosFile& file, Budget& budget) : file_(file), spending_(budget) {}

    pages::Print page(const cos::Dict& dict) {
        Hasher h;
        const cos::Obj* res = inherited(dict, "Resources", true);
        const cos::Dict* resources = res != nullptr ? held_dict(*res) : nullptr;
        Shown shown;
        sink_ = &shown;
        h.tag('C');
        if (const cos::Obj* c = dict.find("Contents")) contents(*c, resources, h);
        for (const char* key : {"MediaBox", "CropBox"}) {
            h.tag('K');
            h.bytes(key);
            if (const cos::Obj* v = inherited(dict, key, true)) rectangle(resolved(*v), h);
        }
        if (const cos::Obj* a = dict.find("Annots")) annotations(*a, h);
        pages::Print out;
        if (const cos::Obj* r = inherited(dict, "Rotate", true)) {
            if (auto n = resolved(*r).as_number()) out.turns = static_cast<std::uint32_t>((((*n / 90) % 4) + 4) % 4);
        }
        sink_ = nullptr;
        if (failed_ || spending_.spent()) return out;
        out.digest = h.done();
        if (!shown.text.empty()) out.text = shown.text.digest();
        shown.end_word();
        out.words = shown.words.done();
        out.shapes = shown.shapes.done();
        // The page's size and place are part of its look.
        for (const char* key : {"MediaBox", "CropBox"}) {
            const cos::Obj* v = inherited(dict, key, true);
            const auto corners = v != nullptr ? corners_of(resolved(*v)) : std::nullopt;
            if (!corners) continue;
            std::uint64_t box = key[0] == 'M' ? 0x4D42ull : 0x4342ull;
            for (const double c : *corners) box = mix64(box ^ static_cast<std::uint64_t>(on_grid(c)));
            shown.felt(box);
        }
        out.look.assign(shown.look.begin(), shown.look.end());
        return out;
    }

    // What the page is made of as stored: the entries of its dictionary that its print reads (those it inherits
    // too), and everything they lead to, streams by their bytes as stored (`As::Stored`, and how they are coded) or
    // decoded (`As::Decoded`: a file whose streams another program compressed anew reads the same; for a page
    // without coded streams the two are one). Another page made alike (in this file or another) has the same
    // print. Absent where something of it can't be read. The objects read for it, and the streams decoded, are
    // kept for reading the page's print next (until `done_with_page`).
    enum class As : std::uint8_t { Stored, Decoded };
    std::optional<Digest> stored(const cos::Dict& page, As as) {
        const bool failed_before = std::exchange(failed_, false);
        stored_failed_ = false;
        stored_as_ = as;
        coded_ = false;
        Hasher h;
        for (const char* key : {"Contents", "Resources", "MediaBox", "CropBox", "Rotate"}) {
            h.tag('K');
            h.bytes(key);
            if (const cos::Obj* v = inherited(page, key, std::string_view(key) != "Contents")) stored_value(*v, h, 0);
        }
        h.tag('A');
        if (const cos::Obj* a = page.find("Annots")) stored_annotations(*a, h);
        const bool failed = failed_ || stored_failed_ || spending_.spent();
        failed_ = failed_before;
        if (failed) return std::nullopt;
        return h.done();
    }
    // Whether the last `stored` met a stream stored coded (compressed).
    bool coded() const { return coded_; }
    void done_with_page() {
        kept_.clear();
        kept_bytes_ = 0;
        objects_.clear();
        clear_.clear();
    }

    // Set once something of the page couldn't be read; cleared for the next page.
    bool failed_ = false;

private:
    // --- As stored (`stored`) -----------------------------------------------------------------------------------

    // Object `num`, read once for the page; null where it can't be read.
    const cos::Obj* page_object(std::uint32_t num) {
        auto [at, fresh] = objects_.try_emplace(num);
        if (fresh) {
            if (auto r = file_.resolve(cos::Obj::ref(num))) at->second = std::move(*r);
        }
        return at->second ? &*at->second : nullptr;
    }

    void stored_value(const cos::Obj& o, Hasher& h, int depth) {
        // Once something of the page can't be read, nothing more of it is.
        if (stored_failed_) return;
        if (depth > cos::kMaxNesting || !spending_.spend(kVisit + held_bytes(o))) {
            stored_failed_ = true;
            return;
        }
        if (plain_value(o, h)) return;
        if (const cos::Array* a = o.array()) {
            h.tag('[');
            for (const cos::Obj& e : *a) stored_value(e, h, depth + 1);
            h.tag(']');
        } else if (const cos::Dict* d = o.dict()) {
            stored_dict(*d, h, depth);
        } else if (const cos::Ref* r = o.ref()) {
            h.tag('R');
            h.digest(stored_object(r->num, depth));
        } else if (const cos::Stream* st = o.stream()) {
            stored_stream(*st, h, depth);
        }
    }

    void stored_stream(const cos::Stream& s, Hasher& h, int depth) {
        const std::string_view stored = raw(s);
        const bool coded = s.dict.find("Filter") != nullptr;
        coded_ = coded_ || coded;
        if (!spending_.spend(stored.size())) {
            stored_failed_ = true;
            return;
        }
        if (stored_as_ == As::Stored || !coded) {
            stored_dict(s.dict, h, depth, false);
            h.tag('S');
            h.bytes(stored);
            return;
        }
        if (const auto hit = kept_.find(s.start); hit != kept_.end()) {
            stored_dict(s.dict, h, depth, true);
            h.tag('S');
            h.bytes(hit->second);
            return;
        }
        auto d = decoded(s, stored);
        if (!d && spending_.spent()) {
            stored_failed_ = true;
            return;
        }
        if (!d) {
            stored_dict(s.dict, h, depth, false);
            h.tag('S');
            h.bytes(stored);
            return;
        }
        stored_dict(s.dict, h, depth, true);
        h.tag('S');
        h.bytes(*d);
        // Kept for reading the page next, within bounds.
        if (kept_bytes_ + d->size() <= kMaxKept) {
            kept_bytes_ += d->size();
            kept_.emplace(s.start, std::move(*d));
        }
    }

    // Every entry but those that tie the object to its place in the file (its length is in the bytes stored), and
    // for a stream decoded (`decoded`) how it was coded.
    void stored_dict(const cos::Dict& d, Hasher& h, int depth, bool decoded = false) {
        h.tag('<');
        for (const auto& [k, v] : d) {
            if (k == "Parent" || k == "P" || k == "StructParent" || k == "StructParents" || k == "Length" ||
                k == "Metadata" || k == "PieceInfo" || k == "LastModified")
                continue;
            if (decoded && (k == "Filter" || k == "DecodeParms" || k == "DL")) continue;
            h.tag('/');
            h.bytes(k);
            spending_.spend(k.size());
            stored_value(v, h, depth + 1);
        }
        h.tag('>');
    }

    Digest stored_object(std::uint32_t num, int depth) {
        const std::size_t as = stored_as_ == As::Stored ? 0 : 1;
        auto& done = stored_done_[as];
        if (auto hit = done.find(num); hit != done.end()) return hit->second;
        if (known_to_fail(stored_failed_at_[as], num, depth)) {
            stored_failed_ = true;
            return {};
        }
        if (!stored_busy_.insert(num).second) return Digest{0x5C1C1E, 0x5C1C1E};
        const cos::Obj* o = page_object(num);
        Hasher h;
        if (o != nullptr && spending_.spend(kObject)) stored_value(*o, h, depth + 1);
        else stored_failed_ = true;
        stored_busy_.erase(num);
        const Digest d = h.done();
        if (!stored_failed_) done.emplace(num, d);
        else note_failure(stored_failed_at_[as], num, depth);
        return d;
    }

    // The entries of each annotation that its print reads.
    void stored_annotations(const cos::Obj& annots, Hasher& h) {
        const cos::Obj* list = readable(annots);
        const cos::Array* items = list != nullptr ? list->array() : nullptr;
        if (items == nullptr) return;
        for (const cos::Obj& item : *items) {
            const cos::Obj* a = readable(item);
            const cos::Dict* d = a != nullptr ? a->dict() : nullptr;
            h.tag('a');
            if (d == nullptr) continue;
            for (const char* key : {"Subtype", "F", "Rect", "Contents", "AS", "AP"}) {
                h.tag('/');
                h.bytes(key);
                if (const cos::Obj* v = d->find(key)) stored_value(*v, h, 1);
            }
        }
    }

    // A copy of the referenced object (Null where it can't be read: the page is then unknown).
    cos::Obj resolved(const cos::Obj& o) {
        if (!o.ref()) return o;
        if (const auto hit = objects_.find(o.ref()->num); hit != objects_.end() && hit->second) return *hit->second;
        auto r = file_.resolve(o);
        if (!r) {
            failed_ = true;
            return cos::Obj{};
        }
        return std::move(*r);
    }

    // The page's own entry, or for inheritable ones the nearest ancestor's.
    const cos::Obj* inherited(const cos::Dict& page, std::string_view key, bool inheritable) {
        if (const cos::Obj* v = page.find(key)) return v;
        if (!inheritable) return nullptr;
        const cos::Dict* node = &page;
        for (std::size_t depth = 0; depth < kMaxParents; ++depth) {
            const cos::Obj* parent = node->find("Parent");
            if (parent == nullptr) return nullptr;
            node = held_dict(*parent);
            if (node == nullptr) return nullptr;
            if (const cos::Obj* v = node->find(key)) return v;
        }
        return nullptr;
    }

    // A dictionary that many pages ask for (a node of the page tree, resources and their kinds), read once.
    const cos::Dict* held_dict(const cos::Obj& o) {
        if (const cos::Ref* r = o.ref()) {
            auto hit = dicts_.find(r->num);
            if (hit == dicts_.end()) hit = dicts_.emplace(r->num, resolved(o)).first;
            return hit->second.dict();
        }
        return o.dict();
    }

    // The stream's data where the reader found it (by its length, also one given by reference, or else up to the
    // line break before "endstream"), decrypted where the file encrypts it (kept so until the page is read).
    std::string_view raw(const cos::Stream& s) {
        if (s.end < s.start) return {};
        if (!file_.encrypts(s)) return file_.data()->span(s.start, s.end);
        auto clear = file_.clear_data(s);
        if (!clear) {
            failed_ = true;
            return {};
        }
        return clear_.emplace_back(std::move(*clear));
    }

    // A rectangle's corners, lower left then upper right.
    std::optional<std::array<double, 4>> corners_of(const cos::Obj& o) {
        const cos::Array* a = o.array();
        if (a == nullptr || a->size() != 4) return std::nullopt;
        double v[4];
        for (std::size_t i = 0; i < 4; ++i) {
            const cos::Obj e = resolved((*a)[i]);
            if (const auto* d = std::get_if<double>(&e.v)) v[i] = *d;
            else v[i] = static_cast<double>(e.as_int().value_or(0));
        }
        return std::array<double, 4>{std::min(v[0], v[2]), std::min(v[1], v[3]), std::max(v[0], v[2]),
                                     std::max(v[1], v[3])};
    }

    void rectangle(const cos::Obj& o, Hasher& h) {
        const cos::Array* a = o.array();
        if (a == nullptr || a->size() != 4) {
            h.tag('?');
            return;
        }
        double v[4];
        for (std::size_t i = 0; i < 4; ++i) {
            const cos::Obj e = resolved((*a)[i]);
            if (const auto* d = std::get_if<double>(&e.v)) v[i] = *d;
            else v[i] = static_cast<double>(e.as_int().value_or(0));
        }
        // Corners in either order.
        for (double x : {std::min(v[0], v[2]), std::min(v[1], v[3]), std::max(v[0], v[2]), std::max(v[1], v[3])})
            number(h, x);
    }

    // Content streams are read as one sequence, wherever one stream ends and the next begins.
    void contents(const cos::Obj& c, const cos::Dict* resources, Hasher& h) {
        const cos::Obj o = resolved(c);
        Operands pending;
        if (const cos::Array* parts = o.array()) {
            for (const cos::Obj& part : *parts) {
                if (!spending_.spend(kVisit)) {
                    failed_ = true;
                    return;
                }
                const cos::Obj s = resolved(part);
                if (const cos::Stream* st = s.stream()) content_data(*st, resources, h, pending, 0);
            }
        } else if (const cos::Stream* st = o.stream()) {
            content_data(*st, resources, h, pending, 0);
        }
    }

    // The stream's data decoded, or absent (then the stored bytes and how they are coded are digested instead, unless
    // the reading can't afford to decode it: the page is unknown then).
    std::optional<std::string> decoded(const cos::Stream& s, std::string_view stored) {
        if (!s.dict.find("Filter")) return std::nullopt;
        const cos::Obj* parms = s.dict.find("DecodeParms");
        const std::size_t most = decoded_most(s.dict);
        if (parms == nullptr || parms->dict() != nullptr) return spending_.decode(s.dict, stored, most);
        // Parameters given by reference, or as an array of one entry per filter (where only the predictor after
        // Flate takes any): the same data as a writer that gives them as one dictionary stores.
        cos::Dict plain = s.dict;
        plain.erase("DecodeParms");
        cos::Obj given = resolved(*parms);
        if (const cos::Array* each = given.array()) {
            for (const cos::Obj& e : *each) {
                if (cos::Obj one = resolved(e); one.dict() != nullptr) {
                    plain.set("DecodeParms", std::move(one));
                    break;
                }
            }
        } else if (given.dict() != nullptr) {
            plain.set("DecodeParms", std::move(given));
        }
        return spending_.decode(plain, stored, most);
    }

    void undecoded(const cos::Stream& s, std::string_view stored, Hasher& h, int depth) {
        h.tag('E');
        if (const cos::Obj* f = s.dict.find("Filter")) value(*f, h, depth + 1, nullptr);
        if (const cos::Obj* p = s.dict.find("DecodeParms")) value(*p, h, depth + 1, nullptr);
        h.bytes(stored);
    }

    void content_data(const cos::Stream& s, const cos::Dict* resources, Hasher& h, Operands& pending, int depth) {
        const std::string_view stored = raw(s);
        if (!s.dict.find("Filter")) {
            tokens(stored, resources, h, pending, depth);
            return;
        }
        if (const auto kept = kept_.find(s.start); kept != kept_.end()) {
            tokens(kept->second, resources, h, pending, depth);
            return;
        }
        if (auto d = decoded(s, stored)) {
            tokens(*d, resources, h, pending, depth);
            return;
        }
        if (spending_.spent()) {
            failed_ = true;
            return;
        }
        undecoded(s, stored, h, depth);
    }

    void stream_data(const cos::Stream& s, Hasher& h, int depth) {
        const std::string_view stored = raw(s);
        if (!spending_.spend(stored.size())) {
            failed_ = true;
        } else if (!s.dict.find("Filter")) {
            h.bytes(stored);
        } else if (const auto kept = kept_.find(s.start); kept != kept_.end()) {
            h.bytes(kept->second);
        } else if (auto d = decoded(s, stored)) {
            h.bytes(*d);
        } else if (spending_.spent()) {
            failed_ = true;
        } else {
            undecoded(s, stored, h, depth);
        }
    }

    // --- Content, token by token -------------------------------------------------------------------------------
    // White space and comments don't count, numbers count by value, strings by the bytes they stand for, names
    // decoded; q and Q (which tools add and drop around content freely) are left out; a name that stands for a
    // resource counts as what the resource is, so resources renamed, or unused ones added or dropped, don't count.

    static void skip_ws(std::string_view s, std::size_t& i) {
        while (i < s.size()) {
            if (is_ws(s[i])) {
                ++i;
            } else if (s[i] == '%') {
                while (i < s.size() && s[i] != '\n' && s[i] != '\r') ++i;
            } else {
                return;
            }
        }
    }

    // A number of at most 15 digits at `i`, read in one pass (most numbers of content are) and stepped over, its
    // value as `number_bits` gives it in `bits`; false for anything else, `i` staying.
    static bool short_number(std::string_view s, std::size_t& i, std::uint32_t& bits) {
        static constexpr double kTens[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12,
                                           1e13, 1e14, 1e15};
        std::size_t k = i;
        const bool negative = s[k] == '-';
        if (negative || s[k] == '+') ++k;
        std::uint64_t digits = 0;
        std::size_t count = 0, fraction = 0;
        bool point = false;
        for (; k < s.size(); ++k) {
            const char c = s[k];
            if (c >= '0' && c <= '9') {
                digits = digits * 10 + static_cast<std::uint64_t>(c - '0');
                ++count;
                fraction += point ? 1 : 0;
            } else if (c == '.' && !point) {
                point = true;
            } else {
                break;
            }
        }
        if (count == 0 || count > 15 || (k < s.size() && !is_delim(s[k]))) return false;
        i = k;
        // Exact in a double, divided once: rounded correctly, then to single precision (well within its range).
        float f = static_cast<float>(static_cast<double>(digits) / kTens[fraction]);
        if (negative) f = -f;
        if (f == 0.0f) f = 0.0f;  // -0 is 0
        bits = std::bit_cast<std::uint32_t>(f);
        return true;
    }

    static std::string_view regular(std::string_view s, std::size_t& i) {
        const std::size_t start = i;
        while (i < s.size() && !is_delim(s[i])) ++i;
        return s.substr(start, i - start);
    }

    // The string (literal or hexadecimal) or name at `i`, read as the object reader reads it (escapes and #-codes
    // undone), into `out`; stepped over.
    static void atom(std::string_view s, std::size_t& i, std::string& out) {
        cos::Parser parser(s, i);
        auto read = parser.object();
        i = std::max(parser.pos(), i + 1);
        if (!read) return;
        if (const cos::Str* str = read->as_str()) out = str->bytes;
        else if (const cos::Name* n = read->as_name()) out = n->bytes;
    }

    // One array or dictionary of content, at `i` on its opening bracket, into `h`. Names in it are taken as they
    // are, or by their full names (`inline_image`).
    // `strings` and `spaced` take the strings of an array (`spaced` with a space where a number moves on by as
    // much as a word's gap, as writers part words in a TJ).
    void composite(std::string_view s, std::size_t& i, Hasher& h, int depth, bool inline_image,
                   std::string* strings = nullptr, std::string* spaced = nullptr) {
        if (depth > cos::kMaxNesting) {
            failed_ = true;
            i = s.size();
            return;
        }
        const bool dict = s[i] == '<';
        i += dict ? 2 : 1;
        h.tag(dict ? '<' : '[');
        std::string text;
        for (;;) {
            skip_ws(s, i);
            if (i >= s.size()) break;
            const char c = s[i];
            if ((dict && c == '>') || (!dict && c == ']')) {
                i += dict && i + 1 < s.size() && s[i + 1] == '>' ? 2 : 1;
                break;
            }
            text.clear();
            if (c == '(' || (c == '<' && (i + 1 >= s.size() || s[i + 1] != '<'))) {
                atom(s, i, text);
                h.tag('s');
                h.bytes(text);
                if (strings != nullptr) strings->append(text);
                if (spaced != nullptr) spaced->append(text);
            } else if (c == '<' || c == '[') {
                composite(s, i, h, depth + 1, inline_image);
            } else if (c == '/') {
                atom(s, i, text);
                h.tag('/');
                h.bytes(inline_image ? full_name(text) : std::string_view(text));
            } else if (is_delim(c)) {
                ++i;  // a stray ), > or brace
            } else {
                const std::string_view t = regular(s, i);
                if (auto v = parse_number(t)) {
                    number(h, *v);
                    if (spaced != nullptr && *v <= -kWordGap) spaced->push_back(' ');
                } else {
                    h.tag('k');
                    h.bytes(t);
                }
            }
        }
        h.tag(dict ? '>' : ']');
    }

    // True when an array of 0 1 pairs stands at `i` (after white space), which is then stepped over.
    static bool default_decode(std::string_view s, std::size_t& i) {
        std::size_t at = i;
        skip_ws(s, at);
        if (at >= s.size() || s[at] != '[') return false;
        ++at;
        std::size_t count = 0;
        for (;; ++count) {
            skip_ws(s, at);
            if (at < s.size() && s[at] == ']') break;
            if (at >= s.size() || is_delim(s[at])) return false;
            const auto v = parse_number(regular(s, at));
            if (!v || *v != (count % 2 == 0 ? 0.0 : 1.0)) return false;
        }
        if (count == 0 || count % 2 != 0) return false;
        i = at + 1;
        return true;
    }

    // An inline image at `i`, just after its "BI": its dictionary by full names, then its data as stored; drawn
    // at `ctm`.
    void inline_image(std::string_view s, std::size_t& i, const cos::Dict* resources, Hasher& out, int depth,
                      const Matrix& ctm) {
        const std::size_t end = content::inline_image_end(s, i);
        Hasher h;
        h.tag('I');
        std::string text;
        bool colour_space = false;
        for (;;) {
            skip_ws(s, i);
            if (i >= end) break;
            const char c = s[i];
            text.clear();
            if (c == '/') {
                atom(s, i, text);
                const std::string_view n = full_name(text);
                // A colour space named by the resources is what it names.
                if (colour_space && resources != nullptr) {
                    if (auto d = resource(resources, "ColorSpace", text, depth)) {
                        h.tag('@');
                        h.digest(d->digest);
                        colour_space = false;
                        continue;
                    }
                }
                // The decode array every reader takes when there is none, which some writers spell out.
                if (n == "Decode" && default_decode(s, i)) continue;
                colour_space = n == "ColorSpace";
                h.tag('/');
                h.bytes(n);
                continue;
            }
            colour_space = false;
            if (c == '[' || (c == '<' && i + 1 < s.size() && s[i + 1] == '<')) {
                composite(s, i, h, depth + 1, true);
            } else if (c == '(' || c == '<') {
                atom(s, i, text);
                h.tag('s');
                h.bytes(text);
            } else if (is_delim(c)) {
                ++i;
            } else {
                const std::string_view t = regular(s, i);
                if (t == "ID") {
                    // One white-space byte ends the keyword; the data runs up to the "EI" (white space before it
                    // doesn't count).
                    std::size_t from = std::min(i + 1, end);
                    std::size_t to = end >= from + 2 ? end - 2 : from;
                    while (to > from && is_ws(s[to - 1])) --to;
                    h.tag('D');
                    h.bytes(s.substr(from, to - from));
                    break;
                }
                if (auto v = parse_number(t)) {
                    number(h, *v);
                } else {
                    h.tag('k');
                    h.bytes(t);
                }
            }
        }
        i = std::max(i, end);
        const Digest d = h.done();
        out.digest(d);
        drawn(d, ctm);
    }

    // Something drawn whole (an image, a shading, a form) at `ctm`: a shape of the page.
    void drawn(const Digest& d, const Matrix& ctm) {
        if (sink_ == nullptr) return;
        const std::uint64_t h = mix64(d[0] ^ d[1] * 3) ^ placed(ctm);
        sink_->shape(h);
        sink_->felt(h);
    }

    void operands_then(std::string_view op, Operands& pending, const cos::Dict* resources, Hasher& h, int depth) {
        const std::optional<ResourceUse> use = pending.used > 0 ? resource_use(op) : std::nullopt;
        for (std::size_t k = 0; k < pending.used; ++k) {
            const Operand& o = pending.list[k];
            switch (o.kind) {
            case Operand::Kind::Name: {
                const bool names_resource =
                    use && (use->operand < 0 ? o.index + 1 == pending.count
                                             : o.index == static_cast<std::size_t>(use->operand));
                if (names_resource) {
                    if (auto r = resource(resources, use->category, o.text, depth)) {
                        h.tag('@');
                        h.digest(r->digest);
                        if (op == "Do" || op == "sh") drawn_resource(*r, pending.ctm);
                        break;
                    }
                }
                h.tag('/');
                h.bytes(o.text);
                break;
            }
            case Operand::Kind::Value:
                h.tag('c');
                h.digest(o.digest);
                break;
            case Operand::Kind::String:
            case Operand::Kind::Word:
                h.tag(o.kind == Operand::Kind::String ? 's' : 'k');
                h.bytes(o.text);
                break;
            }
        }
        const std::uint32_t code = op.size() <= 4 ? packed(op) : 0;
        if (sink_ != nullptr) shows(code, pending);
        pending.clear();
        if (op.size() <= 4) {
            h.tagged('o', code);
        } else {
            h.tag('o');
            h.bytes(op);
        }
    }

    // What an operator adds to what the content shows: text and words, the path it builds or paints, the matrix.
    void shows(std::uint32_t code, Operands& pending) {
        Shown& shown = *sink_;
        switch (code) {
        case packed("Tj"):
        case packed("TJ"):
        case packed("'"):
        case packed("\""): {
            if (code == packed("'") || code == packed("\"")) shown.end_word();  // a new line first
            const Operand* last = pending.last();
            if (last == nullptr) break;
            if (last->kind == Operand::Kind::String) {
                shown.text.append(last->text);
                shown.shows(last->text);
            } else if (code == packed("TJ") && last->kind == Operand::Kind::Value) {
                shown.text.append(last->text);
                shown.shows(last->spaced);
            }
            break;
        }
        case packed("BT"):
        case packed("ET"):
        case packed("Td"):
        case packed("TD"):
        case packed("Tm"):
        case packed("T*"):
            shown.end_word();
            break;
        case packed("cm"):
            if (const auto m = pending.matrix()) pending.ctm = times(*m, pending.ctm);
            break;
        case packed("m"):
        case packed("l"):
        case packed("c"):
        case packed("v"):
        case packed("y"):
        case packed("h"):
        case packed("re"):
            builds(code, pending);
            break;
        case packed("S"):
        case packed("s"):
        case packed("f"):
        case packed("F"):
        case packed("f*"):
        case packed("B"):
        case packed("B*"):
        case packed("b"):
        case packed("b*"): {
            if (code == packed("s") || code == packed("b") || code == packed("b*")) builds(packed("h"), pending);
            // A segment stroked and one filled look different; one both filled and stroked is both.
            const bool stroked = code == packed("S") || code == packed("s") || code == packed("B") ||
                                 code == packed("B*") || code == packed("b") || code == packed("b*");
            const bool filled = !(code == packed("S") || code == packed("s"));
            // The look takes each segment painted, so that a path split in two or two made one looks the same; the
            // samples take the path as painted, whichever way its segments run and in whatever order.
            std::uint64_t path = 0;
            for (const std::uint64_t h : pending.segments) {
                for (const auto& [paint, tag] : {std::pair{stroked, 0x5354524F4B45ull}, std::pair{filled, 0x46494C4Cull}}) {
                    if (!paint) continue;
                    shown.felt(h ^ tag);
                    path += mix64(h ^ tag);
                }
            }
            if (!pending.segments.empty()) shown.shape(mix64(path ^ 0x50415448ull));
            ended_path(pending);
            break;
        }
        case packed("n"):
            ended_path(pending);
            break;
        default:
            break;
        }
    }

    // A path operator: its segments where they lie on the page (the matrix applied), whichever operators draw them.
    static void builds(std::uint32_t code, Operands& pending) {
        const Matrix& m = pending.ctm;
        const auto point = [&](const Matrix& n, std::size_t k) { return on_page(m, n[k], n[k + 1]); };
        switch (code) {
        case packed("m"):
            if (const auto n = pending.last_numbers(2)) {
                pending.at = pending.start = point(*n, 0);
                pending.has_point = true;
            }
            break;
        case packed("l"):
            if (const auto n = pending.last_numbers(2); n && pending.has_point) {
                const GridPoint to = point(*n, 0);
                pending.segment(line(pending.at, to));
                pending.at = to;
            }
            break;
        case packed("c"):
        case packed("v"):
        case packed("y"):
            // v takes the current point for its first control point, y its end for its second.
            if (const auto n = pending.last_numbers(code == packed("c") ? 6 : 4); n && pending.has_point) {
                std::array<GridPoint, 4> p{pending.at, point(*n, 0), point(*n, 2), {}};
                if (code == packed("c")) p[3] = point(*n, 4);
                else if (code == packed("v")) p = {pending.at, pending.at, point(*n, 0), point(*n, 2)};
                else p[3] = p[2];
                pending.segment(curve(p));
                pending.at = p[3];
            }
            break;
        case packed("h"):
            if (pending.has_point) {
                pending.segment(line(pending.at, pending.start));
                pending.at = pending.start;
            }
            break;
        case packed("re"):
            if (const auto n = pending.last_numbers(4)) {
                const double x = (*n)[0], y = (*n)[1], w = (*n)[2], h = (*n)[3];
                const GridPoint corners[4] = {on_page(m, x, y), on_page(m, x + w, y), on_page(m, x + w, y + h),
                                              on_page(m, x, y + h)};
                for (std::size_t k = 0; k < 4; ++k) pending.segment(line(corners[k], corners[(k + 1) % 4]));
                pending.at = pending.start = corners[0];
                pending.has_point = true;
            }
            break;
        default:
            break;
        }
    }
    static void ended_path(Operands& pending) {
        pending.segments.clear();
        pending.has_point = false;
    }

    // A resource drawn whole at `ctm`: an image or a shading, a shape of its own where it is placed; or a form,
    // whose text, words and shapes are drawn here (where it is placed does not count: tools wrap a page's whole
    // content in a form when they lay something over it).
    void drawn_resource(const Resource& r, const Matrix& ctm) {
        if (r.num != 0 && busy_.contains(r.num)) return;  // a form drawn within itself
        const auto form = r.num != 0 ? forms_.find(r.num) : forms_.end();
        if (form == forms_.end()) {
            drawn(r.digest, ctm);
            return;
        }
        sink_->end_word();
        sink_->has_previous = false;
        sink_->has_previous_shape = false;
        sink_->text.append(form->second.text);
        sink_->takes_in(r.num, form->second.words, form->second.shapes, form->second.look, form_placed(ctm));
    }

    // Marked content tags content for structure and accessibility, which tools add, drop and rewrite; only a
    // sequence that makes content optional (an optional-content group) changes what the page shows.
    void marked(std::string_view op, Operands& pending, const cos::Dict* resources, Hasher& h, int depth) {
        if (op == "EMC") {
            const bool counted = !pending.marks.empty() && pending.marks.back();
            if (!pending.marks.empty()) pending.marks.pop_back();
            pending.clear();
            if (counted) operands_then(op, pending, resources, h, depth);
            return;
        }
        const bool optional = op == "BDC" && pending.count == 2 && pending.used == 2 &&
                              pending.list[0].kind == Operand::Kind::Name && pending.list[0].text == "OC";
        if (op == "BMC" || op == "BDC") pending.marks.push_back(optional);
        if (optional) operands_then(op, pending, resources, h, depth);
        pending.clear();
    }

    void tokens(std::string_view s, const cos::Dict* resources, Hasher& h, Operands& pending, int depth) {
        if (!spending_.spend(s.size())) failed_ = true;
        std::size_t i = 0;
        for (;;) {
            skip_ws(s, i);
            if (i >= s.size() || failed_) return;
            const char c = s[i];
            if (c == '(' || (c == '<' && (i + 1 >= s.size() || s[i + 1] != '<'))) {
                atom(s, i, pending.push(Operand::Kind::String).text);
            } else if (c == '<' || c == '[') {
                // The strings of an array are kept: a TJ shows them.
                Hasher inner;
                Operand& o = pending.push(Operand::Kind::Value);
                composite(s, i, inner, depth, false, &o.text, &o.spaced);
                o.digest = inner.done();
            } else if (c == '/') {
                atom(s, i, pending.push(Operand::Kind::Name).text);
            } else if (is_delim(c)) {
                ++i;  // a stray ), >, ] or brace
            } else if (std::uint32_t bits = 0; short_number(s, i, bits)) {
                h.tagged('n', bits);
                pending.number(bits);
            } else {
                const std::string_view t = regular(s, i);
                const char first = t.empty() ? '\0' : t[0];
                const bool numeric = (first >= '0' && first <= '9') || first == '-' || first == '+' || first == '.';
                if (const auto v = numeric ? parse_number(t) : std::nullopt) {
                    const std::uint32_t value_bits = number_bits(*v);
                    h.tagged('n', value_bits);
                    pending.number(value_bits);
                    continue;
                }
                switch (t.size() <= 4 ? packed(t) : 0) {
                case packed("true"):
                case packed("null"): pending.push(Operand::Kind::Word).text = t; break;
                case packed("q"):
                    pending.clear();
                    pending.save();
                    break;
                case packed("Q"):
                    pending.clear();
                    pending.restore();
                    break;
                case packed("BI"):
                    pending.clear();
                    inline_image(s, i, resources, h, depth, pending.ctm);
                    break;
                case packed("BMC"):
                case packed("BDC"):
                case packed("EMC"):
                case packed("MP"):
                case packed("DP"): marked(t, pending, resources, h, depth); break;
                // The same colour as scn and SCN give in the colour spaces sc allows.
                case packed("sc"): operands_then("scn", pending, resources, h, depth); break;
                case packed("SC"): operands_then("SCN", pending, resources, h, depth); break;
                default:
                    if (t == "false") pending.push(Operand::Kind::Word).text = t;
                    else operands_then(t, pending, resources, h, depth);
                    break;
                }
            }
        }
    }

    // --- Objects ------------------------------------------------------------------------------------------------

    // What the resource `name` of kind `category` is, when the resources hold it.
    std::optional<Resource> resource(const cos::Dict* resources, std::string_view category, std::string_view name,
                                     int depth) {
        if (resources == nullptr) return std::nullopt;
        const cos::Obj* kind = resources->find(category);
        if (kind == nullptr) return std::nullopt;
        const cos::Dict* named = held_dict(*kind);
        if (named == nullptr) return std::nullopt;
        const cos::Obj* v = named->find(name);
        if (v == nullptr) return std::nullopt;
        if (const cos::Ref* r = v->ref()) return Resource{object(r->num, depth + kFormDepth, resources), r->num};
        Hasher h;
        value(*v, h, depth + kFormDepth, resources);
        return Resource{h.done(), 0};
    }

    // `scope`: the resources a form without its own takes (those of the content that draws it).
    Digest object(std::uint32_t num, int depth, const cos::Dict* scope) {
        if (failed_) return {};
        if (auto hit = done_.find(num); hit != done_.end()) return hit->second;
        if (known_to_fail(failed_at_, num, depth)) {
            failed_ = true;
            return {};
        }
        // A reference back to an object being digested stands for itself.
        if (!busy_.insert(num).second) return Digest{0xC1C1E, 0xC1C1E};
        const bool failed_before = std::exchange(failed_, false);
        const bool scoped_before = std::exchange(scoped_, false);
        if (!spending_.spend(kObject)) failed_ = true;
        Hasher h;
        const cos::Obj o = resolved(cos::Obj::ref(num));
        // A form takes its number along, to keep what it shows by it.
        const std::uint32_t digesting_before = std::exchange(digesting_, o.stream() != nullptr ? num : 0);
        value(o, h, depth + 1, scope);
        digesting_ = digesting_before;
        busy_.erase(num);
        const Digest d = h.done();
        // What couldn't be read is not kept: it makes every page that holds it unknown (and is not read again as
        // deep). A form that takes the resources of what draws it is what it is only there.
        if (!failed_ && !scoped_) done_.emplace(num, d);
        if (failed_ && !scoped_) note_failure(failed_at_, num, depth);
        failed_ = failed_ || failed_before;
        scoped_ = scoped_ || scoped_before;
        return d;
    }

    // A form: its dictionary (but its resources) and its content, the names in it standing for what they name.
    // What it shows is kept by its number (`forms_`), for the content that draws it.
    void form(const cos::Stream& s, Hasher& h, int depth, const cos::Dict* scope) {
        const std::uint32_t num = std::exchange(digesting_, 0);
        if (!spending_.spend(kForm)) failed_ = true;
        h.tag('F');
        dict(s.dict, h, depth, "Resources");
        const cos::Dict* resources = scope;
        if (const cos::Obj* own = s.dict.find("Resources")) {
            resources = held_dict(*own);
        } else {
            scoped_ = true;
        }
        Operands pending;
        Shown shown;
        Shown* outer = std::exchange(sink_, &shown);
        content_data(s, resources, h, pending, depth + 1);
        sink_ = outer;
        if (num == 0) return;
        shown.end_word();
        forms_.insert_or_assign(num,
                                FormShown{std::move(shown.text), shown.words.done(), shown.shapes.done(), shown.look});
    }

    void value(const cos::Obj& o, Hasher& h, int depth, const cos::Dict* scope) {
        // Once something of the page can't be read, nothing more of it is.
        if (failed_) return;
        if (depth > cos::kMaxNesting || !spending_.spend(kVisit + held_bytes(o))) {
            failed_ = true;
            return;
        }
        if (plain_value(o, h)) return;
        if (const cos::Array* a = o.array()) {
            h.tag('[');
            for (const cos::Obj& e : *a) value(e, h, depth + 1, scope);
            h.tag(']');
        } else if (const cos::Dict* d = o.dict()) {
            dict(*d, h, depth, {});
        } else if (const cos::Ref* r = o.ref()) {
            h.tag('R');
            h.digest(object(r->num, depth, scope));
        } else if (const cos::Stream* st = o.stream()) {
            if (content_stream(st->dict)) {
                form(*st, h, depth, scope);
                return;
            }
            dict(st->dict, h, depth, {});
            h.tag('S');
            stream_data(*st, h, depth);
        }
    }

    void dict(const cos::Dict& d, Hasher& h, int depth, std::string_view also_skip) {
        h.tag('<');
        for (const auto& [k, v] : d) {
            if (placement_key(k) || k == also_skip) continue;
            h.tag('/');
            h.bytes(k);
            spending_.spend(k.size());
            value(v, h, depth + 1, nullptr);
        }
        h.tag('>');
    }

    // --- Annotations --------------------------------------------------------------------------------------------
    // What each shows: its kind, where it is, its text and its appearance. Hidden ones and pop-up notes, which a
    // viewer opens on demand, are not on the page; one that can't be read is skipped, as a viewer skips it.

    // `o`, or the object it refers to (read once for the page); null where it can't be read.
    const cos::Obj* readable(const cos::Obj& o) {
        if (const cos::Ref* r = o.ref()) return page_object(r->num);
        return &o;
    }

    void annotations(const cos::Obj& annots, Hasher& h) {
        const cos::Obj* list = readable(annots);
        const cos::Array* items = list != nullptr ? list->array() : nullptr;
        if (items == nullptr) return;
        for (const cos::Obj& item : *items) {
            if (!spending_.spend(kVisit)) {
                failed_ = true;
                return;
            }
            const cos::Obj* a = readable(item);
            const cos::Dict* d = a != nullptr ? a->dict() : nullptr;
            if (d == nullptr) continue;
            const cos::Obj* subtype = d->find("Subtype");
            const std::string_view kind =
                subtype != nullptr && subtype->as_name() ? std::string_view(subtype->as_name()->bytes) : "";
            if (kind == "Popup") continue;
            if (const cos::Obj* f = d->find("F")) {
                if (const auto flags = f->as_int(); flags && (*flags & (kHidden | kNoView)) != 0) continue;
            }
            h.tag('A');
            h.bytes(kind);
            if (const cos::Obj* r = d->find("Rect")) {
                if (const cos::Obj* rect = readable(*r)) rectangle(*rect, h);
            }
            if (const cos::Obj* c = d->find("Contents")) {
                if (const cos::Obj* text = readable(*c); text != nullptr && text->as_str()) {
                    h.tag('s');
                    h.bytes(text->as_str()->bytes);
                    spending_.spend(text->as_str()->bytes.size());
                }
            }
            appearance(*d, h);
        }
    }

    // Where an annotation's appearance is placed: its rectangle's lower left corner.
    std::uint64_t annotation_placed(const cos::Dict& annot) {
        const cos::Obj* r = annot.find("Rect");
        const cos::Obj* rect = r != nullptr ? readable(*r) : nullptr;
        const cos::Array* a = rect != nullptr ? rect->array() : nullptr;
        if (a == nullptr || a->size() != 4) return form_placed(kIdentity);
        double v[4];
        for (std::size_t i = 0; i < 4; ++i) {
            const cos::Obj* e = readable((*a)[i]);
            const double* real = e != nullptr ? std::get_if<double>(&e->v) : nullptr;
            v[i] = real != nullptr ? *real : e != nullptr ? static_cast<double>(e->as_int().value_or(0)) : 0.0;
        }
        return form_placed({1, 0, 0, 1, std::min(v[0], v[2]), std::min(v[1], v[3])});
    }

    void appearance(const cos::Dict& annot, Hasher& h) {
        const std::uint64_t where = annotation_placed(annot);
        const cos::Obj* ap = annot.find("AP");
        const cos::Obj* ap_dict = ap != nullptr ? readable(*ap) : nullptr;
        const cos::Obj* normal = ap_dict != nullptr && ap_dict->dict() ? ap_dict->dict()->find("N") : nullptr;
        if (normal == nullptr) return;
        // The normal appearance: one form, or one per state, of which the annotation's state is shown.
        const cos::Obj* n = readable(*normal);
        if (n == nullptr) return;
        std::vector<const cos::Obj*> shown;
        if (n->stream()) {
            shown.push_back(normal);
        } else if (const cos::Dict* states = n->dict()) {
            const cos::Obj* as = annot.find("AS");
            if (as != nullptr && as->as_name()) {
                if (const cos::Obj* one = states->find(as->as_name()->bytes)) shown.push_back(one);
            } else {
                for (const auto& [state, form] : *states) shown.push_back(&form);
            }
        }
        for (const cos::Obj* form : shown) {
            h.tag('N');
            const bool failed_before = std::exchange(failed_, false);
            Hasher one;
            value(*form, one, 0, nullptr);
            // An appearance that can't be read is left out, as a viewer leaves it out. One that can shows its words
            // and shapes on the page (its text is not the content's).
            if (!failed_) {
                h.digest(one.done());
                const cos::Ref* r = form->ref();
                const auto its = r != nullptr ? forms_.find(r->num) : forms_.end();
                if (its != forms_.end() && sink_ != nullptr)
                    sink_->takes_in(r->num, its->second.words, its->second.shapes, its->second.look, where);
            }
            failed_ = failed_before;
        }
    }

    const cos::CosFile& file_;
    Spending spending_;
    std::unordered_map<std::uint32_t, Digest> done_;
    Failures failed_at_;
    std::unordered_set<std::uint32_t> busy_;
    std::unordered_map<std::uint32_t, cos::Obj> dicts_;
    // Set while digesting a form that takes the resources of what draws it.
    bool scoped_ = false;
    // What objects are made of as stored and decoded, and those being hashed; set once something couldn't be read.
    std::array<std::unordered_map<std::uint32_t, Digest>, 2> stored_done_;
    std::array<Failures, 2> stored_failed_at_;
    std::unordered_set<std::uint32_t> stored_busy_;
    bool stored_failed_ = false;
    As stored_as_ = As::Stored;
    // Objects read for `stored`, for the page read next (none where one can't be read).
    std::unordered_map<std::uint32_t, std::optional<cos::Obj>> objects_;
    bool coded_ = false;
    // The data of the page's encrypted streams, decrypted.
    std::deque<std::string> clear_;
    // Streams decoded for `stored`, by where their data starts, for the page read next.
    static constexpr std::size_t kMaxKept = 16u << 20;
    std::unordered_map<std::size_t, std::string> kept_;
    std::size_t kept_bytes_ = 0;
    // What the content being read shows (the page's, or a form's); none outside a page.
    Shown* sink_ = nullptr;
    // What each form read shows, by its object's number.
    std::unordered_map<std::uint32_t, FormShown> forms_;
    // The number of the object being digested, while it is a stream.
    std::uint32_t digesting_ = 0;
};

}  // namespace

namespace {

struct DigestHash {
    std::size_t operator()(const Digest& d) const noexcept {
        return static_cast<std::size_t>(d[0] ^ (d[1] * 0x9E3779B97F4A7C15ull));
    }
};

// The prints of pages read before, by what each page is made of as stored (`Reader::stored`): a file read again,
// or another version of it whose pages are stored as they were (the pages another program kept, moved or turned),
// takes the prints of those pages from here instead of reading their content again. The oldest go first once the
// prints kept take more than `kMaxBytes`.
class PrintCache {
public:
    static constexpr std::size_t kMaxBytes = 32u << 20;

    std::optional<pages::Print> find(const Digest& key) {
        std::lock_guard lock(mutex_);
        const auto hit = prints_.find(key);
        if (hit == prints_.end()) return std::nullopt;
        return hit->second;
    }
    void keep(const Digest& key, const pages::Print& print) {
        std::lock_guard lock(mutex_);
        if (!prints_.try_emplace(key, print).second) return;
        order_.push_back(key);
        bytes_ += size_of(print);
        while (bytes_ > kMaxBytes && !order_.empty()) {
            const auto old = prints_.find(order_.front());
            bytes_ -= size_of(old->second);
            prints_.erase(old);
            order_.pop_front();
        }
    }

private:
    static std::size_t size_of(const pages::Print& p) {
        return sizeof(pages::Print) + sizeof(Digest) + 48 +
               (p.words.size() + p.shapes.size() + p.look.size()) * sizeof(std::uint32_t);
    }
    std::mutex mutex_;
    std::unordered_map<Digest, pages::Print, DigestHash> prints_;
    std::deque<Digest> order_;
    std::size_t bytes_ = 0;
};

// One for the process, never destroyed: a thread still reading prints as the program ends may use it.
PrintCache& print_cache() {
    static PrintCache* cache = new PrintCache;
    return *cache;
}

// A page's print: one kept for a page stored alike, or else for one made alike once decoded, or else read.
pages::Print print_of(Reader& reader, const cos::Dict& page) {
    PrintCache& cache = print_cache();
    struct Done {
        Reader& reader;
        ~Done() { reader.done_with_page(); }
    } done{reader};
    const std::optional<Digest> stored = reader.stored(page, Reader::As::Stored);
    if (stored) {
        if (auto known = cache.find(*stored)) return std::move(*known);
    }
    std::optional<Digest> decoded;
    if (stored && reader.coded()) {
        decoded = reader.stored(page, Reader::As::Decoded);
        if (decoded) {
            if (auto known = cache.find(*decoded)) return std::move(*known);
        }
    }
    reader.failed_ = false;
    pages::Print print = reader.page(page);
    if (print.known()) {
        if (stored) cache.keep(*stored, print);
        if (decoded) cache.keep(*decoded, print);
    }
    return print;
}

// Pages are read on up to this many threads, each a run of at least `kPagesPerThread` pages in a row.
constexpr unsigned kMaxThreads = 8;
constexpr std::size_t kPagesPerThread = 16;

unsigned threads_for(std::size_t pages) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t by_pages = std::max<std::size_t>(1, pages / kPagesPerThread);
    return static_cast<unsigned>(std::min<std::size_t>({cores, kMaxThreads, by_pages}));
}

// What each page is made of as stored, read cheaply: the entries of its dictionary that show something (its
// content, the resources it uses, its boxes and annotations; not its rotation, which is kept beside it) and everything
// they lead to, objects by what they hold rather than by their numbers, streams by their bytes as stored. Two pages
// with the same identity draw the very same thing; a page copied into another file without its streams being coded
// anew keeps its identity. Objects that many pages share (fonts, images, the page tree) are read once for the file.
class Identities {
public:
    Identities(const cos::CosFile& file, Budget& budget) : file_(file), spending_(budget) {}

    std::optional<Digest> of(const cos::Dict& page) {
        failed_ = false;
        Hasher h;
        for (const char* key : {"Contents", "Resources", "MediaBox", "CropBox"}) {
            h.tag('K');
            h.bytes(key);
            if (const cos::Obj* v = inherited(page, key, std::string_view(key) != "Contents")) value(*v, h, 0);
        }
        h.tag('A');
        if (const cos::Obj* a = page.find("Annots")) annotations(*a, h);
        if (failed_ || spending_.spent()) return std::nullopt;
        return h.done();
    }

    std::uint32_t turns(const cos::Dict& page) {
        const cos::Obj* r = inherited(page, "Rotate", true);
        if (r == nullptr) return 0;
        const cos::Obj* v = r->ref() ? object(r->ref()->num) : r;
        const auto n = v != nullptr ? v->as_number() : std::nullopt;
        return n ? static_cast<std::uint32_t>((((*n / 90) % 4) + 4) % 4) : 0;
    }

private:
    const cos::Obj* object(std::uint32_t num) {
        auto [at, fresh] = objects_.try_emplace(num);
        if (fresh) {
            if (auto r = file_.get(num)) at->second = std::move(*r);
        }
        return at->second ? &*at->second : nullptr;
    }

    const cos::Obj* inherited(const cos::Dict& page, std::string_view key, bool inheritable) {
        if (const cos::Obj* v = page.find(key)) return v;
        if (!inheritable) return nullptr;
        const cos::Dict* node = &page;
        for (std::size_t depth = 0; depth < kMaxParents; ++depth) {
            const cos::Obj* parent = node->find("Parent");
            if (parent == nullptr || parent->ref() == nullptr) return nullptr;
            const cos::Obj* up = object(parent->ref()->num);
            node = up != nullptr ? up->dict() : nullptr;
            if (node == nullptr) return nullptr;
            if (const cos::Obj* v = node->find(key)) return v;
        }
        return nullptr;
    }

    void value(const cos::Obj& o, Hasher& h, int depth) {
        // Once something of the page can't be read, nothing more of it is.
        if (failed_) return;
        if (depth > cos::kMaxNesting || !spending_.spend(kVisit + held_bytes(o))) {
            failed_ = true;
            return;
        }
        if (plain_value(o, h)) return;
        if (const cos::Array* a = o.array()) {
            h.tag('[');
            for (const cos::Obj& e : *a) value(e, h, depth + 1);
            h.tag(']');
        } else if (const cos::Dict* d = o.dict()) {
            dict(*d, h, depth);
        } else if (const cos::Ref* r = o.ref()) {
            h.tag('R');
            h.digest(referenced(r->num, depth));
        } else if (const cos::Stream* s = o.stream()) {
            // A small stream coded with Flate alone counts as what it stands for: a rewrite that compresses the
            // streams it found uncompressed (as qpdf does) leaves the page what it was made of. Larger ones count
            // as stored: decoding every page's content would cost what reading its print does.
            if (const auto plain = small_flate(*s)) {
                dict(s->dict, h, depth, true);
                h.tag('S');
                h.bytes(*plain);
                return;
            }
            if (spending_.spent()) {
                failed_ = true;
                return;
            }
            // Every byte counts, a scan's too (hashing a gigabyte of them takes about half a second): a page is paired
            // with another by its identity alone, and a sample of a big image (its length, its dictionary and some of
            // its bytes) would give a scan touched up and stored at the same length the identity it had. Programs
            // that need no identity to answer (a view) don't wait for it.
            dict(s->dict, h, depth);
            h.tag('S');
            if (s->end > s->start && !spending_.spend(s->end - s->start)) {
                failed_ = true;
            } else if (s->end > s->start) {
                // An encrypted file's data counts as it stands decrypted: the same page encrypted anew (under
                // another number, or with another initialisation vector) is made of the same.
                if (!file_.clear_pieces(*s, [&](std::string_view piece) { h.bytes(piece); })) failed_ = true;
            }
        }
    }

    // The data of a stream coded with Flate alone (without parameters) of at most `kSmallFlate` bytes, decoded (to at
    // most kSmallFlateDecoded bytes, and what an image declares); none for another stream, or one that can't be decoded
    // so (or not within what the reading has left: the page is unknown then, rather than made of the stream as
    // stored, which a reading that could afford it would not say).
    std::optional<std::string> small_flate(const cos::Stream& s) {
        const cos::Obj* f = s.dict.find("Filter");
        if (f == nullptr || s.end <= s.start || s.end - s.start > kSmallFlate || s.dict.find("DecodeParms") != nullptr)
            return std::nullopt;
        const cos::Name* name = f->as_name();
        if (name == nullptr && f->array() != nullptr && f->array()->size() == 1) name = f->array()->front().as_name();
        if (name == nullptr || name->bytes != "FlateDecode") return std::nullopt;
        auto raw = file_.clear_data(s);
        if (!raw) return std::nullopt;
        return spending_.decode(s.dict, *raw, std::min(kSmallFlateDecoded, decoded_most(s.dict)));
    }
    static constexpr std::size_t kSmallFlate = 16u << 10;
    // A small stream that stands for more than this (a thousandfold: a white page's image) counts as stored: read for
    // every page, decoding such streams would cost what reading prints does.
    static constexpr std::size_t kSmallFlateDecoded = 1u << 20;

    // Every entry but those that tie the object to its place in the file (its length is in the bytes hashed), and
    // for a stream counted as what it stands for (`decoded`) how it was coded.
    void dict(const cos::Dict& d, Hasher& h, int depth, bool decoded = false) {
        h.tag('<');
        for (const auto& [k, v] : d) {
            if (k == "Parent" || k == "P" || k == "StructParent" || k == "StructParents" || k == "Length" ||
                k == "Metadata" || k == "PieceInfo" || k == "LastModified")
                continue;
            if (decoded && (k == "Filter" || k == "DecodeParms" || k == "DL")) continue;
            h.tag('/');
            h.bytes(k);
            spending_.spend(k.size());
            value(v, h, depth + 1);
        }
        h.tag('>');
    }

    Digest referenced(std::uint32_t num, int depth) {
        if (auto hit = done_.find(num); hit != done_.end()) return hit->second;
        if (known_to_fail(failed_at_, num, depth)) {
            failed_ = true;
            return {};
        }
        if (!busy_.insert(num).second) return Digest{0x5C1C1E, 0x5C1C1E};
        const bool failed_before = std::exchange(failed_, false);
        Hasher h;
        if (const cos::Obj* o = object(num); o != nullptr && spending_.spend(kObject)) value(*o, h, depth + 1);
        else failed_ = true;
        busy_.erase(num);
        const Digest d = h.done();
        // What couldn't be read is not kept (the page that holds it is unknown), nor read again as deep.
        if (!failed_) done_.emplace(num, d);
        else note_failure(failed_at_, num, depth);
        failed_ = failed_ || failed_before;
        // Streams are not kept: they were hashed where they lie.
        if (auto it = objects_.find(num); it != objects_.end() && it->second && it->second->stream()) it->second.reset();
        return d;
    }

    void annotations(const cos::Obj& annots, Hasher& h) {
        const cos::Obj* list = annots.ref() ? object(annots.ref()->num) : &annots;
        const cos::Array* items = list != nullptr ? list->array() : nullptr;
        if (items == nullptr) return;
        for (const cos::Obj& item : *items) {
            if (failed_ || !spending_.spend(kVisit)) {
                failed_ = true;
                return;
            }
            const cos::Obj* a = item.ref() ? object(item.ref()->num) : &item;
            const cos::Dict* d = a != nullptr ? a->dict() : nullptr;
            h.tag('a');
            if (d == nullptr) continue;
            for (const char* key : {"Subtype", "F", "Rect", "Contents", "AS", "AP"}) {
                h.tag('/');
                h.bytes(key);
                if (const cos::Obj* v = d->find(key)) value(*v, h, 1);
            }
        }
    }

    const cos::CosFile& file_;
    Spending spending_;
    std::unordered_map<std::uint32_t, std::optional<cos::Obj>> objects_;
    std::unordered_map<std::uint32_t, Digest> done_;
    Failures failed_at_;
    std::unordered_set<std::uint32_t> busy_;
    bool failed_ = false;
};

// Runs `each(reader, leaf index)` over the pages in `order`, split into runs of pages in a row, on up to
// `threads` threads (this one included), each with a copy of the file of its own (the object streams decoded are
// shared, and taken from `budget`).
template <class Each>
void on_threads(const cos::CosFile& file, const std::vector<std::size_t>& order, unsigned threads, Budget& budget,
                Each&& each) {
    const auto run = [&](const cos::CosFile& own, std::size_t from, std::size_t to) { each(own, from, to); };
    std::vector<cos::CosFile> copies(std::max(threads, 1u), file);
    for (cos::CosFile& copy : copies) copy.charge_to(&budget);
    if (threads <= 1) {
        run(copies[0], 0, order.size());
        return;
    }
    const std::size_t per = (order.size() + threads - 1) / threads;
    const auto first = [&](unsigned t) { return std::min(order.size(), t * per); };
    std::vector<std::jthread> workers;
    unsigned started = 1;
    for (; started < threads; ++started) {
        try {
            workers.emplace_back(run, std::cref(copies[started]), first(started), first(started + 1));
        } catch (const std::system_error&) {
            break;
        }
    }
    // This thread reads the first run, and those of threads that could not be started.
    run(copies[0], 0, first(1));
    for (unsigned t = started; t < threads; ++t) run(copies[0], first(t), first(t + 1));
}

// The pages to read, as indices of the leaves: `only` (numbered from 1) where given, else all.
std::vector<std::size_t> pages_to_read(std::size_t count, std::span<const std::uint32_t> only, bool all) {
    std::vector<std::size_t> out;
    if (all) {
        out.resize(count);
        for (std::size_t i = 0; i < count; ++i) out[i] = i;
        return out;
    }
    std::vector<bool> wanted(count, false);
    for (const std::uint32_t p : only) {
        if (p >= 1 && p <= count) wanted[p - 1] = true;
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (wanted[i]) out.push_back(i);
    }
    return out;
}

// The leaves of the page tree of `file`: `known` where given (walked before over the same bytes), else walked now
// (the object streams it decodes for that taken from `budget`).
const std::vector<structure::PageLeaf>& leaves_of(const cos::CosFile& file, int page_count,
                                                  const std::vector<structure::PageLeaf>* known,
                                                  std::vector<structure::PageLeaf>& walked, Budget& budget) {
    if (known != nullptr) return *known;
    cos::CosFile charged = file;
    charged.charge_to(&budget);
    walked = structure::page_leaves(charged, static_cast<std::size_t>(page_count));
    return walked;
}

// The drawing's leaves where they were walked over its bytes as it was opened (none once it changed in place).
const std::vector<structure::PageLeaf>* known_leaves(const Drawing& drawing) {
    const auto* leaves = drawing.page_leaves();
    return drawing.intact() ? leaves : nullptr;
}

// The file as its pages are read: `file` itself, or where it is encrypted and not read through its encryption yet,
// a reading of it through its encryption (`decrypted`; the leaves `known` of the other reading are not its). None
// where its encryption can't be opened without a password.
const cos::CosFile* clear_of(const cos::CosFile& file, std::optional<cos::CosFile>& decrypted,
                             const std::vector<structure::PageLeaf>*& known) {
    if (file.decrypts() || file.trailer().find("Encrypt") == nullptr) return &file;
    auto opened = crypt::Security::open(file);
    if (!opened) return nullptr;
    known = nullptr;
    return &decrypted.emplace(file.decrypted(*opened));
}

std::optional<pages::Prints> read(const cos::CosFile& encrypted, int page_count, const std::stop_token& stop,
                                  std::span<const std::uint32_t> only = {}, bool all = true,
                                  const std::vector<structure::PageLeaf>* known = nullptr) {
    std::optional<cos::CosFile> decrypted;
    const cos::CosFile* clear = clear_of(encrypted, decrypted, known);
    if (clear == nullptr) return std::nullopt;
    const cos::CosFile& file = *clear;
    if (page_count <= 0) return pages::Prints{};
    Budget budget(file);
    std::vector<structure::PageLeaf> walked;
    const auto& leaves = leaves_of(file, page_count, known, walked, budget);
    if (leaves.size() != static_cast<std::size_t>(page_count)) return std::nullopt;
    pages::Prints out(leaves.size());
    const std::vector<std::size_t> order = pages_to_read(leaves.size(), only, all);
    std::atomic<bool> failed{false};
    // Each thread reads a run of pages in a row (so that a file reads the same on every run with as many threads)
    // with a reader of its own over a copy of the file, whose caches are its own but for the object streams decoded;
    // the bytes underneath are shared, and safe to share.
    const auto run = [&](const cos::CosFile& own, std::size_t from, std::size_t to) {
        try {
            Reader reader(own, budget);
            for (std::size_t k = from; k < to; ++k) {
                if (stop.stop_requested() || failed.load(std::memory_order_relaxed)) return;
                const std::size_t i = order[k];
                if (!leaves[i].dict || !leaves[i].real_page) continue;
                out[i] = print_of(reader, *leaves[i].dict);
            }
        } catch (const std::bad_alloc&) {
            failed = true;
        }
    };
    on_threads(file, order, threads_for(order.size()), budget, run);
    if (failed || stop.stop_requested()) return std::nullopt;
    // Bytes read from a file changed in place since it was opened are zeros, not that file's pages.
    if (!file.data()->intact()) return std::nullopt;
    return out;
}

std::optional<pages::Identities> read_identities(const cos::CosFile& encrypted, int page_count,
                                                 const std::vector<structure::PageLeaf>* known = nullptr) {
    std::optional<cos::CosFile> decrypted;
    const cos::CosFile* clear = clear_of(encrypted, decrypted, known);
    if (clear == nullptr) return std::nullopt;
    const cos::CosFile& file = *clear;
    if (page_count <= 0) return pages::Identities{};
    Budget budget(file);
    std::vector<structure::PageLeaf> walked;
    const auto& leaves = leaves_of(file, page_count, known, walked, budget);
    if (leaves.size() != static_cast<std::size_t>(page_count)) return std::nullopt;
    pages::Identities out(leaves.size());
    const std::vector<std::size_t> order = pages_to_read(leaves.size(), {}, true);
    std::atomic<bool> failed{false};
    on_threads(file, order, threads_for(order.size()), budget, [&](const cos::CosFile& own, std::size_t from, std::size_t to) {
        try {
            Identities ids(own, budget);
            for (std::size_t i = from; i < to; ++i) {
                if (failed.load(std::memory_order_relaxed)) return;
                if (!leaves[i].dict || !leaves[i].real_page) continue;
                const auto d = ids.of(*leaves[i].dict);
                if (!d) continue;
                // Sixty bits of the digest, as a takeoff file keeps them.
                const std::uint64_t h = ((*d)[0] ^ ((*d)[1] * 0x9E3779B97F4A7C15ull)) >> 4;
                out[i] = pages::Identity{h == 0 ? 1 : h, ids.turns(*leaves[i].dict)};
            }
        } catch (const std::bad_alloc&) {
            failed = true;
        }
    });
    if (failed || !file.data()->intact()) return std::nullopt;
    return out;
}

}  // namespace

std::optional<pages::Prints> of(const cos::CosFile& file, int page_count) { return read(file, page_count, {}); }

std::optional<pages::Prints> of(const cos::CosFile& file, int page_count, std::span<const std::uint32_t> only) {
    return read(file, page_count, {}, only, false);
}

std::optional<pages::Prints> of(const Drawing& drawing, std::span<const std::uint32_t> only) {
    const cos::CosFile* file = drawing.cos_file();
    if (file == nullptr) return std::nullopt;
    if (only.empty()) return pages::Prints(static_cast<std::size_t>(std::max(0, drawing.page_count())));
    // Read over the file anew, so that the drawing kept does not hold what the prints read.
    auto fresh = file->data()->again();
    if (!fresh) return std::nullopt;
    if (*fresh) {
        auto again = cos::CosFile::from_bytes(*fresh, true);
        if (!again) return std::nullopt;
        // Through the encryption the drawing reads the file through: its leaves are this reading's too.
        if (file->decrypts()) again = again->decrypted(file->decryptor());
        return read(*again, drawing.page_count(), {}, only, false, known_leaves(drawing));
    }
    return read(*file, drawing.page_count(), {}, only, false, known_leaves(drawing));
}

std::optional<pages::Prints> of_file(const std::filesystem::path& path, int page_count,
                                     std::span<const std::uint32_t> only) {
    auto bytes = cos::FileBytes::open(path);
    if (!bytes) return std::nullopt;
    auto file = cos::CosFile::from_bytes(*bytes, true);
    if (!file) return std::nullopt;
    return read(*file, page_count, {}, only, false);
}

std::optional<pages::Identities> identities(const cos::CosFile& file, int page_count) {
    return read_identities(file, page_count);
}

std::optional<pages::Identities> identities(const Drawing& drawing) {
    const cos::CosFile* file = drawing.cos_file();
    if (file == nullptr) return std::nullopt;
    return read_identities(*file, drawing.page_count(), known_leaves(drawing));
}

std::optional<pages::Prints> of(const Drawing& drawing) {
    const cos::CosFile* file = drawing.cos_file();
    if (file == nullptr) return std::nullopt;
    return read(*file, drawing.page_count(), {}, {}, true, known_leaves(drawing));
}

std::optional<pages::Prints> of_file(const std::filesystem::path& path, int page_count, std::stop_token stop) {
    auto bytes = cos::FileBytes::open(path);
    if (!bytes) return std::nullopt;
    auto file = cos::CosFile::from_bytes(*bytes, true);
    if (!file) return std::nullopt;
    return read(*file, page_count, stop);
}

void see(Document& doc, const Drawing& drawing) {
    const std::vector<std::uint32_t> want = sidecar::unseen_pages(doc);
    if (want.empty()) return;
    if (auto read = of(drawing, want); read && read->size() == doc.page_sizes.size()) sidecar::add_prints(doc, *read);
}

void see(SharedDocument& shared, const Drawing& drawing, const sidecar::FileStamp& opened,
         std::span<const std::uint32_t> also) {
    std::vector<std::uint32_t> want;
    {
        auto g = shared.lock();
        if (g->disk.pdf != opened) return;
        want = sidecar::unseen_pages(*g, also);
    }
    if (want.empty()) return;
    auto read = of(drawing, want);
    if (!read) return;
    auto g = shared.lock();
    if (g->disk.pdf == opened && read->size() == g->page_sizes.size()) sidecar::add_prints(*g, *read);
}

namespace {

// What a takeoff file written for these very pages says each of the document's pages is made of: none where it does
// not say it of every page.
const sidecar::PageLooks* ids_said(const Document& doc) {
    const sidecar::PageLooks* said = doc.disk.for_pdf ? doc.disk.looks.get() : nullptr;
    if (said == nullptr || said->size() != doc.page_sizes.size() ||
        !std::all_of(said->begin(), said->end(), [](const sidecar::PageLook& l) { return l.objects.has_value(); }))
        return nullptr;
    return said;
}

bool pages_as_opened(const Document& doc, const Drawing& drawing) {
    return !doc.page_sizes.empty() && static_cast<std::size_t>(drawing.page_count()) == doc.page_sizes.size();
}

}  // namespace

void identify(Document& doc, const Drawing& drawing) {
    if (!pages_as_opened(doc, drawing)) return;
    // As a takeoff file written for these very pages says of every page; else read.
    if (const sidecar::PageLooks* said = ids_said(doc)) {
        doc.page_ids = std::make_shared<const pages::Identities>(looks::identities_of(*said));
    } else if (auto ids = identities(drawing); ids && ids->size() == doc.page_sizes.size()) {
        doc.page_ids = std::make_shared<const pages::Identities>(std::move(*ids));
    }
}

std::optional<Identifying> Identifying::start(Document& doc, const Drawing& drawing) {
    const cos::CosFile* file = drawing.cos_file();
    if (file == nullptr || !pages_as_opened(doc, drawing) || (doc.disk.unchecked && doc.disk.looks)) return std::nullopt;
    // Where the takeoff file says what every page is made of, that is taken at once, and only the page tree is walked.
    const sidecar::PageLooks* said = ids_said(doc);
    if (said != nullptr) doc.page_ids = std::make_shared<const pages::Identities>(looks::identities_of(*said));
    const bool identify = said == nullptr;
    // The thread reads over a copy of the file of its own (the bytes underneath are shared, and safe to share).
    auto reading = [own = *file, count = drawing.page_count(), identify]() -> Read {
        Read out;
        // An encrypted file is read through its encryption (as the drawing reads it) or not at all.
        if (own.trailer().find("Encrypt") != nullptr && !own.decrypts()) return out;
        out.leaves = structure::page_leaves(own, static_cast<std::size_t>(std::max(count, 0)));
        out.whole = own.data()->intact();
        if (!identify) return out;
        out.ids = read_identities(own, count, &out.leaves);
        return out;
    };
    try {
        return Identifying(std::async(std::launch::async, std::move(reading)), doc.disk.pdf);
    } catch (const std::system_error&) {
        // No thread to be had: the caller reads it now.
        return std::nullopt;
    }
}

bool Identifying::done() const {
    return !reading_.valid() || reading_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

void Identifying::finish(Document& doc, const Drawing& drawing) {
    if (!reading_.valid()) return;
    Read read = reading_.get();
    // Leaves walked over bytes read whole (none are read from a file changed meanwhile).
    if (read.whole && read.leaves.size() == static_cast<std::size_t>(drawing.page_count()))
        drawing.keep_page_leaves(std::move(read.leaves));
    if (read.ids && doc.disk.pdf == opened_ && !doc.page_ids && read.ids->size() == doc.page_sizes.size())
        doc.page_ids = std::make_shared<const pages::Identities>(std::move(*read.ids));
}

placement::Read reader(const Drawing& drawing) {
    return [&drawing](std::span<const std::uint32_t> only) { return of(drawing, only); };
}

void tell(SharedDocument& shared, const Drawing& drawing, const sidecar::FileStamp& opened) {
    std::vector<PageSize> sizes;
    std::shared_ptr<const sidecar::PageLooks> looks, listed;
    std::shared_ptr<const pages::Prints> prints;
    std::shared_ptr<const pages::Identities> ids;
    bool for_pdf = false;
    {
        auto g = shared.lock();
        if (g->disk.pdf != opened || !g->disk.unchecked || !pages_as_opened(*g, drawing)) return;
        sizes = g->page_sizes;
        looks = g->disk.looks;
        listed = g->disk.listed;
        for_pdf = g->disk.for_pdf;
        prints = g->page_prints;
        ids = g->page_ids;
    }
    // Read off the document's lock: the document may be used meanwhile.
    const placement::File file{nullptr, looks.get(), listed.get(), for_pdf};
    const pages::Prints read = placement::learn(file, placement::Pdf{&sizes, prints.get(), ids.get()}, reader(drawing));
    auto g = shared.lock();
    if (g->disk.pdf == opened && g->page_sizes.size() == sizes.size()) sidecar::add_prints(*g, read);
}

void see(SharedDocument& shared, const std::filesystem::path& pdf) {
    std::vector<std::uint32_t> want;
    sidecar::FileStamp known;
    std::size_t count = 0;
    {
        auto g = shared.lock();
        want = sidecar::unseen_pages(*g);
        known = g->disk.pdf;
        count = g->page_sizes.size();
    }
    if (want.empty() || !known.exists || sidecar::stamp_of(pdf) != known) return;
    auto read = of_file(pdf, static_cast<int>(count), want);
    if (!read || sidecar::stamp_of(pdf) != known) return;
    auto g = shared.lock();
    if (g->disk.pdf == known && read->size() == g->page_sizes.size()) sidecar::add_prints(*g, *read);
}

namespace {

std::optional<std::string> stamp_of(const cos::FileBytes& bytes, bool with_time) {
    if (bytes.start() != 0) return std::nullopt;
    return sidecar::stamp_from(bytes.size(), with_time ? std::optional(bytes.mtime_ns()) : std::nullopt,
                               [&bytes](std::uint64_t at, std::span<char> out) {
                                   return at <= bytes.size() && bytes.copy_out(static_cast<std::size_t>(at), out);
                               });
}

const cos::FileBytes* bytes_of(const Drawing& drawing) {
    const cos::CosFile* file = drawing.reading();
    return file != nullptr ? file->data().get() : nullptr;
}

}  // namespace

std::optional<std::string> stamp(const Drawing& drawing) {
    const cos::FileBytes* bytes = bytes_of(drawing);
    return bytes != nullptr ? stamp_of(*bytes, false) : std::nullopt;
}

bool stamp_matches(std::string_view written, const cos::FileBytes& bytes) {
    const auto now = stamp_of(bytes, sidecar::stamp_form_with_time(written));
    return now && *now == written;
}

bool stamp_matches(std::string_view written, const Drawing& drawing) {
    const cos::FileBytes* bytes = bytes_of(drawing);
    return bytes != nullptr && stamp_matches(written, *bytes);
}


}  // namespace plenk::fingerprint

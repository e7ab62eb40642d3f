#include "pdf/fingerprint.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <deque>
#include <utility>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "pdf/cos.hpp"
#include "pdf/structure.hpp"

namespace plenk::fingerprint {

namespace {

using Digest = std::array<std::uint64_t, 2>;

// Streams that decode to more than this are digested as stored.
constexpr std::size_t kMaxDecoded = 64u << 20;
// Pages and tree nodes deeper than this are not followed up to inherit from.
constexpr std::size_t kMaxParents = structure::kMaxTreeDepth;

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

// Keys that tie an object to where it sits in the file rather than to what it shows.
bool placement_key(std::string_view k) {
    return k == "Parent" || k == "P" || k == "StructParent" || k == "StructParents" || k == "Length" ||
           k == "Filter" || k == "DecodeParms" || k == "DL";
}

class Reader {
public:
    explicit Reader(const cos::CosFile& file) : file_(file) {}

    Digest page(const cos::Dict& dict, std::uint32_t& turns) {
        held_.clear();
        Hasher h;
        h.tag('C');
        if (const cos::Obj* c = inherited(dict, "Contents", false)) contents(*c, h);
        for (const char* key : {"Resources", "MediaBox", "CropBox"}) {
            h.tag('K');
            h.bytes(key);
            if (const cos::Obj* v = inherited(dict, key, true)) value(*v, h, 0);
        }
        turns = 0;
        if (const cos::Obj* r = inherited(dict, "Rotate", true)) {
            if (auto n = resolved(*r).as_number()) turns = static_cast<std::uint32_t>((((*n / 90) % 4) + 4) % 4);
        }
        if (failed_) return Digest{};
        return h.done();
    }

private:
    // A copy of the referenced object (Null where it can't be read: the page is then unknown).
    cos::Obj resolved(const cos::Obj& o) {
        if (!o.ref()) return o;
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
            node = tree_node(*parent);
            if (node == nullptr) return nullptr;
            if (const cos::Obj* v = node->find(key)) return v;
        }
        return nullptr;
    }

    // A node of the page tree, read once: its kids list every page below it, and every page asks for it.
    const cos::Dict* tree_node(const cos::Obj& o) {
        if (const cos::Ref* r = o.ref()) {
            auto hit = nodes_.find(r->num);
            if (hit == nodes_.end()) hit = nodes_.emplace(r->num, resolved(o)).first;
            return hit->second.dict();
        }
        held_.push_back(o);
        return held_.back().dict();
    }

    std::string_view raw(const cos::Stream& s) {
        if (s.end < s.start) return {};
        return file_.data()->span(s.start, s.end);
    }

    // Content streams are read as one sequence, wherever one stream ends and the next begins.
    void contents(const cos::Obj& c, Hasher& h) {
        const cos::Obj o = resolved(c);
        if (const cos::Array* parts = o.array()) {
            for (const cos::Obj& part : *parts) {
                const cos::Obj s = resolved(part);
                if (const cos::Stream* st = s.stream()) stream_data(*st, h);
            }
        } else if (const cos::Stream* st = o.stream()) {
            stream_data(*st, h);
        }
    }

    void stream_data(const cos::Stream& s, Hasher& h) {
        const std::string_view stored = raw(s);
        if (!s.dict.find("Filter")) {
            h.bytes(stored);
            return;
        }
        auto decoded = cos::decode_content(s.dict, stored, kMaxDecoded);
        if (decoded) {
            h.bytes(*decoded);
            return;
        }
        // A filter this reader doesn't decode (images): the stored bytes and how they are coded.
        h.tag('E');
        if (const cos::Obj* f = s.dict.find("Filter")) value(*f, h, 0);
        if (const cos::Obj* p = s.dict.find("DecodeParms")) value(*p, h, 0);
        h.bytes(stored);
    }

    Digest object(std::uint32_t num, int depth) {
        if (auto hit = done_.find(num); hit != done_.end()) return hit->second;
        // A reference back to an object being digested stands for itself.
        if (!busy_.insert(num).second) return Digest{0xC1C1E, 0xC1C1E};
        const bool failed_before = std::exchange(failed_, false);
        Hasher h;
        const cos::Obj o = resolved(cos::Obj::ref(num));
        value(o, h, depth + 1);
        busy_.erase(num);
        const Digest d = h.done();
        // What couldn't be read is not kept: it makes every page that holds it unknown.
        if (!failed_) done_.emplace(num, d);
        failed_ = failed_ || failed_before;
        return d;
    }

    void value(const cos::Obj& o, Hasher& h, int depth) {
        if (depth > cos::kMaxNesting) {
            failed_ = true;
            return;
        }
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, cos::Null>) {
                    h.tag('n');
                } else if constexpr (std::is_same_v<T, bool>) {
                    h.tag(v ? 't' : 'f');
                } else if constexpr (std::is_same_v<T, std::int64_t>) {
                    h.tag('i');
                    h.number(static_cast<std::uint64_t>(v));
                } else if constexpr (std::is_same_v<T, double>) {
                    // 612 and 612.0 are one number; reals as written to six decimals.
                    if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 9e15) {
                        h.tag('i');
                        h.number(static_cast<std::uint64_t>(static_cast<std::int64_t>(v)));
                    } else {
                        h.tag('r');
                        h.number(std::isfinite(v) ? static_cast<std::uint64_t>(std::llround(v * 1e6)) : 0);
                    }
                } else if constexpr (std::is_same_v<T, cos::Name>) {
                    h.tag('/');
                    h.bytes(v.bytes);
                } else if constexpr (std::is_same_v<T, cos::Str>) {
                    h.tag('s');
                    h.bytes(v.bytes);
                } else if constexpr (std::is_same_v<T, cos::Array>) {
                    h.tag('[');
                    for (const cos::Obj& e : v) value(e, h, depth + 1);
                    h.tag(']');
                } else if constexpr (std::is_same_v<T, cos::Dict>) {
                    dict(v, h, depth);
                } else if constexpr (std::is_same_v<T, cos::Ref>) {
                    h.tag('R');
                    h.digest(object(v.num, depth));
                } else {
                    static_assert(std::is_same_v<T, cos::Stream>);
                    dict(v.dict, h, depth);
                    h.tag('S');
                    stream_data(v, h);
                }
            },
            o.v);
    }

    void dict(const cos::Dict& d, Hasher& h, int depth) {
        h.tag('<');
        for (const auto& [k, v] : d) {
            if (placement_key(k)) continue;
            h.tag('/');
            h.bytes(k);
            value(v, h, depth + 1);
        }
        h.tag('>');
    }

public:
    // Set once something of the page couldn't be read; cleared for the next page.
    bool failed_ = false;

private:
    const cos::CosFile& file_;
    std::unordered_map<std::uint32_t, Digest> done_;
    std::unordered_set<std::uint32_t> busy_;
    std::deque<cos::Obj> held_;
    std::unordered_map<std::uint32_t, cos::Obj> nodes_;
};

}  // namespace

std::optional<pages::Prints> of(const cos::CosFile& file, int page_count) {
    if (file.trailer().find("Encrypt") != nullptr) return std::nullopt;
    if (page_count <= 0) return pages::Prints{};
    const auto leaves = structure::page_leaves(file, static_cast<std::size_t>(page_count));
    if (leaves.size() != static_cast<std::size_t>(page_count)) return std::nullopt;
    pages::Prints out(leaves.size());
    Reader reader(file);
    for (std::size_t i = 0; i < leaves.size(); ++i) {
        if (!leaves[i].dict || !leaves[i].real_page) continue;
        reader.failed_ = false;
        std::uint32_t turns = 0;
        const Digest d = reader.page(*leaves[i].dict, turns);
        out[i] = pages::Print{d, turns};
    }
    // Bytes read from a file changed in place since it was opened are zeros, not that file's pages.
    if (!file.data()->intact()) return std::nullopt;
    return out;
}

std::optional<pages::Prints> of(const Drawing& drawing) {
    const cos::CosFile* file = drawing.cos_file();
    if (file == nullptr) return std::nullopt;
    return of(*file, drawing.page_count());
}

std::optional<pages::Prints> of_file(const std::filesystem::path& path, int page_count) {
    auto bytes = cos::FileBytes::open(path);
    if (!bytes) return std::nullopt;
    auto file = cos::CosFile::from_bytes(*bytes, true);
    if (!file) return std::nullopt;
    return of(*file, page_count);
}

}  // namespace plenk::fingerprint

// The images a page draws, measured by our own reader before PDFium is asked to draw the page. PDFium decodes an
// image whole into a bitmap of the size the image declares (a JBIG2 image its page's size from a header of a few
// bytes), so a file of a kilobyte could otherwise make it take gigabytes.
#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "pdf/content.hpp"
#include "pdf/crypt.hpp"
#include "pdf/structure.hpp"

namespace plenk::structure {

namespace {

using cos::Dict;
using cos::Obj;

// Objects looked at by one measure at most; a page that needs more is measured as far as that.
constexpr std::size_t kMaxLooks = 200'000;

bool is_name(const Obj* o, std::string_view name) { return o && o->as_name() && o->as_name()->bytes == name; }

const Obj* either(const Dict& d, std::string_view key, std::string_view abbreviation) {
    const Obj* o = d.find(key);
    return o ? o : d.find(abbreviation);
}

// A token of content that is an operand rather than an operator: a number, a boolean or null.
bool operand_token(std::string_view t) {
    if (t == "true" || t == "false" || t == "null") return true;
    const char c = t.front();
    return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Measures the images of one page: with `drawn`, those its content draws (following the forms, patterns, glyphs
// and soft masks it uses); otherwise every image its resources offer and every inline image its content streams
// hold, which costs no reading of operators and is never less.
class Measure {
public:
    Measure(const cos::CosFile& file, const crypt::Security* security, std::uint64_t limit, bool drawn)
        : file_(file), security_(security), limit_(limit), drawn_(drawn) {}

    void page(const Dict& page, const std::optional<Dict>& resources) {
        const Dict* res = resources ? &*resources : nullptr;
        if (!drawn_ && res) offered(*res, 0);
        if (const Obj* c = page.find("Contents")) {
            auto listed = file_.resolve(*c);
            const cos::Array parts = listed && listed->array() ? *listed->array() : cos::Array{*c};
            if (parts.size() == 1) {
                // The common case: one stream, read where it was decoded. Where only inline images are looked
                // for, a stream stored as it is drawn that holds none is looked through in place instead.
                if (!look()) return;
                if (drawn_ || !holds_no_inline_image(parts.front())) {
                    if (auto bytes = read(parts.front())) run(*bytes, res, 0);
                }
            } else {
                // A page's content streams are read as one.
                std::string content;
                for (const Obj& part : parts) {
                    if (!look()) return;
                    auto bytes = read(part);
                    if (!bytes) continue;
                    content += *bytes;
                    content += '\n';
                }
                run(content, res, 0);
            }
        }
        annotations(page, res);
    }

    std::uint64_t total() const { return total_; }
    // Some content could not be read (decrypted or decoded): what it draws is not counted.
    bool unread() const { return unread_; }
    // The page needed more objects looked at than a measure looks at: what lies beyond is not counted.
    bool exhausted() const { return looks_ > kMaxLooks; }

private:
    // Annotations are drawn from their appearances.
    void annotations(const Dict& page, const Dict* res) {
        if (const Obj* a = page.find("Annots")) {
            auto annots = file_.resolve(*a);
            if (annots && annots->array()) {
                for (const Obj& annot : *annots->array()) {
                    if (!look()) return;
                    auto d = dict_of(annot);
                    const Obj* ap = d ? d->find("AP") : nullptr;
                    auto appearances = ap ? dict_of(*ap) : std::nullopt;
                    const Obj* normal = appearances ? appearances->find("N") : nullptr;
                    if (!normal) continue;
                    auto n = file_.resolve(*normal);
                    if (n && n->stream()) {
                        form(*normal, res, 1);
                    } else if (n && n->dict()) {
                        for (const auto& [state, stream] : *n->dict()) form(stream, res, 1);
                    }
                }
            }
        }
    }

    // False once the measure is to stop: the bound is passed, or too many objects were looked at.
    bool look() { return ++looks_ <= kMaxLooks && total_ <= limit_; }

    std::optional<Dict> dict_of(const Obj& o) const {
        auto v = file_.resolve(o);
        if (!v) return std::nullopt;
        if (const Dict* d = v->dict_or_stream_dict()) return *d;
        return std::nullopt;
    }

    // The entry `name` of the resources' dictionary of `kind`.
    std::optional<Obj> resource(const Dict* res, std::string_view kind, const Obj* name) const {
        if (!res || !name || !name->as_name()) return std::nullopt;
        const Obj* entries = res->find(kind);
        auto d = entries ? dict_of(*entries) : std::nullopt;
        const Obj* found = d ? d->find(name->as_name()->bytes) : nullptr;
        if (!found) return std::nullopt;
        return *found;
    }

    // The decoded data of a stream (decrypted first in an encrypted file); none when it can't be read.
    std::optional<std::string> read(const Obj& o) {
        const cos::Ref* r = o.ref();
        auto v = file_.resolve(o);
        if (!r || !v || !v->stream()) return std::nullopt;
        const cos::Stream& st = *v->stream();
        if (st.end < st.start) return std::nullopt;
        // The file's own bytes, copied only where they are decrypted.
        std::string_view raw = file_.data()->span(st.start, st.end);
        std::string decrypted;
        if (file_.trailer().find("Encrypt")) {
            if (!security_) {
                unread_ = true;
                return std::nullopt;
            }
            if (security_->encrypts(st.dict)) {
                decrypted = security_->stream(r->num, cos::generation_of(file_, r->num), raw);
                raw = decrypted;
            }
        }
        const std::uint64_t room = kMaxPageContent * 2 > decoded_ ? kMaxPageContent * 2 - decoded_ : 0;
        auto decoded = cos::decode_content(st.dict, raw, static_cast<std::size_t>(std::min(room, kMaxPageContent)));
        if (!decoded) {
            unread_ = true;
            return std::nullopt;
        }
        decoded_ += decoded->size();
        return std::move(*decoded);
    }

    // True when `o` is a stream stored without filters in a file without encryption, and its bytes hold no "BI"
    // standing as a word: `run` would find no inline image in it. The file's bytes are looked through a window at a
    // time, neither kept nor copied (a dense sheet's content is megabytes). False where that can't be told.
    bool holds_no_inline_image(const Obj& o) {
        if (!o.ref() || file_.trailer().find("Encrypt")) return false;
        auto v = file_.resolve(o);
        if (!v || !v->stream()) return false;
        const cos::Stream& st = *v->stream();
        if (st.end < st.start || st.dict.find("Filter") || st.dict.find("DecodeParms")) return false;
        const cos::FileBytes& data = *file_.data();
        const std::size_t begin = std::min(st.start, data.size()), end = std::min(st.end, data.size());
        bool found = false;
        const bool read = data.windows(begin, end, 1, 2, [&](std::string_view w, std::size_t at, std::size_t from,
                                                            std::size_t until) {
            for (std::size_t hit = w.find("BI", from); hit != std::string_view::npos && hit < until;
                 hit = w.find("BI", hit + 1)) {
                const std::size_t pos = at + hit;
                if (pos + 2 > end) break;
                if ((pos == begin || cos::is_delim(w[hit - 1])) && (pos + 2 == end || cos::is_delim(w[hit + 2]))) {
                    found = true;
                    return false;
                }
            }
            return true;
        });
        if (found || !read) return false;
        decoded_ += end - begin;  // as though it had been read
        return true;
    }

    // The number of colour components of colour space `cs`; 3 where it can't be told.
    int components(const Obj& cs, const Dict* res, int depth = 0) const {
        if (depth > 4) return 3;
        auto v = file_.resolve(cs);
        if (!v) return 3;
        std::string_view family;
        const cos::Array* a = v->array();
        if (const cos::Name* n = v->as_name()) family = n->bytes;
        else if (a && !a->empty() && a->front().as_name()) family = a->front().as_name()->bytes;
        if (family == "DeviceGray" || family == "G" || family == "CalGray" || family == "Indexed" || family == "I" ||
            family == "Separation" || family == "Pattern")
            return 1;
        if (family == "DeviceRGB" || family == "RGB" || family == "CalRGB" || family == "Lab") return 3;
        if (family == "DeviceCMYK" || family == "CMYK") return 4;
        if (family == "ICCBased" && a && a->size() > 1) {
            auto profile = dict_of((*a)[1]);
            const Obj* n = profile ? profile->find("N") : nullptr;
            const auto count = n ? n->as_number() : std::nullopt;
            return count && *count >= 1 && *count <= 32 ? static_cast<int>(*count) : 3;
        }
        if (family == "DeviceN" && a && a->size() > 1) {
            auto names = file_.resolve((*a)[1]);
            // As many as it names: PDFium takes more than the format's 32.
            return names && names->array() ? static_cast<int>(std::clamp<std::size_t>(names->array()->size(), 1, 1 << 20))
                                           : 3;
        }
        // A name of the resources' colour spaces.
        if (v->as_name()) {
            if (auto named = resource(res, "ColorSpace", &*v)) return components(*named, res, depth + 1);
        }
        return 3;
    }

    // The decoded size of an image of dictionary `d` (an inline image's keys may be abbreviated).
    double image_bytes(const Dict& d, const Dict* res) const {
        auto number = [&](std::string_view key, std::string_view abbreviation) -> double {
            const Obj* o = either(d, key, abbreviation);
            auto v = o ? file_.resolve(*o) : cos::Result<Obj>(Obj());
            const auto n = v ? v->as_number() : std::nullopt;
            return n && *n > 0 ? static_cast<double>(*n) : 0.0;
        };
        const double w = number("Width", "W"), h = number("Height", "H");
        const Obj* mask = either(d, "ImageMask", "IM");
        if (mask && std::holds_alternative<bool>(mask->v) && std::get<bool>(mask->v)) return w * h / 8;
        const double bits = std::clamp(number("BitsPerComponent", "BPC"), 1.0, 16.0);
        const Obj* cs = either(d, "ColorSpace", "CS");
        const int n = cs ? components(*cs, res) : 3;
        return w * h * n * (either(d, "BitsPerComponent", "BPC") ? bits : 8) / 8;
    }

    void add(double bytes) {
        if (!(bytes > 0)) return;
        const double room = static_cast<double>(limit_ - std::min(total_, limit_)) + 1;
        total_ += static_cast<std::uint64_t>(std::min(bytes, room));
    }

    // An image object, once, with the soft mask and the stencil mask it carries.
    void image(std::uint32_t num, const Dict& d, const Dict* res, int depth = 0) {
        if (!counted_.insert(num).second) return;
        add(image_bytes(d, res));
        if (depth > 0) return;
        for (const char* key : {"SMask", "Mask"}) {
            const Obj* m = d.find(key);
            if (!m || !m->ref()) continue;
            auto v = file_.resolve(*m);
            if (v && v->stream()) image(m->ref()->num, v->stream()->dict, res, depth + 1);
        }
    }

    // An XObject (an image, or a form whose content is read in its own resources, or else in `res`).
    void xobject(const Obj& value, const Dict* res, int depth) {
        const cos::Ref* r = value.ref();
        auto v = r ? file_.resolve(value) : cos::Result<Obj>(Obj());
        if (!v || !v->stream()) return;
        const Dict& d = v->stream()->dict;
        if (is_name(d.find("Subtype"), "Image")) image(r->num, d, res);
        else if (is_name(d.find("Subtype"), "Form")) form(value, res, depth + 1);
    }

    // A stream of content with resources of its own (a form, a tiling pattern, an annotation's appearance), read
    // once.
    void form(const Obj& value, const Dict* res, int depth) {
        const cos::Ref* r = value.ref();
        if (!r || depth > static_cast<int>(kMaxTreeDepth) || !look() || !read_.insert(r->num).second) return;
        auto own = dict_of(value);
        const Obj* inner = own ? own->find("Resources") : nullptr;
        std::optional<Dict> resources = inner ? dict_of(*inner) : std::nullopt;
        const Dict* use = resources ? &*resources : res;
        if (!drawn_ && resources) offered(*resources, depth);
        if (auto bytes = read(value)) run(*bytes, use, depth);
    }

    // Glyphs of a Type 3 font, drawn in the font's resources (or else in `res`).
    void type3(const Dict& font, const Dict* res, int depth) {
        const Obj* inner = font.find("Resources");
        std::optional<Dict> resources = inner ? dict_of(*inner) : std::nullopt;
        const Dict* use = resources ? &*resources : res;
        if (!drawn_ && resources) offered(*resources, depth + 1);
        const Obj* procs = font.find("CharProcs");
        auto glyphs = procs ? dict_of(*procs) : std::nullopt;
        if (!glyphs) return;
        for (const auto& [name, glyph] : *glyphs) {
            const cos::Ref* r = glyph.ref();
            if (!r || !look() || !read_.insert(r->num).second) continue;
            if (auto bytes = read(glyph)) run(*bytes, use, depth + 1);
        }
    }

    // A pattern: a tiling pattern's cell is drawn as a form.
    void pattern(const Obj& value, const Dict* res, int depth) {
        auto d = dict_of(value);
        if (d && d->find("PatternType") && d->find("PatternType")->as_number() == 1) form(value, res, depth + 1);
    }

    // A graphics state: a soft mask is drawn from its group, a form.
    void graphics_state(const Obj& value, const Dict* res, int depth) {
        auto d = dict_of(value);
        const Obj* smask = d ? d->find("SMask") : nullptr;
        auto mask = smask ? dict_of(*smask) : std::nullopt;
        if (const Obj* g = mask ? mask->find("G") : nullptr) form(*g, res, depth + 1);
    }

    // Everything the resources offer.
    void offered(const Dict& res, int depth) {
        auto entries = [&](std::string_view kind) {
            const Obj* o = res.find(kind);
            return o ? dict_of(*o) : std::nullopt;
        };
        if (auto xobjects = entries("XObject")) {
            for (const auto& [name, value] : *xobjects) {
                if (!look()) return;
                xobject(value, &res, depth);
            }
        }
        if (auto patterns = entries("Pattern")) {
            for (const auto& [name, value] : *patterns) {
                if (!look()) return;
                pattern(value, &res, depth);
            }
        }
        if (auto fonts = entries("Font")) {
            for (const auto& [name, value] : *fonts) {
                if (!look()) return;
                const cos::Ref* r = value.ref();
                auto font = dict_of(value);
                if (font && is_name(font->find("Subtype"), "Type3") && (!r || fonts_.insert(r->num).second))
                    type3(*font, &res, depth);
            }
        }
        if (auto states = entries("ExtGState")) {
            for (const auto& [name, value] : *states) {
                if (!look()) return;
                graphics_state(value, &res, depth);
            }
        }
    }

    // The dictionary of the inline image whose "BI" ends at `at`, read up to its "ID".
    static Dict inline_dict(std::string_view bytes, std::size_t at) {
        cos::Parser p(bytes, at);
        Dict d;
        for (int entries = 0; entries < 64; ++entries) {
            p.ws();
            if (p.peek(2) == "ID") break;
            auto key = p.object();
            if (!key || !key->as_name()) break;
            auto value = p.object();
            if (!value) break;
            d.set(key->as_name()->bytes, std::move(*value));
        }
        return d;
    }

    // Content read for the images it draws, or, when not only what is drawn counts, for its inline images alone.
    void run(std::string_view bytes, const Dict* res, int depth) {
        if (!drawn_) {
            // Every "BI" standing as a word, wherever it is (in a string too: never less).
            for (std::size_t at = bytes.find("BI"); at != std::string_view::npos && total_ <= limit_;
                 at = bytes.find("BI", at + 2)) {
                const bool alone = (at == 0 || cos::is_delim(bytes[at - 1])) &&
                                   (at + 2 == bytes.size() || cos::is_delim(bytes[at + 2]));
                if (alone) add(image_bytes(inline_dict(bytes, at + 2), res));
            }
            return;
        }
        cos::Parser p(bytes);
        std::vector<Obj> operands;
        while (total_ <= limit_ && !exhausted()) {
            p.ws();
            const std::size_t at = p.pos();
            if (at >= bytes.size()) break;
            if (!cos::is_delim(bytes[at])) {
                const std::string_view t = p.token();
                if (operand_token(t)) {
                    operands.emplace_back();
                    continue;
                }
                const Obj* last = operands.empty() ? nullptr : &operands.back();
                if (t == "BI") {
                    add(image_bytes(inline_dict(bytes, p.pos()), res));
                    p.seek(content::inline_image_end(bytes, p.pos()));
                } else if (t == "Do") {
                    if (auto x = resource(res, "XObject", last)) xobject(*x, res, depth);
                } else if (t == "scn" || t == "SCN") {
                    if (auto pat = resource(res, "Pattern", last)) pattern(*pat, res, depth);
                } else if (t == "gs") {
                    if (auto state = resource(res, "ExtGState", last)) graphics_state(*state, res, depth);
                } else if (t == "Tf" && operands.size() >= 2) {
                    auto f = resource(res, "Font", &operands[operands.size() - 2]);
                    const cos::Ref* r = f ? f->ref() : nullptr;
                    auto font = f ? dict_of(*f) : std::nullopt;
                    if (font && is_name(font->find("Subtype"), "Type3") && (!r || fonts_.insert(r->num).second))
                        type3(*font, res, depth);
                }
                operands.clear();
                continue;
            }
            auto o = p.object();
            if (!o) {
                if (p.pos() <= at) p.seek(at + 1);
                operands.clear();
                continue;
            }
            if (operands.size() < 32) operands.push_back(std::move(*o));
        }
    }

    const cos::CosFile& file_;
    const crypt::Security* security_;
    std::uint64_t limit_;
    bool drawn_;
    std::uint64_t total_ = 0;
    std::uint64_t decoded_ = 0;
    std::size_t looks_ = 0;
    bool unread_ = false;
    std::set<std::uint32_t> counted_, read_, fonts_;
};

}  // namespace

std::optional<std::uint64_t> image_size(const cos::CosFile& file, const cos::Dict& page, std::uint64_t limit,
                                        const crypt::Security* security) {
    const auto resources = page_resources(file, page);
    Measure offered(file, security, limit, false);
    offered.page(page, resources);
    if (offered.total() <= limit && !offered.exhausted()) return offered.total();
    // More is offered than may be drawn: what the content draws decides (resources shared by every page of a
    // set often offer the images of all of them). Where that can't be read whole, what is offered counts.
    Measure drawn(file, security, limit, true);
    drawn.page(page, resources);
    if (drawn.unread() || drawn.exhausted()) return std::max(offered.total(), limit + 1);
    return drawn.total();
}

PdfError too_large_images(std::uint32_t page) {
    return PdfError::Message{
        fmt::format("page {} holds images too large to draw (over {} MB unpacked)", page, kMaxPageImages >> 20)};
}

}  // namespace plenk::structure

/*
 * Boils a page down to its rotation, its annotation count and one digest per content stream, then
 * judges two such results. `of` gathers them from the page dictionary and has `digest_of` run over
 * the stored bytes of each stream without holding them. `compare` and `blank` settle what they can
 * from those cheap values and call `decoded` only for streams where these leave the answer open.
 * Each digest shares ownership of the file's bytes, so a stream can still be decoded later.
 */
#include "pdf/page_identity.hpp"

#include <zlib.h>

#include <algorithm>


namespace plenk::page_identity {

namespace {

using cos::Obj;

// A lone name and an array of just that name give the same string, so the two ways of writing one
// filter compare equal; two filters give "ASCII85Decode/FlateDecode".
std::string filters_of(const cos::Dict& dict) {
    const Obj* f = dict.find("Filter");
    if (f == nullptr) return {};
    if (const auto* n = f->as_name()) return n->bytes;
    std::string out;
    if (const auto* a = f->array()) {
        for (const Obj& e : *a) {
            if (!out.empty()) out += '/';
            if (const auto* n = e.as_name()) out += n->bytes;
        }
    }
    return out;
}

std::optional<StreamDigest> digest_of(const cos::CosFile& file, const Obj& entry) {
    auto v = file.resolve(entry);
    if (!v || v->stream() == nullptr) return std::nullopt;
    const cos::Stream& s = *v->stream();
    StreamDigest d{.filters = filters_of(s.dict), .stream = s, .bytes = file.data()};
    const cos::FileBytes& bytes = *file.data();
    // An empty or reversed range leaves size and checksum at 0, which `of` takes as a stream that
    // draws nothing.
    if (s.end > s.start) {
        // Read a window at a time without keeping it: the content of a page can be large.
        uLong crc = crc32_z(0, nullptr, 0);
        const bool read = bytes.windows(s.start, s.end, 0, 0, [&](std::string_view w, std::size_t, std::size_t from,
                                                                    std::size_t until) {
            // The running value is passed back in, so the checksum doesn't depend on where the
            // windows happen to split the data.
            crc = crc32_z(crc, reinterpret_cast<const Bytef*>(w.data() + from), until - from);
            return true;
        });
        if (!read) return std::nullopt;
        d.size = s.end - s.start;
        d.crc = static_cast<std::uint32_t>(crc);
    }
    return d;
}

// A stream's data as it stands for (decoded), trailing white space aside; none when it can't be decoded.
std::optional<std::string> decoded(const StreamDigest& d) {
    // A reversed range has to be refused here: the unsigned subtraction below would wrap to a huge
    // size.
    if (!d.bytes || d.stream.end < d.stream.start) return std::nullopt;
    // Copied out rather than read for keeps: it is needed only for this comparison.
    std::string raw(d.stream.end - d.stream.start, '\0');
    if (!d.bytes->copy_out(d.stream.start, raw)) return std::nullopt;
    std::string out;
    if (d.filters.empty()) {
        out = std::move(raw);
    } else {
        auto data = cos::decode_content(d.stream.dict, raw, structure::kMaxPageContent);
        if (!data) return std::nullopt;
        out = std::move(*data);
    }
    while (!out.empty() && cos::is_ws(out.back())) out.pop_back();
    return out;
}

}  // namespace

std::optional<Identity> of(const cos::CosFile& file, const cos::Dict& page) {
    // This ancestry lasts for one page; a caller going through many pages should hold one and use
    // the other overload, so that what was read of the tree is used again.
    structure::Ancestry ancestry(file);
    return of(file, ancestry, page);
}

std::optional<Identity> of(const cos::CosFile& file, structure::Ancestry& ancestry, const cos::Dict& page) {
    Identity id;
    if (auto entry = ancestry.find(page, "Rotate")) {
        if (auto r = file.resolve(*entry)) {
            // Adding 4 before the last remainder brings negative angles into 0 to 3: -90 gives -1,
            // then 3; 450 gives 5, then 1. An angle between quarter turns is cut towards zero, so
            // 45 gives 0.
            if (auto n = r->as_number()) id.rotation = static_cast<int>((((*n / 90) % 4) + 4) % 4);
        }
    }
    if (const Obj* a = page.find("Annots")) {
        // Annotations that can't be read count as none, whereas unreadable contents below leave
        // the page without an identity.
        if (auto list = file.resolve(*a); list && list->array()) {
            for (const Obj& item : *list->array()) {
                auto annot = file.resolve(item);
                if (annot && annot->dict() != nullptr) ++id.annotations;
            }
        }
    }
    if (const Obj* c = page.find("Contents")) {
        auto contents = file.resolve(*c);
        if (!contents) return std::nullopt;
        // A stream with no data draws nothing, and PDFium leaves one out when it copies a page.
        if (const cos::Array* parts = contents->array()) {
            for (const Obj& part : *parts) {
                auto d = digest_of(file, part);
                // One unreadable part fails the whole page, since a list lacking it could match a
                // page that draws something else.
                if (!d) return std::nullopt;
                if (d->size > 0) id.contents.push_back(std::move(*d));
            }
        } else if (contents->stream() != nullptr) {
            auto d = digest_of(file, *c);
            if (!d) return std::nullopt;
            if (d->size > 0) id.contents.push_back(std::move(*d));
        } else if (!contents->is_null()) {
            return std::nullopt;
        }
    }
    return id;
}

Match compare(const Identity& want, const Identity& got) {
    // Streams are paired by position below, so the counts must agree first; this also keeps the
    // index into `got` within range.
    if (want.rotation != got.rotation || want.annotations != got.annotations ||
        want.contents.size() != got.contents.size())
        return Match::Different;
    bool unknown = false;
    for (std::size_t i = 0; i < want.contents.size(); ++i) {
        const StreamDigest& a = want.contents[i];
        const StreamDigest& b = got.contents[i];
        if (a.filters == b.filters && a.size == b.size && a.crc == b.crc) continue;
        // Stored otherwise (PDFium compresses content it finds uncompressed), or read to another end: compared by
        // what the data stands for.
        const auto x = decoded(a), y = decoded(b);
        if (!x || !y) {
            // The loop goes on after an undecodable pair because a later pair may still prove the
            // pages different, which outweighs not knowing.
            unknown = true;
            continue;
        }
        if (*x != *y) return Match::Different;
    }
    return unknown ? Match::Unknown : Match::Same;
}

Match blank(const Identity& got) {
    if (got.rotation != 0 || got.annotations != 0) return Match::Different;
    for (const StreamDigest& d : got.contents) {
        if (d.size == 0) continue;
        const auto data = decoded(d);
        if (!data) return Match::Unknown;
        // `decoded` strips trailing white space, so a stream of nothing but spaces and newlines
        // still counts as blank.
        if (!data->empty()) return Match::Different;
    }
    return Match::Same;
}

}  // namespace plenk::page_identity

#include "pdf/structure.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "pdf/content.hpp"
#include "pdf/crypt.hpp"
#include "pdf/pdfium.hpp"

namespace plenk::structure {

namespace {

using cos::Obj;

// Nodes looked at by one walk at most; a tree that needs more is treated as hostile.
constexpr std::size_t kMaxNodes = 1'000'000;
// Page-tree depth at which PDFium stops looking.
constexpr std::size_t kMaxPageLevel = 1024;
// Field-tree depth at which PDFium stops loading a form's fields, and the fields it may load at most here.
constexpr std::size_t kMaxFieldDepth = 33;
constexpr std::size_t kMaxFieldVisits = 200'000;

std::optional<std::uint32_t> catalog_num(const cos::CosFile& file) {
    const Obj* root = file.trailer().find("Root");
    if (!root || !root->ref()) return std::nullopt;
    return root->ref()->num;
}

std::optional<cos::Dict> dict_of(const cos::CosFile& file, const Obj& o) {
    auto v = file.resolve(o);
    if (!v) return std::nullopt;
    if (const cos::Dict* d = v->dict_or_stream_dict()) return *d;
    return std::nullopt;
}

std::optional<cos::Dict> catalog(const cos::CosFile& file) {
    auto num = catalog_num(file);
    if (!num) return std::nullopt;
    return dict_of(file, Obj::ref(*num));
}

bool has_name(const cos::Dict& d, std::string_view key, std::string_view value) {
    const Obj* o = d.find(key);
    return o && o->as_name() && o->as_name()->bytes == value;
}

struct PageWalk {
    const cos::CosFile& file;
    std::size_t limit;
    std::uint32_t catalog = 0;
    std::vector<PageLeaf> leaves;
    std::vector<std::uint32_t> path;  // object numbers of the nodes being walked
    std::size_t nodes = 0;

    void leaf(std::uint32_t num, std::optional<cos::Dict> d) {
        PageLeaf l{.num = num, .dict = std::move(d)};
        if (l.dict) {
            const bool typed_page = has_name(*l.dict, "Type", "Page");
            const bool untyped = !l.dict->find("Type") && !l.dict->find("Pages");
            l.real_page = (typed_page || untyped) && (num == 0 || num != catalog);
        }
        leaves.push_back(std::move(l));
    }

    // False once the walk must stop.
    bool node(const cos::Dict& d, std::uint32_t num) {
        const Obj* kids_entry = d.find("Kids");
        auto kids = kids_entry ? file.resolve(*kids_entry) : cos::Result<Obj>(Obj());
        if (!kids || !kids->array()) return true;
        if (path.size() >= kMaxPageLevel) return false;
        path.push_back(num);
        for (const Obj& kid : *kids->array()) {
            if (leaves.size() >= limit || ++nodes > kMaxNodes) return false;
            const std::uint32_t kid_num = kid.ref() ? kid.ref()->num : 0;
            auto kd = dict_of(file, kid);
            if (!kd) {
                leaf(kid_num, std::nullopt);  // PDFium counts an unreadable kid as a page
                continue;
            }
            if (kid_num != 0 && kid_num == num) continue;  // a node listing itself
            if (!kd->find("Kids")) {
                leaf(kid_num, std::move(kd));
                continue;
            }
            if (kid_num != 0 && std::find(path.begin(), path.end(), kid_num) != path.end()) return false;
            if (!node(*kd, kid_num)) return false;
        }
        path.pop_back();
        return true;
    }
};

// The decoded size of stream object `num`: inflated (counted up to `room`) when its first filter is Flate, its raw
// size otherwise; 0 for anything else. Absent when the object can't be read. The data is read to be counted and not
// kept: PDFium reads it again when it loads the page.
std::optional<std::uint64_t> decoded_size(const cos::CosFile& file, std::uint32_t num, std::uint64_t room) {
    // Streams that are not where the file's bytes hold them directly count as empty.
    auto entry = file.xref_entry(num);
    if (!entry || !std::holds_alternative<cos::XrefOffset>(*entry)) return 0;
    const cos::FileBytes& data = *file.data();
    auto v = file.get(num);
    if (!v) {
        // A stream cut short (no "endstream") is still read by a lenient reader, up to the end of the file.
        const auto at = static_cast<std::size_t>(std::min<std::uint64_t>(std::get<cos::XrefOffset>(*entry).offset, data.size()));
        const auto keyword = data.find("stream", at);
        if (!keyword) return std::nullopt;
        if (const auto endobj = data.find("endobj", at); endobj && *endobj < *keyword) return std::nullopt;
        if (const auto flate = data.find("/Fl", at); !flate || *flate + 3 > *keyword) return std::nullopt;
        std::size_t start = *keyword + 6;
        const std::string_view eol = data.span(start, start + 2);
        if (!eol.empty() && eol[0] == '\r') ++start;
        if (data.span(start, start + 1) == "\n") ++start;
        return cos::inflated_size(data, start, data.size(), room);
    }
    if (!v->stream()) return 0;
    const cos::Stream& s = *v->stream();
    if (s.end < s.start) return 0;
    std::string_view first;
    if (const Obj* f = s.dict.find("Filter")) {
        if (f->as_name()) first = f->as_name()->bytes;
        if (f->array() && !f->array()->empty() && f->array()->front().as_name())
            first = f->array()->front().as_name()->bytes;
    }
    const bool flate = first == "FlateDecode" || first == "Fl";
    // An encrypted file's data is counted as it stands decrypted.
    if (file.encrypts(s)) {
        auto clear = file.clear_data(s);
        if (!clear) return std::nullopt;
        return flate ? cos::inflated_size(*clear, room) : clear->size();
    }
    return flate ? cos::inflated_size(data, s.start, s.end, room) : s.end - s.start;
}

}  // namespace

std::uint64_t referenced_stream_size(const cos::CosFile& file, std::uint32_t num, std::uint64_t limit) {
    auto entry = file.xref_entry(num);
    if (!entry || !std::holds_alternative<cos::XrefOffset>(*entry)) return 0;
    const cos::FileBytes& data = *file.data();
    const auto at = std::get<cos::XrefOffset>(*entry).offset;
    if (at >= data.size()) return 0;
    const std::size_t begin = static_cast<std::size_t>(at);
    const std::size_t end = data.find("endobj", begin).value_or(data.size());
    std::map<std::uint32_t, std::uint64_t> sizes;
    std::uint64_t total = 0;
    // Every "N G R" in the object's bytes, each occurrence counted; the bytes are looked at a window at a time.
    constexpr std::size_t kLookBack = 4096;
    data.windows(begin, end, kLookBack, 0, [&](std::string_view w, std::size_t start, std::size_t from, std::size_t until) {
        // Nothing before the object's header counts.
        const std::size_t cut = begin > start ? begin - start : 0;
        const std::string_view text = w.substr(0, until).substr(cut);
        for (std::size_t r = text.find('R', from - cut); r != std::string_view::npos && total <= limit;
             r = text.find('R', r + 1)) {
            auto ref = cos::number_pair_before(text, r);
            // A reference reaching back to the window's start would be kLookBack bytes long: none at all.
            if (!ref || (ref->second == 0 && start + cut != begin)) continue;
            const std::uint32_t n = ref->first;
            auto it = sizes.find(n);
            if (it == sizes.end()) it = sizes.emplace(n, decoded_size(file, n, limit - total).value_or(0)).first;
            total += it->second;
        }
        return total <= limit;
    });
    return total;
}

std::vector<PageLeaf> page_leaves(const cos::CosFile& file, std::size_t limit) {
    PageWalk walk{.file = file, .limit = limit};
    auto cat = catalog(file);
    if (!cat) return {};
    walk.catalog = *catalog_num(file);
    const Obj* pages = cat->find("Pages");
    if (!pages) return {};
    auto root = dict_of(file, *pages);
    if (!root) return {};
    const std::uint32_t num = pages->ref() ? pages->ref()->num : 0;
    // A root without kids is the one page (whatever it holds, PDFium shows it as page 1).
    if (!root->find("Kids")) {
        if (limit > 0) walk.leaf(num, std::move(*root));
        return std::move(walk.leaves);
    }
    walk.node(*root, num);
    return std::move(walk.leaves);
}

std::optional<cos::Obj> Ancestry::find(const cos::Dict& page, std::string_view key) {
    const cos::Dict* d = &page;
    for (std::size_t level = 0; level <= kMaxTreeDepth; ++level) {
        if (const Obj* v = d->find(key)) return *v;
        const Obj* up = d->find("Parent");
        if (up == nullptr || up->ref() == nullptr) return std::nullopt;
        auto [it, fresh] = nodes_.try_emplace(up->ref()->num);
        if (fresh) {
            if (auto node = dict_of(file_, *up)) it->second = std::make_shared<const cos::Dict>(std::move(*node));
        }
        if (!it->second) return std::nullopt;
        d = it->second.get();
    }
    return std::nullopt;
}

bool counts_hold(const cos::CosFile& file, std::size_t page_count) {
    auto cat = catalog(file);
    if (!cat) return false;
    const Obj* pages = cat->find("Pages");
    if (!pages || !pages->ref()) return false;
    std::unordered_set<std::uint32_t> seen;
    std::size_t nodes = 0;
    // The number of pages below the node `ref` names (1 for a page); none when a count doesn't hold.
    auto count = [&](auto&& self, const cos::Ref& ref, std::size_t depth) -> std::optional<std::int64_t> {
        if (depth > kMaxTreeDepth || ++nodes > kMaxNodes || !seen.insert(ref.num).second) return std::nullopt;
        auto node = dict_of(file, Obj(ref));
        if (!node) return std::nullopt;
        const Obj* kids_entry = node->find("Kids");
        if (!kids_entry) return 1;
        auto kids = file.resolve(*kids_entry);
        if (!kids || !kids->array()) return std::nullopt;
        std::int64_t below = 0;
        for (const Obj& kid : *kids->array()) {
            if (!kid.ref()) return std::nullopt;
            auto n = self(self, *kid.ref(), depth + 1);
            if (!n) return std::nullopt;
            below += *n;
        }
        const Obj* c = node->find("Count");
        if (!c || c->as_int() != below) return std::nullopt;
        return below;
    };
    const auto total = count(count, *pages->ref(), 0);
    return total && static_cast<std::uint64_t>(*total) == page_count;
}

std::optional<bool> page_tree_is_tree(const cos::CosFile& file) {
    auto cat = catalog(file);
    if (!cat) return std::nullopt;
    const Obj* pages = cat->find("Pages");
    if (!pages) return true;
    std::unordered_set<std::uint32_t> seen;
    std::vector<Obj> todo{*pages};
    std::size_t nodes = 0;
    while (!todo.empty()) {
        Obj node = std::move(todo.back());
        todo.pop_back();
        if (++nodes > kMaxNodes) return false;
        if (const cos::Ref* r = node.ref(); r && !seen.insert(r->num).second) return false;
        auto value = file.resolve(node);
        if (!value) return std::nullopt;
        const cos::Dict* d = value->dict_or_stream_dict();
        if (!d) continue;
        const Obj* kids_entry = d->find("Kids");
        if (!kids_entry) continue;
        auto kids = file.resolve(*kids_entry);
        if (!kids) return std::nullopt;
        if (kids->array()) todo.insert(todo.end(), kids->array()->begin(), kids->array()->end());
    }
    return true;
}

std::optional<bool> labels_walkable(const cos::CosFile& file) {
    auto cat = catalog(file);
    if (!cat) return std::nullopt;
    const Obj* labels = cat->find("PageLabels");
    if (!labels) return true;
    // Every node once: a node reached twice (a loop, or a shared branch) is refused like a loop.
    std::unordered_set<std::uint32_t> seen;
    if (const cos::Ref* r = labels->ref()) seen.insert(r->num);
    struct Item {
        Obj node;
        std::size_t depth;
    };
    std::vector<Item> todo{{*labels, 0}};
    std::size_t nodes = 0;
    while (!todo.empty()) {
        Item item = std::move(todo.back());
        todo.pop_back();
        if (item.depth > kMaxTreeDepth || ++nodes > kMaxNodes) return false;
        // An object that can't be read here may well be read by a repairing reader: then nothing is known.
        auto node = file.resolve(item.node);
        if (!node) return std::nullopt;
        const cos::Dict* d = node->dict_or_stream_dict();
        if (!d) continue;
        const Obj* kids_entry = d->find("Kids");
        if (!kids_entry) continue;
        if (const cos::Ref* r = kids_entry->ref(); r && !seen.insert(r->num).second) return false;
        auto kids = file.resolve(*kids_entry);
        if (!kids) return std::nullopt;
        if (!kids->array()) continue;
        for (const Obj& kid : *kids->array()) {
            if (const cos::Ref* r = kid.ref(); r && !seen.insert(r->num).second) return false;
            todo.push_back({kid, item.depth + 1});
        }
    }
    return true;
}

std::optional<bool> fields_walkable(const cos::CosFile& file) {
    auto cat = catalog(file);
    if (!cat) return std::nullopt;
    const Obj* form_entry = cat->find("AcroForm");
    if (!form_entry) return true;
    auto form = dict_of(file, *form_entry);
    if (!form) return true;
    const Obj* fields_entry = form->find("Fields");
    if (!fields_entry) return true;
    // An object that can't be read has no kids to follow here.
    auto fields = file.resolve(*fields_entry);
    if (!fields || !fields->array()) return true;
    // Every path PDFium follows, as it follows them (a field met again is followed again, down to its depth limit),
    // counted up to the limit; the kids of each field read once.
    std::unordered_map<std::uint32_t, std::vector<Obj>> kids_of;
    auto kids = [&](const Obj& node) -> std::vector<Obj> {
        const cos::Ref* r = node.ref();
        if (r) {
            if (auto it = kids_of.find(r->num); it != kids_of.end()) return it->second;
        }
        std::vector<Obj> out;
        if (auto value = file.resolve(node)) {
            if (const cos::Dict* d = value->dict_or_stream_dict()) {
                if (const Obj* entry = d->find("Kids")) {
                    if (auto list = file.resolve(*entry); list && list->array()) out = *list->array();
                }
            }
        }
        if (r) kids_of.emplace(r->num, out);
        return out;
    };
    struct Item {
        Obj node;
        std::size_t depth;
    };
    std::vector<Item> todo;
    for (const Obj& f : *fields->array()) todo.push_back({f, 0});
    std::size_t visits = 0;
    while (!todo.empty()) {
        if (visits + todo.size() > kMaxFieldVisits) return false;
        Item item = std::move(todo.back());
        todo.pop_back();
        ++visits;
        if (item.depth >= kMaxFieldDepth) continue;
        const cos::Ref* parent = item.node.ref();
        for (Obj& kid : kids(item.node)) {
            // PDFium skips a field that names itself as its kid.
            if (parent && kid.ref() && kid.ref()->num == parent->num) continue;
            todo.push_back({std::move(kid), item.depth + 1});
        }
    }
    return true;
}

std::optional<cos::Dict> page_resources(const cos::CosFile& file, const cos::Dict& page) {
    std::optional<cos::Dict> node = page;
    for (std::size_t up = 0; node && up < kMaxTreeDepth; ++up) {
        if (const Obj* r = node->find("Resources")) return dict_of(file, *r);
        const Obj* parent = node->find("Parent");
        node = parent ? dict_of(file, *parent) : std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> content_size(const cos::CosFile& file, const cos::Dict& page, std::uint64_t limit) {
    std::uint64_t total = 0;
    bool unreadable = false;
    std::map<std::uint32_t, std::uint64_t> sizes;  // decoded size per stream object
    std::set<std::uint32_t> forms;                 // form XObjects counted
    std::size_t looked_at = 0;

    auto stream_size = [&](const Obj& o) -> std::uint64_t {
        const cos::Ref* r = o.ref();
        if (!r) return 0;
        if (auto it = sizes.find(r->num); it != sizes.end()) return it->second;
        auto n = decoded_size(file, r->num, limit >= total ? limit - total : 0);
        if (!n) unreadable = true;
        sizes.emplace(r->num, n.value_or(0));
        return n.value_or(0);
    };

    // /Contents: one stream, or an array (written in place or as an object of its own) of streams.
    if (const Obj* contents = page.find("Contents")) {
        std::optional<cos::Array> parts;
        if (const cos::Array* direct = contents->array()) {
            parts = *direct;
        } else if (auto v = file.resolve(*contents); v && v->array()) {
            parts = *v->array();
        }
        if (!parts) parts = cos::Array{*contents};
        for (const Obj& part : *parts) {
            total += stream_size(part);
            if (total > limit || ++looked_at > kMaxNodes) return total;
        }
    }
    if (total > limit) return total;
    if (unreadable) return std::nullopt;

    std::optional<cos::Dict> resources = page_resources(file, page);
    std::vector<std::pair<cos::Dict, std::size_t>> todo;
    if (resources) todo.emplace_back(std::move(*resources), 0);
    while (!todo.empty() && total <= limit) {
        auto [res, depth] = std::move(todo.back());
        todo.pop_back();
        const Obj* xobjects = res.find("XObject");
        if (!xobjects) continue;
        auto xd = dict_of(file, *xobjects);
        if (!xd) continue;
        for (const auto& [name, value] : *xd) {
            if (++looked_at > kMaxNodes) return total;
            const cos::Ref* r = value.ref();
            if (!r || !forms.insert(r->num).second) continue;
            auto x = file.get(r->num);
            if (!x) unreadable = true;
            if (!x || !x->stream() || !has_name(x->stream()->dict, "Subtype", "Form")) continue;
            total += stream_size(value);
            if (total > limit) return total;
            if (depth + 1 >= kMaxTreeDepth) continue;
            if (const Obj* inner = x->stream()->dict.find("Resources")) {
                if (auto d = dict_of(file, *inner)) todo.emplace_back(std::move(*d), depth + 1);
            }
        }
    }
    if (unreadable && total <= limit) return std::nullopt;
    return total;
}

namespace {

// Counts what a page's content unpacks to as PDFium reads it (`expanded_size`): a form's cost at a level of nesting
// is its content and kFormDrawn, with the cost of each form its content draws, one level down, as often as it draws
// it. Each form's content is read once for the names it draws; each cost is worked out once for a form, the
// resources its names are looked up in and its level. Costs stop just past the limit.
class Expansion {
public:
    Expansion(const cos::CosFile& file, std::uint64_t limit) : file_(file), limit_(limit) {}

    std::uint64_t page(const cos::Dict& page, bool appearances) {
        if (auto res = page_resources(file_, page)) scopes_.emplace(kPageScope, std::move(*res));
        std::uint64_t total = 0;
        // Content that can draw no form is what `content_size` counts: it is not read again here.
        const Obj* contents = offers_forms(kPageScope) ? page.find("Contents") : nullptr;
        if (contents != nullptr) {
            // The streams are read as one: a name at the end of one and its "Do" at the start of the next draw.
            std::string all;
            cos::Array parts;
            if (const cos::Array* direct = contents->array()) {
                parts = *direct;
            } else if (auto v = file_.resolve(*contents); v && v->array()) {
                parts = *v->array();
            } else {
                parts.push_back(*contents);
            }
            for (const Obj& part : parts) {
                if (++steps_ > kMaxSteps || over()) return limit_ + 1;
                if (!part.ref()) continue;
                auto value = file_.get(part.ref()->num);
                if (!value || !value->stream()) continue;
                const Read read = read_stream(*value->stream());
                add(total, read.size);
                if (read.data) {
                    all += *read.data;
                    all += ' ';
                }
            }
            if (over() || total > limit_) return limit_ + 1;
            add(total, draws_of(content::drawn_names(all), kPageScope, 1));
        }
        if (appearances && total <= limit_) add(total, annotations(page));
        return total;
    }

private:
    static constexpr std::uint32_t kPageScope = 0;
    // Forms looked at, names looked up and costs summed, at most.
    static constexpr std::uint64_t kMaxSteps = 4'000'000;

    struct Read {
        std::uint64_t size = 0;
        std::optional<std::string> data;  // none where it can't be decoded
    };
    struct Form {
        bool is_form = false;
        bool own_resources = false;
        bool read = false;  // its content was read (`size`, `draws`)
        std::uint64_t size = 0;
        std::map<std::string, std::uint64_t, std::less<>> draws;
    };

    bool over() const { return decoded_ > limit_; }
    void add(std::uint64_t& total, std::uint64_t n) const { total = std::min(total + std::min(n, limit_ + 1), limit_ + 1); }

    // A stream's data decoded, within what is left to decode.
    Read read_stream(const cos::Stream& st) {
        Read out;
        auto raw = file_.clear_data(st);
        if (!raw) return out;
        const std::uint64_t room = limit_ >= decoded_ ? limit_ - decoded_ : 0;
        auto decoded = cos::decode_content(st.dict, *raw, static_cast<std::size_t>(room));
        if (decoded) {
            out.size = decoded->size();
            decoded_ += out.size;
            out.data = std::move(*decoded);
        } else if (cos::too_large(decoded.error())) {
            out.size = limit_ + 1;
            decoded_ = limit_ + 1;
        } else {
            out.size = raw->size();
        }
        return out;
    }

    // Object `num` as a form; its content is read with `content`.
    Form& form(std::uint32_t num) {
        auto [it, fresh] = forms_.try_emplace(num);
        if (!fresh) return it->second;
        Form& f = it->second;
        auto value = file_.get(num);
        const cos::Stream* st = value ? value->stream() : nullptr;
        if (st == nullptr || !has_name(st->dict, "Subtype", "Form")) return f;
        f.is_form = true;
        if (const Obj* own = st->dict.find("Resources")) {
            f.own_resources = true;
            if (auto d = dict_of(file_, *own)) scopes_.emplace(num, std::move(*d));
        }
        return f;
    }
    const Form& content(std::uint32_t num) {
        Form& f = form(num);
        if (!f.is_form || f.read) return f;
        f.read = true;
        auto value = file_.get(num);
        if (!value || !value->stream()) return f;
        Read read = read_stream(*value->stream());
        f.size = read.size;
        if (read.data) f.draws = content::drawn_names(*read.data);
        return f;
    }

    // Whether the resources of scope `scope` offer a form.
    bool offers_forms(std::uint32_t scope) {
        const auto& x = xobjects(scope);
        if (!x) return false;
        for (const auto& [name, value] : *x) {
            if (++steps_ > kMaxSteps) return true;
            if (value.ref() && form(value.ref()->num).is_form) return true;
        }
        return false;
    }

    // The XObject dictionary of the resources of scope `scope`, read once.
    const std::optional<cos::Dict>& xobjects(std::uint32_t scope) {
        auto [it, fresh] = xobjects_.try_emplace(scope);
        if (fresh) {
            const auto res = scopes_.find(scope);
            const Obj* x = res != scopes_.end() ? res->second.find("XObject") : nullptr;
            if (x != nullptr) it->second = dict_of(file_, *x);
        }
        return it->second;
    }

    // The object the name `name` stands for in the XObjects of the resources of scope `scope`.
    std::optional<std::uint32_t> named(std::uint32_t scope, std::string_view name) {
        const auto& x = xobjects(scope);
        if (!x) return std::nullopt;
        const Obj* v = x->find(name);
        if (v == nullptr || v->ref() == nullptr) return std::nullopt;
        return v->ref()->num;
    }

    // What content that draws `draws`, its names looked up in scope `scope`, draws at level `level`.
    std::uint64_t draws_of(const std::map<std::string, std::uint64_t, std::less<>>& draws, std::uint32_t scope,
                           int level) {
        std::uint64_t total = 0;
        for (const auto& [name, times] : draws) {
            if (++steps_ > kMaxSteps) return limit_ + 1;
            const auto num = named(scope, name);
            if (!num) continue;
            const std::uint64_t one = cost(*num, scope, level);
            if (one == 0) continue;
            // Saturating: times x one, at most just past the limit.
            add(total, times > (limit_ + 1) / one ? limit_ + 1 : times * one);
            if (total > limit_) return total;
        }
        return total;
    }

    // What a draw of form `num` at level `level` costs, drawn from content whose names are looked up in `scope`.
    std::uint64_t cost(std::uint32_t num, std::uint32_t scope, int level) {
        if (over()) return limit_ + 1;
        if (!form(num).is_form) return 0;
        if (level > kMaxFormLevel) return kFormDrawn;
        const Form& f = content(num);
        // A form's names are looked up in its own resources, else in those of what draws it.
        const std::uint32_t inner = f.own_resources ? num : scope;
        const auto key = std::tuple(num, inner, level);
        if (auto hit = costs_.find(key); hit != costs_.end()) return hit->second;
        std::uint64_t total = 0;
        add(total, f.size);
        add(total, kFormDrawn);
        if (total <= limit_) add(total, draws_of(f.draws, inner, level + 1));
        costs_.emplace(key, total);
        return total;
    }

    std::uint64_t annotations(const cos::Dict& page) {
        const Obj* annots = page.find("Annots");
        auto list = annots ? file_.resolve(*annots) : cos::Result<Obj>(Obj());
        if (!list || !list->array()) return 0;
        std::uint64_t total = 0;
        for (const Obj& a : *list->array()) {
            if (++steps_ > kMaxSteps) return limit_ + 1;
            auto annot = dict_of(file_, a);
            const Obj* ap = annot ? annot->find("AP") : nullptr;
            auto faces = ap ? dict_of(file_, *ap) : std::nullopt;
            const Obj* normal = faces ? faces->find("N") : nullptr;
            if (normal == nullptr) continue;
            std::vector<std::uint32_t> shown;
            if (const cos::Ref* r = normal->ref(); r && form(r->num).is_form) {
                shown.push_back(r->num);
            } else if (auto states = dict_of(file_, *normal)) {
                // The state the annotation is in, or where it names none, any of them.
                const Obj* as = annot->find("AS");
                for (const auto& [state, face] : *states) {
                    if (as && as->as_name() && as->as_name()->bytes != state) continue;
                    if (face.ref()) shown.push_back(face.ref()->num);
                }
            }
            // An appearance is read as a page's content is: its forms from the first level down.
            for (const std::uint32_t num : shown) add(total, cost(num, kPageScope, 0));
            if (total > limit_) return total;
        }
        return total;
    }

    const cos::CosFile& file_;
    const std::uint64_t limit_;
    std::uint64_t decoded_ = 0;
    std::uint64_t steps_ = 0;
    std::map<std::uint32_t, Form> forms_;
    std::map<std::uint32_t, cos::Dict> scopes_;  // resources by scope: the page's (0), a form's own (its number)
    std::map<std::uint32_t, std::optional<cos::Dict>> xobjects_;
    std::map<std::tuple<std::uint32_t, std::uint32_t, int>, std::uint64_t> costs_;
};

}  // namespace

std::uint64_t expanded_size(const cos::CosFile& file, const cos::Dict& page, std::uint64_t limit, bool appearances) {
    return Expansion(file, limit).page(page, appearances);
}

bool only_plain_painting(const cos::CosFile& file, const cos::Dict& page) {
    auto resources = page_resources(file, page);
    if (!resources) return !page.find("Resources");
    std::vector<std::pair<cos::Dict, std::size_t>> todo{{std::move(*resources), 0}};
    std::set<std::uint32_t> seen;
    std::size_t looked_at = 0;
    auto non_empty = [&](const cos::Dict& res, std::string_view key) {
        const Obj* o = res.find(key);
        if (!o) return false;
        auto d = dict_of(file, *o);
        return !d || !d->empty();
    };
    while (!todo.empty()) {
        auto [res, depth] = std::move(todo.back());
        todo.pop_back();
        if (non_empty(res, "Pattern") || non_empty(res, "Shading")) return false;
        if (const Obj* states = res.find("ExtGState")) {
            auto sd = dict_of(file, *states);
            if (!sd) return false;
            for (const auto& [name, value] : *sd) {
                auto state = dict_of(file, value);
                if (!state) return false;
                if (const Obj* mask = state->find("SMask"); mask && !has_name(*state, "SMask", "None")) return false;
            }
        }
        if (const Obj* fonts = res.find("Font")) {
            auto fd = dict_of(file, *fonts);
            if (!fd) return false;
            for (const auto& [name, value] : *fd) {
                auto font = dict_of(file, value);
                if (!font || has_name(*font, "Subtype", "Type3")) return false;
            }
        }
        const Obj* xobjects = res.find("XObject");
        if (!xobjects) continue;
        auto xd = dict_of(file, *xobjects);
        if (!xd) return false;
        for (const auto& [name, value] : *xd) {
            if (++looked_at > kMaxNodes) return false;
            const cos::Ref* r = value.ref();
            if (!r) return false;
            if (!seen.insert(r->num).second) continue;
            auto x = file.get(r->num);
            if (!x || !x->stream() || !has_name(x->stream()->dict, "Subtype", "Form")) return false;
            if (depth + 1 >= kMaxTreeDepth) return false;
            if (const Obj* inner = x->stream()->dict.find("Resources")) {
                auto d = dict_of(file, *inner);
                if (!d) return false;
                todo.emplace_back(std::move(*d), depth + 1);
            }
        }
    }
    return true;
}

Readings Readings::of(std::shared_ptr<const cos::FileBytes> bytes) {
    if (auto file = cos::CosFile::from_bytes(bytes, true)) return of(std::move(*file));
    return Readings{.primary = {cos::CosFile::rebuilt(std::move(bytes)), std::nullopt}, .primary_rebuilt = true};
}

Readings Readings::of(cos::CosFile file) {
    // An encrypted file is read through its encryption where it opens without a password: what it keeps in object
    // streams (its page tree, often) and its strings read as PDFium reads them.
    if (!file.decrypts() && file.trailer().find("Encrypt")) {
        auto opened = crypt::Security::open(file);
        std::shared_ptr<const crypt::Security> handler = opened ? *opened : nullptr;
        Readings out{.primary = {handler ? file.decrypted(handler) : std::move(file), std::nullopt}};
        out.security = std::move(handler);
        return out;
    }
    return Readings{.primary = {std::move(file), std::nullopt}};
}

Readings::Reading& Readings::rebuilt() {
    if (primary_rebuilt) return primary;
    if (!repaired) {
        cos::CosFile scanned = cos::CosFile::rebuilt(primary.file.data());
        // Read through the encryption the first reading was read through.
        const bool clear = security && *security && scanned.trailer().find("Encrypt");
        repaired = Reading{clear ? scanned.decrypted(*security) : std::move(scanned), std::nullopt};
    }
    return *repaired;
}

const std::vector<PageLeaf>& Readings::leaves(Reading& r, int page_count) {
    if (!r.leaves) r.leaves = page_leaves(r.file, static_cast<std::size_t>(std::max(page_count, 0)));
    return *r.leaves;
}

std::optional<std::uint64_t> Readings::measure(Reading& r, int page_count, std::uint32_t page) {
    const auto& l = leaves(r, page_count);
    if (page > l.size() || !l[page - 1].dict) return std::nullopt;
    return structure::content_size(r.file, *l[page - 1].dict, kMaxPageContent);
}

bool Readings::plain(Reading& r, int page_count, std::uint32_t page) {
    const auto& l = leaves(r, page_count);
    return page <= l.size() && l[page - 1].dict && only_plain_painting(r.file, *l[page - 1].dict);
}

std::optional<std::uint64_t> Readings::bound(Reading& r, int page_count, std::uint32_t page) {
    const auto& l = leaves(r, page_count);
    if (page > l.size() || l[page - 1].num == 0) return std::nullopt;
    return referenced_stream_size(r.file, l[page - 1].num, kMaxPageContent);
}

bool Readings::page_tree_is_tree() {
    auto tree = structure::page_tree_is_tree(primary.file);
    if (!tree && !primary_rebuilt) tree = structure::page_tree_is_tree(rebuilt().file);
    return tree.value_or(false);
}

std::expected<void, PdfError> Readings::check_content(int page_count, std::uint32_t page, bool to_draw) {
    auto known = content_size.find(page);
    if (known == content_size.end()) {
        auto size = measure(primary, page_count, page);
        if (!size && !primary_rebuilt) size = measure(rebuilt(), page_count, page);
        // A page object neither reading can parse may still be read by PDFium's more lenient parser.
        if (!size) size = bound(rebuilt(), page_count, page);
        if (!size) size = bound(primary, page_count, page);
        known = content_size.emplace(page, size.value_or(0)).first;
    }
    if (known->second > kMaxPageContent) return std::unexpected(too_much_content(page));
    // The forms it draws, as often as it draws them (and with `to_draw`, its annotations' appearances): read where
    // our reader finds the page, by the reading that finds it.
    auto& counted = to_draw ? expanded_drawn : expanded;
    auto expansion = counted.find(page);
    if (expansion == counted.end()) {
        const auto count = [&](Reading& r) -> std::optional<std::uint64_t> {
            const auto& l = leaves(r, page_count);
            if (page > l.size() || !l[page - 1].dict) return std::nullopt;
            return expanded_size(r.file, *l[page - 1].dict, kMaxPageContent, to_draw);
        };
        auto size = count(primary);
        if (!size && !primary_rebuilt) size = count(rebuilt());
        expansion = counted.emplace(page, size.value_or(0)).first;
    }
    if (expansion->second > kMaxPageContent) return std::unexpected(too_much_content(page));
    return {};
}

std::expected<void, PdfError> Readings::check_images(int page_count, std::uint32_t page) {
    auto known = image_size.find(page);
    if (known == image_size.end()) {
        auto measure_in = [&](Reading& r) -> std::optional<std::uint64_t> {
            const auto& l = leaves(r, page_count);
            if (page > l.size() || !l[page - 1].dict) return std::nullopt;
            const cos::CosFile& file = r.file;
            const crypt::Security* handler = nullptr;
            if (file.trailer().find("Encrypt")) {
                if (!security) {
                    auto opened = crypt::Security::open(file);
                    security = opened ? *opened : nullptr;
                }
                handler = security->get();
            }
            return structure::image_size(file, *l[page - 1].dict, kMaxPageImages, handler);
        };
        auto size = measure_in(primary);
        if (!size && !primary_rebuilt) size = measure_in(rebuilt());
        known = image_size.emplace(page, size.value_or(0)).first;
    }
    if (known->second > kMaxPageImages) return std::unexpected(too_large_images(page));
    return {};
}

namespace {

// True when the catalog's page tree is read and holds no page: a root whose kids are an empty array.
bool empty_page_tree(const cos::CosFile& file) {
    auto cat = catalog(file);
    if (!cat) return false;
    const Obj* pages = cat->find("Pages");
    auto root = pages ? dict_of(file, *pages) : std::nullopt;
    const Obj* kids_entry = root ? root->find("Kids") : nullptr;
    if (!kids_entry) return false;
    auto kids = file.resolve(*kids_entry);
    return kids && kids->array() && kids->array()->empty();
}

// A standard security handler's encryption dictionary among the objects of `file` that stand on their own (it is never
// kept in an object stream), for a file whose trailer names none: the name was lost, the encryption stays. The first
// kLooked objects at most are looked at.
std::optional<cos::Dict> lost_encryption(const cos::CosFile& file) {
    constexpr std::size_t kLooked = 100'000;
    const auto last = static_cast<std::uint32_t>(std::min(file.xref_size(), kLooked));
    for (std::uint32_t num = 1; num < last; ++num) {
        const auto entry = file.xref_entry(num);
        if (!entry || !std::holds_alternative<cos::XrefOffset>(*entry)) continue;
        auto obj = file.get(num);
        const cos::Dict* d = obj ? obj->dict() : nullptr;
        const cos::Obj* filter = d ? d->find("Filter") : nullptr;
        if (filter && filter->as_name() && filter->as_name()->bytes == "Standard" && d->find("O") && d->find("U"))
            return *d;
    }
    return std::nullopt;
}

}  // namespace

std::optional<PdfError> Readings::why_no_pages() {
    // An encrypted file is read through its encryption, for what it keeps in object streams.
    std::shared_ptr<const crypt::Security> handler;
    if (primary.file.trailer().find("Encrypt")) {
        auto opened = crypt::Security::open(primary.file);
        if (!opened) {
            if (opened.error() == crypt::kNeedsPassword) return needs_password();
            return PdfError::Pdfium{fmt::format("the pages of this PDF can't be read: it is encrypted and {}",
                                                opened.error())};
        }
        handler = *opened;
        security = handler;
    } else if (auto lost = lost_encryption(primary.file)) {
        // Encrypted with a password to open it, whatever else is wrong with the file: that is what keeps its pages.
        auto opened = crypt::Security::open(primary.file, *lost);
        if (!opened && opened.error() == crypt::kNeedsPassword) return needs_password();
    }
    auto empty = [&](const cos::CosFile& file) {
        return handler ? empty_page_tree(file.decrypted(handler)) : empty_page_tree(file);
    };
    if (empty(primary.file) || (!primary_rebuilt && empty(rebuilt().file))) return std::nullopt;
    // Pages our own reader finds through the encryption, where PDFium finds none: PDFium reads the encryption
    // otherwise (a short key extended as the most used reader extends it), and what it reads is no page tree.
    if (handler) {
        const cos::CosFile clear = primary.file.decrypts() ? primary.file : primary.file.decrypted(handler);
        const auto found = page_leaves(clear, 1);
        if (!found.empty() && found.front().real_page)
            return PdfError::Pdfium{"the pages of this PDF can't be read: its encryption can't be read"};
    }
    return PdfError::Pdfium{"the pages of this PDF can't be read: its page tree is damaged"};
}

PdfError needs_password() { return PdfError::Pdfium{pdfium_error_text(fpdf::ERR_PASSWORD)}; }

PdfError too_much_content(std::uint32_t page) {
    return PdfError::Message{
        fmt::format("page {} has too much content to read (over {} MB unpacked)", page, kMaxPageContent >> 20)};
}

}  // namespace plenk::structure

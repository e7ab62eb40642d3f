#include "pdf/crypt.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <variant>
#include <vector>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fmt/format.h>

#include "core/lazy_library.hpp"
#include "pdf/content.hpp"

namespace plenk::crypt {

namespace {

// libcrypto, loaded the first time an encrypted file is written to: most commands never need it. Its functions are
// called through pointers found in it (never defined under their own names here, which other libraries in the
// process that use libcrypto would then call).
constinit LazyLibrary kCrypto("libcrypto.so.3");

#define PLENK_CRYPTO(name)                                                                                             \
    [[maybe_unused]] const bool plenk_wants_##name = (kCrypto.want(#name), true);                                      \
    auto* fn_##name() {                                                                                                \
        static auto* const fn = reinterpret_cast<decltype(&::name)>(kCrypto.function(#name));                          \
        return fn;                                                                                                     \
    }
PLENK_CRYPTO(EVP_Digest)
PLENK_CRYPTO(EVP_md5)
PLENK_CRYPTO(EVP_sha256)
PLENK_CRYPTO(EVP_sha384)
PLENK_CRYPTO(EVP_sha512)
PLENK_CRYPTO(EVP_CIPHER_CTX_new)
PLENK_CRYPTO(EVP_CIPHER_CTX_free)
PLENK_CRYPTO(EVP_CipherInit_ex)
PLENK_CRYPTO(EVP_CIPHER_CTX_set_padding)
PLENK_CRYPTO(EVP_CipherUpdate)
PLENK_CRYPTO(EVP_CipherFinal_ex)
PLENK_CRYPTO(EVP_aes_128_cbc)
PLENK_CRYPTO(EVP_aes_256_cbc)
PLENK_CRYPTO(RAND_bytes)
#undef PLENK_CRYPTO

using Bytes = std::string;

enum class Hash { Md5, Sha256, Sha384, Sha512 };

Bytes digest(Hash h, std::string_view data) {
    const EVP_MD* md = h == Hash::Md5      ? fn_EVP_md5()()
                       : h == Hash::Sha256 ? fn_EVP_sha256()()
                       : h == Hash::Sha384 ? fn_EVP_sha384()()
                                           : fn_EVP_sha512()();
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    unsigned size = 0;
    if (!fn_EVP_Digest()(data.data(), data.size(), out.data(), &size, md, nullptr)) return {};
    return Bytes(reinterpret_cast<const char*>(out.data()), size);
}

// AES in CBC mode, key of 16 or 32 bytes; with `pad`, PKCS #5 padding is added (encrypting) or checked and removed
// (decrypting: data whose padding is wrong is kept whole). Data not a whole number of blocks is cut to whole blocks.
Bytes aes_cbc(bool encrypt, std::string_view key, std::string_view iv, std::string_view data, bool pad) {
    struct Ctx {
        EVP_CIPHER_CTX* p = fn_EVP_CIPHER_CTX_new()();
        ~Ctx() {
            if (p) fn_EVP_CIPHER_CTX_free()(p);
        }
    } ctx;
    if (!ctx.p) return {};
    const EVP_CIPHER* cipher = key.size() == 32 ? fn_EVP_aes_256_cbc()() : fn_EVP_aes_128_cbc()();
    const auto* k = reinterpret_cast<const unsigned char*>(key.data());
    const auto* v = reinterpret_cast<const unsigned char*>(iv.data());
    if (!fn_EVP_CipherInit_ex()(ctx.p, cipher, nullptr, k, v, encrypt ? 1 : 0)) return {};
    // Padding is handled here, so that a wrong one on reading keeps the data instead of failing.
    fn_EVP_CIPHER_CTX_set_padding()(ctx.p, 0);
    Bytes in(data);
    if (encrypt && pad) in.append(16 - in.size() % 16, static_cast<char>(16 - in.size() % 16));
    in.resize(in.size() - in.size() % 16);
    Bytes out(in.size() + 16, '\0');
    int n = 0, m = 0;
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    if (!fn_EVP_CipherUpdate()(ctx.p, o, &n, reinterpret_cast<const unsigned char*>(in.data()),
                               static_cast<int>(in.size())))
        return {};
    if (!fn_EVP_CipherFinal_ex()(ctx.p, o + n, &m)) return {};
    out.resize(static_cast<std::size_t>(n + m));
    if (!encrypt && pad && !out.empty()) {
        const auto last = static_cast<unsigned char>(out.back());
        if (last >= 1 && last <= 16 && last <= out.size() &&
            std::all_of(out.end() - last, out.end(), [&](char c) { return static_cast<unsigned char>(c) == last; }))
            out.resize(out.size() - last);
    }
    return out;
}

Bytes random_bytes(std::size_t n) {
    Bytes out(n, '\0');
    if (fn_RAND_bytes()(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) return {};
    return out;
}

// RC4 (symmetric: the same call encrypts and decrypts), its state kept from one piece of data to the next. libcrypto 3
// keeps RC4 only in its legacy provider, which needn't be installed; the cipher is a few lines.
class Rc4 {
public:
    explicit Rc4(std::string_view key) : keyed_(!key.empty()) {
        for (int i = 0; i < 256; ++i) s_[static_cast<std::size_t>(i)] = static_cast<unsigned char>(i);
        if (key.empty()) return;
        for (std::size_t i = 0, j = 0; i < 256; ++i) {
            j = (j + s_[i] + static_cast<unsigned char>(key[i % key.size()])) & 0xFF;
            std::swap(s_[i], s_[j]);
        }
    }
    // The next piece of data, encrypted or decrypted, appended to `out`.
    void apply(std::string_view data, Bytes& out) {
        const std::size_t from = out.size();
        out.append(data);
        if (!keyed_) return;
        for (std::size_t k = from; k < out.size(); ++k) {
            i_ = (i_ + 1) & 0xFF;
            j_ = (j_ + s_[i_]) & 0xFF;
            std::swap(s_[i_], s_[j_]);
            out[k] = static_cast<char>(static_cast<unsigned char>(out[k]) ^ s_[(s_[i_] + s_[j_]) & 0xFF]);
        }
    }

private:
    std::array<unsigned char, 256> s_{};
    std::size_t i_ = 0, j_ = 0;
    bool keyed_;
};

Bytes rc4(std::string_view key, std::string_view data) {
    Bytes out;
    Rc4(key).apply(data, out);
    return out;
}

// The padding of passwords for the RC4 and AES-128 revisions.
constexpr unsigned char kPad[32] = {0x28, 0xBF, 0x4E, 0x5E, 0x4E, 0x75, 0x8A, 0x41, 0x64, 0x00, 0x4E,
                                    0x56, 0xFF, 0xFA, 0x01, 0x08, 0x2E, 0x2E, 0x00, 0xB6, 0xD0, 0x68,
                                    0x3E, 0x80, 0x2F, 0x0C, 0xA9, 0xFE, 0x64, 0x53, 0x69, 0x7A};
const Bytes kPadBytes(reinterpret_cast<const char*>(kPad), 32);

// The encryption dictionary's values that the key derives from.
struct Params {
    std::int64_t v = 0, r = 0;
    std::size_t length = 5;  // key length in bytes (revisions 2 to 4)
    Bytes o, u, ue, id;
    std::uint32_t p = 0;
    bool encrypt_metadata = true;
};

// The file key for the (already padded) password of revisions 2 to 4.
Bytes key_r4(const Params& q, std::string_view padded) {
    Bytes in(padded);
    in += q.o.substr(0, 32);
    for (int i = 0; i < 4; ++i) in += static_cast<char>((q.p >> (8 * i)) & 0xFF);
    in += q.id;
    if (q.r >= 4 && !q.encrypt_metadata) in += "\xFF\xFF\xFF\xFF";
    Bytes h = digest(Hash::Md5, in);
    const std::size_t n = q.r == 2 ? 5 : q.length;
    if (q.r >= 3)
        for (int i = 0; i < 50; ++i) h = digest(Hash::Md5, std::string_view(h).substr(0, n));
    return h.substr(0, n);
}

// True when `key` is the key of the user password, checked against U.
bool user_key_fits(const Params& q, std::string_view key) {
    if (q.r == 2) return rc4(key, kPadBytes) == q.u.substr(0, 32);
    Bytes x = rc4(key, digest(Hash::Md5, kPadBytes + q.id));
    for (int i = 1; i <= 19; ++i) {
        Bytes k(key);
        for (char& c : k) c = static_cast<char>(c ^ i);
        x = rc4(k, x);
    }
    return q.u.size() >= 16 && x.substr(0, 16) == q.u.substr(0, 16);
}

// The file key of revisions 2 to 4 for the empty user password: of the first of the key lengths (in bytes) it
// may have for which the key fits.
std::optional<Bytes> empty_password_key_r4(Params q, const std::vector<std::size_t>& lengths) {
    for (const std::size_t length : lengths) {
        q.length = length;
        if (Bytes key = key_r4(q, kPadBytes); user_key_fits(q, key)) return key;
    }
    return std::nullopt;
}

// A crypt filter's key length in bytes: its "Length" in bits (40 to 128), or in bytes where it is below 40, as the
// standard handler writes it (16 for 128 bits). Absent when it gives none.
std::optional<std::size_t> filter_key_length(const cos::Dict& filter) {
    const cos::Obj* o = filter.find("Length");
    const std::optional<std::int64_t> n = o ? o->as_number() : std::nullopt;
    if (!n || *n <= 0) return std::nullopt;
    return static_cast<std::size_t>(std::clamp<std::int64_t>(*n < 40 ? *n * 8 : *n, 40, 128) / 8);
}

// The hash of revision 6 (revision 5: one SHA-256) of a password with a salt and the user key data.
Bytes hash_r6(const Params& q, std::string_view password, std::string_view salt, std::string_view udata) {
    Bytes k = digest(Hash::Sha256, Bytes(password) + Bytes(salt) + Bytes(udata));
    if (q.r == 5) return k;
    Bytes e;
    for (int round = 0; round < 64 || static_cast<unsigned char>(e.back()) > round - 32; ++round) {
        Bytes k1;
        const Bytes once = Bytes(password) + k + Bytes(udata);
        k1.reserve(once.size() * 64);
        for (int i = 0; i < 64; ++i) k1 += once;
        e = aes_cbc(true, std::string_view(k).substr(0, 16), std::string_view(k).substr(16, 16), k1, false);
        if (e.size() < 16) return {};
        unsigned sum = 0;
        for (int i = 0; i < 16; ++i) sum += static_cast<unsigned char>(e[static_cast<std::size_t>(i)]);
        k = digest(sum % 3 == 0 ? Hash::Sha256 : sum % 3 == 1 ? Hash::Sha384 : Hash::Sha512, e);
    }
    return k.substr(0, 32);
}

// The file key of revisions 5 and 6 for the empty user password.
std::optional<Bytes> empty_password_key_r6(const Params& q) {
    if (q.u.size() < 48 || q.ue.size() < 32) return std::nullopt;
    const std::string_view u(q.u);
    if (hash_r6(q, "", u.substr(32, 8), "") != u.substr(0, 32)) return std::nullopt;
    return aes_cbc(false, hash_r6(q, "", u.substr(40, 8), ""), Bytes(16, '\0'), q.ue.substr(0, 32), false);
}

// Stored streams looked at to tell whether a key opens a file's streams, and the largest one looked at.
constexpr std::uint32_t kProbedObjects = 4096;
constexpr std::size_t kProbedStream = 64u << 10;

// Whether the streams of `file` decrypt with `key` to data their filters take: the first stream the file encrypts that
// is coded with Flate alone (of at most kProbedStream bytes, among the first objects that stand on their own) inflates
// whole, to its end and its check value. Absent where there is no such stream.
std::optional<bool> streams_open(const cos::CosFile& file, const Bytes& key, Security::Method strings,
                                 Security::Method streams, bool metadata) {
    const Security security(key, strings, streams, metadata);
    const auto last = static_cast<std::uint32_t>(std::min<std::size_t>(file.xref_size(), kProbedObjects));
    for (std::uint32_t num = 1; num <= last; ++num) {
        const auto entry = file.xref_entry(num);
        if (!entry || !std::holds_alternative<cos::XrefOffset>(*entry)) continue;
        auto obj = file.get(num);
        const cos::Stream* st = obj ? obj->stream() : nullptr;
        if (st == nullptr || st->end <= st->start || st->end - st->start > kProbedStream || !security.encrypts(st->dict))
            continue;
        const cos::Obj* type = st->dict.find("Type");
        if (type && type->as_name() && type->as_name()->bytes == "XRef") continue;
        const cos::Obj* f = st->dict.find("Filter");
        const cos::Name* name = f ? f->as_name() : nullptr;
        if (!name && f && f->array() && f->array()->size() == 1) name = f->array()->front().as_name();
        if (!name || (name->bytes != "FlateDecode" && name->bytes != "Fl")) continue;
        const auto raw = file.data()->copy(st->start, st->end);
        if (!raw) continue;
        cos::Dict flate;
        flate.set("Filter", cos::Obj::name("FlateDecode"));
        return content::decodes_whole(flate, security.stream(num, cos::generation_of(file, num), *raw));
    }
    return std::nullopt;
}

// The key of a version 4 file whose strings or streams are encrypted with RC4, `found` as the user password's check
// value confirms it. Where it is shorter than 16 bytes, the most used reader takes it extended to 16 bytes with zero
// bytes for the keys of the objects, and so do some writers: the key extended so is taken where the file's streams
// don't open with the key as it is, and do with that one; and where no length confirms the key, the key of each
// length extended so, where it is the one the check value confirms.
std::optional<Bytes> v4_rc4_key(const cos::CosFile& file, Params q, const std::vector<std::size_t>& lengths,
                                std::optional<Bytes> found, Security::Method strings, Security::Method streams) {
    const auto extended = [](Bytes k) {
        k.resize(16, '\0');
        return k;
    };
    if (found) {
        if (found->size() >= 16) return found;
        const Bytes longer = extended(*found);
        if (streams_open(file, *found, strings, streams, q.encrypt_metadata) == false &&
            streams_open(file, longer, strings, streams, q.encrypt_metadata) == true)
            return longer;
        return found;
    }
    for (const std::size_t length : lengths) {
        if (length >= 16) continue;
        q.length = length;
        if (Bytes k = extended(key_r4(q, kPadBytes)); user_key_fits(q, k)) return k;
    }
    return std::nullopt;
}

Bytes string_of(const cos::Dict& d, std::string_view key) {
    const cos::Obj* o = d.find(key);
    return o && o->as_str() ? o->as_str()->bytes : Bytes();
}

}  // namespace

std::expected<std::shared_ptr<const Security>, std::string> Security::open(const cos::CosFile& file) {
    const cos::Obj* entry = file.trailer().find("Encrypt");
    if (!entry) return std::unexpected("the file isn't encrypted");
    auto value = file.resolve(*entry);
    if (!value || !value->dict()) return std::unexpected("its encryption dictionary can't be read");
    return open(file, *value->dict());
}

std::expected<std::shared_ptr<const Security>, std::string> Security::open(const cos::CosFile& file,
                                                                           const cos::Dict& d) {
    const cos::Obj* filter = d.find("Filter");
    if (!filter || !filter->as_name() || filter->as_name()->bytes != "Standard")
        return std::unexpected("it uses a security handler other than the standard one");
    if (auto loaded = kCrypto.load(); !loaded) return std::unexpected(loaded.error());

    Params q;
    auto number = [&](std::string_view key, std::int64_t fallback) {
        const cos::Obj* o = d.find(key);
        return o ? o->as_number().value_or(fallback) : fallback;
    };
    q.v = number("V", 0);
    q.r = number("R", 0);
    // The key's length: the file's "Length" (40 bits when absent) for versions 2 and 3. Version 4 gives it in its
    // crypt filter, or else in the file's "Length", or not at all (128 bits), as readers take it; each length the
    // file may mean is tried against the check value of the user password.
    std::vector<std::size_t> lengths{
        static_cast<std::size_t>(std::clamp<std::int64_t>(number("Length", 40), 40, 128) / 8)};
    q.o = string_of(d, "O");
    q.u = string_of(d, "U");
    q.ue = string_of(d, "UE");
    q.p = static_cast<std::uint32_t>(number("P", 0));
    if (const cos::Obj* em = d.find("EncryptMetadata"); em && std::holds_alternative<bool>(em->v))
        q.encrypt_metadata = std::get<bool>(em->v);
    if (const cos::Obj* ids = file.trailer().find("ID"); ids && ids->array() && !ids->array()->empty()) {
        if (const cos::Str* first = (*ids->array())[0].as_str()) q.id = first->bytes;
    }

    // How strings and streams are encrypted: by the version alone (1, 2), or by the crypt filters named (4, 5).
    Method strings = Method::Rc4, streams = Method::Rc4;
    if (q.v == 4 || q.v == 5) {
        const cos::Obj* cf = d.find("CF");
        auto filters = cf ? file.resolve(*cf) : cos::Result<cos::Obj>(cos::Obj());
        std::vector<std::size_t> filter_lengths;
        auto method_of = [&](std::string_view which) -> std::expected<Method, std::string> {
            const cos::Obj* n = d.find(which);
            const std::string name = n && n->as_name() ? n->as_name()->bytes : "Identity";
            if (name == "Identity") return Method::None;
            const cos::Obj* f = filters && filters->dict() ? filters->dict()->find(name) : nullptr;
            auto fd = f ? file.resolve(*f) : cos::Result<cos::Obj>(cos::Obj());
            if (fd && fd->dict()) {
                if (auto length = filter_key_length(*fd->dict())) filter_lengths.push_back(*length);
            }
            const cos::Obj* cfm = fd && fd->dict() ? fd->dict()->find("CFM") : nullptr;
            const std::string m = cfm && cfm->as_name() ? cfm->as_name()->bytes : "None";
            if (m == "None") return Method::None;
            if (m == "V2") return Method::Rc4;
            if (m == "AESV2") return Method::Aes128;
            if (m == "AESV3") return Method::Aes256;
            return std::unexpected("it uses the unknown encryption method " + m);
        };
        auto t = method_of("StmF");
        if (!t) return std::unexpected(t.error());
        auto s = method_of("StrF");
        if (!s) return std::unexpected(s.error());
        strings = *s;
        streams = *t;
        if (strings == Method::Aes128 || streams == Method::Aes128) {
            lengths = {16};
        } else {
            if (d.find("Length")) filter_lengths.push_back(lengths.front());
            filter_lengths.push_back(16);
            lengths = std::move(filter_lengths);
        }
    } else if (q.v != 1 && q.v != 2) {
        return std::unexpected("it uses the unknown encryption version " + std::to_string(q.v));
    }

    std::optional<Bytes> key;
    if (q.r >= 2 && q.r <= 4 && q.v <= 4) {
        key = empty_password_key_r4(q, lengths);
        if (q.v == 4 && (strings == Method::Rc4 || streams == Method::Rc4))
            key = v4_rc4_key(file, q, lengths, std::move(key), strings, streams);
    } else if ((q.r == 5 || q.r == 6) && q.v == 5) {
        key = empty_password_key_r6(q);
    } else {
        return std::unexpected("it uses the unknown encryption revision " + std::to_string(q.r));
    }
    if (!key || key->empty()) return std::unexpected(std::string(kNeedsPassword));
    return std::make_shared<const Security>(std::move(*key), strings, streams, q.encrypt_metadata);
}

bool Security::encrypts(const cos::Dict& dict) const {
    if (streams_ == Method::None) return false;
    const cos::Obj* type = dict.find("Type");
    if (!metadata_ && type && type->as_name() && type->as_name()->bytes == "Metadata") return false;
    const cos::Obj* f = dict.find("Filter");
    if (!f) return true;
    if (const cos::Name* n = f->as_name()) return n->bytes != "Crypt";
    if (const cos::Array* a = f->array())
        return std::ranges::none_of(*a, [](const cos::Obj& e) { return e.as_name() && e.as_name()->bytes == "Crypt"; });
    return true;
}

std::string Security::object_key(Method m, std::uint32_t num, std::uint16_t gen) const {
    if (m == Method::Aes256) return key_;
    // A key of its own for each object: the file's key with the object's number and generation.
    Bytes in = key_;
    for (int i = 0; i < 3; ++i) in += static_cast<char>((num >> (8 * i)) & 0xFF);
    in += static_cast<char>(gen & 0xFF);
    in += static_cast<char>(gen >> 8);
    if (m == Method::Aes128) in += "sAlT";
    return digest(Hash::Md5, in).substr(0, std::min<std::size_t>(key_.size() + 5, 16));
}

std::string Security::crypt(Method m, bool encrypt, std::uint32_t num, std::uint16_t gen, std::string_view bytes) const {
    if (m == Method::None) return std::string(bytes);
    const Bytes key = object_key(m, num, gen);
    if (m == Method::Rc4) return rc4(key, bytes);
    if (encrypt) {
        const Bytes iv = random_bytes(16);
        if (iv.size() != 16) return {};
        return iv + aes_cbc(true, key, iv, bytes, true);
    }
    if (bytes.size() < 16) return {};
    return aes_cbc(false, key, bytes.substr(0, 16), bytes.substr(16), true);
}

std::string Security::string(std::uint32_t num, std::uint16_t gen, std::string_view bytes) const {
    return crypt(strings_, false, num, gen, bytes);
}
std::string Security::stream(std::uint32_t num, std::uint16_t gen, std::string_view bytes) const {
    return crypt(streams_, false, num, gen, bytes);
}
namespace {

// Data as stored, piece by piece.
class ClearPieces final : public cos::Decryptor::Pieces {
public:
    void next(std::string_view in, std::string& out) override { out.append(in); }
    void end(std::string&) override {}
};

class Rc4Pieces final : public cos::Decryptor::Pieces {
public:
    explicit Rc4Pieces(std::string_view key) : rc4_(key) {}
    void next(std::string_view in, std::string& out) override { rc4_.apply(in, out); }
    void end(std::string&) override {}

private:
    Rc4 rc4_;
};

// AES in CBC mode: the first 16 bytes are the initialisation vector; the last block is held back until the end, where
// its padding is taken off (data whose padding is wrong is kept whole, and bytes short of a block are dropped, as
// `aes_cbc` decrypts data given whole).
class AesPieces final : public cos::Decryptor::Pieces {
public:
    explicit AesPieces(std::string key) : key_(std::move(key)) {}
    ~AesPieces() override {
        if (ctx_ != nullptr) fn_EVP_CIPHER_CTX_free()(ctx_);
    }
    AesPieces(const AesPieces&) = delete;
    AesPieces& operator=(const AesPieces&) = delete;

    void next(std::string_view in, std::string& out) override {
        if (failed_) return;
        waiting_.append(in);
        if (ctx_ == nullptr) {
            if (waiting_.size() < 16) return;
            ctx_ = fn_EVP_CIPHER_CTX_new()();
            const EVP_CIPHER* cipher = key_.size() == 32 ? fn_EVP_aes_256_cbc()() : fn_EVP_aes_128_cbc()();
            if (ctx_ == nullptr ||
                !fn_EVP_CipherInit_ex()(ctx_, cipher, nullptr, reinterpret_cast<const unsigned char*>(key_.data()),
                                        reinterpret_cast<const unsigned char*>(waiting_.data()), 0)) {
                failed_ = true;
                return;
            }
            fn_EVP_CIPHER_CTX_set_padding()(ctx_, 0);
            waiting_.erase(0, 16);
        }
        const std::size_t whole = waiting_.size() - waiting_.size() % 16;
        if (whole == 0) return;
        const std::size_t had = held_.size();
        held_.resize(had + whole + 16);
        int n = 0;
        if (!fn_EVP_CipherUpdate()(ctx_, reinterpret_cast<unsigned char*>(held_.data() + had), &n,
                                   reinterpret_cast<const unsigned char*>(waiting_.data()), static_cast<int>(whole))) {
            failed_ = true;
            held_.resize(had);
            return;
        }
        held_.resize(had + static_cast<std::size_t>(n));
        waiting_.erase(0, whole);
        // All but the last block, which may be the padded one.
        if (held_.size() > 16) {
            const std::size_t give = held_.size() - 16;
            out.append(held_, 0, give);
            held_.erase(0, give);
        }
    }
    void end(std::string& out) override {
        if (!held_.empty()) {
            const auto last = static_cast<unsigned char>(held_.back());
            if (last >= 1 && last <= 16 && last <= held_.size() &&
                std::all_of(held_.end() - last, held_.end(), [&](char c) { return static_cast<unsigned char>(c) == last; }))
                held_.resize(held_.size() - last);
        }
        out.append(held_);
        held_.clear();
    }

private:
    std::string key_;
    EVP_CIPHER_CTX* ctx_ = nullptr;
    std::string waiting_, held_;
    bool failed_ = false;
};

}  // namespace

std::unique_ptr<cos::Decryptor::Pieces> Security::stream_pieces(std::uint32_t num, std::uint16_t gen) const {
    switch (streams_) {
    case Method::None: return std::make_unique<ClearPieces>();
    case Method::Rc4: return std::make_unique<Rc4Pieces>(object_key(streams_, num, gen));
    case Method::Aes128:
    case Method::Aes256: return std::make_unique<AesPieces>(object_key(streams_, num, gen));
    }
    return std::make_unique<ClearPieces>();
}

std::string Security::encrypt_string(std::uint32_t num, std::uint16_t gen, std::string_view bytes) const {
    return crypt(strings_, true, num, gen, bytes);
}
std::string Security::encrypt_stream(std::uint32_t num, std::uint16_t gen, std::string_view bytes) const {
    return crypt(streams_, true, num, gen, bytes);
}

void encrypt_strings(cos::Obj& obj, const Security& security, std::uint32_t num, std::uint16_t gen) {
    cos::for_each_string(obj, [&](std::string& s) { s = security.encrypt_string(num, gen, s); });
}

std::string encrypted_update(const cos::CosFile& file, std::vector<cos::UpdateObject> objects,
                             const Security& security) {
    for (cos::UpdateObject& o : objects) {
        encrypt_strings(o.obj, security, o.num, o.gen);
        // Data a stream keeps clear in the file (its own crypt filter, or metadata the file leaves clear) stays so.
        const cos::Dict* dict = o.obj.dict_or_stream_dict();
        if (o.data && (dict == nullptr || security.encrypts(*dict))) o.data = security.encrypt_stream(o.num, o.gen, *o.data);
    }
    return cos::incremental_update_with_streams(file, objects);
}

namespace {

bool has_type(const cos::Dict& d, std::string_view type) {
    const cos::Obj* t = d.find("Type");
    return t && t->as_name() && t->as_name()->bytes == type;
}

// The data of stream `num` of `file` as readers get it before its filters: decrypted where `security` encrypts it.
// Read without being kept: every stream of two files is read once. None when the file can't be read there.
std::optional<std::string> clear_data(const cos::CosFile& file, const Security* security, std::uint32_t num,
                                      const cos::Stream& st) {
    auto raw = file.data()->copy(st.start, std::max(st.start, st.end));
    if (raw && security && security->encrypts(st.dict)) *raw = security->stream(num, cos::generation_of(file, num), *raw);
    return raw;
}

// Streams decoded further than this are not compared: the source's is written back.
constexpr std::size_t kMaxCompared = std::size_t{256} << 20;

}  // namespace

std::expected<std::vector<cos::UpdateObject>, std::string> mend_copy(const cos::CosFile& source,
                                                                     const cos::CosFile& copy) {
    std::vector<cos::UpdateObject> out;
    if (!copy.trailer().find("Encrypt")) return out;
    auto theirs = Security::open(copy);
    if (!theirs) return std::unexpected(fmt::format("its encryption can't be read ({})", theirs.error()));
    // The copy keeps the source's encryption, which is what its streams are compared through.
    std::expected<std::shared_ptr<const Security>, std::string> opened = std::unexpected(std::string("it names none"));
    if (source.trailer().find("Encrypt")) opened = Security::open(source);
    if (!opened) return std::unexpected(fmt::format("the drawing's encryption can't be read ({})", opened.error()));
    const std::shared_ptr<const Security> ours = *opened;
    const cos::CosFile from = source.decrypted(ours);
    const cos::CosFile written = copy.decrypted(*theirs);
    const cos::Obj* size_entry = copy.trailer().find("Size");
    const auto size = static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(size_entry ? size_entry->as_number().value_or(0) : 0, 0, cos::kMaxXrefEntries));
    for (std::uint32_t n = 1; n < size; ++n) {
        const auto entry = copy.xref_entry(n);
        if (!entry || std::holds_alternative<cos::XrefFree>(*entry)) continue;
        auto o = written.get(n);
        if (!o) return std::unexpected(fmt::format("its object {} can't be read", n));
        const cos::Stream* st = o->stream();
        if (!st || has_type(st->dict, "XRef")) continue;
        const auto read = clear_data(copy, theirs->get(), n, *st);
        if (!read) return std::unexpected(fmt::format("its stream {} can't be read", n));
        const std::string& mine = *read;
        auto before = from.get(n);
        const cos::Stream* was = before ? before->stream() : nullptr;
        if (!was || has_type(was->dict, "XRef") || has_type(was->dict, "ObjStm") || was->dict.find("F")) {
            // A stream the copy added.
            if (!content::decodes_whole(st->dict, mine))
                return std::unexpected(fmt::format("its stream {} doesn't read back", n));
            continue;
        }
        const auto source_data = clear_data(source, ours.get(), n, *was);
        if (!source_data) return std::unexpected(fmt::format("the drawing's stream {} can't be read", n));
        const std::string& data = *source_data;
        auto same = [](const cos::Dict& a, const cos::Dict& b, std::string_view key) {
            const cos::Obj* x = a.find(key);
            const cos::Obj* y = b.find(key);
            return (!x && !y) || (x && y && *x == *y);
        };
        if (mine == data && same(st->dict, was->dict, "Filter") && same(st->dict, was->dict, "DecodeParms")) continue;
        auto a = cos::decode_content(st->dict, mine, kMaxCompared);
        auto b = cos::decode_content(was->dict, data, kMaxCompared);
        if (a && b && *a == *b) continue;
        // Written back as the source has it, under the copy's encryption.
        const std::uint16_t gen = cos::generation_of(copy, n);
        cos::Dict dict = was->dict;
        dict.erase("Length");
        cos::Obj put(std::move(dict));
        encrypt_strings(put, **theirs, n, gen);
        std::string stored = (*theirs)->encrypts(*put.dict()) ? (*theirs)->encrypt_stream(n, gen, data) : data;
        if ((*theirs)->encrypts(*put.dict()) && (*theirs)->stream(n, gen, stored) != data)
            return std::unexpected(fmt::format("its stream {} can't be encrypted again", n));
        out.push_back({n, std::move(put), std::move(stored), gen});
    }
    return out;
}

}  // namespace plenk::crypt

// The standard security handler of PDF files: the key of a file encrypted without a password to open it (an empty
// user password, as PDFium opens it), and the encryption of its strings and streams object by object
// (RC4 and AES-128 with a key per object, AES-256 with the file's key). What the handler reads it can also write,
// so that what is added to such a file is encrypted as the rest of it.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pdf/cos.hpp"

namespace plenk::crypt {

// Why `Security::open` refuses a file whose user password isn't empty.
inline constexpr std::string_view kNeedsPassword = "it needs a password";

class Security final : public cos::Decryptor {
public:
    // The handler of `file`, whose trailer names its encryption dictionary, for a file that opens without a
    // password. The error says why it can't be handled: another security handler, a password needed, a method or
    // a revision this handler doesn't know, or libcrypto missing.
    static std::expected<std::shared_ptr<const Security>, std::string> open(const cos::CosFile& file);
    // The same with the encryption dictionary `dict` of `file` given (one its trailer does not name).
    static std::expected<std::shared_ptr<const Security>, std::string> open(const cos::CosFile& file,
                                                                            const cos::Dict& dict);

    // Strings and stream data of object `num`, generation `gen`. Data that can't be decrypted (AES data shorter than
    // its initialisation vector) gives what could be.
    std::string string(std::uint32_t num, std::uint16_t gen, std::string_view bytes) const override;
    std::string stream(std::uint32_t num, std::uint16_t gen, std::string_view bytes) const override;
    // The same of stream data read a piece at a time.
    std::unique_ptr<Pieces> stream_pieces(std::uint32_t num, std::uint16_t gen) const override;
    std::string encrypt_string(std::uint32_t num, std::uint16_t gen, std::string_view bytes) const;
    std::string encrypt_stream(std::uint32_t num, std::uint16_t gen, std::string_view bytes) const;

    // How strings or streams are encrypted: not at all (the identity filter), RC4, or AES with a 128- or 256-bit key.
    enum class Method { None, Rc4, Aes128, Aes256 };
    Method string_method() const { return strings_; }
    Method stream_method() const { return streams_; }
    // True when the data of a stream of dictionary `dict` is encrypted: not where it names a crypt filter of its
    // own (the identity filter, in practice), nor in the document's metadata where the file leaves that clear.
    bool encrypts(const cos::Dict& dict) const override;

    Security(std::string key, Method strings, Method streams, bool metadata = true)
        : key_(std::move(key)), strings_(strings), streams_(streams), metadata_(metadata) {}

    // The file's key (for RC4 and AES-128 the key of each object derives from it).
    const std::string& key() const { return key_; }

private:
    std::string crypt(Method m, bool encrypt, std::uint32_t num, std::uint16_t gen, std::string_view bytes) const;
    // The key of object `num`, generation `gen`, for method `m`.
    std::string object_key(Method m, std::uint32_t num, std::uint16_t gen) const;

    std::string key_;  // the file's key
    Method strings_ = Method::None;
    Method streams_ = Method::None;
    bool metadata_ = true;  // the metadata stream is encrypted too
};

// Every string of `obj` (nested ones too) encrypted as strings of object `num`, generation `gen`.
void encrypt_strings(cos::Obj& obj, const Security& security, std::uint32_t num, std::uint16_t gen);

// The incremental update of `file` that writes `objects`, given in the clear: every string of each object, and its
// stream data, encrypted under the object's own number and generation, as the rest of the file is (the data of a
// stream that `Security::encrypts` leaves clear stays clear).
std::string encrypted_update(const cos::CosFile& file, std::vector<cos::UpdateObject> objects,
                             const Security& security);

// Checks a copy that PDFium wrote of `source` (a full rewrite, which keeps the objects' numbers), both as our own
// reader reads them with their encryption in place. In a copy that is encrypted, every stream must read back (once
// decrypted and decoded) as the stream of the same number in the source reads, and a stream the source hasn't
// must decode whole. The result is the streams to write over the copy's, encrypted as the copy is, so that each of
// the source's streams that doesn't read back reads as it did (none when all do: always so for a copy that isn't
// encrypted); or why the copy can't be checked or put right.
std::expected<std::vector<cos::UpdateObject>, std::string> mend_copy(const cos::CosFile& source,
                                                                     const cos::CosFile& copy);

}  // namespace plenk::crypt

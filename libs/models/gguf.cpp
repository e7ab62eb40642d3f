/*
 * Parses the header and key/value metadata of a GGUF file into a map and answers lookups on it.
 * read_meta opens and checks the file, then drives two layers: Reader hands out raw bytes and
 * tracks how many are left, and MetaReader turns them into strings, numbers and arrays. Both
 * advance one shared position, so the calls must follow the order of the fields in the file.
 * Lengths and counts are held against the bytes left before memory is claimed for them, and the
 * first failure ends the parse with a GgufError instead of a partial result. The lookups in
 * GgufMeta work on the finished map alone.
 */
#include "models/gguf.hpp"

#include "models/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace plenk::models {

std::string GgufError::text() const {
    switch (kind) {
        case Kind::Io: return "io: " + io;
        case Kind::NotGguf: return "not a GGUF file";
        case Kind::Version: return fmt::format("unsupported GGUF version {}", code);
        case Kind::BadType: return fmt::format("bad value type {}", code);
    }
    // Each enumerator returns above, so this is reached only by a value outside the enumeration.
    return {};
}

// The map's transparent comparator lets the view be searched without building a string. The
// pointer leads into the map and ends with its entry.
const Value* GgufMeta::find(std::string_view key) const {
    const auto it = metadata.find(key);
    return it == metadata.end() ? nullptr : &it->second;
}

namespace {

// Builds the full key from the file's own architecture name: with "llama" there, "block_count"
// looks up "llama.block_count". Null also when the architecture is absent or not a string.
const Value* arch_value(const GgufMeta& meta, std::string_view key) {
    const Value* arch = meta.find("general.architecture");
    if (!arch || !arch->str()) return nullptr;
    return meta.find(*arch->str() + "." + std::string(key));
}

// Takes both integer alternatives: a signed 7 gives 7, a signed -1 gives nothing. Floats, bools
// and strings are not converted and give nothing either.
std::optional<std::uint64_t> non_negative(const Value& v) {
    if (const auto* u = v.u64()) return *u;
    if (const auto* i = v.i64(); i && *i >= 0) return static_cast<std::uint64_t>(*i);
    return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> GgufMeta::arch_u64(std::string_view key) const {
    const Value* v = arch_value(*this, key);
    if (!v) return std::nullopt;
    return non_negative(*v);
}

// An array comes back at its own length, whatever `layers` says, and elements that are not
// non-negative integers are dropped: [4, -1, 8] gives [4, 8].
std::optional<std::vector<std::uint64_t>> GgufMeta::arch_per_layer(std::string_view key, std::uint64_t layers) const {
    const Value* v = arch_value(*this, key);
    if (!v) return std::nullopt;
    if (const auto* arr = v->array()) {
        std::vector<std::uint64_t> out;
        for (const Value& e : *arr)
            if (auto n = non_negative(e)) out.push_back(*n);
        return out;
    }
    // A single 8 with three layers gives {8, 8, 8}. The cap of 1,048,576 entries bounds the
    // allocation for any `layers`.
    if (auto n = non_negative(*v)) return std::vector<std::uint64_t>(static_cast<std::size_t>(std::min<std::uint64_t>(layers, 1u << 20)), *n);
    // Negative numbers, non-integers and arrays that were only counted end here.
    return std::nullopt;
}

namespace gguf {

namespace {

constexpr std::size_t kBufferSize = 1 << 20;
constexpr std::uint32_t kMagic = 0x46554747;  // "GGUF" read little-endian
// Real models carry a few dozen keys and arrays of at most a few hundred thousand numbers; anything far beyond
// that is a damaged or hostile file and is refused before it can claim memory.
constexpr std::uint64_t kMaxKeys = 1u << 16;
// Applies to the kept arrays of one file taken together, not to each alone.
constexpr std::uint64_t kMaxKeptElements = 1u << 24;

using Result = std::expected<void, GgufError>;

// Reads a file front to back through one buffer; knows how many bytes are left so that no length read from
// the file can make it reserve more than the file holds.
class Reader {
public:
    // The descriptor stays the caller's, must stand at the start of the file and must stay open as
    // long as the Reader is used.
    explicit Reader(int fd, std::uint64_t size) : fd_(fd), left_in_file_(size), buf_(new char[kBufferSize]) {}

    // Adds the bytes still to be fetched and those waiting in the buffer, so buffering does not
    // change the answer.
    std::uint64_t remaining() const { return left_in_file_ + (end_ - pos_); }

    // Loops because a request may span several buffer fills. After a failure, part of `out` may
    // already be written.
    Result read(void* out, std::size_t n) {
        auto* dst = static_cast<char*>(out);
        while (n > 0) {
            if (pos_ == end_) {
                if (auto r = fill(); !r) return r;
            }
            const std::size_t take = std::min(n, end_ - pos_);
            std::memcpy(dst, buf_.get() + pos_, take);
            pos_ += take;
            dst += take;
            n -= take;
        }
        return {};
    }

    // The length is checked first because lseek moves past the end of a file without reporting an
    // error.
    Result skip(std::uint64_t n) {
        if (n > remaining()) return short_file();
        const std::uint64_t in_buf = end_ - pos_;
        if (n <= in_buf) {
            pos_ += static_cast<std::size_t>(n);
            return {};
        }
        // The descriptor already stands behind the buffered bytes, so only the rest is sought:
        // with 100 bytes buffered, skipping 1,000 moves it by 900. Emptying the buffer makes the
        // next read start from the new place.
        n -= in_buf;
        pos_ = end_ = 0;
        if (::lseek(fd_, static_cast<off_t>(n), SEEK_CUR) < 0) return std::unexpected(GgufError::io_error(os_error_text(errno)));
        left_in_file_ -= n;
        return {};
    }

    template <class T>
    std::expected<T, GgufError> get() {
        T v;
        if (auto r = read(&v, sizeof v); !r) return std::unexpected(r.error());
        // Bytes are used in the order they are stored. The condition names T so that it is judged
        // only when this branch is instantiated.
        if constexpr (std::endian::native == std::endian::big) static_assert(sizeof(T) == 0, "little-endian hosts only");
        return v;
    }

    static std::unexpected<GgufError> short_file() { return std::unexpected(GgufError::io_error("failed to fill whole buffer")); }

private:
    // Needs an empty buffer, since it overwrites from the start. Asking for no more than
    // left_in_file_ holds the parse to the size found at opening, even if the file grows.
    Result fill() {
        if (left_in_file_ == 0) return short_file();
        for (;;) {
            const ssize_t got = ::read(fd_, buf_.get(), static_cast<std::size_t>(std::min<std::uint64_t>(kBufferSize, left_in_file_)));
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return std::unexpected(GgufError::io_error(os_error_text(errno)));
            // The file has become shorter than it was when its size was taken.
            if (got == 0) return short_file();
            pos_ = 0;
            end_ = static_cast<std::size_t>(got);
            left_in_file_ -= static_cast<std::uint64_t>(got);
            return {};
        }
    }

    int fd_;
    // Bytes already in the buffer are no longer counted here.
    std::uint64_t left_in_file_;
    std::unique_ptr<char[]> buf_;
    // The unread bytes are those from pos_ up to end_; equal values mean an empty buffer.
    std::size_t pos_ = 0, end_ = 0;
};

// One instance must serve the whole file, because kept_ adds up over its arrays.
class MetaReader {
public:
    explicit MetaReader(Reader& in) : in_(in) {}

    std::expected<std::string, GgufError> read_string() {
        auto len = in_.get<std::uint64_t>();
        if (!len) return std::unexpected(len.error());
        // A length of 2^60 in a small file fails here, before a string of that size is requested.
        if (*len > in_.remaining()) return Reader::short_file();
        std::string bytes(static_cast<std::size_t>(*len), '\0');
        if (auto r = in_.read(bytes.data(), bytes.size()); !r) return std::unexpected(r.error());
        return lossy_utf8(bytes);
    }

    // Integers widen to 64 bits with their signedness kept and floats to double, so lookups meet
    // few alternatives. `depth` is the number of arrays around the value, 0 for a value directly
    // under a key.
    std::expected<Value, GgufError> read_value(std::uint32_t type, std::uint32_t depth = 0) {
        switch (type) {
            case 0: return widen<std::uint8_t, std::uint64_t>();
            case 1: return widen<std::int8_t, std::int64_t>();
            case 2: return widen<std::uint16_t, std::uint64_t>();
            case 3: return widen<std::int16_t, std::int64_t>();
            case 4: return widen<std::uint32_t, std::uint64_t>();
            case 5: return widen<std::int32_t, std::int64_t>();
            case 6: return widen<float, double>();
            case 7: {
                auto b = in_.get<std::uint8_t>();
                if (!b) return std::unexpected(b.error());
                return Value{*b != 0};
            }
            case 8: {
                auto s = read_string();
                if (!s) return std::unexpected(s.error());
                return Value{std::move(*s)};
            }
            case 9: return read_array(depth);
            case 10: return widen<std::uint64_t, std::uint64_t>();
            case 11: return widen<std::int64_t, std::int64_t>();
            case 12: return widen<double, double>();
            default: return std::unexpected(GgufError{GgufError::Kind::BadType, {}, type});
        }
    }

private:
    // Stored sets how many bytes are read, Kept which alternative of Value they land in: an int8
    // of -3 becomes an int64 of -3.
    template <class Stored, class Kept>
    std::expected<Value, GgufError> widen() {
        auto v = in_.get<Stored>();
        if (!v) return std::unexpected(v.error());
        return Value{static_cast<Kept>(*v)};
    }

    // Smallest number of bytes one element of the type takes, so that a count can be checked against what is
    // left of the file before anything is read or reserved.
    static std::uint64_t min_width(std::uint32_t type) {
        switch (type) {
            case 0: case 1: case 7: return 1;
            case 2: case 3: return 2;
            case 4: case 5: case 6: return 4;
            // A string may be empty, so only its 64-bit length is certain.
            case 8: case 10: case 11: case 12: return 8;
            // Even an empty nested array has its element type (4 bytes) and its count (8).
            case 9: return 12;
            // An unknown code passes with the smallest width; read_value refuses it at the first
            // element.
            default: return 1;
        }
    }

    std::expected<Value, GgufError> read_array(std::uint32_t depth) {
        // The outermost array has depth 0, so eight levels pass and a ninth is refused.
        if (depth >= max_nesting) return std::unexpected(GgufError::io_error("arrays nested too deeply"));
        auto elem = in_.get<std::uint32_t>();
        if (!elem) return std::unexpected(elem.error());
        auto count = in_.get<std::uint64_t>();
        if (!count) return std::unexpected(count.error());
        // Dividing avoids the overflow that count times width could cause. With 100 bytes left, 25
        // four-byte elements pass and 26 do not.
        if (*count > 0 && *count > in_.remaining() / min_width(*elem)) return Reader::short_file();
        if (*elem == 8 || *elem == 9) {
            // Every element is walked although none is kept, since its size is known only from its
            // own header and the next key follows the last one. Numbers in nested arrays are
            // decoded, dropped and still added to kept_.
            for (std::uint64_t i = 0; i < *count; ++i) {
                if (*elem == 8) {
                    auto len = in_.get<std::uint64_t>();
                    if (!len) return std::unexpected(len.error());
                    if (auto r = in_.skip(*len); !r) return std::unexpected(r.error());
                } else if (auto v = read_value(9, depth + 1); !v) {
                    return std::unexpected(v.error());
                }
            }
            return Value{Value::ArrayLen{*count}};
        }
        // The total rises before the elements are read: of two arrays with 10 million numbers
        // each, the second is refused.
        if (*count > 0 && (kept_ += *count) > kMaxKeptElements)
            return std::unexpected(GgufError::io_error("metadata arrays too large"));
        Value::Array out;
        // A Value takes more memory than a one-byte element does in the file, so larger arrays
        // grow only as their elements are read.
        out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*count, 65536)));
        for (std::uint64_t i = 0; i < *count; ++i) {
            auto v = read_value(*elem, depth + 1);
            if (!v) return std::unexpected(v.error());
            out.push_back(std::move(*v));
        }
        return Value{std::move(out)};
    }

    Reader& in_;
    std::uint64_t kept_ = 0;
};

// Closes the descriptor on every way out of read_meta. It must not be copied, as each copy would
// close the same number.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::expected<GgufMeta, GgufError> read_meta(const std::filesystem::path& path) {
    // Without O_NONBLOCK a named pipe would keep the caller waiting for a writer.
    Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (file.fd < 0) return std::unexpected(GgufError::io_error(os_error_text(errno)));
    struct stat st {};
    // Asking the open descriptor, not the path, makes sure that the checked file is the one being
    // read.
    if (::fstat(file.fd, &st) != 0) return std::unexpected(GgufError::io_error(os_error_text(errno)));
    // A directory can be opened for reading, so it is caught here with the text a read would
    // produce.
    if (S_ISDIR(st.st_mode)) return std::unexpected(GgufError::io_error(os_error_text(EISDIR)));
    if (!S_ISREG(st.st_mode)) return std::unexpected(GgufError::io_error("not a regular file"));
    Reader in(file.fd, static_cast<std::uint64_t>(st.st_size));
    MetaReader meta_in(in);

    auto magic = in.get<std::uint32_t>();
    if (!magic) return std::unexpected(magic.error());
    if (*magic != kMagic) return std::unexpected(GgufError{GgufError::Kind::NotGguf, {}, 0});
    auto version = in.get<std::uint32_t>();
    if (!version) return std::unexpected(version.error());
    // Both accepted versions store counts and lengths in 64 bits, as the reads here expect.
    if (*version != 2 && *version != 3) return std::unexpected(GgufError{GgufError::Kind::Version, {}, *version});
    // Only reported, not used to size anything here, hence no comparison with the file's length.
    auto tensors = in.get<std::uint64_t>();
    if (!tensors) return std::unexpected(tensors.error());
    auto count = in.get<std::uint64_t>();
    if (!count) return std::unexpected(count.error());
    // Every pair takes at least 13 bytes: an empty key's length, a type code and a one-byte value.
    if (*count > in.remaining() / 13) return Reader::short_file();
    if (*count > kMaxKeys) return std::unexpected(GgufError::io_error("too many metadata keys"));

    GgufMeta meta;
    meta.tensor_count = *tensors;
    meta.version = *version;
    for (std::uint64_t i = 0; i < *count; ++i) {
        auto key = meta_in.read_string();
        if (!key) return std::unexpected(key.error());
        auto type = in.get<std::uint32_t>();
        if (!type) return std::unexpected(type.error());
        auto value = meta_in.read_value(*type);
        if (!value) return std::unexpected(value.error());
        // A key that occurs twice keeps its last value.
        meta.metadata.insert_or_assign(std::move(*key), std::move(*value));
    }
    return meta;
}

}  // namespace gguf
}  // namespace plenk::models

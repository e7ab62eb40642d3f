// A small reader and writer of the PDF file structure (numbers, names, strings, arrays,
// dictionaries, streams, references), independent of PDFium. Used to read a drawing's
// catalog and optional-content objects and to append an incremental update in memory.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <array>
#include <cstdint>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/disk_version.hpp"
#include "core/safe_file.hpp"

namespace plenk::cos {

// Byte classes of PDF syntax, looked up: content and objects are read byte by byte.
inline constexpr std::uint8_t kWhiteByte = 1, kDelimiterByte = 2;
inline constexpr std::array<std::uint8_t, 256> kByteClasses = [] {
    std::array<std::uint8_t, 256> c{};
    for (const char w : {'\0', '\t', '\n', '\f', '\r', ' '}) c[static_cast<unsigned char>(w)] = kWhiteByte | kDelimiterByte;
    for (const char d : {'%', '(', ')', '/', '<', '>', '[', ']', '{', '}'}) c[static_cast<unsigned char>(d)] = kDelimiterByte;
    return c;
}();
// PDF's white space: NUL, tab, line feed, form feed, carriage return and space.
constexpr bool is_ws(char c) noexcept { return (kByteClasses[static_cast<unsigned char>(c)] & kWhiteByte) != 0; }
// Where a regular token ends: white space or one of PDF's delimiters.
constexpr bool is_delim(char c) noexcept {
    return (kByteClasses[static_cast<unsigned char>(c)] & kDelimiterByte) != 0;
}

struct Obj;

// A dictionary: entries kept sorted by byte-wise key order (the order the writer emits).
class Dict {
public:
    using Entry = std::pair<std::string, Obj>;

    const Obj* find(std::string_view key) const;
    Obj* find(std::string_view key);
    // Stores `value` under `key`, replacing an earlier value.
    void set(std::string key, Obj value);
    bool erase(std::string_view key);

    bool empty() const;
    std::size_t size() const;
    std::vector<Entry>::const_iterator begin() const;
    std::vector<Entry>::const_iterator end() const;

    friend bool operator==(const Dict&, const Dict&);

private:
    std::vector<Entry> entries_;
};

struct Name {
    std::string bytes;
    friend bool operator==(const Name&, const Name&) = default;
};
struct Str {
    std::string bytes;
    friend bool operator==(const Str&, const Str&) = default;
};
struct Ref {
    std::uint32_t num = 0;
    std::uint16_t gen = 0;
    friend bool operator==(const Ref&, const Ref&) = default;
};
// Stream data is not copied: [start, end) index the bytes the object was parsed from.
struct Stream {
    Dict dict;
    std::size_t start = 0;
    std::size_t end = 0;
    // The number of the object it is, where a file gave it by its number (0 otherwise): what its data is encrypted
    // under in an encrypted file. Not part of what the stream is.
    std::uint32_t num = 0;
    friend bool operator==(const Stream& a, const Stream& b) {
        return a.dict == b.dict && a.start == b.start && a.end == b.end;
    }
};
struct Null {
    friend bool operator==(const Null&, const Null&) = default;
};
using Array = std::vector<Obj>;

// One PDF object value.
struct Obj {
    using Value = std::variant<Null, bool, std::int64_t, double, Name, Str, Array, Dict, Ref, Stream>;
    Value v;

    Obj() = default;
    template <class T>
        requires std::is_constructible_v<Value, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, Obj>)
    Obj(T&& value) : v(std::forward<T>(value)) {}  // NOLINT: implicit on purpose

    static Obj name(std::string bytes) { return Obj(Name{std::move(bytes)}); }
    static Obj str(std::string bytes) { return Obj(Str{std::move(bytes)}); }
    static Obj ref(std::uint32_t num, std::uint16_t gen = 0) { return Obj(Ref{num, gen}); }

    bool is_null() const { return std::holds_alternative<Null>(v); }
    const Dict* dict() const { return std::get_if<Dict>(&v); }
    // The dictionary of a dictionary or of a stream.
    const Dict* dict_or_stream_dict() const;
    const Array* array() const { return std::get_if<Array>(&v); }
    const Ref* ref() const { return std::get_if<Ref>(&v); }
    const Stream* stream() const { return std::get_if<Stream>(&v); }
    const Name* as_name() const { return std::get_if<Name>(&v); }
    const Str* as_str() const { return std::get_if<Str>(&v); }
    std::optional<std::int64_t> as_int() const;
    // An integer, or a real truncated toward zero.
    std::optional<std::int64_t> as_number() const;

    friend bool operator==(const Obj&, const Obj&) = default;
};

inline bool Dict::empty() const { return entries_.empty(); }
inline std::size_t Dict::size() const { return entries_.size(); }
inline std::vector<Dict::Entry>::const_iterator Dict::begin() const { return entries_.begin(); }
inline std::vector<Dict::Entry>::const_iterator Dict::end() const { return entries_.end(); }

// The value under `key`, if any.
const Obj* key(const Dict& dict, std::string_view key);

class CosError {
public:
    enum class Kind { Io, Syntax, Encrypted };

    static CosError io(std::error_code ec) { return CosError(Kind::Io, ec, 0, {}); }
    static CosError syntax(std::size_t pos, std::string_view message) {
        return CosError(Kind::Syntax, {}, pos, std::string(message));
    }
    static CosError encrypted() { return CosError(Kind::Encrypted, {}, 0, {}); }

    Kind kind() const { return kind_; }
    std::error_code io_error() const { return io_; }
    std::size_t pos() const { return pos_; }
    const std::string& message() const { return message_; }
    std::string text() const;

private:
    CosError(Kind kind, std::error_code io, std::size_t pos, std::string message)
        : kind_(kind), io_(io), pos_(pos), message_(std::move(message)) {}
    Kind kind_;
    std::error_code io_;
    std::size_t pos_;
    std::string message_;
};

template <class T>
using Result = std::expected<T, CosError>;

// Decodes a PDF text string to UTF-8 as readers show it: UTF-16 after its byte-order mark (big-endian FE FF as the
// format has it, or little-endian FF FE as some producers write), UTF-8 after its mark, otherwise PDFDocEncoding.
// Language marks are left out; what can't be decoded reads as U+FFFD.
std::string text_string(std::string_view bytes);

// The "N G" written just before position `at` (whitespace between and before the keyword there, "obj" or "R"):
// the number N and the position where it starts. Absent when the bytes there are not two such numbers.
std::optional<std::pair<std::uint32_t, std::size_t>> number_pair_before(std::string_view bytes, std::size_t at);

// Position of the first "endstream" at or after `start`.
std::optional<std::size_t> find_from(std::string_view bytes, std::size_t start);

// Arrays and dictionaries nested deeper than this fail to parse.
inline constexpr int kMaxNesting = 256;

// The bytes of a whole file as every reader of it sees them: each part is read from the file the first time any
// reader asks for it and kept, so our own reader and PDFium read the very same bytes, each byte is read once, and
// parts no reader needs are never read nor held. Read rather than mapped: a file that another program shortens in
// place must not take the process down with it; what it no longer holds reads as zeros.
class FileBytes {
public:
    // Parts are read in blocks of this many bytes.
    static constexpr std::size_t kBlock = 8u << 10;

    // Opened without blocking; anything but a regular file is refused (EINVAL for a FIFO or a device). Nothing
    // is read yet.
    static std::expected<std::shared_ptr<const FileBytes>, std::error_code> open(const std::filesystem::path& path,
                                                                                 std::size_t block = kBlock);
    // The file open at `fd`, which these bytes take over: it is closed when they are dropped or all read. With
    // `start`, they are the file's bytes from that offset on (a PDF whose header stands after other data): byte 0
    // is the file's byte `start`.
    // `gates` are those on the way to the file as it was opened (see safe_file::Openness).
    static std::expected<std::shared_ptr<const FileBytes>, std::error_code> adopt(
        int fd, std::size_t block = kBlock, std::size_t start = 0, std::vector<safe_file::Gate> gates = {});
    // The same for a file opened as the file `name` of `folder`: whether it is still there is looked at there
    // (`still_at`), not by a path walked again.
    static std::expected<std::shared_ptr<const FileBytes>, std::error_code> adopt_in(
        int fd, safe_file::Folder folder, std::string name, std::size_t start = 0,
        std::vector<safe_file::Gate> gates = {});
    // Bytes held in memory from the start.
    static std::shared_ptr<const FileBytes> own(std::string bytes);

    FileBytes(const FileBytes&) = delete;
    FileBytes& operator=(const FileBytes&) = delete;
    ~FileBytes();

    // The size of the file when it was opened (from `start` on).
    std::size_t size() const { return size_; }
    // Where in the file these bytes begin.
    std::size_t start() const { return start_; }
    // Copies [pos, pos + out.size()) of the file's bytes before `start` into `out` (a copy of the whole file
    // needs them), straight from the file; false when it couldn't be read or had changed.
    bool copy_before(std::size_t pos, std::span<char> out) const;
    // Reads [begin, end) (clamped to the size) where it hasn't been read yet. False when the file couldn't be
    // read there, or had changed since it was opened (written to, shortened or lengthened in place): those bytes
    // stay zeros, so that nothing of another version of the file mixes with what was read before.
    bool load(std::size_t begin, std::size_t end) const;
    // True while every part read so far was read whole from the file as it was when opened. A file replaced by a
    // rename is not a change: the bytes come from the file that was opened, which stays open until all is read.
    bool intact() const { return !failed_.load(std::memory_order_acquire); }
    // True while what is still to be read can be read as the file was when opened: it is intact, and the file was not
    // written over in place since (its size and modification time, as its descriptor shows them), also where nothing
    // was read from it since; or all of it was read already.
    bool unchanged() const;
    // Copies [pos, pos + out.size()) into `out`: from what was read before where all of it was, else straight from
    // the file without keeping it (PDFium reads each page's content as it needs it; keeping all of it would hold
    // the whole file). The same checks as `load`: false when the file couldn't be read or had changed.
    bool copy_out(std::size_t pos, std::span<char> out) const;
    // [begin, end) (clamped to the size) copied out as `copy_out` copies it: read again where it isn't kept rather
    // than kept, so that reading every stream of a file once doesn't hold the whole file. None when `copy_out` fails.
    std::optional<std::string> copy(std::size_t begin, std::size_t end) const;
    // Position of the first `needle` at or after `from`, searched a window at a time without keeping what was read
    // (what lies between may be most of the file). Absent when there is none, or the file can't be read there.
    std::optional<std::size_t> find(std::string_view needle, std::size_t from) const;
    // Hands [begin, end) (clamped to the size) to `visit` a window at a time, without keeping it: each call gets
    // the window's bytes, where they start in the file, and the part of them it is to look at, [from, until), with
    // up to `before` bytes before that part and `after` bytes after it for context. Stops when `visit` returns
    // false or the file can't be read; false then.
    using WindowVisitor = bool (*)(void* context, std::string_view window, std::size_t window_start,
                                   std::size_t from, std::size_t until);
    template <class Visit>
    bool windows(std::size_t begin, std::size_t end, std::size_t before, std::size_t after, Visit&& visit) const {
        return windows_of(begin, end, before, after, &visit, [](void* c, std::string_view w, std::size_t at,
                                                               std::size_t from, std::size_t until) {
            return (*static_cast<std::remove_reference_t<Visit>*>(c))(w, at, from, until);
        });
    }
    // [begin, end), clamped to the size, read first where needed.
    std::string_view span(std::size_t begin, std::size_t end) const;
    // The whole file, read completely first.
    std::string_view view() const { return span(0, size_); }
    // The whole file as far as it has been read: only the parts already loaded hold the file's bytes.
    std::string_view loaded() const { return {data_, size_}; }
    // How many bytes were read from the file so far.
    std::size_t bytes_read() const;
    // The size of the blocks it is read in.
    std::size_t block() const { return block_; }
    // Whether the file at `path` (reached as a read reaches it, see safe_file::open_regular) is still the one these
    // bytes were opened from, unchanged since: the same device and inode, size and modification time. Bytes opened
    // in a folder (`adopt_in`) look there instead. Always false for bytes held in memory from the start.
    bool still_at(const std::filesystem::path& path) const;
    // The same file read anew, over the file these bytes were opened from, keeping none of what it reads here: what
    // is read once through it goes with it. Null where these hold the whole file already (read them), or bytes held in
    // memory from the start; an error where the file changed in place since it was opened.
    std::expected<std::shared_ptr<const FileBytes>, std::error_code> again() const;
    // The file's modification time when it was opened, in nanoseconds (0 for bytes held in memory from the start).
    std::int64_t mtime_ns() const { return mtime_sec_ * 1'000'000'000 + mtime_nsec_; }
    // The stamp of the very file these bytes were opened from, as it was then (`sidecar::FileStamp`, taken from the
    // descriptor, not by its path again); none for bytes held in memory from the start.
    std::optional<sidecar::FileStamp> stamp() const { return from_file_ ? std::optional(stamp_) : std::nullopt; }
    // How open the file was when it was opened: its permission bits and the gates on the way to it (what is made
    // from it is no more open); all bits for bytes held in memory from the start (made here).
    safe_file::Openness mode() const {
        return from_file_ ? safe_file::Openness(mode_, gates_, group_) : safe_file::Openness(0666u);
    }
    // The file these bytes were opened from, as it was then (its device and inode, size and modification time): what
    // a file made from it replaces (see safe_file::AtomicFile::expect). None for bytes held in memory from the start.
    std::optional<safe_file::Revision> revision() const;

private:
    FileBytes() = default;
    static std::expected<std::shared_ptr<FileBytes>, std::error_code> make(int fd, std::size_t block, std::size_t start);
    void fill(std::size_t first_block, std::size_t last_block) const;
    // Reads [at, at + out.size()) of the file itself into `out` without keeping it, under the lock; false when it
    // couldn't be read or had changed (then the bytes are no longer intact).
    bool read_file(std::size_t at, std::span<char> out) const;
    bool windows_of(std::size_t begin, std::size_t end, std::size_t before, std::size_t after, void* context,
                    WindowVisitor visit) const;

    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t start_ = 0;
    std::size_t block_ = kBlock;
    std::string owned_;
    bool mapped_ = false;
    // Per block: not read yet, read, or failed to read (its bytes stay zeros).
    enum : std::uint8_t { kUnread, kRead, kFailed };
    mutable int fd_ = -1;
    // The file's size and modification time when it was opened: each read checks them afterwards.
    std::int64_t mtime_sec_ = 0, mtime_nsec_ = 0;
    // The file's identity when it was opened (from_file_: it was opened from a file at all).
    std::uint64_t device_ = 0, inode_ = 0;
    unsigned mode_ = 0;
    sidecar::FileStamp stamp_;
    unsigned group_ = 0;
    std::vector<safe_file::Gate> gates_;
    bool from_file_ = false;
    // Where the file was opened, when it was opened in a folder.
    safe_file::Folder folder_;
    std::string name_;
    bool same_as(const struct stat& st) const;
    mutable std::mutex mutex_;
    mutable std::vector<std::uint8_t> state_;
    mutable std::size_t blocks_left_ = 0;
    mutable std::size_t read_ = 0;
    mutable std::atomic<bool> failed_{false};
    mutable std::atomic<bool> complete_{true};
};

class CosFile;

// A cursor over bytes (a file or a decoded stream). Over a file it reads the bytes it steps onto as it goes.
class Parser {
public:
    explicit Parser(std::string_view bytes, std::size_t pos = 0)
        : bytes_(bytes), pos_(pos), ready_(bytes.size()) {}
    explicit Parser(const FileBytes& file, std::size_t pos = 0)
        : bytes_(file.loaded()), file_(&file), pos_(pos) {}

    std::size_t pos() const { return pos_; }
    void seek(std::size_t pos) { pos_ = pos; }
    // The bytes parsed over; over a file, only the parts stepped onto are read.
    std::string_view bytes() const { return bytes_; }
    // The `n` bytes at the position (fewer at the end), read first where needed; the position stays.
    std::string_view peek(std::size_t n);
    bool starts_with(std::string_view s);

    // A stream whose "Length" refers to another object takes its length from that object of `file` (the file these
    // bytes are), where it is readable and the data it gives ends just before "endstream".
    void lengths_from(const CosFile* file) { lengths_ = file; }

    // Skips whitespace and comments.
    void ws();
    // The next run of regular bytes (empty when the next byte is a delimiter).
    std::string_view token();
    Result<std::int64_t> int_();
    Result<Obj> object();
    // `object`, except that a stream's data is not looked for: a dictionary followed by "stream" gives a stream
    // with no data, starting where its data would, and the position is left there.
    Result<Obj> object_head();

    // Over a file, a token or name longer than this (no number or keyword is) is stepped over without keeping it and
    // read as an error; a string longer than kMaxString is an error too.
    static constexpr std::size_t kMaxToken = 64u << 10;
    static constexpr std::size_t kMaxString = 32u << 20;

private:
    // A part of a file read for a scan without keeping it.
    struct Window {
        std::array<char, 4096> bytes;
        std::size_t start = 0, size = 0;
    };
    // What `token` gives for a token longer than kMaxToken.
    static constexpr std::string_view kOverlong{"\xFF"};

    Result<Obj> object_at_depth(int depth);
    Result<Obj> literal_string();
    Result<Obj> name();
    Result<Obj> hex_string();
    // Byte `at` into `c`: from what was read already, else from `w` (a window of the file read without keeping
    // it). False past the end of the bytes or where the file can't be read.
    bool byte_at(std::size_t at, char& c, Window& w);
    // Steps over the rest of a token that began at `start`; gives kOverlong.
    std::string_view overlong(std::size_t start);
    Result<Obj> dictionary(int depth);
    Result<Obj> array(int depth);
    Result<Obj> keyword_or_number();
    // True when byte `at` exists; over a file it is read first.
    bool has(std::size_t at) { return (at >= lo_ && at < ready_) || reach(at, at + 1); }
    // True when [begin, end) lies within the bytes; over a file it is read first.
    bool reach(std::size_t begin, std::size_t end);

    std::string_view bytes_;
    const FileBytes* file_ = nullptr;
    const CosFile* lengths_ = nullptr;
    bool heads_only_ = false;
    std::size_t pos_;
    // [lo_, ready_) is known to be read.
    std::size_t lo_ = 0;
    std::size_t ready_ = 0;
};

// Appends the PDF text of `obj` (a stream writes its dictionary only).
void write_obj(const Obj& obj, std::string& out);

// Calls `fn` on every string of `obj`, nested ones too (in a stream's dictionary as well).
void for_each_string(Obj& obj, const std::function<void(std::string&)>& fn, int depth = 0);

struct XrefOffset {
    std::uint64_t offset = 0;
    std::uint16_t gen = 0;  // the generation the entry gives (the header there may give another)
    friend bool operator==(const XrefOffset&, const XrefOffset&) = default;
};
struct XrefCompressed {
    std::uint32_t stream = 0;
    std::uint32_t index = 0;
    friend bool operator==(const XrefCompressed&, const XrefCompressed&) = default;
};
struct XrefFree {
    friend bool operator==(const XrefFree&, const XrefFree&) = default;
};
using XrefEntry = std::variant<XrefOffset, XrefCompressed, XrefFree>;

// Streams decoded by this reader (cross-reference and object streams) may not inflate beyond this.
inline constexpr std::size_t kMaxDecodedStream = 32u << 20;
// Cross-reference entries beyond this many (the most objects a PDF may hold) are not kept.
inline constexpr std::size_t kMaxXrefEntries = 8388607;
// Object streams may be fetched through at most this many other object streams.
inline constexpr std::size_t kMaxObjectStreamChain = 16;

// Decodes a stream's data (Flate, with PNG and TIFF predictors). "DecodeParms" may give one dictionary, or an array
// of them beside an array of filters, each entry the parameters of the filter at its place.
Result<std::string> decode_stream(const Dict& dict, std::string_view raw);
// Decodes a stream's data with every filter page content may use (Flate, LZW, ASCIIHex, ASCII85, RunLength;
// predictors and parameters as `decode_stream` takes them), up to `limit` decoded bytes.
Result<std::string> decode_content(const Dict& dict, std::string_view raw, std::size_t limit);
// Whether decoding stopped because the data stands for more than its limit (what was decoded until then is lost).
bool too_large(const CosError& error);
// How many bytes zlib data inflates to, counted without keeping them; counting stops once past `limit`.
std::uint64_t inflated_size(std::string_view in, std::uint64_t limit);
// The same of the zlib data in [begin, end) of a file, read a window at a time and not kept.
std::uint64_t inflated_size(const FileBytes& file, std::size_t begin, std::size_t end, std::uint64_t limit);
// The number of entries the cross-reference sections of a file list, as a reader that believes them builds its
// table: every table entry, and every row a stream's decoded data holds for its subsections. The sections are
// found as `CosFile::open` finds them (the last startxref, hybrid streams, the Prev chain), but nothing is kept:
// a stream's data is counted as it is inflated, so one too large for this reader to decode counts too. A stream
// whose filters this reader can't decode counts as many rows as it declares. Counting stops once past `limit`;
// a section that can't be read ends the count there (a reader then rebuilds the file from its objects).
std::uint64_t xref_entry_count(const FileBytes& bytes, std::uint64_t limit);
std::uint64_t xref_entry_count(std::string_view bytes, std::uint64_t limit);
// Undoes PNG row filters of rows `columns` bytes wide, one byte a pixel.
std::string png_unpredict(std::string_view bytes, std::size_t columns);
// Undoes PNG row filters of rows `row_bytes` wide whose pixels take `pixel_bytes` each (the left neighbour of a
// byte is the byte one pixel before it).
std::string png_unpredict(std::string_view bytes, std::size_t row_bytes, std::size_t pixel_bytes);

// Undoes a file's encryption object by object: the strings and the stream data of object `num` of generation
// `gen` (pdf/crypt.hpp has the standard security handler).
class Decryptor {
public:
    virtual ~Decryptor() = default;
    virtual std::string string(std::uint32_t num, std::uint16_t gen, std::string_view bytes) const = 0;
    virtual std::string stream(std::uint32_t num, std::uint16_t gen, std::string_view bytes) const = 0;
    // True when the data of a stream of dictionary `dict` is encrypted (not where it names a crypt filter of its own,
    // nor in metadata the file leaves clear).
    virtual bool encrypts(const Dict& dict) const = 0;

    // The data of one stream decrypted a piece at a time, as it is read: `next` appends to `out` what the pieces
    // given so far decrypt to, `end` what is left once all of them were given.
    class Pieces {
    public:
        virtual ~Pieces() = default;
        virtual void next(std::string_view in, std::string& out) = 0;
        virtual void end(std::string& out) = 0;
    };
    virtual std::unique_ptr<Pieces> stream_pieces(std::uint32_t num, std::uint16_t gen) const = 0;
};

// What decoding an object stream costs the reading it was decoded for: each is decoded at most as far as the reading
// has left (`left`), and what was decoded is taken from it (`take`). Called on the thread of the copy of the file that
// decodes it.
class Charge {
public:
    virtual ~Charge() = default;
    virtual std::uint64_t left() const = 0;
    virtual void take(std::uint64_t bytes) = 0;
};

// Decoded object streams kept for a file and its copies, in all at most this many bytes (the stream's decoded bytes
// and what its objects take); more are kept only while readers hold them.
inline constexpr std::size_t kObjectStreamCache = 64u << 20;

// One PDF file opened by this reader; objects are parsed on demand. Copies of a file share what was read of it (its
// cross-reference, and its object streams once decoded); each copy is used by one thread at a time, and copies may be
// used by several threads at once.
class CosFile {
public:
    // With `allow_encrypted`, an encrypted file opens too: its structure (dictionaries, arrays, numbers,
    // references) reads as usual, its strings and stream data stay encrypted.
    static Result<CosFile> open(const std::filesystem::path& path, bool allow_encrypted = false);
    static Result<CosFile> from_bytes(std::shared_ptr<const FileBytes> bytes, bool allow_encrypted = false);
    // The file read without its cross-reference, as a repairing reader does: every "N G obj" in the bytes is an
    // object (the last one of a number wins), objects in object streams are found through those streams, and
    // the trailer is the last one that names a catalog (or, failing that, the last catalog object). Encrypted
    // files open too.
    static CosFile rebuilt(std::shared_ptr<const FileBytes> bytes);

    // A copy of object `num` (Null without an entry or with a free entry). An entry that points at a header of
    // another number fails with "object number"; a generation that differs between the entry and the header does
    // not matter.
    Result<Obj> get(std::uint32_t num) const;
    // `get` of a reference (generation ignored), otherwise a copy of the value.
    Result<Obj> resolve(const Obj& obj) const;

    // The same file read through `decryptor`: the strings of the objects it reads are decrypted, and so are object
    // streams before they are unpacked. Stream data stays as the file holds it (encrypted): `clear_data` and
    // `clear_pieces` decrypt it. The encryption dictionary and cross-reference streams are never encrypted and read
    // as they are.
    CosFile decrypted(std::shared_ptr<const Decryptor> decryptor) const;
    // Object streams decoded through this copy are decoded no further than `charge` has left, and taken from it (none:
    // as far as kMaxDecodedStream). Those another copy decoded are shared: each is decoded once, however many threads
    // read it at once, and charged to the reading that decoded it.
    void charge_to(Charge* charge) { charge_ = charge; }

    // Whether this file is read through a decryptor (`decrypted`), and which.
    bool decrypts() const { return decryptor_ != nullptr; }
    const std::shared_ptr<const Decryptor>& decryptor() const { return decryptor_; }
    // Whether the data of `stream`, a stream this file gave, is encrypted as the file holds it: the file is read
    // through a decryptor that encrypts such a stream.
    bool encrypts(const Stream& stream) const;
    // The data of `stream` (a stream this file gave by its number) as its filters take it: decrypted where the file
    // encrypts it (`encrypts`), else as stored. Read without being kept. None where the file can't be read there.
    std::optional<std::string> clear_data(const Stream& stream) const;
    // The same handed to `visit` a piece at a time, decrypted as it is read and not kept; false where the file can't
    // be read there.
    bool clear_pieces(const Stream& stream, const std::function<void(std::string_view)>& visit) const;

    const std::shared_ptr<const FileBytes>& data() const { return data_; }
    // What the cross-reference says about object `num`; the newest section that lists it wins.
    std::optional<XrefEntry> xref_entry(std::uint32_t num) const;
    // The number of cross-reference entries kept, over all sections.
    std::size_t xref_size() const;
    const Dict& trailer() const { return trailer_; }
    std::uint64_t startxref() const { return startxref_; }
    bool xref_stream() const { return xref_stream_; }

private:
    struct Section {
        Dict trailer;
        bool stream = false;
    };
    // A decoded object stream: its bytes (the data of a stream kept in it lies there) and its objects.
    struct ObjectStream {
        std::string decoded;
        std::vector<std::pair<std::uint32_t, Obj>> objects;
    };

    friend class Parser;
    // The value of object `num` as a stream's length: a number, read without looking up lengths itself.
    std::optional<std::int64_t> indirect_length(std::uint32_t num) const;

    Result<Section> read_section(std::uint64_t offset);
    // The object whose header at `offset` gives number `num` (whatever its generation); another number there is an
    // error.
    Result<Obj> object_at(std::uint64_t offset, std::uint32_t num) const;
    Result<std::shared_ptr<const ObjectStream>> object_stream(std::uint32_t num) const;

    // The cross-reference sections as read: tables as compact sorted entries, streams as their decoded rows,
    // looked up in place. Shared by copies of this file.
    struct XrefIndex;
    std::shared_ptr<XrefIndex> xref_;

    std::shared_ptr<const FileBytes> data_;
    Dict trailer_;
    std::uint64_t startxref_ = 0;
    bool xref_stream_ = false;
    // The object streams decoded, shared by this file's copies that read through the same decryptor (`decrypted`
    // starts anew): see `ObjectStreams`.
    struct ObjectStreams;
    std::shared_ptr<ObjectStreams> objstm_;
    // Object streams this copy is decoding right now: a chain leading back to one of them is cut.
    mutable std::set<std::uint32_t> objstm_busy_;
    std::shared_ptr<const Decryptor> decryptor_;
    Charge* charge_ = nullptr;
};

// The generation the cross-reference lists object `num` with (0 for an object in an object stream or without an
// entry): the one a replacement of it keeps, since references to it name it.
std::uint16_t generation_of(const CosFile& file, std::uint32_t num);

// The bytes of an incremental update that replaces the given objects, each written with the generation the file
// gives it (`generation_of`).
std::string incremental_update(const CosFile& file, const std::vector<std::pair<std::uint32_t, Obj>>& replacements);

// One object of an update that may carry stream data: with `data`, the object's dictionary (of a dictionary or a
// stream) is written with its "Length" set to the data's size, followed by the data as the stream. It is written
// with generation `gen` (a new object's is 0; a replaced one keeps its own).
struct UpdateObject {
    std::uint32_t num = 0;
    Obj obj;
    std::optional<std::string> data;
    std::uint16_t gen = 0;
};
// `incremental_update` of objects among which there are streams. With `info`, the new trailer names that as its
// document information (a reference; null for none) in place of the file's.
std::string incremental_update_with_streams(const CosFile& file, const std::vector<UpdateObject>& objects,
                                            const std::optional<Obj>& info = std::nullopt);

}  // namespace plenk::cos

#pragma once
// What tells a page of a PDF apart as our own reader reads it, cheaply and without PDFium: its rotation, its
// annotations and the data of its content streams (a digest of the bytes as stored; of the bytes they stand for
// where the two files store them differently). A page copied whole into another file by PDFium (imported, or saved
// with the document it is in) has the same identity there, whatever its object numbers; another page has another,
// unless the two draw exactly the same content.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pdf/cos.hpp"
#include "pdf/structure.hpp"

namespace plenk::page_identity {

// One content stream: how it is stored and a digest of that.
struct StreamDigest {
    std::string filters;     // the names of its filters in order, joined by "/" ("" for none)
    std::uint64_t size = 0;  // bytes stored
    std::uint32_t crc = 0;   // CRC-32 of the bytes stored
    cos::Stream stream;      // where it lies in `bytes`, to decode it when the stored bytes can't be compared
    std::shared_ptr<const cos::FileBytes> bytes;
};

struct Identity {
    int rotation = 0;             // clockwise quarter turns, as PDFium reads /Rotate (inherited too)
    std::size_t annotations = 0;  // entries of /Annots that are dictionaries
    std::vector<StreamDigest> contents;  // those that hold data
};

// The identity of the page whose dictionary (as it stands in the page tree) is `page`; none when something of it
// can't be read (a content entry that is no stream). `ancestry` holds what was read of the page tree of `file`
// for the pages before.
std::optional<Identity> of(const cos::CosFile& file, structure::Ancestry& ancestry, const cos::Dict& page);
std::optional<Identity> of(const cos::CosFile& file, const cos::Dict& page);

// How a page read back compares with the identity it should have.
enum class Match { Same, Different, Unknown };

// Whether `got` is `want`: the same rotation and annotations, and content streams whose data is the same, compared
// as stored where both store them alike and otherwise as decoded (trailing white space aside). Unknown where data
// that differs as stored can't be decoded.
Match compare(const Identity& want, const Identity& got);

// Whether `got` is an empty page as PDFium makes one: upright, without annotations, drawing nothing.
Match blank(const Identity& got);

}  // namespace plenk::page_identity

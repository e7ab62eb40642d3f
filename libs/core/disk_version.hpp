// Which version of a drawing's files a program holds: the identity of the PDF and of its takeoff file as stat sees
// them, and a hash of the takeoff file's bytes. Every save replaces a file by a rename, so a new version has a new
// inode; the hash also tells apart two versions that share inode, size and time (an inode used again within one
// tick of the file system's clock).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/page_match.hpp"

namespace plenk::sidecar {

struct FileStamp {
    bool exists = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    bool operator==(const FileStamp&) const = default;
};

// The stamp of the file at `path` (symbolic links followed); `exists` is false when there is none to stat.
FileStamp stamp_of(const std::filesystem::path& path);

// What one page showed that a takeoff file was written for, as its page record says: its look (`pages::look_of`:
// sixteen lower-case hexadecimal digits), a sketch of what it showed (`looks::sketch_of`), and its size in the
// record's pixels. None of them where the record says nothing of it (or says something no writer of ours writes).
struct PageLook {
    std::optional<std::string> digest;
    std::optional<std::string> sketch;
    double width_px = 0.0;
    double height_px = 0.0;
    // What the page was made of as stored (`pages::identity_text`), where the record says so.
    std::optional<pages::Identity> objects;
    // The record marks the page as holding records kept there on a guess (`PageInfo::guess`): what it says the page
    // showed is what the records' own page showed, which says nothing of the page at its number.
    bool guess = false;
    // What the sheet at its number was made of, where the marked page holds records of that sheet too
    // (`PageInfo::sheet`).
    std::optional<pages::Identity> sheet;
    [[nodiscard]] bool says() const { return digest.has_value() || sketch.has_value() || objects.has_value(); }
    bool operator==(const PageLook&) const = default;
};
// What each page showed that a takeoff file was written for (index 0 = page 1).
using PageLooks = std::vector<PageLook>;

struct DiskVersion {
    FileStamp pdf;
    FileStamp takeoff;
    std::uint64_t hash = 0;  // of the takeoff file's bytes; 0 when there is no takeoff file
    std::uint64_t head = 0;  // of the takeoff file's first bytes (they hold the time of its save); 0 when none
    // Which pages the takeoff file of `hash` was written for: what they showed, as the file says (null when it says
    // nothing of it: an older file, another writer's, or one written where the pages' looks were not known), and
    // the PDF it was read or written with here (for a file that says nothing: a reader takes it for that PDF's).
    // Both follow from the file and what was done with it; they take no part in telling versions apart.
    std::shared_ptr<const PageLooks> looks;
    // The file's page records as read (their sizes, and what they say of their pages): null when it lists none.
    std::shared_ptr<const PageLooks> listed;
    FileStamp read_with;
    // The takeoff read was taken as it is, without telling whether it was written for the PDF's pages (their looks
    // were not known yet): `sidecar::place` does that once they are.
    bool unchecked = false;
    // Written here before the looks of the PDF's pages were known, so without them: written again once they are.
    bool looks_due = false;
    // The takeoff file says it was written for the very PDF file it was read with (`sidecar::pdf_stamp`): its
    // page records name the PDF's pages as they are, told without reading the pages.
    bool for_pdf = false;
    // The takeoff file says it was written for other bytes of the PDF (`placement::written_for_other`).
    bool other_pdf = false;
    bool operator==(const DiskVersion& o) const {
        return pdf == o.pdf && takeoff == o.takeoff && hash == o.hash && head == o.head;
    }
};

}  // namespace plenk::sidecar

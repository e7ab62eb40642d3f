// Page fingerprints: what each page of a drawing shows, as a digest that another version of the same file gives
// too. A page's digest covers its content read token by token (numbers by value, strings by the bytes they stand
// for, names decoded; white space, comments and the q/Q pairs that tools add or drop left out), with every name
// that stands for a resource (a font, an image or form, a graphics state, a colour space, a pattern, a shading)
// counted as what that resource is, forms read the same way; its media and crop boxes; and its annotations (kind,
// rectangle, text and appearance). Its rotation is kept beside it, and so are the digest of the text it shows (in
// its content and the forms it draws, in order) and samples of the words it shows (its annotations' appearances
// too) and of the shapes it draws (a path where it is painted, an image, shading or form where it is placed),
// which tell a sheet that changed from one that another took the place of, and a sketch of how the page looks (each
// painted segment where it lies on the page, each word, image and box), which stays when the content is written anew
// in other operators, numbers and matrices. Object numbers, compression, object
// streams, the order of dictionary entries, how content is laid out and resources the content doesn't use do not
// count, so a file rewritten whole, or with its content reformatted, gives the same fingerprints. Pages are read
// on several threads at once, with the file reader of this module (not PDFium).
#pragma once

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>

#include "core/page_match.hpp"
#include "core/shared_doc.hpp"
#include "pdf/lib.hpp"

namespace plenk::fingerprint {

// Lets a program hold a reading in the background between pages while it does work that goes first (a tool
// call); once the prints are needed, holding no longer stops it. Shared between the threads.
class Hold {
public:
    void hold();
    void release();
    // The prints are needed now: the reading goes on, held or not.
    void needed();
    // Between pages: waits while held and not needed, or until `stop` is asked for.
    void wait(const std::stop_token& stop) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable_any changed_;
    int held_ = 0;
    bool needed_ = false;
};

// How a reading of fingerprints shares the machine: pages read on several threads at once, or in the background
// (that nothing waits for yet) on one thread that gives way to the program's other threads and waits between
// pages while `hold` is held.
struct Pace {
    bool background = false;
    const Hold* hold = nullptr;
};

// The fingerprints of the `page_count` pages of a file read by our own reader. Absent when the file can't be read
// that way (it needs repair, it is encrypted, or its page tree holds another number of pages). A page that can't be
// read has an unknown digest.
std::optional<pages::Prints> of(const cos::CosFile& file, int page_count);

// The same of the bytes the drawing was opened from (also when another program has replaced the file since: the
// drawing keeps reading the file it opened). What is read is kept with the drawing. Call on the thread that owns it.
std::optional<pages::Prints> of(const Drawing& drawing);

// The same of the file at `path` read on its own, whose pages PDFium counted `page_count`; nothing of it is kept.
// Absent when the file changed while it was read, or once `stop` is asked for.
std::optional<pages::Prints> of_file(const std::filesystem::path& path, int page_count, std::stop_token stop = {},
                                     Pace pace = {});

// Gives the document the fingerprints of the pages of the PDF at `pdf` that it follows, read from the file on its
// own, when it has none yet: with them, another program's change to the PDF is followed by what its pages show,
// also when the PDF is written over in place. Nothing when the PDF on disk is not the version the document follows
// (or stops being it while it is read), or once `stop` is asked for. Locks the document briefly; reads the whole
// file off the lock.
void keep(SharedDocument& doc, const std::filesystem::path& pdf, std::stop_token stop = {}, Pace pace = {});

}  // namespace plenk::fingerprint

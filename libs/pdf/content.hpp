// What a page's content leaves behind for anything drawn after it. Content often ends with its graphics state
// changed: a transformation before a q that is never closed, a stray Q before any q, a clip or a text object left
// open. Whatever is appended to such a page must first put the state back exactly as it was when the page began;
// one q ... Q around the content is not enough.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "pdf/cos.hpp"

namespace plenk::content {

/// The state a page's content leaves open, as its operators are read in order.
struct Leftover {
    std::int64_t lowest = 0;    // the lowest q/Q depth reached, counted from the start (below 0: Q's without a q)
    std::int64_t depth = 0;     // the q/Q depth at the end
    bool in_text = false;       // a text object (BT) left open
    std::int64_t marked = 0;    // marked-content sequences (BMC, BDC) left open
    bool path_open = false;     // a path begun and never painted or ended
    // Where readers disagree on what follows the content: what its last stream ends inside ("a string", "an
    // array", "a dictionary", "an inline image"; empty when nothing), an operator given fewer operands than it
    // takes (some readers stop reading there), a stream whose data is damaged (some readers stop at it).
    std::string unfinished;
    bool short_operands = false;
    bool damaged = false;
    friend bool operator==(const Leftover&, const Leftover&) = default;

    /// q's to put before the content so that no Q of it pops more than it pushed.
    std::int64_t saves() const { return 1 - lowest; }
    /// Operators that end what the content left open and put back the state it began with, after `saves()` q's
    /// were put before it.
    std::string restore() const;
    /// True when only q/Q are left to balance: nothing open that a Q doesn't end.
    bool only_depth() const { return !in_text && marked == 0 && !path_open; }
    /// Where only whole frames (a q before, a Q after) can be added: the frames around the content alone, after
    /// which what follows starts from the state the content began with, and the frames around the content with
    /// what follows it, which take the Q's that would otherwise come without a q (some readers stop reading a
    /// page at such a Q) to after everything else.
    std::int64_t inner_frames() const { return depth - lowest + 1; }
    std::int64_t outer_frames() const { return depth < 0 ? -depth : 0; }
};

/// Reads the operators of content streams, one stream after another (a page's streams are read as one sequence).
class Scanner {
public:
    /// Reads one stream's decoded bytes. A stream is read to its end: strings, dictionaries and inline images are
    /// stepped over, never taken as operators.
    void feed(std::string_view bytes);
    const Leftover& leftover() const { return left_; }

private:
    void op(std::string_view name, int operands);
    Leftover left_;
};

/// The names content draws (the operand of each "Do": forms and images), each with how many times it is drawn: its
/// decoded bytes read as `Scanner` reads them, strings, dictionaries and inline images stepped over. Names are given as
/// a reader reads them ("#" codes undone).
std::map<std::string, std::uint64_t, std::less<>> drawn_names(std::string_view bytes);

/// True when a stream's data decodes to its end without damage, filter by filter (a Flate stream to its end
/// marker, hexadecimal and base-85 data without stray bytes, up to their end markers). Filters this reader
/// doesn't decode are taken as whole.
bool decodes_whole(const cos::Dict& dict, std::string_view raw);

/// Where the inline image whose "BI" ends at `after_bi` in `bytes` ends: just past its "EI" (the end of `bytes`
/// when none is found). Its dictionary, "ID" and data lie between.
std::size_t inline_image_end(std::string_view bytes, std::size_t after_bi);

/// Why a page's content could not be read: what could not be read (an object, a filter this reader doesn't
/// decode), or content beyond the limit.
struct Unread {
    std::string text;
    bool too_large = false;
};

/// The leftover of a whole page: its content streams (one, or an array of them) read from `file` in order, at most
/// `limit` decoded bytes of them.
std::expected<Leftover, Unread> page_leftover(const cos::CosFile& file, const cos::Dict& page, std::uint64_t limit);

}  // namespace plenk::content

// The agent panel's state: chats and their files, the running turn and its live view, and the frame upkeep.
#include "app/ai_panel.hpp"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <limits>
#include <system_error>
#include <type_traits>

#include "app/canvas.hpp"
#include "app/docstate.hpp"
#include "app/image.hpp"
#include "core/safe_file.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"

namespace plenk {

namespace fs = std::filesystem;

namespace ai_panel {

namespace {

// SipHash-1-3 with an all-zero key over a byte stream.
class Sip13 {
public:
    // Collects bytes into a word, lowest byte first, and mixes it in at every eighth. Where the
    // input is split between calls makes no difference: "ab" then "c" gives the same state as
    // "abc".
    void write(std::string_view bytes) {
        for (char ch : bytes) {
            tail_ |= static_cast<std::uint64_t>(static_cast<unsigned char>(ch)) << (8 * ntail_);
            ++length_;
            if (++ntail_ == 8) {
                block(tail_);
                tail_ = 0;
                ntail_ = 0;
            }
        }
    }
    // The last word carries the low eight bits of the length above the up to seven bytes still
    // waiting. It changes the state, so it can be called only once per hash.
    std::uint64_t finish() {
        const std::uint64_t b = (static_cast<std::uint64_t>(length_ & 0xff) << 56) | tail_;
        v3_ ^= b;
        round();
        v0_ ^= b;
        v2_ ^= 0xff;
        round();
        round();
        round();
        return v0_ ^ v1_ ^ v2_ ^ v3_;
    }

private:
    void round() {
        v0_ += v1_;
        v1_ = std::rotl(v1_, 13);
        v1_ ^= v0_;
        v0_ = std::rotl(v0_, 32);
        v2_ += v3_;
        v3_ = std::rotl(v3_, 16);
        v3_ ^= v2_;
        v0_ += v3_;
        v3_ = std::rotl(v3_, 21);
        v3_ ^= v0_;
        v2_ += v1_;
        v1_ = std::rotl(v1_, 17);
        v1_ ^= v2_;
        v2_ = std::rotl(v2_, 32);
    }
    void block(std::uint64_t m) {
        v3_ ^= m;
        round();
        v0_ ^= m;
    }
    std::uint64_t v0_ = 0x736f6d6570736575ULL, v1_ = 0x646f72616e646f6dULL, v2_ = 0x6c7967656e657261ULL,
                  v3_ = 0x7465646279746573ULL;
    // Holds the ntail_ bytes not yet mixed in, with the bits above them zero, which write() relies
    // on when it ORs in the next byte.
    std::uint64_t tail_ = 0;
    unsigned ntail_ = 0;
    std::uint64_t length_ = 0;
};

// The bytes of a chat file of this user's own (no link), or none (missing, anything else, unreadable, larger than
// the cap).
std::optional<std::string> read_small_file(const fs::path& file) {
    constexpr std::size_t kCap = std::size_t{256} << 20;
    auto bytes = safe_file::read_own(file, kCap);
    if (!bytes || !*bytes) return std::nullopt;
    return std::move(**bytes);
}

// A file that can't be read and one that is no valid chat give the same answer, none, so callers
// need only one check.
std::optional<session::ChatSession> read_chat(const fs::path& file) {
    auto bytes = read_small_file(file);
    if (!bytes) return std::nullopt;
    auto chat = session::ChatSession::from_json(*bytes);
    if (!chat) return std::nullopt;
    return std::move(*chat);
}

// A signed decimal number: an optional sign, then digits only, without overflow.
std::optional<std::int64_t> parse_ms(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    // Accumulated as a negative number, whose range is one larger.
    std::int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const int d = c - '0';
        // Tests the next step before taking it. Division rounds towards zero, so with v at
        // -922337203685477580 a final digit of 8 just reaches the minimum and passes, while 9 is
        // refused.
        if (v < (std::numeric_limits<std::int64_t>::min() + d) / 10) return std::nullopt;
        v = v * 10 - d;
    }
    if (!negative) {
        // The minimum has no positive counterpart, so negating it would overflow.
        if (v == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
        v = -v;
    }
    return v;
}

std::string hex16(std::uint64_t v) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(16, '0');
    // Filled from the right with leading zeros kept, so each name has the same length: 255 gives
    // "00000000000000ff".
    for (int i = 15; i >= 0; --i, v >>= 4) out[static_cast<std::size_t>(i)] = digits[v & 0xf];
    return out;
}

}  // namespace

// Splits a model key at its first colon, so the id itself may contain more of them. A prefix
// naming a channel wins over the fixed prefixes below. A key that matches nothing returns the
// default Route.
Route route_of(std::string_view key) {
    Route r;
    if (const auto colon = key.find(':'); colon != std::string_view::npos) {
        if (auto c = channel::from_key(key.substr(0, colon))) {
            r.kind = Route::Kind::Tool;
            r.channel = *c;
            r.id = std::string(key.substr(colon + 1));
            return r;
        }
    }
    if (key.starts_with("local:")) {
        r.kind = Route::Kind::Local;
        r.id = std::string(key.substr(6));
    } else if (key.starts_with("cloud:")) {
        r.kind = Route::Kind::Cloud;
        r.id = std::string(key.substr(6));
    } else if (key == "custom") {
        r.kind = Route::Kind::Custom;
    }
    return r;
}

// Hashes the path part by part, so "/a//b", "/a/./b" and "/a/b" give the same value. The names of
// stored chats are derived from it: with any change here, conversations already on disk would no
// longer be found.
std::uint64_t chat_hash(const fs::path& pdf) {
    const std::string& bytes = pdf.native();
    Sip13 h;
    std::uint64_t counted = 0;
    std::size_t start = 0;
    bool first = true;
    // Runs one step past the last byte, so the end of the text closes the final part just as a
    // separator does.
    for (std::size_t i = 0; i <= bytes.size(); ++i) {
        if (i < bytes.size() && bytes[i] != '/') continue;
        const std::string_view part(bytes.data() + start, i - start);
        // Doubled separators and "." after a separator name nothing of their own.
        if (!part.empty() && !(part == "." && !first)) {
            h.write(part);
            // Mixes in the length of each part. Without it "ab/c" and "a/bc" would hash alike,
            // since both feed the bytes "abc".
            counted = std::rotr(counted + part.size(), 2);
        }
        first = false;
        start = i + 1;
    }
    std::string le(8, '\0');
    // Written lowest byte first by shifting, so the result doesn't depend on the machine's byte
    // order.
    for (int k = 0; k < 8; ++k) le[static_cast<std::size_t>(k)] = static_cast<char>(counted >> (8 * k));
    h.write(le);
    return h.finish();
}

// Also sets up the folder on each call. A failure is not reported here, so callers notice it only
// when they read or write the file.
fs::path chat_path(const fs::path& data_dir, const fs::path& pdf) {
    const fs::path dir = data_dir / "chats";
    (void)safe_file::private_folder(dir);
    return dir / (hex16(chat_hash(pdf)) + ".json");
}

// Sits beside the chat file under the same hash, with the extension "history" instead of "json".
fs::path archive_dir(const fs::path& data_dir, const fs::path& pdf) {
    return fs::path(chat_path(data_dir, pdf)).replace_extension("history");
}

bool write_chat(const fs::path& file, const session::ChatSession& chat) {
    return safe_file::write_own(file, "json.tmp", chat.to_json(), true).has_value();
}

void archive_chat(const fs::path& dir, const session::ChatSession& chat, std::int64_t ms) {
    // An empty conversation leaves no archive entry, so starting a new chat twice in a row adds
    // nothing.
    if (chat.messages.empty()) return;
    std::error_code ec;
    (void)safe_file::private_folder(dir);
    // Two archives in one millisecond would share a name: the later one takes the next free one.
    fs::path file = dir / (std::to_string(ms) + ".json");
    // The name is the time that past_chats() reads back, so a clash moves it on by a millisecond.
    // The upper bound keeps the count from overflowing.
    while (fs::exists(file, ec) && ms < std::numeric_limits<std::int64_t>::max()) {
        file = dir / (std::to_string(++ms) + ".json");
    }
    (void)write_chat(file, chat);
}

// Lists the archived chats, newest first. Each file is read and parsed in full to get its title
// and count, so the cost grows with the archive. Files that don't load as a chat are skipped.
std::vector<PastChat> past_chats(const fs::path& dir) {
    std::vector<PastChat> out;
    std::error_code ec;
    // A missing folder sets ec at once and gives an empty list. An error part way ends the walk
    // and keeps what was found so far.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string stem = it->path().stem().native();
        if (!utf8::valid(stem)) continue;
        // Only names that are plain numbers are archives: "1700000000000.json" is taken,
        // "notes.json" is not.
        const auto ms = parse_ms(stem);
        if (!ms) continue;
        auto chat = read_chat(it->path());
        if (!chat) continue;
        PastChat p{it->path(), "Conversation", *ms, 0};
        bool titled = false;
        for (const auto& row : chat->transcript()) {
            // Tool rows are left out of the count. The first user row gives the title, and a chat
            // without one keeps "Conversation".
            if (row.role == session::Role::Tool) continue;
            ++p.count;
            if (row.role == session::Role::User && !titled) {
                p.title = row.text;
                titled = true;
            }
        }
        out.push_back(std::move(p));
    }
    std::stable_sort(out.begin(), out.end(), [](const PastChat& a, const PastChat& b) { return a.ms > b.ms; });
    return out;
}

// Whole units, rounded down: 90,000 ms gives "1 min ago". A time in the future gives a negative
// difference and so "just now"; from one day on the date is shown.
std::string age_text(std::int64_t now_ms, std::int64_t ms) {
    const std::int64_t d = now_ms - ms;
    if (d < 60'000) return "just now";
    if (d < 3'600'000) return std::to_string(d / 60'000) + " min ago";
    if (d < 86'400'000) return std::to_string(d / 3'600'000) + " h ago";
    return plenk::time::date_from_ms(ms);
}

// Gives two lines, such as "Roof areas" above "5 min ago · 1 message".
std::string past_chat_label(const PastChat& chat, std::int64_t now_ms) {
    return short_text(chat.title, 60) + "\n" + age_text(now_ms, chat.ms) + " \u00B7 " + std::to_string(chat.count) +
           (chat.count == 1 ? " message" : " messages");
}

// Each run of white space, line breaks included, becomes one space before the length is measured,
// so the result is a single line. The limit counts characters, and the ellipsis comes on top of
// it.
std::string short_text(std::string_view text, std::size_t max) {
    std::u32string collapsed;
    bool in_space = false;
    for (char32_t c : utf8::decode(text)) {
        if (utf8::is_space(c)) {
            if (!in_space) collapsed.push_back(U' ');
            in_space = true;
        } else {
            collapsed.push_back(c);
            in_space = false;
        }
    }
    if (collapsed.size() <= max) return utf8::encode(collapsed);
    return utf8::encode(std::u32string_view(collapsed).substr(0, max)) + "\u2026";
}

std::string last_line(std::string_view text) {
    // One closing line end is removed first, otherwise the last line of "a\nb\n" would be empty
    // instead of "b".
    if (text.ends_with("\r\n")) {
        text.remove_suffix(2);
    } else if (text.ends_with('\n')) {
        text.remove_suffix(1);
    }
    const auto nl = text.rfind('\n');
    return std::string(nl == std::string_view::npos ? text : text.substr(nl + 1));
}

std::optional<agent::ViewRegion> visible_region(const OpenDoc& tab) {
    // Page 0 has no size of its own, so page 1 is measured in its place.
    const auto [pw, ph] = tab.page_size(tab.page == 0 ? 1 : tab.page);
    // The page's top left corner on screen is the canvas corner moved by the pan; the lines below
    // intersect the page with the canvas.
    const float ox = tab.canvas_rect.min.x + tab.pan.x, oy = tab.canvas_rect.min.y + tab.pan.y;
    const float sw = tab.zoom * static_cast<float>(pw), sh = tab.zoom * static_cast<float>(ph);
    const float left = std::max(ox, tab.canvas_rect.min.x), top = std::max(oy, tab.canvas_rect.min.y);
    const float right = std::min(ox + sw, tab.canvas_rect.max.x), bottom = std::min(oy + sh, tab.canvas_rect.max.y);
    const float vw = right - left, vh = bottom - top;
    if (!(vw > 0) || !(sw > 0)) return std::nullopt;
    const float fw = vw / sw, fh = vh / sh;
    // A page that is almost wholly in view counts as not zoomed and gives none.
    if (fw >= 0.98f && fh >= 0.98f) return std::nullopt;
    // Fractions of the page: 1000 wide on screen, panned by -250 in a canvas 500 wide, gives x
    // 0.25 and w 0.5.
    return agent::ViewRegion{static_cast<double>((left - ox) / sw), static_cast<double>((top - oy) / sh),
                             static_cast<double>(fw), static_cast<double>(fh)};
}

namespace md {

namespace {

// "**" switches bold, backticks enclose code; the markers are not drawn.
std::vector<Span> spans_of(std::string_view s) {
    std::vector<Span> out;
    Span cur;
    // Closes the current span with the style it was written in, so it has to run before a marker
    // changes that style. Empty spans are dropped.
    auto flush = [&] {
        if (!cur.text.empty()) out.push_back(cur);
        cur.text.clear();
    };
    for (std::size_t i = 0; i < s.size();) {
        if (s[i] == '`') {
            flush();
            cur.code = !cur.code;
            ++i;
        } else if (!cur.code && s.compare(i, 2, "**") == 0) {
            // Only reached outside code, so "**" between backticks stays as text. A marker that is
            // never closed holds to the end of the line.
            flush();
            cur.bold = !cur.bold;
            i += 2;
        } else {
            // Copying byte by byte keeps UTF-8 characters whole, because the markers are ASCII and
            // never occur inside a longer sequence.
            cur.text.push_back(s[i++]);
        }
    }
    flush();
    return out;
}

}  // namespace

std::vector<Line> parse(std::string_view text) {
    std::vector<Line> out;
    bool code = false;
    std::size_t pos = 0;
    // The test includes the end position, so empty text gives one Space line and a closing line
    // break gives a last one. After a fence on the final line, pos lies beyond the end and the
    // loop stops.
    while (pos <= text.size()) {
        auto nl = text.find('\n', pos);
        if (nl == std::string_view::npos) nl = text.size();
        std::string_view line = text.substr(pos, nl - pos);
        pos = nl + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
        std::size_t lead = 0;
        while (lead < line.size() && (line[lead] == ' ' || line[lead] == '\t')) ++lead;
        const std::string_view body = line.substr(lead);
        // Fence lines switch the mode and are not output. A fence left open, as in an answer still
        // arriving, makes the remaining lines code.
        if (body.starts_with("```")) {
            code = !code;
            continue;
        }
        Line l;
        if (code) {
            l.kind = Kind::Code;
            l.raw = std::string(line);
        } else if (body.empty()) {
            l.kind = Kind::Space;
        } else if (body.starts_with('|')) {
            // Table rows are kept raw, so their columns stay as the model spaced them and no
            // inline markers are taken out.
            l.kind = Kind::Code;
            l.raw = std::string(line);
        } else {
            // Each leading blank adds four units, and a tab counts as one blank.
            l.indent = 4.0f * static_cast<float>(lead);
            std::string_view rest = body;
            if (body.starts_with("### ")) {
                l.kind = Kind::H3;
                rest.remove_prefix(4);
            } else if (body.starts_with("## ")) {
                l.kind = Kind::H2;
                rest.remove_prefix(3);
            } else if (body.starts_with("# ")) {
                l.kind = Kind::H1;
                rest.remove_prefix(2);
            } else if (body.starts_with("- ") || body.starts_with("* ")) {
                l.kind = Kind::Bullet;
                rest.remove_prefix(2);
            }
            l.spans = spans_of(rest);
        }
        out.push_back(std::move(l));
        if (nl == text.size()) break;
    }
    return out;
}

}  // namespace md

std::string steps_header(std::size_t count, std::size_t failed) {
    std::string s = std::to_string(count) + (count == 1 ? " step" : " steps");
    if (failed > 0) s += " \u00B7 " + std::to_string(failed) + " failed";
    return s;
}

}  // namespace ai_panel

using namespace ai_panel;

void AiPanel::attach(std::shared_ptr<TextureUploader> textures, std::function<Clock::time_point()> now,
                     fs::path data_dir) {
    textures_ = std::move(textures);
    // An empty clock function is ignored, so the one already set stays in use.
    if (now) now_ = std::move(now);
    data_dir_ = std::move(data_dir);
}

fs::path AiPanel::data_dir() const { return data_dir_.empty() ? settings::config_dir() : data_dir_; }

void AiPanel::on_exit() {
    if (hub.server) {
        hub.server->stop();
        hub.server.reset();
    }
}

// ---- Chats ----

session::SharedSession AiPanel::session(const fs::path& pdf) {
    // One object per path, loaded from disk at the first request. The panel and a running turn
    // have to share it, or the turn's messages would be missing from the next save.
    if (auto it = sessions.find(pdf); it != sessions.end()) return it->second;
    auto shared = std::make_shared<session::GuardedSession>();
    // An unreadable or broken chat file starts an empty conversation; the next save replaces it.
    if (auto chat = read_chat(chat_path(data_dir(), pdf))) shared->chat = std::move(*chat);
    sessions.emplace(pdf, shared);
    scroll_down_ = true;
    return shared;
}

void AiPanel::save_session(const fs::path& pdf) {
    const auto it = sessions.find(pdf);
    if (it == sessions.end()) return;
    // The text is made under the lock and written after it, so a slow disk doesn't hold up a turn
    // that wants to add a message.
    std::string bytes;
    {
        std::lock_guard lock(it->second->mutex);
        bytes = it->second->chat.to_json();
    }
    (void)safe_file::write_own(chat_path(data_dir(), pdf), "json.tmp", bytes, true);
}

void AiPanel::new_conversation(const fs::path& pdf) {
    auto shared = session(pdf);
    session::ChatSession old;
    {
        std::lock_guard lock(shared->mutex);
        // The content is exchanged and the shared object stays, so whoever holds it sees the empty
        // conversation.
        old = std::exchange(shared->chat, session::ChatSession{});
    }
    archive_chat(archive_dir(data_dir(), pdf), old, model::now_ms());
    // Saving the empty chat replaces the old file, otherwise the archived conversation would come
    // back as the current one at the next start.
    save_session(pdf);
    live = Live{};
}

bool AiPanel::bring_back(const fs::path& pdf, const PastChat& past) {
    // Read before anything is changed: a file that fails to load leaves the current conversation
    // as it was.
    auto loaded = read_chat(past.path);
    if (!loaded) return false;
    auto shared = session(pdf);
    {
        std::lock_guard lock(shared->mutex);
        // From here on loaded holds the conversation that was current, which is why it is the one
        // archived below.
        std::swap(shared->chat, *loaded);
    }
    // The conversation that was current is archived before the one brought back leaves the archive.
    archive_chat(archive_dir(data_dir(), pdf), *loaded, model::now_ms());
    std::error_code ec;
    // The conversation is the current one again, so its archive file goes; otherwise it would be
    // listed as a past chat too.
    fs::remove(past.path, ec);
    save_session(pdf);
    live = Live{};
    scroll_down_ = true;
    return true;
}

// ---- Turns ----

void AiPanel::notice(std::string text) {
    // Clears the live answer and steps together with any waiting prompt, so only the given text
    // remains.
    live = Live{};
    live.status = std::move(text);
    pending.reset();
}

void AiPanel::stop() {
    // Only asks the turn to stop. The handle stays until take_events() sees Done or a closed
    // channel, and submit() accepts nothing before that.
    if (turn) turn->cancel();
    pending.reset();
    picking_ = false;
}

void AiPanel::submit(OpenDoc& tab, Settings& settings) {
    // One turn at a time. The typed text stays in the input field when this refuses it.
    if (turn || pending) return;
    const std::string text(utf8::trim_spaces(input));
    if (text.empty()) return;
    input.clear();
    if (settings.model.empty() && !hub.settled()) {
        // The choice waits for the sign-in and the memory figures the hub is still loading.
        pending = text;
        picking_ = true;
        scroll_down_ = true;
        return;
    }
    pick_and_send(text, tab, settings);
}

// The prompt is taken by value because poll() passes the content of pending, which is reset in the
// first line.
void AiPanel::pick_and_send(std::string prompt, OpenDoc& tab, Settings& settings) {
    pending.reset();
    picking_ = false;
    auto_pick_model(settings);
    if (settings.model.empty()) {
        // With no model to use, the text goes back into the input field and the model list opens,
        // so nothing typed is lost.
        input = std::move(prompt);
        hub.show_models = true;
        return;
    }
    send(std::move(prompt), tab, settings);
}

void AiPanel::start_builtin(OpenDoc& tab, std::string prompt, agent::ProviderConfig provider) {
    agent::AgentContext context;
    // Region, page and selection are copied as they are now; scrolling or selecting later does not
    // reach the running turn.
    context.viewer_region = visible_region(tab);
    context.pdf_path = tab.path.string();
    context.selected_ids.assign(tab.selection.begin(), tab.selection.end());
    context.provider = std::move(provider);
    context.page = tab.page;
    context.document = tab.doc;
    // Capturing by reference is enough, because begin_turn() calls this once before it returns.
    // The context is moved out, so a second call would find it empty.
    begin_turn(tab.path, std::move(prompt), [&](session::SharedSession chat, std::string text) {
        return agent::start_turn(std::move(chat), std::move(context), std::move(text));
    });
}

void AiPanel::begin_turn(const fs::path& pdf, std::string prompt,
                         const std::function<agent::TurnHandle(session::SharedSession, std::string)>& start) {
    auto chat = session(pdf);
    std::size_t rows = 0;
    {
        std::lock_guard lock(chat->mutex);
        // Counted before the turn starts, because its thread adds messages to the same chat
        // straight away.
        rows = chat->chat.transcript().size();
    }
    live = Live{};
    // Copied here, since the prompt itself is moved into the turn below.
    live.prompt = prompt;
    live.started = now_();
    live.rows_before = rows;
    turn = start(std::move(chat), std::move(prompt));
    // Remembers whose chat the turn belongs to, so end_turn() saves the right one even if another
    // tab is open by then.
    turn_path = pdf;
    pending.reset();
    scroll_down_ = true;
}

void AiPanel::poll(FrameIO& io, Canvas& canvas, OpenDoc* tab, Settings& settings) {
    // The hub goes first, so the checks below see its state of this frame.
    hub.poll(io, settings);
    if (hub.notice) live.status = std::move(*std::exchange(hub.notice, std::nullopt));

    // A prompt waiting for a model to be picked, or for the local model.
    if (pending && tab) {
        using K = models::ServerState::Kind;
        // A prompt waits for one of two things: the hub to settle so that a model can be picked,
        // or the local server to be ready. picking_ tells which.
        if (picking_) {
            if (hub.settled()) pick_and_send(*pending, *tab, settings);
        } else if (hub.server_state.kind == K::Ready) {
            send(*pending, *tab, settings);
        } else if (hub.server_state.kind == K::Failed) {
            live.status = "The local model failed to start: " + last_line(hub.server_state.failure);
            pending.reset();
        }
    }

    if (turn) {
        take_events(canvas);
        // take_events() may have ended the turn, hence the second test. Events come from another
        // thread, so a repaint is requested to collect them without user input.
        if (turn) io.request_repaint_after(std::chrono::milliseconds(80));
    }
}

// Takes all events waiting in the channel without blocking and applies them to the live view. The
// handle must exist on entry.
void AiPanel::take_events(Canvas& canvas) {
    bool done = false;
    bool closed = false;
    for (;;) {
        agent::EventReceiver::Status status{};
        auto event = turn->events.try_recv(&status);
        if (!event) {
            // No event means either nothing yet or a sender that is gone. The second ends the turn
            // too, even if Done never came.
            closed = status == agent::EventReceiver::Status::Disconnected;
            break;
        }
        std::visit(
            [&](auto& e) {
                using T = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<T, agent::ev::Text>) {
                    live.answer += e.text;
                } else if constexpr (std::is_same_v<T, agent::ev::Thinking>) {
                    live.reasoning += e.text;
                } else if constexpr (std::is_same_v<T, agent::ev::ToolStart>) {
                    // A blank line keeps the text before a tool call apart from the text after it.
                    live.answer += "\n\n";
                    live.steps.push_back(Step{nullptr, e.id, e.name, {}, Step::State::Running});
                } else if constexpr (std::is_same_v<T, agent::ev::ToolDone>) {
                    TextureRef thumb;
                    // The buffer has to hold four bytes per pixel before it is used as an image.
                    // The product is computed in size_t so that large sides don't overflow 32
                    // bits.
                    if (e.thumb && textures_ && e.thumb->width > 0 && e.thumb->height > 0 &&
                        e.thumb->rgba.size() >= std::size_t{e.thumb->width} * e.thumb->height * 4) {
                        RgbaImage img{static_cast<int>(e.thumb->width), static_cast<int>(e.thumb->height),
                                      std::move(e.thumb->rgba)};
                        const int longer = std::max(img.width, img.height);
                        // Scales the longer side to 240: 480 by 360 becomes 240 by 180. The lower
                        // bound of 1 keeps a very thin image, such as 1000 by 2, from losing its
                        // height.
                        const int w = std::max(1, img.width * 240 / longer), h = std::max(1, img.height * 240 / longer);
                        thumb = textures_->upload("step-" + e.id, resize_linear(img, w, h));
                    }
                    const auto state = e.ok ? Step::State::Ok : Step::State::Failed;
                    // Results find their step by call id. One without a matching start is added as
                    // a finished step.
                    auto it = std::find_if(live.steps.begin(), live.steps.end(),
                                           [&](const Step& s) { return s.id == e.id; });
                    if (it == live.steps.end()) {
                        live.steps.push_back(Step{std::move(thumb), e.id, e.name, e.summary, state});
                    } else {
                        it->state = state;
                        it->summary = e.summary;
                        it->thumb = std::move(thumb);
                    }
                } else if constexpr (std::is_same_v<T, agent::ev::Viewport>) {
                    canvas.agent_focus = AgentFocus{e.label, e.page, FracRect{e.x, e.y, e.w, e.h}, now_()};
                } else if constexpr (std::is_same_v<T, agent::ev::Usage>) {
                    prompt_tokens_total += e.prompt_tokens;
                    completion_tokens_total += e.completion_tokens;
                } else if constexpr (std::is_same_v<T, agent::ev::Error>) {
                    live.status = e.text;
                } else if constexpr (std::is_same_v<T, agent::ev::Done>) {
                    done = true;
                }
            },
            *event);
    }
    // Done only after the loop, since end_turn() releases the handle that the loop reads from.
    if (done || closed) end_turn(canvas);
}

void AiPanel::end_turn(Canvas& canvas) {
    turn.reset();
    // Done comes after the turn's last message was stored, so the saved file then holds the whole
    // turn. The exchange clears the path, so it is saved once.
    if (auto path = std::exchange(turn_path, std::nullopt)) save_session(*path);
    // The status outlives the reset, so an error stays readable. The live answer can go, because
    // the stored conversation now holds the replies.
    auto status = std::move(live.status);
    live = Live{};
    live.status = std::move(status);
    canvas.agent_focus.reset();
}

TextureRef AiPanel::row_thumb(const session::Png& png) {
    if (!png || !textures_) return nullptr;
    // Looked up by the address of the image data. The slot keeps only a weak reference, so it does
    // not hold a released image in memory.
    auto& slot = thumbs_[png.get()];
    if (slot.png.lock() != png) {
        // A new image (or another one at the address of a released image): decoded once.
        slot.png = png;
        // Cleared before decoding, so an image that can't be decoded stays without a texture and
        // is not tried again at each call.
        slot.texture = nullptr;
        if (auto img = decode_png(std::span(png->data(), png->size()))) {
            slot.texture = textures_->upload("chat-thumb", *img);
        }
    }
    return slot.texture;
}

}  // namespace plenk

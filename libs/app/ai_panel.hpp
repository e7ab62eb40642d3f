// The agent panel: the right panel's AI tab, its chats and model choice, and the floating models window.
//
// `AiPanel` lives on the UI thread. It owns the running turn and what the tab shows of it (`Live`), the chats of
// the drawings (one shared `ChatSession` per drawing, written to the data folder's "chats" folder when a turn
// ends) and the tool ports of the drawings an outside agent tool works on; the models it can talk to are its
// `hub`. Everything but `ui`, `history_menu` and the drawing helpers at the end runs without the GUI toolkit,
// so whole turns can be driven by tests.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/session.hpp"
#include "agent/tool_host.hpp"
#include "agent/turn.hpp"
#include "app/frame_io.hpp"
#include "app/model_hub.hpp"
#include "app/settings.hpp"
#include "app/textures.hpp"
#include "app/theme.hpp"

namespace plenk {

class OpenDoc;
struct Canvas;

namespace ai_panel {

// Where a model key sends a turn.
struct Route {
    enum class Kind { Tool, Local, Cloud, Custom, None };
    Kind kind = Kind::None;
    channel::Channel channel = channel::Channel::Claude;  // Tool
    std::string id;                                        // the model id after the prefix (Tool, Local, Cloud)
};
// "claude:<id>" and "codex:<id>" (the id may be empty), "local:<id>", "cloud:<id>", "custom"; else none.
Route route_of(std::string_view model_key);

// The chat hash of a drawing's path: the same value for every spelling that differs only by doubled "/" or
// extra "." components.
std::uint64_t chat_hash(const std::filesystem::path& pdf);
// The drawing's current chat file: "chats/<hash as 16 hex digits>.json" in the data folder; creates "chats", private
// to the user. Chat files are read and written by their user only (0600, never through a link): a conversation
// shows what the drawing holds.
std::filesystem::path chat_path(const std::filesystem::path& data_dir, const std::filesystem::path& pdf);
// The folder of the drawing's archived conversations: the chat file's name with "history" for "json".
std::filesystem::path archive_dir(const std::filesystem::path& data_dir, const std::filesystem::path& pdf);
// Writes a chat file through a temporary sibling, synced and renamed over it: a crash never leaves half a
// conversation. False when the write failed (the old file stays).
bool write_chat(const std::filesystem::path& file, const session::ChatSession& chat);
// Writes the conversation into the archive folder as "<ms>.json" when it has messages.
void archive_chat(const std::filesystem::path& dir, const session::ChatSession& chat, std::int64_t ms);

// One archived conversation of a drawing.
struct PastChat {
    std::filesystem::path path;
    std::string title;
    std::int64_t ms = 0;
    std::size_t count = 0;  // user and assistant rows
};
// The readable archive files of a folder, newest first (folder order among equal times).
std::vector<PastChat> past_chats(const std::filesystem::path& dir);
// "just now", "{n} min ago", "{n} h ago" or the date of `ms`, as seen at `now_ms`.
std::string age_text(std::int64_t now_ms, std::int64_t ms);
// The text of a past-chats entry: title, line break, age, " · ", count and " message(s)".
std::string past_chat_label(const PastChat& chat, std::int64_t now_ms);

// Every run of white space as one space; longer than `max` characters: the first `max` and "…".
std::string short_text(std::string_view text, std::size_t max);
// The last line of a text (a trailing line break does not count).
std::string last_line(std::string_view text);

// The part of the current page that the canvas shows, in page fractions; none when the whole page is in view.
std::optional<agent::ViewRegion> visible_region(const OpenDoc& tab);

// Markdown as the tab draws it, one entry per source line.
namespace md {
enum class Kind { Code, Space, H3, H2, H1, Bullet, Text };
struct Span {
    std::string text;
    bool bold = false;
    bool code = false;
};
struct Line {
    Kind kind = Kind::Text;
    float indent = 0;  // points
    std::string raw;   // code and table lines, as they are
    std::vector<Span> spans;
};
std::vector<Line> parse(std::string_view text);
}  // namespace md

// The model chip's look for the current model key.
struct ChipLook {
    std::string label, tag;
    Rgba tag_colour, tile_colour;
    std::string_view icon;
};

// The group header of tool rows: "{n} step(s)" and " · {k} failed".
std::string steps_header(std::size_t count, std::size_t failed);

// The drawing helpers the tab and the release notes share (they draw into the current window).
void markdown(const Palette& p, std::string_view text);
void user_bubble(const Palette& p, std::string_view text);
void chip(const Palette& p, std::string_view text);

}  // namespace ai_panel

// One tool call of the live turn.
struct Step {
    enum class State { Running, Ok, Failed };
    TextureRef thumb;
    std::string id, tool, summary;
    State state = State::Running;
};

// What the tab shows of the running or last turn.
struct Live {
    std::string answer, reasoning;
    std::vector<Step> steps;
    std::string prompt;
    std::optional<std::string> status;
    std::optional<Clock::time_point> started;
    std::size_t rows_before = 0;
};

class AiPanel {
public:
    AiPanel() = default;
    AiPanel(AiPanel&&) = default;
    AiPanel& operator=(AiPanel&&) = default;

    // What the panel needs of the window: the GPU uploader of thumbnails (none: thumbnails are not shown), the
    // clock and the data folder that holds "chats" and "caddow".
    void attach(std::shared_ptr<TextureUploader> textures, std::function<Clock::time_point()> now,
                std::filesystem::path data_dir);

    // Once per frame before the keyboard is handled: takes in what the local server, downloads, the sign-in
    // and a running turn sent; a notice of the hub (a failed "Use" or import) becomes the status line.
    void poll(FrameIO& io, Canvas& canvas, OpenDoc* tab, Settings& settings);
    // The content of the right panel's AI tab; works without a tab.
    void ui(OpenDoc* tab, Canvas& canvas, Settings& settings, const Palette& palette);
    // The floating models window, when open.
    void models_window(Settings& settings, const Palette& palette) { hub.window(settings, palette); }
    // A turn runs, or a prompt waits for the local model server (the toolbar's spinner).
    bool busy() const { return turn.has_value() || pending.has_value(); }
    // The window closes: the local model server stops (bounded by its own time-out).
    void on_exit();

    // Starts a turn on the drawing with the model the setting `model` names, parks it until the local model
    // is ready, or leaves a notice in `live.status`.
    void send(std::string prompt, OpenDoc& tab, Settings& settings);
    // The composer's Send: takes `input`, picks a model when none is set and sends; with no model to pick the
    // text goes back into `input` and the models window opens. While the hub still loads the sign-in, the cloud
    // models or the memory figures, the text waits in `pending` and `poll` picks once they are in.
    void submit(OpenDoc& tab, Settings& settings);
    // The composer's Stop: asks the turn to end and drops a waiting prompt.
    void stop();
    // With no model chosen: the cloud's default or first model when signed in, else the largest installed vision
    // model that fits; saves the settings when it picks one. Meant for a settled hub (`ModelHub::settled`).
    void auto_pick_model(Settings& settings);

    // The drawing's current chat, read from its file on first use.
    session::SharedSession session(const std::filesystem::path& pdf);
    void save_session(const std::filesystem::path& pdf);
    // Archives the current conversation and starts an empty one.
    void new_conversation(const std::filesystem::path& pdf);
    // Makes an archived conversation the current one (the current one is archived); false when it cannot be read.
    bool bring_back(const std::filesystem::path& pdf, const ai_panel::PastChat& past);
    // Draws the past-chats list into the open popup; true when an entry was brought back.
    bool history_menu(const std::filesystem::path& pdf, const Palette& palette);
    // The model chip's look for the settings.
    ai_panel::ChipLook chip_look(const Settings& settings) const;
    // The composer's field takes the keyboard focus in the next frame.
    void focus_input() { focus_input_ = true; }
    // Where the model chip was drawn in the last frame (x, y, width, height in points).
    std::array<float, 4> chip_box{};
    // Where the composer's Send or Stop button was drawn in the last frame (x, y, width, height in points).
    std::array<float, 4> action_button{};
    // Where the composer's text field was drawn in the last frame.
    std::array<float, 4> input_box{};

    std::map<std::filesystem::path, session::SharedSession> sessions;
    std::optional<agent::TurnHandle> turn;
    std::optional<std::filesystem::path> turn_path;
    Live live;
    std::string input;
    std::optional<std::string> pending;
    std::map<std::filesystem::path, channel::ToolHost> tool_hosts;
    std::uint64_t prompt_tokens_total = 0, completion_tokens_total = 0;

    // The models the panel can talk to; the model menu and the models window are drawn from it.
    ModelHub hub;

private:
    void take_events(Canvas& canvas);
    void end_turn(Canvas& canvas);
    // A notice in place of the live view; the prompt is dropped.
    void notice(std::string text);
    void start_builtin(OpenDoc& tab, std::string prompt, agent::ProviderConfig provider);
    // Resets the live view for a turn on the drawing's chat, starts it with `start` and records it.
    void begin_turn(const std::filesystem::path& pdf, std::string prompt,
                    const std::function<agent::TurnHandle(session::SharedSession, std::string)>& start);
    std::optional<agent::ProviderConfig> tool_vision(const Settings& settings) const;
    // The texture of a transcript row's thumbnail, decoded once.
    TextureRef row_thumb(const session::Png& png);
    std::filesystem::path data_dir() const;
    // Send for a prompt with no model chosen yet: picks one, or gives the text back and opens the models window.
    void pick_and_send(std::string prompt, OpenDoc& tab, Settings& settings);

    struct RowThumb {
        std::weak_ptr<const std::vector<std::uint8_t>> png;
        TextureRef texture;  // none: the bytes were no image
    };
    std::map<const void*, RowThumb> thumbs_;
    std::shared_ptr<TextureUploader> textures_;
    std::function<Clock::time_point()> now_ = [] { return Clock::now(); };
    std::filesystem::path data_dir_;
    bool focus_input_ = false;
    bool scroll_down_ = false;  // the transcript shows its newest rows in the next frame
    bool enter_ = false;        // Enter was pressed in the composer
    bool clear_field_ = false;  // the composer's text was sent: the field empties itself
    bool picking_ = false;      // `pending` waits for the hub to settle so that a model can be picked
};

}  // namespace plenk

// The window's input between two frames — keys, typed characters, the pointer's moves, buttons and wheel —
// handed to the GUI toolkit a frame's worth at a time, in the order it happened.
//
// The toolkit reads each key's state once per frame: a key pressed and released before the next frame would
// never be seen pressed (a quick Ctrl+Z tap, an Enter right after typing). The window's callbacks queue every
// change here instead, and each frame takes changes in order until one would undo or blur another taken in
// the same frame; the rest waits for the next frame, so every press is seen by exactly one frame:
// - a key or pointer button that already changed in this frame does not change again, and no second key goes down
//   in a frame in which one went down (so a frame holds one key press, in the order pressed);
// - a modifier key that changes after another key went down or up waits, so a key is seen with the modifiers
//   held as it was pressed (a quick Ctrl+Z lets go of Ctrl before Z);
// - while a text field has the keyboard, key changes and characters are not mixed in one frame, because the
//   field takes a frame's characters before its keys (a Backspace still held as the next letter goes down
//   would otherwise remove that letter);
// - a move, a key change or a character after a button change, and a wheel turn after a move or a button
//   change, wait for the next frame, so a click typed after text never overtakes it and lands where it was made;
// - a button change after a move waits for the next frame, so a drag sees its last move before it is let go.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

struct ImGuiIO;

namespace plenk {

class InputQueue {
public:
    // The window system's codes of the two keys of each modifier (left and right).
    struct Modifiers {
        std::array<int, 2> ctrl{-1, -1}, shift{-1, -1}, alt{-1, -1}, super{-1, -1};
    };
    static constexpr int kButtons = 5;

    explicit InputQueue(Modifiers modifiers) : modifiers_(modifiers) {}

    // A key went down or up (repeats are not changes). Codes outside the toolkit's key table are ignored.
    void key(int code, bool down);
    // A character was typed.
    void character(std::uint32_t codepoint);
    // The pointer moved to (x, y) in window points.
    void pointer(float x, float y);
    // A pointer button (0 primary, 1 secondary, 2 middle, ...) went down or up.
    void button(int index, bool down);
    // The wheel turned, in notches.
    void wheel(float dx, float dy);

    // Whether changes wait for a frame; the window draws frames until none do.
    [[nodiscard]] bool empty() const { return events_.empty(); }
    // How many changes wait for a frame.
    [[nodiscard]] std::size_t waiting() const { return events_.size(); }

    // How many changes of each kind the window system handed over so far (moves in a row counted each), for a
    // program that drives the window to tell when what it sent has arrived.
    struct Received {
        std::uint64_t keys = 0, characters = 0, moves = 0, buttons = 0, wheels = 0;
    };
    [[nodiscard]] const Received& received() const { return received_; }

    // Gives the toolkit this frame's share of the queue: key states, modifier flags, typed characters, pointer
    // buttons and wheel. The pointer's position is the one of the last move taken while later input still
    // waits or a button is held or let go; otherwise the toolkit's own reading of the pointer stands. Call after the window
    // backend's new frame and before the toolkit's; `io.WantTextInput` is still the previous frame's answer then.
    void feed(ImGuiIO& io);

private:
    enum class Kind : std::uint8_t { Key, Character, Pointer, Button, Wheel };
    struct Event {
        Kind kind = Kind::Key;
        int code = 0;  // key code or button index
        bool down = false;
        std::uint32_t codepoint = 0;
        float x = 0, y = 0;
    };
    bool is_modifier(int code) const;

    std::deque<Event> events_;
    Modifiers modifiers_;
    std::array<bool, kButtons> buttons_{};  // as last taken
    std::optional<std::pair<float, float>> pointer_;
    Received received_;
};

}  // namespace plenk

#include "app/input_queue.hpp"

#include <bitset>

#include <imgui.h>

namespace plenk {

namespace {

constexpr int kKeys = static_cast<int>(IM_ARRAYSIZE(ImGuiIO::KeysDown));

bool valid(int code) { return code >= 0 && code < kKeys; }

bool either_down(const ImGuiIO& io, const std::array<int, 2>& codes) {
    return (valid(codes[0]) && io.KeysDown[codes[0]]) || (valid(codes[1]) && io.KeysDown[codes[1]]);
}

}  // namespace

bool InputQueue::is_modifier(int code) const {
    for (const auto* keys : {&modifiers_.ctrl, &modifiers_.shift, &modifiers_.alt, &modifiers_.super}) {
        if ((*keys)[0] == code || (*keys)[1] == code) return true;
    }
    return false;
}

void InputQueue::key(int code, bool down) {
    if (!valid(code)) return;
    ++received_.keys;
    events_.push_back({.kind = Kind::Key, .code = code, .down = down});
}

void InputQueue::character(std::uint32_t codepoint) {
    if (codepoint == 0) return;
    ++received_.characters;
    events_.push_back({.kind = Kind::Character, .codepoint = codepoint});
}

void InputQueue::pointer(float x, float y) {
    ++received_.moves;
    // Moves in a row need only the last one.
    if (!events_.empty() && events_.back().kind == Kind::Pointer) {
        events_.back().x = x;
        events_.back().y = y;
        return;
    }
    events_.push_back({.kind = Kind::Pointer, .x = x, .y = y});
}

void InputQueue::button(int index, bool down) {
    if (index < 0 || index >= kButtons) return;
    ++received_.buttons;
    events_.push_back({.kind = Kind::Button, .code = index, .down = down});
}

void InputQueue::wheel(float dx, float dy) {
    ++received_.wheels;
    events_.push_back({.kind = Kind::Wheel, .x = dx, .y = dy});
}

void InputQueue::feed(ImGuiIO& io) {
    const bool text_field = io.WantTextInput;
    std::bitset<kKeys> keys_changed;
    unsigned buttons_changed = 0;
    bool typed = false, moved = false, wheeled = false, plain_key_changed = false, plain_key_pressed = false;
    // Takes one event into this frame, or says that it waits for the next one.
    auto take = [&](const Event& e) {
        switch (e.kind) {
        case Kind::Key: {
            if (io.KeysDown[e.code] == e.down) return true;
            // A modifier let go (or pressed) after a key went down belongs to the next frame: the key was
            // pressed with the modifiers as they were.
            // A second key going down waits for the next frame too: the frame sees one press at a time, in the
            // order pressed (a quick Ctrl+Z, Ctrl+Y would otherwise reach the shortcuts as one chord, and only one
            // of them would act).
            const bool modifier = is_modifier(e.code);
            if (keys_changed[static_cast<std::size_t>(e.code)] || (text_field && typed) || buttons_changed ||
                (modifier && plain_key_changed) || (!modifier && e.down && plain_key_pressed)) {
                return false;
            }
            io.KeysDown[e.code] = e.down;
            keys_changed.set(static_cast<std::size_t>(e.code));
            plain_key_changed |= !modifier;
            plain_key_pressed |= !modifier && e.down;
            return true;
        }
        case Kind::Character:
            if ((text_field && keys_changed.any()) || buttons_changed || moved || wheeled) return false;
            io.AddInputCharacter(e.codepoint);
            typed = true;
            return true;
        case Kind::Pointer:
            if (pointer_ && pointer_->first == e.x && pointer_->second == e.y) return true;
            if (buttons_changed || wheeled || keys_changed.any() || typed) return false;
            pointer_ = std::pair(e.x, e.y);
            moved = true;
            return true;
        case Kind::Button: {
            bool& down = buttons_[static_cast<std::size_t>(e.code)];
            if (down == e.down) return true;
            // A button change after a move waits: the frame sees the move with the buttons as they were, so a
            // drag let go within one slow frame still follows the pointer to where it was let go.
            if ((buttons_changed & (1u << e.code)) || wheeled || moved) return false;
            down = e.down;
            buttons_changed |= 1u << e.code;
            return true;
        }
        case Kind::Wheel:
            if (moved || buttons_changed) return false;
            io.MouseWheelH += e.x;
            io.MouseWheel += e.y;
            wheeled = true;
            return true;
        }
        return true;
    };
    while (!events_.empty() && take(events_.front())) events_.pop_front();

    io.KeyCtrl = either_down(io, modifiers_.ctrl);
    io.KeyShift = either_down(io, modifiers_.shift);
    io.KeyAlt = either_down(io, modifiers_.alt);
    io.KeySuper = either_down(io, modifiers_.super);
    bool held = buttons_changed != 0;
    for (int b = 0; b < kButtons; ++b) {
        io.MouseDown[b] = buttons_[static_cast<std::size_t>(b)];
        held |= io.MouseDown[b];
    }
    // The window system's own reading is the pointer's place now, which may be ahead of the moves taken: with a
    // button held (or let go) in this frame, a reading made after a quick release and move would turn a click
    // into a drag, so the last move taken stands.
    if ((!events_.empty() || held) && pointer_) io.MousePos = ImVec2(pointer_->first, pointer_->second);
}

}  // namespace plenk

// Input queued between frames: every key press is seen by exactly one frame of the GUI toolkit, in the order
// typed, a click never overtakes the text typed before it, and the toolkit's own text field reads them.
#include <gtest/gtest.h>

#include <cfloat>
#include <string>
#include <vector>

#include <imgui.h>
#include <imgui_stdlib.h>

#include "app/input_queue.hpp"
#include "app/theme.hpp"
#include "headless.hpp"

namespace {

// The window system's codes (letters are their upper-case ASCII codes).
constexpr int kEnter = 257, kBackspace = 259, kCtrl = 341, kShift = 340, kZ = 'Z', kA = 'A', kB = 'B', kL = 'L';

struct Frames {
    plenk::test::Headless ui;
    plenk::InputQueue queue{{.ctrl = {kCtrl, 345}, .shift = {kShift, 344}, .alt = {342, 346}, .super = {343, 347}}};

    Frames() {
        ImGuiIO& io = ImGui::GetIO();
        plenk::theme::install_fonts(*io.Fonts);
        io.KeyMap[ImGuiKey_Enter] = kEnter;
        io.KeyMap[ImGuiKey_Backspace] = kBackspace;
    }

    // Types `text` as a person does: each key down, its character, key up.
    void type(const std::string& text) {
        for (char c : text) {
            const int code = c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c;
            queue.key(code, true);
            queue.character(static_cast<unsigned char>(c));
            queue.key(code, false);
        }
    }
    void tap(int code) {
        queue.key(code, true);
        queue.key(code, false);
    }

    // Frames until the queue is empty (and one more), each running `body`; how many there were.
    template <class Body>
    int drain(Body body) {
        int n = 0;
        for (bool last = false; !last && n < 1000; ++n) {
            last = queue.empty();
            queue.feed(ImGui::GetIO());
            ui.frame(body);
        }
        return n;
    }
};

TEST(InputQueue, AQuickCtrlZTapIsOnePressWithCtrlHeldEveryTime) {
    Frames f;
    int undos = 0;
    auto count_undos = [&] {
        const ImGuiIO& io = ImGui::GetIO();
        if (io.KeyCtrl && ImGui::IsKeyPressed(kZ, false)) ++undos;
    };
    for (int round = 0; round < 4; ++round) {
        // Ctrl down, Z down, then both let go in the order pressed (as xdotool sends a tap), all before the next
        // frame; from the second round on Ctrl's press gets a frame of its own before the rest arrives.
        f.queue.key(kCtrl, true);
        if (round > 0) f.drain(count_undos);
        f.queue.key(kZ, true);
        f.queue.key(kCtrl, false);
        f.queue.key(kZ, false);
        f.drain(count_undos);
        EXPECT_EQ(undos, round + 1);
        EXPECT_FALSE(ImGui::GetIO().KeyCtrl);
        EXPECT_FALSE(ImGui::IsKeyDown(kZ));
    }
    // A Z pressed before Ctrl is no Ctrl+Z.
    f.tap(kZ);
    f.queue.key(kCtrl, true);
    f.queue.key(kCtrl, false);
    f.drain(count_undos);
    EXPECT_EQ(undos, 4);
    // Two taps in a row are two presses.
    f.queue.key(kCtrl, true);
    f.tap(kZ);
    f.tap(kZ);
    f.queue.key(kCtrl, false);
    f.drain(count_undos);
    EXPECT_EQ(undos, 6);
}

TEST(InputQueue, EnterRightAfterTypingIsTakenByTheFieldAfterTheText) {
    Frames f;
    std::string text;
    std::vector<std::string> entered;
    auto field = [&] {
        ImGui::Begin("w");
        if (!ImGui::IsAnyItemActive()) ImGui::SetKeyboardFocusHere();  // as the dialogs keep their field focused
        if (ImGui::InputText("##f", &text, ImGuiInputTextFlags_EnterReturnsTrue)) entered.push_back(text);
        ImGui::End();
    };
    for (int i = 0; i < 4; ++i) f.drain(field);
    ASSERT_TRUE(ImGui::GetIO().WantTextInput);
    f.type("20 ft");
    f.tap(kEnter);
    f.drain(field);
    EXPECT_EQ(text, "20 ft");
    EXPECT_EQ(entered, (std::vector<std::string>{"20 ft"}));

    // Backspace still down as the next letter goes down (a quick typist's roll): the field takes the Backspace
    // before the letter, though it reads a frame's letters before its keys.
    f.type("x");
    f.queue.key(kBackspace, true);
    f.queue.key('Y', true);
    f.queue.character('y');
    f.queue.key(kBackspace, false);
    f.queue.key('Y', false);
    f.tap(kEnter);
    f.drain(field);
    EXPECT_EQ(text, "20 fty");
    EXPECT_EQ(entered.size(), 2u);
}

TEST(InputQueue, ALetterOverTheCanvasArrivesWithItsKeyAndAnEmptyQueueChangesNothing) {
    Frames f;
    f.type("l");
    f.queue.feed(ImGui::GetIO());
    bool pressed = false;
    std::vector<ImWchar> typed;
    f.ui.frame([&] {
        pressed = ImGui::IsKeyPressed(kL, false);
        const ImGuiIO& io = ImGui::GetIO();
        typed.assign(io.InputQueueCharacters.begin(), io.InputQueueCharacters.end());
    });
    EXPECT_TRUE(pressed);
    EXPECT_EQ(typed, (std::vector<ImWchar>{'l'}));
    EXPECT_FALSE(f.queue.empty());  // the release waits for the next frame
    f.queue.feed(ImGui::GetIO());
    EXPECT_TRUE(f.queue.empty());
    EXPECT_FALSE(ImGui::GetIO().KeysDown[kL]);

    // Shift held across typed letters stays held; a key code outside the table is dropped.
    f.queue.key(kShift, true);
    f.type("ab");
    f.queue.key(-1, true);
    f.queue.key(100000, true);
    int shifted = 0;
    f.drain([&] { shifted += ImGui::GetIO().KeyShift && (ImGui::IsKeyPressed(kA, false) || ImGui::IsKeyPressed(kB, false)); });
    EXPECT_EQ(shifted, 2);
    EXPECT_TRUE(ImGui::GetIO().KeyShift);
}

TEST(InputQueue, AClickAfterTypingWaitsForTheTextAndLandsWhereItWasMade) {
    Frames f;
    std::string text;
    auto field = [&] {
        ImGui::Begin("w");
        if (!ImGui::IsAnyItemActive() && !ImGui::IsMouseDown(ImGuiMouseButton_Left)) ImGui::SetKeyboardFocusHere();
        ImGui::InputText("##f", &text);
        ImGui::End();
    };
    f.queue.pointer(20, 40);
    for (int i = 0; i < 4; ++i) f.drain(field);
    ASSERT_TRUE(ImGui::GetIO().WantTextInput);

    // Typed, clicked at (300, 500), and the pointer already away, all before the next frame.
    f.type("note");
    f.queue.pointer(300, 500);
    f.queue.button(0, true);
    f.queue.button(0, false);
    f.queue.pointer(700, 100);
    struct Seen {
        std::string text;
        ImVec2 pos;
    };
    std::vector<Seen> clicks, releases;
    f.drain([&] {
        field();
        const ImGuiIO& io = ImGui::GetIO();
        if (io.MouseClicked[0]) clicks.push_back({text, io.MousePos});
        if (io.MouseReleased[0]) releases.push_back({text, io.MousePos});
    });
    ASSERT_EQ(clicks.size(), 1u);
    ASSERT_EQ(releases.size(), 1u);
    EXPECT_EQ(clicks[0].text, "note");
    EXPECT_EQ(clicks[0].pos.x, 300);
    EXPECT_EQ(clicks[0].pos.y, 500);
    EXPECT_EQ(releases[0].pos.x, 300);
    EXPECT_FALSE(ImGui::GetIO().MouseDown[0]);

    // Two wheel notches in a row arrive together; a button outside the toolkit's five is dropped.
    f.queue.wheel(0, 1);
    f.queue.wheel(0, 1);
    f.queue.button(7, true);
    f.queue.feed(ImGui::GetIO());
    EXPECT_EQ(ImGui::GetIO().MouseWheel, 2);
    EXPECT_TRUE(f.queue.empty());
}

TEST(InputQueue, ADragLetGoWithinOneSlowFrameSeesItsLastMoveWhileHeld) {
    Frames f;
    auto nothing = [] {};
    f.queue.pointer(100, 100);
    f.queue.button(0, true);
    f.drain(nothing);
    ASSERT_TRUE(ImGui::GetIO().MouseDown[0]);

    // Moved on twice and let go, all while one slow frame was drawn.
    f.queue.pointer(150, 120);
    f.queue.pointer(200, 140);
    f.queue.button(0, false);
    std::vector<ImVec2> held;
    std::vector<ImVec2> released;
    f.drain([&] {
        const ImGuiIO& io = ImGui::GetIO();
        if (io.MouseDown[0]) held.push_back(io.MousePos);
        if (io.MouseReleased[0]) released.push_back(io.MousePos);
    });
    ASSERT_FALSE(held.empty());
    EXPECT_EQ(held.back().x, 200);
    EXPECT_EQ(held.back().y, 140);
    ASSERT_EQ(released.size(), 1u);
    EXPECT_FALSE(ImGui::GetIO().MouseDown[0]);

    // The window system's reading of the pointer runs ahead of the moves taken (let go and moved on just before
    // the frame): while the button is held and as it is let go, the frame sees where the last move took it.
    f.queue.pointer(300, 300);
    f.queue.button(0, true);
    f.drain(nothing);
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2(340, 300);
    f.queue.feed(io);
    EXPECT_TRUE(io.MouseDown[0]);
    EXPECT_EQ(io.MousePos.x, 300);
    f.queue.button(0, false);
    io.MousePos = ImVec2(340, 300);
    f.queue.feed(io);
    EXPECT_FALSE(io.MouseDown[0]);
    EXPECT_EQ(io.MousePos.x, 300);
    // With no button held the reading stands: the pointer may have left the window.
    io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
    f.queue.feed(io);
    EXPECT_EQ(io.MousePos.x, -FLT_MAX);
}

}  // namespace

TEST(InputQueue, UndoThenRedoQueuedWithinOneFrameActOnceEachInOrder) {
    // As the window's shortcuts read them: Ctrl+Y (or Ctrl+Shift+Z) redoes, else Ctrl+Z undoes.
    constexpr int kY = 'Y';
    struct Case {
        const char* name;
        std::vector<std::pair<int, bool>> keys;
    };
    const Case cases[] = {
        {"Ctrl held, tap Z, tap Y", {{kCtrl, true}, {kZ, true}, {kZ, false}, {kY, true}, {kY, false}, {kCtrl, false}}},
        {"Ctrl held, Y down before Z is let go",
         {{kCtrl, true}, {kZ, true}, {kY, true}, {kZ, false}, {kY, false}, {kCtrl, false}}},
        {"Ctrl let go between",
         {{kCtrl, true}, {kZ, true}, {kZ, false}, {kCtrl, false}, {kCtrl, true}, {kY, true}, {kY, false}, {kCtrl, false}}},
        {"Ctrl let go first each time",
         {{kCtrl, true}, {kZ, true}, {kCtrl, false}, {kZ, false}, {kCtrl, true}, {kY, true}, {kCtrl, false}, {kY, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Frames f;
        std::vector<std::string> acts;
        auto shortcuts = [&] {
            const ImGuiIO& io = ImGui::GetIO();
            if (!io.KeyCtrl) return;
            const bool redo = (io.KeyShift && ImGui::IsKeyPressed(kZ, false)) || ImGui::IsKeyPressed(kY, false);
            if (redo) acts.push_back("redo");
            else if (ImGui::IsKeyPressed(kZ, false)) acts.push_back("undo");
        };
        // Everything arrives while one slow frame is drawn.
        for (const auto& [code, down] : c.keys) f.queue.key(code, down);
        f.drain(shortcuts);
        EXPECT_EQ(acts, (std::vector<std::string>{"undo", "redo"}));
        EXPECT_FALSE(ImGui::GetIO().KeyCtrl);
    }
}

// A program that drives the window tells from the counts of what arrived, and from what still waits, when the input
// it sent has been taken in: every change the window system hands over is counted by its kind (moves in a row each,
// though only the last is kept), and what waits for a frame is told until the frames have taken it.
TEST(InputQueue, CountsWhatArrivedByKindAndTellsWhatStillWaits) {
    Frames f;
    f.queue.pointer(10, 10);
    f.queue.pointer(20, 20);
    f.queue.button(0, true);
    f.queue.button(0, false);
    f.queue.wheel(0, -1);
    f.type("ab");
    f.queue.key(-1, true);   // not a key of the toolkit's table: not taken, not counted
    f.queue.button(9, true);  // no such button
    f.queue.character(0);     // no character
    const auto& got = f.queue.received();
    EXPECT_EQ(got.moves, 2u);
    EXPECT_EQ(got.buttons, 2u);
    EXPECT_EQ(got.wheels, 1u);
    EXPECT_EQ(got.keys, 4u);
    EXPECT_EQ(got.characters, 2u);
    EXPECT_GT(f.queue.waiting(), 1u);
    f.drain([] {});
    EXPECT_EQ(f.queue.waiting(), 0u);
    EXPECT_EQ(f.queue.received().keys, 4u) << "taking changes in does not count them again";
}

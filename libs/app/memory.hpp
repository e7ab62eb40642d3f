// What the window remembers between runs apart from the settings: its position and size and the sizes of
// the resizable panels. Kept in the GUI toolkit's own settings file (window.ini in the data folder) under a
// section of its own.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app.hpp"

namespace plenk {

struct WindowMemory {
    std::optional<std::pair<int, int>> pos;   // top-left corner on the screen
    std::optional<std::pair<int, int>> size;  // inner size
    PanelSizes panels;
};

// A rectangle of the screen in the window system's coordinates (points on macOS, pixels on X11).
struct ScreenArea {
    int x = 0, y = 0, w = 0, h = 0;
    bool operator==(const ScreenArea&) const = default;
};

// How far the window system's frame (title bar and borders) reaches out of the window's inner area on each side.
struct FrameExtents {
    int left = 0, top = 0, right = 0, bottom = 0;
};

// Where the window opens, its inner size, and the smallest inner size it may be made.
struct WindowPlacement {
    std::optional<std::pair<int, int>> pos;  // none: the window system places it
    std::pair<int, int> size;
    std::pair<int, int> min_size;
    bool operator==(const WindowPlacement&) const = default;
};

inline constexpr std::pair<int, int> kWindowSize{1440, 900};
inline constexpr std::pair<int, int> kWindowMinSize{960, 600};

// The window as it opens, from what it remembers and the work areas of the monitors (the screen less the system's
// bars and docks; the primary monitor's first), so that the whole of it, frame included, is on one of them: the
// remembered size (the default one when none, never below the minimum) made no larger than the work area of the
// monitor it was on (the one it overlapped most; the primary one when it overlapped none, or when it remembers no
// place), and a remembered place moved just as far as it takes to bring the window inside that work area. On a
// work area smaller than the minimum the window takes the whole work area and the minimum gives way to it. No work
// area known: the remembered or default size and place as they are.
WindowPlacement place_window(const WindowMemory& memory, const std::vector<ScreenArea>& work_areas,
                             FrameExtents frame = {});

// The farthest a remembered window's place may lie from the screen's origin, and its largest remembered size.
inline constexpr int kMaxWindowCoordinate = 100000;

// The toolkit's settings file as it is given to the toolkit: only the sections it and the window read (the window's
// own, the toolkit's windows and tables), each value checked. A value out of its range or that is no number (a hand
// edit, another version's file, a damaged file) is left out, so its default stays; so is a line or section that is
// not understood. Nothing that reads the file can then stop the program.
std::string clean_window_ini(std::string_view text);

// Registers `memory` with the current GUI context, so that the toolkit's settings file reads into it and is
// written from it. Call once after creating the context; `memory` must outlive the context.
void register_window_memory(WindowMemory& memory);

// The toolkit's settings file in the data folder.
std::filesystem::path window_memory_path(const std::filesystem::path& data_dir);

// The toolkit's settings file is read and written here, not by the toolkit (which would follow a link at its name and
// make it readable by everyone): `load_window_memory` takes it in when it is a regular file of this user's own (no
// link), `save_window_memory` writes it private to this user (0600), putting it in place of whatever stood at its
// name. The toolkit's own file name stays unset; it asks for a save through `WantSaveIniSettings`.
void load_window_memory(const std::filesystem::path& data_dir);
void save_window_memory(const std::filesystem::path& data_dir);

inline constexpr float kToolkitSaveInterval = 30.0f;  // seconds

}  // namespace plenk

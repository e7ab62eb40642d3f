// What the window remembers between runs apart from the settings: its position and size and the sizes of
// the resizable panels. Kept in the GUI toolkit's own settings file (window.ini in the data folder) under a
// section of its own.
#pragma once

#include <filesystem>
#include <optional>

#include "app/app.hpp"

namespace plenk {

struct WindowMemory {
    std::optional<std::pair<int, int>> pos;   // top-left corner on the screen
    std::optional<std::pair<int, int>> size;  // inner size
    PanelSizes panels;
};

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

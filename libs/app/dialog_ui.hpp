// Pieces shared by the bodies of the modal dialogs.
#pragma once

#include <imgui.h>

#include "app/theme.hpp"

namespace plenk::dialog_ui {

ImVec4 vec(Rgba c);
// A wrapped line in the muted text colour.
void muted(const Palette& p, const char* text);
bool secondary_button(const Palette& p, const char* label);
// The field after this takes the keyboard focus unless the pointer is pressing another widget just now.
void keep_focus();
bool enter_pressed();

// The part of a dialog that scrolls when the dialog would not fit the window: what is laid out between these two
// calls (with the same `id`), `footer` points kept below it for the dialog's buttons, which so stay in view
// whatever the window's size.
void begin_scrolling(const char* id, float footer = 56);
void end_scrolling(const char* id);

}  // namespace plenk::dialog_ui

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

}  // namespace plenk::dialog_ui

// The update banner and the update window: they draw an offered release and report what the user asked for;
// the frame applies it.
#pragma once

#include "app/theme.hpp"
#include "app/updates.hpp"

namespace plenk::update_view {

enum class BannerAction { None, Skip, Later, WhatsNew, Download, OpenInstaller, OpenPage };

// Fill of the banner panel: dark red for a critical release, else a warm tint of the light or dark look.
Rgba banner_fill(const Palette& p, bool critical);

// Height of the banner panel: one row of controls and its margins.
float banner_height();

// The banner's one row inside the "update-banner" panel.
BannerAction banner(const Palette& p, const updates::Release& release, const updates::DownloadState& state);

// The floating window of release notes, centred on the window's content; false once its close button was
// pressed.
bool notes_window(const Palette& p, const updates::Release& release);

}  // namespace plenk::update_view

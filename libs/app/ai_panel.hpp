// The agent panel: the right panel's AI tab, its chats and model choice, and the floating models window.
#pragma once

#include "app/frame_io.hpp"
#include "app/model_hub.hpp"
#include "app/settings.hpp"
#include "app/theme.hpp"

namespace plenk {

class OpenDoc;
struct Canvas;

class AiPanel {
public:
    // Once per frame before the keyboard is handled: takes in what the local server, downloads, the sign-in
    // and a running turn sent.
    void poll(FrameIO& io, Canvas& canvas, OpenDoc* tab, Settings& settings) {
        (void)canvas, (void)tab;
        hub.poll(io, settings);
    }
    // The content of the right panel's AI tab; works without a tab.
    void ui(OpenDoc* tab, Canvas& canvas, Settings& settings, const Palette& palette) {
        (void)tab, (void)canvas, (void)settings, (void)palette;
    }
    // The floating models window, when open.
    void models_window(Settings& settings, const Palette& palette) { hub.window(settings, palette); }
    // A turn runs, or a prompt waits for the local model server (the toolbar's spinner).
    bool busy() const { return false; }

    // The models the panel can talk to; the model menu and the models window are drawn from it.
    ModelHub hub;
};

}  // namespace plenk

// An OpenGL 3.3 context in a hidden window, current on this thread while it lives, for the benchmarks that run
// the program's texture uploader on the machine's GPU (under xvfb-run: Mesa's software GL).
#pragma once

#include <GLFW/glfw3.h>

#include <cstdio>

namespace plenk::bench {

class HiddenGl {
public:
    // Says on standard error why there is no context; `ok()` tells.
    HiddenGl() {
        if (!glfwInit()) {
            std::fprintf(stderr, "no display: run under xvfb-run\n");
            return;
        }
        glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
        glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
        glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
        glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
        window_ = glfwCreateWindow(64, 64, "bench", nullptr, nullptr);
        if (!window_) {
            std::fprintf(stderr, "no OpenGL 3.3 context\n");
            return;
        }
        glfwMakeContextCurrent(window_);
    }
    ~HiddenGl() {
        if (window_) glfwDestroyWindow(window_);
        glfwTerminate();
    }
    HiddenGl(const HiddenGl&) = delete;
    HiddenGl& operator=(const HiddenGl&) = delete;

    bool ok() const { return window_ != nullptr; }

private:
    GLFWwindow* window_ = nullptr;
};

}  // namespace plenk::bench

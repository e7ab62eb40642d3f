/*
 * Formats a frame's state as text, finds the target path in the environment and replaces the file
 * there by way of a temporary one beside it.
 */
#include "app/frame_report.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace plenk {

std::string frame_report_text(const FrameReport& r) {
    // The number after "toast" says how many "told" lines follow, so a reader knows where the
    // report ends.
    std::string out = fmt::format("frame {}\nwaiting {}\nsettle {}\nkeys {}\ncharacters {}\nmoves {}\nbuttons {}\nwheels {}\n"
                       "pointer {:.0f} {:.0f}\ntext {}\ntool {}\npoints {}\ndialog {}\npopup {}\ntoast {}\n",
                       r.frame, r.waiting, r.settle, r.received.keys, r.received.characters, r.received.moves,
                       r.received.buttons, r.received.wheels, r.pointer_x, r.pointer_y, r.text_input ? 1 : 0, r.tool,
                       r.points, r.dialog ? 1 : 0, r.popup ? 1 : 0, r.toast.size());
    // One line each, its control characters escaped.
    for (const auto& line : r.toast) out += "told " + utf8::escape_controls(line) + "\n";
    return out;
}

std::optional<std::filesystem::path> frame_report_path() {
    const char* path = std::getenv("PLENK_FRAME_REPORT");
    // A variable that is set but empty counts as not set.
    if (path == nullptr || *path == '\0') return std::nullopt;
    return std::filesystem::path(path);
}

void write_frame_report(const std::filesystem::path& path, const FrameReport& r) {
    const std::string text = frame_report_text(r);
    const std::filesystem::path temp = path.string() + ".new";
    // Truncating clears what an earlier failed write left behind; a symbolic link under the
    // temporary name makes the open fail.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    // A short write counts as a failure: the rename is skipped and the previous report stays in
    // place.
    const bool whole = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (whole) std::rename(temp.c_str(), path.c_str());
}

}  // namespace plenk

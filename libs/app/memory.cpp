/*
 * Remembers the window's place, size and panel sizes between runs, in one ini text together with
 * Dear ImGui's own window and table settings. `register_window_memory` must run first, with an
 * ImGui context current: it ties a `WindowMemory` to a settings handler, through which loading
 * fills it and saving reads it. Loading passes the stored text through `clean_window_ini`, which
 * keeps only known sections and lines with values in range, before ImGui parses it. `place_window`
 * then fits the remembered numbers to the monitors present now.
 */
#include "app/memory.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <imgui.h>
#include <imgui_internal.h>

#include "core/safe_file.hpp"

namespace plenk {

namespace {

// The pointer returned here is what ImGui hands to `read_line` as the entry; with null it skips
// the lines of that section.
void* read_open(ImGuiContext*, ImGuiSettingsHandler* h, const char* name) {
    return std::strcmp(name, "Window") == 0 ? h->UserData : nullptr;
}

// The `N` numbers of `text` separated by commas, each whole and of its type; none when there is anything else (a
// number out of the type's range, a fraction where a whole number belongs, no number, text after it).
template <class T, std::size_t N>
std::optional<std::array<T, N>> numbers(std::string_view text) {
    // For two ints "10,-5" gives {10, -5}. "10, 5" gives none, since `from_chars` skips no blanks,
    // and so does "10,5.5", where ".5" is left over at the end.
    std::array<T, N> out{};
    for (std::size_t i = 0; i < N; ++i) {
        if (i > 0) {
            if (text.empty() || text.front() != ',') return std::nullopt;
            text.remove_prefix(1);
        }
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out[i]);
        if (ec != std::errc() || end == text.data()) return std::nullopt;
        // `from_chars` reads "inf" and "nan" as valid floating-point numbers, so they have to be
        // turned away separately.
        if constexpr (std::is_floating_point_v<T>) {
            if (!std::isfinite(out[i])) return std::nullopt;
        }
        text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    }
    if (!text.empty()) return std::nullopt;
    return out;
}

// Negative coordinates are legitimate, as a monitor to the left of or above the main one has them.
// Both limits are included.
bool within(int v, int limit) { return v >= -limit && v <= limit; }

std::optional<std::string_view> after(std::string_view line, std::string_view key) {
    if (!line.starts_with(key)) return std::nullopt;
    return line.substr(key.size());
}

// What the window remembers, each value checked: one out of range (or that is no number) is not taken in, and its
// default stays.
void read_line(ImGuiContext*, ImGuiSettingsHandler*, void* entry, const char* text) {
    auto* m = static_cast<WindowMemory*>(entry);
    const std::string_view line = text;
    if (line.starts_with("Pos=")) {
        const auto n = numbers<int, 2>(line.substr(4));
        // Both coordinates must pass or neither is taken, so a position is never half old and half
        // new.
        if (n && within((*n)[0], kMaxWindowCoordinate) && within((*n)[1], kMaxWindowCoordinate))
            m->pos = std::pair((*n)[0], (*n)[1]);
    } else if (line.starts_with("Size=")) {
        const auto n = numbers<int, 2>(line.substr(5));
        if (n && (*n)[0] > 0 && (*n)[1] > 0 && (*n)[0] <= kMaxWindowCoordinate && (*n)[1] <= kMaxWindowCoordinate)
            m->size = std::pair((*n)[0], (*n)[1]);
    } else if (line.starts_with("Panels=")) {
        // Panel sizes differ from the other values: finite numbers out of range are not dropped
        // but brought into range by `clamped`.
        if (const auto n = numbers<float, 3>(line.substr(7))) m->panels = PanelSizes{(*n)[0], (*n)[1], (*n)[2]}.clamped();
    }
}

void write_all(ImGuiContext*, ImGuiSettingsHandler* h, ImGuiTextBuffer* out) {
    const auto* m = static_cast<const WindowMemory*>(h->UserData);
    // The header comes out as "[Quorbel][Window]", which `clean_window_ini` compares literally and
    // whose second part `read_open` expects. Changing one of them means changing all three, or the
    // section is lost on the next load.
    out->appendf("[%s][Window]\n", h->TypeName);
    // Position and size are written only once known, so a missing line reads back as "not
    // remembered"; the panel sizes have values at all times.
    if (m->pos) out->appendf("Pos=%d,%d\n", m->pos->first, m->pos->second);
    if (m->size) out->appendf("Size=%d,%d\n", m->size->first, m->size->second);
    out->appendf("Panels=%g,%g,%g\n", m->panels.left, m->panels.right, m->panels.markups);
    out->append("\n");
}

}  // namespace

WindowPlacement place_window(const WindowMemory& memory, const std::vector<ScreenArea>& work_areas,
                             FrameExtents frame) {
    WindowPlacement out;
    out.size = kWindowSize;
    if (memory.size) {
        out.size = {std::max(memory.size->first, kWindowMinSize.first),
                    std::max(memory.size->second, kWindowMinSize.second)};
    }
    // Without a remembered position this stays empty through to the end, and the choice of place
    // is left to the caller.
    out.pos = memory.pos;
    out.min_size = kWindowMinSize;
    // With no monitor known there is nothing to fit into, so the remembered position goes out
    // unchecked.
    if (work_areas.empty()) return out;

    // The monitor the remembered window lay on most, frame included.
    const ScreenArea* on = &work_areas.front();
    if (memory.pos) {
        // The remembered position is that of the inner area, so the frame is added on every side
        // before comparing with the monitors.
        const ScreenArea was{memory.pos->first - frame.left, memory.pos->second - frame.top,
                             out.size.first + frame.left + frame.right, out.size.second + frame.top + frame.bottom};
        long long best = 0;
        for (const ScreenArea& a : work_areas) {
            // The overlap is the nearer right edge minus the farther left edge. A window from 1800
            // to 2600 shares 120 with a monitor from 0 to 1920 and 680 with one from 1920 to 3840,
            // so at equal heights the second wins.
            const long long w = std::min(was.x + was.w, a.x + a.w) - std::max(was.x, a.x);
            const long long h = std::min(was.y + was.h, a.y + a.h) - std::max(was.y, a.y);
            // Both sides are tested on their own because two negative ones, from a monitor apart
            // in both directions, would multiply to a positive area. On a tie the earlier monitor
            // stays.
            if (w > 0 && h > 0 && w * h > best) {
                best = w * h;
                on = &a;
            }
        }
    }
    // The inner area the window may take on that monitor.
    const int left = on->x + frame.left, top = on->y + frame.top;
    // At least 1 is left even when the frame is larger than the monitor, which keeps the sizes
    // positive and the clamp ranges below valid.
    const int room_w = std::max(1, on->w - frame.left - frame.right);
    const int room_h = std::max(1, on->h - frame.top - frame.bottom);
    out.size = {std::min(out.size.first, room_w), std::min(out.size.second, room_h)};
    // The minimum shrinks along with the room; otherwise it could force the window larger than a
    // small monitor allows.
    out.min_size = {std::min(kWindowMinSize.first, room_w), std::min(kWindowMinSize.second, room_h)};
    if (memory.pos) {
        // The size was already cut to the room, so the upper bound can't fall below the lower one,
        // as `clamp` requires. With left 0, room 1920 and a width of 1200 the limit is 720, and a
        // remembered x of 900 becomes 720.
        out.pos = std::pair(std::clamp(memory.pos->first, left, left + room_w - out.size.first),
                            std::clamp(memory.pos->second, top, top + room_h - out.size.second));
    }
    return out;
}

// The handler keeps a pointer to `memory`, which must therefore outlive the ImGui context. Call it
// once per context, as each call adds another handler.
void register_window_memory(WindowMemory& memory) {
    ImGuiSettingsHandler h;
    h.TypeName = "Quorbel";
    // ImGui finds the handler of a section by this hash, so it must be made from the same text as
    // `TypeName`.
    h.TypeHash = ImHashStr("Quorbel");
    h.ReadOpenFn = read_open;
    h.ReadLineFn = read_line;
    h.WriteAllFn = write_all;
    h.UserData = &memory;
    ImGui::GetCurrentContext()->SettingsHandlers.push_back(h);
}

std::string clean_window_ini(std::string_view text) {
    // The toolkit's sections as its version reads them: a window's place and size, and a table's columns (at most
    // 64 of them).
    constexpr int kMaxColumns = 64;
    // ImGui stores the saved places and sizes of windows in signed 16-bit integers; a larger
    // number would not survive the conversion.
    constexpr int kMaxShort = 32767;
    enum class Section { Skip, Ours, Window, Table };
    Section section = Section::Skip;
    // The column count of the table section being read, against which the index, order and sort
    // values of its lines are checked.
    int columns = 0;
    std::string out;
    out.reserve(text.size());
    const auto keep = [&](std::string_view line) {
        out.append(line);
        out.push_back('\n');
    };
    while (!text.empty()) {
        const std::size_t cut = text.find('\n');
        std::string_view line = text.substr(0, cut);
        text.remove_prefix(cut == std::string_view::npos ? text.size() : cut + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
        if (line.empty()) continue;
        if (line.front() == '[') {
            // Each header starts out as skipped, so the lines after an unknown or malformed one
            // are dropped until a valid header follows.
            section = Section::Skip;
            if (line == "[Quorbel][Window]") {
                section = Section::Ours;
            } else if (line.starts_with("[Window][") && line.back() == ']' && line.size() > 10) {
                // The fixed parts "[Window][" and "]" make 10 characters, so a longer line has at
                // least one character of name.
                section = Section::Window;
            } else if (auto rest = after(line, "[Table][0x"); rest && rest->ends_with("]")) {
                // "[Table][0x" id in hexadecimal digits "," columns "]"
                const std::string_view inner = rest->substr(0, rest->size() - 1);
                const std::size_t comma = inner.find(',');
                std::uint32_t id = 0;
                const std::string_view hex = inner.substr(0, comma);
                // The id is parsed just to prove that it is hexadecimal to its last digit and fits
                // 32 bits. "[Table][0x1A2B3C4D,13]" passes and sets 13 columns.
                const auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), id, 16);
                if (comma != std::string_view::npos && ec == std::errc() && end == hex.data() + hex.size() &&
                    !hex.empty() && hex.size() <= 8) {
                    const auto count = numbers<int, 1>(inner.substr(comma + 1));
                    if (count && (*count)[0] >= 1 && (*count)[0] <= kMaxColumns) {
                        section = Section::Table;
                        columns = (*count)[0];
                    }
                }
            }
            if (section != Section::Skip) keep(line);
            continue;
        }
        switch (section) {
        case Section::Skip: break;
        case Section::Ours: keep(line); break;  // checked as it is read
        case Section::Window:
            if (line.starts_with("Pos=")) {
                const auto n = numbers<int, 2>(line.substr(4));
                if (n && within((*n)[0], kMaxShort) && within((*n)[1], kMaxShort)) keep(line);
            } else if (line.starts_with("Size=")) {
                const auto n = numbers<int, 2>(line.substr(5));
                if (n && (*n)[0] > 0 && (*n)[1] > 0 && (*n)[0] <= kMaxShort && (*n)[1] <= kMaxShort) keep(line);
            } else if (line == "Collapsed=0" || line == "Collapsed=1") {
                keep(line);
            }
            break;
        case Section::Table:
            if (line.starts_with("RefScale=")) {
                const auto n = numbers<float, 1>(line.substr(9));
                if (n && (*n)[0] > 0 && (*n)[0] <= 100) keep(line);
            } else if (line.starts_with("Column ")) {
                // "Column" index, then fields of the column, each "Name=value", in any order: written back in the
                // order the toolkit reads them, a line with any field out of range left out whole.
                std::string_view rest = line.substr(7);
                // Returns the next word and moves past it, skipping any run of blanks before it.
                // An empty word means the end of the line, which is what ends the loop over the
                // fields.
                const auto word = [&] {
                    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
                    const std::size_t end = std::min(rest.find(' '), rest.size());
                    const std::string_view w = rest.substr(0, end);
                    rest.remove_prefix(end);
                    return w;
                };
                const auto index = numbers<int, 1>(word());
                // The `break` leaves the switch, so the line is dropped while the section goes on.
                if (!index || (*index)[0] < 0 || (*index)[0] >= columns) break;
                std::optional<int> width, visible, order, sort;
                std::optional<float> weight;
                char direction = 'v';
                bool good = true;
                for (std::string_view field = word(); good && !field.empty(); field = word()) {
                    const std::size_t eq = field.find('=');
                    const std::string_view name = field.substr(0, eq);
                    // A field without "=" gets an empty value, which fails the check of every name
                    // except UserID, whose value is not looked at.
                    const std::string_view value = eq == std::string_view::npos ? std::string_view() : field.substr(eq + 1);
                    if (name == "UserID") {
                        // Not needed to lay the table out again: left out.
                    } else if (name == "Width") {
                        const auto n = numbers<int, 1>(value);
                        good = n && (*n)[0] >= 0 && (*n)[0] <= kMaxShort;
                        if (good) width = (*n)[0];
                    } else if (name == "Weight") {
                        const auto n = numbers<float, 1>(value);
                        good = n && (*n)[0] > 0 && (*n)[0] <= 1000;
                        if (good) weight = (*n)[0];
                    } else if (name == "Visible") {
                        good = value == "0" || value == "1";
                        if (good) visible = value == "1";
                    } else if (name == "Order") {
                        const auto n = numbers<int, 1>(value);
                        good = n && (*n)[0] >= 0 && (*n)[0] < columns;
                        if (good) order = (*n)[0];
                    } else if (name == "Sort") {
                        // The value is a number followed by one direction mark: "2^" gives column
                        // 2 and '^'. At least two characters are needed so that a digit can stand
                        // before the mark.
                        good = value.size() >= 2 && (value.back() == 'v' || value.back() == '^');
                        const auto n = good ? numbers<int, 1>(value.substr(0, value.size() - 1)) : std::nullopt;
                        good = n && (*n)[0] >= 0 && (*n)[0] < columns;
                        if (good) {
                            sort = (*n)[0];
                            direction = value.back();
                        }
                    } else {
                        good = false;
                    }
                }
                // Width and weight exclude each other, since ImGui saves a width for a fixed
                // column and a weight for a stretching one.
                if (!good || (width && weight)) break;
                // The line is built anew from the checked values: "Column 1 Order=2 Width=90"
                // becomes "Column 1 Width=90 Order=2".
                std::string clean = "Column " + std::to_string((*index)[0]);
                if (width) clean += " Width=" + std::to_string(*width);
                if (weight) {
                    // The weight is at most 1000, so the longest text, " Weight=1000.0000", has 17
                    // characters and fits.
                    char buf[32];
                    std::snprintf(buf, sizeof buf, " Weight=%.4f", static_cast<double>(*weight));
                    clean += buf;
                }
                if (visible) clean += " Visible=" + std::to_string(*visible);
                if (order) clean += " Order=" + std::to_string(*order);
                if (sort) clean += " Sort=" + std::to_string(*sort) + direction;
                keep(clean);
            }
            break;
        }
    }
    return out;
}

std::filesystem::path window_memory_path(const std::filesystem::path& data_dir) { return data_dir / "window.ini"; }

void load_window_memory(const std::filesystem::path& data_dir) {
    // Far larger than what the window writes: a file that is not what it wrote is not taken in whole.
    constexpr std::size_t kLargest = 1 << 20;
    auto text = safe_file::read_own(window_memory_path(data_dir), kLargest);
    // When either level of the result is empty nothing is loaded, and the defaults stay in force.
    if (!text || !*text) return;
    const std::string clean = clean_window_ini(**text);
    // This is where `read_line` gets called for the window's own section. ImGui parses a copy of
    // the text, so `clean` may go out of scope afterwards.
    ImGui::LoadIniSettingsFromMemory(clean.data(), clean.size());
}

void save_window_memory(const std::filesystem::path& data_dir) {
    std::size_t size = 0;
    // Collecting the text calls `write_all` too. The buffer belongs to ImGui and holds until it
    // next collects settings, so it is written out at once and not freed here.
    const char* text = ImGui::SaveIniSettingsToMemory(&size);
    // ImGui raises this flag to ask the application to save and leaves lowering it to the
    // application; left set, it would keep asking.
    ImGui::GetIO().WantSaveIniSettings = false;
    (void)safe_file::write_own(window_memory_path(data_dir), "ini.tmp", std::string_view(text, size));
}

}  // namespace plenk

// Page tools of the active drawing, merge and split, and their dialogs. The file work runs as page work off
// the UI thread; the window is read-only until its outcome has been applied.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <imgui.h>
#include <imgui_stdlib.h>

#include "app/app.hpp"
#include "app/dialog_ui.hpp"
#include "app/icons.hpp"
#include "app/page_files.hpp"
#include "app/widgets.hpp"
#include "core/drawing_lock.hpp"
#include "core/normalize.hpp"
#include "core/pages.hpp"
#include "core/safe_file.hpp"
#include "core/sidecar.hpp"
#include "core/sidecar_sync.hpp"
#include "core/utf8.hpp"
#include "pdf/ops.hpp"

namespace plenk {

namespace fs = std::filesystem;

namespace {

std::string file_text(const fs::path& p) { return utf8::encode(utf8::decode(p.filename().string())); }

// Whether two paths name one file: the same spelling component by component, or the same file on disk.
bool same_path(const fs::path& a, const fs::path& b) { return a == b || safe_file::same_file(a, b); }

PageWork::Finish toast_error(std::string text) {
    return [text = std::move(text)](VavivirEra& era) {
        if (!text.empty()) era.toast(text, true);
    };
}

}  // namespace

std::string extract_default_name(const fs::path& pdf, const std::vector<std::uint32_t>& pages) {
    const std::string name = utf8::encode(utf8::decode(pdf.stem().string()));
    if (pages.size() == 1) return fmt::format("{} p{}.pdf", name, pages.front());
    return name + " extract.pdf";
}

std::vector<std::uint32_t> move_order(std::uint32_t count, std::uint32_t from, std::uint32_t to) {
    std::vector<std::uint32_t> order;
    for (std::uint32_t p = 1; p <= count; ++p) {
        if (p != from) order.push_back(p);
    }
    const std::size_t at = to == 0 ? order.size() : std::min<std::size_t>(to - 1, order.size());
    order.insert(order.begin() + static_cast<std::ptrdiff_t>(at), from);
    return order;
}

std::expected<std::vector<std::pair<std::uint32_t, std::uint32_t>>, std::string> split_ranges(std::string_view text,
                                                                                             std::uint32_t count) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(',', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view entry = utf8::trim_spaces(text.substr(start, end - start));
        start = end + 1;
        if (entry.empty()) continue;
        auto pages = pages::parse_page_ranges(entry, count);
        if (!pages) return std::unexpected(pages.error());
        if (pages->empty()) continue;
        const auto [lo, hi] = std::minmax_element(pages->begin(), pages->end());
        out.emplace_back(*lo, *hi);
    }
    if (out.empty()) return std::unexpected(std::string("Type at least one range"));
    return out;
}

void VavivirEra::start_page_work(std::string label, std::function<PageWork::Finish()> work) {
    close_page_dialog_ = false;
    // Files found at a drawing's names and left alone (a colleague's journal, the revision a page edit finished here
    // replaced) are told when the work is over, each as a warning.
    auto telling = [work = std::move(work)]() -> PageWork::Finish {
        std::vector<std::string> left_alone;
        PageWork::Finish finish;
        {
            const sidecar::LockWaitNotice notice(sidecar::LockWaitNotice::Hooks{
                nullptr, nullptr, [&left_alone](const std::string& message) {
                    if (std::find(left_alone.begin(), left_alone.end(), message) == left_alone.end())
                        left_alone.push_back(message);
                }});
            finish = work();
        }
        if (left_alone.empty()) return finish;
        return [finish = std::move(finish), left_alone = std::move(left_alone)](VavivirEra& era) {
            // Told with what the work itself says, which goes first.
            era.toast_slot.reset();
            if (finish) finish(era);
            std::string text = era.toast_slot ? era.toast_slot->text : std::string();
            for (const auto& message : left_alone) text += (text.empty() ? "" : "; ") + message;
            era.toast(std::move(text), true);
        };
    };
    page_work_.start(std::move(label), std::move(telling), services_.wake, services_.now());
}

void VavivirEra::poll_page_work(FrameIO& io) {
    if (auto finish = page_work_.take()) {
        (*finish)(*this);
        return;
    }
    // The busy state animates; the work's end wakes the window anyway.
    if (page_work_.busy()) io.request_repaint_after(std::chrono::milliseconds(100));
}

void VavivirEra::page_work_ui(FrameIO& io) {
    (void)io;
    // While a dialog is open it shows the work itself.
    if (!page_work_.busy() || dialog) {
        if (ImGui::IsPopupOpen("page-work") && ImGui::BeginPopupModal("page-work")) {
            ImGui::CloseCurrentPopup();
            ImGui::EndPopup();
        }
        return;
    }
    if (!ImGui::IsPopupOpen("page-work")) ImGui::OpenPopup("page-work");
    ImGuiViewport* vp = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(vp->GetCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(18, 18));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 8);
    if (ImGui::BeginPopupModal("page-work", nullptr,
                               ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_AlwaysAutoResize |
                                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoMove)) {
        const Palette& p = palette();
        const auto secs = std::chrono::duration<double>(services_.now() - page_work_.since()).count();
        const int dots = static_cast<int>(std::fmod(secs * 3, 4));
        ImGui::PushStyleColor(ImGuiCol_Text, dialog_ui::vec(p.text));
        ImGui::TextUnformatted(page_work_.label().c_str());
        ImGui::PopStyleColor();
        dialog_ui::muted(p, ("The drawing can't be changed until this is done" + std::string(dots, '.')).c_str());
        ImGui::EndPopup();
    }
    ImGui::PopStyleVar(2);
}

void VavivirEra::page_action(PageAction action) {
    if (page_work_.busy()) return;
    // Every page tool but Merge works on the active drawing: none on one whose PDF could not be opened.
    if (!usable_doc() && !std::holds_alternative<page_action::Merge>(action)) return;
    if (auto* e = std::get_if<page_action::Extract>(&action)) return extract_pages(e->pages);
    if (std::holds_alternative<page_action::Split>(action)) {
        close_page_dialog_ = false;
        dialog = dialog::Split{};
        return;
    }
    if (std::holds_alternative<page_action::Merge>(action)) {
        close_page_dialog_ = false;
        dialog::Merge m;
        if (OpenDoc* tab = usable_doc()) m.files.push_back(tab->path);
        dialog = std::move(m);
        return;
    }
    if (!page_tools_confirmed) {
        dialog = dialog::ConfirmPageTool{std::move(action)};
        return;
    }
    edit_pages(action);
}

void VavivirEra::continue_page_tool(const PageAction& action) {
    page_tools_confirmed = true;
    page_action(action);
}

void VavivirEra::edit_pages(const PageAction& action) {
    OpenDoc* tab = active_doc();
    if (!tab) return;
    std::optional<PageEdit> edit;
    std::string label = "Changing pages\u2026";
    if (const auto* r = std::get_if<page_action::Rotate>(&action)) {
        edit = PageEdit::Rotate{r->turns, r->pages};
        label = "Rotating pages\u2026";
    } else if (const auto* d = std::get_if<page_action::Delete>(&action)) {
        edit = PageEdit::Delete{d->pages};
        label = "Deleting pages\u2026";
    } else if (const auto* b = std::get_if<page_action::InsertBlank>(&action)) {
        const auto [w, h] = tab->page_size(tab->page);
        edit = PageEdit::InsertBlank{b->at, static_cast<float>(w), static_cast<float>(h)};
        label = "Inserting a blank page\u2026";
    } else if (const auto* f = std::get_if<page_action::InsertFrom>(&action)) {
        const auto chosen = platform::open_files_dialog("Insert pages from a PDF", {"PDF", {"pdf"}}, false);
        if (chosen.empty()) return;
        edit = PageEdit::InsertFrom{f->at, chosen.front()};
        label = "Inserting pages\u2026";
    } else if (const auto* m = std::get_if<page_action::Move>(&action)) {
        edit = PageEdit::Reorder{move_order(tab->page_count(), m->from, m->to)};
        label = "Moving the page\u2026";
    }
    if (!edit) return;
    // Whatever autosave still has to write goes first (merged with what other programs wrote), so that the page
    // tool changes the takeoff as it is on disk; the window takes no edits until the work is over. Both wait for
    // the drawing's lock on the page tool's thread, never on the window's.
    start_page_work(std::move(label), [pdf = tab->path, doc = tab->doc, edit = std::move(*edit)]() -> PageWork::Finish {
        (void)sidecar::save_shared(*doc, pdf);
        // From reading the takeoff to writing both files nobody else writes the drawing. The one-time backup is of
        // the revision edited, made when the edit goes in.
        auto lock = sidecar::lock_drawing(pdf, sidecar::LockMode::Exclusive);
        if (!lock) return toast_error(lock.error().text());
        auto data = sidecar::load(*lock);
        // A failed edit leaves no lock file of its own behind.
        if (!data) {
            lock->unused();
            return toast_error(data.error().text());
        }
        std::string left_out;
        auto status = ops::edit_in_place(*lock, *data, edit, ops::Backup::Once, &left_out);
        if (!status) {
            lock->unused();
            const auto* message = std::get_if<PdfError::Message>(&status.error().value);
            if (message && !message->backup_error.empty())
                return toast_error("Couldn't back up the PDF: " + message->backup_error);
            return toast_error(status.error().message());
        }
        // Records left out (on pages a PDF lacks), and pages holding records kept there on a guess, are told as a
        // warning.
        const bool warn = !left_out.empty() || !ops::guessed_note(pdf, *data).empty();
        return [pdf, status = *status, warn](VavivirEra& era) {
            for (auto& t : era.docs) {
                if (t.path != pdf) continue;
                // The new PDF and its takeoff come in as any other program's page edit does.
                t.follow_disk(true);
                t.picked.clear();
            }
            era.toast(status, warn);
        };
    });
}

void VavivirEra::extract_pages(const std::vector<std::uint32_t>& pages) {
    OpenDoc* tab = active_doc();
    if (!tab) return;
    const auto target =
        platform::save_file_dialog("Extract pages", extract_default_name(tab->path, pages), {"PDF", {"pdf"}});
    if (!target) return;
    TakeoffData data = tab->doc->lock()->data;
    start_page_work("Extracting pages\u2026", [pdf = tab->path, data = std::move(data), pages, target = *target]()
                                                  -> PageWork::Finish {
        std::vector<std::string> notes;
        if (auto r = ops::extract(pdf, data, pages, target, &notes); !r) return toast_error(r.error().message());
        // Pages holding items kept in their place on a guess are named, as a warning.
        std::string text = fmt::format("Extracted {} page(s) to {}", pages.size(), file_text(target));
        for (const auto& line : notes) text += "; " + line;
        return [text = std::move(text), warn = !notes.empty()](VavivirEra& era) { era.toast(text, warn); };
    });
}

std::optional<std::string> VavivirEra::run_merge(const std::vector<fs::path>& files) {
    if (page_work_.busy() || files.size() < 2) return std::nullopt;
    const auto chosen = platform::save_file_dialog("Merge PDFs", "Merged.pdf", {"PDF", {"pdf"}});
    if (!chosen) return std::nullopt;
    const fs::path target = *chosen;
    // The merged PDF must not replace one of its inputs or a drawing open here: that drawing's takeoff would
    // be lost, and its tab would write its takeoff over the merged one.
    for (const auto& f : files) {
        if (same_path(target, f)) {
            return "Can't merge into " + file_text(target) + ": it is one of the PDFs being merged";
        }
    }
    for (const auto& t : docs) {
        if (same_path(target, t.path)) {
            return "Can't merge into " + file_text(target) + ": it is open in a tab. Close it or choose another name";
        }
    }
    if (auto ok = safe_file::check_outputs(ops::with_takeoffs({target}), ops::with_takeoffs(files)); !ok) {
        return ok.error();
    }
    // The takeoffs of open drawings are taken as they are now, unsaved changes included.
    std::vector<std::optional<TakeoffData>> open_takeoffs;
    for (const auto& f : files) {
        std::optional<TakeoffData> t;
        for (const auto& tab : docs) {
            if (same_path(f, tab.path)) {
                t = tab.doc->lock()->data;
                break;
            }
        }
        open_takeoffs.push_back(std::move(t));
    }
    start_page_work("Merging PDFs\u2026", [files, target, open_takeoffs = std::move(open_takeoffs)]() mutable
                                              -> PageWork::Finish {
        auto fail = [](std::string text) -> PageWork::Finish {
            return [text = std::move(text)](VavivirEra& era) {
                if (auto* m = era.dialog ? std::get_if<dialog::Merge>(&*era.dialog) : nullptr) {
                    m->error = text;
                } else {
                    era.toast(text, true);
                }
            };
        };
        std::vector<std::pair<fs::path, sidecar::LockMode>> wanted{{target, sidecar::LockMode::Output}};
        for (const auto& f : files) wanted.emplace_back(f, sidecar::LockMode::Shared);
        auto locks = sidecar::lock_drawings(wanted);
        if (!locks) return fail(locks.error().text());
        // Every closed input's takeoff is read before anything is written: one that can't be read stops the
        // merge rather than leaving its items out.
        std::vector<TakeoffData> takeoffs;
        std::vector<std::string> placed;
        for (std::size_t i = 0; i < files.size(); ++i) {
            if (open_takeoffs[i]) {
                takeoffs.push_back(std::move(*open_takeoffs[i]));
                continue;
            }
            auto t = ops::load_placed(files[i], placed);
            if (!t) return fail(sidecar::sidecar_path(files[i]).string() + ": " + t.error().text());
            // As an open drawing's is: repaired, so that records that shared an id go with their takeoff items.
            normalize::normalize(*t);
            takeoffs.push_back(std::move(*t));
        }
        std::optional<safe_file::AtomicFile> staged;
        tools::Target into(target, &staged);
        into.record = &*locks->front();
        auto starts = tools::merge(files, into);
        if (!starts) return fail(starts.error().message());
        if (!staged) return fail(file_text(target) + " was not written; nothing was written");
        // Each input's records go onto the pages its PDF took; those on pages it lacks are left out and told.
        auto total = ops::staged_page_count(*staged);
        if (!total) return fail(total.error().message());
        auto merged = ops::merged_takeoff(files, std::move(takeoffs), *starts, *total);
        // No more open than the merged PDF, nor than any takeoff file it comes from.
        safe_file::Openness like = safe_file::kAnyMode;
        for (const auto& f : files) like &= sidecar::takeoff_mode(f);
        if (struct stat st {}; staged && ::fstat(staged->fd(), &st) == 0) like &= static_cast<unsigned>(st.st_mode);
        auto sheet = sidecar::stage(sidecar::sidecar_path(target), merged.takeoff, like, &*locks->front());
        if (!sheet) return fail(sheet.error().text());
        if (auto r = sidecar::commit_pair(*locks->front(), staged ? &*staged : nullptr, &*sheet); !r) {
            return fail(r.error().text());
        }
        // Pages of the merged PDF holding items kept in their place on a guess are named, as a warning.
        std::string guessed = ops::guessed_note(target, merged.takeoff);
        return [target, left_out = std::move(merged.left_out), placed = std::move(placed),
                guessed = std::move(guessed)](VavivirEra& era) {
            era.close_page_dialog_ = true;
            era.open(target);
            std::string text = fmt::format("Merged into {}", file_text(target));
            if (!left_out.empty()) text += fmt::format("; left out: {}", fmt::join(left_out, "; "));
            if (!guessed.empty()) text += "; " + guessed;
            if (!left_out.empty() || !guessed.empty()) era.toast(std::move(text), true);
            for (const auto& line : placed) era.toast(line, true);
        };
    });
    return std::nullopt;
}

std::optional<std::string> VavivirEra::run_split(int mode, std::uint32_t per_file, const std::string& ranges) {
    OpenDoc* tab = active_doc();
    if (!tab) return "No document";
    if (page_work_.busy()) return std::nullopt;
    std::optional<SplitMode> how;
    if (mode == 0) {
        how = SplitMode::Every{per_file};
    } else if (mode == 1) {
        auto r = split_ranges(ranges, tab->page_count());
        if (!r) return r.error();
        how = SplitMode::Ranges{std::move(*r)};
    } else {
        how = SplitMode::Bookmarks{};
    }
    const auto folder = platform::folder_dialog("Folder for the split files");
    if (!folder) return std::nullopt;
    TakeoffData data = tab->doc->lock()->data;
    start_page_work("Splitting the PDF\u2026", [pdf = tab->path, data = std::move(data), how = std::move(*how),
                                                folder = *folder]() -> PageWork::Finish {
        std::string left_out;
        std::vector<std::string> notes;
        auto parts = ops::split(pdf, data, how, folder, &left_out, &notes);
        if (!parts) {
            return [text = parts.error().message()](VavivirEra& era) {
                if (auto* s = era.dialog ? std::get_if<dialog::Split>(&*era.dialog) : nullptr) {
                    s->error = text;
                } else {
                    era.toast(text, true);
                }
            };
        }
        // Parts holding items kept in their place on a guess are named, as a warning.
        return [n = parts->size(), folder, left_out = std::move(left_out), notes = std::move(notes)](VavivirEra& era) {
            era.close_page_dialog_ = true;
            std::string text = fmt::format("Wrote {} files", n);
            if (!left_out.empty()) text += "; left out: " + left_out;
            for (const auto& line : notes) text += "; " + line;
            era.toast(std::move(text), !left_out.empty() || !notes.empty());
            if (era.services_.launch) (void)era.services_.launch(folder.string());
        };
    });
    return std::nullopt;
}

bool VavivirEra::page_dialog(Dialog& current, bool& keep_open) {
    using namespace dialog_ui;
    const Palette& p = palette();
    const bool busy = page_work_.busy();
    // The split or merge this dialog started has succeeded.
    if (close_page_dialog_ && !busy &&
        (std::holds_alternative<dialog::Split>(current) || std::holds_alternative<dialog::Merge>(current))) {
        close_page_dialog_ = false;
        keep_open = false;
        return true;
    }
    auto error_line = [&](const std::optional<std::string>& error) {
        if (busy) {
            muted(p, page_work_.label().c_str());
        } else if (error) {
            ImGui::PushStyleColor(ImGuiCol_Text, vec(p.danger));
            ImGui::TextWrapped("%s", error->c_str());
            ImGui::PopStyleColor();
        }
        ImGui::Dummy(ImVec2(0, 8));
    };

    if (auto* d = std::get_if<dialog::Split>(&current)) {
        const char* modes[] = {"Every N pages", "Page ranges", "By bookmarks"};
        for (int i = 0; i < 3; ++i) {
            if (i > 0) ImGui::SameLine();
            if (ImGui::Selectable(modes[i], d->mode == i, 0, ImGui::CalcTextSize(modes[i]))) d->mode = i;
        }
        ImGui::Dummy(ImVec2(0, 6));
        if (d->mode == 0) {
            ImGui::AlignTextToFramePadding();
            ImGui::TextUnformatted("Pages per file");
            ImGui::SameLine();
            int n = static_cast<int>(d->per_file);
            ImGui::SetNextItemWidth(120);
            if (ImGui::DragInt("##per-file", &n, 1, 1, 10000)) d->per_file = static_cast<std::uint32_t>(std::clamp(n, 1, 10000));
        } else if (d->mode == 1) {
            ImGui::SetNextItemWidth(260);
            ImGui::InputTextWithHint("##ranges", "e.g. 1-12, 13-40, 41-", &d->ranges);
        } else {
            widgets::hint(p, "One file per top-level bookmark, named after it.");
        }
        error_line(d->error);
        ImGui::BeginDisabled(busy);
        const bool split = widgets::primary_button(p, "Choose folder and split").clicked;
        remember_click("Choose folder and split");
        if (split) d->error = run_split(d->mode, d->per_file, d->ranges);
        ImGui::SameLine();
        if (secondary_button(p, "Cancel")) keep_open = false;
        ImGui::EndDisabled();
        return true;
    }

    if (auto* d = std::get_if<dialog::Merge>(&current)) {
        widgets::hint(p, "Files are combined in this order. Takeoffs saved next to each file are merged too.");
        std::optional<std::size_t> remove, down, up;
        // The list scrolls; Add, Merge and Cancel stay below it. Room for the Add row and the message line.
        begin_scrolling("merge-files", 120);
        for (std::size_t i = 0; i < d->files.size(); ++i) {
            ImGui::PushID(static_cast<int>(i));
            ImGui::PushStyleColor(ImGuiCol_Text, vec(p.faint));
            ImGui::AlignTextToFramePadding();
            ImGui::Text("%zu.", i + 1);
            ImGui::PopStyleColor();
            ImGui::SameLine();
            const float right = ImGui::GetWindowContentRegionMax().x;
            const float b = ImGui::GetFrameHeight();
            // A long name is cut short of the buttons.
            const float room = right - 3 * b - 8 - ImGui::GetStyle().ItemSpacing.x - ImGui::GetCursorPosX();
            ImGui::TextUnformatted(
                widgets::ellipsized(ImGui::GetFont(), ImGui::GetFontSize(), file_text(d->files[i]), room).c_str());
            ImGui::PushFont(theme::font(theme::Family::Icons, 13));
            ImGui::SameLine(right - b);
            if (ImGui::Button(icons::x, ImVec2(b, b))) remove = i;
            if (i + 1 < d->files.size()) {
                ImGui::SameLine(right - 2 * b - 4);
                if (ImGui::Button(icons::arrow_down, ImVec2(b, b))) down = i;
            }
            if (i > 0) {
                ImGui::SameLine(right - 3 * b - 8);
                if (ImGui::Button(icons::arrow_up, ImVec2(b, b))) up = i;
            }
            ImGui::PopFont();
            ImGui::PopID();
        }
        end_scrolling("merge-files");
        if (!busy) {
            if (remove) {
                d->files.erase(d->files.begin() + static_cast<std::ptrdiff_t>(*remove));
            } else if (down && *down + 1 < d->files.size()) {
                std::swap(d->files[*down], d->files[*down + 1]);
            } else if (up && *up > 0 && *up < d->files.size()) {
                std::swap(d->files[*up], d->files[*up - 1]);
            }
        }
        ImGui::BeginDisabled(busy);
        if (ImGui::Button((std::string(icons::plus) + "  Add PDFs\u2026").c_str())) {
            for (auto& f : platform::open_files_dialog("Add PDFs", {"PDF", {"pdf"}}, true)) d->files.push_back(f);
        }
        ImGui::EndDisabled();
        error_line(d->error);
        ImGui::BeginDisabled(busy || d->files.size() < 2);
        if (widgets::primary_button(p, "Merge and open").clicked) d->error = run_merge(d->files);
        ImGui::EndDisabled();
        ImGui::SameLine();
        ImGui::BeginDisabled(busy);
        if (secondary_button(p, "Cancel")) keep_open = false;
        ImGui::EndDisabled();
        return true;
    }

    if (auto* d = std::get_if<dialog::ConfirmPageTool>(&current)) {
        muted(p, "Page tools rewrite the PDF file itself. Your takeoff follows the pages (deleted pages drop their "
                 "markups, rotated pages turn theirs).");
        muted(p, "A backup of the original is kept next to it the first time.");
        ImGui::Dummy(ImVec2(0, 8));
        if (widgets::primary_button(p, "Continue").clicked) {
            keep_open = false;
            continue_page_tool(d->action);
        }
        ImGui::SameLine();
        if (secondary_button(p, "Cancel")) keep_open = false;
        return true;
    }
    return false;
}

}  // namespace plenk

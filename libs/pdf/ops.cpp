#include "pdf/ops.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "core/pages.hpp"
#include "core/file_batch.hpp"
#include "core/io_error.hpp"
#include "core/sidecar.hpp"

namespace plenk::ops {

namespace fs = std::filesystem;

namespace {

std::error_code last_os_error() { return {errno, std::system_category()}; }

// Copies `from` into a new file `to` and flushes it to the disk.
std::expected<void, std::error_code> copy_synced(const fs::path& from, const fs::path& to) {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return std::unexpected(last_os_error());
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out < 0) {
        auto ec = last_os_error();
        ::close(in);
        return std::unexpected(ec);
    }
    std::error_code ec;
    std::vector<char> buf(1 << 16);
    while (!ec) {
        ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ec = last_os_error();
            break;
        }
        if (n == 0) break;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out, buf.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                ec = w < 0 ? last_os_error() : std::make_error_code(std::errc::io_error);
                break;
            }
            done += w;
        }
    }
    if (!ec && ::fdatasync(out) != 0) ec = last_os_error();
    ::close(in);
    ::close(out);
    if (ec) return std::unexpected(ec);
    return {};
}

}  // namespace

fs::path backup_path(const fs::path& pdf) {
    std::string stem = pdf.has_filename() ? pdf.stem().string() : std::string();
    fs::path out = pdf;
    if (pdf.has_filename()) {
        out.replace_filename(fmt::format("{} (original).pdf", stem));
    } else {
        out /= " (original).pdf";
    }
    return out;
}

std::expected<fs::path, std::error_code> backup_once(const fs::path& pdf) {
    const fs::path backup = backup_path(pdf);
    std::error_code ec;
    const auto status = fs::status(backup, ec);
    if (!ec) {
        // Only a file is a backup: a folder or anything else standing under its name must not let the edit go on
        // without one.
        if (fs::is_regular_file(status)) return backup;
        return std::unexpected(std::make_error_code(fs::is_directory(status) ? std::errc::is_a_directory
                                                                             : std::errc::file_exists));
    }
    // Through a temporary sibling, so an interrupted copy never stands as the backup.
    const fs::path tmp = tools::temp_path(backup);
    if (auto r = copy_synced(pdf, tmp); !r) {
        ::unlink(tmp.c_str());
        return std::unexpected(r.error());
    }
    if (::rename(tmp.c_str(), backup.c_str()) != 0) {
        auto err = last_os_error();
        ::unlink(tmp.c_str());
        return std::unexpected(err);
    }
    return backup;
}

std::expected<std::string, PdfError> edit_in_place(const fs::path& pdf, TakeoffData& takeoff, const PageEdit& edit) {
    auto count = tools::page_count(pdf);
    if (!count) return std::unexpected(count.error());
    const std::uint32_t n = *count;

    if (const auto* e = std::get_if<PageEdit::Delete>(&edit.value)) {
        if (auto r = tools::delete_pages(pdf, e->pages, pdf); !r) return std::unexpected(r.error());
        std::set<std::uint32_t> gone(e->pages.begin(), e->pages.end());
        const auto removed = std::count_if(gone.begin(), gone.end(), [n](std::uint32_t p) { return p >= 1 && p <= n; });
        pages::remap_pages(takeoff, pages::delete_map(n, gone));
        return fmt::format("Deleted {} page(s)", removed);
    }
    if (const auto* e = std::get_if<PageEdit::Rotate>(&edit.value)) {
        if (auto r = tools::rotate_pages(pdf, e->pages, e->turns, pdf); !r) return std::unexpected(r.error());
        for (auto p : e->pages) pages::rotate_page_items(takeoff, p, static_cast<std::uint32_t>(e->turns));
        return fmt::format("Rotated {} page(s)", e->pages.size());
    }
    if (const auto* e = std::get_if<PageEdit::InsertBlank>(&edit.value)) {
        if (auto r = tools::insert_blank(pdf, e->at, 1, pdf, e->width, e->height); !r) {
            return std::unexpected(r.error());
        }
        pages::remap_pages(takeoff, pages::Shift{e->at, 1});
        return std::string("Inserted a blank page");
    }
    if (const auto* e = std::get_if<PageEdit::InsertFrom>(&edit.value)) {
        auto inserted = tools::insert_from(pdf, e->at, e->source, pdf);
        if (!inserted) return std::unexpected(inserted.error());
        pages::remap_pages(takeoff, pages::Shift{e->at, *inserted});
        auto other = sidecar::load(e->source);
        const std::uint32_t offset = std::clamp<std::uint32_t>(e->at, 1, n + 1) - 1;
        if (other) pages::append_takeoff(takeoff, *other, offset);
        return fmt::format("Inserted {} page(s)", *inserted);
    }
    const auto& e = std::get<PageEdit::Reorder>(edit.value);
    if (auto r = tools::reorder_pages(pdf, e.order, pdf); !r) return std::unexpected(r.error());
    pages::remap_pages(takeoff, pages::reorder_map(e.order));
    return std::string("Reordered pages");
}

TakeoffData load(const fs::path& pdf) {
    auto data = sidecar::load(pdf);
    if (!data) return TakeoffData{};
    return std::move(*data);
}

std::expected<void, PdfError> save(const fs::path& pdf, const TakeoffData& takeoff) {
    if (auto r = sidecar::save(pdf, takeoff); !r) return std::unexpected(PdfError::Message{r.error().text()});
    return {};
}

std::expected<std::vector<SplitPart>, PdfError> split(const fs::path& pdf, const TakeoffData& takeoff,
                                                      const SplitMode& mode, const fs::path& folder) {
    auto parts = tools::split(pdf, mode, folder);
    if (!parts) return std::unexpected(parts.error());
    // The takeoff files are saved together: each one's data synced before its rename, the folder synced once.
    FileBatch batch;
    for (const auto& part : *parts) {
        TakeoffData copy = takeoff;
        pages::remap_pages(copy, pages::Range{part.first, part.last});
        if (auto r = sidecar::save_into(batch, sidecar::sidecar_path(part.path), copy); !r) {
            (void)batch.finish();
            return std::unexpected(PdfError::Message{r.error().text()});
        }
    }
    if (auto r = batch.finish(); !r) return std::unexpected(PdfError::Message{io_error_text(r.error())});
    return parts;
}

std::expected<void, PdfError> extract(const fs::path& pdf, const TakeoffData& takeoff,
                                      const std::vector<std::uint32_t>& pages, const fs::path& target) {
    if (auto r = tools::extract_pages(pdf, pages, target); !r) return std::unexpected(r.error());
    TakeoffData copy = takeoff;
    pages::remap_pages(copy, pages::reorder_map(pages));
    return save(target, copy);
}

std::expected<void, PdfError> merge(const std::vector<fs::path>& inputs, const fs::path& target) {
    auto starts = tools::merge(inputs, target);
    if (!starts) return std::unexpected(starts.error());
    TakeoffData merged{};
    for (std::size_t i = 0; i < std::min(inputs.size(), starts->size()); ++i) {
        pages::append_takeoff(merged, load(inputs[i]), (*starts)[i] - 1);
    }
    return save(target, merged);
}

}  // namespace plenk::ops

/*
 * Builds PDF files in memory as strings, for tests to parse. Object bodies are kept by number in a
 * map, so an object may refer to another that is set later; only when the file is laid out are
 * byte offsets measured and the page tree written from the page numbers gathered so far. A
 * separate function produces the tail that an incremental update adds to such a file.
 */
#pragma once
// A small writer of test PDFs: objects are added by number, pages get their content and boxes, and `finish`
// lays out the page tree, the catalog and a correct cross-reference table.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace plenk::testing {

struct PageSpec {
    double width = 612;
    double height = 792;
    std::string content;        // the content stream
    std::string resources;      // the body of the /Resources dictionary
    int rotate = 0;
    std::optional<std::string> crop;  // e.g. "[50 100 350 500]"
    std::optional<std::string> media;  // in place of [0 0 width height], e.g. "[-20 10.5 300 400]"
    std::string extra;          // further page dictionary entries, e.g. "/Annots [9 0 R]"
};

class PdfBuilder {
public:
    // The page tree takes number 1 and the catalog 2 up front, so each page can name its parent
    // before the tree itself is written.
    PdfBuilder() {
        pages_ = reserve();
        catalog_ = reserve();
    }

    int reserve() { return next_++; }
    // Setting a number again replaces its body. Numbers should come from `reserve`, since the
    // cross-reference table stops below `next_`.
    void set(int num, std::string body) { objects_[num] = std::move(body); }
    int add(std::string body) {
        int n = reserve();
        set(n, std::move(body));
        return n;
    }
    static std::string stream(const std::string& dict_entries, const std::string& data) {
        // /Length counts the data alone: the newline before `endstream` is outside it, so "abc"
        // gives 3.
        return fmt::format("<< /Length {} {} >>\nstream\n{}\nendstream", data.size(), dict_entries, data);
    }
    int add_stream(const std::string& dict_entries, const std::string& data) {
        return add(stream(dict_entries, data));
    }

    int page(const PageSpec& p) {
        // The content stream is numbered before its page: in a new builder the first page is
        // object 4 and its content object 3.
        int content = add_stream("", p.content);
        int num = reserve();
        const std::string media = p.media ? *p.media : fmt::format("[0 0 {} {}]", p.width, p.height);
        std::string body = fmt::format("<< /Type /Page /Parent {} 0 R /MediaBox {} /Contents {} 0 R "
                                       "/Resources << {} >>",
                                       pages_, media, content, p.resources);
        if (p.rotate) body += fmt::format(" /Rotate {}", p.rotate);
        if (p.crop) body += " /CropBox " + *p.crop;
        body += " " + p.extra + " >>";
        set(num, body);
        page_nums_.push_back(num);
        return num;
    }

    int pages_object() const { return pages_; }
    int catalog_object() const { return catalog_; }

    /// Further catalog entries, e.g. "/PageLabels << ... >>".
    std::string catalog_extra;

    std::string finish() {
        std::string kids;
        for (int n : page_nums_) kids += fmt::format("{} 0 R ", n);
        set(pages_, fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, page_nums_.size()));
        set(catalog_, fmt::format("<< /Type /Catalog /Pages {} 0 R {} >>", pages_, catalog_extra));
        std::string out = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
        std::map<int, std::size_t> offsets;
        for (const auto& [num, body] : objects_) {
            // The offset is taken before the object is appended. The header is 15 bytes long, so
            // object 1 starts at 15 and its entry reads 0000000015.
            offsets[num] = out.size();
            out += fmt::format("{} 0 obj\n{}\nendobj\n", num, body);
        }
        std::size_t xref = out.size();
        out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", next_);
        for (int n = 1; n < next_; ++n) {
            auto it = offsets.find(n);
            // A number reserved but never set still needs an entry, as the table is one unbroken
            // run from 0; it is marked free.
            if (it == offsets.end()) out += "0000000000 65535 f \n";
            else out += fmt::format("{:010} 00000 n \n", it->second);
        }
        out += fmt::format("trailer\n<< /Size {} /Root {} 0 R >>\nstartxref\n{}\n%%EOF\n", next_, catalog_, xref);
        return out;
    }

    void write(const std::filesystem::path& path) {
        // Binary mode keeps newlines from being translated, which would shift the recorded
        // offsets.
        std::ofstream f(path, std::ios::binary);
        f << finish();
    }

private:
    int next_ = 1;
    int pages_;
    int catalog_;
    std::map<int, std::string> objects_;
    std::vector<int> page_nums_;
};

/// An incremental update replacing the given objects of `base` (a file written by PdfBuilder::finish).
inline std::string incremental_update(const std::string& base, const std::map<int, std::string>& objects,
                                      int size, int root) {
    auto sx = base.rfind("startxref");
    // Skips the nine letters of the keyword and its newline; the number parsed ends at the next
    // line break.
    std::size_t prev = std::stoul(base.substr(sx + 10));
    std::string out = "\n";
    std::map<int, std::size_t> offsets;
    for (const auto& [num, body] : objects) {
        // Only the tail is returned, to be appended to `base`, so offsets count from the start of
        // `base`: after 1000 bytes the first object lies at 1001, behind the leading newline.
        offsets[num] = base.size() + out.size();
        out += fmt::format("{} 0 obj\n{}\nendobj\n", num, body);
    }
    std::size_t xref = base.size() + out.size();
    out += "xref\n";
    // Each object gets a subsection of its own, so the replaced numbers need not be consecutive.
    for (const auto& [num, off] : offsets) out += fmt::format("{} 1\n{:010} 00000 n \n", num, off);
    // /Prev leads back to the older table, where objects not replaced here are still found.
    out += fmt::format("trailer\n<< /Size {} /Root {} 0 R /Prev {} >>\nstartxref\n{}\n%%EOF\n", size, root, prev,
                       xref);
    return out;
}

}  // namespace plenk::testing

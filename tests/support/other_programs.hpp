#pragma once
// Another program editing a drawing the way estimators' other tools do: qpdf stamping a sheet or rewriting the
// file, MuPDF reformatting or sanitising every page's content, drawing a revision cloud into a sheet or adding a
// note to it. Each writes a new file from `in` to `out` (which may be the same path only where said); a test skips
// when the program is not installed.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

namespace plenk::testing::other {

namespace fs = std::filesystem;

inline bool installed(const char* program) {
    return std::system(("command -v " + std::string(program) + " >/dev/null 2>&1").c_str()) == 0;
}

inline std::string shell_quoted(const fs::path& p) {
    std::string out = "'";
    for (const char c : p.string()) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

// Runs a shell command; its output is kept in `output` for a failing test to show.
inline bool run(const std::string& command, std::string* output = nullptr) {
    FILE* f = ::popen((command + " 2>&1").c_str(), "r");
    if (f == nullptr) return false;
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    const int status = ::pclose(f);
    if (output != nullptr) *output = command + ":\n" + out;
    // qpdf's status 3: written, with warnings.
    return WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 3);
}

// A one-page PDF of Letter size drawing `content` (its font /S is Helvetica-Bold).
inline void write_page(const fs::path& pdf, const std::string& content) {
    std::string out = "%PDF-1.7\n";
    std::size_t offsets[6] = {};
    auto obj = [&](int n, const std::string& body) {
        offsets[n] = out.size();
        out += std::to_string(n) + " 0 obj\n" + body + "\nendobj\n";
    };
    obj(1, "<</Type /Catalog/Pages 2 0 R>>");
    obj(2, "<</Type /Pages/Kids [3 0 R]/Count 1>>");
    obj(3, "<</Type /Page/Parent 2 0 R/MediaBox [0 0 612 792]/Resources <</Font <</S 5 0 R>>>>/Contents 4 0 R>>");
    obj(4, "<</Length " + std::to_string(content.size()) + ">>\nstream\n" + content + "\nendstream");
    obj(5, "<</Type /Font/Subtype /Type1/BaseFont /Helvetica-Bold>>");
    const std::size_t xref = out.size();
    out += "xref\n0 6\n0000000000 65535 f \n";
    for (int n = 1; n <= 5; ++n) {
        char line[32];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offsets[n]);
        out += line;
    }
    out += "trailer\n<</Size 6/Root 1 0 R>>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    std::ofstream(pdf, std::ios::binary) << out;
}

// A one-page stamp: a red box with "APPROVED" in it.
inline void write_stamp(const fs::path& pdf) {
    write_page(pdf, "1 0 0 RG 3 w 380 30 200 60 re S BT /S 28 Tf 1 0 0 rg 395 48 Td (APPROVED) Tj ET");
}

// A revision block as an office lays it over every sheet of a reissue: a cloud, a revision letter and three lines of
// the revision's notes (some forty words: they add to most of what sums up how a sheet looks).
inline void write_revision_block(const fs::path& pdf) {
    write_page(pdf, "1 0 0 RG 2 w 300 300 m 310 320 330 320 340 300 c 350 320 370 320 380 300 c 370 280 350 280 340 300 c "
                    "330 280 310 280 300 300 c S BT /S 14 Tf 520 60 Td (REV B) Tj ET BT /S 6 Tf 400 120 Td 7 TL "
                    "(REVISIONS: B 2026-01-10 ISSUED FOR CONSTRUCTION PER ADDENDUM 3 WALLS AT GRID C MOVED) Tj T* "
                    "(DOORS 2 AND 7 CHANGED TO PAIRS; SEE DOOR SCHEDULE ON SHEET A-601 FOR HARDWARE SETS) Tj T* "
                    "(CEILING HEIGHTS REVISED IN CORRIDOR; REFLECTED CEILING PLAN UPDATED ACCORDINGLY) Tj ET");
}

// qpdf overlays a stamp onto page `page` (1-based).
inline bool stamp(const fs::path& in, const fs::path& out, int page, std::string* output = nullptr) {
    const fs::path stamp_pdf = out.parent_path() / "stamp-for-overlay.pdf";
    write_stamp(stamp_pdf);
    return run("qpdf " + shell_quoted(in) + " --overlay " + shell_quoted(stamp_pdf) + " --to=" + std::to_string(page) + " -- " +
                   shell_quoted(out),
               output);
}

// Another office puts sheet 3 of a set out of it: another drawing's sheet stands in its place. Nothing tells what
// became of sheet 3, so what was on it is kept at page 3, a guess.
inline bool sheet_3_replaced(const fs::path& in, const fs::path& out, std::string* output = nullptr) {
    const fs::path sheet = out.parent_path() / "other-sheet.pdf";
    write_stamp(sheet);
    return run("qpdf --empty --pages " + shell_quoted(in) + " 1-2 " + shell_quoted(sheet) + " 1 " + shell_quoted(in) +
                   " 4-z -- " + shell_quoted(out),
               output);
}

// MuPDF writes every page's content anew: laid out afresh (`sanitize` false, "mutool clean -c"), or rewritten
// operator by operator with unused resources dropped ("mutool clean -s").
inline bool reformat(const fs::path& in, const fs::path& out, bool sanitize = false, std::string* output = nullptr) {
    return run(std::string("mutool clean ") + (sanitize ? "-s " : "-c ") + shell_quoted(in) + " " + shell_quoted(out), output);
}

// Runs a MuPDF script on `in` with `args`, saving an incremental update to `out`.
inline bool mutool_script(const fs::path& in, const fs::path& out, const std::string& script, const std::string& args,
                          std::string* output = nullptr) {
    const fs::path js = out.parent_path() / "edit-by-another-program.js";
    std::ofstream(js) << script;
    return run("mutool run " + shell_quoted(js) + " " + shell_quoted(in) + " " + shell_quoted(out) + " " + args, output);
}

// A markup tool draws a red revision cloud into the content of page `page` (1-based).
inline bool draw_cloud(const fs::path& in, const fs::path& out, int page, std::string* output = nullptr) {
    const char* script = R"(var doc = new PDFDocument(scriptArgs[0]);
var page = doc.findPage(parseInt(scriptArgs[2]) - 1);
var cloud = "q 1 0 0 RG 2 w 300 300 m 310 320 330 320 340 300 c 350 320 370 320 380 300 c " +
            "370 280 350 280 340 300 c 330 280 310 280 300 300 c S Q\n";
var list = doc.newArray();
var contents = page.get("Contents");
if (contents.isArray()) { for (var i = 0; i < contents.length; ++i) list.push(contents.get(i)); } else { list.push(contents); }
list.push(doc.addStream(cloud, {}));
page.put("Contents", list);
doc.save(scriptArgs[1], "incremental");
)";
    return mutool_script(in, out, script, std::to_string(page), output);
}

// A viewer adds a note (a FreeText annotation reading `text`, with its appearance) to page `page` (1-based).
inline bool add_note(const fs::path& in, const fs::path& out, int page, const std::string& text,
                     std::string* output = nullptr) {
    const char* script = R"(var doc = new PDFDocument(scriptArgs[0]);
var page = doc.loadPage(parseInt(scriptArgs[2]) - 1);
var note = page.createAnnotation("FreeText");
note.setRect([400, 40, 580, 80]);
note.setContents(scriptArgs[3]);
note.update();
doc.save(scriptArgs[1], "incremental");
)";
    return mutool_script(in, out, script, std::to_string(page) + " " + shell_quoted(text), output);
}

// One of the edits above as a value: writes `in` anew as `out`.
using Edit = std::function<bool(const fs::path& in, const fs::path& out, std::string* output)>;

// `first`, then `second` on what it wrote (a file beside `out`).
inline Edit then(Edit first, Edit second) {
    return [=](const fs::path& in, const fs::path& out, std::string* output) {
        const fs::path between = out.parent_path() / "other-between.pdf";
        return first(in, between, output) && second(between, out, output);
    };
}

// `change` (one of the edits of a page above, such as `stamp`) on page `page`.
template <class Change>
Edit on_page(Change change, int page) {
    return [=](const fs::path& in, const fs::path& out, std::string* output) { return change(in, out, page, output); };
}

// qpdf writes the pages `pages` (its page ranges: "1-3,5-z" deletes page 4, "z-1" reverses) as a new file.
inline Edit keep_pages(std::string pages) {
    return [=](const fs::path& in, const fs::path& out, std::string* output) {
        return run("qpdf --empty --pages " + shell_quoted(in) + " " + pages + " -- " + shell_quoted(out), output);
    };
}

// qpdf writes the pages `pages` of a file as a new file that keeps the rest of it, its encryption among it ("qpdf
// in --pages in 12,1-11 -- out"), as a tool that reorders an issued set does.
inline Edit reorder_keeping(std::string pages) {
    return [=](const fs::path& in, const fs::path& out, std::string* output) {
        return run("qpdf " + shell_quoted(in) + " --pages " + shell_quoted(in) + " " + pages + " -- " + shell_quoted(out),
                   output);
    };
}

// qpdf encrypts a file so that it opens without a password (the owner password is "owner"), with `how`: the key's
// length and qpdf's options ("256 --print=none").
inline Edit owner_locked(std::string how) {
    return [=](const fs::path& in, const fs::path& out, std::string* output) {
        return run("qpdf --allow-weak-crypto --encrypt '' owner " + how + " -- " + shell_quoted(in) + " " +
                       shell_quoted(out),
                   output);
    };
}

// MuPDF writes the pages `pages` (its page list: "1-2,4-N" deletes page 3, "N-1" reverses) as a new file.
inline Edit mutool_keep_pages(std::string pages) {
    return [=](const fs::path& in, const fs::path& out, std::string* output) {
        return run("mutool clean " + shell_quoted(in) + " " + shell_quoted(out) + " " + pages, output);
    };
}

// qpdf inserts a sheet of another drawing (the one-page stamp) before page `before` of `in`.
inline Edit insert_page(int before) {
    return [=](const fs::path& in, const fs::path& out, std::string* output) {
        const fs::path sheet = out.parent_path() / "inserted-sheet.pdf";
        write_stamp(sheet);
        const std::string head = before > 1 ? shell_quoted(in) + " 1-" + std::to_string(before - 1) + " " : "";
        return run("qpdf --empty --pages " + head + shell_quoted(sheet) + " 1 " + shell_quoted(in) + " " +
                       std::to_string(before) + "-z -- " + shell_quoted(out),
                   output);
    };
}

// qpdf overlays the stamp onto every page, as an office issuing a set stamps every sheet.
inline Edit stamp_every() {
    return [](const fs::path& in, const fs::path& out, std::string* output) {
        const fs::path stamp_pdf = out.parent_path() / "stamp-for-overlay.pdf";
        write_stamp(stamp_pdf);
        return run("qpdf " + shell_quoted(in) + " --overlay " + shell_quoted(stamp_pdf) + " --to=1-z --from=1 --repeat=1 -- " +
                       shell_quoted(out),
                   output);
    };
}

// qpdf overlays the revision block onto every page: every sheet revised alike.
inline Edit revise_every() {
    return [](const fs::path& in, const fs::path& out, std::string* output) {
        const fs::path block = out.parent_path() / "revision-for-overlay.pdf";
        write_revision_block(block);
        return run("qpdf " + shell_quoted(in) + " --overlay " + shell_quoted(block) + " --to=1-z --from=1 --repeat=1 -- " +
                       shell_quoted(out),
                   output);
    };
}

// MuPDF draws every page of `in` anew into a new file ("mutool convert"): the same text and drawing, in content and
// resources of its own.
inline Edit redrawn() {
    return [](const fs::path& in, const fs::path& out, std::string* output) {
        return run("mutool convert -o " + shell_quoted(out) + " " + shell_quoted(in), output);
    };
}

// `reformat` as an edit.
inline Edit laid_out_anew(bool sanitize) {
    return [=](const fs::path& in, const fs::path& out, std::string* output) { return reformat(in, out, sanitize, output); };
}

// `edit` of the PDF at `pdf` put in its place: renamed over it, or written over it in place (the same file, its
// bytes replaced, as `cp` does).
inline bool put_over(const fs::path& pdf, const Edit& edit, bool in_place = false, std::string* output = nullptr) {
    const fs::path out = pdf.parent_path() / "other-out.pdf";
    if (!edit(pdf, out, output)) return false;
    if (!in_place) {
        fs::rename(out, pdf);
        return true;
    }
    std::string bytes;
    {
        std::ifstream in(out, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    std::ofstream(pdf, std::ios::binary | std::ios::trunc) << bytes;
    fs::remove(out);
    return true;
}

}  // namespace plenk::testing::other

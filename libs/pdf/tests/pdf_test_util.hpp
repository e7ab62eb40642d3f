#pragma once
// Shared helpers of the page-tool tests: fresh temporary folders, fixtures and the outside tools (qpdf, poppler)
// that check what we wrote.

#include "plenk_build_paths.hpp"
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace plenk::testing {

namespace fs = std::filesystem;

inline fs::path fixture(const char* name) { return fs::path(PLENK_FIXTURES_DIR) / name; }

inline std::string quote(const fs::path& p) {
    std::string out = "'";
    for (char c : p.string()) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

struct Run {
    int status = -1;
    std::string out;
};

inline Run run(const std::string& cmd) {
    Run r;
    FILE* f = ::popen((cmd + " 2>&1").c_str(), "r");
    if (!f) return r;
    std::array<char, 4096> buf{};
    std::size_t n = 0;
    while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) r.out.append(buf.data(), n);
    int st = ::pclose(f);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

/// qpdf finds no errors and no warnings.
inline ::testing::AssertionResult qpdf_clean(const fs::path& p) {
    auto r = run("qpdf --check " + quote(p));
    if (r.status == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "qpdf --check " << p << " (" << r.status << "):\n" << r.out;
}

inline int page_count(const fs::path& p) {
    auto r = run("qpdf --show-npages " + quote(p));
    return r.status == 0 ? std::stoi(r.out) : -1;
}

/// The text of one page, white space collapsed.
inline std::string page_text(const fs::path& p, int page) {
    auto r = run("pdftotext -q -f " + std::to_string(page) + " -l " + std::to_string(page) + " " + quote(p) + " -");
    std::string out;
    bool space = false;
    for (char c : r.out) {
        if (c == ' ' || c == '\n' || c == '\t' || c == '\f' || c == '\r') {
            space = !out.empty();
            continue;
        }
        if (space) out += ' ';
        space = false;
        out += c;
    }
    return out;
}

/// The first line of text of every page, in page order.
inline std::vector<std::string> page_heads(const fs::path& p) {
    std::vector<std::string> out;
    int n = page_count(p);
    for (int i = 1; i <= n; ++i) {
        auto r = run("pdftotext -q -f " + std::to_string(i) + " -l " + std::to_string(i) + " " + quote(p) + " -");
        auto line = r.out.substr(0, r.out.find('\n'));
        if (line.find('\f') != std::string::npos) line.clear();
        out.push_back(line);
    }
    return out;
}

/// The rotation of each page in degrees, as poppler reads it.
inline std::vector<int> rotations(const fs::path& p) {
    int n = page_count(p);
    auto r = run("pdfinfo -f 1 -l " + std::to_string(n) + " " + quote(p));
    std::vector<int> out;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        auto at = line.find(" rot:");
        if (line.rfind("Page", 0) == 0 && at != std::string::npos) out.push_back(std::stoi(line.substr(at + 5)));
    }
    return out;
}

/// The optional-content layers of a file as qpdf reads them: each group's name (or "(no name)") in /OCGs order,
/// with " (off)" added when the default configuration turns it off.
inline std::vector<std::string> layers(const fs::path& p) {
    auto r = run("qpdf --json --json-key=qpdf " + quote(p));
    std::vector<std::string> out;
    if (r.status != 0) return out;
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    if (j.is_discarded()) return out;
    const auto& objects = j["qpdf"][1];
    auto value = [&objects](const nlohmann::json& ref) -> nlohmann::json {
        if (ref.is_string() && objects.contains("obj:" + ref.get<std::string>())) {
            return objects["obj:" + ref.get<std::string>()]["value"];
        }
        return ref;
    };
    auto trailer = objects["trailer"]["value"];
    auto catalog = value(trailer["/Root"]);
    if (!catalog.contains("/OCProperties")) return out;
    auto props = value(catalog["/OCProperties"]);
    auto config = value(props["/D"]);
    std::vector<std::string> off;
    if (config.contains("/OFF")) {
        for (const auto& ref : value(config["/OFF"])) off.push_back(ref.get<std::string>());
    }
    for (const auto& ref : value(props["/OCGs"])) {
        auto group = value(ref);
        std::string name = group.contains("/Name") ? value(group["/Name"]).get<std::string>().substr(2) : "(no name)";
        if (std::find(off.begin(), off.end(), ref.get<std::string>()) != off.end()) name += " (off)";
        out.push_back(name);
    }
    return out;
}

/// The page labels of a file as qpdf reads them: (first page index, style) pairs.
inline std::vector<std::pair<int, std::string>> page_labels(const fs::path& p) {
    auto r = run("qpdf --json --json-key=pagelabels " + quote(p));
    std::vector<std::pair<int, std::string>> out;
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    if (j.is_discarded()) return out;
    for (const auto& e : j["pagelabels"]) out.emplace_back(e["index"].get<int>(), e["label"]["/S"].get<std::string>());
    return out;
}

inline std::string read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// No "*.tmp" left in the folder.
inline std::vector<std::string> leftovers(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().extension() == ".tmp") out.push_back(e.path().filename().string());
    }
    return out;
}

/// A fresh temporary folder for each test, removed afterwards.
class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        dir_ = fs::temp_directory_path() / ("plenk-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    /// Copies a fixture into the folder under `name`.
    fs::path copy(const char* fixture_name, const std::string& name) {
        auto to = dir_ / name;
        fs::copy_file(fixture(fixture_name), to, fs::copy_options::overwrite_existing);
        return to;
    }
    const fs::path& dir() const { return dir_; }

private:
    fs::path dir_;
};

}  // namespace plenk::testing

// How other readers see the layers of a file: what a page shows in each square of the layered drawing, rendered by
// the engine, by poppler and by mupdf; and the optional-content objects as qpdf reads them (through the file's
// encryption).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pdf/lib.hpp"
#include "pdf_test_util.hpp"
#include "test_util.hpp"

namespace plenk::testing {

// What page `page` of `pdf` shows at five spots (those of the layered drawing's five squares, on a page of 200 x
// 200 points), a letter per spot: the colour (r, g, b, k for black, y for grey) or "w" for white; rendered by the
// engine, by poppler and by mupdf, in that order, separated by " / ".
inline std::string squares(const fs::path& pdf, std::uint32_t page, const fs::path& scratch) {
    auto name = [](int r, int g, int b) {
        auto near = [&](int rr, int gg, int bb) {
            return std::abs(r - rr) < 40 && std::abs(g - gg) < 40 && std::abs(b - bb) < 40;
        };
        return near(255, 255, 255) ? 'w' : near(255, 0, 0) ? 'r' : near(0, 255, 0) ? 'g' : near(0, 0, 255) ? 'b'
               : near(0, 0, 0) ? 'k' : near(128, 128, 128) ? 'y' : '?';
    };
    const std::pair<double, double> spots[] = {{0.2, 0.2}, {0.8, 0.2}, {0.2, 0.8}, {0.8, 0.8}, {0.5, 0.5}};
    std::string out;
    auto drawing = Drawing::open(pdf);
    if (!drawing) return "cannot open: " + drawing.error().message();
    auto r = drawing->render(page, {0, 0, 1, 1}, false, 0, 72);
    if (!r) return "cannot render: " + r.error().message();
    for (auto [x, y] : spots) {
        const auto* px = &r->rgba[(static_cast<std::size_t>(y * r->height) * r->width + static_cast<std::size_t>(x * r->width)) * 4];
        out += name(px[0], px[1], px[2]);
    }
    const fs::path stem = scratch / "poppler";
    const fs::path mu = scratch / "mupdf.ppm";
    const std::string commands[] = {
        fmt::format("pdftoppm -r 72 -f {0} -l {0} -singlefile {1} {2}", page, quote(pdf), quote(stem)),
        fmt::format("mutool draw -q -r 72 -o {} {} {}", quote(mu), quote(pdf), page),
    };
    const fs::path images[] = {stem.string() + ".ppm", mu};
    for (int i = 0; i < 2; ++i) {
        out += " / ";
        if (run(commands[i]).status != 0) return out + "cannot render";
        auto img = read_ppm(images[i]);
        if (!img) return out + "cannot read";
        for (auto [x, y] : spots) {
            const auto* px = &img->pixels[(static_cast<std::size_t>(y * img->height) * img->width + static_cast<std::size_t>(x * img->width)) * 3];
            out += name(px[0], px[1], px[2]);
        }
    }
    return out;
}

// The objects of a file as qpdf reads them (decrypted), by "N G R"; the trailer under "trailer".
inline nlohmann::json qpdf_objects(const fs::path& p) {
    auto r = run("qpdf --json --json-key=qpdf " + quote(p));
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    if (r.status != 0 || j.is_discarded()) return nlohmann::json::object();
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, value] : j["qpdf"][1].items()) {
        if (key.starts_with("obj:")) out[key.substr(4)] = value.contains("value") ? value["value"] : value["stream"]["dict"];
        else if (key == "trailer") out["trailer"] = value["value"];
    }
    return out;
}

// The optional-content view of a file, as qpdf reads it: how many group objects it holds, and its properties.
struct Groups {
    nlohmann::json objects;
    // `v` followed where it is a reference.
    nlohmann::json value(const nlohmann::json& v) const {
        if (v.is_string() && objects.contains(v.get<std::string>())) return objects[v.get<std::string>()];
        return v;
    }
    // Number of objects that are optional-content groups.
    int count() const {
        int n = 0;
        for (const auto& [key, value] : objects.items()) {
            if (value.is_object() && value.contains("/Type") && value["/Type"] == "/OCG") ++n;
        }
        return n;
    }
    nlohmann::json props() const {
        auto catalog = value(value(objects["trailer"])["/Root"]);
        return catalog.contains("/OCProperties") ? value(catalog["/OCProperties"]) : nlohmann::json::object();
    }
    // A group's name ("(no name)" without one), as text.
    std::string name(const nlohmann::json& ref) const {
        auto g = value(ref);
        if (!g.is_object() || !g.contains("/Name")) return "(no name)";
        std::string n = value(g["/Name"]).get<std::string>();
        return n.size() > 2 && n[1] == ':' ? n.substr(2) : n;
    }
    // An array of groups (and of nested arrays and labels, as an /Order holds them) written with the groups'
    // names: "Walls [(Inner) Furniture]".
    std::string names(const nlohmann::json& list) const {
        std::string out;
        for (const auto& e : value(list)) {
            if (!out.empty()) out += ' ';
            auto v = value(e);
            if (v.is_array()) out += "[" + names(v) + "]";
            else if (e.is_string() && e.get<std::string>().find(" R") != std::string::npos) out += name(e);
            else out += "(" + e.get<std::string>().substr(2) + ")";
        }
        return out;
    }
    // The groups a configuration hides, by name in /OCGs order.
    std::string hidden(const nlohmann::json& config) const {
        const auto c = value(config);
        const bool base_off = c.contains("/BaseState") && c["/BaseState"] == "/OFF";
        auto in = [&](const char* key, const nlohmann::json& ref) {
            if (!c.contains(key)) return false;
            for (const auto& e : value(c[key]))
                if (e == ref) return true;
            return false;
        };
        std::string out;
        for (const auto& ref : value(props()["/OCGs"])) {
            if (base_off ? in("/ON", ref) : !in("/OFF", ref)) continue;
            if (!out.empty()) out += ' ';
            out += name(ref);
        }
        return out;
    }
};

inline Groups groups_of(const fs::path& p) { return Groups{qpdf_objects(p)}; }

}  // namespace plenk::testing

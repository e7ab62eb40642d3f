// A one-page drawing with optional-content groups, each painting its own coloured square, for the
// tests of layer reading and hiding.
#pragma once

#include <string>
#include <vector>

#include "pdf_builder.hpp"

namespace plenk::testpdf {

// Groups: 5 "Walls" (red, top left), 6 "Furniture" (green, top right, off by default), 7 "Walls" (blue,
// bottom left), 8 without a name (black, bottom right), 9 "Électrique" as UTF-16 (grey, centre).
struct Layered {
    BuildOptions options;
    bool pack = false;                // catalog, groups and configuration into the object stream
    bool indirect_ocprops = false;    // OCProperties in object 20, its D in object 21
    std::string config = "<</Name (Default)/Order [5 0 R 6 0 R 7 0 R 8 0 R 9 0 R]/ON [5 0 R]/OFF [6 0 R]"
                         "/AS [<</Event /View/OCGs [5 0 R 6 0 R]/Category [/View]>>]/Locked [8 0 R]/Intent /View"
                         "/RBGroups []>>";
    std::string ocgs = "[5 0 R 6 0 R 7 0 R 8 0 R 9 0 R]";
    std::vector<Object> extra;
    int pages = 1;  // more pages (objects 31, 32, ... with content 41, 42, ...) draw the same squares
    std::string props_extra;  // more entries of the optional-content properties (e.g. "/Configs [...]")
    // Every page's resources in object 10, shared; the green square drawn by a form (object 11) marked with group
    // 6 by its own /OC, not by the page's content.
    bool form = false;
};

inline std::string layered_pdf(const Layered& l) {
    std::string ocprops =
        "<</OCGs " + l.ocgs + "/D " + (l.indirect_ocprops ? "21 0 R" : l.config) + l.props_extra + ">>";
    const std::string resources =
        l.form ? "10 0 R" : "<</Properties <</a 5 0 R/b 6 0 R/c 7 0 R/d 8 0 R/e 9 0 R>>>>";
    std::string content =
        "/OC /a BDC 1 0 0 rg 0 100 100 100 re f EMC\n" +
        std::string(l.form ? "/F Do\n" : "/OC /b BDC 0 1 0 rg 100 100 100 100 re f EMC\n") +
        "/OC /c BDC 0 0 1 rg 0 0 100 100 re f EMC\n"
        "/OC /d BDC 0 0 0 rg 100 0 100 100 re f EMC\n"
        "/OC /e BDC 0.5 0.5 0.5 rg 90 90 20 20 re f EMC\n";
    std::string kids = "3 0 R";
    for (int k = 1; k < l.pages; ++k) kids += " " + std::to_string(30 + k) + " 0 R";
    std::vector<Object> objs = {
        {1, "<</Type /Catalog/Pages 2 0 R/OCProperties " + (l.indirect_ocprops ? std::string("20 0 R") : ocprops) + ">>",
         {}, l.pack},
        {2, "<</Type /Pages/Kids [" + kids + "]/Count " + std::to_string(l.pages) + ">>", {}, l.pack},
        {3, "<</Type /Page/Parent 2 0 R/MediaBox [0 0 200 200]/Contents 4 0 R/Resources " + resources + ">>", {},
         l.pack},
        {4, "<<>>", content, false},
        {5, "<</Type /OCG/Name (Walls)>>", {}, l.pack},
        {6, "<</Type /OCG/Name (Furniture)>>", {}, l.pack},
        {7, "<</Type /OCG/Name (Walls)>>", {}, l.pack},
        {8, "<</Type /OCG>>", {}, l.pack},
        {9, "<</Type /OCG/Name <FEFF00C9006C0065006300740072006900710075006500>>>", {}, l.pack},
    };
    for (int k = 1; k < l.pages; ++k) {
        objs.push_back({static_cast<std::uint32_t>(30 + k),
                        "<</Type /Page/Parent 2 0 R/MediaBox [0 0 200 200]/Contents " + std::to_string(40 + k) +
                            " 0 R/Resources " + resources + ">>",
                        {}, l.pack});
        objs.push_back({static_cast<std::uint32_t>(40 + k), "<<>>", content, false});
    }
    if (l.form) {
        objs.push_back({10, "<</Properties <</a 5 0 R/b 6 0 R/c 7 0 R/d 8 0 R/e 9 0 R>>/XObject <</F 11 0 R>>>>", {},
                        l.pack});
        objs.push_back({11, "<</Type /XObject/Subtype /Form/BBox [0 0 200 200]/OC 6 0 R>>",
                        std::string("0 1 0 rg 100 100 100 100 re f"), false});
    }
    if (l.indirect_ocprops) {
        objs.push_back({20, ocprops, {}, l.pack});
        objs.push_back({21, l.config, {}, l.pack});
    }
    for (const auto& e : l.extra) objs.push_back(e);
    BuildOptions o = l.options;
    if (o.trailer.empty()) o.trailer = "/Root 1 0 R";
    if (l.pack) {
        o.xref_stream = true;
        o.object_stream = true;
    }
    return build(objs, o);
}

}  // namespace plenk::testpdf

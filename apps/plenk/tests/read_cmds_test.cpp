// render, text, search and layers on the generated drawings: their output lines, the files they write, and that
// they leave the drawing and its takeoff file alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>

#include <png.h>

#include "../../../libs/pdf/tests/page_builder.hpp"
#include "../../../libs/pdf/tests/pdf_builder.hpp"
#include "pdf/burn.hpp"
#include "pdf/lib.hpp"
#include "run_plenk.hpp"
#include "takeoffs.hpp"

namespace fs = std::filesystem;
using namespace plenk::test;

namespace {

// Joins four bytes, most significant first, which is the byte order of PNG integers. Each char
// goes through uint8_t first: where char is signed, a byte such as 0xF6 would otherwise widen with
// its upper bits set and spoil the bytes above it. The caller must make sure that at + 3 lies
// inside the string.
std::uint32_t be32(const std::string& s, std::size_t at) {
    return (std::uint32_t(std::uint8_t(s[at])) << 24) | (std::uint32_t(std::uint8_t(s[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(s[at + 2])) << 8) | std::uint32_t(std::uint8_t(s[at + 3]));
}

// Reads the size straight from the header, without decoding. A PNG starts with an 8-byte
// signature, then the first chunk's 4-byte length and 4-byte type, so the width stands at offset
// 16 and the height at 20. The check skips byte 0, the non-ASCII 0x89. The file must hold at least
// 24 bytes.
std::pair<std::uint32_t, std::uint32_t> png_size(const fs::path& path) {
    auto png = read_file(path);
    EXPECT_EQ(png.substr(1, 3), "PNG");
    return {be32(png, 16), be32(png, 20)};
}

// Gives the bare names in one folder, without descending into subfolders. A directory iterator has
// no fixed order, so the names go into a set and two listings can be compared directly. Tests use
// it to catch leftovers such as a temporary file beside the image.
std::set<std::string> listing(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// GoogleTest builds a new fixture object for each test, so dir is never shared between two tests
// through this class, and a name such as x.png can be used again in another one.
class ReadCommands : public ::testing::Test {
protected:
    TempDir dir;
    // Options that run the program inside dir, so that relative names on the command line resolve
    // there.
    RunOptions in_dir() const {
        RunOptions o;
        o.cwd = dir.path();
        return o;
    }
};

TEST_F(ReadCommands, RenderDefaultsToPageOneAt150DpiAndPrintsThePathAsTyped) {
    copy_fixture("drawing-set.pdf", dir.path());
    Outcome r = run_plenk({"render", "drawing-set.pdf", "-o", "page.png"}, in_dir());
    ASSERT_EQ(r.status, 0) << r.err;
    // Page 1 is 8.5 × 11 inches: 8.5 · 150 = 1275 and 11 · 150 = 1650. The line repeats the
    // relative name given to -o, not the absolute path it resolves to, which is why this test runs
    // inside dir.
    EXPECT_EQ(r.out, "page.png (1275×1650)\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(png_size(dir / "page.png"), std::make_pair(1275u, 1650u));
}

TEST_F(ReadCommands, RenderTakesPageDpiAndRegion) {
    auto pdf = copy_fixture("drawing-set.pdf", dir.path()).string();
    Outcome big = run_plenk({"render", pdf, "--page", "3", "--dpi", "72", "-o", (dir / "p3.png").string()});
    ASSERT_EQ(big.status, 0) << big.err;
    // At 72 dpi one point is one pixel, so the page is 2592 × 1728 points, or 36 × 24 inches. That
    // differs from page 1, so ignoring --page would show here.
    EXPECT_EQ(png_size(dir / "p3.png"), std::make_pair(2592u, 1728u));
    // The region is x,y,w,h in fractions of the page, and the blanks around its numbers must be
    // accepted. Half of a 612 × 792 point page at 72 dpi gives 306 × 396 pixels.
    Outcome half = run_plenk({"render", pdf, "--dpi", "72", "--region", " 0, 0 ,0.5,0.5", "-o", (dir / "q.png").string()});
    ASSERT_EQ(half.status, 0) << half.err;
    EXPECT_EQ(png_size(dir / "q.png"), std::make_pair(306u, 396u));
}

TEST_F(ReadCommands, RenderWritesTheFormatTheExtensionNames) {
    auto pdf = copy_fixture("text.pdf", dir.path()).string();
    // Pairs a file name with the bytes its format starts with. The TIFF mark needs an explicit
    // length of 4, because its last byte is zero and would end a plain C string after three. The
    // upper-case a.PNG checks that the extension's case doesn't matter.
    const std::vector<std::pair<std::string, std::string>> formats = {
        {"a.jpg", "\xFF\xD8\xFF"}, {"a.jpeg", "\xFF\xD8\xFF"}, {"a.bmp", "BM"}, {"a.tif", std::string("II*\0", 4)},
        {"a.PNG", "\x89PNG"}};
    for (const auto& [name, magic] : formats) {
        Outcome r = run_plenk({"render", pdf, "--dpi", "30", "-o", (dir / name).string()});
        ASSERT_EQ(r.status, 0) << name << r.err;
        EXPECT_EQ(read_file(dir / name).substr(0, magic.size()), magic) << name;
    }
}

// A PNG's colour type and its pixels as RGBA.
std::pair<int, std::vector<std::uint8_t>> png_pixels(const fs::path& path) {
    const std::string bytes = read_file(path);
    // libpng's simplified reader wants a zeroed struct with the version set before the first call.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    EXPECT_TRUE(png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()));
    // Asking for RGBA makes libpng convert grey and RGB files alike to four bytes a pixel, so
    // files of different colour types can be compared. It must be set before PNG_IMAGE_SIZE, which
    // works out the buffer's size from the format.
    image.format = PNG_FORMAT_RGBA;
    std::vector<std::uint8_t> px(PNG_IMAGE_SIZE(image));
    EXPECT_TRUE(png_image_finish_read(&image, nullptr, px.data(), 0, nullptr));
    // The colour type is byte 25: the header's data starts at 16, then come 4 bytes of width, 4 of
    // height and 1 of bit depth. 0 is grey and 2 is RGB; -1 stands for a file too short to have
    // one.
    return {bytes.size() > 25 ? bytes[25] : -1, px};
}

// The page as one render in this process, with the takeoff burned in when one is given.
std::vector<std::uint8_t> whole_render(const fs::path& pdf, std::uint32_t page, float dpi,
                                       const plenk::TakeoffData* takeoff = nullptr,
                                       plenk::FracRect region = {0, 0, 1, 1}) {
    auto drawing = plenk::Drawing::open(pdf);
    EXPECT_TRUE(drawing);
    // EXPECT_TRUE records the failure but doesn't leave the function, so this return keeps the
    // next line from using a drawing that didn't open. The empty result can't equal a real page's
    // pixels either.
    if (!drawing) return {};
    auto image = drawing->render(page, region, false, 0, dpi);
    EXPECT_TRUE(image);
    if (!image) return {};
    // The burn is told which part of the page the image covers through image->rect, so the items
    // land in the right place for a region as well as for the whole page.
    if (takeoff != nullptr) plenk::burn::burn(*image, image->rect, *takeoff, page, {});
    return image->rgba;
}

// A page image is written as it is drawn, band by band; its file holds what the whole image gives, in the fewest
// channels that hold it.
TEST_F(ReadCommands, RenderWritesThePixelsAndColourTypeOfTheWholeImage) {
    // PDF's y axis points up, so the red line of page 1, at y 30 to 60, falls in the last rows of
    // the image, and the blue one of page 3, at y 700 to 770, in the first. The colour type stands
    // in the header, ahead of the pixels, so colour that turns up only at the bottom must still be
    // known when the header is written.
    plenk::testing::PdfBuilder b;
    const std::string lines = "0.3 G 0.4 w 20 20 m 1200 780 l S 0 G 50 700 m 1100 40 l S 0.5 g 300 300 80 60 re f\n";
    b.page({.width = 1224, .height = 792, .content = lines + "1 0 0 RG 2 w 100 30 m 900 60 l S"});  // colour low
    b.page({.width = 1224, .height = 792, .content = lines});                                       // grey
    b.page({.width = 1224, .height = 792, .content = "0 0 1 RG 600 770 m 700 700 l S\n" + lines});  // colour high
    // At 200 dpi this page comes to about 1668.06 × 1111.81 pixels, so neither side is a whole
    // number and the rounding of the size is tested too.
    b.page({.width = 600.5, .height = 400.25, .content = "0 1 0 RG 20 390 m 580 10 l S\n" + lines});
    b.write(dir / "sheet.pdf");
    const std::string pdf = (dir / "sheet.pdf").string();
    // Each pair is a page and the colour type expected of its file: 2 (RGB) where a coloured line
    // is drawn, 0 (grey) for page 2, which has grey and black only.
    for (const auto& [page, type] : {std::pair{1u, 2}, std::pair{2u, 0}, std::pair{3u, 2}, std::pair{4u, 2}}) {
        Outcome banded = run_plenk(
            {"render", pdf, "--page", std::to_string(page), "--dpi", "200", "-o", (dir / "b.png").string()});
        ASSERT_EQ(banded.status, 0) << banded.err;
        auto [banded_type, banded_px] = png_pixels(dir / "b.png");
        EXPECT_EQ(banded_type, type) << "page " << page;
        EXPECT_TRUE(banded_px == whole_render(pdf, page, 200)) << "page " << page;
        // b.png is overwritten in each round, so the folder must hold the same two names every
        // time; anything else would be a file the render left behind.
        EXPECT_EQ(listing(dir.path()), (std::set<std::string>{"b.png", "sheet.pdf"}));
    }
}

// With the takeoff drawn on, the image is burned band by band as it is drawn (a sheet at 300 dpi comes in three
// bands of 1100 rows): the file holds exactly the whole render with the whole takeoff burned in, items across the
// bands' edges too (marks, a label, the calibration line, a viewport), as RGB; a page that no item reaches stays a
// grey file equal to the plain render.
TEST_F(ReadCommands, RenderWithMarkupsBurnsEachBandAsTheWholeImage) {
    plenk::testing::PdfBuilder b;
    const std::string lines = "0.3 G 0.4 w 20 20 m 1200 780 l S 0 G 50 700 m 1100 40 l S 0.5 g 300 300 80 60 re f\n";
    b.page({.width = 1224, .height = 792, .content = lines});
    b.page({.width = 1224, .height = 792, .content = lines});
    b.write(dir / "sheet.pdf");
    const fs::path pdf = dir / "sheet.pdf";
    plenk::TakeoffData t = marks_on({1, 1, 1});
    // The page is 5100 × 3300 pixels at 300 dpi, so y values of 0.31, 0.33 and 0.35 fall on rows
    // 1023, 1089 and 1155, on both sides of the band edge at 1100. The x values 0.1, 0.4 and 0.7
    // keep the marks apart.
    for (std::size_t i = 0; i < t.marks.size(); ++i) {
        t.marks[i].x = 0.1 + 0.3 * static_cast<double>(i);
        t.marks[i].y = 0.31 + 0.02 * static_cast<double>(i);  // about the first band's end, 1100 rows down
        t.marks[i].h = 0.08;
    }
    plenk::Measurement area;
    area.id = "ms1";
    area.page = 1;
    area.type = plenk::MeasurementType::Area;
    area.category_id = "c1";
    // Runs from y 0.3 (row 990) to 0.995 (row 3283), so the one shape has parts in all three
    // bands.
    area.points = {{0.2, 0.3}, {0.7, 0.35}, {0.65, 0.995}, {0.25, 0.9}};
    area.closed = true;
    t.measurements.push_back(area);
    plenk::Annotation note;
    note.id = "a1";
    note.page = 1;
    note.kind = plenk::AnnotationKind::Text;
    // The two points lie at rows 990 and 1188, so the label's box has the edge at 1100 inside it.
    note.points = {{0.55, 0.3}, {0.8, 0.36}};
    note.text = "Check the wall where the bands meet";
    t.annotations.push_back(note);
    t.page_scales = {plenk::PageScale{1, {0.1, 0.6}, {0.1, 0.8}, 10, "ft"}};  // across row 2200
    plenk::Viewport view;
    view.id = "vp1";
    view.page = 1;
    view.name = "Plan A";
    // From y 0.62 (row 2046) to 0.92 (row 3036), so the viewport crosses the second edge, at row
    // 2200.
    view.x = 0.3, view.y = 0.62, view.w = 0.4, view.h = 0.3;
    view.scale = plenk::PageScale{1, {0.3, 0.62}, {0.4, 0.62}, 5, "ft"};  // a viewport is kept with a scale only
    t.viewports = {view};
    save_takeoff(pdf, t);

    Outcome marked = run_plenk({"render", pdf.string(), "--dpi", "300", "--markups", "-o", (dir / "m.png").string()});
    ASSERT_EQ(marked.status, 0) << marked.err;
    EXPECT_EQ(marked.out, (dir / "m.png").string() + " (5100×3300)\n");
    auto [type, px] = png_pixels(dir / "m.png");
    // The page itself is only grey, so the RGB type comes from the takeoff's colours.
    EXPECT_EQ(type, 2);
    // The reference is burned with the takeoff as read back from disk, not with t, so that both
    // sides start from the same stored values even if saving changes something.
    const plenk::TakeoffData saved = load_takeoff(pdf);
    EXPECT_TRUE(px == whole_render(pdf, 1, 300, &saved));

    // Page 2 is page 1 without items.
    Outcome other = run_plenk(
        {"render", pdf.string(), "--page", "2", "--dpi", "300", "--markups", "-o", (dir / "o.png").string()});
    ASSERT_EQ(other.status, 0) << other.err;
    Outcome plain = run_plenk({"render", pdf.string(), "--page", "2", "--dpi", "300", "-o", (dir / "p.png").string()});
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(png_pixels(dir / "o.png").first, 0);
    // Compares the files byte for byte, not only their pixels: on a page without items --markups
    // must change neither the colour type nor the encoding.
    EXPECT_EQ(read_file(dir / "o.png"), read_file(dir / "p.png"));
    // Page 2 has the same content as page 1, so its plain render serves as page 1 without the
    // takeoff. Counting the pixels that differ proves that items were really drawn; the equality
    // with whole_render above would also hold if both sides had burned nothing.
    const auto bare = png_pixels(dir / "p.png").second;
    ASSERT_EQ(bare.size(), px.size());
    std::size_t drawn = 0;
    // Steps through the buffers one RGBA pixel, four bytes, at a time. The size check above must
    // come first, since the loop indexes both buffers by the size of px.
    for (std::size_t i = 0; i < px.size(); i += 4) drawn += std::memcmp(&px[i], &bare[i], 4) != 0;
    EXPECT_GT(drawn, 100000u);
}

// Pages whose visible box lies off the origin or on fractions of a point, turned ones too, with hairlines and small
// labels that land on other pixels when a page is placed a hair differently: the PNG, drawn through the band path
// with the takeoff burned in, holds the pixels of one render with the takeoff burned in, for the whole page and a
// region, at scales that are whole numbers and ones that aren't.
TEST_F(ReadCommands, RenderOfAnOffsetOrTurnedPageWithMarkupsIsOneRender) {
    // The fixed seed gives the same page on each run with a given standard library, so a failure
    // can be repeated.
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> X(5, 395), Y(5, 295), L(-80, 80);
    std::string content = "0 G\n";
    // A width of 0 asks for the thinnest line the renderer can draw, so a small shift moves it to
    // another row or column of pixels. Even rounds draw a horizontal line and odd ones a vertical
    // line, which makes shifts in both directions visible.
    for (int i = 0; i < 120; ++i) {
        const double x = X(rng), y = Y(rng), l = L(rng);
        content += fmt::format("0 w {:.3f} {:.3f} m {:.3f} {:.3f} l S\n", x, y, i % 2 == 0 ? x + l : x,
                               i % 2 == 0 ? y : y + l);
    }
    // The labels take sizes from 5 to 10 points in turn (5 + i % 6), small enough for the edges of
    // their letters to change with a slight shift.
    for (int i = 0; i < 120; ++i)
        content += fmt::format("BT /F1 {} Tf {:.3f} {:.3f} Td (Room {} A-{}) Tj ET\n", 5 + i % 6, X(rng), Y(rng), i, i % 9);
    const std::string font = "/Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >>";
    plenk::testing::PdfBuilder b;
    // The crop box leaves a visible page of 400 × 300 points whose corner is at (1, 1): whole
    // numbers, but off the origin.
    b.page({.width = 402, .height = 302, .content = content, .resources = font, .crop = "[1 1 401 301]"});
    // The visible box is 394.5 × 298.25 points and starts at fractions of a point. Turned by 90
    // degrees it shows as 298.25 wide and 394.5 high, so width and height change places.
    b.page({.width = 402, .height = 302, .content = content, .resources = font, .rotate = 90,
            .crop = "[3.5 2.25 398 300.5]"});
    // Here the media box itself starts off the origin, with a negative x, and no crop box is
    // given: 400.5 × 290.25 points, shown upside down.
    b.page({.content = content, .resources = font, .rotate = 180, .media = "[-20.5 10 380 300.25]"});
    b.write(dir / "offset.pdf");
    const fs::path pdf = dir / "offset.pdf";
    save_takeoff(pdf, marks_on({1, 2, 3}));
    const plenk::TakeoffData saved = load_takeoff(pdf);

    // dpi and region are the text passed on the command line, and rect is the same region as
    // numbers for whole_render. The two must be changed together, or the test compares different
    // parts of the page.
    struct Case {
        std::uint32_t page;
        const char* dpi;
        const char* region;
        plenk::FracRect rect;
    };
    // 72 dpi gives exactly one pixel a point, while 127 dpi gives about 1.764, so most edges fall
    // between pixels. Each page is drawn once whole and once as a region.
    const Case cases[] = {
        {1, "150", "0,0,1,1", {0, 0, 1, 1}},       {1, "300", "0.1,0.2,0.5,0.5", {0.1, 0.2, 0.5, 0.5}},
        {2, "127", "0,0,1,1", {0, 0, 1, 1}},       {2, "96", "0.15,0.1,0.6,0.4", {0.15, 0.1, 0.6, 0.4}},
        {3, "200", "0,0,1,1", {0, 0, 1, 1}},       {3, "72", "0.05,0.05,0.5,0.9", {0.05, 0.05, 0.5, 0.9}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("page {} at {} dpi, region {}", c.page, c.dpi, c.region));
        Outcome r = run_plenk({"render", pdf.string(), "--page", std::to_string(c.page), "--dpi", c.dpi, "--region",
                               c.region, "--markups", "-o", (dir / "m.png").string()});
        ASSERT_EQ(r.status, 0) << r.err;
        const auto px = png_pixels(dir / "m.png").second;
        const auto want = whole_render(pdf, c.page, std::stof(c.dpi), &saved, c.rect);
        // Must stop the test when the sizes differ, because the loop below reads both buffers by
        // the size of px.
        ASSERT_EQ(px.size(), want.size());
        std::size_t differing = 0;
        // Counts the differing pixels instead of comparing the buffers as a whole, so a failure
        // tells how far apart they are: a few pixels or a shifted page.
        for (std::size_t i = 0; i < px.size(); i += 4) differing += std::memcmp(&px[i], &want[i], 4) != 0;
        EXPECT_EQ(differing, 0u);
    }
}

struct Failure {
    std::vector<std::string> args;  // after "render <pdf>"
    // The whole of standard error, with its line end, so an extra line makes the comparison fail.
    std::string err;
};

TEST_F(ReadCommands, RenderFailuresReportOneLineAndWriteNoImage) {
    auto pdf = copy_fixture("drawing-set.pdf", dir.path()).string();
    auto out = (dir / "out.png").string();
    // The first two regions are well formed but cover nothing: one has no size, the other starts
    // beyond the page, which ends at 1. The next two don't parse, and a trailing comma counts as
    // an error too. Page numbers start at 1, and \"010\" is read as decimal 10, not octal 8; the
    // message shows the number read, not the text typed.
    const std::vector<Failure> cases = {
        {{"--region", "0,0,0,0", "-o", out}, "plenk: empty render region\n"},
        {{"--region", "2,2,0.5,0.5", "-o", out}, "plenk: empty render region\n"},
        {{"--region", "0,0,1", "-o", out}, "plenk: bad region '0,0,1' (want x,y,w,h)\n"},
        {{"--region", "0,0,1,1,", "-o", out}, "plenk: bad region '0,0,1,1,' (want x,y,w,h)\n"},
        {{"--page", "9", "-o", out}, "plenk: page 9 out of range (1..=6)\n"},
        {{"--page", "010", "-o", out}, "plenk: page 10 out of range (1..=6)\n"},
        {{"--page", "0", "-o", out}, "plenk: page 0 out of range (1..=6)\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"render", pdf};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Outcome r = run_plenk(args);
        EXPECT_EQ(r.status, 1) << c.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        // All cases share one output path, so this check after each run also makes sure that the
        // next case starts without a file there.
        EXPECT_FALSE(fs::exists(out)) << c.err;
    }
    Outcome gif = run_plenk({"render", pdf, "--dpi", "20", "-o", (dir / "a.gif").string()});
    EXPECT_EQ(gif.status, 1);
    EXPECT_NE(gif.err.find("'.gif'"), std::string::npos) << gif.err;
    EXPECT_FALSE(fs::exists(dir / "a.gif"));
    // The folder \"no\" doesn't exist and isn't created for the user. The message names a.png.tmp
    // because the image is first written under that name; the system's own reason follows.
    Outcome folder = run_plenk({"render", pdf, "--dpi", "20", "-o", (dir / "no" / "a.png").string()});
    EXPECT_EQ(folder.status, 1);
    EXPECT_EQ(folder.err, "plenk: cannot create " + (dir / "no" / "a.png.tmp").string() +
                              ": No such file or directory (os error 2)\n");
}

TEST_F(ReadCommands, BrokenOrMissingDrawingsFailWithThePdfLayersText) {
    // Four kinds of input times four commands. A file that isn't there must be reported with the
    // same prefix as a damaged one, whichever command opens it.
    for (const char* name : {"not-a-pdf.pdf", "empty.pdf", "truncated.pdf", "missing.pdf"}) {
        for (const auto& sub : std::vector<std::vector<std::string>>{
                 {"render", fixture(name).string(), "-o", (dir / "x.png").string()},
                 {"text", fixture(name).string()},
                 {"search", fixture(name).string(), "door"},
                 {"layers", fixture(name).string()}}) {
            Outcome r = run_plenk(sub);
            EXPECT_EQ(r.status, 1) << name << " " << sub[0];
            // rfind with position 0 can match only at the very start, so a result of 0 means that
            // the text begins with this prefix. The same test for a prefix is used throughout.
            EXPECT_EQ(r.err.rfind("plenk: pdfium: ", 0), 0u) << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        }
    }
}

TEST_F(ReadCommands, TextPrintsRunsInOrder) {
    Outcome r = run_plenk({"text", fixture("text.pdf").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = lines_of(r.out);
    // Must be an ASSERT: the lines below index into the vector, and a shorter output would be read
    // past its end.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "The door opens into the hall.");
    EXPECT_EQ(lines[1], "Door schedule: see sheet A-601.");
    EXPECT_EQ(lines.back(), "Overall 24'-0\"");
}

TEST_F(ReadCommands, TextJsonIsPrettyWithSortedKeys) {
    Outcome r = run_plenk({"text", fixture("text.pdf").string(), "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = lines_of(r.out);
    ASSERT_GE(lines.size(), 8u);
    EXPECT_EQ(lines[0], "[");
    EXPECT_EQ(lines[1], "  {");
    // The keys come in alphabetical order: h, text, w, x, y. Only the start of each number is
    // compared, which shows that the box is given in fractions of the page below 1 without fixing
    // its digits.
    EXPECT_EQ(lines[2].rfind("    \"h\": 0.", 0), 0u) << lines[2];
    EXPECT_EQ(lines[3], "    \"text\": \"The door opens into the hall.\",");
    EXPECT_EQ(lines[4].rfind("    \"w\": 0.", 0), 0u) << lines[4];
    EXPECT_EQ(lines[5].rfind("    \"x\": 0.", 0), 0u) << lines[5];
    EXPECT_EQ(lines[6].rfind("    \"y\": 0.", 0), 0u) << lines[6];
    EXPECT_EQ(lines[7], "  },");
    EXPECT_EQ(lines.back(), "]");
    // The quote in the last line's text is escaped.
    EXPECT_NE(r.out.find("\"text\": \"Overall 24'-0\\\"\""), std::string::npos);
}

TEST_F(ReadCommands, TextOfAPageWithoutTextIsEmptyOrAnEmptyArray) {
    // Finding no text is a success in both forms. The JSON form still prints an array, so a
    // program reading it gets valid JSON instead of an empty input.
    Outcome plain = run_plenk({"text", fixture("vector.pdf").string()});
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(plain.out, "");
    Outcome json = run_plenk({"text", fixture("vector.pdf").string(), "--json"});
    EXPECT_EQ(json.status, 0);
    EXPECT_EQ(json.out, "[]\n");
}

TEST_F(ReadCommands, TextRegionKeepsOnlyRunsInside) {
    // The first lines of text.pdf sit in the upper fifth of the page; the rest below.
    Outcome top = run_plenk({"text", fixture("text.pdf").string(), "--region", "0,0,1,0.12"});
    ASSERT_EQ(top.status, 0) << top.err;
    EXPECT_EQ(top.out, "The door opens into the hall.\n");
    Outcome bad = run_plenk({"text", fixture("text.pdf").string(), "--region", "a,b,c,d"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "plenk: bad region 'a,b,c,d' (want x,y,w,h)\n");
    Outcome page = run_plenk({"text", fixture("text.pdf").string(), "--page", "2"});
    EXPECT_EQ(page.status, 1);
    EXPECT_EQ(page.err, "plenk: page 2 out of range (1..=1)\n");
}

TEST_F(ReadCommands, SearchPrintsHitsAndCountsThemOnStandardError) {
    // Without options the search ignores case and finds parts of words: 11 hits. --match-case
    // leaves 6, so 5 are written with other capitals, and --whole-word leaves 8, so 3 stand inside
    // longer words.
    Outcome any = run_plenk({"search", fixture("text.pdf").string(), "door"});
    ASSERT_EQ(any.status, 0) << any.err;
    EXPECT_EQ(any.err, "11 hits\n");
    auto lines = lines_of(any.out);
    ASSERT_EQ(lines.size(), 11u);
    // The page label is padded to 6 columns, then comes the position as (x,y) with three decimals.
    // The bracket is at 6 and x takes 7 to 11, so the comma is at 12; y takes 13 to 17, so the
    // closing bracket and its two blanks start at 18.
    EXPECT_EQ(lines[0].rfind("p1    (0.", 0), 0u) << lines[0];
    EXPECT_EQ(lines[0].substr(12, 3), ",0.") << lines[0];
    EXPECT_EQ(lines[0].substr(18, 3), ")  ") << lines[0];

    Outcome cased = run_plenk({"search", fixture("text.pdf").string(), "door", "--match-case"});
    EXPECT_EQ(cased.err, "6 hits\n");
    Outcome words = run_plenk({"search", fixture("text.pdf").string(), "door", "--whole-word"});
    EXPECT_EQ(words.err, "8 hits\n");
}

TEST_F(ReadCommands, OnOneStreamTheCountFollowsTheHitsAndTheErrorFollowsTheOutput) {
    // With both streams in one pipe, r.out shows the order in which they were written. Output to a
    // pipe is usually held in a buffer while standard error goes out at once, so the hits must be
    // flushed before the count is printed, or \"9 hits\" would come ahead of them.
    RunOptions merged;
    merged.merge_stderr = true;
    Outcome r = run_plenk({"search", fixture("set-12.pdf").string(), "SHEET 0"}, merged);
    ASSERT_EQ(r.status, 0);
    auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 10u) << r.out;
    EXPECT_EQ(lines[0].substr(0, 6), "p1    ");
    EXPECT_EQ(lines[9], "9 hits");

    Outcome bad = run_plenk({"text", fixture("text.pdf").string(), "--page", "2"}, merged);
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.out, "plenk: page 2 out of range (1..=1)\n");
}

TEST_F(ReadCommands, SearchAcrossPagesNumbersEachHitByItsPage) {
    Outcome r = run_plenk({"search", fixture("set-12.pdf").string(), "SHEET"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 12u);
    EXPECT_EQ(lines[0].substr(0, 6), "p1    ");
    // The label is padded to 6 columns for two digits as well, so \"p12\" gets three blanks where
    // \"p1\" gets four and the positions stay aligned.
    EXPECT_EQ(lines[11].substr(0, 6), "p12   ");
    EXPECT_EQ(r.err, "12 hits\n");
}

// One page PDFium can't load (the page tree lists itself, so its third page is never found) leaves the others
// readable: info marks it, search searches the others and names it, and fails at its end.
TEST_F(ReadCommands, APageThatCannotBeReadLetsTheOthersThrough) {
    const std::string pdf = fixture("hostile/page-self-loop.pdf").string();
    Outcome info = run_plenk({"info", pdf});
    ASSERT_EQ(info.status, 0) << info.err;
    // info still succeeds, because a page it can't measure is something to report, not a reason to
    // stop. The blanks at the end of the page lines are part of the format and must stay in the
    // expected text.
    EXPECT_EQ(info.out, pdf + ": 3 pages\n"
                              "  p1      8.5 × 11.0  in  \n"
                              "  p2      8.5 × 11.0  in  \n"
                              "  p3    unreadable: pdfium: cannot read the size of page 3\n"
                              "layers: none\nbookmarks: 0\ntakeoff: empty\n");
    Outcome search = run_plenk({"search", pdf, "door"});
    // Status 1 although hits were printed: a script must be able to tell an incomplete search from
    // a complete one.
    EXPECT_EQ(search.status, 1);
    auto hits = lines_of(search.out);
    ASSERT_EQ(hits.size(), 2u) << search.out;
    EXPECT_EQ(hits[0].substr(0, 6), "p1    ");
    EXPECT_EQ(hits[1].substr(0, 6), "p2    ");
    auto errors = lines_of(search.err);
    ASSERT_EQ(errors.size(), 3u) << search.err;
    // Compared by its start only, so further detail may follow. The order matters too: the note
    // about the skipped page, then the count, then the error that ends the run.
    EXPECT_EQ(errors[0].rfind("plenk: skipped page 3: pdfium: cannot load page 3", 0), 0u) << errors[0];
    EXPECT_EQ(errors[1], "2 hits");
    EXPECT_EQ(errors[2], "plenk: page 3 could not be searched");
}

TEST_F(ReadCommands, SearchForTextFoundNowhereSucceedsWithZeroHits) {
    // Unlike grep, which ends with 1 when nothing matches, search treats no hits as success and
    // tells it through the count alone.
    for (const char* query : {"zebra", "x"}) {
        Outcome r = run_plenk({"search", fixture("vector.pdf").string(), query});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "0 hits\n");
    }
    Outcome one = run_plenk({"search", fixture("text.pdf").string(), "HARDWARE", "--match-case"});
    // The word stays \"hits\" for a single one, so the line has one fixed form to parse.
    EXPECT_EQ(one.err, "1 hits\n");
}

TEST_F(ReadCommands, SearchIntoAClosedPipeEndsQuietly) {
    RunOptions closed;
    // The reader closes its end before taking any output, as a pager does when it is quit at once.
    // The failed write must count as a normal end: status 0, no error message and no hit count.
    closed.close_stdout_after = 0;
    Outcome r = run_plenk({"search", fixture("set-501.pdf").string(), "door"}, closed);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");

    RunOptions first_line;
    first_line.close_stdout_after = 10;
    Outcome head = run_plenk({"search", fixture("set-501.pdf").string(), "door"}, first_line);
    EXPECT_EQ(head.status, 0);
    EXPECT_EQ(head.out.substr(0, 6), "p1    ");
    // Here the reader takes the start of the output before closing. Only an error from the program
    // is ruled out, so a hit count on standard error would not fail the test.
    EXPECT_EQ(head.err.find("plenk"), std::string::npos) << head.err;
}

TEST_F(ReadCommands, LayersOfADrawingWithoutLayersPrintNothing) {
    Outcome r = run_plenk({"layers", fixture("text.pdf").string()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

TEST_F(ReadCommands, LayersMarksOnlyTheDrawingsOwnDefaultOffLayers) {
    auto pdf = copy_fixture("drawing-set.pdf", dir.path());
    // Layers hidden in the takeoff are the viewer's business, not the drawing's.
    auto takeoff = marks_on({1});
    // Both names are also layers of the drawing, and the listing below must show them without
    // \"(off)\"; only Furniture, which the file itself turns off, gets the mark.
    takeoff.hidden_layers = {"Walls", "Annotations"};
    save_takeoff(pdf, takeoff);
    Outcome r = run_plenk({"layers", pdf.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 4u) << r.out;
    EXPECT_EQ(lines[0], "Walls");
    EXPECT_EQ(lines[1], "(off) Furniture");
    EXPECT_EQ(lines[2], "Annotations");
    EXPECT_EQ(lines[3].find("(off)"), std::string::npos);
}

TEST_F(ReadCommands, RenderHidesTheNamedLayers) {
    auto pdf = fixture("layers.pdf").string();
    // Runs one render and returns the image's bytes, so that the pictures can be compared as
    // strings. The flag is repeated for each layer, not given once with a list.
    auto render = [&](std::vector<std::string> hide, const std::string& name) {
        std::vector<std::string> args{"render", pdf, "--dpi", "30", "-o", (dir / name).string()};
        for (auto& h : hide) {
            args.push_back("--hide-layer");
            args.push_back(h);
        }
        Outcome r = run_plenk(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return read_file(dir / name);
    };
    // The baseline also passes --hide-layer, with a name that matches nothing. Using the flag
    // shows the layers that the file keeps off, so a baseline without it could differ from the
    // others for that reason alone.
    auto unknown = render({"No such layer"}, "u.png");
    auto walls = render({"Walls"}, "w.png");
    auto both = render({"Walls", "Annotations"}, "wa.png");
    auto both_again = render({"Annotations", "Walls"}, "aw.png");
    EXPECT_NE(walls, unknown);
    EXPECT_NE(both, walls);
    // The order in which the layers are named must make no difference, down to the bytes of the
    // file.
    EXPECT_EQ(both, both_again);
}

TEST_F(ReadCommands, LayerNamesWrittenInUtf16LittleEndianAreListedAndHiddenAsText) {
    // Some producers write names as UTF-16 with the mark FF FE: they read as text, not as bytes with zeros, and
    // hide the layer by that text.
    namespace tp = plenk::testpdf;
    const fs::path pdf = dir / "le.pdf";
    // Layer 5 paints the whole page red, and layer 6, off in the file, a small black square. In
    // the names each letter is its low byte and then its high byte: after the mark FFFE, 4C00 is
    // U+004C, the L of \"Layers\".
    write_file(pdf, tp::build({{1, "<</Type /Catalog/Pages 2 0 R/OCProperties <</OCGs [5 0 R 6 0 R]/D <</OFF [6 0 R]>>>>>>",
                                {}},
                               {2, "<</Type /Pages/Kids [3 0 R]/Count 1>>", {}},
                               {3,
                                "<</Type /Page/Parent 2 0 R/MediaBox [0 0 200 200]/Contents 4 0 R"
                                "/Resources <</Properties <</a 5 0 R/b 6 0 R>>>>>>",
                                {}},
                               {4, "<<>>", "/OC /a BDC 1 0 0 rg 0 0 200 200 re f EMC /OC /b BDC 0 g 0 0 9 9 re f EMC"},
                               {5, "<</Type /OCG/Name <FFFE4C0061007900650072007300>>>", {}},
                               {6, "<</Type /OCG/Name <FFFE4D007500720073002000FC00>>>", {}}},
                              {.trailer = "/Root 1 0 R"}));
    Outcome listed = run_plenk({"layers", pdf.string()});
    ASSERT_EQ(listed.status, 0) << listed.err;
    // The name is printed as UTF-8: FC00 in the file is U+00FC, which becomes the two bytes C3 BC.
    EXPECT_EQ(listed.out, "Layers\n(off) Murs \xC3\xBC\n");
    Outcome shown = run_plenk({"render", pdf.string(), "--dpi", "20", "-o", (dir / "shown.png").string()});
    Outcome hidden = run_plenk(
        {"render", pdf.string(), "--dpi", "20", "--hide-layer", "Layers", "-o", (dir / "hidden.png").string()});
    ASSERT_EQ(shown.status, 0) << shown.err;
    ASSERT_EQ(hidden.status, 0) << hidden.err;
    EXPECT_NE(read_file(dir / "shown.png"), read_file(dir / "hidden.png"));
}

TEST_F(ReadCommands, APageWhoseImagesWouldDecodeBeyondTheBoundIsNotRendered) {
    // A kilobyte that declares a 100,000 x 100,000 pixel image on page 1: refused by name, with no image written
    // and nothing near the image's size in memory; page 2 renders.
    const fs::path pdf = dir / "huge-image.pdf";
    write_file(pdf, plenk::testpdf::huge_image_pdf());
    Outcome r = run_plenk({"render", pdf.string(), "--dpi", "20", "-o", (dir / "p1.png").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "plenk: page 1 holds images too large to draw (over 1024 MB unpacked)\n");
    EXPECT_FALSE(fs::exists(dir / "p1.png"));
    // The bound is checked for the page being drawn, so one page over it doesn't block the rest of
    // the file.
    Outcome other = run_plenk({"render", pdf.string(), "--page", "2", "--dpi", "20", "-o", (dir / "p2.png").string()});
    EXPECT_EQ(other.status, 0) << other.err;
}

TEST_F(ReadCommands, ALayerWhoseEntryAndHeaderGiveOtherGenerationsIsListedAndHidden) {
    // One layer, WALLS, painting a red square; its group's cross-reference entry and header disagree on the
    // generation, as some writers leave them.
    namespace tp = plenk::testpdf;
    // Without the square the file still has the layer and the small blue square, so its render is
    // exactly what the full drawing must look like once WALLS is hidden. The blue square keeps
    // that picture from being a blank page, which a render that failed to draw anything would
    // match.
    auto drawing = [](bool layer_square) {
        const std::string square = layer_square ? "/OC /w BDC 1 0 0 rg 20 20 60 60 re f EMC\n" : "";
        return tp::build({{1, "<</Type /Catalog/Pages 2 0 R/OCProperties <</OCGs [5 0 R]/D <</Order [5 0 R]>>>>>>"},
                          {2, "<</Type /Pages/Kids [3 0 R]/Count 1>>"},
                          {3, "<</Type /Page/Parent 2 0 R/MediaBox [0 0 100 100]/Contents 4 0 R"
                              "/Resources <</Properties <</w 5 0 R>>>>>>"},
                          {4, "<<>>", square + "0 0 1 rg 0 0 10 10 re f\n"},
                          {5, "<</Type /OCG/Name (WALLS)>>"}},
                         {.trailer = "/Root 1 0 R"});
    };
    tp::write_file(dir / "without.pdf", drawing(false));
    auto render = [&](const fs::path& pdf, bool hide, const std::string& name) {
        std::vector<std::string> args{"render", pdf.string(), "--dpi", "72", "-o", (dir / name).string()};
        if (hide) args.insert(args.end(), {"--hide-layer", "WALLS"});
        Outcome r = run_plenk(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return read_file(dir / name);
    };
    const std::string without = render(dir / "without.pdf", false, "without.png");
    // Both directions are tried. The rest of the file refers to the group as 5 0 R, so the
    // reference agrees with the header in the first round and with the entry in the second.
    for (const auto& [entry_gen, header_gen] : {std::pair{1, 0}, std::pair{0, 1}}) {
        SCOPED_TRACE(fmt::format("entry {}, header {}", entry_gen, header_gen));
        const fs::path pdf = dir / fmt::format("walls-{}{}.pdf", entry_gen, header_gen);
        tp::write_file(pdf, tp::with_generations(drawing(true), 5, entry_gen, header_gen));
        Outcome layers = run_plenk({"layers", pdf.string()});
        EXPECT_EQ(layers.status, 0) << layers.err;
        EXPECT_EQ(layers.out, "WALLS\n");
        Outcome info = run_plenk({"info", pdf.string()});
        EXPECT_EQ(info.status, 0) << info.err;
        // The line ends on both sides make this match the whole line, so \"layers: 10\" would not
        // pass.
        EXPECT_NE(info.out.find("\nlayers: 1\n"), std::string::npos) << info.out;
        // Shows that the square is painted while the layer is on. Without this, the next check
        // would pass for a file whose square never appears.
        EXPECT_NE(render(pdf, false, "shown.png"), without);
        EXPECT_EQ(render(pdf, true, "hidden.png"), without);
    }
}

// Without --hide-layer a page is drawn as the file shows it; with it, every layer but those named shows, also a
// layer the file keeps off, and a name the drawing doesn't have hides nothing.
TEST_F(ReadCommands, HidingLayersShowsTheLayersTheFileKeepsOff) {
    namespace tp = plenk::testpdf;
    // Walls paints a red square; Furniture, off in the file, a blue one. Without layers, the squares asked for.
    auto drawing = [](bool layered, bool red, bool blue) {
        std::string content;
        const std::string on = layered ? "/OC /w BDC " : "", off = layered ? "/OC /f BDC " : "",
                          end = layered ? " EMC\n" : "\n";
        if (red) content += on + "1 0 0 rg 10 10 30 30 re f" + end;
        if (blue) content += off + "0 0 1 rg 60 60 30 30 re f" + end;
        const std::string catalog = layered ? "<</Type /Catalog/Pages 2 0 R/OCProperties <</OCGs [5 0 R 6 0 R]"
                                              "/D <</Order [5 0 R 6 0 R]/OFF [6 0 R]>>>>>>"
                                            : "<</Type /Catalog/Pages 2 0 R>>";
        return tp::build({{1, catalog},
                          {2, "<</Type /Pages/Kids [3 0 R]/Count 1>>"},
                          {3, "<</Type /Page/Parent 2 0 R/MediaBox [0 0 100 100]/Contents 4 0 R"
                              "/Resources <</Properties <</w 5 0 R/f 6 0 R>>>>>>"},
                          {4, "<<>>", content},
                          {5, "<</Type /OCG/Name (Walls)>>"},
                          {6, "<</Type /OCG/Name (Furniture)>>"}},
                         {.trailer = "/Root 1 0 R"});
    };
    // Writes the PDF and its image under the same base name, so each call needs a name of its own
    // to leave the earlier files in place.
    auto render = [&](const std::string& pdf_text, const std::vector<std::string>& hide, const std::string& name) {
        const fs::path pdf = dir / (name + ".pdf");
        tp::write_file(pdf, pdf_text);
        std::vector<std::string> args{"render", pdf.string(), "--dpi", "72", "-o", (dir / (name + ".png")).string()};
        for (const auto& h : hide) args.insert(args.end(), {"--hide-layer", h});
        Outcome r = run_plenk(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return read_file(dir / (name + ".png"));
    };
    const std::string layered = drawing(true, true, true);
    const std::string red = render(drawing(false, true, false), {}, "red");
    const std::string blue = render(drawing(false, false, true), {}, "blue");
    const std::string both = render(drawing(false, true, true), {}, "both");
    const std::string none = render(drawing(false, false, false), {}, "none");
    // The reference pictures must differ from each other, or the equalities below would prove
    // nothing; hence ASSERT.
    ASSERT_NE(red, both);
    ASSERT_NE(blue, both);
    EXPECT_EQ(render(layered, {}, "as-filed"), red);
    // Hiding Walls removes the red square and also brings up the blue one that the file keeps off,
    // so the result is blue alone, not an empty page.
    EXPECT_EQ(render(layered, {"Walls"}, "walls"), blue);
    EXPECT_EQ(render(layered, {"No such layer"}, "unknown"), both);
    EXPECT_EQ(render(layered, {"Walls", "Furniture"}, "all"), none);
    // Reads as-filed.pdf, which the render call above wrote, so this must come after it.
    Outcome listed = run_plenk({"layers", (dir / "as-filed.pdf").string()});
    EXPECT_EQ(listed.out, "Walls\n(off) Furniture\n");
}

TEST_F(ReadCommands, RenderWithMarkupsDrawsOnlyThatPagesTakeoff) {
    auto pdf = copy_fixture("set-12.pdf", dir.path());
    save_takeoff(pdf, marks_on({2}));
    auto takeoff_before = read_file(dir / "set-12.pdf.plenk.json");
    auto render = [&](const char* page, bool markups, const std::string& name) {
        std::vector<std::string> args{"render", pdf.string(), "--page", page, "--dpi", "40", "-o", (dir / name).string()};
        if (markups) args.push_back("--markups");
        Outcome r = run_plenk(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return read_file(dir / name);
    };
    // Page 2 carries the mark and must change with --markups. Page 1 has none, and its file must
    // be the same byte for byte with the option and without it.
    EXPECT_NE(render("2", true, "2m.png"), render("2", false, "2.png"));
    EXPECT_EQ(render("1", true, "1m.png"), render("1", false, "1.png"));
    EXPECT_EQ(read_file(dir / "set-12.pdf.plenk.json"), takeoff_before);
}

TEST_F(ReadCommands, RenderWithMarkupsReportsABrokenTakeoffAndWritesNoImage) {
    auto pdf = copy_fixture("set-12.pdf", dir.path());
    // The takeoff file is the drawing's full name with .plenk.json added. This array is cut off
    // before its closing bracket, so it isn't valid JSON.
    write_file(dir / "set-12.pdf.plenk.json", "[1, 2");
    Outcome r = run_plenk({"render", pdf.string(), "--markups", "-o", (dir / "x.png").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("plenk: bad takeoff file: ", 0), 0u) << r.err;
    EXPECT_FALSE(fs::exists(dir / "x.png"));
    // An image already there is left as it was.
    write_file(dir / "x.png", "the image of yesterday");
    Outcome again = run_plenk({"render", pdf.string(), "--markups", "-o", (dir / "x.png").string()});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(read_file(dir / "x.png"), "the image of yesterday");
    // After two failed runs the folder holds only what the test put there, so no temporary image
    // stays behind.
    EXPECT_EQ(listing(dir.path()), (std::set<std::string>{"set-12.pdf", "set-12.pdf.plenk.json", "x.png"}));
    Outcome plain = run_plenk({"render", pdf.string(), "--dpi", "10", "-o", (dir / "y.png").string()});
    EXPECT_EQ(plain.status, 0) << "without --markups the takeoff is not read: " << plain.err;
}

TEST_F(ReadCommands, ReadingLeavesTheDrawingAndItsTakeoffFileAlone) {
    auto pdf = copy_fixture("drawing-set.pdf", dir.path());
    save_takeoff(pdf, marks_on({1, 3}));
    const std::string takeoff_text = read_file(dir / "drawing-set.pdf.plenk.json");
    auto before = read_file(pdf);
    auto names = listing(dir.path());
    // The layer hidden on the command line applies to that one render and must not find its way
    // into the takeoff file.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"text", pdf.string(), "--json"},
             {"search", pdf.string(), "PAGE"},
             {"layers", pdf.string()},
             {"render", pdf.string(), "--dpi", "20", "--hide-layer", "Walls", "--markups", "-o", (dir / "r.png").string()}}) {
        Outcome r = run_plenk(args);
        EXPECT_EQ(r.status, 0) << args[0] << r.err;
    }
    // r.png is the one file these commands may add. Comparing the whole listing, not just the two
    // inputs, also catches stray files left beside the drawing.
    names.insert("r.png");
    EXPECT_EQ(listing(dir.path()), names);
    EXPECT_EQ(read_file(pdf), before);
    EXPECT_EQ(read_file(dir / "drawing-set.pdf.plenk.json"), takeoff_text);
}

}  // namespace

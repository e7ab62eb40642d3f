// The drawing tools read the drawing's file as they need it. Written over in place by another program after the
// tools opened it, the file gives no answer made from parts of two versions: the tools fail with the same message
// as the command line's commands, while the version they opened, left alone, answers whole.
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "../../pdf/tests/pdf_builder.hpp"
#include "agent/tools/ctx.hpp"
#include "agent/tools/dispatch.hpp"

namespace plenk::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Four pages, each with "door" on it and about 100 KB of strokes, so that a page's content is read only when that
// page is worked on. `tag` tells versions apart.
std::string door_set(const std::string& tag) {
  std::vector<testpdf::Object> objects{{1, "<</Type /Catalog/Pages 2 0 R>>"},
                                       {3, "<</Type /Font/Subtype /Type1/BaseFont /Helvetica>>"}};
  std::string kids;
  for (int i = 0; i < 4; ++i) {
    std::string content = fmt::format("BT /F1 24 Tf 72 700 Td ({} door {}) Tj ET\n", tag, i + 1);
    for (int k = 0; content.size() < 100'000; ++k) content += fmt::format("{} {} m {} {} l S\n", k % 97, i, k % 89, k % 600);
    const auto page = static_cast<std::uint32_t>(4 + 2 * i);
    objects.push_back({page, fmt::format("<</Type /Page/Parent 2 0 R/MediaBox [0 0 612 792]/Resources "
                                         "<</Font <</F1 3 0 R>>>>/Contents {} 0 R>>", page + 1)});
    objects.push_back({page + 1, "<<>>", content});
    kids += fmt::format("{} 0 R ", page);
  }
  objects.push_back({2, fmt::format("<</Type /Pages/Kids [{}]/Count 4>>", kids)});
  return testpdf::build(objects, {.trailer = "/Root 1 0 R"});
}

TEST(ToolsOnAChangedFile, FailInsteadOfAnsweringFromTwoVersions) {
  plenk::testing::TempDir dir;
  const fs::path pdf = dir.path() / "d.pdf";
  const std::string before = door_set("OLD");
  struct Case {
    const char* tool;
    const char* args;
  } cases[] = {
      {"search_text", R"({"query": "door"})"},
      {"read_text", R"({"page": 3})"},
      {"view", R"({"page": 4})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    std::ofstream(pdf, std::ios::binary | std::ios::trunc) << before;
    auto open = [&] {
      auto drawing = Drawing::open(pdf);
      EXPECT_TRUE(drawing) << drawing.error().message();
      auto doc = std::make_shared<SharedDocument>(Document(TakeoffData{}, std::vector<PageSize>(4, {612, 792}), "Ada"));
      return ToolCtx(std::move(doc), std::move(*drawing), "gpt-4o", std::nullopt);
    };

    auto untouched = open();
    auto whole = call(untouched, c.tool, json::parse(c.args));
    ASSERT_TRUE(whole) << whole.error();

    auto ctx = open();
    // Written in place, with a modification time clearly later than the one it had.
    struct stat st {};
    ASSERT_EQ(::stat(pdf.c_str(), &st), 0);
    std::ofstream(pdf, std::ios::binary | std::ios::trunc) << door_set("NEW");
    const timespec times[2] = {st.st_atim, {st.st_mtim.tv_sec + 5, st.st_mtim.tv_nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, pdf.c_str(), times, 0), 0);

    auto r = call(ctx, c.tool, json::parse(c.args));
    ASSERT_FALSE(r) << r->text;
    EXPECT_EQ(r.error(), pdf.string() + " was changed by another program while it was read; nothing was written");
  }
}

}  // namespace
}  // namespace plenk::tools

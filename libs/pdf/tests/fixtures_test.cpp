// The generated test drawings are present and have the shape the other tests rely on.
#include "plenk_build_paths.hpp"
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

fs::path fixture(const char* name) { return fs::path(PLENK_FIXTURES_DIR) / name; }

// The buffer starts at n bytes and is cut to gcount() afterwards, so a file shorter than n gives a
// shorter string and one that cannot be opened gives an empty string, not n zero bytes.
std::string head(const fs::path& p, std::size_t n) {
  std::ifstream in(p, std::ios::binary);
  std::string s(n, '\0');
  in.read(s.data(), static_cast<std::streamsize>(n));
  s.resize(static_cast<std::size_t>(in.gcount()));
  return s;
}

// Returns -1 both when the pipe cannot be opened and when qpdf prints no number. No expected count
// is -1, so either failure shows up as a mismatch in the page count check.
int qpdf_page_count(const fs::path& p) {
  std::string cmd = "qpdf --show-npages '" + p.string() + "' 2>/dev/null";
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return -1;
  int n = -1;
  if (std::fscanf(f, "%d", &n) != 1) n = -1;
  pclose(f);
  return n;
}

TEST(Fixtures, DrawingsExistWithTheirPageCounts) {
  const struct {
    const char* name;
    int pages;
  } cases[] = {
      {"drawing-set.pdf", 6}, {"drawing-set-objstm.pdf", 6}, {"text.pdf", 1},    {"vector.pdf", 1},
      {"layers.pdf", 1},      {"set-12.pdf", 12},            {"set-200.pdf", 200}, {"set-501.pdf", 501},
      {"sample-plan.pdf", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // ASSERT ends the whole test at the first file that is absent; the checks below need its
    // bytes.
    ASSERT_TRUE(fs::is_regular_file(fixture(c.name)));
    EXPECT_EQ(head(fixture(c.name), 5), "%PDF-");
    EXPECT_EQ(qpdf_page_count(fixture(c.name)), c.pages);
  }
}

TEST(Fixtures, BrokenFilesArePresent) {
  for (const char* name : {"drawing-set-encrypted.pdf", "truncated.pdf", "not-a-pdf.pdf", "empty.pdf"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(fs::is_regular_file(fixture(name)));
  }
  EXPECT_LT(fs::file_size(fixture("truncated.pdf")), fs::file_size(fixture("drawing-set.pdf")));
  EXPECT_EQ(fs::file_size(fixture("empty.pdf")), 0u);
  // A file of fewer than five bytes would pass here too, since head() returns only what it could
  // read.
  EXPECT_NE(head(fixture("not-a-pdf.pdf"), 5), "%PDF-");
}

}  // namespace

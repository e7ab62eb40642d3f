#include "core/sidecar.hpp"

#include <cstdlib>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/file_batch.hpp"
#include "rich_takeoff.hpp"
#include "write_failures.hpp"

namespace {

namespace fs = std::filesystem;
using namespace plenk;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void spit(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// The text with the value of "lastUpdated" blanked, for comparing two saves.
std::string without_stamp(std::string text) {
  const auto at = text.find("\"lastUpdated\": \"");
  if (at != std::string::npos) text.replace(at + 16, 20, "YYYY-MM-DDTHH:MM:SSZ");
  return text;
}

class SidecarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "plenk-sidecar-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    pdf_ = dir_ / "plan.pdf";
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  fs::path pdf_;
};

TEST(SidecarPath, AppendsToTheWholeFileName) {
  const struct {
    const char* pdf;
    const char* path;
  } cases[] = {
      {"/drawings/A-101.pdf", "/drawings/A-101.pdf.plenk.json"},
      {"/drawings/A-101.PDF", "/drawings/A-101.PDF.plenk.json"},
      {"plan.pdf", "plan.pdf.plenk.json"},
      {"/d/plan", "/d/plan.plenk.json"},
      {"/", "/.plenk.json"},
      {"/d/..", "/d/../.plenk.json"},
  };
  for (const auto& c : cases) EXPECT_EQ(sidecar::sidecar_path(c.pdf).string(), c.path) << c.pdf;
}

TEST(SidecarPath, TemporaryFileReplacesTheExtensionWithJsonTmp) {
  const struct {
    const char* target;
    const char* tmp;
  } cases[] = {
      {"/x/plan.pdf.plenk.json", "/x/plan.pdf.plenk.json.tmp"},
      {"/x/export.json", "/x/export.json.tmp"},
      {"/x/export", "/x/export.json.tmp"},
      {"/x/.hidden", "/x/.hidden.json.tmp"},
      {"/x/v1.2/export.txt", "/x/v1.2/export.json.tmp"},
  };
  for (const auto& c : cases) EXPECT_EQ(sidecar::temp_path(c.target).string(), c.tmp) << c.target;
}

// A new takeoff file is no more open than its drawing (nor than the file-creation mask lets it be); one that is
// replaced keeps its own bits; a file that is no drawing's takeoff gets what the mask allows.
// A takeoff file is never more open than its drawing: a new one takes the drawing's read and write bits, a
// replaced one the narrower of its own and the drawing's.
TEST_F(SidecarTest, ANewTakeoffFileTakesItsDrawingsPermissions) {
  auto mode = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  };
  const mode_t mask = ::umask(022);
  struct Case {
    unsigned drawing;  // 0: no drawing there
    unsigned takeoff;  // 0: no takeoff file yet
    unsigned expected;
  } cases[] = {{0600, 0, 0600},    {0640, 0, 0640},    {0777, 0, 0644},    {0600, 0644, 0600},
               {0640, 0600, 0600}, {0644, 0640, 0640}, {0, 0, 0644},       {0, 0640, 0640}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::oct << c.drawing << " " << c.takeoff);
    fs::remove(pdf_);
    fs::remove(sidecar::sidecar_path(pdf_));
    if (c.drawing != 0) {
      spit(pdf_, "%PDF-1.7");
      ::chmod(pdf_.c_str(), c.drawing);
    }
    if (c.takeoff != 0) {
      spit(sidecar::sidecar_path(pdf_), "{}");
      ::chmod(sidecar::sidecar_path(pdf_).c_str(), c.takeoff);
    }
    ASSERT_TRUE(sidecar::save(pdf_, TakeoffData{}));
    EXPECT_EQ(mode(sidecar::sidecar_path(pdf_)), c.expected);
  }
  ::umask(mask);
}

TEST_F(SidecarTest, MissingFileLoadsTheDefaultTakeoffAndCreatesNothing) {
  auto data = sidecar::load(pdf_);
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, TakeoffData{});
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(SidecarTest, MalformedFilesAreJsonErrorsAndStayUntouched) {
  const struct {
    const char* content;
    const char* text;  // after "bad takeoff file: {the file}: "
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[]", "invalid length 0, expected struct TakeoffData with 14 elements at line 1 column 2"},
      {"{\n  \"reviewType\": \"takeoff\"\n}", "missing field `version` at line 3 column 1"},
      {"{\"version\":1,\"reviewType\":\"takeoff\"}\n{}", "trailing characters at line 2 column 1"},
      {"{\"version\":1,\"reviewType\":\"takeoff\",\"marks\":[{\"id\":\"m\",\"page\":1,\"x\":0,\"y\":0,\"w\":0,\"h\":0},"
       "{\"id\":\"n\",\"page\":1,\"x\":0,\"y\":0,\"w\":0,\"h\":\"0\"}]}",
       "invalid type: string \"0\", expected f64 at line 1 column 133"},
      {"\xEF\xBB\xBF{\"version\":1,\"reviewType\":\"takeoff\"}",
       "a UTF-8 byte order mark starts the file (a takeoff file is plain UTF-8: save it without one) at line 1 column 1"},
      {"\xEF\xBB\xBF", "a UTF-8 byte order mark starts the file (a takeoff file is plain UTF-8: save it without one) "
                        "at line 1 column 1"},
  };
  for (const auto& c : cases) {
    spit(sidecar::sidecar_path(pdf_), c.content);
    auto data = sidecar::load(pdf_);
    ASSERT_FALSE(data) << c.content;
    EXPECT_EQ(data.error().kind, SidecarError::Json);
    // The text names the file it is about, so that a caller can show it as it is.
    EXPECT_EQ(data.error().text(), "bad takeoff file: " + sidecar::sidecar_path(pdf_).string() + ": " + c.text);
    EXPECT_EQ(slurp(sidecar::sidecar_path(pdf_)), c.content);
  }
}

TEST_F(SidecarTest, UnreadableFileIsAnIoError) {
  fs::create_directory(sidecar::sidecar_path(pdf_));
  auto data = sidecar::load(pdf_);
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().kind, SidecarError::Io);
  EXPECT_EQ(data.error().text(), "io: cannot read " + sidecar::sidecar_path(pdf_).string() + ": Is a directory (os error 21)");

  spit(dir_ / "file", "x");
  auto through_file = sidecar::load(dir_ / "file" / "plan.pdf");
  ASSERT_FALSE(through_file);
  EXPECT_EQ(through_file.error().kind, SidecarError::Io);
}

TEST_F(SidecarTest, DefaultTakeoffIsSavedInTheExactLayout) {
  const std::int64_t before = model::now_ms() / 1000 * 1000;
  ASSERT_TRUE(sidecar::save(pdf_, TakeoffData{}));
  const std::int64_t after = model::now_ms();
  const std::string text = slurp(dir_ / "plan.pdf.plenk.json");
  EXPECT_EQ(without_stamp(text),
            "{\n"
            "  \"version\": 1,\n"
            "  \"reviewType\": \"takeoff\",\n"
            "  \"lastUpdated\": \"YYYY-MM-DDTHH:MM:SSZ\",\n"
            "  \"categories\": [],\n"
            "  \"marks\": [],\n"
            "  \"display\": {\n"
            "    \"lengthFormat\": \"decimal\",\n"
            "    \"precision\": 2,\n"
            "    \"fractionDenominator\": 16\n"
            "  }\n"
            "}");
  auto loaded = sidecar::load(pdf_);
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(loaded->last_updated);
  const std::string stamp = *loaded->last_updated;
  EXPECT_TRUE(stamp >= time::iso_from_ms(before) && stamp <= time::iso_from_ms(after)) << stamp;
  EXPECT_FALSE(fs::exists(dir_ / "plan.pdf.plenk.json.tmp"));
}

TEST_F(SidecarTest, SaveStampsOnlyTheWrittenCopy) {
  TakeoffData data;
  data.last_updated = "1999-01-01T00:00:00Z";
  ASSERT_TRUE(sidecar::save(pdf_, data));
  EXPECT_EQ(data.last_updated, "1999-01-01T00:00:00Z");
  auto loaded = sidecar::load(pdf_);
  ASSERT_TRUE(loaded);
  EXPECT_NE(loaded->last_updated, data.last_updated);
}

TEST_F(SidecarTest, RichTakeoffRoundTripsAndSavesTheSameBytesAgain) {
  const TakeoffData data = test_data::rich_takeoff();
  ASSERT_TRUE(sidecar::save(pdf_, data));
  const std::string first = slurp(sidecar::sidecar_path(pdf_));
  auto loaded = sidecar::load(pdf_);
  ASSERT_TRUE(loaded) << loaded.error().text();
  TakeoffData expected = data;
  expected.last_updated = loaded->last_updated;
  EXPECT_EQ(*loaded, expected);
  ASSERT_TRUE(sidecar::save(pdf_, *loaded));
  EXPECT_EQ(without_stamp(slurp(sidecar::sidecar_path(pdf_))), without_stamp(first));
}

TEST_F(SidecarTest, UnknownKeysAreGoneAfterTheNextSave) {
  spit(sidecar::sidecar_path(pdf_), R"({"version":1,"reviewType":"takeoff","futureKey":{"a":[1,2]}})");
  auto loaded = sidecar::load(pdf_);
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(sidecar::save(pdf_, *loaded));
  EXPECT_EQ(slurp(sidecar::sidecar_path(pdf_)).find("futureKey"), std::string::npos);
}

TEST_F(SidecarTest, FailedSavesLeaveThePreviousFileAsItWas) {
  const fs::path target = sidecar::sidecar_path(pdf_);
  const std::string old = "{\"version\":1,\"reviewType\":\"takeoff\",\"marks\":[]}";
  spit(target, old);
  TakeoffData data = test_data::rich_takeoff();

  // The disk takes only part of the file.
  std::expected<void, SidecarError> r;
  {
    plenk::testing::FileSizeLimit limit(100);
    r = sidecar::save(pdf_, data);
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SidecarError::Io);
  EXPECT_EQ(r.error().text().rfind("io: cannot write " + (dir_ / "plan.pdf.plenk.json.plenk-").string(), 0), 0u)
      << r.error().text();
  EXPECT_NE(r.error().text().find(": File too large"), std::string::npos) << r.error().text();
  EXPECT_EQ(slurp(target), old);
  EXPECT_TRUE(plenk::testing::temp_files_of(target, "json.tmp").empty());

  // A number that cannot be written fails before any file is touched.
  data.measurements[0].points[1].y = std::numeric_limits<double>::quiet_NaN();
  r = sidecar::save(pdf_, data);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SidecarError::Json);
  EXPECT_EQ(r.error().text().rfind("bad takeoff file: ", 0), 0u);
  EXPECT_NE(r.error().text().find("`y`"), std::string::npos) << r.error().text();
  EXPECT_EQ(slurp(target), old);
  EXPECT_FALSE(fs::exists(sidecar::temp_path(target)));
  auto still = sidecar::load(pdf_);
  EXPECT_TRUE(still);

  // A missing folder, and a file used as a folder.
  for (const fs::path& bad : {dir_ / "missing" / "plan.pdf", dir_ / "plan.pdf.plenk.json" / "plan.pdf"}) {
    r = sidecar::save(bad, TakeoffData{});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, SidecarError::Io);
    EXPECT_EQ(slurp(target), old);
  }
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

TEST_F(SidecarTest, SaveToAnyPathWritesThroughItsOwnTemporarySibling) {
  const fs::path out = dir_ / "export";
  ASSERT_TRUE(sidecar::save_to(out, test_data::rich_takeoff()));
  EXPECT_TRUE(fs::exists(out));
  EXPECT_FALSE(fs::exists(dir_ / "export.json.tmp"));
  // The target being a folder: the rename fails and the folder stays.
  fs::create_directory(dir_ / "taken.json");
  auto r = sidecar::save_to(dir_ / "taken.json", TakeoffData{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SidecarError::Io);
  EXPECT_TRUE(fs::is_directory(dir_ / "taken.json"));
}

// A file held at the fixed temporary name (an older version's save under way, another program's next version) is
// neither written into nor waited for: the save writes under a name of its own and puts the file in place.
TEST_F(SidecarTest, ASaveNeitherWaitsForNorTouchesAFileHeldAtTheFixedTemporaryName) {
  const fs::path target = sidecar::sidecar_path(pdf_);
  spit(target, R"({"version":1,"reviewType":"takeoff"})");
  spit(sidecar::temp_path(target), "held");
  const int held = ::open(sidecar::temp_path(target).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  auto saved = sidecar::save(pdf_, test_data::rich_takeoff());
  ASSERT_TRUE(saved) << saved.error().text();
  auto loaded = sidecar::load(pdf_);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->marks, test_data::rich_takeoff().marks);
  EXPECT_EQ(slurp(sidecar::temp_path(target)), "held");
  EXPECT_TRUE(plenk::testing::temp_files_of(target, "json.tmp").empty());
  ::close(held);
}

// Two processes saving the same takeoff each write a temporary file of their own; whatever interleaving, the
// installed file is always one whole takeoff of one of them.
TEST_F(SidecarTest, ConcurrentSavesFromTwoProcessesNeverInstallAMixedFile) {
  auto takeoff_of = [](const std::string& who) {
    TakeoffData d;
    for (int i = 0; i < 3000; ++i)
      d.marks.push_back(Mark{.id = who + std::to_string(i), .page = 1, .x = 0.25, .y = 0.5, .w = 0.01, .h = 0.01,
                             .note = std::string(static_cast<std::size_t>(i % 7 + (who == "a" ? 3 : 40)), 'n')});
    return d;
  };
  const TakeoffData a = takeoff_of("a");
  const TakeoffData b = takeoff_of("b");
  ASSERT_TRUE(sidecar::save(pdf_, a));

  auto saver = [&](const TakeoffData& d) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Enough rounds that a lock released before the rename is caught too.
      for (int i = 0; i < 100; ++i)
        if (!sidecar::save(pdf_, d)) ::_exit(1);
      ::_exit(0);
    }
    return pid;
  };
  const pid_t pa = saver(a);
  const pid_t pb = saver(b);
  ASSERT_GT(pa, 0);
  ASSERT_GT(pb, 0);

  int loads = 0;
  int running = 2;
  int statuses[2] = {-1, -1};
  while (running > 0) {
    auto loaded = sidecar::load(pdf_);
    ASSERT_TRUE(loaded) << loaded.error().text();
    ASSERT_EQ(loaded->marks.size(), 3000u);
    const char who = loaded->marks.front().id[0];
    const TakeoffData& expected = who == 'a' ? a : b;
    for (std::size_t i = 0; i < loaded->marks.size(); ++i) ASSERT_EQ(loaded->marks[i], expected.marks[i]);
    ++loads;
    for (int k = 0; k < 2; ++k) {
      if (statuses[k] != -1) continue;
      int st = 0;
      if (::waitpid(k == 0 ? pa : pb, &st, WNOHANG) > 0) {
        statuses[k] = st;
        --running;
      }
    }
  }
  EXPECT_TRUE(WIFEXITED(statuses[0]) && WEXITSTATUS(statuses[0]) == 0);
  EXPECT_TRUE(WIFEXITED(statuses[1]) && WEXITSTATUS(statuses[1]) == 0);
  EXPECT_GT(loads, 0);
}

// Takeoff files saved together: none is in place before the batch commits, all are afterwards with their
// temporaries gone; in a small batch (synced file by file) and a large one (one sync of the file system).
TEST_F(SidecarTest, SavedIntoABatchTheyAppearWhenItFinishes) {
  for (std::size_t count : {std::size_t{3}, FileBatch::kSyncWholeFileSystem + 9}) {
    FileBatch batch;
    std::vector<fs::path> paths;
    for (std::size_t i = 0; i < count; ++i) {
      TakeoffData data{};
      data.hidden_layers = {"layer " + std::to_string(i)};
      paths.push_back(dir_ / ("part" + std::to_string(count) + "_" + std::to_string(i) + ".pdf.plenk.json"));
      ASSERT_TRUE(sidecar::save_into(batch, paths.back(), data));
    }
    EXPECT_TRUE(batch.waiting_for(paths.front()));
    EXPECT_FALSE(fs::exists(paths.front()));
    EXPECT_EQ(plenk::testing::temp_files_of(paths.front(), "json.tmp").size(), 1u);
    ASSERT_TRUE(batch.finish());
    EXPECT_FALSE(batch.waiting_for(paths.front()));
    for (std::size_t i = 0; i < count; ++i) {
      auto back = sidecar::load_from(paths[i]);
      ASSERT_TRUE(back) << paths[i];
      EXPECT_EQ(back->hidden_layers, std::vector<std::string>{"layer " + std::to_string(i)});
      EXPECT_TRUE(plenk::testing::temp_files_of(paths[i], "json.tmp").empty());
    }
  }
}

// A file that cannot be renamed into place (a folder appeared there after it was written) fails the commit with the
// system's error; the files before it are in place, it and the ones after are dropped without leaving temporaries,
// and the folder is left alone.
TEST_F(SidecarTest, ABatchThatCannotPutAFileInPlaceSaysSo) {
  FileBatch batch;
  const fs::path first = dir_ / "a.pdf.plenk.json", blocked = dir_ / "b.pdf.plenk.json", last = dir_ / "c.pdf.plenk.json";
  for (const auto& p : {first, blocked, last}) ASSERT_TRUE(sidecar::save_into(batch, p, TakeoffData{}));
  fs::create_directory(blocked);
  auto r = batch.finish();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, std::errc::is_a_directory);
  EXPECT_NE(r.error().text.find(blocked.string()), std::string::npos) << r.error().text;
  EXPECT_TRUE(fs::is_regular_file(first));
  EXPECT_TRUE(fs::is_directory(blocked));
  EXPECT_FALSE(fs::exists(sidecar::temp_path(blocked)));
  EXPECT_FALSE(fs::exists(last));
  EXPECT_FALSE(fs::exists(sidecar::temp_path(last)));
}

// A folder standing where a takeoff file goes is refused before anything is written.
TEST_F(SidecarTest, ABatchRefusesAFolderAsTarget) {
  FileBatch batch;
  const fs::path blocked = dir_ / "b.pdf.plenk.json";
  fs::create_directory(blocked);
  EXPECT_FALSE(sidecar::save_into(batch, blocked, TakeoffData{}));
  EXPECT_FALSE(batch.waiting_for(blocked));
  EXPECT_TRUE(batch.finish());
  EXPECT_TRUE(fs::is_directory(blocked));
}

// ---- Which version of a PDF a takeoff file names -------------------------------------------------------------------

// A PDF whose last cross-reference section lists `count` objects: far longer than the first and last bytes of the
// file, which the stamp reads besides. Object `count / 2` stands twice in the body, as "(first)" and "(other)", and
// the section leads to its first copy or (`other`) to its second: the two versions differ in the middle of their
// last cross-reference section alone. As a table, or (`stream`) as a cross-reference stream with binary entries.
std::string pdf_with_long_xref(std::uint32_t count, bool other, bool stream) {
  std::string out = "%PDF-1.7\n";
  std::vector<std::size_t> at(count, 0);
  const std::uint32_t twice = count / 2;
  std::size_t first_copy = 0, second_copy = 0;
  const auto object = [&](std::uint32_t num, std::string_view body) {
    at[num] = out.size();
    out += fmt::format("{} 0 obj\n{}\nendobj\n", num, body);
  };
  object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  object(2, "<< /Type /Pages /Kids [] /Count 0 >>");
  for (std::uint32_t num = 3; num + 1 < count; ++num) {
    if (num != twice) {
      object(num, fmt::format("({:06})", num));
      continue;
    }
    object(num, "(first)");
    first_copy = at[num];
    object(num, "(other)");
    second_copy = at[num];
  }
  at[twice] = other ? second_copy : first_copy;
  const std::size_t xref = out.size();
  if (stream) {
    // Entries of 1 + 4 + 1 bytes; the stream itself is object count - 1.
    at[count - 1] = xref;
    std::string data;
    for (std::uint32_t num = 0; num < count; ++num) {
      const auto offset = static_cast<std::uint32_t>(at[num]);
      data += static_cast<char>(num == 0 ? 0 : 1);
      for (int shift = 24; shift >= 0; shift -= 8) data += static_cast<char>((offset >> shift) & 0xFF);
      data += static_cast<char>(num == 0 ? 0xFF : 0);
    }
    out += fmt::format("{} 0 obj\n<< /Type /XRef /Size {} /W [1 4 1] /Root 1 0 R /Length {} >>\nstream\n", count - 1,
                       count, data.size());
    out += data + "\nendstream\nendobj\n";
  } else {
    object(count - 1, "(last)");
    const std::size_t table = out.size();
    out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", count);
    for (std::uint32_t num = 1; num < count; ++num) out += fmt::format("{:010} 00000 n \n", at[num]);
    out += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\n", count);
    return out + fmt::format("startxref\n{}\n%%EOF\n", table);
  }
  return out + fmt::format("startxref\n{}\n%%EOF\n", xref);
}

// A file changed in its last cross-reference section alone (another object of the same number taken, as a writer
// that appends objects may leave it) is another version of the PDF, whose objects stand elsewhere: its stamp is
// another, however far from the file's ends the change lies; the file as it was keeps its stamp.
TEST_F(SidecarTest, APdfChangedOnlyInItsCrossReferenceSectionGetsAnotherStamp) {
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "a cross-reference stream" : "a cross-reference table");
    const std::string before = pdf_with_long_xref(6000, false, stream);
    const std::string after = pdf_with_long_xref(6000, true, stream);
    ASSERT_EQ(before.size(), after.size());
    // The two differ in the middle of the last section only, far from either end of the file.
    const std::size_t section = std::stoul(before.substr(before.rfind("startxref") + 10));
    std::size_t first = 0, last = before.size();
    while (before[first] == after[first]) ++first;
    while (before[last - 1] == after[last - 1]) --last;
    ASSERT_GT(first, section);
    ASSERT_GT(first, std::size_t{16384});
    ASSERT_LT(last + 16384, before.size());
    spit(pdf_, before);
    const auto stamp = sidecar::pdf_stamp(pdf_);
    ASSERT_TRUE(stamp);
    spit(pdf_, after);
    const auto changed = sidecar::pdf_stamp(pdf_);
    ASSERT_TRUE(changed);
    EXPECT_NE(*changed, *stamp);
    EXPECT_FALSE(sidecar::stamp_matches(*stamp, pdf_));
    spit(pdf_, before);
    EXPECT_EQ(sidecar::pdf_stamp(pdf_), stamp);
    EXPECT_TRUE(sidecar::stamp_matches(*stamp, pdf_));
  }
}

// A copy of the very bytes of a PDF (downloaded, checked out, copied without its times) is the same PDF: it has the
// same stamp as the file, whatever its times, read by path or from an open file, and a takeoff file's stamp of the
// one names the other.
TEST_F(SidecarTest, ACopyOfAPdfsBytesHasItsStampWhateverItsTimes) {
  spit(pdf_, pdf_with_long_xref(200, false, false));
  const auto stamp = sidecar::pdf_stamp(pdf_);
  ASSERT_TRUE(stamp);
  const fs::path copy = dir_ / "copy.pdf";
  fs::copy_file(pdf_, copy);
  struct stat st {};
  ASSERT_EQ(::stat(pdf_.c_str(), &st), 0);
  const timespec times[2] = {{st.st_atim.tv_sec - 7200, 0}, {st.st_mtim.tv_sec - 3600, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, copy.c_str(), times, 0), 0);
  EXPECT_EQ(sidecar::pdf_stamp(copy), stamp);
  const int fd = ::open(copy.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(sidecar::pdf_stamp_of(fd), stamp);
  EXPECT_TRUE(sidecar::stamp_matches(*stamp, fd));
  ::close(fd);
  EXPECT_TRUE(sidecar::stamp_matches(*stamp, copy));
  EXPECT_FALSE(sidecar::stamp_form_with_time(*stamp));
}

}  // namespace

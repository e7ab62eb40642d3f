#include "core/sidecar_sync.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/drawing_lock.hpp"
#include "core/json_io.hpp"
#include "core/page_looks.hpp"
#include "core/pages.hpp"
#include "core/safe_file.hpp"
#include "temp_dir.hpp"
#include "write_failures.hpp"

namespace {

namespace fs = std::filesystem;
using namespace plenk;
using plenk::testing::TempDir;

const std::vector<PageSize> kSizes{{612, 792}, {612, 792}, {612, 792}};

void spit(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces a file by a rename, as every writer of a drawing's files does.
void replace(const fs::path& p, std::string_view text) {
  spit(p.string() + ".new", text);
  fs::rename(p.string() + ".new", p);
}

// One program holding the drawing's takeoff in memory.
struct Program {
  fs::path pdf;
  Document doc;

  explicit Program(fs::path path, const std::vector<PageSize>& sizes = kSizes)
      : pdf(std::move(path)), doc(TakeoffData{}, sizes, "t") {
    auto loaded = sidecar::load_tracked(pdf);
    EXPECT_TRUE(loaded) << loaded.error().text();
    doc = Document(std::move(loaded->data), sizes, "t");
    sidecar::track(doc, loaded->version);
  }

  std::string add(std::uint32_t page, double x) {
    std::string id = model::new_id("m");
    doc.edit("Count", [&](TakeoffData& d) {
      d.marks.push_back(Mark{.id = id, .page = page, .x = x, .y = 0.5, .w = 0.01, .h = 0.01});
    });
    return id;
  }

  merge::Report save() {
    // As the programs save: each page record says what its page shows, where the document knows it.
    auto saved = sidecar::save_tracked(pdf, doc.disk, *doc.disk_base, doc.data, doc.page_sizes, doc.page_prints.get());
    EXPECT_TRUE(saved) << saved.error().text();
    if (!saved) return {};
    return sidecar::settle(doc, std::move(*saved), doc.data, doc.changes);
  }

  merge::Report refresh() {
    if (sidecar::look(pdf, doc.disk) == sidecar::Drift::None) return {};
    auto in = sidecar::take_in(pdf, doc.disk, *doc.disk_base, doc.data, doc.page_sizes, doc.page_sizes);
    EXPECT_TRUE(in) << in.error().text();
    if (!in) return {};
    return sidecar::adopt(doc, std::move(*in), doc.data, doc.changes);
  }

  bool unsaved() const { return doc.changes != doc.saved_changes; }
};

TakeoffData on_disk(const fs::path& pdf) {
  auto d = sidecar::load(pdf);
  EXPECT_TRUE(d) << d.error().text();
  return d ? *d : TakeoffData{};
}

class SidecarSync : public ::testing::Test {
 protected:
  void SetUp() override { spit(pdf, "%PDF-1.7 three pages\n%%EOF\n"); }
  TempDir dir;
  fs::path pdf = dir / "plan.pdf";
};

TEST_F(SidecarSync, TwoProgramsThatNeverLookBeforeSavingKeepEveryMark) {
  Program a(pdf), b(pdf);
  std::vector<std::string> added;
  for (int round = 0; round < 40; ++round) {
    added.push_back(a.add(1 + round % 3, 0.1));
    a.save();
    added.push_back(b.add(1 + round % 3, 0.6));
    b.save();
    EXPECT_FALSE(a.unsaved());
    EXPECT_FALSE(b.unsaved());
  }
  const TakeoffData d = on_disk(pdf);
  ASSERT_EQ(d.marks.size(), added.size());
  for (const auto& id : added) {
    EXPECT_TRUE(std::any_of(d.marks.begin(), d.marks.end(), [&](const Mark& m) { return m.id == id; })) << id;
  }
  // Each program shows what it merged in.
  EXPECT_EQ(b.doc.data.marks.size(), added.size());
}

TEST_F(SidecarSync, TwoThreadsSavingAtOnceLoseNothing) {
  constexpr int kRounds = 60;
  std::vector<std::string> ids[2];
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      Program p(pdf);
      for (int i = 0; i < kRounds; ++i) {
        ids[t].push_back(p.add(1, 0.1 + 0.4 * t));
        p.save();
      }
    });
  }
  for (auto& t : threads) t.join();
  const TakeoffData d = on_disk(pdf);
  EXPECT_EQ(d.marks.size(), 2u * kRounds);
  for (const auto& list : ids) {
    for (const auto& id : list) {
      EXPECT_TRUE(std::any_of(d.marks.begin(), d.marks.end(), [&](const Mark& m) { return m.id == id; })) << id;
    }
  }
}

TEST_F(SidecarSync, TakingInKeepsUnsavedChangesAndTheHistory) {
  Program a(pdf), b(pdf);
  a.add(1, 0.1);
  a.save();
  const std::string mine = b.add(2, 0.5);  // unsaved
  ASSERT_FALSE(b.doc.undo_stack.empty());
  const merge::Report r = b.refresh();
  EXPECT_EQ(r.conflicts, 0u);
  EXPECT_EQ(b.doc.data.marks.size(), 2u);
  EXPECT_TRUE(b.unsaved());
  EXPECT_EQ(b.doc.undo_stack.size(), 1u);
  b.save();
  EXPECT_EQ(on_disk(pdf).marks.size(), 2u);
  // Nothing new: a look finds nothing and a program without unsaved changes stays saved.
  a.refresh();
  EXPECT_FALSE(a.unsaved());
  EXPECT_EQ(a.doc.data.marks.size(), 2u);
  EXPECT_EQ(a.refresh().from_theirs, 0u);
  EXPECT_EQ(sidecar::look(pdf, a.doc.disk), sidecar::Drift::None);
}

TEST_F(SidecarSync, UndoAfterATakeInUndoesOurOwnStepAndKeepsTheOthers) {
  // The window counts w1 and saves; another program adds its own mark; the window takes it in and undoes w1.
  Program window(pdf);
  const std::string w1 = window.add(1, 0.1);
  window.save();
  Program other(pdf);
  const std::string m = other.add(2, 0.5);
  other.save();
  window.refresh();
  ASSERT_EQ(window.doc.data.marks.size(), 2u);
  ASSERT_TRUE(window.doc.undo());
  ASSERT_EQ(window.doc.data.marks.size(), 1u);
  EXPECT_EQ(window.doc.data.marks[0].id, m);
  EXPECT_EQ(window.doc.missed, 0u);
  EXPECT_TRUE(window.unsaved());
  window.save();
  ASSERT_EQ(on_disk(pdf).marks.size(), 1u);
  ASSERT_TRUE(window.doc.redo());
  window.save();
  EXPECT_EQ(on_disk(pdf).marks.size(), 2u);

  // The other program moves w1: undoing the count leaves w1 where the other put it and says so.
  other.refresh();
  other.doc.edit("Move", [&](TakeoffData& d) { d.translate_ids({w1}, 0.2, 0); });
  other.save();
  window.refresh();
  ASSERT_TRUE(window.doc.undo());
  EXPECT_EQ(window.doc.missed, 1u);
  EXPECT_EQ(window.doc.data.marks.size(), 2u);
}

TEST_F(SidecarSync, BothSidesChangingOneMarkKeepsOursAndCountsIt) {
  Program a(pdf);
  const std::string id = a.add(1, 0.1);
  a.save();
  Program b(pdf);
  a.doc.edit("Move", [](TakeoffData& d) { d.marks[0].x = 0.3; });
  a.save();
  b.doc.edit("Edit note", [](TakeoffData& d) { d.marks[0].note = "b"; });
  const merge::Report r = b.save();
  EXPECT_EQ(r.conflicts, 1u);
  const TakeoffData d = on_disk(pdf);
  ASSERT_EQ(d.marks.size(), 1u);
  EXPECT_EQ(d.marks[0].note, "b");
  EXPECT_EQ(d.marks[0].x, 0.1);
}

// A save reads the takeoff file again only when it is no longer the one this program wrote last. Another program's
// version is always taken in: one of the very same size and modification time, put in place by a rename, and one
// written into the same file.
TEST_F(SidecarSync, AnotherProgramsVersionOfTheSameSizeAndTimeIsStillTakenIn) {
  const fs::path file = sidecar::sidecar_path(pdf);
  for (const bool in_place : {false, true}) {
    SCOPED_TRACE(in_place ? "written in place" : "replaced by a rename");
    fs::remove(file);
    Program a(pdf);
    // Enough marks that the change lies beyond the first few kilobytes of the file.
    for (int i = 0; i < 100; ++i) a.add(1, 0.25);
    a.save();
    a.add(2, 0.5);
    a.save();  // over its own file: nothing to take in
    EXPECT_EQ(on_disk(pdf).marks.size(), 101u);

    std::string theirs = slurp(file);
    const std::size_t at = theirs.rfind("\"x\": 0.25");
    ASSERT_NE(at, std::string::npos);
    ASSERT_GT(at, std::size_t{8192});
    theirs.replace(at, std::string_view("\"x\": 0.25").size(), "\"x\": 0.75");
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    // The other program writes in a later tick of the file system's clock than the save (a file system with coarse
    // times gives two writes within one tick the same change time).
    const fs::path probe = dir / "probe";
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (struct stat p {}; std::chrono::steady_clock::now() < limit;) {
      spit(probe, "x");
      ASSERT_EQ(::stat(probe.c_str(), &p), 0);
      if (p.st_ctim.tv_sec != before.st_ctim.tv_sec || p.st_ctim.tv_nsec != before.st_ctim.tv_nsec) break;
      std::this_thread::yield();
    }
    if (in_place) {
      spit(file, theirs);
    } else {
      replace(file, theirs);
    }
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);

    a.add(3, 0.5);
    a.save();
    const TakeoffData d = on_disk(pdf);
    ASSERT_EQ(d.marks.size(), 102u);
    EXPECT_EQ(std::count_if(d.marks.begin(), d.marks.end(), [](const Mark& m) { return m.x == 0.75; }), 1);
    EXPECT_EQ(std::count_if(a.doc.data.marks.begin(), a.doc.data.marks.end(), [](const Mark& m) { return m.x == 0.75; }),
              1);
  }
}

TEST_F(SidecarSync, ASaveAfterThePdfWasReplacedWritesNothing) {
  Program a(pdf);
  a.add(1, 0.1);
  a.save();
  const std::string before = slurp(sidecar::sidecar_path(pdf));
  replace(pdf, "%PDF-1.7 two pages\n%%EOF\n");
  EXPECT_EQ(sidecar::look(pdf, a.doc.disk), sidecar::Drift::Pdf);
  a.add(1, 0.2);
  auto saved = sidecar::save_tracked(pdf, a.doc.disk, *a.doc.disk_base, a.doc.data, a.doc.page_sizes);
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->pdf_changed);
  EXPECT_EQ(slurp(sidecar::sidecar_path(pdf)), before);
}

TEST_F(SidecarSync, AnUnreadableTakeoffOnDiskIsNeverReplacedAndARemovedOneIsWrittenAgain) {
  Program a(pdf);
  a.add(1, 0.1);
  a.save();
  const fs::path file = sidecar::sidecar_path(pdf);
  replace(file, "{ not json");
  a.add(1, 0.2);
  auto saved = sidecar::save_tracked(pdf, a.doc.disk, *a.doc.disk_base, a.doc.data, a.doc.page_sizes);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().text().starts_with("bad takeoff file: ")) << saved.error().text();
  EXPECT_EQ(slurp(file), "{ not json");
  fs::remove(file);
  a.save();
  EXPECT_EQ(on_disk(pdf).marks.size(), 2u);
}

// A save that writes nothing (it failed, or the PDF was replaced meanwhile) leaves no lock file of its own behind;
// one that writes keeps the drawing's lock file, and a later failure leaves it.
TEST_F(SidecarSync, ASaveThatWritesNothingLeavesNoLockFileOfItsOwn) {
  const fs::path lock = sidecar::lock_path(pdf);
  Program a(pdf);
  a.add(1, 0.1);
  {
    // The disk takes none of the takeoff.
    plenk::testing::FileSizeLimit full(1);
    EXPECT_FALSE(sidecar::save_tracked(pdf, a.doc.disk, *a.doc.disk_base, a.doc.data, a.doc.page_sizes));
  }
  EXPECT_FALSE(fs::exists(lock));

  Program b(pdf);
  replace(pdf, "%PDF-1.7 two pages\n%%EOF\n");
  b.add(1, 0.2);
  auto replaced = sidecar::save_tracked(pdf, b.doc.disk, *b.doc.disk_base, b.doc.data, b.doc.page_sizes);
  ASSERT_TRUE(replaced);
  EXPECT_TRUE(replaced->pdf_changed);
  EXPECT_FALSE(fs::exists(lock));

  Program c(pdf);
  c.add(1, 0.3);
  c.save();
  EXPECT_TRUE(fs::exists(lock));
  c.add(1, 0.4);
  {
    plenk::testing::FileSizeLimit full(1);
    EXPECT_FALSE(sidecar::save_tracked(pdf, c.doc.disk, *c.doc.disk_base, c.doc.data, c.doc.page_sizes));
  }
  EXPECT_TRUE(fs::exists(lock));
}

TEST_F(SidecarSync, RewritingAFileKeepsItsMode) {
  Program a(pdf);
  a.add(1, 0.1);
  a.save();
  const fs::path file = sidecar::sidecar_path(pdf);
  for (mode_t mode : {0600u, 0640u, 0644u}) {
    ASSERT_EQ(::chmod(file.c_str(), mode), 0);
    ASSERT_EQ(::chmod(pdf.c_str(), mode), 0);
    a.doc.disk.pdf = sidecar::stamp_of(pdf);
    a.add(1, 0.2);
    a.save();
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
    // The plain save and any other atomic replacement (the PDF's page tools) alike.
    ASSERT_TRUE(safe_file::write_atomic(pdf, "pdf.tmp", "%PDF-1.7\n%%EOF\n"));
    ASSERT_EQ(::stat(pdf.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
    a.doc.disk.pdf = sidecar::stamp_of(pdf);
  }
  EXPECT_EQ(on_disk(pdf).marks.size(), 4u);
}

TEST_F(SidecarSync, SharedSavesMergeAndNeverWriteAnItemOnAPageThePdfLacks) {
  Program a(pdf);
  SharedDocument shared(std::move(a.doc));
  // An agent still working on a longer version of the PDF put a mark on page 5 of these 3 pages.
  shared.lock()->edit("Count", [](TakeoffData& d) {
    d.marks.push_back(Mark{.id = "m_far", .page = 5, .x = 0.1, .y = 0.1, .w = 0.01, .h = 0.01});
  });
  Program other(pdf);
  other.add(2, 0.4);
  other.save();
  auto saved = sidecar::save_shared(shared, pdf);
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_TRUE(saved->saved);
  EXPECT_TRUE(saved->took_in);
  // The mark went with its page: not moved onto another one, and said.
  EXPECT_TRUE(saved->report.check_pages.empty());
  ASSERT_EQ(saved->report.dropped_pages.size(), 1u);
  EXPECT_EQ(saved->report.dropped_pages[0].page, 5u);
  EXPECT_EQ(saved->report.dropped_pages[0].added, 1u);
  EXPECT_EQ(saved->report.dropped_pages[0].ids, std::vector<std::string>{"m_far"});
  const TakeoffData d = on_disk(pdf);
  ASSERT_EQ(d.marks.size(), 1u);
  for (const Mark& m : d.marks) EXPECT_LE(m.page, 3u) << m.id;
  {
    auto g = shared.lock();
    EXPECT_EQ(g->changes, g->saved_changes);
  }
  // Nothing new on either side: a refresh finds nothing, a save writes nothing.
  auto again = sidecar::refresh_shared(shared, pdf);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->took_in);
  EXPECT_FALSE(sidecar::save_shared(shared, pdf)->saved);
}

TEST_F(SidecarSync, AChangeToAnItemAnotherProgramDeletedIsDroppedAndNamedWhetherSavedOrTakenIn) {
  for (const bool take_in_first : {false, true}) {
    SCOPED_TRACE(take_in_first ? "taken in" : "saved");
    fs::remove(sidecar::sidecar_path(pdf));
    Program a(pdf);
    const std::string gone = a.add(1, 0.1), stays = a.add(2, 0.1);
    a.save();
    Program b(pdf);
    a.doc.edit("Move", [&](TakeoffData& d) {
      for (auto& m : d.marks) m.x = 0.3;  // both dragged; one is deleted meanwhile
    });
    b.doc.edit("Delete", [&](TakeoffData& d) { std::erase_if(d.marks, [&](const Mark& m) { return m.id == gone; }); });
    b.save();
    const merge::Report r = take_in_first ? a.refresh() : a.save();
    EXPECT_EQ(r.deleted_there, std::vector<std::string>{gone});
    EXPECT_EQ(r.conflicts, 0u);
    if (take_in_first) {
      EXPECT_TRUE(a.save().deleted_there.empty());  // said once
    }
    const TakeoffData d = on_disk(pdf);
    ASSERT_EQ(d.marks.size(), 1u);
    EXPECT_EQ(d.marks[0].id, stays);
    EXPECT_EQ(d.marks[0].x, 0.3);
  }
}

TEST_F(SidecarSync, AnUnsavedMarkOnAPageAnotherProgramDeletedGoesWithThePage) {
  // The other program deletes page 3 (the PDF replaced, the takeoff remapped) while a new mark of ours on page 3 and
  // one on page 1 are unsaved; the takeoff had no records that would tell which page went.
  Program a(pdf);
  SharedDocument shared(std::move(a.doc));
  std::string on_3, on_1;
  shared.lock()->edit("Count", [&](TakeoffData& d) {
    on_3 = model::new_id("m");
    on_1 = model::new_id("m");
    d.marks.push_back(Mark{.id = on_3, .page = 3, .x = 0.4, .y = 0.4, .w = 0.01, .h = 0.01});
    d.marks.push_back(Mark{.id = on_1, .page = 1, .x = 0.4, .y = 0.4, .w = 0.01, .h = 0.01});
  });
  {
    auto lock = sidecar::lock_drawing(pdf, sidecar::LockMode::Exclusive);
    ASSERT_TRUE(lock);
    replace(pdf, "%PDF-1.7 two pages\n%%EOF\n");
    ASSERT_TRUE(sidecar::save(pdf, TakeoffData{}));
  }
  auto saved = sidecar::save_shared(shared, pdf);
  ASSERT_TRUE(saved) << saved.error().text();
  ASSERT_TRUE(saved->pdf_changed);  // nothing written: the new PDF comes first
  const std::vector<PageSize> two(kSizes.begin(), kSizes.begin() + 2);
  const sidecar::FileStamp stamp = sidecar::stamp_of(pdf);
  auto in = sidecar::refresh_shared(shared, pdf, &two, &stamp);
  ASSERT_TRUE(in) << in.error().text();
  // Neither page can be told on the new PDF (page 1 may be the one that went, and old page 2 now page 1): both
  // marks go, told, rather than one of them landing on another sheet.
  ASSERT_EQ(in->report.dropped_pages.size(), 2u);
  EXPECT_EQ(in->report.dropped_pages[0].page, 1u);
  EXPECT_EQ(in->report.dropped_pages[0].ids, std::vector<std::string>{on_1});
  EXPECT_EQ(in->report.dropped_pages[1].page, 3u);
  EXPECT_EQ(in->report.dropped_pages[1].added, 1u);
  EXPECT_EQ(in->report.dropped_pages[1].ids, std::vector<std::string>{on_3});
  for (const auto& dropped : in->report.dropped_pages) EXPECT_TRUE(dropped.unsure);
  saved = sidecar::save_shared(shared, pdf);
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_TRUE(on_disk(pdf).marks.empty());
}

TEST_F(SidecarSync, EditsMadeWhileANewPdfIsTakenInFollowTheirPages) {
  // A mark on every page, saved; another program deletes page 1. While the take-in is read and merged (off the
  // document's lock), the user adds a mark on page 3 and one on page 1: the first must land on page 2 (old page 3),
  // the second goes with page 1 and is told.
  Program a(pdf);
  for (std::uint32_t p = 1; p <= 3; ++p) a.add(p, 0.1);
  a.save();
  {
    auto lock = sidecar::lock_drawing(pdf, sidecar::LockMode::Exclusive);
    ASSERT_TRUE(lock);
    TakeoffData d = on_disk(pdf);
    std::erase_if(d.marks, [](const Mark& m) { return m.page == 1; });
    for (auto& m : d.marks) --m.page;
    replace(pdf, "%PDF-1.7 two pages\n%%EOF\n");
    ASSERT_TRUE(sidecar::save(pdf, d));
  }
  const std::vector<PageSize> two(kSizes.begin(), kSizes.begin() + 2);
  const TakeoffData ours = a.doc.data;
  const std::uint64_t changes = a.doc.changes;
  auto in = sidecar::take_in(pdf, a.doc.disk, *a.doc.disk_base, ours, a.doc.page_sizes, two);
  ASSERT_TRUE(in) << in.error().text();
  ASSERT_TRUE(in->pdf_changed);
  const std::string on_3 = a.add(3, 0.7), on_1 = a.add(1, 0.7);  // meanwhile
  const merge::Report r = sidecar::adopt(a.doc, std::move(*in), ours, changes);
  sidecar::rehome(a.doc, two);
  ASSERT_EQ(r.dropped_pages.size(), 1u);
  EXPECT_EQ(r.dropped_pages[0].page, 1u);
  EXPECT_EQ(r.dropped_pages[0].ids, std::vector<std::string>{on_1});
  std::map<std::string, std::uint32_t> pages;
  for (const Mark& m : a.doc.data.marks) pages[m.id] = m.page;
  EXPECT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[on_3], 2u);
  EXPECT_FALSE(pages.contains(on_1));
  a.save();
  EXPECT_EQ(on_disk(pdf).marks.size(), 3u);
  for (const Mark& m : on_disk(pdf).marks) EXPECT_LE(m.page, 2u) << m.id;
}

}  // namespace

namespace {

TEST_F(SidecarSync, FollowingTheDiskMergesWhatChangedAndAsksForANewPdfToBeOpenedFirst) {
  Program a(pdf);
  a.add(1, 0.1);
  a.save();
  SharedDocument shared(std::move(a.doc));
  const auto unchanged = [&] {
    auto g = shared.lock();
    return std::pair(g->changes, g->disk);
  }();

  // Nothing changed on disk: nothing is read.
  auto nothing = sidecar::follow(shared, pdf);
  ASSERT_TRUE(nothing) << nothing.error().text();
  EXPECT_FALSE(nothing->reopen);
  EXPECT_FALSE(nothing->in);

  // Another program's save: merged with ours, the document left as it is.
  Program b(pdf);
  const std::string theirs = b.add(2, 0.2);
  b.save();
  auto saved = sidecar::follow(shared, pdf);
  ASSERT_TRUE(saved) << saved.error().text();
  ASSERT_TRUE(saved->in);
  EXPECT_TRUE(saved->in->news);
  EXPECT_FALSE(saved->in->pdf_changed);
  EXPECT_TRUE(std::any_of(saved->in->merged.data.marks.begin(), saved->in->merged.data.marks.end(),
                          [&](const Mark& m) { return m.id == theirs; }));
  ASSERT_TRUE(saved->held.ours);
  EXPECT_EQ(saved->held.changes, unchanged.first);
  EXPECT_EQ(shared.lock()->disk, unchanged.second);

  // A replaced PDF is followed only with the PDF as opened now, never with page sizes of another one.
  ASSERT_TRUE(sidecar::refresh_shared(shared, pdf));
  const sidecar::FileStamp old_stamp = sidecar::stamp_of(pdf);
  replace(pdf, "%PDF-1.7 two pages\n%%EOF\n");
  const std::vector<PageSize> two(kSizes.begin(), kSizes.begin() + 2);
  sidecar::OpenedPdf stale{two, old_stamp, nullptr};
  sidecar::OpenedPdf current{two, sidecar::stamp_of(pdf), nullptr};
  const sidecar::OpenedPdf* const not_current[] = {nullptr, &stale};
  for (const sidecar::OpenedPdf* opened : not_current) {
    auto replaced = sidecar::follow(shared, pdf, opened);
    ASSERT_TRUE(replaced) << replaced.error().text();
    EXPECT_TRUE(replaced->reopen);
    EXPECT_FALSE(replaced->in);
  }
  auto followed = sidecar::follow(shared, pdf, &current);
  ASSERT_TRUE(followed) << followed.error().text();
  EXPECT_FALSE(followed->reopen);
  ASSERT_TRUE(followed->in);
  EXPECT_TRUE(followed->in->pdf_changed);
  EXPECT_EQ(followed->in->sizes, two);
  EXPECT_EQ(shared.lock()->page_sizes, kSizes);
}

TEST_F(SidecarSync, WritingASharedDocumentLeavesRecordingTheSaveToTheCaller) {
  Program a(pdf);
  SharedDocument shared(std::move(a.doc));
  auto idle = sidecar::write_shared(shared, pdf);
  ASSERT_TRUE(idle) << idle.error().text();
  EXPECT_FALSE(*idle);  // nothing unsaved, nothing written
  EXPECT_FALSE(fs::exists(sidecar::sidecar_path(pdf)));

  std::string id;
  shared.lock()->edit("Count", [&](TakeoffData& d) {
    id = model::new_id("m");
    d.marks.push_back(Mark{.id = id, .page = 2, .x = 0.3, .y = 0.3, .w = 0.01, .h = 0.01});
  });
  auto written = sidecar::write_shared(shared, pdf);
  ASSERT_TRUE(written) << written.error().text();
  ASSERT_TRUE(*written);
  ASSERT_EQ(on_disk(pdf).marks.size(), 1u);
  EXPECT_EQ(on_disk(pdf).marks[0].id, id);
  {
    auto g = shared.lock();
    EXPECT_NE(g->changes, g->saved_changes);
    sidecar::settle(*g, std::move((*written)->saved), std::move((*written)->held.ours), (*written)->held.changes);
    EXPECT_EQ(g->changes, g->saved_changes);
  }
  // Recorded, the save is the document's version of the disk: the next look finds nothing.
  auto after = sidecar::follow(shared, pdf);
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_FALSE(after->in);
  EXPECT_FALSE(after->reopen);
}

}  // namespace

namespace {

// ---- Another program changes the PDF's pages --------------------------------------------------------------------

// The sheets of a drawing written as letters, as the page tests write them: the same letter is the same sheet, a
// lower-case letter that sheet turned a quarter turn (its page landscape).
std::vector<PageSize> sizes_of(std::string_view sheets) {
  std::vector<PageSize> out;
  for (const char c : sheets) out.push_back(std::islower(static_cast<unsigned char>(c)) ? PageSize{792, 612} : PageSize{612, 792});
  return out;
}

std::shared_ptr<const pages::Prints> prints_of(std::string_view sheets) {
  pages::Prints out;
  for (const char c : sheets) {
    pages::Print p;
    p.digest = {static_cast<std::uint64_t>(std::toupper(static_cast<unsigned char>(c))), 7};
    p.turns = std::islower(static_cast<unsigned char>(c)) ? 1 : 0;
    out.push_back(p);
  }
  return std::make_shared<const pages::Prints>(std::move(out));
}

// What a page tool that knows how the sheets moved from `old` to `now` makes of a takeoff: every record on its
// sheet's new page, turned with it, gone with a sheet that went. Each page's record goes with its page, as the page
// tools move them (a turned page's says nothing of its look any more).
TakeoffData moved(TakeoffData d, std::string_view old, std::string_view now) {
  pages::ReorderMap map;
  std::vector<std::uint32_t> turned;
  for (std::size_t i = 0; i < old.size(); ++i) {
    for (std::size_t j = 0; j < now.size(); ++j) {
      if (std::toupper(static_cast<unsigned char>(now[j])) != old[i]) continue;
      map[static_cast<std::uint32_t>(i + 1)] = static_cast<std::uint32_t>(j + 1);
      if (std::islower(static_cast<unsigned char>(now[j]))) turned.push_back(static_cast<std::uint32_t>(j + 1));
    }
  }
  pages::remap_pages(d, map);
  for (const auto p : turned) pages::rotate_page_items(d, p, 1);
  looks::follow_pages(
      d.pages, static_cast<std::uint32_t>(now.size()),
      [&](std::uint32_t p) {
        const auto it = map.find(p);
        return it == map.end() ? 0u : it->second;
      },
      turned);
  return d;
}

// Waits until a file made now gets a later change time than `file` (the file system keeps coarse times): what is
// put in place from then on is told apart from it by its time.
void after(const fs::path& file) {
  const fs::path probe = file.parent_path() / "tick.probe";
  for (;;) {
    spit(probe, "tick");
    if (sidecar::stamp_of(probe).ctime_ns > sidecar::stamp_of(file).ctime_ns) break;
    std::this_thread::yield();
  }
  fs::remove(probe);
}

// Records of every kind on sheet D (page 4 of "ABCDEF"), placed off centre so that a turn shows, and a mark on
// sheet B.
void saved_records(TakeoffData& d) {
  d.categories.push_back(Category{.id = "c_doors", .name = "Doors", .color = "#f00", .legend_region = Region{4, 0.1, 0.2, 0.1, 0.05}});
  d.marks.push_back(Mark{.id = "m_d", .category_id = "c_doors", .page = 4, .x = 0.1, .y = 0.2, .w = 0.02, .h = 0.03});
  d.marks.push_back(Mark{.id = "m_b", .category_id = "c_doors", .page = 2, .x = 0.6, .y = 0.1, .w = 0.02, .h = 0.02});
  d.measurements.push_back(Measurement{.id = "ms_d", .page = 4, .points = {{0.1, 0.1}, {0.3, 0.15}}});
  d.annotations.push_back(Annotation{.id = "an_d", .page = 4, .points = {{0.7, 0.2}, {0.8, 0.3}}, .text = "see"});
  d.viewports.push_back(Viewport{.id = "vp_d", .page = 4, .name = "Detail", .x = 0.1, .y = 0.5, .w = 0.3, .h = 0.2,
                                 .scale = {4, {0.1, 0.5}, {0.2, 0.5}, 10.0, "ft"}});
  d.page_scales.push_back(PageScale{4, {0.05, 0.9}, {0.25, 0.9}, 20.0, "ft"});
}

// Page and place of every page-bound record, for comparing two takeoffs record by record.
std::map<std::string, std::pair<std::uint32_t, std::vector<Point>>> placed(const TakeoffData& d) {
  std::map<std::string, std::pair<std::uint32_t, std::vector<Point>>> out;
  for (const auto& m : d.marks) out[m.id] = {m.page, {{m.x, m.y}, {m.x + m.w, m.y + m.h}}};
  for (const auto& m : d.measurements) out[m.id] = {m.page, m.points};
  for (const auto& a : d.annotations) out[a.id] = {a.page, a.points};
  for (const auto& v : d.viewports) out[v.id] = {v.page, {{v.x, v.y}, {v.x + v.w, v.y + v.h}, v.scale.p1, v.scale.p2}};
  for (const auto& s : d.page_scales) out["scale " + std::to_string(s.page)] = {s.page, {s.p1, s.p2}};
  for (const auto& c : d.categories) {
    if (c.legend_region) out["legend " + c.id] = {c.legend_region->page, {{c.legend_region->x, c.legend_region->y}}};
  }
  return out;
}

void expect_same_places(const TakeoffData& got, const TakeoffData& want) {
  const auto g = placed(got), w = placed(want);
  for (const auto& [id, at] : w) {
    const auto it = g.find(id);
    if (it == g.end()) {
      ADD_FAILURE() << id << " is missing";
      continue;
    }
    EXPECT_EQ(it->second.first, at.first) << id;
    ASSERT_EQ(it->second.second.size(), at.second.size()) << id;
    for (std::size_t i = 0; i < at.second.size(); ++i) {
      EXPECT_NEAR(it->second.second[i].x, at.second[i].x, 1e-9) << id;
      EXPECT_NEAR(it->second.second[i].y, at.second[i].y, 1e-9) << id;
    }
  }
  for (const auto& [id, at] : g) EXPECT_TRUE(w.contains(id)) << id << " on page " << at.first << " is not wanted";
}

// Another program changes the PDF's pages (deletes, inserts, moves or turns a sheet) while the takeoff file holds
// records written for the old pages (saved here, or by another program before the change) or for the new ones
// (by a page tool of ours, or by another program that followed the change first). Whichever it is, the takeoff
// taken in and saved has every record on its sheet: each copy is moved from the pages it was written for, and only
// from those.
TEST_F(SidecarSync, EveryCopyIsPutOnTheNewPagesFromThePagesItWasWrittenFor) {
  const std::string old = "ABCDEF";
  const struct {
    const char* what;
    std::string now;
  } edits[] = {{"sheet C deleted", "ABDEF"},
               {"a sheet inserted before C", "ABXCDEF"},
               {"sheet B moved to the end", "ACDEFB"},
               {"sheet D turned", "ABCdEF"}};
  enum class Disk {
    Ours,             // as saved here before the change
    OtherBefore,      // another program saved a mark of its own before the change
    Removed,          // the takeoff file was removed before the change
    PageTool,         // a page tool moved the records on disk with the pages (keeping the old page list)
    Followed,         // another program took the change in first and wrote for the new pages (their page list)
    FollowedEarlier,  // ...with the takeoff put in place before the PDF (a drawing copied over this one)
  };
  const std::pair<Disk, const char*> disks[] = {
      {Disk::Ours, "our own save, untouched"},
      {Disk::OtherBefore, "another program's save before the change"},
      {Disk::Removed, "the takeoff file removed"},
      {Disk::PageTool, "another program's page tool"},
      {Disk::Followed, "another program that followed the change first"},
      {Disk::FollowedEarlier, "the new pages' takeoff put in place before the new PDF"},
  };
  for (const auto& edit : edits) {
    for (const auto& [disk, said] : disks) {
      SCOPED_TRACE(fmt::format("{}; {}", edit.what, said));
      TempDir here;
      const fs::path drawing = here / "set.pdf";
      spit(drawing, "%PDF-1.7 ABCDEF\n%%EOF\n");
      Program a(drawing, sizes_of(old));
      a.doc.page_prints = prints_of(old);
      a.doc.edit("Records", saved_records);
      a.save();
      TakeoffData want = a.doc.data;
      if (disk == Disk::OtherBefore || disk == Disk::PageTool || disk == Disk::Followed ||
          disk == Disk::FollowedEarlier) {
        Program b(drawing, sizes_of(old));
        b.doc.page_prints = prints_of(old);
        b.doc.edit("Count", [](TakeoffData& d) {
          d.marks.push_back(Mark{.id = "m_their_e", .page = 5, .x = 0.5, .y = 0.7, .w = 0.02, .h = 0.02});
        });
        b.save();
        want.marks.push_back(b.doc.data.marks.back());
      }
      // The takeoff on disk written for the new pages, as another program that followed the change writes it.
      const auto followed = [&] {
        TakeoffData d = moved(on_disk(drawing), old, edit.now);
        d.pages = looks::with_looks(sidecar::as_held(TakeoffData{}, sizes_of(edit.now)).pages,
                                    prints_of(edit.now).get());
        return d;
      };
      if (disk == Disk::Removed) fs::remove(sidecar::sidecar_path(drawing));
      if (disk == Disk::FollowedEarlier) {
        const TakeoffData d = followed();
        ASSERT_TRUE(sidecar::save(drawing, d));
      }
      after(sidecar::sidecar_path(drawing));
      {
        auto lock = sidecar::lock_drawing(drawing, sidecar::LockMode::Exclusive);
        ASSERT_TRUE(lock);
        const TakeoffData before = disk == Disk::PageTool ? on_disk(drawing) : TakeoffData{};
        replace(drawing, "%PDF-1.7 " + edit.now + "\n%%EOF\n");
        if (disk == Disk::PageTool) {
          ASSERT_TRUE(sidecar::save(drawing, moved(before, old, edit.now)));
        }
      }
      if (disk == Disk::Followed) {
        ASSERT_TRUE(sidecar::save(drawing, followed()));
      }
      // A mark of ours on sheet F, not saved yet.
      a.add(6, 0.3);
      want.marks.push_back(a.doc.data.marks.back());

      auto in = sidecar::take_in(drawing, a.doc.disk, *a.doc.disk_base, a.doc.data, a.doc.page_sizes,
                                 sizes_of(edit.now), prints_of(old), prints_of(edit.now));
      ASSERT_TRUE(in) << in.error().text();
      ASSERT_TRUE(in->pdf_changed);
      const merge::Report report = sidecar::adopt(a.doc, std::move(*in), a.doc.data, a.doc.changes);
      sidecar::rehome(a.doc, sizes_of(edit.now));
      EXPECT_TRUE(report.dropped_pages.empty());
      EXPECT_TRUE(report.check_pages.empty());
      want = moved(want, old, edit.now);
      expect_same_places(a.doc.data, want);
      a.save();
      expect_same_places(on_disk(drawing), want);
      // The next change of the pages starts from here: the copy kept as the base is the new pages' too.
      expect_same_places(*a.doc.disk_base, want);
    }
  }
}

// Saved records on a sheet that cannot be told on the new PDF (stamped beside a sheet inserted next to it) go with
// it and are named (the first few); none lands on the stamped sheet or the newcomer.
// A sheet that cannot be told on the new PDF (changed beside an inserted sheet, nothing it shows to tell it by) is
// not known gone: its saved records keep their place among the pages, and the page is named for checking.
TEST_F(SidecarSync, SavedRecordsOnASheetThatCannotBeToldKeepTheirPlaceAndAreNamed) {
  Program a(pdf, sizes_of("ABCD"));
  a.doc.edit("Count", [](TakeoffData& d) {
    for (int i = 0; i < 10; ++i)
      d.marks.push_back(Mark{.id = "m_c" + std::to_string(i), .page = 3, .x = 0.05 * i, .y = 0.1, .w = 0.02, .h = 0.02});
    d.marks.push_back(Mark{.id = "m_d", .page = 4, .x = 0.1, .y = 0.1, .w = 0.02, .h = 0.02});
  });
  a.save();
  after(sidecar::sidecar_path(pdf));
  replace(pdf, "%PDF-1.7 ABZXD\n%%EOF\n");
  auto in = sidecar::take_in(pdf, a.doc.disk, *a.doc.disk_base, a.doc.data, a.doc.page_sizes, sizes_of("ABZXD"),
                             prints_of("ABCD"), prints_of("ABZXD"));
  ASSERT_TRUE(in) << in.error().text();
  const bool rewrite = in->rewrite;
  const merge::Report report = sidecar::adopt(a.doc, std::move(*in), a.doc.data, a.doc.changes);
  EXPECT_TRUE(report.dropped_pages.empty());
  EXPECT_EQ(report.guessed_pages, std::vector<std::uint32_t>{3});
  EXPECT_EQ(merge::notes(report, "this program's"),
            std::vector<std::string>{"The drawing's pages changed and page(s) 3 could not be told for sure: their "
                                     "items were kept in their place among the pages and may belong to other "
                                     "sheets; check them."});
  ASSERT_EQ(a.doc.data.marks.size(), 11u);
  for (const Mark& m : a.doc.data.marks) EXPECT_EQ(m.page, m.id == "m_d" ? 5u : 3u) << m.id;
  // The file is written again with the records where the program shows them.
  EXPECT_TRUE(rewrite);
  EXPECT_TRUE(a.unsaved());
}

// ---- Which pages a takeoff file was written for -----------------------------------------------------------------

// One mark on every sheet of `sheets`, its id naming the sheet ("m_C" on sheet C).
void one_per_sheet(TakeoffData& d, std::string_view sheets) {
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    d.marks.push_back(Mark{.id = std::string("m_") + static_cast<char>(std::toupper(static_cast<unsigned char>(sheets[i]))),
                           .page = static_cast<std::uint32_t>(i + 1), .x = 0.1, .y = 0.2, .w = 0.02, .h = 0.02});
  }
}

// How many marks of `d` named after a sheet lie on the page that shows that sheet in `now`; every other one is a
// failure.
std::size_t on_their_sheets(const TakeoffData& d, std::string_view now) {
  std::size_t right = 0;
  for (const Mark& m : d.marks) {
    if (!m.id.starts_with("m_") || m.id.size() != 3) continue;
    const bool there = m.page >= 1 && m.page <= now.size() &&
                       std::toupper(static_cast<unsigned char>(now[m.page - 1])) == m.id[2];
    EXPECT_TRUE(there) << m.id << " on page " << m.page << " of " << now;
    right += there;
  }
  return right;
}

// The sheets of `sheets` that `now` still shows.
std::size_t kept_sheets(std::string_view sheets, std::string_view now) {
  return static_cast<std::size_t>(std::count_if(sheets.begin(), sheets.end(), [&](char c) {
    return std::any_of(now.begin(), now.end(), [&](char n) { return std::toupper(static_cast<unsigned char>(n)) == c; });
  }));
}

// Another program puts the PDF showing `now` in place.
void change_pdf(const fs::path& pdf, std::string_view now) { replace(pdf, "%PDF-1.7 " + std::string(now) + "\n%%EOF\n"); }

// The program takes in what is on disk now, the PDF showing `now`: as the programs do it (the document's own pages
// and fingerprints, those of the PDF on disk, and where the pages of the PDF its takeoff file was read with went).
struct Followed {
  merge::Report report;
  bool rewrite = false;
};
Followed follow(Program& a, std::string_view now) {
  const sidecar::Held h = sidecar::hold(a.doc);
  const bool pdf_changed = sidecar::stamp_of(a.pdf) != a.doc.disk.pdf;
  auto in = sidecar::take_in(a.pdf, a.doc.disk, *a.doc.disk_base, a.doc.data, a.doc.page_sizes,
                             pdf_changed ? sizes_of(now) : a.doc.page_sizes, a.doc.page_prints,
                             pdf_changed ? prints_of(now) : nullptr, h.since_read ? &*h.since_read : nullptr);
  EXPECT_TRUE(in) << in.error().text();
  if (!in) return {};
  Followed out;
  out.rewrite = in->rewrite;
  out.report = sidecar::adopt(a.doc, std::move(*in), a.doc.data, a.doc.changes);
  if (pdf_changed) sidecar::rehome(a.doc, sizes_of(now));
  return out;
}

// Two or three page changes by another program, with the program taking each in (and, or not, saving before the
// next one lands): every saved mark and every mark of its own ends on its sheet, once, whichever copy it was in,
// and one that went with its sheet is named as dropped. A take-in that moved saved records leaves them unsaved, to
// be written; the file then names the new pages.
TEST_F(SidecarSync, SeveralPageChangesWithTakeInsBetweenLeaveEveryRecordOnItsSheet) {
  const std::string first = "ABCDEFGHIJKL";
  const struct {
    const char* what;
    std::vector<std::string> steps;
  } cases[] = {
      {"sheet C deleted, then B moved to the end", {"ABDEFGHIJKL", "ADEFGHIJKLB"}},
      {"a sheet inserted before B, then F and I swapped", {"AXBCDEFGHIJKL", "AXBCDIGHFJKL"}},
      {"C deleted, B moved to the end, then E turned", {"ABDEFGHIJKL", "ADEFGHIJKLB", "ADeFGHIJKLB"}},
      {"B moved to the end, then the set reversed", {"ACDEFGHIJKLB", "BLKJIHGFEDCA"}},
  };
  for (const auto& c : cases) {
    for (const bool saves_between : {true, false}) {
      for (const bool says_its_pages : {true, false}) {
        SCOPED_TRACE(fmt::format("{}; {}; the file {}", c.what, saves_between ? "saved after each take-in" : "not saved between",
                                 says_its_pages ? "names its pages" : "names none (an older program's)"));
        TempDir here;
        const fs::path drawing = here / "set.pdf";
        change_pdf(drawing, first);
        {
          TakeoffData d;
          one_per_sheet(d, first);
          ASSERT_TRUE(sidecar::save(drawing, d));
        }
        Program a(drawing, sizes_of(first));
        a.doc.page_prints = prints_of(first);
        if (says_its_pages) {
          a.doc.edit("Touch", [](TakeoffData& d) { d.marks[0].x = 0.11; });
          a.save();
        }
        // A mark of ours on sheet K, not saved.
        a.doc.edit("Count", [&](TakeoffData& d) {
          d.marks.push_back(Mark{.id = "m_K2", .page = 11, .x = 0.5, .y = 0.5, .w = 0.02, .h = 0.02});
        });
        std::string shown = first;
        std::size_t dropped = 0;
        for (const std::string& now : c.steps) {
          change_pdf(drawing, now);
          const Followed f = follow(a, now);
          for (const auto& page : f.report.dropped_pages) {
            EXPECT_FALSE(page.unsure) << "page " << page.page;
            dropped += page.saved + page.changed + page.added;
          }
          EXPECT_TRUE(f.report.unsure_pages.empty());
          // Saved records moved: the file is to be written again.
          EXPECT_TRUE(f.rewrite);
          EXPECT_TRUE(a.unsaved());
          shown = now;
          if (saves_between) a.save();
        }
        a.save();
        const TakeoffData d = on_disk(drawing);
        EXPECT_EQ(on_their_sheets(d, shown), kept_sheets(first, shown));
        EXPECT_EQ(dropped, first.size() - kept_sheets(first, shown));
        const auto k2 = std::find_if(d.marks.begin(), d.marks.end(), [](const Mark& m) { return m.id == "m_K2"; });
        ASSERT_NE(k2, d.marks.end());
        EXPECT_EQ(shown[k2->page - 1], 'K');
        // The file names the pages it holds the records for.
        ASSERT_TRUE(a.doc.disk.looks);
        EXPECT_TRUE(looks::describes(*a.doc.disk.looks, looks::of_prints(prints_of(shown).get(), sizes_of(shown))));
      }
    }
  }
}

// A takeoff file that lands in another order than its PDF (a colleague's copy made before the pages changed, a
// backup pair restored takeoff last, the new pages' takeoff copied in before its PDF) is put on the sheets its page
// records name, whatever its times: the records follow their sheets and the take-in says so.
TEST_F(SidecarSync, ATakeoffLandingApartFromItsPdfIsPutOnTheSheetsItsPagesName) {
  const std::string old = "ABCDEFGH";
  const struct {
    const char* what;
    std::string now;
  } edits[] = {{"sheet C deleted", "ABDEFGH"}, {"sheet B moved to the end", "ACDEFGHB"}, {"F and C swapped", "ABFDECGH"},
               {"sheet D turned", "ABCdEFGH"}};
  enum class Lands { OldAfterPdf, NewBeforePdf };
  for (const auto& edit : edits) {
    for (const Lands lands : {Lands::OldAfterPdf, Lands::NewBeforePdf}) {
      SCOPED_TRACE(fmt::format("{}; {}", edit.what,
                               lands == Lands::OldAfterPdf ? "the old pages' takeoff lands after the new PDF"
                                                           : "the new pages' takeoff lands before its PDF"));
      TempDir here;
      const fs::path drawing = here / "set.pdf";
      change_pdf(drawing, old);
      Program a(drawing, sizes_of(old));
      a.doc.page_prints = prints_of(old);
      a.doc.edit("Count", [&](TakeoffData& d) { one_per_sheet(d, old); });
      a.save();
      const std::string old_pair = slurp(sidecar::sidecar_path(drawing));
      std::size_t told = 0;
      if (lands == Lands::OldAfterPdf) {
        change_pdf(drawing, edit.now);
        (void)follow(a, edit.now);
        a.save();
        // A copy written for the old pages comes back (its times as old as they were).
        replace(sidecar::sidecar_path(drawing), old_pair);
        const Followed f = follow(a, edit.now);
        told += f.report.file_repaged;
        EXPECT_TRUE(f.rewrite);
      } else {
        // The new pair, made elsewhere by a page tool: its takeoff is copied in first.
        TakeoffData made = moved(on_disk(drawing), old, edit.now);
        replace(sidecar::sidecar_path(drawing), *json_io::write_takeoff(made, "2020-01-01T00:00:00.000Z"));
        const Followed before = follow(a, edit.now);
        told += before.report.file_repaged;
        EXPECT_EQ(on_their_sheets(a.doc.data, old), kept_sheets(old, edit.now));
        change_pdf(drawing, edit.now);
        (void)follow(a, edit.now);
      }
      EXPECT_EQ(told, 1u);
      a.save();
      EXPECT_EQ(on_their_sheets(on_disk(drawing), edit.now), kept_sheets(old, edit.now));
      EXPECT_EQ(on_their_sheets(a.doc.data, edit.now), kept_sheets(old, edit.now));
    }
  }
}

// A takeoff file that names none of its pages (an older program's, another writer's), put in place as another
// program changes the pages: which pages it was written for cannot be told. Nothing of it moves, and the pages
// whose records may be on other sheets are named.
TEST_F(SidecarSync, ATakeoffThatNamesNoPagesIsLeftAsItIsAndThePagesThatMayBeOffAreNamed) {
  const std::string old = "ABCDEF", now = "ABDEFC";
  Program a(pdf, sizes_of(old));
  a.doc.page_prints = prints_of(old);
  a.doc.edit("Count", [&](TakeoffData& d) { one_per_sheet(d, "AB"); });
  a.save();
  {
    TakeoffData d;
    one_per_sheet(d, old);
    d.pages = sidecar::as_held(TakeoffData{}, sizes_of(old)).pages;
    ASSERT_TRUE(sidecar::save(pdf, d));
  }
  change_pdf(pdf, now);
  const Followed f = follow(a, now);
  for (const Mark& m : a.doc.data.marks) EXPECT_EQ(m.page, static_cast<std::uint32_t>(m.id[2] - 'A' + 1)) << m.id;
  EXPECT_EQ(f.report.unsure_pages, (std::vector<std::uint32_t>{3, 4, 5, 6}));
  const auto said = merge::notes(f.report, "this program's");
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0], "The takeoff file does not say which pages it was written for and the drawing's pages changed: its "
                     "items on page(s) 3, 4, 5, 6 may belong to other sheets; check them.");
}

// A drawing opened after another program changed its pages while none of ours ran: the records are shown where
// their sheets are now, the reader says so, and the next save writes them there. Edits made before the pages were
// told apart stay where they were made.
TEST_F(SidecarSync, ATakeoffWrittenForOtherPagesIsPlacedOnOpeningAndWrittenThereNext) {
  const std::string old = "ABCDEFGH", now = "AFCDEBHG";
  {
    Program a(pdf, sizes_of(old));
    a.doc.page_prints = prints_of(old);
    a.doc.edit("Count", [&](TakeoffData& d) { one_per_sheet(d, old); });
    a.save();
  }
  change_pdf(pdf, now);
  Program b(pdf, sizes_of(now));
  EXPECT_TRUE(sidecar::place(b.doc).dropped_pages.empty()) << "nothing is told before the pages' looks are known";
  b.doc.edit("Count", [&](TakeoffData& d) {
    d.marks.push_back(Mark{.id = "m_G2", .page = 8, .x = 0.5, .y = 0.5, .w = 0.02, .h = 0.02});
  });
  b.doc.page_prints = prints_of(now);
  const merge::Report report = sidecar::place(b.doc);
  EXPECT_TRUE(report.file_repaged);
  EXPECT_TRUE(report.dropped_pages.empty());
  EXPECT_EQ(on_their_sheets(b.doc.data, now), old.size());
  EXPECT_TRUE(b.unsaved());
  // Told once: a second look changes nothing.
  EXPECT_FALSE(sidecar::place(b.doc).file_repaged);
  b.save();
  EXPECT_EQ(on_their_sheets(on_disk(pdf), now), old.size());
  const auto g2 = std::find_if(b.doc.data.marks.begin(), b.doc.data.marks.end(), [](const Mark& m) { return m.id == "m_G2"; });
  ASSERT_NE(g2, b.doc.data.marks.end());
  EXPECT_EQ(g2->page, 8u);
}

}  // namespace

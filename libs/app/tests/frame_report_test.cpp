// The window's report of each frame, read by the programs that drive it: every value on a line of its own, the file
// replaced whole (a reader never sees half of one), and a report that can't be written is no failure of the window.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/frame_report.hpp"
#include "child.hpp"

namespace fs = std::filesystem;

TEST(FrameReport, IsWrittenWholeOverTheLastOne) {
    plenk::test::TempDir dir;
    const fs::path file = dir.path() / "frames";
    plenk::FrameReport r;
    r.frame = 7;
    r.waiting = 2;
    r.settle = 1;
    r.received = {.keys = 4, .characters = 2, .moves = 9, .buttons = 6, .wheels = 1};
    r.pointer_x = 310;
    r.pointer_y = 220.4f;
    r.text_input = true;
    r.tool = 'K';
    r.points = 1;
    r.dialog = true;
    r.toast = {"g1.pdf: Page 2 was deleted by another program", "g2.pdf: a\nb"};
    plenk::test::write_text(file, std::string(4096, 'x'));  // a longer report before it
    plenk::write_frame_report(file, r);
    EXPECT_EQ(plenk::test::read_text(file),
              "frame 7\nwaiting 2\nsettle 1\nkeys 4\ncharacters 2\nmoves 9\nbuttons 6\nwheels 1\npointer 310 220\ntext 1\n"
              "tool K\npoints 1\ndialog 1\npopup 0\ntoast 2\ntold g1.pdf: Page 2 was deleted by another program\n"
              "told g2.pdf: a\\nb\n");
    EXPECT_FALSE(fs::exists(file.string() + ".new"));

    r.frame = 8;
    r.text_input = false;
    plenk::write_frame_report(file, r);
    EXPECT_NE(plenk::test::read_text(file).find("frame 8\n"), std::string::npos);
    EXPECT_NE(plenk::test::read_text(file).find("text 0\n"), std::string::npos);

    // A folder that isn't there: nothing is written, and the window goes on.
    plenk::write_frame_report(dir.path() / "gone" / "frames", r);
    EXPECT_FALSE(fs::exists(dir.path() / "gone"));
}

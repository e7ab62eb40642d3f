// The right panel, the markups list and the status bar on a real drawing tab: what their controls do to the
// takeoff (one undo step per gesture), the item edits, costs, filtering and sorting the list, zooming to an
// item, custom columns and the status texts; whole frames run without a window.
#include "plenk_build_paths.hpp"
#include <gtest/gtest.h>

#include <cfloat>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <tuple>

#include "app/app.hpp"
#include "app/icons.hpp"
#include "app/status_bar.hpp"
#include "child.hpp"
#include "core/sidecar.hpp"
#include "core/units.hpp"
#include "core/utf8.hpp"
#include "headless.hpp"
#include "tab_helpers.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using namespace plenk;

namespace {

// A window state with one twelve-page Letter drawing open.
struct Panels {
    // The order of the members matters: era is made by make(), which uses clock and dir, so both
    // must be declared above it. Destruction runs the other way round and ends era while they
    // still exist.
    test::Headless ui;
    test::ManualClock clock;
    test::TempDir dir;
    VavivirEra era;
    fs::path pdf;

    Panels() : era(make()) {
        pdf = dir.path() / "a.pdf";
        // The drawing is copied because its takeoff is saved in a file beside it, which must land
        // in the temporary folder and not among the fixtures.
        fs::copy_file(fs::path(PLENK_FIXTURES_DIR) / "set-12.pdf", pdf);
        era.open(pdf);
        // The drawing finishes opening in the course of frames, so frames are run until the tab
        // reports it, for at most 30 seconds. The short sleep leaves time to work done outside the
        // frames.
        for (auto end = std::chrono::steady_clock::now() + 30s;
             std::chrono::steady_clock::now() < end && !tab().opened;) {
            frame();
            std::this_thread::sleep_for(2ms);
        }
    }

    // The settings are read from the temporary folder, which also receives what a test saves. The
    // dark theme is fixed because the tests that look for drawn colours compare them with
    // Palette::dark_set().
    VavivirEra make() {
        Settings s = Settings::load(SettingsHome{dir.path(), nullptr});
        s.theme = Theme::Dark;
        Services services;
        services.now = clock.fn();
        services.textures = std::make_shared<test::CountingTextures>();
        return VavivirEra(std::move(s), std::move(services));
    }

    // This is the first tab, whichever one is shown; the summary test uses that to change a
    // drawing in the background.
    OpenDoc& tab() { return era.docs.at(0); }

    FrameIO frame() {
        FrameIO io;
        ui.frame([&] { era.frame(io); });
        return io;
    }

    // A change of the takeoff as one undoable step.
    template <class Fn>
    void setup(Fn&& fn) {
        // The step is labelled "Setup" and counts in undo_steps(), so tests either take the count
        // after it or include it in the expected number.
        tab().doc->lock()->edit("Setup", std::forward<Fn>(fn));
    }

    // The texts the Takeoff tab draws, as the toolkit logs them (a line per row of the layout), laid out in a
    // window of the panel's size: the toolkit logs within one window.
    std::string takeoff_texts() {
        std::string out;
        ui.frame([&] {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImVec2(360, 900));
            ImGui::Begin("takeoff-texts");
            ImGui::LogToBuffer();
            era.right.takeoff(tab(), era.canvas, era.settings, era.palette());
            // Copied before LogFinish(), which empties the toolkit's log buffer.
            out = GImGui->LogBuffer.c_str();
            ImGui::LogFinish();
            ImGui::End();
        });
        return out;
    }

    std::size_t undo_steps() { return tab().doc->lock()->undo_stack.size(); }
    // Needs at least one step on the stack, since back() of an empty one is undefined.
    std::string last_step() { return tab().doc->lock()->undo_stack.back().label; }

    // The pointer gets a frame of its own before the button goes down, so the control beneath is
    // hovered first and pressed in the next frame. The button stays down until release(), which
    // lets a test drag in between.
    void press_at(float x, float y) {
        ui.mouse_at(x, y);
        frame();
        ui.mouse_down(true);
        frame();
    }
    void release() {
        ui.mouse_down(false);
        frame();
    }
    // One character per frame, as keys arrive from a person, so a text field sees several separate
    // changes. Bytes are passed on as characters, so the text must be ASCII.
    void type(const std::string& text) {
        for (char c : text) {
            ImGui::GetIO().AddInputCharacter(static_cast<unsigned>(c));
            frame();
        }
    }
};

// A square from 0.1 to 0.3 in fractions of the page, without an item, a label or a depth. Tests
// change the type or the points to make other measurements of it.
Measurement area(const char* id, std::uint32_t page = 1) {
    Measurement m;
    m.id = id;
    m.page = page;
    m.type = MeasurementType::Area;
    m.points = {{0.1, 0.1}, {0.3, 0.1}, {0.3, 0.3}, {0.1, 0.3}};
    return m;
}

// Position and size are fractions of the page. Without a category the mark belongs to no takeoff
// item.
Mark mark(const char* id, std::uint32_t page, const char* category = nullptr) {
    Mark m;
    m.id = id;
    m.page = page;
    m.x = 0.40;
    m.y = 0.50;
    m.w = m.h = 0.02;
    if (category) m.category_id = category;
    return m;
}

}  // namespace

TEST(DescribeScale, NamesPresetsAndCalibratedScales) {
    // The line covers 0.25 x 1224 = 306 points, which is 4.25 inches of paper. 17 ft over 4.25
    // inches makes 4 ft per inch, the preset 1/4" = 1'-0". With 18 ft it is 4.235 ft per inch,
    // which matches no preset and is therefore described as calibrated.
    const PageScale quarter{1, {0, 0.5}, {0.25, 0.5}, 17, "ft"};
    EXPECT_EQ(describe_scale(quarter, 1224, 792), "1/4\" = 1'-0\"");
    PageScale s = quarter;
    s.distance = 18;
    EXPECT_EQ(describe_scale(s, 1224, 792), "1\" = 4.24' (calibrated)");
    s.distance = 17;
    // The ratio is 4 per inch again, but in metres, so the preset written in feet and inches must
    // not be picked.
    s.unit = "m";
    EXPECT_EQ(describe_scale(s, 1224, 792), "1 in paper = 4.000 m (calibrated)");
    // Both ends of the line coincide. Its length is zero and no ratio can be formed from it.
    EXPECT_EQ(describe_scale({1, {0.3, 0.3}, {0.3, 0.3}, 10, "ft"}, 612, 792), "Invalid scale");
    // A vertical line is measured with the page's height: 0.25 x 792 points is 2.75 inches.
    EXPECT_EQ(describe_scale({1, {0.5, 0}, {0.5, 0.25}, 11, "ft"}, 612, 792), "1/4\" = 1'-0\"");
}

TEST(RightPanelTexts, MoneyVolumesAndCreationTimes) {
    EXPECT_EQ(money(1234.5), "1,234.50");
    EXPECT_EQ(money(0), "0.00");
    EXPECT_EQ(money(1234567.891), "1,234,567.89");
    SummaryLine line;
    line.unit = "ft²";
    line.volume = 12.345;
    EXPECT_EQ(volume_text(line, {}), "12.35 ft³");
    // The fields are the value, its unit, the length unit, the perimeter and the volume. A cubic
    // yard is 27 cubic feet, so 54 ft³ gives the extra line of 2.00 yd³.
    Quantity q{100, "ft²", "ft", 40.0, 54.0};
    EXPECT_EQ(quantity_details(q, {}), (std::vector<std::string>{"Perimeter 40.00 ft", "Volume 54.00 ft³", "= 2.00 yd³"}));
    q.length_unit = "m";
    EXPECT_EQ(quantity_details(q, {}).size(), 2u);  // no cubic yards for metres
    // The argument counts milliseconds since 1970 and the expected text is the UTC reading: 50,709
    // seconds after the midnight that begins 2025-03-01 are 14 h 5 min 9 s.
    EXPECT_EQ(created_text(1740837909000), "2025-03-01 14:05:09");
}

TEST(Utf8Case, LowerCasesBeyondAscii) {
    EXPECT_EQ(utf8::lower_case("ÄRGER Straße ΣΟΦΙΑ"), "ärger straße σοφια");
    EXPECT_EQ(utf8::upper_case("layers"), "LAYERS");
    // The literal is split because a hexadecimal escape takes in every hex digit that follows:
    // written in one piece, "\xFFB" would be a single escape. The byte 0xFF does not occur in
    // valid UTF-8, yet the "B" after it is still lowered.
    EXPECT_EQ(utf8::lower_case("a\xFF" "B"), "a\xFF" "b");  // a stray byte stays
}

// Three ways for a gesture to end are followed: the mouse button is released, the text field loses
// the keyboard, or the field is no longer drawn. Whatever changed in the frames between belongs to
// one undo step, and the document's gesture mark must be clear afterwards.
TEST(RightPanel, SlidersDragsAndTextFieldsAreOneUndoStepPerGesture) {
    Panels s;
    s.setup([](TakeoffData& d) {
        d.page_scales.push_back({1, {0, 0}, {1, 0}, 100, "ft"});
        d.measurements.push_back(area("ms_1"));
    });
    s.tab().selection = {"ms_1"};
    s.era.right_tab = 1;
    // field() finds rectangles recorded while the panel is drawn, so frames have to run before a
    // control can be looked up.
    s.frame();
    s.frame();
    const auto depth = s.era.right.field("Depth");
    ASSERT_TRUE(depth.has_value());
    // Counted after the setup step, so the checks below measure what the gestures add.
    const std::size_t before = s.undo_steps();
    // Dragging the depth over several frames.
    const float x = (depth->min.x + depth->max.x) / 2, y = (depth->min.y + depth->max.y) / 2;
    s.press_at(x, y);
    // Six frames move the pointer 60 points to the right. Each may change the depth, but the drag
    // as a whole adds a single step.
    for (int i = 1; i <= 6; ++i) {
        s.ui.mouse_at(x + 10.0f * i, y);
        s.frame();
    }
    s.release();
    s.frame();
    EXPECT_EQ(s.undo_steps(), before + 1);
    EXPECT_EQ(s.last_step(), "Depth");
    {
        auto g = s.tab().doc->lock();
        ASSERT_TRUE(g->data.measurements[0].depth.has_value());
        EXPECT_GT(*g->data.measurements[0].depth, 0);
        EXPECT_FALSE(g->gesture);
    }

    // Typing a note key by key, then clicking elsewhere.
    const auto note = s.era.right.field("Note");
    ASSERT_TRUE(note.has_value());
    s.press_at(note->min.x + 10, note->min.y + 8);
    s.release();
    s.type("Slab");
    // Clicking outside takes the keyboard from the note. The four keys typed over four frames
    // count as one step, the second after the depth.
    s.press_at(note->min.x + 10, 880);  // empty space below the properties
    s.release();
    s.frame();
    EXPECT_EQ(s.undo_steps(), before + 2);
    EXPECT_EQ(s.last_step(), "Note");
    EXPECT_EQ(s.tab().doc->lock()->data.measurements[0].note, "Slab");
    EXPECT_FALSE(s.tab().doc->lock()->gesture);
    // Undo takes the whole note back at once.
    s.era.undo_redo(false);
    // The note is absent again, not an empty text.
    EXPECT_FALSE(s.tab().doc->lock()->data.measurements[0].note.has_value());

    // A field that disappears while held (the item was deselected) closes its gesture.
    const auto label = s.era.right.field("Label");
    ASSERT_TRUE(label.has_value());
    s.press_at(label->min.x + 10, label->min.y + 5);
    s.release();
    s.type("A");
    EXPECT_TRUE(s.tab().doc->lock()->gesture);
    // The selection is cleared directly, not by a click, so the field vanishes while it still has
    // the keyboard and gets no chance to end its own edit.
    s.tab().selection.clear();
    s.frame();
    s.frame();
    EXPECT_FALSE(s.tab().doc->lock()->gesture);
}

// Cost and opacity are edited in the item's menu, not in the row. Both drags are recorded under
// the same label, "Item style", so the count of two shows that they are not merged into one step.
TEST(RightPanel, ItemCostAndOpacityDragsAreOneItemStyleStepEach) {
    Panels s;
    s.setup([](TakeoffData& d) {
        d.categories.push_back({.id = "c1", .name = "Doors", .color = "#E0115F"});
        d.marks.push_back(mark("m1", 1, "c1"));
    });
    s.era.right_tab = 0;
    s.frame();
    s.frame();
    // The row's menu button is recorded under "Menu " and the item's id. The cost and opacity
    // fields can be looked up once a click on it has opened the menu and a frame has drawn it.
    const auto menu = s.era.right.field("Menu c1");
    ASSERT_TRUE(menu.has_value());
    s.press_at((menu->min.x + menu->max.x) / 2, (menu->min.y + menu->max.y) / 2);
    s.release();
    s.frame();
    // Taken with the menu already open, so the two steps expected below come from the drags alone.
    const std::size_t before = s.undo_steps();
    for (const char* field : {"Cost", "Opacity"}) {
        SCOPED_TRACE(field);
        const auto r = s.era.right.field(field);
        ASSERT_TRUE(r.has_value());
        const float x = r->min.x + 20, y = (r->min.y + r->max.y) / 2;
        s.press_at(x, y);
        // The press lies 20 points inside the field and the pointer travels 40 points to the right
        // in five frames, which raises the cost from nothing to a positive value.
        for (int i = 1; i <= 5; ++i) {
            s.ui.mouse_at(x + 8.0f * i, y);
            s.frame();
        }
        s.release();
        s.frame();
    }
    EXPECT_EQ(s.undo_steps(), before + 2);
    EXPECT_EQ(s.last_step(), "Item style");
    auto g = s.tab().doc->lock();
    ASSERT_TRUE(g->data.categories[0].unit_cost.has_value());
    EXPECT_GT(*g->data.categories[0].unit_cost, 0);
    ASSERT_TRUE(g->data.categories[0].opacity.has_value());
    EXPECT_FALSE(g->gesture);
}

// The selection holds ids, not items, so undoing the making of a mark leaves an id that names
// nothing. The next frame has to drop it from the selection.
TEST(RightPanel, ASelectedIdThatIsGoneEmptiesTheSelection) {
    Panels s;
    test::add_mark(*s.tab().doc, "m1");
    s.tab().selection = {"m1"};
    s.era.right_tab = 1;
    s.frame();
    EXPECT_EQ(s.tab().selection.size(), 1u);
    s.era.undo_redo(false);
    s.frame();
    EXPECT_TRUE(s.tab().selection.empty());
}

// A sweep over the item kinds, several items at once, an empty selection and both tabs. Besides
// getting through the drawing, it proves that showing an item does not write to it.
TEST(RightPanel, EveryKindOfSelectionAndBothTabsDrawWithoutFault) {
    Panels s;
    s.setup([](TakeoffData& d) {
        d.page_scales.push_back({1, {0, 0}, {1, 0}, 100, "ft"});
        d.custom_fields.push_back({"f_1", "Spec"});
        d.categories.push_back({.id = "c1", .name = "Doors", .color = "#E0115F", .unit_cost = 10});
        d.marks.push_back(mark("m1", 1, "c1"));
        d.measurements.push_back(area("ms_1"));
        Measurement len = area("ms_2");
        len.type = MeasurementType::Length;
        d.measurements.push_back(len);
        Measurement angle = area("ms_3");
        angle.type = MeasurementType::Angle;
        // An angle is given by three points, so the square's fourth corner is dropped.
        angle.points.resize(3);
        d.measurements.push_back(angle);
        for (int k = 0; k < 12; ++k) {
            Annotation a;
            a.id = "an" + std::to_string(k);
            a.page = 1;
            // The number is cast straight to the kind, so the loop relies on the kinds being
            // numbered from 0 to 11.
            a.kind = static_cast<AnnotationKind>(k);
            a.points = {{0.5, 0.5}, {0.6, 0.6}};
            d.annotations.push_back(a);
        }
    });
    std::vector<std::string> ids = {"m1", "ms_1", "ms_2", "ms_3"};
    for (int k = 0; k < 12; ++k) ids.push_back("an" + std::to_string(k));
    s.era.right_tab = 1;
    for (const auto& id : ids) {
        SCOPED_TRACE(id);
        s.tab().selection = {id};
        s.frame();
        // An id that named no item would have been removed from the selection by the frame, so a
        // size of one also shows that the item was found.
        EXPECT_EQ(s.tab().selection.size(), 1u);
    }
    s.tab().selection = {"m1", "ms_1"};
    s.frame();
    s.tab().selection.clear();
    s.era.canvas.tool = Tool::Highlight;
    s.frame();
    s.era.right_tab = 0;
    s.frame();
    s.era.settings.markups_list = true;
    s.frame();
    // The one step is the setup. A control that wrote its own value back while being drawn would
    // add another.
    EXPECT_EQ(s.undo_steps(), 1u);  // drawing changed nothing
}

TEST(TakeoffItems, NewItemsAreNumberedByKindAndColouredByCount) {
    Panels s;
    // Two items are lengths and six are counts. The new item's number looks at its own kind, 2 + 1
    // = 3, while its colour looks at all eight items, which brings the cycle back to its start.
    s.setup([](TakeoffData& d) {
        for (int i = 0; i < 8; ++i) {
            d.categories.push_back({.id = "c" + std::to_string(i), .name = "x", .color = "#000000",
                                    .kind = i < 2 ? CategoryKind::Length : CategoryKind::Count});
        }
    });
    s.era.canvas.tool = Tool::Perimeter;
    const std::string id = new_item(s.tab(), s.era.canvas, s.era.right, CategoryKind::Length);
    auto g = s.tab().doc->lock();
    const Category& c = g->data.categories.back();
    EXPECT_EQ(c.id, id);
    EXPECT_EQ(c.name, "Length 3");
    EXPECT_EQ(c.color, "#4CC2FF");  // the first colour of the cycle again
    EXPECT_EQ(g->undo_stack.back().label, "New item");
    // Making an item also puts it to use: it becomes the active one, the tool changes to suit its
    // kind, and its name field is opened with the proposed name in it.
    EXPECT_EQ(s.era.canvas.tool, Tool::Length);  // Perimeter is not kept for a new item
    EXPECT_EQ(s.era.canvas.active_item, id);
    EXPECT_EQ(s.era.right.renaming, id);
    EXPECT_EQ(s.era.right.rename_text, "Length 3");
}

TEST(TakeoffItems, ANewItemsNameFieldTakesTheKeyboardAndRenamesOnLeaving) {
    Panels s;
    s.era.right_tab = 0;
    s.frame();
    const std::string id = new_item(s.tab(), s.era.canvas, s.era.right, CategoryKind::Area);
    // The name field is drawn first and then takes the keyboard, so frames run before the first
    // key.
    s.frame();
    s.frame();
    // The first key replaces the selected name "Area 1" as a whole. The leading blank stays in the
    // field while typing and is cut off when the name is stored.
    ImGui::GetIO().AddInputCharacter(' ');
    s.frame();
    s.type("slab");
    EXPECT_EQ(s.era.right.rename_text, " slab");  // the field opens with its text selected
    s.press_at(1300, 880);  // empty space of the panel
    s.release();
    EXPECT_FALSE(s.era.right.renaming.has_value());
    EXPECT_EQ(s.tab().doc->lock()->data.category(id)->name, "slab");  // trimmed
    EXPECT_EQ(s.last_step(), "Rename item");
}

TEST(TakeoffItems, ANewItemsNameLeftAsItWasRecordsNoStep) {
    // "+ New" > an item, then its name field closed as it opened (Return, Escape, a click elsewhere): its making is
    // the last step, so the first undo takes the item away.
    constexpr int kEnter = 257;
    // The ways are plain function pointers, which the lambdas convert to because they capture
    // nothing. Every way gets a Panels of its own, as closing the field can be tried just once per
    // new item.
    struct Way {
        const char* name;
        void (*close)(Panels&);
    };
    const Way ways[] = {
        {"Return",
         [](Panels& s) {
             s.ui.key_down(kEnter, true);
             s.frame();
             s.ui.key_down(kEnter, false);
             s.frame();
         }},
        {"Escape",
         [](Panels& s) {
             s.ui.key_down(test::kEscapeKey, true);
             s.frame();
             s.ui.key_down(test::kEscapeKey, false);
             s.frame();
         }},
        {"a click elsewhere",
         [](Panels& s) {
             s.press_at(1300, 880);
             s.release();
         }},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        Panels s;
        // The toolkit looks the Enter key up through this map, so it must name the index that the
        // test presses. It is set after Panels is made, because GetIO() needs the toolkit's
        // context to exist.
        ImGui::GetIO().KeyMap[ImGuiKey_Enter] = kEnter;
        s.era.right_tab = 0;
        s.frame();
        const std::string id = new_item(s.tab(), s.era.canvas, s.era.right, CategoryKind::Count);
        // Waits for the field to ask for text input. A key pressed earlier would not reach it, and
        // the test would then say nothing about closing the field.
        for (int i = 0; i < 10 && !ImGui::GetIO().WantTextInput; ++i) s.frame();
        ASSERT_TRUE(ImGui::GetIO().WantTextInput) << "the name field does not have the keys";
        // The count already includes "New item", so an unchanged number means that closing the
        // field recorded no renaming.
        const std::size_t steps = s.undo_steps();
        way.close(s);
        EXPECT_FALSE(s.era.right.renaming.has_value());
        EXPECT_EQ(s.undo_steps(), steps);
        EXPECT_EQ(s.last_step(), "New item");
        // Undone on the document itself; the item must disappear with this first undo.
        ASSERT_TRUE(s.tab().doc->lock()->undo());
        EXPECT_EQ(s.tab().doc->lock()->data.category(id), nullptr);
    }
}

TEST(TakeoffItems, ActivatingRenamingConfirmingAndDeleting) {
    Panels s;
    // The item "c1" owns two marks and one measurement spread over three pages, while ms_2 belongs
    // to no item. Deleting the item must reach the other pages and must spare ms_2.
    s.setup([](TakeoffData& d) {
        d.categories.push_back({.id = "c1", .name = "Walls", .color = "#000000", .kind = CategoryKind::Length});
        d.marks.push_back(mark("m1", 1, "c1"));
        d.marks.push_back(mark("m2", 2, "c1"));
        Measurement m = area("ms_1", 3);
        m.category_id = "c1";
        d.measurements.push_back(m);
        d.measurements.push_back(area("ms_2", 1));
    });
    // A copy, because the lock is held only until the end of this statement and a pointer into the
    // document must not be used after it.
    const Category walls = *s.tab().doc->lock()->data.category("c1");
    s.era.canvas.tool = Tool::Perimeter;
    // Perimeter also measures lengths, so activating an existing length item keeps it, unlike
    // making a new one. Activating the same item a second time lets go of it and returns to
    // Select.
    toggle_item(s.era.canvas, s.tab(), walls);
    EXPECT_EQ(s.era.canvas.tool, Tool::Perimeter);
    EXPECT_TRUE(item_active(s.era.canvas, "c1"));
    toggle_item(s.era.canvas, s.tab(), walls);
    EXPECT_EQ(s.era.canvas.tool, Tool::Select);
    EXPECT_FALSE(s.era.canvas.active_item.has_value());

    const std::size_t steps = s.undo_steps();
    // A name of blanks is refused: the function returns false and no undo step is recorded.
    // Otherwise the name is stored without the blanks around it.
    EXPECT_FALSE(rename_item(s.tab(), "c1", "   "));
    EXPECT_EQ(s.undo_steps(), steps);
    EXPECT_TRUE(rename_item(s.tab(), "c1", "  Stud walls "));
    EXPECT_EQ(s.tab().doc->lock()->data.categories[0].name, "Stud walls");

    confirm_item_marks(s.tab(), "c1");
    for (const Mark& m : s.tab().doc->lock()->data.marks) EXPECT_EQ(m.status, MarkStatus::Confirmed);

    // The item is made active again so that its deletion can be seen to clear the canvas's
    // reference, which would otherwise name an item that no longer exists.
    s.era.canvas.active_item = "c1";
    delete_item(s.tab(), s.era.canvas, "c1");
    {
        auto g = s.tab().doc->lock();
        EXPECT_TRUE(g->data.categories.empty());
        EXPECT_TRUE(g->data.marks.empty());
        ASSERT_EQ(g->data.measurements.size(), 1u);
        EXPECT_EQ(g->data.measurements[0].id, "ms_2");
        EXPECT_EQ(g->undo_stack.back().label, "Delete item");
    }
    EXPECT_FALSE(s.era.canvas.active_item.has_value());
    s.era.undo_redo(false);
    EXPECT_EQ(s.tab().doc->lock()->data.marks.size(), 2u);  // one step brings everything back
}

// Three saves leave two entries: the second "Door" takes the place of the first, and "door" counts
// as another name because the comparison heeds case. The chest leaves out the picture cut from a
// legend, and each save reaches the settings file, as the fresh load shows.
TEST(TakeoffItems, ToolChestReplacesEntriesOfExactlyTheSameName) {
    Panels s;
    Category c{.id = "c1", .name = "Door", .color = "#111111"};
    c.legend_crop = "data";
    save_to_chest(s.era.settings, c);
    c.color = "#222222";
    save_to_chest(s.era.settings, c);
    c.name = "door";
    save_to_chest(s.era.settings, c);
    const auto& chest = s.era.settings.tool_chest;
    ASSERT_EQ(chest.size(), 2u);
    EXPECT_EQ(chest[0].color, "#222222");
    EXPECT_FALSE(chest[0].legend_crop.has_value());
    EXPECT_EQ(chest[1].name, "door");
    EXPECT_EQ(Settings::load(SettingsHome{s.dir.path(), nullptr}).tool_chest.size(), 2u);

    // The item made from the entry gets an id of its own, so one entry can be used repeatedly and
    // in several drawings.
    add_from_chest(s.tab(), s.era.canvas, chest[0]);
    auto g = s.tab().doc->lock();
    ASSERT_EQ(g->data.categories.size(), 1u);
    EXPECT_NE(g->data.categories[0].id, "c1");
    EXPECT_EQ(g->data.categories[0].name, "Door");
    EXPECT_EQ(g->undo_stack.back().label, "Add from Tool Chest");
    EXPECT_EQ(s.era.canvas.tool, Tool::Count);
}

TEST(TakeoffItems, CostsAndGroupedQuantities) {
    Panels s;
    s.setup([](TakeoffData& d) {
        // A Letter page is 8.5 by 11 inches, so the square over the whole page covers 8.5 x 11 =
        // 93.5 ft², and with a depth of 2 ft it holds 187 ft³.
        d.page_scales.push_back({1, {0, 0}, {1, 0}, 8.5, "ft"});  // 1 ft per inch of paper
        d.categories.push_back({.id = "c1", .name = "Doors", .color = "#000000", .unit_cost = 1234.5});
        d.categories.push_back({.id = "c2", .name = "Slab", .color = "#000000", .kind = CategoryKind::Area});
        d.marks.push_back(mark("m1", 1, "c1"));
        Measurement big = area("ms_1");
        big.category_id = "c2";
        big.points = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
        big.depth = 2;
        d.measurements.push_back(big);
        d.measurements.push_back(area("ms_2"));
    });
    std::vector<SummaryLine> lines;
    {
        auto g = s.tab().doc->lock();
        lines = list::summary(*g);
    }
    // Two lines belong to the items and the third gathers ms_2, which has none. The slab has no
    // unit cost, so its line carries no cost at all and not a cost of zero.
    ASSERT_EQ(lines.size(), 3u);
    ASSERT_TRUE(lines[0].cost.has_value());
    EXPECT_EQ("$" + money(*lines[0].cost), "$1,234.50");
    EXPECT_FALSE(lines[1].cost.has_value());
    EXPECT_EQ(lines[1].quantity_text, "93.50 ft²");  // 8.5 x 11 ft
    EXPECT_EQ(volume_text(lines[1], {}), "187.00 ft³");
    EXPECT_FALSE(lines[2].category_id.has_value());
    s.era.right_tab = 0;
    s.frame();
}

// Calibration points snapped onto the drawing's lines carry a trace of noise, so each item's cost falls a fraction
// of a cent short of the figure it shows: the estimated cost is the sum of the figures shown.
TEST(TakeoffItems, TheEstimatedCostIsTheSumOfTheItemCostsShown) {
    Panels s;
    s.era.right_tab = 0;
    s.setup([](TakeoffData& d) {
        // The scale line is a trace longer than the runs that are measured with it. A run comes to
        // 32 x 0.5 / 0.50000015, about 31.99999 ft, which is three parts in ten million short.
        d.page_scales.push_back({1, {0, 0.5}, {0.5 + 1.5e-7, 0.5}, 32, "ft"});
        int n = 0;
        // Each unit cost is chosen so that 32 ft cost the round figure. The first item really
        // costs about 9,449.997 and shows $9,450.00. The unrounded costs add up to about
        // 26,974.992, which would show as $26,974.99, one cent below the sum of the four figures
        // above it.
        for (double cost : {9450.0, 13135.0, 1870.0, 2520.0}) {
            const std::string id = "c" + std::to_string(++n);
            d.categories.push_back({.id = id, .name = "Run " + id, .color = "#000000", .kind = CategoryKind::Length,
                                    .unit_cost = cost / 32});
            Measurement run;
            run.id = "ms" + id;
            run.page = 1;
            run.category_id = id;
            run.points = {{0, 0.25}, {0.5, 0.25}};  // 32 ft, less the noise
            d.measurements.push_back(run);
        }
    });
    s.frame();
    const std::string shown = s.takeoff_texts();
    for (const char* line : {"$9,450.00", "$13,135.00", "$1,870.00", "$2,520.00"})
        EXPECT_NE(shown.find(line), std::string::npos) << line << " in\n" << shown;
    const auto total = shown.find("Estimated cost");
    ASSERT_NE(total, std::string::npos) << shown;
    // The first dollar sign after the heading must begin the expected figure. If neither text were
    // there, both searches would give npos and agree, which the next check rules out.
    EXPECT_EQ(shown.find("$", total), shown.find("$26,975.00", total)) << shown;
    EXPECT_NE(shown.find("$26,975.00", total), std::string::npos) << shown;
}

// An item whose unit cost is -0.0 (as another writer may store it) costs $0.00, and so does the whole estimate: no
// figure reads "$-0.00".
TEST(TakeoffItems, AUnitCostOfMinusZeroCostsNothingWithoutASign) {
    Panels s;
    s.era.right_tab = 0;
    s.setup([](TakeoffData& d) {
        // One mark at -0.0 costs -0.0, and number formatting keeps the sign of a negative zero
        // unless it is removed.
        d.categories.push_back({.id = "c1", .name = "Doors", .color = "#000000", .unit_cost = -0.0});
        d.marks.push_back(mark("m1", 1, "c1"));
    });
    s.frame();
    const std::string shown = s.takeoff_texts();
    EXPECT_EQ(shown.find("$-"), std::string::npos) << shown;
    const auto total = shown.find("Estimated cost");
    ASSERT_NE(total, std::string::npos) << shown;
    // The first "$0.00" stands before the heading and is the item's cost; the search that starts
    // at the heading then finds the estimate's own.
    EXPECT_LT(shown.find("$0.00"), total) << "the item's cost\n" << shown;
    EXPECT_NE(shown.find("$0.00", total), std::string::npos) << "the estimate\n" << shown;
}

// Items taken from a tool chest whose unit costs lie outside the cost field's range (a hand-edited or older
// settings.json) come without a price: no item cost and no estimated cost reads "$inf" or a negative figure, and the
// estimated cost adds only the items priced in range.
TEST(TakeoffItems, ToolChestCostsOutsideTheCostFieldsRangeGiveNoPrice) {
    Panels s;
    s.era.right_tab = 0;
    {
        // The stream is a temporary, so the file is written out and closed at the end of this
        // statement, before the settings are loaded from it.
        std::ofstream(s.dir.path() / "settings.json") << R"({"tool_chest": [
            {"id": "c_1", "name": "Huge", "color": "#E8531A", "kind": "count", "unitCost": 1e308},
            {"id": "c_2", "name": "Negative", "color": "#0000FF", "kind": "count", "unitCost": -5},
            {"id": "c_3", "name": "Doors", "color": "#GGGGGG", "kind": "count", "unitCost": 25}]})";
    }
    s.era.settings = Settings::load(SettingsHome{s.dir.path(), nullptr});
    ASSERT_EQ(s.era.settings.tool_chest.size(), 3u);
    // Goes through a copy of the chest, so the loop does not depend on what happens to the
    // settings' own list meanwhile.
    for (const Category& entry : std::vector<Category>(s.era.settings.tool_chest)) {
        add_from_chest(s.tab(), s.era.canvas, entry);
        const std::string id = s.tab().doc->lock()->data.categories.back().id;
        s.setup([&](TakeoffData& d) {
            // Two marks per item make the prices count twice: 2 x 1e308 exceeds what a double can
            // hold and would become infinite, -5 would give -10, and the doors give the 2 x 25 =
            // $50.00 expected as the whole estimate.
            d.marks.push_back(mark(("a" + id).c_str(), 1, id.c_str()));
            d.marks.push_back(mark(("b" + id).c_str(), 2, id.c_str()));
        });
    }
    s.frame();
    const std::string shown = s.takeoff_texts();
    EXPECT_EQ(shown.find("inf"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("$-"), std::string::npos) << shown;
    const auto total = shown.find("Estimated cost");
    ASSERT_NE(total, std::string::npos) << shown;
    EXPECT_EQ(shown.find("$", total), shown.find("$50.00", total)) << shown;
    // A colour that is not a valid hex code is carried over as it was written; the price is what
    // is dropped.
    EXPECT_EQ(s.tab().doc->lock()->data.categories[2].color, "#GGGGGG");
}

TEST(TakeoffItems, TheSummaryShownFollowsEveryChangeAndEveryNewDocument) {
    // The Takeoff tab works its summary out once per state of the document: after an edit, an undo and a
    // document built anew (whose change count starts again and may meet the old one) it is the document's.
    Panels s;
    s.era.right_tab = 0;
    s.setup([](TakeoffData& d) {
        d.categories.push_back({.id = "c1", .name = "Doors", .color = "#000000"});
        d.marks.push_back(mark("m1", 1, "c1"));
    });
    // Runs a frame and returns what the panel holds after it, while current() works the summary
    // out from the document. Their agreement after each step shows that a stored summary was not
    // kept too long.
    auto shown = [&] {
        s.frame();
        EXPECT_TRUE(s.era.right.summary.has_value());
        return s.era.right.summary ? s.era.right.summary->lines : std::vector<SummaryLine>{};
    };
    auto current = [&] { return list::summary(*s.tab().doc->lock()); };
    struct Step {
        const char* what;
        std::function<void()> change;
    };
    const Step steps[] = {
        {"nothing changed", [] {}},
        {"a mark more", [&] { s.setup([](TakeoffData& d) { d.marks.push_back(mark("m2", 2, "c1")); }); }},
        {"undo", [&] { s.tab().doc->lock()->undo(); }},
        {"a new document at the same change count",
         [&] {
             auto g = s.tab().doc->lock();
             // The count is saved and put back after the document is replaced. A panel that
             // compared the change count alone would take the new document for the one it has
             // already summed up.
             const std::uint64_t count = g->changes;
             TakeoffData d = g->data;
             d.marks.push_back(mark("m3", 1, "c1"));
             d.marks.push_back(mark("m4", 1, "c1"));
             *g = Document(std::move(d), g->page_sizes, g->author);
             g->changes = count;
         }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        EXPECT_EQ(shown(), current());
    }
    ASSERT_EQ(current().size(), 1u);
    // m1 stayed, m2 was undone, and the new document added m3 and m4.
    EXPECT_EQ(current()[0].count, 3u);
}

TEST(TakeoffItems, UndoAfterAnotherProgramChangedTheStepsItemSaysWhatItLeft) {
    // Two counts as one step; another program's change of one of them comes in; undo takes away the other and
    // says that one item kept the other program's version. A plain undo says nothing.
    Panels s;
    s.setup([](TakeoffData& d) {
        d.marks.push_back(mark("m1", 1));
        d.marks.push_back(mark("m2", 1));
    });
    {
        // The other program's version is a copy of the present takeoff with the first mark moved.
        // take_in() is handed the whole takeoff, not just the difference.
        auto g = s.tab().doc->lock();
        TakeoffData theirs = g->data;
        theirs.marks[0].x = 0.7;
        g->take_in(std::move(theirs));
    }
    s.era.undo_redo(false);
    {
        auto g = s.tab().doc->lock();
        // The step made both marks. m2 is as the step left it and is taken away; m1 has been moved
        // since and stays.
        ASSERT_EQ(g->data.marks.size(), 1u);
        EXPECT_EQ(g->data.marks[0].id, "m1");
    }
    ASSERT_TRUE(s.era.toast_slot.has_value());
    EXPECT_EQ(s.era.toast_slot->text,
              "Undid Setup in part: 1 item changed by another program since; kept that program's version");
    // The message is cleared between the actions, since one left standing would pass for the
    // result of the next.
    s.era.toast_slot.reset();
    s.era.undo_redo(true);
    EXPECT_TRUE(s.era.toast_slot.has_value());  // m1 is there already, in the other program's version
    s.era.toast_slot.reset();
    s.setup([](TakeoffData& d) { d.marks.clear(); });
    s.era.undo_redo(false);
    EXPECT_FALSE(s.era.toast_slot.has_value());
}

TEST(TakeoffItems, UndoOfMyCostChangeAfterAnotherProgramRecolouredTheItemTakesTheCostBackOnly) {
    // Another program recolours the item after my cost change: undo takes my cost back, keeps its colour and has
    // nothing to say. When it recoloured the item after my own recolouring, nothing can be undone: that is said.
    Panels s;
    s.setup([](TakeoffData& d) { d.categories.push_back({.id = "c1", .name = "Doors", .color = "#E0115F"}); });
    // Records my step and brings the other program's version in under one lock, so nothing can
    // come between the two.
    auto step_then_other = [&](void (*mine)(Category&), void (*theirs)(Category&)) {
        auto g = s.tab().doc->lock();
        g->edit("Item style", [&](TakeoffData& d) { mine(d.categories[0]); });
        TakeoffData other = g->data;
        theirs(other.categories[0]);
        g->take_in(std::move(other));
    };
    // The two changes touch different fields of one item. Undo works field by field here: the cost
    // returns to none while the colour stays the other program's.
    step_then_other([](Category& c) { c.unit_cost = 40; }, [](Category& c) { c.color = "#00AA00"; });
    s.era.undo_redo(false);
    {
        auto g = s.tab().doc->lock();
        EXPECT_FALSE(g->data.categories[0].unit_cost.has_value());
        EXPECT_EQ(g->data.categories[0].color, "#00AA00");
    }
    EXPECT_FALSE(s.era.toast_slot.has_value());

    // Now both changes touch the colour. Undoing mine would overwrite the other program's colour,
    // so the step has no effect and the message says so.
    step_then_other([](Category& c) { c.color = "#0000FF"; }, [](Category& c) { c.color = "#FFAA00"; });
    s.era.undo_redo(false);
    EXPECT_EQ(s.tab().doc->lock()->data.categories[0].color, "#FFAA00");
    ASSERT_TRUE(s.era.toast_slot.has_value());
    EXPECT_EQ(s.era.toast_slot->text,
              "Couldn't undo Item style: 1 item changed by another program since; kept that program's version");
    s.era.toast_slot.reset();
    s.era.undo_redo(true);
    ASSERT_TRUE(s.era.toast_slot.has_value());
    // rfind() with position 0 tests that the text begins with the phrase.
    EXPECT_EQ(s.era.toast_slot->text.rfind("Couldn't redo Item style: 1 item", 0), 0u) << s.era.toast_slot->text;
}

TEST(PageScales, PresetsReplaceThePageAndApplyToPagesOfTheSameSizeOnly) {
    Panels s;
    OpenDoc& tab = s.tab();
    s.setup([](TakeoffData& d) {
        // Page 1 has two scales, and setting a preset must remove both, since a leftover one could
        // still be found for the page.
        d.page_scales.push_back({1, {0, 0}, {1, 0}, 3, "m"});
        d.page_scales.push_back({1, {0, 0}, {1, 0}, 4, "m"});  // a duplicate left by an older file
    });
    set_preset_scale(tab, ScalePreset::all()[5]);
    {
        // The lock is confined to this block, so it is released before scale_all_pages() works on
        // the same document.
        auto g = tab.doc->lock();
        ASSERT_EQ(g->data.page_scales.size(), 1u);
        EXPECT_EQ(describe_scale(g->data.page_scales[0], 612, 792), "1/4\" = 1'-0\"");
        EXPECT_EQ(g->undo_stack.back().label, "Set scale");
    }
    // Index 3 is page 4. Half a point of extra height is enough to make it another size, so it
    // gets no scale: 12 pages less this one make the 11 scales expected.
    tab.page_sizes[3] = {612, 792.5};
    scale_all_pages(tab);
    auto g = tab.doc->lock();
    EXPECT_EQ(g->data.page_scales.size(), 11u);
    EXPECT_EQ(g->data.scale_for(4), nullptr);
    ASSERT_NE(g->data.scale_for(12), nullptr);
    EXPECT_EQ(g->data.scale_for(12)->unit, "ft");
    EXPECT_EQ(g->undo_stack.back().label, "Scale all pages");
}

// Notes and custom values treat blanks differently. A note of nothing but blanks counts as no
// note, while a custom value of one blank is kept and just the empty text removes it. Removing the
// last value also removes the item's set of values.
TEST(ItemEditors, NotesAndCustomValues) {
    TakeoffData d;
    d.marks.push_back(mark("m1", 1));
    d.annotations.push_back({.id = "an1"});
    change_note(d, "m1", "  ");
    EXPECT_FALSE(d.marks[0].note.has_value());
    change_note(d, "m1", " wide ");
    EXPECT_EQ(d.marks[0].note, " wide ");
    change_note(d, "an1", "x");
    EXPECT_EQ(d.annotations[0].note, "x");
    change_field(d, "m1", "f_1", " ");
    EXPECT_EQ(d.marks[0].fields->at("f_1"), " ");
    change_field(d, "m1", "f_1", "");
    EXPECT_FALSE(d.marks[0].fields.has_value());
    change_field(d, "gone", "f_1", "x");  // nothing to change
}

// ---- Markups list ------------------------------------------------------------------------------------------

namespace {

// Seven items for the list tests: two marks, three measurements and two markups on pages 1 and 2.
// One mark is still to be reviewed, one has a modification time, and the lengths use scales in
// different units, so every filter and sort key has something to tell apart.
TakeoffData listed() {
    TakeoffData d;
    d.page_scales.push_back({1, {0, 0}, {1, 0}, 8.5, "ft"});
    d.page_scales.push_back({2, {0, 0}, {1, 0}, 8.5, "m"});
    d.categories.push_back({.id = "c1", .name = "Doors", .color = "#E0115F"});
    Mark m1 = mark("m1", 2, "c1");
    m1.note = "ÄRGER im Flur";
    m1.status = MarkStatus::Pending;
    Mark m2 = mark("m2", 1, "c1");
    m2.status = MarkStatus::Confirmed;
    m2.meta.modified_at = 5;
    d.marks = {m1, m2};
    Measurement far = area("ms_1", 1);  // 5 ft long, a length
    far.type = MeasurementType::Length;
    far.points = {{0, 0}, {0.5, 0}};
    far.label = "Corridor 2F";
    Measurement metres = far;  // 10 m on page 2
    metres.id = "ms_2";
    metres.page = 2;
    metres.points = {{0, 0}, {1, 0}};
    metres.label.reset();
    Measurement angle = area("ms_3", 1);
    angle.type = MeasurementType::Angle;
    angle.points = {{0, 0}, {0.1, 0}, {0.1, 0.1}};
    d.measurements = {far, metres, angle};
    Annotation cloud{.id = "an1", .page = 1, .kind = AnnotationKind::Cloud, .points = {{0.1, 0.1}, {0.2, 0.2}}};
    Annotation text{.id = "an2", .page = 1, .kind = AnnotationKind::Text};
    d.annotations = {cloud, text};
    return d;
}

// "shown" holds positions in the cache, not rows, so it is valid for the cache that it was
// arranged from.
std::vector<std::string> shown_ids(const MarkupsList& list) {
    std::vector<std::string> out;
    for (auto i : list.shown) out.push_back((*list.cache)[i].item.id);
    return out;
}

}  // namespace

// refresh() builds the rows from the document, and arrange() then filters and sorts them for the
// given page. A changed filter therefore needs a new arrange(), a changed document both calls.
TEST(MarkupsListRows, FilterByTextPageAndReview) {
    Panels s;
    s.setup([](TakeoffData& d) { d = listed(); });
    MarkupsList& list = s.era.markups;
    list.refresh(s.tab());
    ASSERT_EQ(list.cache->size(), 7u);
    list.arrange(1);
    EXPECT_EQ(list.shown.size(), 7u);
    list.filter = "ärger";  // typed in lower case, written in capitals
    list.arrange(1);
    EXPECT_EQ(shown_ids(list), std::vector<std::string>{"m1"});
    list.filter = "CORRIDOR";
    list.arrange(1);
    EXPECT_EQ(shown_ids(list), std::vector<std::string>{"ms_1"});
    // If the filter were split into words, "r" and "i" would also be found in "Corridor 2F". As
    // one text it matches just the end of "ÄRGER" with the beginning of "im".
    list.filter = "r i";  // blanks count like any other character
    list.arrange(1);
    EXPECT_EQ(shown_ids(list), std::vector<std::string>{"m1"});
    list.filter.clear();
    list.all_pages = false;
    // The page passed in counts once all_pages is off; before that, arrange(1) also listed the
    // items of page 2.
    list.arrange(2);
    EXPECT_EQ(shown_ids(list), (std::vector<std::string>{"m1", "ms_2"}));
    list.all_pages = true;
    list.to_review = true;
    list.arrange(1);
    EXPECT_EQ(shown_ids(list), std::vector<std::string>{"m1"});
    list.to_review = false;

    // A value of a removed column still matches, but no column shows it.
    s.setup([](TakeoffData& d) { d.marks[1].fields = FieldValues{{"f_old", "Fire rated"}}; });
    list.refresh(s.tab());
    list.filter = "fire";
    list.arrange(1);
    EXPECT_EQ(shown_ids(list), std::vector<std::string>{"m2"});
    EXPECT_TRUE(list.columns.empty());
}

TEST(MarkupsListRows, ALargeTakeoffsRowsAreBuiltAsideAndMatchTheDocument) {
    // More items than are listed at once: the rows come from a thread of their own, the last rows built showing
    // until they arrive, and they are the document's rows (numbers, quantities and the sorted order included).
    Panels s;
    s.setup([](TakeoffData& d) {
        d = listed();
        // With "<=" the loop adds one item more than the limit, so together with those of listed()
        // the takeoff is certain to be too large to be listed at once.
        for (std::size_t i = 0; i <= MarkupsList::kInlineItems; ++i) {
            Mark m = mark(("bulk_" + std::to_string(i)).c_str(), 1 + static_cast<std::uint32_t>(i % 3), "c1");
            m.x = static_cast<double>(i % 97) / 100;
            m.y = static_cast<double>(i % 89) / 100;
            d.marks.push_back(m);
        }
    });
    MarkupsList& list = s.era.markups;
    // The list starts out sorted by page, so this click chooses another column and sorts it in
    // ascending order.
    list.header_clicked(SortColumn::Subject);
    auto settle = [&] {
        // As the window's frame after a change does.
        (void)s.tab().doc->lock()->share(nullptr);
        list.refresh(s.tab());
        // A finished build is installed by a call to refresh(), so waiting without calling it
        // would not end. 6000 rounds of 5 ms allow about 30 seconds.
        for (int round = 0; round < 6000 && list.building(); ++round) {
            std::this_thread::sleep_for(5ms);
            list.refresh(s.tab());
        }
        ASSERT_FALSE(list.building());
    };
    auto expect_document_rows = [&](const char* what) {
        SCOPED_TRACE(what);
        // The expected rows are worked out here directly from the document. They are compared in
        // document order first, and then in the sorted order.
        const std::vector<MarkupRow> want = list::rows(*s.tab().doc->lock());
        ASSERT_TRUE(list.cache.has_value());
        ASSERT_EQ(list.cache->size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i) {
            ASSERT_EQ((*list.cache)[i].item, want[i].item) << i;
            ASSERT_EQ((*list.cache)[i].number, want[i].number) << i;
            ASSERT_EQ((*list.cache)[i].quantity, want[i].quantity) << i;
        }
        list.arrange(1);
        std::vector<MarkupRow> sorted = want;
        // A stable sort, so that rows with equal keys keep their order in the document, as the
        // list must have it too.
        std::stable_sort(sorted.begin(), sorted.end(), [](const MarkupRow& a, const MarkupRow& b) {
            return sorts_before(sort_key(a, SortColumn::Subject), sort_key(b, SortColumn::Subject));
        });
        std::vector<std::string> want_ids;
        for (const MarkupRow& row : sorted) want_ids.push_back(row.item.id);
        EXPECT_EQ(shown_ids(list), want_ids);
    };
    settle();
    expect_document_rows("first build");

    // An edit: the rows built before stay until the new ones arrive.
    s.setup([](TakeoffData& d) {
        d.marks.erase(d.marks.begin() + 5);
        d.marks.push_back(mark("late", 1, "c1"));
        d.marks.push_back(mark("later", 2, "c1"));
    });
    const std::size_t before = list.cache->size();
    // Until the window has shared the changed takeoff (its next frame does) the build waits for it.
    list.refresh(s.tab());
    // The rows are built from the shared takeoff, which is still the one from before the edit. The
    // list keeps the rows it has and starts nothing.
    EXPECT_FALSE(list.building());
    EXPECT_EQ(list.cache->size(), before);
    (void)s.tab().doc->lock()->share(nullptr);
    list.refresh(s.tab());
    ASSERT_TRUE(list.building());
    EXPECT_EQ(list.cache->size(), before);
    settle();
    expect_document_rows("after an edit");

    // Edits that come while a build runs start no other: the one running is installed, then the rows of the takeoff
    // as it is by then are built.
    s.setup([](TakeoffData& d) { d.marks.push_back(mark("first", 1, "c1")); });
    (void)s.tab().doc->lock()->share(nullptr);
    list.refresh(s.tab());
    ASSERT_TRUE(list.building());
    // This edit arrives while rows are being built from the takeoff before it. settle() has to
    // bring in those outdated rows first and then wait for a second build.
    s.setup([](TakeoffData& d) { d.marks.erase(d.marks.begin()); });
    (void)s.tab().doc->lock()->share(nullptr);
    list.refresh(s.tab());
    settle();
    expect_document_rows("after edits during a build");
}

TEST(TakeoffTab, ALargeTakeoffsSummaryIsWorkedOutAsideAndMatchesTheDocument) {
    // Over the size worked out at once, the summary after a change comes from a thread of its own while the lines
    // before it stay shown; the window's frames bring it, and it is the document's own summary.
    Panels s;
    s.era.right_tab = 0;
    s.setup([](TakeoffData& d) {
        d = listed();
        // One mark more than the limit for working the summary out within the frame, not counting
        // the items of listed().
        for (std::size_t i = 0; i <= RightPanel::kInlineSummaryItems; ++i) {
            // Off the page shown, which the test's drawing lists could not hold.
            d.marks.push_back(mark(("bulk_" + std::to_string(i)).c_str(), 2 + static_cast<std::uint32_t>(i % 3),
                                   i % 2 ? "c1" : "c2"));
        }
    });
    // True when the panel's lines were made for the document's present change count and equal a
    // summary worked out here. The lock taken here lasts until the comparison is done.
    const auto settled = [&] {
        auto g = s.tab().doc->lock();
        return s.era.right.summary && s.era.right.summary->changes == g->changes &&
               s.era.right.summary->lines == list::summary(*g);
    };
    // Runs whole frames, since they are what brings a finished summary into the panel. Gives up
    // after 30 seconds and returns false.
    auto frames_until = [&](auto&& done) {
        for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
            s.frame();
            if (done()) return true;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    };
    ASSERT_TRUE(frames_until(settled));
    const std::vector<SummaryLine> before = s.era.right.summary->lines;

    s.setup([](TakeoffData& d) {
        // Index 7 is bulk_5, because m1 and m2 come first, and it belongs to "c1". One mark less
        // and two more leave that item with one count more, so the lines must differ from those
        // before.
        d.marks.erase(d.marks.begin() + 7);
        d.marks.push_back(mark("late", 2, "c1"));
        d.marks.push_back(mark("later", 2, "c1"));
    });
    // The first frame after the edit has no new summary yet, so the panel must still show the old
    // lines and not go empty.
    s.frame();
    EXPECT_EQ(s.era.right.summary->lines, before);
    ASSERT_TRUE(frames_until(settled));
    EXPECT_NE(s.era.right.summary->lines, before);
    // Undone: back to the lines before.
    ASSERT_TRUE(s.tab().doc->lock()->undo());
    ASSERT_TRUE(frames_until(settled));
    EXPECT_EQ(s.era.right.summary->lines, before);

    // Another drawing's tab, then back: the lines kept for this drawing show at once, and a change made meanwhile
    // (an agent's, say) comes in as after any edit.
    const fs::path other = s.dir.path() / "b.pdf";
    fs::copy_file(fs::path(PLENK_FIXTURES_DIR) / "set-12.pdf", other);
    s.era.open(other);
    ASSERT_TRUE(frames_until([&] { return s.era.active == 1 && s.era.docs[1].opened; }));
    // The second drawing has no items, so its summary is empty. Waiting for that makes sure the
    // panel really has left the first drawing's lines.
    ASSERT_TRUE(frames_until([&] {
        return s.era.right.summary && s.era.right.summary->changes == s.era.docs[1].doc->lock()->changes &&
               s.era.right.summary->lines.empty();
    }));
    s.era.switch_to(0);
    s.frame();
    EXPECT_EQ(s.era.right.summary->lines, before);
    s.era.switch_to(1);
    s.frame();
    // setup() acts on the first tab although the second is shown, so this change happens behind
    // the panel's back.
    s.setup([](TakeoffData& d) { d.marks.push_back(mark("meanwhile", 2, "c1")); });
    s.era.switch_to(0);
    ASSERT_TRUE(frames_until(settled));
    EXPECT_NE(s.era.right.summary->lines, before);
}

TEST(MarkupsListRows, SortsByEachKeyAndDescendingIsTheExactReverse) {
    Panels s;
    s.setup([](TakeoffData& d) { d = listed(); });
    MarkupsList& list = s.era.markups;
    list.refresh(s.tab());
    list.arrange(1);
    const auto by_page = shown_ids(list);
    EXPECT_EQ(by_page.front(), "ms_3");  // page 1 first; subjects in byte order
    // A click on the column already sorted by turns the direction round, while a click on another
    // column starts in ascending order.
    list.header_clicked(SortColumn::Page);
    EXPECT_FALSE(list.ascending);
    list.arrange(1);
    auto reversed = by_page;
    // The whole order is reversed, rows with equal keys included, so descending cannot be a second
    // stable sort with the comparison swapped.
    std::reverse(reversed.begin(), reversed.end());
    EXPECT_EQ(shown_ids(list), reversed);
    list.header_clicked(SortColumn::Page);
    EXPECT_TRUE(list.ascending);

    list.header_clicked(SortColumn::Type);
    EXPECT_TRUE(list.ascending);
    list.arrange(1);
    // Angle, then markups (cloud is kind 2, text kind 0), then areas, counts and lengths.
    EXPECT_EQ(shown_ids(list), (std::vector<std::string>{"ms_3", "an2", "an1", "m1", "m2", "ms_1", "ms_2"}));

    list.header_clicked(SortColumn::Quantity);
    list.arrange(1);
    // Plain values whatever the unit: 5 ft before 10 m; rows without a value count as 0.
    const auto by_quantity = shown_ids(list);
    // ms_1 is half a page wide at 8.5 ft for the whole width, so its value is 4.25. ms_2 spans the
    // full width at 8.5 m, so its value is 8.5. The numbers are compared without converting the
    // units.
    EXPECT_LT(std::find(by_quantity.begin(), by_quantity.end(), "ms_1"),
              std::find(by_quantity.begin(), by_quantity.end(), "ms_2"));
    EXPECT_EQ(by_quantity.back(), "ms_3");  // 45 degrees

    list.header_clicked(SortColumn::Date);
    list.arrange(1);
    EXPECT_EQ(shown_ids(list).back(), "m2");  // the only one ever modified

    MarkupRow r;
    r.page = 3;
    r.subject = "Doors";
    r.number = 12;
    r.kind = {RowKind::Annotation, AnnotationKind::Ink};
    r.modified = 1700000000000;
    r.value = 2.5;
    // The page and the row number are padded with zeros to six digits because the keys are
    // compared as text: "000002" sorts before "000010", whereas a bare "10" would come before "2".
    // The time is padded to 20 digits for the same reason.
    EXPECT_EQ(sort_key(r, SortColumn::Page).text, "000003Doors000012");
    EXPECT_EQ(sort_key(r, SortColumn::Subject).text, "Doors000012");
    EXPECT_EQ(sort_key(r, SortColumn::Type).text, "Annotation(AnnotationKindKey(10))Doors");
    EXPECT_EQ(sort_key(r, SortColumn::Date).text, "00000001700000000000");
    EXPECT_EQ(sort_key(r, SortColumn::Quantity).number, 2.5);
    // The text decides first and the number counts only where the texts are equal. A value that is
    // not a number sorts neither before nor after another, so such rows are treated as equal.
    EXPECT_TRUE(sorts_before({"a", 1}, {"ab", 0}));
    EXPECT_TRUE(sorts_before({"a", 1}, {"a", 2}));
    EXPECT_FALSE(sorts_before({"a", NAN}, {"a", 2}));
    EXPECT_FALSE(sorts_before({"a", 2}, {"a", NAN}));
}

// The list has to notice an edit and an undo by itself when it is refreshed; nothing tells it that
// the document has changed.
TEST(MarkupsListRows, RebuildsForAnotherTabAndAfterEveryChange) {
    Panels s;
    MarkupsList& list = s.era.markups;
    list.refresh(s.tab());
    EXPECT_TRUE(list.cache->empty());
    list.arrange(1);
    EXPECT_TRUE(list.shown.empty());
    test::add_mark(*s.tab().doc, "m1");
    list.refresh(s.tab());
    list.arrange(1);
    EXPECT_EQ(list.shown.size(), 1u);
    s.era.undo_redo(false);
    list.refresh(s.tab());
    list.arrange(1);
    EXPECT_TRUE(list.shown.empty());
    s.frame();  // the list drawn empty, with its hint
}

TEST(MarkupsListRows, SwitchingBackToAnUnchangedTabBuildsNothingAndAChangedOneIsBuiltAgain) {
    Panels s;
    test::add_mark(*s.tab().doc, "a1");
    TabServices services;
    services.now = s.clock.fn();
    services.textures = std::make_shared<test::CountingTextures>();
    // A second tab on the same file with a document of its own. The rows kept must therefore go by
    // the tab and not by the path of the drawing.
    auto other = OpenDoc::open(s.pdf, "Other", services);
    ASSERT_TRUE(other.has_value());
    test::add_mark(*other->doc, "b1");
    MarkupsList& list = s.era.markups;
    auto ids = [&] {
        std::vector<std::string> out;
        for (const auto& r : *list.cache) out.push_back(r.item.id);
        return out;
    };
    list.refresh(s.tab());
    // The address of the stored rows serves as proof: if it is the same after going to the other
    // tab and back, the rows were kept and not built again.
    const MarkupRow* built = list.cache->data();
    list.refresh(*other);
    EXPECT_EQ(ids(), std::vector<std::string>{"b1"});
    list.refresh(s.tab());
    EXPECT_EQ(list.cache->data(), built);  // the rows kept from before
    EXPECT_EQ(ids(), std::vector<std::string>{"a1"});
    list.arrange(1);
    EXPECT_EQ(list.shown.size(), 1u);

    // A tab changed while another was shown gets its rows built again.
    list.refresh(*other);
    // The change is made while the other tab's rows are showing, so the rows kept for this tab are
    // out of date when it comes back.
    test::add_mark(*s.tab().doc, "a2");
    list.refresh(s.tab());
    EXPECT_EQ(ids(), (std::vector<std::string>{"a1", "a2"}));
    list.refresh(*other);
    EXPECT_EQ(ids(), std::vector<std::string>{"b1"});
}

TEST(MarkupsListRows, ClicksSelectTurnPagesAndZoomOntoTheItem) {
    Panels s;
    s.setup([](TakeoffData& d) {
        d.marks = {mark("m1", 1), mark("m2", 1), mark("m3", 2)};
        d.annotations.push_back({.id = "an1", .page = 3});
    });
    s.frame();
    OpenDoc& tab = s.tab();
    const auto box = item_bounds(tab, {ItemRef::Mark, "m1"});
    // The mark lies at 0.40, 0.50 and is 0.02 wide and high. Its box has a margin of 0.02 on every
    // side, hence 0.38, 0.48 and a size of 0.06. An annotation without points has no box, and
    // neither has an id that is gone.
    ASSERT_TRUE(box.has_value());
    EXPECT_NEAR(box->x, 0.38, 1e-12);
    EXPECT_NEAR(box->y, 0.48, 1e-12);
    EXPECT_NEAR(box->w, 0.06, 1e-12);
    EXPECT_NEAR(box->h, 0.06, 1e-12);
    EXPECT_FALSE(item_bounds(tab, {ItemRef::Annotation, "an1"}).has_value());
    EXPECT_FALSE(item_bounds(tab, {ItemRef::Mark, "gone"}).has_value());

    MarkupsList& list = s.era.markups;
    list.refresh(tab);
    auto row = [&](const char* id) {
        for (const auto& r : *list.cache) {
            if (r.item.id == id) return r;
        }
        return MarkupRow{};
    };
    // The first flag means a double-click and the second adds to the selection. On one page the
    // second click therefore leaves both marks selected.
    click_row(tab, row("m1"), false, false);
    click_row(tab, row("m2"), false, true);
    EXPECT_EQ(tab.selection, (std::set<std::string>{"m1", "m2"}));
    click_row(tab, row("m3"), false, true);  // another page: alone, even when adding
    EXPECT_EQ(tab.page, 2u);
    EXPECT_EQ(tab.selection, std::set<std::string>{"m3"});
    // This item has no box to zoom onto, but a double-click must still turn to its page and select
    // it.
    click_row(tab, row("an1"), true, false);
    EXPECT_EQ(tab.page, 3u);
    EXPECT_EQ(tab.selection, std::set<std::string>{"an1"});

    // Double-click: the mark's box with its margin fills 60 % of the canvas, centred.
    click_row(tab, row("m1"), true, false);
    EXPECT_EQ(tab.page, 1u);
    // The two opposite corners of the box with its margin, as the canvas now places them on the
    // screen.
    const Vec2 a = tab.to_screen(0.38, 0.48), b = tab.to_screen(0.44, 0.54);
    const float cx = (tab.canvas_rect.min.x + tab.canvas_rect.max.x) / 2;
    const float cy = (tab.canvas_rect.min.y + tab.canvas_rect.max.y) / 2;
    EXPECT_NEAR((a.x + b.x) / 2, cx, 0.5);
    EXPECT_NEAR((a.y + b.y) / 2, cy, 0.5);
    // The box and the canvas differ in shape, so the side that fills the larger share is the one
    // that reaches 60 %.
    const float fill = std::max((b.x - a.x) / tab.canvas_rect.width(), (b.y - a.y) / tab.canvas_rect.height());
    EXPECT_NEAR(fill, 0.6, 0.01);
}

TEST(CustomColumns, AddTrimmedRemoveOneAndUndoBringsItBackWithItsValues) {
    Panels s;
    SharedDocument& doc = *s.tab().doc;
    std::string name = "   ";
    // The name is passed by reference. It is emptied once the column has been added, ready for the
    // next entry, and left alone when a blank name is refused.
    EXPECT_FALSE(add_column(doc, name));
    EXPECT_EQ(name, "   ");
    name = "  Spec ";
    EXPECT_TRUE(add_column(doc, name));
    EXPECT_TRUE(name.empty());
    // Two columns may have the same name. Their ids tell them apart, which is why removing goes by
    // id and takes away just the first.
    name = "Spec";
    add_column(doc, name);
    std::string first, second;
    {
        auto g = doc.lock();
        ASSERT_EQ(g->data.custom_fields.size(), 2u);
        EXPECT_EQ(g->data.custom_fields[0].name, "Spec");
        EXPECT_TRUE(g->data.custom_fields[0].id.starts_with("f_"));
        EXPECT_EQ(g->undo_stack.back().label, "Add column");
        first = g->data.custom_fields[0].id;
        second = g->data.custom_fields[1].id;
        g->edit("Setup", [&](TakeoffData& d) {
            d.marks.push_back(mark("m1", 1));
            change_field(d, "m1", first, "A-1");
        });
    }
    // Only the column's definition goes. The values stay on the items and are written to disk with
    // them, so that undo can bring the column back filled and in its old place.
    remove_column(doc, first);
    {
        auto g = doc.lock();
        ASSERT_EQ(g->data.custom_fields.size(), 1u);
        EXPECT_EQ(g->data.custom_fields[0].id, second);
        EXPECT_EQ(g->data.marks[0].fields->at(first), "A-1");  // the value stays on the item
        EXPECT_EQ(g->undo_stack.back().label, "Remove column");
    }
    // Forces the takeoff to be written, waiting 30 seconds at most, so that the file beside the
    // drawing can be read.
    ASSERT_TRUE(s.tab().flush(Clock::now() + std::chrono::seconds(30)));
    EXPECT_NE(test::read_text(sidecar::sidecar_path(s.pdf)).find("A-1"), std::string::npos);
    s.era.markups.refresh(s.tab());
    EXPECT_EQ(s.era.markups.columns.size(), 1u);
    s.era.undo_redo(false);
    auto g = doc.lock();
    ASSERT_EQ(g->data.custom_fields.size(), 2u);
    EXPECT_EQ(g->data.custom_fields[0].id, first);
    EXPECT_EQ(g->data.marks[0].fields->at(first), "A-1");
}

// ---- Status and page bars ---------------------------------------------------------------------------------

TEST(StatusBar, ScaleUnderThePointerPositionSaveStateAndCounts) {
    Panels s;
    OpenDoc& tab = s.tab();
    Canvas& canvas = s.era.canvas;
    // With no scale and no pointer on the page, both texts are absent and not empty. A document
    // without changes counts as saved.
    StatusTexts st = status_texts(tab, canvas);
    EXPECT_FALSE(st.scale.has_value());
    EXPECT_FALSE(st.position.has_value());
    EXPECT_EQ(st.save, SaveState::Saved);
    EXPECT_EQ(st.save_tip, "Takeoff saved next to the PDF:\n" + sidecar::sidecar_path(s.pdf).string());
    EXPECT_EQ(st.counts, "0 counts · 0 measurements · 0 markups on this page");

    s.setup([](TakeoffData& d) {
        d.page_scales.push_back({1, {0, 0}, {1, 0}, 8.5, "ft"});  // 1" = 1'-0"
        Viewport v;
        v.id = "vp1";
        v.page = 1;
        v.x = 0.6;
        v.y = 0.6;
        v.w = v.h = 0.3;
        // A quarter of the paper's 8.5 inches is 2.125 inches, and 17 ft over that makes 8 ft per
        // inch, which is 1/8" = 1'-0". The viewport covers 0.6 to 0.9 of the page in both
        // directions.
        v.scale = {1, {0, 0}, {0.25, 0}, 17, "ft"};  // 8 ft per inch of a Letter page's paper
        d.viewports.push_back(v);
        d.marks = {mark("m1", 1), mark("m2", 2)};
        d.annotations.push_back({.id = "an1", .page = 1});
    });
    st = status_texts(tab, canvas);
    // The edit has not been written yet, so the state is Saving until flush() further down.
    EXPECT_EQ(st.save, SaveState::Saving);
    EXPECT_EQ(st.scale, "1\" = 1'-0\"");  // at the page centre, outside the viewport
    EXPECT_FALSE(st.position.has_value());
    // The second mark is on page 2 and is left out; the texts count the page being shown.
    EXPECT_EQ(st.counts, "1 counts · 0 measurements · 1 markups on this page");
    EXPECT_EQ(st.short_counts, fmt::format("{} 1  {} 0  {} 1", icons::hash, icons::ruler, icons::message_square_text));
    // The position is measured with the page's scale: 0.25 x 8.5 = 2.125 ft across, shown as 2.12,
    // and 0.5 x 11 = 5.5 ft down.
    canvas.hover = Point{0.25, 0.5};
    st = status_texts(tab, canvas);
    EXPECT_EQ(st.position, "x 2.12 ft  y 5.50 ft");
    // This point lies inside the viewport, whose own scale now takes the place of the page's.
    canvas.hover = Point{0.7, 0.7};
    EXPECT_EQ(status_texts(tab, canvas).scale, "1/8\" = 1'-0\"");

    ASSERT_TRUE(tab.flush(Clock::now() + std::chrono::seconds(30)));
    EXPECT_EQ(status_texts(tab, canvas).save, SaveState::Saved);
    // An error outranks the saved state that was reached just before, and its text replaces the
    // path in the tooltip.
    tab.save_error = "io: disk full";
    st = status_texts(tab, canvas);
    EXPECT_EQ(st.save, SaveState::NotSaved);
    EXPECT_EQ(st.save_tip, "io: disk full");
    tab.selection = {"m1"};
    EXPECT_EQ(status_texts(tab, canvas).selected, 1u);
    s.frame();
}

TEST(StatusBar, PartsTakeTheirShortFormsInTurnAsTheBarNarrows) {
    // Controls 300 points, scale 200, position 150; the right end 400 in full, 250 with the short counts, 120 with
    // the short save state as well.
    const auto widths = [](float room, float position) {
        return StatusWidths{.room = room, .controls = 300, .scale = 200, .position = position, .tail = {400, 250, 120}};
    };
    // The expected result holds which of the three right ends is used, whether the position is
    // shown, and the width left for the scale.
    struct Case {
        float room, position;
        StatusFit fit;
    };
    // In full the bar needs 300 + 200 + 150 + 400 = 1050 points, with short counts 900, and with
    // the short save state too 770. Without the position it is 620. At 560 the scale gets what
    // remains, 560 - 300 - 120 = 140. At 400 nothing remains, and the least width applies.
    const Case cases[] = {
        {1200, 150, {0, true, 200}},  // everything in full
        {1050, 150, {0, true, 200}},  // just so
        {1049, 150, {1, true, 200}},  // the counts first
        {800, 150, {2, true, 200}},   // then the save state
        {700, 150, {2, false, 200}},  // then the pointer's position goes
        {560, 150, {2, false, 140}},  // then the scale's text is cut
        {400, 150, {2, false, kMinScaleText}},  // never below its least: the bar runs over
        {899, 0, {1, true, 200}},     // no position to show
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fit_status(widths(c.room, c.position)), c.fit) << c.room;
    }
    EXPECT_EQ(save_text(SaveState::Waiting, false), "Waiting for another program to release the drawing…");
    EXPECT_EQ(save_text(SaveState::Waiting, true), "Waiting…");
    EXPECT_EQ(save_text(SaveState::Saving, true), "Saving…");
}

TEST(PageBar, PageFieldNumbersAndZoomTexts) {
    struct Case {
        const char* text;
        std::optional<std::uint32_t> page;
    };
    // One leading plus sign and blanks around the number are accepted. 4294967295 is the largest
    // value of 32 bits, and one more is refused instead of wrapping round to 0. Whether the
    // drawing has such a page is not decided here, so 0 and 999 pass.
    for (const Case& c : {Case{" 7 ", 7}, {"+3", 3}, {"0", 0}, {"999", 999}, {"7a", {}}, {"", {}}, {"-2", {}},
                          {"4294967296", {}}, {"++1", {}}, {"4294967295", 4294967295u}}) {
        EXPECT_EQ(parse_page_number(c.text), c.page) << c.text;
    }
    EXPECT_EQ(zoom_text(1), "100%");
    EXPECT_EQ(zoom_text(1.25f), "125%");
    // 12.6 % is rounded to the nearest whole number, not cut off.
    EXPECT_EQ(zoom_text(0.126f), "13%");
}

TEST(PageBar, ZoomButtonsNameTheirKeysInThisPlatformsWords) {
    // The buttons are found by probing the bar's row: each hovered button's id is made of its icon and tooltip.
    Panels s;
    s.frame();
    // The toolkit knows the window by name once it has been drawn, so a frame has to run first.
    ImGuiWindow* bar = ImGui::FindWindowByName("status");
    ASSERT_NE(bar, nullptr);
    // Repeats the way the toolkit derives an id: each name is hashed with the id of the level
    // above as its seed, from the window to the icon, the tooltip and "##icon". A tooltip with
    // another wording therefore gives another id, which is how the text is checked without reading
    // it.
    const auto id_of = [&](std::string_view icon, std::string_view tip) {
        const ImGuiID in_icon = ImHashStr(icon.data(), icon.size(), bar->ID);
        return ImHashStr("##icon", 0, ImHashStr(tip.data(), tip.size(), in_icon));
    };
    const std::pair<std::string_view, std::string> buttons[] = {{icons::zoom_out, "Zoom out (Ctrl+\u2212)"},
                                                                {icons::zoom_in, "Zoom in (Ctrl+=)"},
                                                                {icons::maximize, "Fit page (Ctrl+0)"}};
    std::set<ImGuiID> hovered;
    const float y = bar->Pos.y + bar->Size.y / 2;
    for (float x = bar->Pos.x; x < bar->Pos.x + bar->Size.x; x += 5) {
        s.ui.mouse_at(x, y);
        s.frame();
        // Stretches of the bar where nothing is hovered add the id 0, which does no harm in the
        // set.
        hovered.insert(ImGui::GetCurrentContext()->HoveredId);
    }
    for (const auto& [icon, tip] : buttons) EXPECT_TRUE(hovered.contains(id_of(icon, tip))) << tip;
}

TEST(PageBar, NoScaleButtonShowsTheTakeoffTab) {
    Panels s;
    // The panel is hidden and another tab is chosen, so both results checked at the end must come
    // from the click.
    s.era.settings.right_panel = false;
    s.era.right_tab = 2;
    s.frame();
    // Find the button by probing the status bar's row from the left.
    ImGuiWindow* bar = ImGui::FindWindowByName("status");
    ASSERT_NE(bar, nullptr);
    const float y = bar->Pos.y + bar->Size.y / 2;
    bool opened = false;
    // Clicks along the bar in steps of 20 points and stops as soon as the panel is open, so that
    // no further click can change the result.
    for (float x = bar->Pos.x + 340; x < bar->Pos.x + 900 && !opened; x += 20) {
        s.ui.mouse_at(x, y);
        s.frame();
        s.ui.mouse_down(true);
        s.frame();
        s.ui.mouse_down(false);
        s.frame();
        opened = s.era.settings.right_panel;
    }
    EXPECT_TRUE(opened);
    EXPECT_EQ(s.era.right_tab, 0u);
}

namespace {

// How many tooltips the toolkit shows in the last frame.
int tooltips_shown() {
    int n = 0;
    // Windows stay in the toolkit's list after they have been closed, so those not active in this
    // frame must be left out.
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) n += w->Active && (w->Flags & ImGuiWindowFlags_Tooltip) ? 1 : 0;
    return n;
}

// The vertical middle of the vertices of `list` in `colour` between x0 and x1 (screen points); none without any.
std::optional<float> middle_of(const ImDrawList* list, Rgba colour, float x0, float x1) {
    // The colours must match exactly. The limits start the wrong way round, so lo stays above hi
    // when no vertex matches and the function returns nothing.
    float lo = FLT_MAX, hi = -FLT_MAX;
    for (const ImDrawVert& v : list->VtxBuffer) {
        if (v.col != colour.packed() || v.pos.x < x0 || v.pos.x > x1) continue;
        lo = std::min(lo, v.pos.y);
        hi = std::max(hi, v.pos.y);
    }
    if (lo > hi) return std::nullopt;
    return (lo + hi) / 2;
}

// Shows a drawing with one count item, "Doors" (id c1), in the Takeoff tab; the rectangle of the row's menu button.
std::optional<ScreenRect> one_count_item_row(Panels& s) {
    s.setup([](TakeoffData& d) {
        d.categories.push_back({.id = "c1", .name = "Doors", .color = "#E0115F", .kind = CategoryKind::Count});
    });
    s.era.right_tab = 0;
    s.frame();
    s.frame();
    // The rectangle is taken from the controls recorded by the last frame. It gives the tests a
    // fixed point from which they reckon the places of the row's other parts.
    for (const auto& [name, r] : s.era.right.fields) {
        if (name == "Menu c1") return r;
    }
    return std::nullopt;
}

}  // namespace

TEST(TakeoffItems, TheEyeOfARowHidesTheItemWithItsOwnTooltipAloneAndTheRestOfTheRowActivatesIt) {
    Panels s;
    const std::optional<ScreenRect> menu = one_count_item_row(s);
    ASSERT_TRUE(menu);
    // The eye button stands left of the item's menu button.
    const float y = (menu->min.y + menu->max.y) / 2;
    // The first point lies 19 points left of the menu button, on the eye; the second lies 90
    // points left, on the part of the row without buttons.
    const float eye_x = menu->min.x - 4 - 15, free_x = menu->min.x - 90;
    for (float x : {eye_x, free_x}) {
        SCOPED_TRACE(x);
        s.ui.mouse_at(x, y);
        for (int i = 0; i < 40; ++i) s.frame();  // longer than the tooltip delay
        // Exactly one: over the eye, the tooltip of the row around it must not appear as well.
        EXPECT_EQ(tooltips_shown(), 1);
    }

    s.press_at(eye_x, y);
    s.release();
    // The click on the eye must change the item's visibility without also reaching the row, which
    // would have made the item active and switched the tool.
    EXPECT_TRUE(s.tab().doc->lock()->data.categories[0].hidden);
    EXPECT_FALSE(s.era.canvas.active_item.has_value()) << "a click on the eye is no click on the row";
    EXPECT_EQ(s.era.canvas.tool, Tool::Select);

    s.ui.mouse_at(free_x, y);
    s.frame();
    s.press_at(free_x, y);
    s.release();
    EXPECT_EQ(s.era.canvas.active_item, "c1");
    EXPECT_EQ(s.era.canvas.tool, Tool::Count);
}

TEST(TakeoffItems, EscapeClosesTheItemMenuAndNothingElse) {
    Panels s;
    const std::optional<ScreenRect> menu = one_count_item_row(s);
    ASSERT_TRUE(menu);
    // A selected mark is there so that an Escape which got through to the canvas would leave a
    // trace.
    test::add_mark(*s.tab().doc, "m1");
    s.tab().selection = {"m1"};
    const auto popups = [] {
        int n = 0;
        for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) n += w->Active && (w->Flags & ImGuiWindowFlags_Popup) ? 1 : 0;
        return n;
    };
    s.press_at((menu->min.x + menu->max.x) / 2, (menu->min.y + menu->max.y) / 2);
    s.release();
    s.frame();
    // The menu has to be open for certain; otherwise its absence after Escape would prove nothing.
    ASSERT_EQ(popups(), 1);
    s.ui.key_down(test::kEscapeKey, true);
    s.frame();
    s.ui.key_down(test::kEscapeKey, false);
    s.frame();
    EXPECT_EQ(popups(), 0);
    EXPECT_EQ(s.tab().selection, (std::set<std::string>{"m1"})) << "the Escape that closed the menu reached the canvas";
}

TEST(TakeoffItems, SwatchNameAndButtonsOfARowSitOnOneMiddleLine) {
    Panels s;
    const std::optional<ScreenRect> menu = one_count_item_row(s);
    ASSERT_TRUE(menu);
    ImGuiWindow* list = nullptr;
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
        // The rows are drawn in a child window, and the toolkit puts the parent's name and a slash
        // before a child's own name. Its drawing list is separate from the panel's, so it must be
        // found to see the vertices of the row.
        if (w->Active && std::string_view(w->Name).find("/takeoff_") != std::string_view::npos) list = w;
    }
    ASSERT_NE(list, nullptr);
    const Palette& p = Palette::dark_set();
    const float middle = (menu->min.y + menu->max.y) / 2;
    const float left = menu->min.x - 300;
    // The swatch, the name, and the eye and ellipsis glyphs of the first line.
    for (auto [colour, x0, x1] : {std::tuple{theme::hex("#E0115F"), left, menu->min.x - 40},
                                  std::tuple{p.text, left, menu->min.x - 40},
                                  std::tuple{p.muted, menu->min.x - 34, menu->max.x}}) {
        float lo = FLT_MAX, hi = -FLT_MAX;
        for (const ImDrawVert& v : list->DrawList->VtxBuffer) {
            if (v.col != colour.packed() || v.pos.x < x0 || v.pos.x > x1) continue;
            // Other lines of the panel use the same colours, so vertices more than 4 points above
            // or below the menu button are left out.
            if (v.pos.y < menu->min.y - 4 || v.pos.y > menu->max.y + 4) continue;
            lo = std::min(lo, v.pos.y);
            hi = std::max(hi, v.pos.y);
        }
        // Fails if no vertex of the colour was found, since the limits are then still the wrong
        // way round.
        ASSERT_LE(lo, hi) << x0;
        // Glyphs do not fill their line evenly, so their middle may be off by up to 2.5 points.
        EXPECT_NEAR((lo + hi) / 2, middle, 2.5) << x0;
    }
}

TEST(StatusBar, EveryItemSitsOnTheBarsMiddle) {
    Panels s;
    s.setup([](TakeoffData& d) {
        d.page_scales.push_back({1, {0, 0}, {1, 0}, 8.5, "ft"});
        d.marks.push_back(mark("m1", 1));
    });
    // Something has to be selected for the bar to show the selection's text, which is looked for
    // in the info colour.
    s.tab().selection = {"m1"};
    s.frame();
    s.frame();
    ImGuiWindow* bar = ImGui::FindWindowByName("status");
    ASSERT_NE(bar, nullptr);
    const Palette& p = Palette::dark_set();
    const float middle = bar->Pos.y + bar->Size.y / 2;
    const float left = bar->Pos.x, right = bar->Pos.x + bar->Size.x;
    // The page buttons' icons and the scale at the left end; the selection, counts and save state at the right.
    for (auto [colour, x0, x1] : {std::tuple{p.muted, left, left + 40}, std::tuple{p.muted, left + 320, left + 560},
                                  std::tuple{p.info, right - 500, right}, std::tuple{p.faint, right - 400, right}}) {
        // The horizontal limits keep the parts of the bar apart, since the page buttons and the
        // scale are drawn in the same muted colour.
        const auto m = middle_of(bar->DrawList, colour, x0, x1);
        ASSERT_TRUE(m) << x0;
        EXPECT_NEAR(*m, middle, 2.5) << x0;
    }
}

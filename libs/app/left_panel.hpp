// The left panel's state kept between frames and the rules behind its page list: which pages the page tools
// act on, what each tool asks for, where a dragged thumbnail lands and the hint line. The picks themselves
// belong to their drawing (`OpenDoc::picked`), so picks made on one drawing never act on another.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/page_action.hpp"
#include "app/theme.hpp"

namespace plenk {

class OpenDoc;

enum class LeftTab : std::uint8_t { Pages, Bookmarks, Layers, Search };

namespace left_panel {

// The pages the tools act on: the picks that exist (1..count), ascending; without any, the current page alone.
std::vector<std::uint32_t> selected_pages(const std::set<std::uint32_t>& picked, std::uint32_t current,
                                          std::uint32_t count);

// The eight buttons of the page tools row, in order.
enum class PageTool : std::uint8_t {
    RotateCw,
    RotateCcw,
    InsertBlank,
    InsertFrom,
    Extract,
    Split,
    Merge,
    Delete
};
// What a page tool asks for on `selected` (ascending, not empty) of a PDF of `count` pages; none when deleting
// would leave no page.
std::optional<PageAction> tool_action(PageTool tool, const std::vector<std::uint32_t>& selected, std::uint32_t count);

// The page a card of page `page` lands on when released `dy` points below its top (negative: above), rows
// being `row` points tall; none when it stays where it is.
std::optional<PageAction> drop_action(std::uint32_t page, float dy, float row, std::uint32_t count);

// "{n} of {count} picked · Esc to clear" with picks, else "{count} page{s}. · click a thumbnail's corner to pick
// several".
std::string pages_hint(std::size_t picked, std::uint32_t count);

// The caption under a card: the number alone when the label is the default "Page …", else "{p} · {label}".
std::string caption(std::uint32_t page, const std::string& label);

// The layers whose lower-cased name holds the lower-cased filter, in PDF order.
std::vector<std::string> filter_layers(const std::vector<std::string>& names, const std::string& filter);

// Whether the search starts this frame: Enter as the field lost the focus, or a change to 3 bytes or more.
bool search_starts(const std::string& query, bool changed, bool enter_on_leave);

}  // namespace left_panel

struct LeftPanel {
    std::string query;
    std::string layer_filter;
    LeftTab tab = LeftTab::Pages;
    bool match_case = false;
    bool whole_words = false;
    // The search field asks for the keyboard focus once each time the Search tab opens, not every frame.
    bool focus_search = false;
    // The tab shown in the last frame, to tell when the Search tab has just opened.
    std::optional<LeftTab> shown;
    // The page whose context menu is open.
    std::uint32_t menu_page = 0;

    // Draws the panel for the active drawing; returns the page action clicked in this frame, if any.
    std::optional<PageAction> ui(OpenDoc& doc, const Palette& palette);

    // Switches to `tab`; opening the Search tab gives its field the focus once.
    void open(LeftTab t);

private:
    std::optional<PageAction> pages(OpenDoc& doc, const Palette& p);
    void bookmarks(OpenDoc& doc, const Palette& p);
    void layers(OpenDoc& doc, const Palette& p);
    void search(OpenDoc& doc, const Palette& p);
};

}  // namespace plenk

// Several programs on one drawing, each a real process: two "plenk mcp" servers adding marks at the same time, and
// a server working while "plenk delete" and "plenk rotate" rewrite the PDF under it. Every mark a server
// acknowledged is in the final takeoff file, on a page that exists, moved and turned with its page.
#include <cmath>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/pages.hpp"
#include "mcp_child.hpp"
#include "run_plenk.hpp"
#include "takeoffs.hpp"

namespace plenk::test {
namespace {

using nlohmann::json;

// One "plenk mcp" child on a drawing.
class Server {
public:
    explicit Server(const std::filesystem::path& pdf) : child_(PLENK_CLI_PATH, {"mcp", pdf.string()}) {}

    void send(const std::string& name, const json& arguments) {
        const json request = {{"jsonrpc", "2.0"},
                              {"id", ++id_},
                              {"method", "tools/call"},
                              {"params", {{"name", name}, {"arguments", arguments}}}};
        ASSERT_TRUE(child_.send(request.dump()));
    }
    json answer() {
        auto line = child_.read_line(std::chrono::seconds(60));
        if (!line) {
            ADD_FAILURE() << "no answer; stderr: " << child_.err();
            return json::object();
        }
        const json reply = json::parse(*line);
        EXPECT_EQ(reply["id"], id_);
        return reply["result"];
    }
    json call(const std::string& name, const json& arguments) {
        send(name, arguments);
        return answer();
    }

    // A render of the page: its view id and size in pixels.
    struct View {
        std::string id;
        double w = 0, h = 0;
    };
    View view(std::uint32_t page) {
        const json r = call("view", {{"page", page}});
        std::smatch m;
        const std::string caption = r["content"][1]["text"];
        if (!std::regex_search(caption, m, std::regex(R"(View (v\d+) · .*· (\d+)x(\d+) px\.)"))) {
            ADD_FAILURE() << caption;
            return {};
        }
        return {m[1], std::stod(m[2]), std::stod(m[3])};
    }
    // Asks for two marks at (x, y) and (x + 0.02, y) of the view, in page fractions.
    void send_marks(const View& v, double x, double y, const std::string& category) {
        const json boxes = {{x * v.w, y * v.h, (x + 0.012) * v.w, (y + 0.012) * v.h},
                            {(x + 0.02) * v.w, y * v.h, (x + 0.032) * v.w, (y + 0.012) * v.h}};
        send("add_marks", {{"view", v.id}, {"boxes", boxes}, {"category", category}});
    }
    // How many marks an add_marks answer acknowledges.
    static int added(const json& result) {
        if (result.value("isError", true)) return 0;
        std::smatch m;
        const std::string text = result["content"][0]["text"];
        if (!std::regex_search(text, m, std::regex(R"(^Added (\d+) pending mark)"))) return 0;
        return std::stoi(m[1]);
    }

    int finish() { return child_.finish(); }
    std::string err() const { return child_.err(); }

private:
    McpChild child_;
    int id_ = 0;
};

std::size_t count_in(const TakeoffData& d, const std::string& category) {
    const Category* c = nullptr;
    for (const auto& cat : d.categories) {
        if (cat.name == category) c = &cat;
    }
    if (c == nullptr) return 0;
    return static_cast<std::size_t>(
        std::count_if(d.marks.begin(), d.marks.end(), [&](const Mark& m) { return m.category_id == c->id; }));
}

TEST(McpShared, TwoServersAddingMarksAtOnceKeepEveryAcknowledgedMark) {
    TempDir dir;
    const auto pdf = copy_fixture("set-12.pdf", dir.path());
    Server a(pdf), b(pdf);
    const Server::View va = a.view(1), vb = b.view(1);
    constexpr int kRounds = 25;
    int acked_a = 0, acked_b = 0;
    for (int round = 0; round < kRounds; ++round) {
        const double x = 0.05 + 0.035 * (round % 20);
        const double y = 0.1 + 0.04 * (round / 20);
        // Both requests are in flight at once: the two saves meet under the drawing's lock.
        a.send_marks(va, x, y, "Alpha");
        b.send_marks(vb, x, y + 0.4, "Beta");
        acked_a += Server::added(a.answer());
        acked_b += Server::added(b.answer());
    }
    EXPECT_EQ(a.finish(), 0) << a.err();
    EXPECT_EQ(b.finish(), 0) << b.err();
    EXPECT_EQ(acked_a, 2 * kRounds);
    EXPECT_EQ(acked_b, 2 * kRounds);
    const TakeoffData final_takeoff = load_takeoff(pdf);
    EXPECT_EQ(count_in(final_takeoff, "Alpha"), static_cast<std::size_t>(acked_a));
    EXPECT_EQ(count_in(final_takeoff, "Beta"), static_cast<std::size_t>(acked_b));
    EXPECT_EQ(final_takeoff.marks.size(), static_cast<std::size_t>(acked_a + acked_b));
    std::set<std::string> ids;
    for (const auto& m : final_takeoff.marks) EXPECT_TRUE(ids.insert(m.id).second) << "twice: " << m.id;
}

bool same_box(const Mark& a, const Mark& b) {
    return std::fabs(a.x - b.x) < 1e-9 && std::fabs(a.y - b.y) < 1e-9 && std::fabs(a.w - b.w) < 1e-9 &&
           std::fabs(a.h - b.h) < 1e-9;
}

TEST(McpShared, ServerBesidePageToolsKeepsEveryMarkWithItsPageAndTurn) {
    TempDir dir;
    const auto pdf = copy_fixture("set-12.pdf", dir.path());
    Server server(pdf);
    TakeoffData expected;  // what the file must hold: marks as acknowledged, then moved and turned by the tools
    std::uint32_t pages = 12;
    int acked = 0, deletes = 0, rotations = 0;
    constexpr int kRounds = 15;
    for (int round = 0; round < kRounds; ++round) {
        const std::uint32_t page = 2 + static_cast<std::uint32_t>(round % 4);
        const auto v = server.view(page);
        server.send_marks(v, 0.05 + 0.05 * round, 0.2, "Doors");
        const int n = Server::added(server.answer());
        ASSERT_EQ(n, 2) << "round " << round << ": " << server.err();
        acked += n;
        // The server saved before answering: its new marks are in the file.
        const TakeoffData now = load_takeoff(pdf);
        for (const Mark& m : now.marks) {
            if (std::none_of(expected.marks.begin(), expected.marks.end(), [&](const Mark& e) { return e.id == m.id; }))
                expected.marks.push_back(m);
        }
        if (round % 3 == 2) {
            const auto r = run_plenk({"delete", pdf.string(), "--pages", "1"});
            ASSERT_EQ(r.status, 0) << r.err;
            pages::remap_pages(expected, pages::delete_map(pages, {1}));
            --pages;
            ++deletes;
        } else {
            const auto r = run_plenk({"rotate", pdf.string(), "--pages", std::to_string(page)});
            ASSERT_EQ(r.status, 0) << r.err;
            pages::rotate_page_items(expected, page, 1);
            ++rotations;
        }
    }
    EXPECT_EQ(server.finish(), 0) << server.err();
    const TakeoffData final_takeoff = load_takeoff(pdf);
    ASSERT_EQ(final_takeoff.marks.size(), expected.marks.size())
        << acked << " acknowledged, " << deletes << " deletes, " << rotations << " rotations";
    for (const Mark& e : expected.marks) {
        const auto it = std::find_if(final_takeoff.marks.begin(), final_takeoff.marks.end(),
                                     [&](const Mark& m) { return m.id == e.id; });
        ASSERT_NE(it, final_takeoff.marks.end()) << e.id;
        EXPECT_EQ(it->page, e.page) << e.id;
        EXPECT_TRUE(same_box(*it, e)) << e.id << " at " << it->x << "," << it->y << " wanted " << e.x << "," << e.y;
        EXPECT_LE(it->page, pages);
    }
    // Marks on the deleted pages went with them; the rest stayed.
    EXPECT_LT(expected.marks.size(), static_cast<std::size_t>(acked));
    EXPECT_GT(expected.marks.size(), 0u);
}

TEST(McpShared, PageToolsRunningDuringToolCallsLoseNoMarkAndLeaveNoneOffThePdf) {
    TempDir dir;
    const auto pdf = copy_fixture("set-12.pdf", dir.path());
    Server server(pdf);
    std::uint32_t pages = 12;
    int acked = 0;
    constexpr int kRounds = 12;
    for (int round = 0; round < kRounds; ++round) {
        // Marks go on the last page, page tools change the first: a page tool never takes a mark with it.
        const auto v = server.view(pages);
        server.send_marks(v, 0.05 + 0.06 * round, 0.3, "Doors");
        const bool del = round % 2 == 0;
        const auto r = del ? run_plenk({"delete", pdf.string(), "--pages", "1"})
                           : run_plenk({"rotate", pdf.string(), "--pages", "1"});
        ASSERT_EQ(r.status, 0) << r.err;
        if (del) --pages;
        acked += Server::added(server.answer());
    }
    EXPECT_EQ(server.finish(), 0) << server.err();
    const TakeoffData final_takeoff = load_takeoff(pdf);
    EXPECT_GT(acked, 0);
    EXPECT_EQ(final_takeoff.marks.size(), static_cast<std::size_t>(acked)) << server.err();
    for (const Mark& m : final_takeoff.marks) {
        EXPECT_GE(m.page, 1u);
        EXPECT_LE(m.page, pages) << m.id;
    }
}

TEST(McpShared, APrivateDrawingStaysPrivateWhenItsPdfAndTakeoffAreRewritten) {
    TempDir dir;
    const auto pdf = copy_fixture("set-12.pdf", dir.path());
    save_takeoff(pdf, marks_on({1, 2}));
    const auto takeoff = sidecar::sidecar_path(pdf);
    std::filesystem::permissions(pdf, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::filesystem::permissions(takeoff, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    ASSERT_EQ(run_plenk({"rotate", pdf.string(), "--pages", "1"}).status, 0);
    {
        Server server(pdf);
        server.send_marks(server.view(2), 0.3, 0.3, "Doors");
        EXPECT_EQ(Server::added(server.answer()), 2);
        EXPECT_EQ(server.finish(), 0);
    }
    for (const auto& file : {pdf, takeoff}) {
        EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
            << file;
    }
    EXPECT_EQ(load_takeoff(pdf).marks.size(), 4u);
}

}  // namespace
}  // namespace plenk::test

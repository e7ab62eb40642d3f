// The agent panel without a window: chat files and past chats, model keys and routes, markdown lines, and whole
// turns on an open drawing against the scripted chat server (send, stream, tool steps, stop, errors), plus the
// frame upkeep fed by a hand-made event channel.
#include "plenk_build_paths.hpp"
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include <sys/stat.h>

#include "agent/tests/fake/fake_chat_server.hpp"
#include "app/ai_panel.hpp"
#include "app/canvas.hpp"
#include "app/docstate.hpp"
#include "child.hpp"
#include "process_gone.hpp"
#include "core/sidecar.hpp"
#include "core/time.hpp"
#include "tab_helpers.hpp"
#include "write_failures.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using plenk::AiPanel;
using plenk::FrameIO;
using plenk::OpenDoc;
using plenk::Settings;
using plenk::fake::Reply;
namespace ai = plenk::ai_panel;
namespace ev = plenk::agent::ev;

namespace {

const fs::path kFixtures = PLENK_FIXTURES_DIR;

// ---- Chat files ----

TEST(ChatFiles, TheHashIsSipHash13OfThePathsComponentsAndTheirFoldedLengths) {
    // Reference values from another SipHash-1-3 (zero key) over the same byte streams.
    const std::pair<const char*, std::uint64_t> cases[] = {
        {"/plans/a/plan.pdf", 0xa4fa9b0c60a795f1ULL},
        {"/plans//a/./plan.pdf", 0xa4fa9b0c60a795f1ULL},
        {"/plans/a/plan.pdf/.", 0xa4fa9b0c60a795f1ULL},
        {"a/b", 0xe5f5d81d1bcc96f1ULL},
        {"ab", 0xaeb469ec6751986dULL},
        {"./x.pdf", 0xceceb6717e70b2f6ULL},
    };
    for (const auto& [path, want] : cases) EXPECT_EQ(ai::chat_hash(path), want) << path;
    plenk::test::TempDir dir;
    EXPECT_EQ(ai::chat_path(dir.path(), "/plans/a/plan.pdf"), dir.path() / "chats" / "a4fa9b0c60a795f1.json");
    EXPECT_EQ(ai::archive_dir(dir.path(), "/plans//a/plan.pdf"), dir.path() / "chats" / "a4fa9b0c60a795f1.history");
    EXPECT_TRUE(fs::is_directory(dir.path() / "chats"));
}

TEST(ChatFiles, ShortCollapsesWhiteSpaceAndCutsByCharacters) {
    EXPECT_EQ(ai::short_text("a  b\nc", 3), "a b\u2026");
    EXPECT_EQ(ai::short_text("a  b\nc", 5), "a b c");
    EXPECT_EQ(ai::short_text("\u00E9t\u00E9 ok", 3), "\u00E9t\u00E9\u2026");
    EXPECT_EQ(ai::last_line("exit 1\nlog a\nlog b\n"), "log b");
    EXPECT_EQ(ai::last_line("exit 1\r\n"), "exit 1");
    EXPECT_EQ(ai::last_line("only"), "only");
}

TEST(ChatFiles, AgesAndMessageCountsOfPastChats) {
    const std::int64_t now = 1'700'000'000'000;
    const std::pair<std::int64_t, const char*> ages[] = {
        {-5, "just now"},      {59'999, "just now"},  {60'000, "1 min ago"},
        {3'599'999, "59 min ago"}, {3'600'000, "1 h ago"}, {86'399'999, "23 h ago"},
    };
    for (const auto& [d, want] : ages) EXPECT_EQ(ai::age_text(now, now - d), want) << d;
    EXPECT_EQ(ai::age_text(now, now - 86'400'000), plenk::time::date_from_ms(now - 86'400'000));
    EXPECT_EQ(ai::past_chat_label({{}, "Count doors", now, 1}, now), "Count doors\njust now \u00B7 1 message");
    EXPECT_EQ(ai::past_chat_label({{}, "x", now, 0}, now), "x\njust now \u00B7 0 messages");
}

plenk::session::ChatSession chat_of(std::vector<std::string> users, bool tool = false) {
    plenk::session::ChatSession c;
    for (auto& u : users) {
        c.messages.push_back(plenk::session::msg::User{u, std::nullopt});
        c.messages.push_back(plenk::session::msg::Assistant{"ok " + u, "", {}});
    }
    if (tool) c.messages.push_back(plenk::session::msg::Tool{"call_1", "view", "Rendered v1", {}, {}, nullptr, true});
    return c;
}

TEST(ChatFiles, PastChatsListReadableArchivesNewestFirstWithTitleAndCount) {
    plenk::test::TempDir dir;
    const fs::path h = dir.path() / "x.history";
    fs::create_directories(h);
    ai::archive_chat(h, chat_of({"first", "second"}, true), 1000);
    ai::archive_chat(h, chat_of({"newest"}), 5000);
    ai::archive_chat(h, chat_of({"negative"}), -7);
    ai::archive_chat(h, plenk::session::ChatSession{}, 9000);  // no messages: nothing written
    plenk::session::ChatSession no_user;
    no_user.messages.push_back(plenk::session::msg::Assistant{"hello", "", {}});
    ai::archive_chat(h, no_user, 3000);
    fs::copy_file(h / "5000.json", h / "12ab.json");
    fs::copy_file(h / "5000.json", h / "abc.json");
    plenk::test::write_text(h / "4000.json", "{not json");
    const auto list = ai::past_chats(h);
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].ms, 5000);
    EXPECT_EQ(list[0].title, "newest");
    EXPECT_EQ(list[1].title, "Conversation");
    EXPECT_EQ(list[1].count, 1u);
    EXPECT_EQ(list[2].title, "first");
    EXPECT_EQ(list[2].count, 4u);  // the tool row is not counted
    EXPECT_EQ(list[3].ms, -7);
    EXPECT_TRUE(ai::past_chats(dir.path() / "missing").empty());
    // Two archives in one millisecond keep both.
    ai::archive_chat(h, chat_of({"same time"}), 5000);
    EXPECT_EQ(ai::past_chats(h).size(), 5u);
}

// Conversations show what a drawing holds: the chats folder, the archive folders and every chat file are the
// user's alone, whatever the file-creation mask.
TEST(ChatFiles, ChatsArePrivate) {
    plenk::test::TempDir dir;
    const mode_t mask = ::umask(022);
    const fs::path data = dir.path() / "data";
    const fs::path pdf = "/plans/secret tower.pdf";
    const fs::path file = ai::chat_path(data, pdf);
    ASSERT_TRUE(ai::write_chat(file, chat_of({"how many doors?"})));
    const fs::path history = ai::archive_dir(data, pdf);
    ai::archive_chat(history, chat_of({"an older one"}), 1000);
    ::umask(mask);
    const auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
    EXPECT_EQ(mode(data / "chats"), fs::perms::owner_all);
    EXPECT_EQ(mode(history), fs::perms::owner_all);
    EXPECT_EQ(mode(file), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(mode(history / "1000.json"), fs::perms::owner_read | fs::perms::owner_write);
}

TEST(ChatFiles, AFailedWriteLeavesTheOldChatFileWhole) {
    plenk::test::TempDir dir;
    const fs::path file = dir.path() / "c.json";
    ASSERT_TRUE(ai::write_chat(file, chat_of({"kept"})));
    const std::string before = plenk::test::read_text(file);
    // The disk takes nothing: the write fails before the rename.
    {
        plenk::testing::FileSizeLimit full(1);
        EXPECT_FALSE(ai::write_chat(file, chat_of({"kept", "lost"})));
    }
    EXPECT_EQ(plenk::test::read_text(file), before);
}

// ---- Model keys, markdown ----

TEST(ModelKeys, RouteByPrefix) {
    using K = ai::Route::Kind;
    const std::tuple<const char*, K, const char*> cases[] = {
        {"claude:opus", K::Tool, "opus"}, {"codex:", K::Tool, ""},     {"claude", K::None, ""},
        {"local:qwen", K::Local, "qwen"}, {"cloud:vk-1", K::Cloud, "vk-1"}, {"custom", K::Custom, ""},
        {"customer", K::None, ""},        {"", K::None, ""},            {"gemini:x", K::None, ""},
    };
    for (const auto& [key, kind, id] : cases) {
        const auto r = ai::route_of(key);
        EXPECT_EQ(r.kind, kind) << key;
        EXPECT_EQ(r.id, id) << key;
    }
    EXPECT_EQ(ai::route_of("codex:gpt").channel, plenk::channel::Channel::Codex);
}

TEST(Markdown, LinesBecomeHeadingsBulletsCodeAndStyledSpans) {
    using K = ai::md::Kind;
    const auto lines = ai::md::parse("# Title\r\n  - word\n\n```\n  x = 1  \n```\n| a | b |\nSee **bold** and `code`.");
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0].kind, K::H1);
    EXPECT_EQ(lines[0].spans.at(0).text, "Title");
    EXPECT_EQ(lines[1].kind, K::Bullet);
    EXPECT_EQ(lines[1].indent, 8);
    EXPECT_EQ(lines[1].spans.at(0).text, "word");
    EXPECT_EQ(lines[2].kind, K::Space);
    EXPECT_EQ(lines[3].kind, K::Code);
    EXPECT_EQ(lines[3].raw, "  x = 1");
    EXPECT_EQ(lines[4].kind, K::Code);
    ASSERT_EQ(lines[5].spans.size(), 5u);
    EXPECT_TRUE(lines[5].spans[1].bold);
    EXPECT_EQ(lines[5].spans[1].text, "bold");
    EXPECT_TRUE(lines[5].spans[3].code);
    EXPECT_EQ(lines[5].spans[3].text, "code");
    EXPECT_EQ(ai::steps_header(1, 1), "1 step \u00B7 1 failed");
    EXPECT_EQ(ai::steps_header(3, 0), "3 steps");
}

// ---- Turns on an open drawing ----

struct Bench {
    plenk::test::TempDir dir;
    std::shared_ptr<plenk::test::CountingTextures> textures = std::make_shared<plenk::test::CountingTextures>();
    Settings settings = Settings::load(plenk::SettingsHome{dir.path() / "data", nullptr});
    std::optional<OpenDoc> tab;
    plenk::Canvas canvas;
    AiPanel panel;
    fs::path pdf = dir.path() / "plan.pdf";

    Bench() {
        fs::create_directories(dir.path() / "data");
        fs::copy_file(kFixtures / "sample-plan.pdf", pdf);
        plenk::TabServices s;
        s.textures = textures;
        auto t = OpenDoc::open(pdf, "Tester", s);
        if (!t) throw std::runtime_error(t.error());
        tab.emplace(std::move(*t));
        for (auto end = std::chrono::steady_clock::now() + 30s; !tab->opened && std::chrono::steady_clock::now() < end;) {
            tab->poll();
            std::this_thread::sleep_for(2ms);
        }
        panel.attach(textures, {}, dir.path() / "data");
    }

    void use(const plenk::fake::Server& server) {
        settings.model = "custom";
        settings.custom_base_url = "  " + server.base_url() + "//";
        settings.custom_model = " fake-model ";
    }

    FrameIO frame() {
        FrameIO io;
        tab->poll();
        panel.poll(io, canvas, &*tab, settings);
        return io;
    }

    // Frames until `done` holds (at most 20 s).
    template <class Pred>
    bool until(Pred done) {
        for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
            frame();
            if (done()) return true;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }

    fs::path chat_file() const { return ai::chat_path(dir.path() / "data", pdf); }
};

TEST(Turn, StreamsTheAnswerIntoTheLiveViewThenSavesTheChat) {
    plenk::fake::Server server;
    Bench b;
    b.use(server);
    std::vector<plenk::fake::Step> steps;
    for (const char* chunk : {"Hello", " from", " the model."}) {
        steps.push_back(plenk::fake::Step::send(plenk::fake::sse::event(plenk::fake::sse::content(chunk))));
        steps.push_back(plenk::fake::Step::wait(150ms));
    }
    steps.push_back(plenk::fake::Step::send(plenk::fake::sse::event(plenk::fake::sse::finish("stop"))));
    steps.push_back(plenk::fake::Step::send(plenk::fake::sse::event(plenk::fake::sse::usage(1200, 300))));
    steps.push_back(plenk::fake::Step::send(plenk::fake::sse::kDone));
    server.push(Reply{200, "text/event-stream", steps});

    b.panel.send("  ", *b.tab, b.settings);
    EXPECT_FALSE(b.panel.turn.has_value());
    b.panel.send("Say hello", *b.tab, b.settings);
    ASSERT_TRUE(b.panel.turn.has_value());
    EXPECT_TRUE(b.panel.busy());
    EXPECT_EQ(b.panel.live.prompt, "Say hello");
    EXPECT_EQ(b.frame().repaint_after, 80ms);
    // Part of the answer shows before the turn ends.
    ASSERT_TRUE(b.until([&] { return b.panel.live.answer == "Hello from"; })) << b.panel.live.answer;
    b.panel.send("second while running", *b.tab, b.settings);  // ignored
    ASSERT_TRUE(b.until([&] { return !b.panel.turn; }));
    EXPECT_FALSE(b.panel.busy());
    EXPECT_TRUE(b.panel.live.answer.empty());
    EXPECT_FALSE(b.panel.live.status.has_value());
    EXPECT_EQ(b.panel.prompt_tokens_total, 1200u);
    EXPECT_EQ(b.panel.completion_tokens_total, 300u);
    EXPECT_FALSE(b.frame().repaint_after.has_value());
    // The request went to the tidied endpoint with the tidied model id.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].path, "/v1/chat/completions");
    EXPECT_EQ(server.requests()[0].json()["model"], "fake-model");
    // The chat file holds the user's message and the reply.
    auto saved = plenk::session::ChatSession::from_json(plenk::test::read_text(b.chat_file()));
    ASSERT_TRUE(saved.has_value());
    const auto rows = saved->transcript();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].text, "Say hello");
    EXPECT_EQ(rows[1].text, "Hello from the model.");
    // A new panel finds the conversation again.
    AiPanel again;
    again.attach(nullptr, {}, b.dir.path() / "data");
    std::lock_guard lock(again.session(b.pdf)->mutex);
    EXPECT_EQ(again.session(b.pdf)->chat.messages.size(), 2u);
}

// A streamed reply that calls one tool under its own call id.
Reply tool_reply(const std::string& id, const std::string& name, const std::string& args) {
    namespace sse = plenk::fake::sse;
    return Reply::events({sse::tool_call(0, id, name, args), sse::finish("tool_calls"), sse::usage(10, 5)});
}

TEST(Turn, ToolStepsShowLiveWithThumbnailsAndTheMarksLandInTheDocument) {
    plenk::fake::Server server;
    Bench b;
    b.use(server);
    server.push(tool_reply("call_v", "view", "{}"));
    server.push(tool_reply("call_m", "add_marks",
                           R"({"view":"v1","boxes":[[100,100,160,160],[300,300,360,360]],"category":"Outlet"})"));
    std::vector<plenk::fake::Step> slow{plenk::fake::Step::wait(300ms)};
    for (auto& s : Reply::answer("Marked **2** outlets.").steps) slow.push_back(s);
    server.push(Reply{200, "text/event-stream", slow});
    b.panel.send("Count the outlets", *b.tab, b.settings);
    ASSERT_TRUE(b.until([&] {
        return b.panel.live.steps.size() == 2 && b.panel.live.steps[1].state != plenk::Step::State::Running;
    })) << b.panel.live.steps.size() << " steps; status: " << b.panel.live.status.value_or("") << "; turn "
        << b.panel.turn.has_value() << "; requests " << server.requests().size();
    const auto& steps = b.panel.live.steps;
    EXPECT_EQ(steps[0].tool, "view");
    EXPECT_EQ(steps[0].state, plenk::Step::State::Ok);
    ASSERT_TRUE(steps[0].thumb);
    EXPECT_EQ(std::max(steps[0].thumb->width, steps[0].thumb->height), 240);
    EXPECT_EQ(b.textures->uploads["step-call_v"], 1);
    EXPECT_EQ(steps[1].tool, "add_marks");
    EXPECT_TRUE(steps[1].summary.starts_with("Added 2 pending mark(s)")) << steps[1].summary;
    ASSERT_TRUE(b.until([&] { return !b.panel.turn; }));
    {
        auto g = b.tab->doc->lock();
        ASSERT_EQ(g->data.marks.size(), 2u);
        EXPECT_EQ(g->data.marks[0].status, plenk::MarkStatus::Pending);
    }
    // The transcript holds the steps with their thumbnails; the rows count for the next turn's live view.
    auto chat = b.panel.session(b.pdf);
    std::lock_guard lock(chat->mutex);
    const auto rows = chat->chat.transcript();
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[1].tool, "view");
    EXPECT_TRUE(rows[1].thumb);
    EXPECT_EQ(rows[3].text, "Marked **2** outlets.");
}

TEST(Turn, StopEndsAStalledTurnAndAFailingModelLeavesItsErrorShown) {
    plenk::fake::Server server;
    Bench b;
    b.use(server);
    server.push(Reply{200, "text/event-stream",
                      {plenk::fake::Step::send(plenk::fake::sse::event(plenk::fake::sse::content("Work"))),
                       plenk::fake::Step::stall()}});
    b.panel.send("Long job", *b.tab, b.settings);
    ASSERT_TRUE(b.until([&] { return b.panel.live.answer == "Work"; }));
    b.panel.stop();
    // The server still holds the stream open (its stall is let go only below, and the client's own stall limit is
    // minutes away): only the stop can end the turn.
    ASSERT_TRUE(b.until([&] { return !b.panel.turn; }));
    server.release_stalls();

    server.push(Reply::json_body({{"error", {{"message", "bad model"}}}}, 400));
    server.push(Reply::json_body({{"error", {{"message", "bad model"}}}}, 400));
    b.panel.send("Again", *b.tab, b.settings);
    ASSERT_TRUE(b.until([&] { return !b.panel.turn; }));
    ASSERT_TRUE(b.panel.live.status.has_value());
    EXPECT_NE(b.panel.live.status->find("bad model"), std::string::npos) << *b.panel.live.status;
}

constexpr std::uint64_t kGiB = 1ull << 30;

// A hub that touches nothing of this machine: no stored sign-in, the given installed models, 64 GiB of memory
// (measured once `release` holds), outside tools missing.
void quiet_hub(plenk::ModelHub& hub, std::vector<plenk::models::InstalledModel> installed,
               std::shared_ptr<std::atomic<bool>> release = std::make_shared<std::atomic<bool>>(true)) {
    auto& s = hub.services;
    s.load_signin = [] { return std::optional<plenk::cloud::token::SignIn>{}; };
    s.save_signin = [](const std::string&, const plenk::cloud::Account&) {};
    s.clear_signin = [] {};
    s.installed = [installed] { return installed; };
    s.memory = [release] {
        for (auto end = std::chrono::steady_clock::now() + 10s; !*release && std::chrono::steady_clock::now() < end;)
            std::this_thread::sleep_for(5ms);
        return plenk::models::MemoryInfo{64 * kGiB, 40 * kGiB, 48 * kGiB};
    };
    s.tool_status = [](plenk::channel::Channel) { return plenk::channel::ChannelStatus{}; };
}

TEST(Send, RouteFailuresAreNoticesAndNoTurn) {
    Bench b;
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {"", "", "Choose a model first"},
        {"claude", "", "Choose a model first"},
        {"custom", "", "Set the custom endpoint URL and model in Models"},
        {"cloud:vk", "", "Sign in to Velkast to use cloud models"},
        {"local:gone", "", "That model is no longer installed"},
    };
    for (const auto& [key, url, want] : cases) {
        b.settings.model = key;
        b.settings.custom_base_url = url;
        b.panel.pending = "older prompt";
        b.panel.send("hi", *b.tab, b.settings);
        EXPECT_FALSE(b.panel.turn.has_value()) << key;
        EXPECT_FALSE(b.panel.pending.has_value()) << key;
        EXPECT_EQ(b.panel.live.status.value_or(""), want) << key;
    }
    // Nothing to pick: the text stays in the composer and the models window opens (once the hub has looked).
    quiet_hub(b.panel.hub, {});
    b.settings.model.clear();
    b.panel.input = "  count doors ";
    b.panel.submit(*b.tab, b.settings);
    EXPECT_EQ(b.panel.pending, "count doors");  // before the hub's first frame nothing is known to pick
    ASSERT_TRUE(b.until([&] { return !b.panel.pending; }));
    EXPECT_EQ(b.panel.input, "count doors");
    EXPECT_TRUE(b.panel.hub.show_models);
}

TEST(Send, ThePageInViewIsTheRegionOnlyWhenZoomedIn) {
    Bench b;
    OpenDoc& t = *b.tab;
    const auto [w, h] = t.page_size(t.page);
    t.canvas_rect = {{0, 0}, {1000, 1000}};
    t.zoom = static_cast<float>(900 / std::max(w, h));
    t.pan = {10, 10};
    EXPECT_FALSE(ai::visible_region(t).has_value());
    t.zoom = static_cast<float>(4000 / w);
    t.pan = {-1000, -500};
    const auto r = ai::visible_region(t);
    ASSERT_TRUE(r.has_value());
    EXPECT_NEAR(r->x, 0.25, 1e-4);
    EXPECT_NEAR(r->w, 0.25, 1e-4);
}

// ---- Frame upkeep from a hand-made channel ----

struct Fed {
    Bench b;
    plenk::agent::EventSender tx;

    Fed() {
        auto [s, r] = plenk::make_channel<plenk::agent::AgentEvent>();
        tx = std::move(s);
        b.panel.turn = plenk::agent::TurnHandle{std::move(r)};
        b.panel.turn_path = b.pdf;
        (void)b.panel.session(b.pdf);  // a turn always holds the drawing's chat
        b.panel.live.started = plenk::Clock::now();
    }
};

TEST(Upkeep, StepsViewportsErrorsAndTheEndOfTheTurn) {
    Fed f;
    auto& p = f.b.panel;
    f.tx.send(ev::ToolStart{"a", "view", {}});
    f.tx.send(ev::ToolDone{"a", "view", "first", true, std::nullopt});
    f.tx.send(ev::ToolDone{"a", "view", "second", false, std::nullopt});
    f.tx.send(ev::ToolDone{"b", "read_text", "unknown id", true, std::nullopt});
    f.tx.send(ev::Viewport{2, 0.1, 0.2, 0.3, 0.4, "v1"});
    f.tx.send(ev::Text{"Looking"});
    f.b.frame();
    ASSERT_EQ(p.live.steps.size(), 2u);
    EXPECT_EQ(p.live.steps[0].summary, "second");
    EXPECT_EQ(p.live.steps[0].state, plenk::Step::State::Failed);
    EXPECT_EQ(p.live.steps[1].id, "b");
    EXPECT_EQ(p.live.answer, "\n\nLooking");
    ASSERT_TRUE(f.b.canvas.agent_focus.has_value());
    EXPECT_EQ(f.b.canvas.agent_focus->page, 2u);
    EXPECT_EQ(f.b.canvas.agent_focus->label, "v1");
    f.tx.send(ev::Error{"model server went away"});
    f.tx.send(ev::Done{3});
    f.b.frame();
    EXPECT_FALSE(p.turn.has_value());
    EXPECT_TRUE(p.live.steps.empty());
    EXPECT_EQ(p.live.status.value_or(""), "model server went away");
    EXPECT_FALSE(f.b.canvas.agent_focus.has_value());
    EXPECT_TRUE(fs::exists(f.b.chat_file()));
}

TEST(Upkeep, ATurnWhoseSenderGoesWithoutDoneStillEnds) {
    Fed f;
    f.tx.send(ev::Text{"partial"});
    f.b.frame();
    EXPECT_TRUE(f.b.panel.turn.has_value());
    f.tx.reset();
    f.b.frame();
    EXPECT_FALSE(f.b.panel.turn.has_value());
    EXPECT_TRUE(fs::exists(f.b.chat_file()));
}

TEST(Upkeep, APendingPromptWaitsForATabAndAFailedServerDropsIt) {
    Bench b;
    b.panel.pending = "count doors";
    b.panel.hub.server_state = plenk::models::ServerState::failed("exited with 1\nlog a\nlog b\n");
    FrameIO io;
    b.panel.poll(io, b.canvas, nullptr, b.settings);
    EXPECT_TRUE(b.panel.pending.has_value());
    EXPECT_TRUE(b.panel.busy());
    b.frame();
    EXPECT_FALSE(b.panel.pending.has_value());
    EXPECT_EQ(b.panel.live.status.value_or(""), "The local model failed to start: log b");
}

// ---- Conversations ----

TEST(Conversations, NewArchivesTheCurrentOneAndBringingBackSwapsThem) {
    Bench b;
    auto& p = b.panel;
    // A broken chat file starts empty.
    plenk::test::write_text(b.chat_file(), "{broken");
    EXPECT_TRUE(p.session(b.pdf)->chat.messages.empty());
    // New conversation on an empty chat archives nothing and writes an empty chat file.
    p.new_conversation(b.pdf);
    EXPECT_TRUE(ai::past_chats(ai::archive_dir(b.dir.path() / "data", b.pdf)).empty());
    EXPECT_TRUE(plenk::session::ChatSession::from_json(plenk::test::read_text(b.chat_file())).has_value());

    p.session(b.pdf)->chat = chat_of({"first talk"});
    p.live.status = "old notice";
    p.new_conversation(b.pdf);
    EXPECT_FALSE(p.live.status.has_value());
    EXPECT_TRUE(p.session(b.pdf)->chat.messages.empty());
    const fs::path archive = ai::archive_dir(b.dir.path() / "data", b.pdf);
    auto list = ai::past_chats(archive);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].title, "first talk");

    // Bringing it back while the current chat is empty leaves the archive with one file fewer.
    ASSERT_TRUE(p.bring_back(b.pdf, list[0]));
    EXPECT_TRUE(ai::past_chats(archive).empty());
    EXPECT_EQ(p.session(b.pdf)->chat.messages.size(), 2u);
    EXPECT_EQ(plenk::session::ChatSession::from_json(plenk::test::read_text(b.chat_file()))->messages.size(), 2u);

    // Bringing one back over a current conversation archives the current one.
    p.new_conversation(b.pdf);
    p.session(b.pdf)->chat = chat_of({"second talk"});
    list = ai::past_chats(archive);
    ASSERT_EQ(list.size(), 1u);
    ASSERT_TRUE(p.bring_back(b.pdf, list[0]));
    list = ai::past_chats(archive);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].title, "second talk");
    EXPECT_FALSE(p.bring_back(b.pdf, {archive / "999.json", "gone", 999, 0}));
}

}  // namespace

#include "app/app.hpp"
#include "headless.hpp"

namespace {

// ---- The tab ----

TEST(AgentTab, TheModelChipNamesTheRouteAndItsState) {
    AiPanel p;
    Settings s;
    using plenk::rgb;
    auto look = [&](const char* key) {
        s.model = key;
        return p.chip_look(s);
    };
    EXPECT_EQ(look("").label, "Choose a model");
    EXPECT_EQ(look("").tag, "");
    EXPECT_EQ(look("codex:").label, "Codex \u00B7 default");
    EXPECT_EQ(look("codex:").tile_colour, rgb(0x10A37F));
    EXPECT_EQ(look("claude:opus").label, "Claude Code \u00B7 opus");
    EXPECT_EQ(look("claude:opus").tag, "subscription");
    s.custom_model = " my-model ";
    EXPECT_EQ(look("custom").label, " my-model ");
    EXPECT_EQ(look("local:qwen").label, "qwen");
    EXPECT_EQ(look("local:qwen").tag, "not loaded");
    p.hub.installed.push_back({"qwen", "Qwen 3 VL", {}, {}, 1, true});
    p.hub.server_state = plenk::models::ServerState::starting();
    EXPECT_EQ(look("local:qwen").label, "Qwen 3 VL");
    EXPECT_EQ(look("local:qwen").tag, "loading");
    EXPECT_EQ(look("local:qwen").tag_colour, rgb(0xFBBF24));
    EXPECT_EQ(look("cloud:vk").tag, "signed out");
    p.hub.signin = std::pair{std::string("token"), plenk::cloud::Account{"a@b.c", {}, {}, {}}};
    p.hub.cloud_models.push_back({"vk", "Velkast Vision", 64000, true});
    EXPECT_EQ(look("cloud:vk").label, "Velkast Vision");
    EXPECT_EQ(look("cloud:vk").tag, "cloud");
}

// Whole frames of the window with the AI tab on a drawing: the welcome, a stored conversation with steps, a running
// turn with live steps, a waiting prompt and a notice, and the past-chats list; the toolkit's own checks run.
TEST(AgentTab, DrawsEveryStateOfTheTabInWholeFrames) {
    plenk::test::Headless ui;
    plenk::test::TempDir dir;
    const fs::path pdf = dir.path() / "plan.pdf";
    fs::copy_file(kFixtures / "sample-plan.pdf", pdf);
    plenk::VavivirEra era(Settings::load(plenk::SettingsHome{dir.path(), nullptr}));
    auto frames = [&](int n) {
        for (int i = 0; i < n; ++i) {
            FrameIO io;
            ui.frame([&] { era.frame(io); });
        }
    };
    frames(1);
    era.right_tab = 2;
    frames(2);  // no drawing: the empty state
    era.open(pdf);
    frames(3);  // the welcome with the model block
    EXPECT_GT(era.ai.action_button[2], 0);
    auto chat = chat_of({"first", "second"}, true);
    chat.messages.push_back(plenk::session::msg::Tool{"c2", "add_marks", "failed", {}, {}, nullptr, false});
    chat.messages.push_back(plenk::session::msg::Assistant{"# Done\n- **two** marks\n```\ncode\n```", "", {}});
    era.ai.session(pdf)->chat = chat;
    era.ai.new_conversation(pdf);
    era.ai.session(pdf)->chat = chat;
    frames(2);

    auto [tx, rx] = plenk::make_channel<plenk::agent::AgentEvent>();
    era.ai.turn = plenk::agent::TurnHandle{std::move(rx)};
    era.ai.turn_path = pdf;
    era.ai.live.prompt = "third";
    era.ai.live.rows_before = 5;
    tx.send(ev::ToolStart{"a", "find_items_at", {}});
    tx.send(ev::ToolStart{"b", "view", {}});
    tx.send(ev::ToolDone{"b", "view", "Rendered v2", true, plenk::agent::Thumb{2, 1, std::vector<std::uint8_t>(8, 200)}});
    tx.send(ev::Text{"Partial **answer**"});
    tx.send(ev::Usage{2500, 100});
    frames(3);
    EXPECT_TRUE(era.ai.busy());
    tx.send(ev::Done{2});
    frames(2);
    EXPECT_FALSE(era.ai.busy());
    era.ai.pending = "waiting prompt";
    era.ai.live.status = "The local model failed to start: out of memory";
    frames(2);
    era.ai.pending.reset();
    // The past-chats list, drawn into a window of its own; it lists the archived conversation.
    ASSERT_EQ(ai::past_chats(ai::archive_dir(dir.path(), pdf)).size(), 1u);
    bool brought = true;
    ui.frame([&] {
        ImGui::Begin("past");
        brought = era.ai.history_menu(pdf, era.palette());
        ImGui::End();
    });
    EXPECT_FALSE(brought);
}

}  // namespace

namespace {

// Sets environment variables for one test and puts the old values back at its end.
class ScopedEnv {
public:
    void set(const char* name, const std::string& value) {
        const char* old = std::getenv(name);
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) {
                setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                unsetenv(it->first.c_str());
            }
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// ---- Outside agent tools ----

TEST(OutsideTool, ADrawingKeepsItsToolPortUntilItIsOpenedAgainWithANewDocument) {
#ifndef PLENK_QUORBEL_PATH
    GTEST_SKIP() << "the desktop program (the bridge relay) is not built";
#else
    const fs::path fakes = fs::path(PLENK_SOURCE_DIR) / "libs/agent/tests/fake/bin";
    plenk::test::TempDir logs;
    ScopedEnv env;
    env.set("PATH", fakes.string() + ":" + std::getenv("PATH"));
    env.set("PLENK_TEST_FAKE_LOG", (logs.path() / "log").string());
    env.set("PLENK_BRIDGE_EXE", PLENK_QUORBEL_PATH);
    Bench b;
    b.settings.model = "claude:";
    auto run = [&](OpenDoc& tab) {
        b.panel.send("Count the doors", tab, b.settings);
        EXPECT_TRUE(b.panel.turn.has_value()) << b.panel.live.status.value_or("");
        EXPECT_EQ(b.panel.turn_path, b.pdf);
        for (auto end = std::chrono::steady_clock::now() + 30s; b.panel.turn && std::chrono::steady_clock::now() < end;) {
            FrameIO io;
            b.panel.poll(io, b.canvas, &tab, b.settings);
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_FALSE(b.panel.turn.has_value());
        const auto& host = b.panel.tool_hosts.at(b.pdf);
        EXPECT_EQ(host.shared()->document, tab.doc);
        return host.port();
    };
    const auto first = run(*b.tab);
    EXPECT_EQ(run(*b.tab), first);
    // The drawing closed and opened again: a new Document, a new port.
    plenk::TabServices s;
    auto reopened = OpenDoc::open(b.pdf, "Tester", s);
    ASSERT_TRUE(reopened.has_value());
    run(*reopened);  // the port serves the new Document
    EXPECT_EQ(b.panel.tool_hosts.size(), 1u);
#endif
}

}  // namespace

namespace {

// ---- The local model ----

// A stand-in for llama-server that never answers; started for a model file named "slow…" it also ignores SIGTERM,
// so stopping it takes the full grace time before the kill.
TEST(LocalModel, SwitchingModelsStopsTheOldServerBesideTheUiAndTheMessageWaits) {
    Bench b;
    const fs::path exe = b.dir.path() / "llama-server";
    plenk::test::write_text(exe, "#!/bin/sh\n[ \"$1\" = --list-devices ] && exit 0\n"
                                    "case \"$*\" in *slow*) trap '' TERM; : > \"$0.deaf\";; esac\nexec sleep 60\n");
    fs::permissions(exe, fs::perms::owner_all);
    ScopedEnv env;
    env.set("PLENK_LLAMA_SERVER", exe.string());
    for (const char* id : {"slow", "quick"}) {
        const fs::path file = b.dir.path() / (std::string(id) + ".gguf");
        plenk::test::write_text(file, "not a real model");
        b.panel.hub.installed.push_back({id, id, file, {}, 1000, true});
    }
    b.settings.model = "local:slow";
    b.panel.live.status = "earlier notice";
    b.panel.send("one", *b.tab, b.settings);
    ASSERT_TRUE(b.panel.hub.server.has_value()) << b.panel.live.status.value_or("");
    EXPECT_EQ(b.panel.hub.server->model_id(), "slow");
    EXPECT_EQ(b.panel.hub.server_state.kind, plenk::models::ServerState::Kind::Starting);
    EXPECT_EQ(b.panel.pending, "one");
    EXPECT_FALSE(b.panel.turn.has_value());
    EXPECT_EQ(b.panel.live.status, "earlier notice");  // the live view is left alone
    const auto first = b.panel.hub.server->pid();
    b.panel.send("two", *b.tab, b.settings);
    EXPECT_EQ(b.panel.pending, "two");
    EXPECT_EQ(b.panel.hub.server->pid(), first);

    // Once the old server ignores SIGTERM (however long its start takes), the model changes.
    const fs::path deaf = exe.string() + ".deaf";
    for (int i = 0; i < 3000 && !fs::exists(deaf); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(deaf));
    b.settings.model = "local:quick";
    b.panel.send("three", *b.tab, b.settings);
    // The old server ignores SIGTERM, so stopping it takes the full grace time before the kill: it still runs when
    // the send is back, which it would not if the send had waited for it.
    EXPECT_FALSE(plenk::testing::process_gone(*first)) << "the send waited for the old server to end";
    ASSERT_TRUE(b.panel.hub.server.has_value());
    EXPECT_EQ(b.panel.hub.server->model_id(), "quick");
    EXPECT_EQ(b.panel.pending, "three");
    EXPECT_TRUE(b.panel.busy());
    b.panel.stop();
    EXPECT_FALSE(b.panel.busy());
}

}  // namespace

namespace {

// ---- The agent panel and the model hub together ----

TEST(Wire, TheHubsNoticesBecomeTheStatusLine) {
    Bench b;
    ScopedEnv env;
    env.set("XDG_DATA_HOME", (b.dir.path() / "xdg").string());
    quiet_hub(b.panel.hub, {});
    b.frame();
    // An import of a file that is no model leaves its error with the hub; the next frame shows it.
    const fs::path junk = b.dir.path() / "junk.gguf";
    plenk::test::write_text(junk, "not a model");
    b.panel.hub.import_model(junk, std::nullopt);
    ASSERT_TRUE(b.panel.hub.notice.has_value());
    const std::string text = *b.panel.hub.notice;
    b.frame();
    EXPECT_EQ(b.panel.live.status, text);
    EXPECT_FALSE(b.panel.hub.notice.has_value());
    // Shown once: a later status is not overwritten by the old notice.
    b.panel.live.status.reset();
    b.frame();
    EXPECT_FALSE(b.panel.live.status.has_value());
}

// Send with no model chosen while the hub still measures the memory: the prompt waits, then the installed model
// that fits is picked and loaded through the hub with the stand-in llama-server below, and the prompt goes to it
// once the hub reads the server as ready. The stand-in answers /health with 503 until "<model>.go" exists, records
// each chat request in "<model>.request" and streams one short answer.
TEST(Wire, APromptWaitsForTheModelChoiceThenForTheLocalServerAndIsSentWhenItIsReady) {
    Bench b;
    const fs::path exe = b.dir.path() / "llama-server";
    plenk::test::write_text(exe, R"(#!/usr/bin/env python3
import http.server, json, os, sys
args = sys.argv[1:]
if args == ["--list-devices"]:
    sys.exit(0)
model = args[args.index("-m") + 1]
port = int(args[args.index("--port") + 1])

class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        ready = os.path.exists(model + ".go")
        if not ready:
            with open(model + ".loading", "a") as f:
                f.write("503\n")
        self.send_response(200 if ready else 503)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"{}")

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with open(model + ".request", "ab") as f:
            f.write(body + b"\n")
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.end_headers()
        for chunk in ({"choices": [{"index": 0, "delta": {"content": "Two doors."}, "finish_reason": None}]},
                      {"choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}]}):
            self.wfile.write(b"data: " + json.dumps(chunk).encode() + b"\n\n")
        self.wfile.write(b"data: [DONE]\n\n")

    def log_message(self, *a):
        pass

http.server.HTTPServer(("127.0.0.1", port), Handler).serve_forever()
)");
    fs::permissions(exe, fs::perms::owner_all);
    ScopedEnv env;
    env.set("PLENK_LLAMA_SERVER", exe.string());
    const fs::path weights = b.dir.path() / "wire.gguf";
    plenk::test::write_text(weights, "not a real model");
    auto release = std::make_shared<std::atomic<bool>>(false);
    quiet_hub(b.panel.hub, {{"small", "Small", weights, {}, 1000, true}, {"wire", "Wire", weights, {}, 2000, true}},
              release);
    struct Release {
        std::shared_ptr<std::atomic<bool>> flag;
        ~Release() { *flag = true; }
    } released{release};

    b.frame();  // the hub starts
    b.panel.input = "Count the doors";
    b.panel.submit(*b.tab, b.settings);
    EXPECT_EQ(b.panel.pending, "Count the doors");
    EXPECT_TRUE(b.panel.input.empty());
    for (int i = 0; i < 5; ++i) b.frame();
    EXPECT_TRUE(b.settings.model.empty());  // no verdicts yet: nothing picked on a guess
    EXPECT_FALSE(b.panel.hub.server.has_value());

    *release = true;
    ASSERT_TRUE(b.until([&] { return b.panel.hub.server.has_value(); }));
    EXPECT_EQ(b.settings.model, "local:wire");  // the larger one that fits
    EXPECT_NE(plenk::test::read_text(b.dir.path() / "data" / "settings.json").find("local:wire"), std::string::npos);
    EXPECT_EQ(b.panel.hub.server->model_id(), "wire");
    EXPECT_EQ(b.panel.pending, "Count the doors");
    // Loading: the prompt keeps waiting while the hub reads the server (it has been told twice that the model loads).
    ASSERT_TRUE(b.until([&] { return std::ranges::count(plenk::test::read_text(weights.string() + ".loading"), '\n') >= 2; }));
    EXPECT_EQ(b.panel.hub.server_state.kind, plenk::models::ServerState::Kind::Starting);
    EXPECT_FALSE(b.panel.turn.has_value());
    EXPECT_FALSE(fs::exists(weights.string() + ".request"));

    plenk::test::write_text(weights.string() + ".go", "");
    ASSERT_TRUE(b.until([&] { return b.panel.turn.has_value(); })) << b.panel.live.status.value_or("");
    EXPECT_EQ(b.panel.hub.server_state.kind, plenk::models::ServerState::Kind::Ready);
    EXPECT_FALSE(b.panel.pending.has_value());
    EXPECT_EQ(b.panel.live.prompt, "Count the doors");
    ASSERT_TRUE(b.until([&] { return !b.panel.turn; }));
    EXPECT_FALSE(b.panel.live.status.has_value()) << *b.panel.live.status;
    EXPECT_NE(plenk::test::read_text(weights.string() + ".request").find("Count the doors"), std::string::npos);
    const auto rows = b.panel.session(b.pdf)->chat.transcript();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].text, "Two doors.");
}

// The agent tab's chip opens the model menu; a choice sets the model, closes the menu and shows on the chip.
TEST(Wire, AChoiceInTheChipsMenuSetsTheModelAndTheChip) {
    plenk::test::Headless ui;
    plenk::test::TempDir dir;
    const fs::path pdf = dir.path() / "plan.pdf";
    fs::copy_file(kFixtures / "sample-plan.pdf", pdf);
    plenk::VavivirEra era(Settings::load(plenk::SettingsHome{dir.path(), nullptr}));
    quiet_hub(era.ai.hub, {{"qwen", "Qwen Test", dir.path() / "qwen.gguf", {}, 1000, true}});
    auto frame = [&] {
        FrameIO io;
        ui.frame([&] { era.frame(io); });
    };
    auto menu_row = [&]() -> std::optional<plenk::ModelHub::Target> {
        for (const auto& t : era.ai.hub.targets)
            if (t.label == "Qwen Test") return t;
        return std::nullopt;
    };
    auto click = [&](float x, float y) {
        ui.mouse_at(x, y);
        for (bool down : {true, false}) {
            ui.mouse_down(down);
            frame();
        }
        ui.mouse_at(-100, -100);
    };
    era.right_tab = 2;
    era.open(pdf);
    for (int i = 0; i < 3; ++i) frame();
    EXPECT_EQ(era.ai.chip_look(era.settings).label, "Choose a model");
    EXPECT_FALSE(menu_row());
    const auto chip = era.ai.chip_box;
    ASSERT_GT(chip[2], 0);
    click(chip[0] + chip[2] / 2, chip[1] + chip[3] / 2);
    frame();
    const auto row = menu_row();
    ASSERT_TRUE(row) << "the menu shows no installed model";
    click(row->x + row->w / 2, row->y + row->h / 2);
    EXPECT_EQ(era.settings.model, "local:qwen");
    frame();
    EXPECT_FALSE(menu_row());  // the menu closed
    const auto look = era.ai.chip_look(era.settings);
    EXPECT_EQ(look.label, "Qwen Test");
    EXPECT_EQ(look.tag, "not loaded");
    EXPECT_NE(plenk::test::read_text(dir.path() / "settings.json").find("local:qwen"), std::string::npos);

    // Reopened, the menu shows the check mark on that row: the menu is as wide as its rows (at least 360 points
    // inside its margins, wider than the chip of the default panel) and stays inside the window.
    click(chip[0] + chip[2] / 2, chip[1] + chip[3] / 2);
    frame();
    const auto again = menu_row();
    ASSERT_TRUE(again);
    ImGuiContext& g = *ImGui::GetCurrentContext();
    ASSERT_FALSE(g.OpenPopupStack.empty());
    ImGuiWindow* menu = g.OpenPopupStack.back().Window;
    ASSERT_NE(menu, nullptr);
    EXPECT_GE(menu->Size.x - 2 * menu->WindowPadding.x, plenk::kModelMenuWidth);
    EXPECT_GE(menu->Pos.x, 0);
    EXPECT_LE(menu->Pos.x + menu->Size.x, 1440);
    EXPECT_GE(again->x, menu->InnerClipRect.Min.x);
    EXPECT_LE(again->x + again->w, menu->InnerClipRect.Max.x);
    // The check mark, in the action colour, 16 points left of the row's right end and within what the menu shows.
    const float mark_x = again->x + again->w - 16;
    bool mark = false;
    for (const ImDrawVert& v : menu->DrawList->VtxBuffer) {
        mark = mark || (v.col == plenk::Palette::dark_set().accent.packed() && std::abs(v.pos.x - mark_x) < 8 &&
                        v.pos.y > again->y && v.pos.y < again->y + again->h && v.pos.x < menu->InnerClipRect.Max.x);
    }
    EXPECT_TRUE(mark);
}

}  // namespace

// plenk mcp when the takeoff can't be saved, for real: a folder at the name of the drawing's journal, a journal
// another user left beside the drawing, another user's takeoff in a shared folder, a full disk, a read-only file
// system. The client hears it in the answer of the call whose change could not be saved and in every answer after it
// until a save succeeds; nothing is dropped meanwhile, and the server that ends with the change still unsaved says
// so. Another program's file at the takeoff's fixed temporary name is no obstacle, and stays as it is.
#include "plenk_build_paths.hpp"
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/tools/ctx.hpp"
#include "core/drawing_lock.hpp"
#include "core/sidecar.hpp"
#include "mcp_child.hpp"
#include "other_user.hpp"
#include "run_plenk.hpp"
#include "takeoffs.hpp"

namespace plenk::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A small tmpfs of its own at `dir`, unmounted when the value goes; `error` says why there is none.
class Tmpfs {
public:
    explicit Tmpfs(const fs::path& dir) : dir_(dir) {
        fs::create_directories(dir_);
        if (::mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=8m,mode=0755") == 0) {
            mounted_ = true;
        } else {
            error_ = std::strerror(errno);
        }
    }
    ~Tmpfs() {
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    }
    Tmpfs(const Tmpfs&) = delete;
    Tmpfs& operator=(const Tmpfs&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }
    bool read_only(bool on) {
        const unsigned long flags = MS_REMOUNT | MS_NOSUID | MS_NODEV | (on ? MS_RDONLY : 0);
        return ::mount(nullptr, dir_.c_str(), nullptr, flags, "size=8m,mode=0755") == 0;
    }

private:
    fs::path dir_;
    bool mounted_ = false;
    std::string error_;
};

// Writes a file of zeros until the file system is full.
void fill(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::string zeros(64 * 1024, '\0');
    for (;;) {
        const ssize_t n = ::write(fd, zeros.data(), zeros.size());
        if (n <= 0) break;
    }
    // Every last block: writes of one byte until none goes in.
    while (::write(fd, "", 1) == 1) {
    }
    ::close(fd);
}

// One way of making the saves fail and of letting them work again, in the folder of the drawing.
struct Obstacle {
    const char* name;
    // Makes the saves of the drawing fail from now on; false when it can't be made here (the reason on stderr).
    std::function<bool(const fs::path& pdf)> make;
    std::function<void(const fs::path& pdf)> clear;
    // What the reason a save gives holds.
    std::string reason;
};

// "plenk mcp" on one drawing, asked one tool call at a time; run as `user` when one is named.
class Server {
public:
    explicit Server(const fs::path& pdf, const std::string& user = {})
        : child_(user.empty() ? McpChild(PLENK_CLI_PATH, {"mcp", pdf.string()})
                              : McpChild("/usr/sbin/runuser", {"-u", user, "--", PLENK_CLI_PATH, "mcp", pdf.string()})) {}
    json call(const std::string& name, const json& arguments) {
        const json request = {{"jsonrpc", "2.0"},
                              {"id", ++id_},
                              {"method", "tools/call"},
                              {"params", {{"name", name}, {"arguments", arguments}}}};
        auto line = child_.ask(request.dump());
        if (!line) {
            ADD_FAILURE() << "no answer to " << name << "; stderr: " << child_.err();
            return json::object();
        }
        const json reply = json::parse(*line);
        EXPECT_EQ(reply["id"], id_);
        return reply["result"];
    }
    int finish() { return child_.finish(); }
    std::string err() const { return child_.err(); }

private:
    McpChild child_;
    int id_ = 0;
};

std::string first_text(const json& result) { return result["content"][0].value("text", ""); }

// The note an answer ends with while the takeoff is not saved, or none.
std::optional<std::string> unsaved_note(const json& result) {
    const json& content = result["content"];
    if (!content.is_array() || content.empty()) return std::nullopt;
    const std::string last = content.back().value("text", "");
    if (!last.starts_with("The takeoff is not saved: ")) return std::nullopt;
    return last;
}

std::vector<std::string> category_names(const fs::path& pdf) {
    std::vector<std::string> names;
    for (const auto& c : load_takeoff(pdf).categories) names.push_back(c.name);
    return names;
}

// Runs the whole exchange with one obstacle in the folder `dir`, the drawings and the server of `user` when one is
// named.
void check_unsaved(const Obstacle& o, const fs::path& dir, const std::optional<plenk::testing::OtherUser>& user = {}) {
    SCOPED_TRACE(o.name);
    const fs::path pdf = copy_fixture("drawing-set.pdf", dir);
    const fs::path other = copy_fixture("set-12.pdf", dir);
    if (user) {
        for (const fs::path& p : {pdf, other}) ASSERT_EQ(::chown(p.c_str(), user->uid, user->gid), 0);
    }
    // Another program's next version of the takeoff at its fixed temporary name (or an older version's leftover)
    // is no obstacle: it is never written into nor removed.
    const fs::path theirs = sidecar::temp_path(sidecar::sidecar_path(pdf));
    write_file(theirs, "their next version");
    Server server(pdf, user ? "plenk-other" : "");
    const json kept = server.call("create_category", {{"name", "Kept"}});
    EXPECT_EQ(kept["isError"], false) << kept.dump();
    EXPECT_FALSE(unsaved_note(kept)) << kept.dump();
    EXPECT_EQ(category_names(pdf), std::vector<std::string>{"Kept"});

    if (!o.make(pdf)) return;
    // The call whose change could not be saved is an error that says why; its change is held.
    const json waiting = server.call("create_category", {{"name", "Waiting"}});
    EXPECT_EQ(waiting["isError"], true) << waiting.dump();
    EXPECT_TRUE(first_text(waiting).starts_with("Created Count item 'Waiting'")) << waiting.dump();
    const auto note = unsaved_note(waiting);
    ASSERT_TRUE(note) << waiting.dump();
    EXPECT_NE(note->find(o.reason), std::string::npos) << *note;
    // Every answer after it says so too, a read-only call's (no error of its own) and a refusal's.
    const json looked = server.call("get_drawing", json::object());
    EXPECT_EQ(looked["isError"], false) << looked.dump();
    EXPECT_TRUE(unsaved_note(looked)) << looked.dump();
    const json refused = server.call("summary", {{"page", "x"}});
    EXPECT_EQ(refused["isError"], true);
    EXPECT_TRUE(unsaved_note(refused)) << refused.dump();
    // Opening another drawing would drop the held change: it is refused while the change can't be saved.
    const json switched = server.call("open_drawing", {{"path", other.string()}});
    EXPECT_EQ(switched["isError"], true);
    EXPECT_TRUE(first_text(switched).starts_with("Not opened: the takeoff of " + pdf.string() + " is not saved ("))
        << switched.dump();
    EXPECT_EQ(category_names(pdf), std::vector<std::string>{"Kept"});

    // Once a save works again the next answer has nothing to say, and nothing was lost.
    o.clear(pdf);
    const json saved = server.call("get_drawing", json::object());
    EXPECT_FALSE(unsaved_note(saved)) << saved.dump();
    EXPECT_EQ(category_names(pdf), (std::vector<std::string>{"Kept", "Waiting"}));

    // A change that is still unsaved when the input ends ends the server with the reason.
    if (!o.make(pdf)) return;
    EXPECT_EQ(server.call("create_category", {{"name", "Late"}})["isError"], true);
    EXPECT_EQ(server.finish(), 1);
    const std::string err = server.err();
    EXPECT_NE(err.find("plenk: could not save the takeoff: "), std::string::npos) << err;
    EXPECT_EQ(category_names(pdf), (std::vector<std::string>{"Kept", "Waiting"}));
    o.clear(pdf);
    EXPECT_EQ(read_file(theirs), "their next version");
}

TEST(McpUnsaved, EveryAnswerSaysTheTakeoffIsNotSavedUntilASaveSucceeds) {
    const auto takeoff = [](const fs::path& pdf) { return sidecar::sidecar_path(pdf); };
    const std::vector<Obstacle> in_a_folder = {
        {"a folder at the journal's name",
         [&](const fs::path& pdf) { return fs::create_directories(sidecar::journal_path(pdf) / "x"); },
         [&](const fs::path& pdf) { fs::remove_all(sidecar::journal_path(pdf)); }, "it is a folder, not a file"},
        {"a journal another user left",
         [&](const fs::path& pdf) {
             const auto user = plenk::testing::other_user();
             if (!user) return false;
             const fs::path journal = sidecar::journal_path(pdf);
             write_file(journal, "");
             return ::chown(journal.c_str(), user->uid, user->gid) == 0;
         },
         [&](const fs::path& pdf) { fs::remove(sidecar::journal_path(pdf)); }, "belongs to another user (plenk-other)"},
    };
    for (const Obstacle& o : in_a_folder) {
        TempDir dir;
        check_unsaved(o, dir.path());
    }

    // Another user's takeoff put at the drawing's takeoff name in a shared folder (sticky, as /tmp): the owner of the
    // drawing may not replace it.
    if (const auto user = plenk::testing::other_user()) {
        TempDir outer;
        fs::permissions(outer.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        const fs::path shared = outer.path() / "shared";
        fs::create_directory(shared);
        fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
        check_unsaved({"a takeoff another user put in a shared folder",
                       [&](const fs::path& pdf) {
                           const std::string theirs = read_file(takeoff(pdf));
                           fs::remove(takeoff(pdf));
                           write_file(takeoff(pdf), theirs);
                           return true;
                       },
                       [&](const fs::path& pdf) { fs::remove(takeoff(pdf)); }, "drawing-set.pdf.plenk.json"},
                      shared, user);
    }

    // A file system of its own, made full or read-only.
    TempDir outer;
    Tmpfs tmpfs(outer.path() / "disk");
    if (!tmpfs.mounted()) {
        std::fprintf(stderr, "no tmpfs could be mounted (%s): the full and read-only disks are not tried\n",
                     tmpfs.error().c_str());
        return;
    }
    const fs::path disk = outer.path() / "disk";
    fs::create_directory(disk / "full");
    check_unsaved({"a full disk", [&](const fs::path&) {
                       fill(disk / "filler");
                       return true;
                   },
                   [&](const fs::path&) { fs::remove(disk / "filler"); }, "No space left on device"},
                  disk / "full");
    fs::create_directory(disk / "ro");
    check_unsaved({"a read-only file system", [&](const fs::path&) { return tmpfs.read_only(true); },
                   [&](const fs::path&) { ASSERT_TRUE(tmpfs.read_only(false)); }, "Read-only file system"},
                  disk / "ro");
}

std::vector<std::string> category_names_in(const fs::path& takeoff) {
    std::vector<std::string> names;
    auto data = sidecar::load_from(takeoff);
    EXPECT_TRUE(data) << data.error().text();
    if (data)
        for (const auto& c : data->categories) names.push_back(c.name);
    return names;
}

// "plenk mcp" on a drawing in a folder of another user's, which they swap for a link to a private folder of the
// user's holding another drawing of the same name (a sticky shared folder, as /tmp): the session holds its drawing
// by the folder it opened it in. While the name leads elsewhere, every call is refused saying why, nothing is read
// from the private folder and nothing is written anywhere; once the name leads back, the calls work again, and
// nothing of the drawing's takeoff (its marks) is lost. Then the same while they swap the names all the time:
// every change answered as made is in the file in the end.
TEST(McpUnsaved, ASessionHoldsItsDrawingByTheFolderItOpenedItIn) {
    const auto other = plenk::testing::other_user();
    if (!other) GTEST_SKIP() << "no other user to act as";
    TempDir outer;
    ::chmod(outer.path().c_str(), 0755);
    const fs::path shared = outer.path() / "tmp";
    fs::create_directory(shared);
    ::chmod(shared.c_str(), 01777);
    const fs::path prec = outer.path() / "prec";
    fs::create_directory(prec);
    copy_fixture("set-12.pdf", prec, "plan.pdf");
    save_takeoff(prec / "plan.pdf", marks_on({1, 2}, "PRIVATE"));
    ::chmod(prec.c_str(), 0700);
    const std::string private_pdf = read_file(prec / "plan.pdf");
    const std::string private_takeoff = read_file(sidecar::sidecar_path(prec / "plan.pdf"));
    const fs::path sub = shared / "sub", spare = shared / "spare";
    fs::create_directory(sub);
    const fs::path pdf = copy_fixture("drawing-set.pdf", sub, "plan.pdf");
    save_takeoff(pdf, marks_on(std::vector<std::uint32_t>(20, 1)));
    ASSERT_EQ(::chown(sub.c_str(), other->uid, other->gid), 0);
    ::chmod(sub.c_str(), 0777);
    fs::create_directory_symlink(prec, spare);
    ASSERT_EQ(::lchown(spare.c_str(), other->uid, other->gid), 0);
    const auto swap = [&] {
        ASSERT_TRUE(plenk::testing::as_user(*other, [&] { return plenk::testing::exchange(sub, spare); }));
    };
    // The folder holding the drawing for real, wherever its name is.
    const auto real = [&] { return fs::is_symlink(sub) ? spare : sub; };
    const auto private_untouched = [&] {
        EXPECT_EQ(read_file(prec / "plan.pdf"), private_pdf);
        EXPECT_EQ(read_file(sidecar::sidecar_path(prec / "plan.pdf")), private_takeoff);
        EXPECT_EQ(std::distance(fs::directory_iterator(prec), fs::directory_iterator()), 2);
    };

    Server server(pdf);
    EXPECT_EQ(server.call("create_category", {{"name", "Before"}})["isError"], false);
    swap();
    const std::string moved = pdf.string() + " no longer leads to the drawing opened";
    for (const char* name : {"During", "get_drawing"}) {
        const json during = std::string(name) == "get_drawing" ? server.call(name, json::object())
                                                                 : server.call("create_category", {{"name", name}});
        EXPECT_EQ(during["isError"], true) << during.dump();
        EXPECT_NE(during.dump().find(moved), std::string::npos) << during.dump();
    }
    private_untouched();
    const auto takeoff = [&] { return sidecar::sidecar_path(real() / "plan.pdf"); };
    EXPECT_EQ(category_names_in(takeoff()), (std::vector<std::string>{"Doors", "Before"}));
    swap();
    EXPECT_EQ(server.call("create_category", {{"name", "After"}})["isError"], false);
    EXPECT_EQ(category_names_in(takeoff()), (std::vector<std::string>{"Doors", "Before", "After"}));

    // A real folder of theirs holding a drawing of theirs of the same name in its place: nothing is read or written
    // there either.
    const fs::path theirs = shared / "theirs";
    fs::create_directory(theirs);
    copy_fixture("set-12.pdf", theirs, "plan.pdf");
    for (const fs::path& p : {theirs / "plan.pdf", theirs}) ASSERT_EQ(::chown(p.c_str(), other->uid, other->gid), 0);
    ::chmod(theirs.c_str(), 0777);
    ASSERT_TRUE(plenk::testing::as_user(*other, [&] { return plenk::testing::exchange(sub, theirs); }));
    const json elsewhere = server.call("create_category", {{"name", "Elsewhere"}});
    EXPECT_EQ(elsewhere["isError"], true) << elsewhere.dump();
    EXPECT_NE(elsewhere.dump().find(moved), std::string::npos) << elsewhere.dump();
    EXPECT_FALSE(fs::exists(sidecar::sidecar_path(sub / "plan.pdf"))) << "a save landed in their folder";
    ASSERT_TRUE(plenk::testing::as_user(*other, [&] { return plenk::testing::exchange(sub, theirs); }));

    // The same while the names trade places all the time.
    std::vector<std::string> made{"Doors", "Before", "After"};
    int refused = 0, unsaved = 0;
    {
        plenk::testing::Swapper swapper(*other, sub, spare, 300);
        for (int i = 0; i < 20; ++i) {
            const std::string name = fmt::format("Race {}", i);
            const json r = server.call("create_category", {{"name", name}});
            const std::string answer = first_text(r);
            if (answer.starts_with("Created")) {
                made.push_back(name);
                if (unsaved_note(r)) ++unsaved;
            } else {
                ++refused;
                EXPECT_NE(r.dump().find(moved), std::string::npos) << r.dump();
            }
        }
    }
    if (fs::is_symlink(sub)) swap();
    const json settled = server.call("get_drawing", json::object());
    EXPECT_FALSE(unsaved_note(settled)) << settled.dump();
    EXPECT_EQ(category_names_in(takeoff()), made);
    auto data = sidecar::load_from(takeoff());
    ASSERT_TRUE(data);
    EXPECT_EQ(data->marks.size(), 20u) << "marks of the drawing were dropped";
    private_untouched();
    std::printf("of 20 calls while the folder was swapped, %d were refused and %d answered as not saved yet\n",
                refused, unsaved);
    EXPECT_EQ(server.finish(), 0) << server.err();
}

// A team folder (the colleague's group may rename its files) holding a drawing and its takeoff file (0664, of the
// colleague's group), and links to the user's private drawing and takeoff of the same names ("spare.pdf",
// "spare.json", the user's or the colleague's), which lead into a folder only the user may enter (0644 there, the
// takeoff's item "PRIVATE").
struct TeamAndPrivate {
    TempDir outer;
    fs::path prec, team, pdf;
    std::string private_pdf, private_takeoff;
    std::vector<std::pair<fs::path, fs::path>> swapped;  // each name and the link that may take its place

    TeamAndPrivate(const plenk::testing::OtherUser& other, const TakeoffData& takeoff, bool links_ours) {
        ::chmod(outer.path().c_str(), 0755);
        prec = outer.path() / "prec";
        fs::create_directory(prec);
        copy_fixture("set-12.pdf", prec, "plan.pdf");
        save_takeoff(prec / "plan.pdf", marks_on({1, 2}, "PRIVATE"));
        for (const auto& e : fs::directory_iterator(prec)) ::chmod(e.path().c_str(), 0644);
        ::chmod(prec.c_str(), 0700);
        private_pdf = read_file(prec / "plan.pdf");
        private_takeoff = read_file(sidecar::sidecar_path(prec / "plan.pdf"));
        team = outer.path() / "team";
        fs::create_directory(team);
        EXPECT_EQ(::chown(team.c_str(), ::geteuid(), other.gid), 0);
        ::chmod(team.c_str(), 02775);
        pdf = copy_fixture("drawing-set.pdf", team, "plan.pdf");
        save_takeoff(pdf, takeoff);
        swapped = {{pdf, team / "spare.pdf"}, {sidecar::sidecar_path(pdf), team / "spare.json"}};
        for (const auto& [name, spare] : swapped) {
            EXPECT_EQ(::chown(name.c_str(), ::geteuid(), other.gid), 0);
            ::chmod(name.c_str(), 0664);
            fs::create_symlink(prec / name.filename(), spare);
            if (!links_ours) { EXPECT_EQ(::lchown(spare.c_str(), other.uid, other.gid), 0); }
        }
    }
    // The private files as they were, and nothing made beside them.
    void expect_private_untouched() const {
        EXPECT_EQ(read_file(prec / "plan.pdf"), private_pdf);
        EXPECT_EQ(read_file(sidecar::sidecar_path(prec / "plan.pdf")), private_takeoff);
        EXPECT_EQ(std::distance(fs::directory_iterator(prec), fs::directory_iterator()), 2);
    }
};

// "plenk mcp" started on a drawing in a team folder while the colleague has put links of the user's own there in
// its place, leading to the user's private drawing and takeoff: the session shows what the links lead to, saves
// nothing through them (a link the colleague may have moved is no way to write), and once the colleague puts the
// team's drawing back, saves nothing of the private takeoff into the team's: the drawing is no longer the one the
// session opened. The private files stay as they were.
TEST(McpUnsaved, ASessionOpenedThroughLinksTheColleagueMovedSavesNothingOfThemInTheTeamFolder) {
    const auto other = plenk::testing::other_user();
    if (!other) GTEST_SKIP() << "no other user to act as";
    const TeamAndPrivate f(*other, marks_on({1}), true);
    const auto swap = [&] {
        for (const auto& [name, spare] : f.swapped)
            ASSERT_TRUE(plenk::testing::as_user(*other, [&] { return plenk::testing::exchange(name, spare); }));
    };
    const auto private_in_team = [&] {
        std::vector<std::string> found;
        for (const auto& e : fs::directory_iterator(f.team))
            if (!e.is_symlink() && e.is_regular_file() && read_file(e.path()).find("PRIVATE") != std::string::npos)
                found.push_back(e.path().filename().string());
        return found;
    };

    swap();
    Server server(f.pdf);
    const json opened = server.call("get_drawing", json::object());
    EXPECT_EQ(opened["isError"], false) << opened.dump();
    const json through = server.call("create_category", {{"name", "Through the links"}});
    const auto note = unsaved_note(through);
    ASSERT_TRUE(note) << through.dump();
    EXPECT_NE(note->find("refusing to follow " + f.pdf.string() + ": it is a symbolic link reached through a folder "
                         "others may write (" + f.team.string() + "), who could have put it there"),
              std::string::npos)
        << *note;
    swap();
    const json back = server.call("create_category", {{"name", "Back"}});
    EXPECT_NE(back.dump().find(f.pdf.string() + " no longer leads to the drawing opened"), std::string::npos)
        << back.dump();
    server.finish();
    EXPECT_EQ(private_in_team(), std::vector<std::string>{});
    f.expect_private_untouched();
}

// "plenk mcp" on a drawing in a team folder (the colleague's group may rename its files), whose PDF and takeoff file
// the colleague keeps swapping with links to the user's private drawing and takeoff of the same names (in a folder
// only the user may enter) while the session reads and saves: links of theirs, or links of the user's own that they
// found in the team folder. Nothing of the private files ever reaches a file in the team folder that the colleague
// can read, and the private files stay as they were.
TEST(McpUnsaved, ASessionNeverCopiesAPrivateFileSwappedInForItsDrawing) {
    const auto other = plenk::testing::other_user();
    if (!other) GTEST_SKIP() << "no other user to act as";
    for (const bool links_ours : {false, true}) {
        SCOPED_TRACE(links_ours ? "links of the user's own" : "links of the colleague's");
        const TeamAndPrivate f(*other, marks_on({1, 2}), links_ours);
        Server server(f.pdf);
        EXPECT_EQ(server.call("create_category", {{"name", "Before"}})["isError"], false);
        int answered = 0, refused = 0;
        {
            std::vector<std::unique_ptr<plenk::testing::Swapper>> swappers;
            for (const auto& [name, spare] : f.swapped)
                swappers.push_back(std::make_unique<plenk::testing::Swapper>(*other, name, spare));
            for (int i = 0; i < 500; ++i) {
                const std::string name = fmt::format("Race {}", i);
                const json r = i % 3 == 2 ? server.call("get_drawing", json::object())
                                          : server.call("create_category", {{"name", name}});
                r.value("isError", true) ? ++refused : ++answered;
            }
        }
        // The names put back: the session goes on. (What it saved meanwhile may have been swapped out again: in a team
        // folder that is the colleague's edit to make, and is read as one.)
        for (const auto& [name, spare] : f.swapped) {
            if (fs::is_symlink(name)) {
                ASSERT_TRUE(plenk::testing::as_user(*other, [&] { return plenk::testing::exchange(name, spare); }));
            }
        }
        const json settled = server.call("get_drawing", json::object());
        EXPECT_EQ(settled["isError"], false) << settled.dump();
        EXPECT_FALSE(unsaved_note(settled)) << settled.dump();
        server.finish();
        std::vector<std::string> copies;
        for (const auto& e : fs::directory_iterator(f.team)) {
            if (e.is_symlink() || !e.is_regular_file()) continue;
            const std::string bytes = read_file(e.path());
            const bool readable = plenk::testing::as_user(*other, [&] {
                const int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
                return fd >= 0 && ::close(fd) == 0;
            });
            // What the session read through a link of the user's own it may save, no more open than the private files.
            if ((readable || !links_ours) && (bytes == f.private_pdf || bytes.find("PRIVATE") != std::string::npos))
                copies.push_back(e.path().filename().string());
        }
        EXPECT_TRUE(copies.empty()) << "private bytes in " << fmt::format("{}", fmt::join(copies, ", "));
        f.expect_private_untouched();
        std::printf("of 500 calls while the files were swapped, %d were answered and %d refused\n", answered, refused);
    }
}

}  // namespace
}  // namespace plenk::test

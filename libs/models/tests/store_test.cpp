/*
 * Exercises the model catalog and the on-disk model store through their public functions. The
 * catalog tests pin the built-in list; the store tests share a fixture that points XDG_DATA_HOME
 * at a temporary folder, so no test sees another's files. A store test lays out model files, calls
 * the store, then compares the returned models, the exact error text or the bytes of
 * imported.json. The fixture makes no models folder, so a test that writes straight into it must
 * first create it or call something that does.
 */
#include "models/catalog.hpp"
#include "models/store.hpp"

#include "fixtures.hpp"
#include "other_user.hpp"
#include "write_failures.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>

namespace plenk::models {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_header;
using test::write_sized_model;

// 64 bits wide on purpose: 20 * GB is 21474836480, far beyond what 32 bits hold.
constexpr std::uint64_t GB = 1ULL << 30;

TEST(Catalog, FiveEntriesBestFirstEachCallFresh) {
    auto list = catalog::builtin();
    // Stops the test on a wrong size, since front() and back() on an empty list are undefined.
    ASSERT_EQ(list.size(), 5u);
    EXPECT_EQ(list.front().id, "Qwen3.8-27B-Q4_K_M");
    EXPECT_EQ(list.back().id, "gemma-4-E2B-it-Q4_K_M");
    EXPECT_EQ(list.front().kv_bytes_per_token, 65536u);
    // Starts at 1 because the first entry alone carries a figure; the others must report it as
    // absent, not as zero.
    for (std::size_t i = 1; i < list.size(); ++i) EXPECT_EQ(list[i].kv_bytes_per_token, std::nullopt) << list[i].id;
    for (const auto& e : list) {
        EXPECT_EQ(e.default_context, 32768u);
        EXPECT_TRUE(e.vision);
        EXPECT_TRUE(e.mmproj);
    }
    // An edit to the returned list must not show up in a later call.
    list.front().label = "changed";
    EXPECT_EQ(catalog::builtin().front().label, "Qwen3.8 27B (Q4_K_M, vision)");
}

TEST(Catalog, FindComparesIdsExactly) {
    auto e = catalog::find("gemma-4-12b-it-Q4_K_M");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->label, "Gemma 4 12B (Q4_K_M, vision)");
    EXPECT_EQ(e->size_bytes, 7816840479u);
    // Differs from the id found above only in the capital B of "12B", so a lookup that ignored
    // case would fail here.
    EXPECT_FALSE(catalog::find("gemma-4-12B-it-Q4_K_M"));
    EXPECT_FALSE(catalog::find(""));
}

// Every store test works in a data folder of its own.
class Store : public ::testing::Test {
protected:
    // Must stay the first member: the initializers below read its path. Members are destroyed in
    // reverse, so the environment override ends before the folder goes.
    TempDir data;
    test::ScopedEnv env{"XDG_DATA_HOME", data.path().string()};
    fs::path models = data.path() / "Quorbel" / "models";
    // A second place the store lists models from, but refuses to remove them from.
    fs::path legacy = data.path() / "Velkast" / "models";

    // Also creates the models folder itself when it is missing, and accepts a folder that already
    // exists.
    fs::path folder(const std::string& name) {
        fs::create_directories(models / name);
        return models / name;
    }
    // Reads the raw file, so a test can check what was written without relying on the store's own
    // parser.
    std::string registry_text() { return test::read_file(models / "imported.json"); }
};

TEST_F(Store, ModelsFolderIsCreatedInTheDataFolder) {
    // This call has to come first: nothing else has made the folder, so the next check holds only
    // if models_dir() created it.
    EXPECT_EQ(store::models_dir(), models);
    EXPECT_TRUE(fs::is_directory(models));
    EXPECT_TRUE(store::installed().empty());
}

TEST_F(Store, FolderTakesLargestWeightsAndFirstProjector) {
    const auto dir = folder("mine");
    write_sized_model(dir / "a-5.gguf", 5 * GB);
    write_sized_model(dir / "b-9.gguf", 9 * GB);
    write_sized_model(dir / "mmproj-b.gguf", 1 * GB, "clip");
    // The upper-case prefix must still mark a projector. This name sorts before mmproj-b.gguf
    // whether or not case counts in the order.
    write_sized_model(dir / "MMPROJ-a.gguf", 2 * GB, "clip");
    // The largest file of all, so taking an unfinished download for weights would change both the
    // chosen model and the size.
    write_sized_model(dir / "c.gguf.part", 20 * GB);
    const auto list = store::installed();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].id, "mine");
    EXPECT_EQ(list[0].label, "mine");
    EXPECT_EQ(list[0].model, dir / "b-9.gguf");
    EXPECT_EQ(list[0].mmproj, dir / "MMPROJ-a.gguf");
    EXPECT_TRUE(list[0].vision);
    // The chosen pair only: 9 GB of weights plus 2 GB of projector. The files passed over do not
    // count.
    EXPECT_EQ(list[0].size_bytes, 11 * GB);
}

TEST_F(Store, CatalogFolderUsesTheEntrysFileAndLabel) {
    const auto entry = *catalog::find("gemma-4-E2B-it-Q4_K_M");
    const auto dir = folder(entry.id);
    write_sized_model(dir / entry.file, 3 * GB);
    // Twice the size of the entry's own file, so the rule of taking the largest weights would pick
    // this one; in a catalog folder the entry's file name decides.
    write_sized_model(dir / "other-larger.gguf", 6 * GB);
    const auto list = store::installed();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].model, dir / entry.file);
    EXPECT_EQ(list[0].label, entry.label);
    // The catalog marks this entry as a vision model, but the folder holds no projector, and the
    // installed model reports what is there.
    EXPECT_FALSE(list[0].vision);
}

TEST_F(Store, FoldersWithoutWeightsAndLooseFilesAddNothing) {
    // Here the projector mark stands at the end of the name and in capitals. The folder then has
    // no weights and must not be listed.
    write_header(folder("only-projector") / "model-MMPROJ.gguf", "clip");
    write_header(folder("only-partial") / "model.gguf.part", "llama");
    write_header(models / "loose-mmproj.gguf", "clip");
    write_header(models / "notes.txt", "llama");
    write_header(models / "single.gguf", "llama");
    const auto list = store::installed();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].id, "single");
    // The loose projector next to it is not paired with loose weights.
    EXPECT_FALSE(list[0].mmproj);
    EXPECT_FALSE(list[0].vision);
}

TEST_F(Store, VisionFirstThenLargerFirst) {
    write_sized_model(folder("small-vision") / "w.gguf", 4 * GB);
    write_sized_model(models / "small-vision" / "mmproj.gguf", 1);
    write_sized_model(models / "big-text.gguf", 20 * GB);
    write_sized_model(models / "mid-text.gguf", 8 * GB);
    const auto list = store::installed();
    ASSERT_EQ(list.size(), 3u);
    // Vision ranks before size: 4 GB with a projector comes ahead of 20 GB without one. Size then
    // orders the rest, 20 GB before 8 GB.
    EXPECT_EQ(list[0].id, "small-vision");
    EXPECT_EQ(list[1].id, "big-text");
    EXPECT_EQ(list[2].id, "mid-text");
}

TEST_F(Store, ImportRecordsPathsAndReadsTheLabel) {
    TempDir elsewhere;
    write_header(elsewhere / "Vision-7B.Q4.gguf", "llama", "Vision 7B");
    write_header(elsewhere / "proj.gguf", "clip");
    // Checking first gives the same model and records nothing.
    auto checked = store::check_import(elsewhere / "Vision-7B.Q4.gguf", elsewhere / "proj.gguf");
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_FALSE(fs::exists(models / "imported.json"));
    auto m = store::import(elsewhere / "Vision-7B.Q4.gguf", elsewhere / "proj.gguf");
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(*m, *checked);
    EXPECT_EQ(m->id, "Vision-7B.Q4");
    EXPECT_EQ(m->label, "Vision 7B");
    EXPECT_TRUE(m->vision);
    // Compared byte for byte, so key order, the two-space indent and the missing final newline are
    // all part of the format.
    const std::string expected = "{\n  \"imported\": [\n    {\n      \"id\": \"Vision-7B.Q4\",\n      \"label\": \"Vision 7B\",\n"
                                 "      \"model\": \"" + (elsewhere / "Vision-7B.Q4.gguf").string() + "\",\n      \"mmproj\": \"" +
                                 (elsewhere / "proj.gguf").string() + "\"\n    }\n  ]\n}";
    EXPECT_EQ(registry_text(), expected);
    EXPECT_FALSE(fs::exists(models / "imported.json.tmp"));

    // Importing again, or a file of the same name from elsewhere, keeps one entry.
    TempDir other;
    // This header carries no model name, so the label below falls back to the file name without
    // its extension.
    write_header(other / "Vision-7B.Q4.gguf", "llama");
    // Same id as the entry already recorded, now without a projector; the import after it brings
    // the same id from another folder. Each replaces the entry, so the last path is the one left.
    ASSERT_TRUE(store::import(elsewhere / "Vision-7B.Q4.gguf", std::nullopt));
    auto again = store::import(other / "Vision-7B.Q4.gguf", std::nullopt);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->label, "Vision-7B.Q4");
    const auto reg = store::load_registry();
    ASSERT_EQ(reg.imported.size(), 1u);
    EXPECT_EQ(reg.imported[0].model, (other / "Vision-7B.Q4.gguf").string());
    EXPECT_EQ(reg.imported[0].mmproj, std::nullopt);
    // An absent projector is written out as null, though reading also accepts an entry without the
    // key.
    EXPECT_NE(registry_text().find("\"mmproj\": null"), std::string::npos);
}

TEST_F(Store, ImportRefusesWhatCannotRun) {
    TempDir elsewhere;
    write_header(elsewhere / "w.gguf", "llama");
    write_header(elsewhere / "not-clip.gguf", "llama");
    std::ofstream(elsewhere / "text.gguf") << "hello";
    // Two bytes cannot fill the four-byte GGUF magic, so this fails as a read error, while "hello"
    // is long enough to be read and found wrong.
    std::ofstream(elsewhere / "short.gguf") << "GG";
    struct Case {
        fs::path weights;
        std::optional<fs::path> projector;
        std::string error;
    };
    const std::vector<Case> cases{
        {elsewhere / "none.gguf", std::nullopt, (elsewhere / "none.gguf").string() + " is not a file"},
        {elsewhere.path(), std::nullopt, elsewhere.path().string() + " is not a file"},
        {elsewhere / "text.gguf", std::nullopt, "not a usable GGUF model: not a GGUF file"},
        {elsewhere / "short.gguf", std::nullopt, "not a usable GGUF model: io: failed to fill whole buffer"},
        {elsewhere / "w.gguf", elsewhere / "gone.gguf", "projector is not a GGUF file: io: No such file or directory (os error 2)"},
        {elsewhere / "w.gguf", elsewhere / "not-clip.gguf", "the second file is not a vision projector (mmproj)"},
    };
    for (const auto& c : cases) {
        // Both functions have the same signature, so each case runs through both and must give the
        // same message.
        for (auto* take : {&store::check_import, &store::import}) {
            auto m = take(c.weights, c.projector);
            ASSERT_FALSE(m) << c.weights;
            EXPECT_EQ(m.error(), c.error);
        }
    }
    EXPECT_FALSE(fs::exists(models / "imported.json"));
}

TEST_F(Store, ImportedModelsFollowTheirFilesAndDownloadsWin) {
    TempDir elsewhere;
    write_header(elsewhere / "a.gguf", "llama");
    write_header(elsewhere / "a-mmproj.gguf", "clip");
    write_header(elsewhere / "b.gguf", "llama");
    write_header(elsewhere / "dup.gguf", "llama");
    ASSERT_TRUE(store::import(elsewhere / "a.gguf", elsewhere / "a-mmproj.gguf"));
    ASSERT_TRUE(store::import(elsewhere / "b.gguf", std::nullopt));
    ASSERT_TRUE(store::import(elsewhere / "dup.gguf", std::nullopt));
    // The same id as an import: the file in the models folder must win and be listed once. Its
    // size of 1000 also puts it ahead of the header-only a.gguf.
    write_sized_model(models / "dup.gguf", 1000);
    // Deleted only after the imports, which refuse missing files. Without its projector a stays as
    // a text model; without its weights b drops out of the list.
    fs::remove(elsewhere / "a-mmproj.gguf");
    fs::remove(elsewhere / "b.gguf");

    const auto list = store::installed();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, "dup");
    EXPECT_EQ(list[0].model, models / "dup.gguf");
    EXPECT_EQ(list[1].id, "a");
    EXPECT_FALSE(list[1].vision);
    // Listing skips entries but does not prune them, so b is still recorded while its file is
    // away.
    EXPECT_EQ(store::load_registry().imported.size(), 3u);
}

TEST_F(Store, LegacyModelsAreListedBelowAndNeverRemoved) {
    fs::create_directories(legacy);
    fs::create_directories(models);
    write_header(legacy / "old.gguf", "llama");
    write_header(legacy / "single.gguf", "llama");
    // The same id as a file in the legacy folder; this copy must hide that one.
    write_sized_model(models / "single.gguf", 1000);
    const auto list = store::installed();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].model, models / "single.gguf");
    EXPECT_EQ(list[1].model, legacy / "old.gguf");
    auto r = store::remove("old");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "old is not a model Quorbel manages");
    EXPECT_TRUE(fs::exists(legacy / "old.gguf"));
}

// The folder an older version kept models in is used only where the data folder may be, and only while it and the
// folder holding it are the user's own: where another user could fill or swap it (the data directory, the folder
// holding it or the folder itself theirs), its models are not listed.
TEST_F(Store, AnotherUsersOlderModelsFolderIsNeverUsed) {
    const auto other = plenk::testing::other_user();
    if (!other) GTEST_SKIP() << "no other user to act as";
    fs::create_directories(legacy);
    write_header(legacy / "old.gguf", "llama");
    // Tries the three folders from the outermost inwards, one at a time.
    for (const fs::path& theirs : {data.path(), legacy.parent_path(), legacy}) {
        SCOPED_TRACE(theirs.string());
        ASSERT_EQ(::chown(theirs.c_str(), other->uid, other->gid), 0);
        EXPECT_TRUE(store::installed().empty());
        // Ownership goes back before the next round, so each round tests a single foreign folder.
        ASSERT_EQ(::chown(theirs.c_str(), ::geteuid(), ::getegid()), 0);
    }
    // The counter-check: with ownership restored the same file is listed, so the empty lists above
    // came from ownership and not from the layout.
    const auto mine = store::installed();
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0].model, legacy / "old.gguf");
}

TEST_F(Store, RemoveDropsImportsAndDeletesDownloads) {
    TempDir elsewhere;
    write_header(elsewhere / "imp.gguf", "llama");
    ASSERT_TRUE(store::import(elsewhere / "imp.gguf", std::nullopt));
    write_header(folder("down") / "w.gguf", "llama");
    write_header(models / "single.gguf", "llama");

    // For an import only the registry entry goes; the user's own file stays where it is.
    ASSERT_TRUE(store::remove("imp"));
    EXPECT_TRUE(fs::exists(elsewhere / "imp.gguf"));
    EXPECT_TRUE(store::load_registry().imported.empty());
    ASSERT_TRUE(store::remove("down"));
    EXPECT_FALSE(fs::exists(models / "down"));
    ASSERT_TRUE(store::remove("single"));
    EXPECT_FALSE(fs::exists(models / "single.gguf"));
    auto again = store::remove("single");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "single is not a model Quorbel manages");
}

// An id that would reach outside the models folder deletes nothing.
TEST_F(Store, RemoveRefusesIdsThatLeaveTheModelsFolder) {
    const fs::path victim = data.path() / "victim";
    fs::create_directories(victim / "inside");
    fs::create_directories(models);
    write_header(victim / "inside" / "w.gguf", "llama");
    write_header(data.path() / "Quorbel" / "outside.gguf", "llama");
    // From the models folder, "../../victim" reaches the victim folder and "../outside" plus
    // ".gguf" reaches the loose file. "." and "" name the models folder itself, and joining an
    // absolute path replaces the left side altogether.
    for (const std::string& id : std::vector<std::string>{"..", "../..", "../../victim", "/", victim.string(), ".", "", "../outside", "a/../.."}) {
        auto r = store::remove(id);
        ASSERT_FALSE(r) << id;
        EXPECT_EQ(r.error(), id + " is not a model Quorbel manages");
    }
    EXPECT_TRUE(fs::exists(victim / "inside" / "w.gguf"));
    EXPECT_TRUE(fs::exists(data.path() / "Quorbel" / "outside.gguf"));
    EXPECT_TRUE(fs::is_directory(models));
}

TEST_F(Store, UnreadableRegistryListsNothingButIsNeverOverwritten) {
    TempDir elsewhere;
    write_header(elsewhere / "w.gguf", "llama");
    fs::create_directories(models);
    // Three ways to be unreadable: not JSON, no "imported" list, and an entry that lacks required
    // fields.
    for (const std::string text : {"not json", "{\"other\": []}", "{\"imported\": [{\"id\": \"x\"}]}"}) {
        std::ofstream(models / "imported.json") << text;
        EXPECT_TRUE(store::load_registry().imported.empty()) << text;
        EXPECT_TRUE(store::installed().empty()) << text;
        // Import and remove must fail here: saving would replace the user's file with a list built
        // from nothing.
        EXPECT_FALSE(store::import(elsewhere / "w.gguf", std::nullopt)) << text;
        EXPECT_FALSE(store::remove("x")) << text;
        EXPECT_EQ(registry_text(), text);
    }
}

TEST_F(Store, RegistryIgnoresUnknownKeysAndMissingProjector) {
    fs::create_directories(models);
    std::ofstream(models / "imported.json")
        << R"({"imported": [{"id": "a", "label": "A", "model": "/x/a.gguf", "extra": 1}], "version": 2})";
    const auto reg = store::load_registry();
    ASSERT_EQ(reg.imported.size(), 1u);
    // The path need not exist: loading the registry does not check the files it names.
    EXPECT_EQ(reg.imported[0], (ImportedEntry{"a", "A", "/x/a.gguf", std::nullopt}));
}

TEST_F(Store, SaveFailureLeavesTheOldRegistry) {
    fs::create_directories(models);
    // Declared outside the block so that the size limit has ended before the checks run and
    // report.
    std::expected<void, std::string> saved;
    {
        plenk::testing::FileSizeLimit full(1);  // the disk takes nothing
        saved = store::save_registry(Registry{{ImportedEntry{"a", "A", "/x/a.gguf", std::nullopt}}});
    }
    EXPECT_FALSE(saved);
    // No registry existed before the failed save, so none may appear. A partly written one would
    // block later imports as unreadable.
    EXPECT_FALSE(fs::exists(models / "imported.json"));
}

}  // namespace
}  // namespace plenk::models

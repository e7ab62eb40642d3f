// The files of the data folder besides settings.json and window.ini: a drawing's chat, the list of imported models
// and the old cloud sign-in file. Each is taken in only when it is the user's own file (a link at its name, to a
// file of the user's or of anyone, is not read), and each written one is private (0600) and stands in the link's
// place instead of being written through it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "agent/session.hpp"
#include "app/ai_panel.hpp"
#include "child.hpp"
#include "cloud/token.hpp"
#include "core/user_dirs.hpp"
#include "models/store.hpp"
#include "scoped_env.hpp"

namespace fs = std::filesystem;
using plenk::test::read_text;
using plenk::test::TempDir;
using plenk::test::write_text;

namespace {

// A secret store that holds nothing and takes nothing.
class EmptyKeyring : public plenk::cloud::token::Keyring {
public:
    std::expected<std::optional<std::string>, plenk::cloud::Error> read() override { return std::nullopt; }
    std::expected<void, plenk::cloud::Error> write(const std::string&) override {
        return std::unexpected(plenk::cloud::Error("no store"));
    }
    std::expected<void, plenk::cloud::Error> erase() override { return {}; }
};

void expect_private_file_in_place(const fs::path& p) {
    struct stat st {};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << p;
    EXPECT_EQ(st.st_uid, ::geteuid()) << p;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << p;
}

TEST(DataFolderFiles, ALinkAtTheNameOfAnyOfItsFilesIsNeitherReadNorWrittenThrough) {
    TempDir tmp;
    plenk::testing::EnvChanges env;
    env.set("XDG_DATA_HOME", (tmp.path() / "share").string());
    auto data = plenk::user_dirs::data_folder();
    ASSERT_TRUE(data) << data.error();
    const fs::path pdf = tmp.path() / "plan.pdf";

    plenk::session::ChatSession planted_chat;
    planted_chat.messages.push_back(plenk::session::msg::User{"planted question", std::nullopt});
    const std::string planted_registry =
        R"({"imported": [{"id": "planted", "label": "Planted", "model": "/x.gguf", "mmproj": null}]})";
    const std::string planted_token = plenk::cloud::token::to_text("tok-planted", {"planted@example.com", {}, {}, {}});

    struct Row {
        const char* name;
        fs::path file;
        std::string planted;
        std::function<bool()> taken_in;  // whether the planted content was read
        std::function<void()> write;     // writes the file anew; nothing when the file is only read
    };
    plenk::AiPanel panel;
    panel.attach(nullptr, {}, *data);
    const Row rows[] = {
        {"the drawing's chat", plenk::ai_panel::chat_path(*data, pdf), planted_chat.to_json(),
         [&] {
             auto shared = panel.session(pdf);
             std::lock_guard lock(shared->mutex);
             return !shared->chat.messages.empty();
         },
         [&] { panel.save_session(pdf); }},
        {"the imported models", plenk::models::store::models_dir() / "imported.json", planted_registry,
         [] { return !plenk::models::store::load_registry().imported.empty(); },
         [] { ASSERT_TRUE(plenk::models::store::save_registry({})); }},
        {"the old cloud sign-in", *data / "cloud-token.json", planted_token,
         [&] {
             plenk::cloud::token::Store store(std::make_unique<EmptyKeyring>(), *data / "cloud-token.json");
             return store.load().has_value();
         },
         nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path victim = tmp.path() / (fs::path(row.file).filename().string() + ".victim");
        write_text(victim, row.planted);
        ::chmod(victim.c_str(), 0600);
        // The planted text is what the program would take in from its own file (checked first with a copy).
        write_text(row.file, row.planted);
        ::chmod(row.file.c_str(), 0600);
        EXPECT_TRUE(row.taken_in()) << "the planted text is not one the program reads";
        fs::remove(row.file);
        panel = plenk::AiPanel();
        panel.attach(nullptr, {}, *data);

        fs::create_symlink(victim, row.file);
        EXPECT_FALSE(row.taken_in());
        if (row.write) {
            row.write();
            expect_private_file_in_place(row.file);
        }
        EXPECT_EQ(read_text(victim), row.planted);
        fs::remove(row.file);
    }
}

}  // namespace

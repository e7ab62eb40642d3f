// Where this program keeps its own data: the user's data directory and the data folder in it.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace plenk::user_dirs {

// The user's data directory: XDG_DATA_HOME when it is an absolute path, else ".local/share" in the home folder
// (HOME when it is an absolute path, else the one the system's user database gives, as for a program started
// without HOME); none when there is no home folder at all.
std::optional<std::filesystem::path> data_home();

// The program's data folder, "Quorbel" in the data directory, made private to this user (0700) with its missing
// parents. With no data directory, "Quorbel-{user id}" in the temporary directory, used only when it is a folder of
// this user's own (no link) and private, as it is when this made it: a folder that another user made there first
// is refused (the error says why), since whoever made it could read or redirect what is written into it. Either
// way the data folder must be the user's own (another user's is refused, as is a link planted on the way in a
// shared folder), and no folder on the way to it may let someone else put their folder in its place (one that
// another user owns, the system aside, or that everyone may write without the sticky bit). A data folder in the
// data directory that can't be made at all is still given (what is written there fails).
std::expected<std::filesystem::path, std::string> data_folder();

// A path under which nothing can be read or made, for callers that need a folder when `data_folder` has none.
std::filesystem::path unusable_folder();

}  // namespace plenk::user_dirs

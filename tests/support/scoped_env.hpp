// Variables of this process's environment set or removed for the life of one value, and put back as they were
// when it goes (in the reverse order, so a variable changed twice ends as it began).
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace plenk::testing {

class EnvChanges {
public:
    EnvChanges() = default;
    EnvChanges(const EnvChanges&) = delete;
    EnvChanges& operator=(const EnvChanges&) = delete;
    ~EnvChanges() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else ::unsetenv(it->first.c_str());
        }
    }

    // Sets `name` to `value`, or removes it when there is none.
    void set(const std::string& name, const std::optional<std::string>& value) {
        const char* old = std::getenv(name.c_str());
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace plenk::testing

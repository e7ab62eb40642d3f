#include "core/url.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace plenk::url {

namespace {

constexpr std::string_view kMask = "***";

// Whether a parameter of this name holds a secret: its name, lower case and without separators, holds one of the
// words that keys, tokens, passwords and signatures go by.
bool secret_name(std::string_view name) {
    std::string plain;
    for (const char c : name) {
        if (std::isalnum(static_cast<unsigned char>(c)) != 0)
            plain += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    constexpr std::array<std::string_view, 9> kWords{"token", "key",  "secret", "pass",   "pwd",
                                                     "auth",  "sig", "credential", "session"};
    // An authorization code (OAuth's "code") is a secret by its whole name only: "zipcode" is none.
    if (plain == "code") return true;
    return std::any_of(kWords.begin(), kWords.end(),
                       [&plain](std::string_view w) { return plain.find(w) != std::string::npos; });
}

// "a=1&token=x;b=2" with the values of secret parameters masked.
std::string masked_parameters(std::string_view params) {
    std::string out;
    while (true) {
        const auto end = std::min(params.find_first_of("&;"), params.size());
        const std::string_view param = params.substr(0, end);
        const auto equals = param.find('=');
        if (equals != std::string_view::npos && equals + 1 < param.size() && secret_name(param.substr(0, equals))) {
            out += param.substr(0, equals + 1);
            out += kMask;
        } else {
            out += param;
        }
        if (end == params.size()) break;
        out += params[end];
        params.remove_prefix(end + 1);
    }
    return out;
}

// A path with the values of secret path parameters masked: "/app;jsessionid=x/v1" gives "/app;jsessionid=***/v1".
std::string masked_path(std::string_view path) {
    std::string out;
    while (!path.empty()) {
        const auto end = std::min(path.find('/'), path.size());
        const std::string_view segment = path.substr(0, end);
        const auto semicolon = segment.find(';');
        if (semicolon == std::string_view::npos) {
            out += segment;
        } else {
            out += segment.substr(0, semicolon + 1);
            out += masked_parameters(segment.substr(semicolon + 1));
        }
        if (end == path.size()) break;
        out += '/';
        path.remove_prefix(end + 1);
    }
    return out;
}

}  // namespace

std::string without_secrets(std::string_view url) {
    const auto scheme = url.find("://");
    const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
    const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
    std::string out;
    const std::string_view authority = url.substr(start, end - start);
    const auto at = authority.rfind('@');
    const auto colon = at == std::string_view::npos ? std::string_view::npos : authority.substr(0, at).find(':');
    if (colon == std::string_view::npos) {
        out = url.substr(0, end);
    } else {
        out = url.substr(0, start + colon + 1);
        out += kMask;
        out += url.substr(start + at, end - start - at);
    }
    // The path, with its segments' parameters (";jsessionid=…"); then the query and the fragment, parameter by
    // parameter.
    std::string_view rest = url.substr(end);
    const auto query = rest.find_first_of("?#");
    out += masked_path(rest.substr(0, query));
    if (query == std::string_view::npos) return out;
    rest.remove_prefix(query);
    while (!rest.empty()) {
        out += rest.front();
        rest.remove_prefix(1);
        // A query ends where the fragment begins; the fragment runs to the end.
        const bool in_query = out.back() == '?';
        const auto stop = in_query ? std::min(rest.find('#'), rest.size()) : rest.size();
        out += masked_parameters(rest.substr(0, stop));
        rest.remove_prefix(stop);
    }
    return out;
}

}  // namespace plenk::url

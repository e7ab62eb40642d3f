// Showing a URL that the user gave (a model server's base URL) in a message.
#pragma once

#include <string>
#include <string_view>

namespace plenk::url {

// The URL with the password of its user information ("https://user:secret@host/v1") shown as "***", so that a
// message naming the URL does not show it; a URL without one comes back unchanged.
std::string without_password(std::string_view url);

}  // namespace plenk::url

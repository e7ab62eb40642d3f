// Showing a URL that the user gave (a model server's base URL) in a message.
#pragma once

#include <string>
#include <string_view>

namespace plenk::url {

// The URL with its secrets shown as "***", so that a message naming the URL does not show them: the password of its
// user information ("https://user:secret@host/v1"), and the values of query and fragment parameters whose names
// look like a secret's ("?token=…", "api_key", "access_token", "X-Amz-Signature", "client_secret", "password", …).
// A URL without any comes back unchanged.
std::string without_secrets(std::string_view url);

}  // namespace plenk::url

#pragma once
// The device credential: one private file per app origin in the user's config directory.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/url.hpp"

namespace kolvi::cli {

// KOLVI_CONFIG_DIR (unchanged) or the user config directory joined with "kolvi", then
// "device-<16 hex digits of SHA-256 of the origin>.token". Throws Error.
std::filesystem::path credential_path(const Url& app);

// KOLVI_CLI_TOKEN when set, else the credential file, trimmed. Throws Error.
std::string load_credential(const Url& app);

// Replaces the credential file atomically through a private temporary file. Throws Error.
void store_credential(const Url& app, std::string_view credential);

}  // namespace kolvi::cli

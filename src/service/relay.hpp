// Helpers of the text and screenshot relays, shared with the tests.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvalin::service {

// The stored screenshot `{id}.{extension}` directly inside `folder`, or nullopt. The id is taken
// literally; one with a path separator or a parent-folder step matches nothing, and links are
// not followed.
std::optional<std::filesystem::path> find_screenshot(const std::filesystem::path& folder, std::string_view id);

// The extension an upload is stored under: the last suffix of the file name's final component,
// lower-cased, when it is an image extension; ".jpg" otherwise.
std::string stored_extension(std::string_view upload_filename);

}  // namespace orvalin::service

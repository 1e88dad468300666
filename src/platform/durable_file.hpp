// Replacing a small file so that a crash or a power cut leaves either the old contents or the
// new ones, never an empty or half-written file: the new contents are written beside it, flushed
// to the disk, and only then renamed over it (and the folder's entry flushed where the system
// allows).
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace orvalin::platform {

// False with `error` when the file could not be replaced; the old one is then left as it was.
bool replace_file_durably(const std::filesystem::path& file, std::string_view contents, std::string& error);

}  // namespace orvalin::platform

// Settings come from the process environment, optionally filled from ".env" files.
// Only the main thread writes the environment, and only before servers and children start.
#pragma once
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvalin::env {

// A present but malformed numeric setting; start-up stops with its message.
struct SettingError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Bound on a ".env" file; a larger file is refused as a whole.
inline constexpr std::size_t MAX_DOTENV_BYTES = 1 << 20;

// Parses ".env" text: KEY=VALUE lines, optional "export ", '#' comments, single or double quotes
// (double quotes understand \n, \t, \" and \\). Lines that do not parse are skipped.
std::vector<std::pair<std::string, std::string>> parse_dotenv(std::string_view text);

// Loads the file without overriding variables that are already set. A missing file is fine.
// Returns whether a file was read.
bool load_dotenv(const std::filesystem::path& file);

// The first ".env" found from `start` upward through its parents, if any.
std::optional<std::filesystem::path> find_dotenv_upward(const std::filesystem::path& start);

// Reading and writing the process environment is platform code (env_posix.cpp, env_win.cpp):
// Windows keeps it as UTF-16, and these functions take and give UTF-8 everywhere. A variable set
// here is seen by children started afterwards.

// The variable, or nullopt when unset.
std::optional<std::string> get(const char* name);
// The variable, or `fallback` when unset.
std::string get_or(const char* name, std::string_view fallback);
// Whole-number setting: default when unset; SettingError when present but not a whole number.
long get_int(const char* name, long fallback);
// Number setting (fractions allowed); SettingError when present but malformed.
double get_number(const char* name, double fallback);

void set(const char* name, const std::string& value);
// Sets the variable unless it is set already (the ".env" rule: the environment wins).
void set_if_unset(const char* name, const std::string& value);

}  // namespace orvalin::env

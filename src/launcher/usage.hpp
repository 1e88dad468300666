// What `Orvalin --help` and `Orvalin --version` print: the two roles, where the settings come
// from, where the pages, the log and the pid file are for this installation.
#pragma once
#include "launcher/folders.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace orvalin::launcher {

// "Orvalin <version>".
std::string version_line();

// The help text for `program` (the name it was started as) with the folders of this run.
std::string usage_text(std::string_view program, const Folders& folders);

// The text to print when the first argument asks for help or the version ("--help", "-h",
// "--version", "-V"); nothing for any other argument, which leaves the roles as they are.
std::optional<std::string> informational_answer(std::string_view first_argument, std::string_view program,
                                                const Folders& folders);

}  // namespace orvalin::launcher

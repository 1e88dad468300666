// Where this program is and where it keeps its files, as each operating system has it.
//
// Any thread may call these; none throws.
#pragma once
#include <filesystem>

namespace orvalin::platform {

// The running executable, absolute; empty when the system cannot tell (callers say so and
// choose their own fallback).
std::filesystem::path executable_path();

// The per-user application folder: Windows %LOCALAPPDATA%\Orvalin, macOS
// ~/Library/Application Support/Orvalin, Linux $XDG_STATE_HOME/Orvalin or ~/.local/state/Orvalin.
std::filesystem::path user_app_dir();

// TMPDIR, TEMP or TMP (the first that is set and not empty), else the system's temporary folder.
std::filesystem::path temp_folder();

// Where an installed or packaged program keeps its own resources (the "static" pages, the icon),
// given the folder of its executable: that folder itself (a copied folder, the Windows installer),
// "../share/orvalin" (an installed Linux package: /usr/bin and /usr/share/orvalin), or
// "../Resources" (a macOS application bundle: Contents/MacOS and Contents/Resources); the first
// that holds a "static" folder. Empty when none does: a development run.
std::filesystem::path packaged_resource_dir(const std::filesystem::path& exe_dir);

// Whether this build runs on macOS (where the menu bar, the Screen Recording permission and the
// native system-audio helper exist).
bool running_on_mac();

}  // namespace orvalin::platform

"""Which platforms compile a source file: the suffix rules of `orvalin_folder_library` in
CMakeLists.txt, in one place for the checks that need them (scripts/check-platforms,
scripts/check-macos).

  *_win.cpp                     Windows only
  *_mac.cpp, *_mac.mm           macOS only
  *_linux.cpp                   Linux only
  *_posix.cpp                   Linux and macOS
  any other *.cpp               every platform (other *.mm files are never built)

A folder library takes its own files and those of its parts: the subfolders its CMakeLists.txt
names in `set(FOLDER_PARTS ...)` (src/audio's capture stacks).
"""
import re
from pathlib import Path

PLATFORMS = ("linux", "mac", "win")

SUFFIX = re.compile(r"_(linux|mac|win|posix)$")


def platforms_of_source(path: Path):
    """The platforms whose build compiles this source file."""
    stem, ext = path.stem, path.suffix
    m = SUFFIX.search(stem)
    if m:
        tag = m.group(1)
        if tag == "mac":
            return ("mac",) if ext in (".cpp", ".mm") else ()
        if ext != ".cpp":
            return ()
        return {"linux": ("linux",), "win": ("win",), "posix": ("linux", "mac")}[tag]
    return PLATFORMS if ext == ".cpp" else ()


def platforms_of_header(path: Path, listed=None):
    """The platforms that use a header: its suffix, else `listed` (a header used by some platforms
    only), else all."""
    m = SUFFIX.search(path.stem)
    if m:
        return {"linux": ("linux",), "mac": ("mac",), "win": ("win",), "posix": ("linux", "mac")}[m.group(1)]
    return listed or PLATFORMS


def folder_libraries(root: Path):
    """The folders under src/ that are libraries (each has a CMakeLists.txt), in name order."""
    src = root / "src"
    return sorted(d for d in src.iterdir() if (d / "CMakeLists.txt").exists())


FOLDER_PARTS = re.compile(r"^\s*set\(\s*FOLDER_PARTS\s+([^)]*)\)", re.M)


def folder_parts(folder: Path):
    """The subfolders a folder library takes as its parts (its CMakeLists.txt's FOLDER_PARTS)."""
    cmake = folder / "CMakeLists.txt"
    m = FOLDER_PARTS.search(cmake.read_text()) if cmake.exists() else None
    return [folder / name for name in m.group(1).split()] if m else []


def folder_files(folder: Path):
    """Every file of a folder library: the folder's own, then its parts', in name order."""
    return [f for d in [folder] + folder_parts(folder) for f in sorted(d.iterdir()) if f.is_file()]


def sources_for(folder: Path, platform: str):
    """The files of one folder library that the build of `platform` takes by the suffix rules."""
    return [f for f in folder_files(folder)
            if f.suffix in (".cpp", ".mm") and platform in platforms_of_source(f)]

"""Which platforms compile a source file: the suffix rules of `orvalin_folder_library` in
CMakeLists.txt, in one place for the checks that need them (scripts/check-platforms,
scripts/check-macos).

  *_win.cpp                     Windows only
  *_mac.cpp, *_mac.mm           macOS only
  *_linux.cpp                   Linux only
  *_posix.cpp                   Linux and macOS
  any other *.cpp               every platform (other *.mm files are never built)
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


def sources_for(folder: Path, platform: str):
    """The files of one folder that the build of `platform` takes by the suffix rules."""
    return [f for f in sorted(folder.iterdir())
            if f.suffix in (".cpp", ".mm") and platform in platforms_of_source(f)]

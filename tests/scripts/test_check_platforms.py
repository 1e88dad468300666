"""scripts/check-platforms against small source trees: each case is a folder of files, the
expected verdict and a fragment of the expected complaint."""
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

CHECK = sys.argv.pop(1) if len(sys.argv) > 1 else str(Path(__file__).resolve().parents[2] / "scripts" / "check-platforms")

HEADER = """#pragma once
namespace app {
void tick();
int pick(int a, int b);
class Worker {
 public:
  Worker();
  ~Worker();
  void run();
 private:
  struct Impl;
  Impl* impl_;
};
}  // namespace app
"""

PORTABLE = """#include "m/api.hpp"
namespace app {
int pick(int a, int b) { return a < b ? a : b; }
Worker::Worker() : impl_(nullptr) {}
}  // namespace app
"""


def platform_file(body):
    return '#include "m/api.hpp"\nnamespace app {\n' + body + "\n}  // namespace app\n"


FULL = "void tick() {}\nstruct Worker::Impl { int x = 0; };\nWorker::~Worker() = default;\nvoid Worker::run() {}"
NO_RUN = "void tick() {}\nstruct Worker::Impl { int x = 0; };\nWorker::~Worker() = default;"

PARTS = "set(FOLDER_PARTS stack)\norvalin_folder_library(m)\n"

CASES = [
    # name, files (beside api.hpp and api.cpp), passes, complaint
    ("one file per platform", {"api_linux.cpp": FULL, "api_mac.cpp": FULL, "api_win.cpp": FULL}, True, None),
    ("posix file serves Linux and macOS", {"api_posix.cpp": FULL, "api_win.cpp": FULL}, True, None),
    ("macOS from an Objective-C++ file", {"api_posix.cpp": NO_RUN, "run_linux.cpp": "void Worker::run() {}",
                                          "run_mac.mm": "void Worker::run() {}", "api_win.cpp": FULL}, True, None),
    ("missing macOS file", {"api_linux.cpp": FULL, "api_win.cpp": FULL}, False, "tick() [0 parameters] has no definition for macOS"),
    ("a member missing on Windows", {"api_posix.cpp": FULL, "api_win.cpp": NO_RUN}, False,
     "app::Worker::run() [0 parameters] has no definition for Windows"),
    ("posix and linux both define", {"api_posix.cpp": FULL, "api_linux.cpp": "void tick() {}", "api_win.cpp": FULL},
     False, "tick() [0 parameters] is defined 2 times for Linux"),
    ("an unsuffixed .mm file is never built", {"api_linux.cpp": FULL, "api.mm": FULL, "api_win.cpp": FULL}, False,
     "has no definition for macOS"),
    ("the two branches of one #if count once",
     {"api_posix.cpp": FULL, "api_win.cpp": "#ifdef HAVE_X\n" + FULL + "\n#else\n" + FULL + "\n#endif"}, True, None),
    ("two definitions in one branch count twice",
     {"api_posix.cpp": FULL, "api_win.cpp": FULL + "\n#ifdef HAVE_X\nvoid tick() {}\n#endif"}, False,
     "is defined 2 times for Windows"),
    ("an opaque class defined on two platforms only",
     {"api_posix.cpp": FULL, "api_win.cpp": "void tick() {}\nWorker::~Worker() {}\nvoid Worker::run() {}"}, False,
     "class app::Worker::Impl has no definition for Windows"),
    # A folder library's parts (its FOLDER_PARTS) are its files too; another subfolder is not.
    ("a part's platform file counts", {"CMakeLists.txt": PARTS, "api_linux.cpp": FULL, "api_win.cpp": FULL,
                                       "stack/api_mac.cpp": FULL}, True, None),
    ("a part's platform file lacking a member", {"CMakeLists.txt": PARTS, "api_linux.cpp": FULL, "api_win.cpp": FULL,
                                                 "stack/api_mac.cpp": NO_RUN}, False,
     "app::Worker::run() [0 parameters] has no definition for macOS"),
    ("a subfolder that is not a part", {"api_linux.cpp": FULL, "api_win.cpp": FULL, "stack/api_mac.cpp": FULL}, False,
     "tick() [0 parameters] has no definition for macOS"),
]


class CheckPlatforms(unittest.TestCase):
    def run_case(self, files):
        with tempfile.TemporaryDirectory() as tmp:
            mod = Path(tmp) / "src" / "m"
            mod.mkdir(parents=True)
            (mod / "CMakeLists.txt").write_text("")
            (mod / "api.hpp").write_text(HEADER)
            (mod / "api.cpp").write_text(PORTABLE)
            for name, body in files.items():
                (mod / name).parent.mkdir(exist_ok=True)
                (mod / name).write_text(body if name == "CMakeLists.txt" else platform_file(body))
            return subprocess.run([sys.executable, CHECK, tmp], capture_output=True, text=True)

    def test_cases(self):
        for name, files, passes, complaint in CASES:
            with self.subTest(name):
                r = self.run_case(files)
                self.assertEqual(r.returncode == 0, passes, r.stdout + r.stderr)
                if complaint:
                    self.assertIn(complaint, r.stderr)


if __name__ == "__main__":
    unittest.main()

"""The stand-in SDK of scripts/check-macos, compiled with the check's own command line: each
Linux habit the Darwin overlay is there to catch fails to compile with its reason, what Darwin
has compiles, library facilities newer than the deployment floor are refused, and
Objective-C++ is compiled with ARC.

Usage: test_sdk.py <scripts/check-macos>
"""
import importlib.machinery
import importlib.util
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

CHECK = Path(sys.argv.pop(1))
loader = importlib.machinery.SourceFileLoader("check_macos", str(CHECK))
spec = importlib.util.spec_from_loader("check_macos", loader)
check = importlib.util.module_from_spec(spec)
loader.exec_module(check)

# name, includes, body, what the compiler must say (None: must compile)
CASES = [
    ("pipe2", "unistd.h fcntl.h", "int p[2]; return pipe2(p, O_CLOEXEC);", "'pipe2' is unavailable"),
    ("sigtimedwait", "signal.h time.h", "sigset_t s; timespec t{}; return sigtimedwait(&s, nullptr, &t);",
     "'sigtimedwait' is unavailable"),
    ("accept4", "sys/socket.h", "return accept4(0, nullptr, nullptr, 0);", "'accept4' is unavailable"),
    ("epoll", "sys/epoll.h", "return 0;", "Linux only"),
    ("inotify", "sys/inotify.h", "return 0;", "Linux only"),
    ("prctl", "sys/prctl.h", "return 0;", "Linux only"),
    ("eventfd", "sys/eventfd.h", "return 0;", "Linux only"),
    ("signalfd", "sys/signalfd.h", "return 0;", "Linux only"),
    ("two-argument thread name", "pthread.h", 'return pthread_setname_np(pthread_self(), "x");', "no matching function"),
    ("closefrom spawn action", "spawn.h", "posix_spawn_file_actions_t a; return posix_spawn_file_actions_addclosefrom_np(&a, 3);",
     "unavailable"),
    ("to_chars of a double (macOS 13.3)", "charconv", "char b[32]; return std::to_chars(b, b + 32, 1.5).ptr == b;",
     "'to_chars' is unavailable: introduced in macOS 13"),
    ("special maths", "cmath", "return int(std::cyl_bessel_i(0.0, 1.0));", "no member named 'cyl_bessel_i'"),
    ("what Darwin has", "pthread.h stdlib.h sys/event.h spawn.h mach-o/dyld.h unistd.h fcntl.h signal.h",
     'unsigned char b[4]; arc4random_buf(b, 4); pthread_setname_np("x"); uint32_t n = 0; _NSGetExecutablePath(nullptr, &n);'
     " int p[2]; if (pipe(p) != 0) return 1; fcntl(p[0], F_SETFD, FD_CLOEXEC); sigset_t s; sigemptyset(&s); int sig = 0;"
     " sigwait(&s, &sig); struct kevent e; EV_SET(&e, 0, EVFILT_READ, EV_ADD, 0, 0, nullptr);"
     " posix_spawn_file_actions_t a; posix_spawn_file_actions_addinherit_np(&a, 0); return kqueue() + POSIX_SPAWN_CLOEXEC_DEFAULT;",
     None),
]


def compile_snippet(source: str, suffix: str = ".cpp", folder: str = "base"):
    clang, libcxx, resource = check.find_clang()
    base = check.base_command(clang, libcxx, resource)
    with tempfile.TemporaryDirectory() as tmp:
        f = Path(tmp) / ("snippet" + suffix)
        f.write_text(source)
        r = subprocess.run(check.file_command(base, f, folder, None), capture_output=True, text=True)
    return r.returncode, r.stderr


class DarwinOverlay(unittest.TestCase):
    def test_linux_habits_fail_and_darwin_calls_compile(self):
        for name, includes, body, complaint in CASES:
            with self.subTest(name):
                head = "".join(f"#include <{h}>\n" for h in includes.split())
                rc, err = compile_snippet(head + "int main() { " + body + " }\n")
                if complaint is None:
                    self.assertEqual(rc, 0, err)
                else:
                    self.assertNotEqual(rc, 0, f"{name} compiled for macOS")
                    self.assertIn(complaint, err)

    def test_objective_cpp_is_compiled_with_arc(self):
        source = ("#import <Foundation/Foundation.h>\n"
                  "@interface Box : NSObject\n@end\n@implementation Box\n@end\n"
                  "int main() { Box* b = [[Box alloc] init]; [b release]; return 0; }\n")
        rc, err = compile_snippet(source, ".mm", "loopcatch")
        self.assertNotEqual(rc, 0)
        self.assertIn("ARC forbids explicit message send of 'release'", err)

    def test_deprecated_apple_calls_are_warnings_made_errors(self):
        source = ("#import <Foundation/Foundation.h>\n"
                  "int main() { NSUserNotification* n = [[NSUserNotification alloc] init]; return n == nil; }\n")
        rc, err = compile_snippet(source, ".mm", "loopcatch")
        self.assertNotEqual(rc, 0)
        self.assertIn("deprecated", err)


if __name__ == "__main__":
    unittest.main()

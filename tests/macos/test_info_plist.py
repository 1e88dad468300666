"""The bundle's Info.plist, as CMake fills packaging/macos/Info.plist.in for the bundle, read with
plistlib: what macOS reads of it (identity, version, the oldest system, the menu-bar-only mode)
and the two texts of the permission prompts.

Usage: test_info_plist.py <Info.plist> <version> <minimum-system file>
"""
import plistlib
import sys
import unittest

PLIST, VERSION, MINIMUM_FILE = sys.argv[1:4]
del sys.argv[1:4]


class InfoPlist(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(PLIST, "rb") as f:
            cls.raw = f.read()
        cls.info = plistlib.loads(cls.raw)
        with open(MINIMUM_FILE) as f:
            cls.minimum = f.read().strip()

    def test_every_placeholder_is_filled(self):
        self.assertNotIn(b"${", self.raw)

    def test_identity_and_version(self):
        self.assertEqual(self.info["CFBundleIdentifier"], "app.orvalin.Orvalin")
        self.assertEqual(self.info["CFBundleExecutable"], "Orvalin")
        self.assertEqual(self.info["CFBundlePackageType"], "APPL")
        self.assertEqual(self.info["CFBundleShortVersionString"], VERSION)
        self.assertEqual(self.info["CFBundleVersion"], VERSION)

    def test_the_oldest_system_is_the_one_the_build_is_for(self):
        self.assertEqual(self.info["LSMinimumSystemVersion"], self.minimum)
        major, minor = (int(x) for x in self.minimum.split(".")[:2])
        # ScreenCaptureKit's audio capture, which the helper needs, came with macOS 13.
        self.assertGreaterEqual((major, minor), (13, 0))
        self.assertEqual(self.info["LSArchitecturePriority"], ["arm64"])

    def test_menu_bar_item_only(self):
        self.assertIs(self.info["LSUIElement"], True)

    def test_the_permission_prompts_say_why(self):
        for key, word in (("NSMicrophoneUsageDescription", "microphone"),
                          ("NSScreenCaptureUsageDescription", "system audio")):
            with self.subTest(key=key):
                text = self.info.get(key)
                self.assertIsInstance(text, str)
                self.assertIn("Orvalin", text)
                self.assertIn(word, text.lower())


if __name__ == "__main__":
    unittest.main()

# What the bundle's Info.plist (Info.plist.in) says of the program, as CMake's MACOSX_BUNDLE_*
# values: the bundle's build (CMakeLists.txt beside this file) sets them as the program's
# properties, and the test of the Info.plist (tests/macos) fills the same file with them.
set(ORVALIN_BUNDLE_VALUES
  MACOSX_BUNDLE_BUNDLE_NAME "Orvalin"
  MACOSX_BUNDLE_GUI_IDENTIFIER "app.orvalin.Orvalin"
  MACOSX_BUNDLE_BUNDLE_VERSION "${PROJECT_VERSION}"
  MACOSX_BUNDLE_SHORT_VERSION_STRING "${PROJECT_VERSION}")

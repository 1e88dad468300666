// Where a packaged program finds its pages: beside the executable, in an installed Linux
// package's share folder, or in a macOS bundle's Resources; nothing for a development run.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/paths.hpp"

namespace fs = std::filesystem;
using orvalin::platform::packaged_resource_dir;

namespace {

class ScratchTree {
 public:
  ScratchTree() {
    char tmpl[] = "/tmp/orvalin-paths-XXXXXX";
    root_ = ::mkdtemp(tmpl);
  }
  ~ScratchTree() { fs::remove_all(root_); }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

}  // namespace

TEST(PackagedResourceDir, FindsEachLayoutAndPrefersTheExecutablesFolder) {
  struct Case {
    const char* layout;
    const char* exe_dir;                  // relative to the scratch root
    std::vector<const char*> static_dirs;  // "static" folders that exist, relative to the root
    const char* expected;                 // relative to the root; "" for none
  };
  const Case cases[] = {
      {"copied folder", "app", {"app/static"}, "app"},
      {"installed Linux package", "usr/bin", {"usr/share/orvalin/static"}, "usr/share/orvalin"},
      {"macOS bundle", "Orvalin.app/Contents/MacOS", {"Orvalin.app/Contents/Resources/static"},
       "Orvalin.app/Contents/Resources"},
      {"beside the executable wins", "usr/bin", {"usr/bin/static", "usr/share/orvalin/static"}, "usr/bin"},
      {"development run", "build/src/launcher", {}, ""},
      {"a file named static is not a folder", "usr/bin", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layout);
    ScratchTree tree;
    fs::create_directories(tree.root() / c.exe_dir);
    for (const char* d : c.static_dirs) fs::create_directories(tree.root() / d);
    if (std::string(c.layout) == "a file named static is not a folder") {
      fs::create_directories(tree.root() / "usr/share/orvalin");
      std::ofstream(tree.root() / "usr/share/orvalin/static") << "not a folder";
    }
    const fs::path found = packaged_resource_dir(tree.root() / c.exe_dir);
    if (*c.expected == '\0') {
      EXPECT_TRUE(found.empty()) << found;
    } else {
      EXPECT_EQ(found, fs::weakly_canonical(tree.root() / c.expected));
    }
  }
  EXPECT_TRUE(packaged_resource_dir({}).empty());
}

/*
 * Checks how .env text becomes name and value pairs, how a .env file is found and loaded, and how
 * numeric settings are read. The cases work on the real process environment, so each one sets or
 * clears the variables it depends on before reading them.
 */
#include "base/env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace env = orvalin::env;
namespace fs = std::filesystem;

TEST(DotEnv, ParsesTheUsualForms) {
  auto kv = env::parse_dotenv(
      "# comment\n"
      "A=1\n"
      "export B = two words # trailing\n"
      "C=\"quoted # not comment\\n\"\n"
      "D='single'\n"
      "not a line\n"
      "1BAD=x\n"
      "E=\n"
      "F=\"unterminated\n");
  // Three input lines yield no pair: one has no equals sign, one has a name starting with a digit,
  // one never closes its quote. E stays, with an empty value.
  std::vector<std::pair<std::string, std::string>> want{
      {"A", "1"}, {"B", "two words"}, {"C", "quoted # not comment\n"}, {"D", "single"}, {"E", ""}};
  EXPECT_EQ(kv, want);
}

TEST(DotEnv, EnvironmentWinsOverFileAndUpwardSearchFindsNearest) {
  fs::path root = fs::temp_directory_path() / ("orvalin-env-" + std::to_string(::getpid()));
  fs::create_directories(root / "a" / "b");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is searched for and loaded.
  std::ofstream(root / ".env") << "ORV_T_X=file\nORV_T_Y=file\n";
  ::setenv("ORV_T_X", "env", 1);
  ::unsetenv("ORV_T_Y");
  auto found = env::find_dotenv_upward(root / "a" / "b");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, root / ".env");
  EXPECT_TRUE(env::load_dotenv(*found));
  EXPECT_EQ(env::get_or("ORV_T_X", ""), "env");
  EXPECT_EQ(env::get_or("ORV_T_Y", ""), "file");
  EXPECT_FALSE(env::load_dotenv(root / "missing.env"));
  fs::remove_all(root);
}

TEST(Settings, NumericSettingsRefuseMalformedValues) {
  struct Case { const char* value; bool ok; long want; };
  // Set but empty is an error, while an unset variable gives the default. The twenty nines exceed
  // even a 64-bit long.
  for (auto c : {Case{"9000", true, 9000}, Case{" 42 ", true, 42}, Case{"80x", false, 0},
                 Case{"", false, 0}, Case{"1.5", false, 0}, Case{"99999999999999999999", false, 0}}) {
    ::setenv("ORV_T_NUM", c.value, 1);
    if (c.ok) {
      EXPECT_EQ(env::get_int("ORV_T_NUM", 1), c.want) << c.value;
    } else {
      EXPECT_THROW(env::get_int("ORV_T_NUM", 1), env::SettingError) << c.value;
    }
  }
  ::unsetenv("ORV_T_NUM");
  EXPECT_EQ(env::get_int("ORV_T_NUM", 8000), 8000);
  ::setenv("ORV_T_NUM", "40.5", 1);
  EXPECT_DOUBLE_EQ(env::get_number("ORV_T_NUM", 1), 40.5);
  ::unsetenv("ORV_T_NUM");
}

// The pairing key kept in the per-user folder: the same across restarts, the user's own file,
// a damaged file replaced, and "forget paired phones" making a new one that the service then uses.
#include "service/access_gate.hpp"
#include "service/pairing_key.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {
namespace fs = std::filesystem;
using orvalin::service::PairingKeyStore;
using orvalin::service::well_formed_pairing_key;
using orvalin::testing::TempDir;

// Binary mode hands back the bytes as stored, so a comparison with key + "\n" also catches a stray
// carriage return or a second newline. A file that cannot be opened reads as an empty string.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Masking with perms::all leaves just the nine read, write and execute bits, so set-id or sticky
// bits cannot upset the comparison with USER_ONLY.
fs::perms mode(const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; }
constexpr fs::perms USER_ONLY = fs::perms::owner_read | fs::perms::owner_write;
}  // namespace

TEST(PairingKey, KeptInAUserOnlyFileAndTheSameOnTheNextStart) {
  TempDir dir;
  const fs::path file = dir.path / "state" / "pairing.key";  // the folder does not exist yet
  std::string error;
  // Each call goes through a new PairingKeyStore, which stands for a restart: the later calls are
  // given nothing but the same path.
  const std::string first = PairingKeyStore(file).load_or_create(error);
  EXPECT_EQ(error, "");
  EXPECT_TRUE(well_formed_pairing_key(first)) << first;
  EXPECT_EQ(read_all(file), first + "\n");
  EXPECT_EQ(mode(file), USER_ONLY);
  EXPECT_EQ(PairingKeyStore(file).load_or_create(error), first) << "a restart keeps the key";

  // Kept from before with looser permissions: the key stays, the file becomes the user's own.
  fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  // The file was just set to 0744. Loading must return the same key and also bring the mode back
  // to 0600.
  EXPECT_EQ(PairingKeyStore(file).load_or_create(error), first);
  EXPECT_EQ(mode(file), USER_ONLY);

  const std::string renewed = PairingKeyStore(file).renew(error);
  EXPECT_NE(renewed, first);
  EXPECT_TRUE(well_formed_pairing_key(renewed));
  EXPECT_EQ(PairingKeyStore(file).load_or_create(error), renewed) << "forgetting lasts across restarts";
  // The name with ".new" added must not be left beside the key once renew has returned.
  EXPECT_FALSE(fs::exists(file.string() + ".new"));
}

TEST(PairingKey, ADamagedFileIsReplacedByANewKey) {
  // The damaged contents are cut from a real key so that each has one flaw. For example,
  // good.substr(1) + "+" has the full length again, so its last character alone must get it
  // refused.
  const std::string good = orvalin::service::make_pairing_key();
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"empty", ""},
      {"one character short", good.substr(1)},
      {"a character outside base64url", good.substr(1) + "+"},
      {"a key and more on its line", good + " x"},
      {"far too long", std::string(100000, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path file = dir.path / "pairing.key";
    // The unnamed stream is flushed and closed at the end of this statement, so the store below
    // reads the complete content.
    std::ofstream(file, std::ios::binary) << c.content;
    std::string error;
    const std::string key = PairingKeyStore(file).load_or_create(error);
    EXPECT_TRUE(well_formed_pairing_key(key)) << key;
    // Comparing the whole file shows that the old content is gone, not merely preceded by the new
    // key; with the 100000-character case a leftover tail would show here.
    EXPECT_EQ(read_all(file), key + "\n");
    EXPECT_EQ(mode(file), USER_ONLY);
  }
  // A key with a CRLF ending (edited on Windows) is still the key.
  TempDir dir;
  std::ofstream(dir.path / "pairing.key", std::ios::binary) << good << "\r\n";
  std::string error;
  EXPECT_EQ(PairingKeyStore(dir.path / "pairing.key").load_or_create(error), good);
}

TEST(PairingKey, AFileThatCannotBeWrittenStillGivesAKeyAndSaysWhy) {
  TempDir dir;
  // The key's place is taken by a folder.
  fs::create_directories(dir.path / "pairing.key" / "x");
  std::string error;
  // The folder holds a child, so it can neither be read as a key file nor be replaced by renaming
  // a file onto it. The caller still gets a usable key, and error is what tells it that the key
  // was not kept.
  const std::string key = PairingKeyStore(dir.path / "pairing.key").load_or_create(error);
  EXPECT_TRUE(well_formed_pairing_key(key));
  EXPECT_NE(error, "");
}

TEST(PairingKey, TheServiceKeepsItsKeyAcrossRestartsUntilPhonesAreForgotten) {
  using namespace orvalin::testing;
  TempDir dir;
  // Both services below are given these same folders, so the data folder is what carries the key
  // from one to the next.
  orvalin::service::Folders folders(dir.path / "static", dir.path / "shots", dir.path / "data");
  std::string first;
  {
    // The inner scope ends the first service before the second one starts on the same folders.
    ServiceFixture svc(test_options({}, folders));
    first = svc.on_loop([](orvalin::service::Service& s) { return s.pairing_key(); });
  }
  ServiceFixture svc(test_options({}, folders));
  EXPECT_EQ(svc.on_loop([](orvalin::service::Service& s) { return s.pairing_key(); }), first);
  auto lan = http_request(svc.port(), "GET", "/api/lan_url").json();
  // The key can be searched for as it stands because base64url characters need no percent-encoding
  // in a URL.
  EXPECT_NE(std::string(lan.at("url").as_string()).find("key=" + first), std::string::npos);

  auto forgot = http_request(svc.port(), "POST", "/api/pairing/forget");
  ASSERT_EQ(forgot.status, 200) << forgot.body;
  const std::string renewed = svc.on_loop([](orvalin::service::Service& s) { return s.pairing_key(); });
  EXPECT_NE(renewed, first);
  EXPECT_NE(std::string(forgot.json().at("url").as_string()).find("key=" + renewed), std::string::npos);
  // The running service already uses the new key; this checks that the file holds it too, so the
  // next start will not bring the forgotten one back.
  EXPECT_EQ(read_all(orvalin::service::pairing_key_file(dir.path / "data")), renewed + "\n");
}

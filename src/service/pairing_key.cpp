#include "service/pairing_key.hpp"

#include "service/access_gate.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <system_error>

namespace orvalin::service {
namespace fs = std::filesystem;

namespace {
// A kept key file is one key and maybe a line break; anything longer is not ours.
constexpr std::uintmax_t MAX_KEY_FILE_BYTES = 256;
}  // namespace

bool well_formed_pairing_key(std::string_view text) {
  return text.size() == 43 && std::all_of(text.begin(), text.end(), [](unsigned char c) {
           return std::isalnum(c) || c == '-' || c == '_';
         });
}

std::string PairingKeyStore::load_or_create(std::string& error) const {
  std::error_code ec;
  if (fs::is_regular_file(file_, ec) && fs::file_size(file_, ec) <= MAX_KEY_FILE_BYTES && !ec) {
    std::ifstream in(file_, std::ios::binary);
    std::string key;
    std::getline(in, key);
    if (!key.empty() && key.back() == '\r') key.pop_back();
    if (well_formed_pairing_key(key)) {
      // Kept from before, perhaps with looser permissions: the user's own only.
      fs::permissions(file_, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
      return key;
    }
  }
  return renew(error);
}

std::string PairingKeyStore::renew(std::string& error) const {
  std::string key = make_pairing_key();
  write(key, error);
  return key;
}

bool PairingKeyStore::write(const std::string& key, std::string& error) const {
  std::error_code ec;
  fs::create_directories(file_.parent_path(), ec);
  // Written beside and moved into place: the file is narrowed to the user before the key goes in,
  // so the key never sits in a file others may read, and a crash leaves the old key or the new.
  const fs::path temp = file_.string() + ".new";
  fs::remove(temp, ec);
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) {
      error = "cannot write " + temp.string();
      return false;
    }
    fs::permissions(temp, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
    out << key << '\n';
    out.flush();
    if (!out || ec) {
      error = "cannot write " + temp.string() + (ec ? ": " + ec.message() : std::string());
      out.close();
      fs::remove(temp, ec);
      return false;
    }
  }
  fs::rename(temp, file_, ec);
  if (ec) {
    error = "cannot keep the pairing key in " + file_.string() + ": " + ec.message();
    fs::remove(temp, ec);
    return false;
  }
  return true;
}

}  // namespace orvalin::service

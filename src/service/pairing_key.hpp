// The pairing key kept across runs: a file in the per-user folder, readable and writable by the
// user only, so that a paired phone stays paired when the program restarts, until the user
// chooses "forget paired phones" (which makes a new key; every phone must scan the code again).
//
// Threading: any one thread at a time; the service uses it on its event loop, the launcher once at
// start-up.
#pragma once
#include <filesystem>
#include <string>

namespace orvalin::service {

class PairingKeyStore {
 public:
  explicit PairingKeyStore(std::filesystem::path file) : file_(std::move(file)) {}

  // The kept key; a new one, written to the file, when there is none or it is not a well-formed
  // key. A key that cannot be kept is still returned (it then lasts this run), with `error` set.
  std::string load_or_create(std::string& error) const;
  // A new key replaces the kept one (the same rules for a file that cannot be written).
  std::string renew(std::string& error) const;
  const std::filesystem::path& file() const { return file_; }

 private:
  bool write(const std::string& key, std::string& error) const;
  std::filesystem::path file_;
};

// Whether `text` is a key as `make_pairing_key` makes them (base64url, 43 characters).
bool well_formed_pairing_key(std::string_view text);

}  // namespace orvalin::service

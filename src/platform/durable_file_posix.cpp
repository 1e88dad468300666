/*
 * Writes the contents to a sibling file, syncs it and renames it over the target; the sync must
 * come before the rename, or a power cut could leave the new name on missing data.
 */
#include "platform/durable_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orvalin::platform {

bool replace_file_durably(const std::filesystem::path& file, std::string_view contents, std::string& error) {
  std::filesystem::path temp = file;
  temp += ".new";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = "cannot write " + temp.string() + ": " + std::strerror(errno);
    return false;
  }
  std::size_t done = 0;
  while (done < contents.size()) {
    // A write may take only part: 4096 of 10000 bytes moves done to 4096, and the next call offers
    // the remaining 5904.
    const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  const bool written = done == contents.size() && ::fsync(fd) == 0;
  // Kept now because close may change errno before the message is built.
  const int saved = errno;
  ::close(fd);
  if (!written) {
    error = "cannot write " + temp.string() + ": " + std::strerror(saved);
    ::unlink(temp.c_str());
    return false;
  }
  if (::rename(temp.c_str(), file.c_str()) != 0) {
    error = "cannot replace " + file.string() + ": " + std::strerror(errno);
    ::unlink(temp.c_str());
    return false;
  }
  // The rename itself reaches the disk with the folder's entry.
  const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
  // Failure here is ignored, since the rename has already taken effect.
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

}  // namespace orvalin::platform

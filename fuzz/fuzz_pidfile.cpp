// The launcher's pid file: arbitrary bytes written to a file and read back as a record.
#include "launcher/instance.hpp"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}

// One file per fuzzing process, removed when the process exits normally.
struct ScratchFile {
  fs::path path;
  ScratchFile() {
    std::error_code ec;
    const fs::path dir = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    path = dir / ("orvalin-fuzz-" + std::to_string(::getpid()) + ".pid");
  }
  ~ScratchFile() {
    std::error_code ec;
    fs::remove(path, ec);
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  static const ScratchFile scratch;
  const fs::path& file = scratch.path;
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(size));
  }
  const auto record = orvalin::launcher::_read_pidfile(file);
  check(record.pid.has_value() == record.port.has_value());
  if (record.pid) {
    check(*record.pid > 0);
    check(*record.port >= 1 && *record.port <= 65535);
    check(size <= orvalin::launcher::MAX_PID_FILE_BYTES);
  }
  return 0;
}

/*
 * Fills the span through BCryptGenRandom in pieces, stopping at the first piece that fails.
 */
#include "platform/secure_random.hpp"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <climits>

namespace orvalin::platform {

bool secure_random(std::span<unsigned char> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // The length parameter is a 32-bit ULONG, so a larger span is cut to fit.
    const ULONG piece = static_cast<ULONG>(std::min<std::size_t>(out.size() - done, ULONG_MAX));
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, out.data() + done, piece, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      return false;
    }
    done += piece;
  }
  return true;
}

}  // namespace orvalin::platform

#include "platform/secure_random.hpp"

#include <stdlib.h>

namespace orvalin::platform {

bool secure_random(std::span<unsigned char> out) {
  ::arc4random_buf(out.data(), out.size());  // the kernel's generator; cannot fail
  return true;
}

}  // namespace orvalin::platform

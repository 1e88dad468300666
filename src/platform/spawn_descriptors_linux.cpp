#include "platform/spawn_descriptors.hpp"

namespace orvalin::platform {

void close_other_descriptors(posix_spawn_file_actions_t& actions, short&) {
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
}

}  // namespace orvalin::platform

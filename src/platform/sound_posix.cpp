// Completion sound on POSIX systems.
#include "platform/platform.h"

namespace platform {

void PlayFinishSound() {}

}  // namespace platform

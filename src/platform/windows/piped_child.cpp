#include "platform/piped_child.h"

#include "platform/not_yet.h"

namespace pelk {

Result<PipedChild> spawn_piped_child(const std::vector<std::string>&) {
  return fail(not_available_yet("starting a program with pipes"));
}

void kill_child(ChildProcessId) {}

}  // namespace pelk

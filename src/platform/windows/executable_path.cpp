#include "platform/executable_path.h"

#include "platform/not_yet.h"

namespace pelk {

Result<std::filesystem::path> locate_executable() { return fail(not_available_yet("locating the running program")); }

}  // namespace pelk

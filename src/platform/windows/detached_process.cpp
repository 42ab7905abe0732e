#include "platform/detached_process.h"

#include "platform/not_yet.h"

namespace pelk {

Result<void> spawn_detached(const DetachedCommand&) { return fail(not_available_yet("starting a detached process")); }

}  // namespace pelk

#include "platform/file_status.h"

#include "platform/not_yet.h"

namespace pelk {

Result<FileStatus> file_status(const std::filesystem::path&, bool) {
  return fail(not_available_yet("examining a file"));
}

}  // namespace pelk

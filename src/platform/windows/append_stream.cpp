#include "platform/append_stream.h"

#include "platform/not_yet.h"

namespace pelk {

Result<std::FILE*> open_append_stream(const std::filesystem::path&) {
  return fail(not_available_yet("appending log files"));
}

}  // namespace pelk

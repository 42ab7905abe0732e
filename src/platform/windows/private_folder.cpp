#include "platform/private_folder.h"

#include "platform/not_yet.h"

namespace pelk {

Result<void> create_private_folder(const std::filesystem::path&) {
  return fail(not_available_yet("owner-only folders"));
}

std::optional<std::string> private_folder_refusal(const std::filesystem::path&, bool) {
  return std::string("owner-only folders are not available on this platform yet");
}

}  // namespace pelk

// The Windows account (GetUserNameW, the profile folder) comes with the Windows step.
#include "platform/account.h"

namespace pelk {

std::optional<std::string> account_name() { return std::nullopt; }
std::optional<std::filesystem::path> account_home() { return std::nullopt; }

}  // namespace pelk

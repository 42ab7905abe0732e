/*
 * Asks Windows for the computer's DNS host name and returns an empty string when the call fails.
 */
#include "platform/machine_name.h"

#include <windows.h>

#include <array>

namespace pelk {

std::string local_machine_name() {
  std::array<char, 256> name{};
  DWORD size = static_cast<DWORD>(name.size());
  if (!::GetComputerNameExA(ComputerNameDnsHostname, name.data(), &size)) return {};
  return std::string(name.data(), size);
}

}  // namespace pelk

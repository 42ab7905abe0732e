// The registry's copies of the environment that new processes inherit on Windows: the user's
// value under HKEY_CURRENT_USER\Environment and the machine's under HKEY_LOCAL_MACHINE, and the
// broadcast that makes the shell reload them. Windows only: other systems keep PATH in the
// login scripts.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace pelk {

inline constexpr unsigned long kRegistryText = 1;          // REG_SZ
inline constexpr unsigned long kRegistryExpandText = 2;    // REG_EXPAND_SZ

enum class RegistryRoot { CurrentUser, LocalMachine };

inline constexpr std::string_view kUserEnvironmentKey = "Environment";
inline constexpr std::string_view kSystemEnvironmentKey =
    "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";

struct RegistryText {
  std::string text;
  unsigned long type = kRegistryExpandText;
};

// Reads one text value; none when the value does not exist. IO "open registry key {subkey}:
// error {status}" or "read PATH from the registry: error {status}".
Result<std::optional<RegistryText>> read_registry_text(RegistryRoot root, std::string_view subkey,
                                                       std::string_view value_name);

// Reads the value under a key opened for reading and writing, hands it to `edit` (none when it
// does not exist) and writes what `edit` returns, when it returns something, keeping REG_SZ and
// writing any other type as REG_EXPAND_SZ. The key is closed on every path. IO as above, or
// "write PATH to the registry: error {status}".
Result<void> edit_registry_text(RegistryRoot root, std::string_view subkey, std::string_view value_name,
                                const std::function<std::optional<std::string>(const std::optional<RegistryText>&)>& edit);

// %NAME% references replaced from this process's environment, for REG_EXPAND_SZ text holding a
// '%'; anything else, and a failed expansion, unchanged.
std::string expand_registry_text(const RegistryText& value);

// Tells running programs (the shell above all) that the environment in the registry changed;
// waits at most 3 s for any one of them, and a program that does not answer is not waited for.
void broadcast_environment_change();

}  // namespace pelk

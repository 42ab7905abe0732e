/*
 * Reads, edits and expands text values in the registry, and tells running programs that the
 * environment changed. Reading and editing both open the key for the length of one call and share
 * one value reader, which reports a missing value as an empty optional and not as an error. The
 * registry type travels with the text because expansion and rewriting depend on it. An edit does
 * not announce itself: the broadcast is a separate call for after the write.
 */
#include "platform/user_environment.h"

#include <windows.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "platform/windows/wide_text.h"

namespace pelk {
namespace {

HKEY root_key(RegistryRoot root) { return root == RegistryRoot::CurrentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE; }

Error read_error(LONG status) {
  return error_new(ErrorCode::Io, fmt::format("read PATH from the registry: error {}", status));
}

// Open it at most once per object: a second open would overwrite the key without closing the
// first.
class OpenKey {
 public:
  OpenKey() = default;
  ~OpenKey() {
    if (key_) ::RegCloseKey(key_);
  }
  OpenKey(const OpenKey&) = delete;
  OpenKey& operator=(const OpenKey&) = delete;

  Result<void> open(RegistryRoot root, std::string_view subkey, REGSAM access) {
    std::wstring name = win::wide(subkey);
    LONG status = ::RegOpenKeyExW(root_key(root), name.c_str(), 0, access, &key_);
    if (status != ERROR_SUCCESS) {
      key_ = nullptr;
      return fail(ErrorCode::Io, fmt::format("open registry key {}: error {}", subkey, status));
    }
    return {};
  }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

Result<std::optional<RegistryText>> read_value(HKEY key, const std::wstring& name) {
  DWORD type = 0;
  DWORD size = 0;
  LONG status = ::RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size);
  if (status == ERROR_FILE_NOT_FOUND) return std::optional<RegistryText>();
  if (status != ERROR_SUCCESS) return fail(read_error(status));
  // Zeroed and rounded up, so an odd size or a value stored without its NUL still ends well.
  std::vector<wchar_t> buffer((size + 1) / 2 + 1, L'\0');
  // Offers all but the last unit, so the buffer still ends in a NUL. A stored size of 5 bytes
  // makes 4 units, of which 6 bytes are offered.
  DWORD got = static_cast<DWORD>((buffer.size() - 1) * sizeof(wchar_t));
  status = ::RegQueryValueExW(key, name.c_str(), nullptr, &type, reinterpret_cast<LPBYTE>(buffer.data()), &got);
  // A value that grew past the buffer since the size was asked ends here as an error.
  if (status != ERROR_SUCCESS) return fail(read_error(status));
  std::size_t units = std::min<std::size_t>(got / sizeof(wchar_t), buffer.size() - 1);
  while (units > 0 && buffer[units - 1] == L'\0') --units;
  return std::optional<RegistryText>(RegistryText{win::narrow(std::wstring_view(buffer.data(), units)), type});
}

}  // namespace

Result<std::optional<RegistryText>> read_registry_text(RegistryRoot root, std::string_view subkey,
                                                       std::string_view value_name) {
  OpenKey key;
  if (auto opened = key.open(root, subkey, KEY_READ); !opened) return fail(opened.error());
  return read_value(key.get(), win::wide(value_name));
}

Result<void> edit_registry_text(RegistryRoot root, std::string_view subkey, std::string_view value_name,
                                const std::function<std::optional<std::string>(const std::optional<RegistryText>&)>& edit) {
  OpenKey key;
  if (auto opened = key.open(root, subkey, KEY_READ | KEY_SET_VALUE); !opened) return opened;
  const std::wstring name = win::wide(value_name);
  auto current = read_value(key.get(), name);
  if (!current) return fail(current.error());
  auto next = edit(*current);
  // No text from `edit` means leave the value as it is; nothing is written.
  if (!next) return {};
  // A plain string stays plain; any other type, or a value not there yet, is written as
  // expandable, so %NAME% references in it work.
  const DWORD type = *current && (*current)->type == REG_SZ ? REG_SZ : REG_EXPAND_SZ;
  std::wstring data = win::wide(*next);
  LONG status = ::RegSetValueExW(key.get(), name.c_str(), 0, type, reinterpret_cast<const BYTE*>(data.c_str()),
                                 static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
  if (status != ERROR_SUCCESS) return fail(ErrorCode::Io, fmt::format("write PATH to the registry: error {}", status));
  return {};
}

std::string expand_registry_text(const RegistryText& value) {
  if (value.type != REG_EXPAND_SZ || value.text.find('%') == std::string::npos) return value.text;
  std::wstring text = win::wide(value.text);
  DWORD needed = ::ExpandEnvironmentStringsW(text.c_str(), nullptr, 0);
  if (needed == 0) return value.text;
  std::vector<wchar_t> buffer(needed, L'\0');
  DWORD count = ::ExpandEnvironmentStringsW(text.c_str(), buffer.data(), needed);
  // The count includes the NUL. One larger than the buffer means the expansion grew between the
  // two calls, and the text goes back unexpanded.
  if (count < 1 || count > needed) return value.text;
  return win::narrow(std::wstring_view(buffer.data(), count - 1));
}

// Waits up to 3000 ms for each top-level window, passing over hung ones, so it can block for
// longer in all; the outcome is ignored.
void broadcast_environment_change() {
  DWORD_PTR ignored = 0;
  (void)::SendMessageTimeoutW(HWND_BROADCAST, WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(L"Environment"),
                              SMTO_ABORTIFHUNG, 3000, &ignored);
}

}  // namespace pelk

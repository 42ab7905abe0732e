// The console side of a hidden prompt: the prompt goes to CONOUT$, the line is read from CONIN$
// with echo and line input off (Ctrl+C still reaches the console's handler), so the reader draws
// nothing and edits the line itself.
#include "platform/hidden_console.h"

#include <windows.h>

#include <vector>

#include "platform/windows/wide_text.h"

namespace pelk {
namespace {

// What the Ctrl+C handler needs to give the console its echo back before the process ends: the
// console keeps its input mode after this process is gone.
HANDLE g_quiet_input = INVALID_HANDLE_VALUE;
DWORD g_saved_input_mode = 0;

BOOL WINAPI restore_input_mode(DWORD) {
  if (g_quiet_input != INVALID_HANDLE_VALUE) (void)::SetConsoleMode(g_quiet_input, g_saved_input_mode);
  return FALSE;  // the next handler (by default: end the process) still runs
}

Error system_error(DWORD code) { return Error{ErrorCode::Io, win::error_text(code), std::nullopt}; }

class ConsoleDevice {
 public:
  explicit ConsoleDevice(const wchar_t* name, DWORD access)
      : handle_(::CreateFileW(name, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr)) {}
  ~ConsoleDevice() {
    if (ok()) ::CloseHandle(handle_);
  }
  ConsoleDevice(const ConsoleDevice&) = delete;
  ConsoleDevice& operator=(const ConsoleDevice&) = delete;
  bool ok() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

Result<void> write_console(std::string_view text) {
  ConsoleDevice out(L"CONOUT$", GENERIC_READ | GENERIC_WRITE);
  if (!out.ok()) return fail(system_error(::GetLastError()));
  std::wstring wide = win::wide(text);
  const wchar_t* at = wide.data();
  DWORD left = static_cast<DWORD>(wide.size());
  while (left > 0) {
    DWORD written = 0;
    if (!::WriteConsoleW(out.get(), at, left, &written, nullptr)) return fail(system_error(::GetLastError()));
    at += written;
    left -= written;
  }
  return {};
}

// Holds the typed units; wiped before it is released.
struct TypedUnits {
  std::vector<wchar_t> units;
  ~TypedUnits() {
    if (!units.empty()) ::SecureZeroMemory(units.data(), units.size() * sizeof(wchar_t));
    units.clear();
  }
  void erase_last() {
    if (units.empty()) return;
    // A character beyond U+FFFF is two units.
    const bool pair = units.size() >= 2 && units.back() >= 0xDC00 && units.back() <= 0xDFFF &&
                      units[units.size() - 2] >= 0xD800 && units[units.size() - 2] <= 0xDBFF;
    units.back() = 0;
    units.pop_back();
    if (pair) {
      units.back() = 0;
      units.pop_back();
    }
  }
};

Result<SecretText> read_line(HANDLE in) {
  TypedUnits typed;
  typed.units.reserve(256);  // so that the usual line never moves to a new buffer
  for (;;) {
    wchar_t unit = 0;
    DWORD got = 0;
    if (!::ReadConsoleW(in, &unit, 1, &got, nullptr)) return fail(system_error(::GetLastError()));
    if (got == 0) continue;
    switch (classify_hidden_key(static_cast<char16_t>(unit), typed.units.empty())) {
      case HiddenKey::Add: typed.units.push_back(unit); break;
      case HiddenKey::Erase: typed.erase_last(); break;
      case HiddenKey::Ignore: break;
      case HiddenKey::EndOfInput: return fail(ErrorCode::Io, "unexpected end of file");
      case HiddenKey::Enter: {
        std::string text = win::narrow(std::wstring_view(typed.units.data(), typed.units.size()));
        SecretText line(text);
        wipe_bytes(text.data(), text.capacity());
        return line;
      }
    }
    unit = 0;
  }
}

// The pipe of a Cygwin or MSYS terminal (mintty, Git Bash) is named like
// \msys-1888ae32e00d56aa-pty0-from-master or \cygwin-...-pty0-to-master.
bool is_msys_terminal_pipe(HANDLE handle) {
  if (::GetFileType(handle) != FILE_TYPE_PIPE) return false;
  std::vector<unsigned char> buffer(sizeof(FILE_NAME_INFO) + MAX_PATH * sizeof(wchar_t), 0);
  auto* info = reinterpret_cast<FILE_NAME_INFO*>(buffer.data());
  if (!::GetFileInformationByHandleEx(handle, FileNameInfo, info, static_cast<DWORD>(buffer.size() - sizeof(wchar_t)))) {
    return false;
  }
  std::wstring_view name(info->FileName, info->FileNameLength / sizeof(wchar_t));
  const bool msys = name.starts_with(L"\\msys-") || name.starts_with(L"\\cygwin-");
  return msys && name.find(L"-pty") != std::wstring_view::npos &&
         (name.find(L"-from-master") != std::wstring_view::npos || name.find(L"-to-master") != std::wstring_view::npos);
}

bool is_terminal(DWORD which) {
  HANDLE handle = ::GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
  DWORD mode = 0;
  if (::GetConsoleMode(handle, &mode)) return true;
  return is_msys_terminal_pipe(handle);
}

}  // namespace

bool stdin_is_terminal() { return is_terminal(STD_INPUT_HANDLE); }
bool stdout_is_terminal() { return is_terminal(STD_OUTPUT_HANDLE); }
bool stderr_is_terminal() { return is_terminal(STD_ERROR_HANDLE); }

Result<SecretText> read_hidden_terminal_line(std::string_view prompt) {
  if (auto shown = write_console(prompt); !shown) return fail(shown.error());
  ConsoleDevice in(L"CONIN$", GENERIC_READ | GENERIC_WRITE);
  if (!in.ok()) return fail(system_error(::GetLastError()));
  DWORD saved = 0;
  if (!::GetConsoleMode(in.get(), &saved)) return fail(system_error(::GetLastError()));
  g_saved_input_mode = saved;
  g_quiet_input = in.get();
  (void)::SetConsoleCtrlHandler(&restore_input_mode, TRUE);
  // Only Ctrl+C processing stays: no echo, no line editing by the console.
  Result<SecretText> line = ::SetConsoleMode(in.get(), ENABLE_PROCESSED_INPUT)
                                ? read_line(in.get())
                                : Result<SecretText>(fail(system_error(::GetLastError())));
  (void)::SetConsoleMode(in.get(), saved);
  (void)::SetConsoleCtrlHandler(&restore_input_mode, FALSE);
  g_quiet_input = INVALID_HANDLE_VALUE;
  // The Enter that ended the line was not echoed either.
  if (line) (void)write_console("\r\n");
  return line;
}

}  // namespace pelk

/*
 * Shows modal system dialogs without an owner window and maps their results to the program's
 * answer types. The password passes from a fixed wide buffer through a narrow string into the
 * answer, and both intermediate copies are wiped before the function returns. The yes/no question
 * needs only the button result.
 */
#include "platform/desktop_dialogs.h"

#include <windows.h>
#include <wincred.h>

#include <array>
#include <string>

#include "platform/windows/wide_text.h"

namespace pelk {

PasswordDialogAnswer ask_password_in_dialog(std::string_view message) {
  std::wstring text = win::wide(message);
  std::wstring caption = L"pelk";
  std::wstring target = L"pelk";
  CREDUI_INFOW info{};
  info.cbSize = sizeof info;
  info.hwndParent = nullptr;
  info.pszMessageText = text.c_str();
  info.pszCaptionText = caption.c_str();
  info.hbmBanner = nullptr;
  std::array<wchar_t, 64> user{};
  const std::wstring_view fixed_user = L"pelk";
  // The array starts zeroed, so the copied name stays NUL-terminated.
  std::copy(fixed_user.begin(), fixed_user.end(), user.begin());
  std::array<wchar_t, 512> password{};
  BOOL save = FALSE;
  // The user name is fixed, the dialog appears even if credentials are already stored, and nothing
  // entered is saved.
  const DWORD flags = CREDUI_FLAGS_DO_NOT_PERSIST | CREDUI_FLAGS_ALWAYS_SHOW_UI | CREDUI_FLAGS_GENERIC_CREDENTIALS |
                      CREDUI_FLAGS_KEEP_USERNAME;
  const DWORD result = ::CredUIPromptForCredentialsW(&info, target.c_str(), nullptr, 0, user.data(),
                                                     static_cast<ULONG>(user.size()), password.data(),
                                                     static_cast<ULONG>(password.size()), &save, flags);
  // Up to the first NUL, or all of it when the dialog filled the buffer to the end.
  std::size_t length = 0;
  while (length < password.size() && password[length] != L'\0') ++length;
  PasswordDialogAnswer answer;
  answer.outcome = password_dialog_outcome(result, length == 0);
  if (answer.outcome == DialogOutcome::Ok) {
    std::string value = win::narrow(std::wstring_view(password.data(), length));
    answer.value.append(value);
    // Wipes the whole capacity, since a string may hold bytes beyond its size.
    wipe_bytes(value.data(), value.capacity());
  }
  ::SecureZeroMemory(password.data(), password.size() * sizeof(wchar_t));
  return answer;
}

YesNoAnswer ask_yes_no_in_dialog(std::string_view question, std::string_view caption) {
  std::wstring text = win::wide(question);
  std::wstring title = win::wide(caption);
  // No is the default button, so pressing Enter straight away does not confirm.
  const int result = ::MessageBoxW(nullptr, text.c_str(), title.c_str(),
                                   MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2 | MB_SETFOREGROUND | MB_TOPMOST);
  return yes_no_outcome(result);
}

}  // namespace pelk

// The desktop's own dialogs, for a person at the machine when the program runs without a
// terminal (an agent started it): the Windows password dialog and a Yes/No message box. Where no
// desktop can show them (a service, a remote shell, any other system) they answer Unavailable.
// Both block the calling thread until the person answers.
#pragma once

#include <string_view>

#include "platform/secret_text.h"

namespace pelk {

enum class DialogOutcome { Ok, Cancelled, Unavailable };

struct PasswordDialogAnswer {
  DialogOutcome outcome = DialogOutcome::Unavailable;
  SecretText value;  // only with Ok; never empty then
};

// Asks for a password under `message`, user name fixed to "pelk", never stored by the dialog.
PasswordDialogAnswer ask_password_in_dialog(std::string_view message);

// The outcome of the password dialog's result code: 0 with a password is Ok, 0 without one and
// ERROR_CANCELLED (1223) are Cancelled, anything else Unavailable.
DialogOutcome password_dialog_outcome(unsigned long result, bool password_empty);

enum class YesNoAnswer { Yes, No, Unavailable };

// A warning box with Yes and No, No the default, in front of other windows.
YesNoAnswer ask_yes_no_in_dialog(std::string_view question, std::string_view caption);

// The answer of the message box's result: IDYES (6) is Yes, 0 (the box could not be shown)
// Unavailable, anything else No.
YesNoAnswer yes_no_outcome(int result);

}  // namespace pelk

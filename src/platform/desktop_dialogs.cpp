/*
 * Maps the desktop dialogs' raw result codes to the program's answers.
 */
#include "platform/desktop_dialogs.h"

namespace pelk {

DialogOutcome password_dialog_outcome(unsigned long result, bool password_empty) {
  constexpr unsigned long kCancelled = 1223;  // ERROR_CANCELLED
  // Confirming an empty password counts as cancelling, so Ok always comes with a value.
  if (result == 0) return password_empty ? DialogOutcome::Cancelled : DialogOutcome::Ok;
  if (result == kCancelled) return DialogOutcome::Cancelled;
  return DialogOutcome::Unavailable;
}

YesNoAnswer yes_no_outcome(int result) {
  constexpr int kYes = 6;  // IDYES
  // Only this code counts as consent.
  if (result == kYes) return YesNoAnswer::Yes;
  if (result == 0) return YesNoAnswer::Unavailable;
  return YesNoAnswer::No;
}

}  // namespace pelk

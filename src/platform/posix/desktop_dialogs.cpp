#include "platform/desktop_dialogs.h"

namespace pelk {

// No desktop dialog is drawn here: callers fall back to their terminal-or-pipe advice.
PasswordDialogAnswer ask_password_in_dialog(std::string_view) { return {}; }

YesNoAnswer ask_yes_no_in_dialog(std::string_view, std::string_view) { return YesNoAnswer::Unavailable; }

}  // namespace pelk

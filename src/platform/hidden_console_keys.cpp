/*
 * Sorts one typed key into an action; line ends, Ctrl+D and erasing keys are tested before the
 * general control-character rule.
 */
#include "platform/hidden_console.h"

namespace pelk {

HiddenKey classify_hidden_key(char32_t key, bool line_empty) {
  if (key == U'\r' || key == U'\n') return HiddenKey::Enter;
  if (key == 0x04) return line_empty ? HiddenKey::EndOfInput : HiddenKey::Ignore;
  if (key == 0x08 || key == 0x7F) return HiddenKey::Erase;
  if (key < 0x20) return HiddenKey::Ignore;
  return HiddenKey::Add;
}

}  // namespace pelk

/*
 * Picks the character set for text on standard output, where a null pointer means UTF-8.
 * local_output_encoding gathers the facts once and output_encoding_for ranks them. A console's
 * code page comes last, turned by code_page_encoding into a label that lookup_encoding knows.
 */
#include "core/text/console_encoding.h"

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "core/text/utf8.h"
#include "platform/console_output.h"
#include "platform/hidden_console.h"

namespace pelk {

const Encoding* code_page_encoding(unsigned code_page) {
  switch (code_page) {
    case 866: return lookup_encoding("ibm866");
    case 932: return lookup_encoding("shift_jis");
    case 936: return lookup_encoding("gbk");
    case 949: return lookup_encoding("euc-kr");
    case 950: return lookup_encoding("big5");
    default: break;
  }
  if (code_page >= 1250 && code_page <= 1258) return lookup_encoding(fmt::format("windows-{}", code_page));
  return nullptr;
}

const Encoding* output_encoding_for(const ConsoleFacts& facts) {
  if (facts.output_encoding_env) {
    // The variable, when set, decides alone.
    const Encoding* e = lookup_encoding(utf8::trim_space(*facts.output_encoding_env));
    // An unknown name also gives UTF-8 and does not fall back to the code page.
    if (!e || e->kind == Encoding::Kind::Utf8) return nullptr;
    return e;
  }
  if (facts.stdout_is_terminal || facts.msystem_set) return nullptr;
  return facts.console_code_page ? code_page_encoding(*facts.console_code_page) : nullptr;
}

const Encoding* local_output_encoding() {
  static const Encoding* const encoding = [] {
    ConsoleFacts facts;
    // A value that is not valid UTF-8 counts as unset, so the other facts decide.
    if (const char* v = std::getenv("PELK_OUTPUT_ENCODING"); v && utf8::is_valid(v)) facts.output_encoding_env = v;
    facts.stdout_is_terminal = stdout_is_terminal();
    facts.msystem_set = std::getenv("MSYSTEM") != nullptr;
    facts.console_code_page = console_output_code_page();
    return output_encoding_for(facts);
  }();
  return encoding;
}

}  // namespace pelk

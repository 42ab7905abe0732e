// The character set text written to standard output must take when it is not UTF-8, and the
// compaction of terminal screens before an agent reads them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/text/encoding.h"

namespace pelk {

// What decides the output encoding, gathered from the process's surroundings.
struct ConsoleFacts {
  std::optional<std::string> output_encoding_env;  // PELK_OUTPUT_ENCODING, when set and valid UTF-8
  bool stdout_is_terminal = false;
  bool msystem_set = false;                        // MSYSTEM, set by MSYS2 and Git for Windows
  std::optional<unsigned> console_code_page;       // the console's output code page, when there is one
};

// The output encoding for these facts; none means: write UTF-8 unchanged.
const Encoding* output_encoding_for(const ConsoleFacts& facts);

// The encoding of a console code page (866, 932, 936, 949, 950, 1250..1258); none otherwise.
const Encoding* code_page_encoding(unsigned code_page);

// The process's output encoding, worked out once on first use from PELK_OUTPUT_ENCODING, the
// terminal test of standard output, MSYSTEM and the console's output code page (Windows only).
const Encoding* local_output_encoding();

}  // namespace pelk

// Conversion between UTF-8 and the legacy character sets a remote host may answer in, from the
// system's own tables (iconv on Linux, the code pages of Windows).
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace pelk {

enum class ConvertOutcome { Done, Malformed, Incomplete };

class CharsetConverter {
 public:
  // Nothing when the system has no table for that pair; names are iconv's ("GB18030", "UTF-8").
  static std::unique_ptr<CharsetConverter> open(const char* to, const char* from);
  virtual ~CharsetConverter() = default;

  // Converts until the input ends or a malformed or cut sequence stops it; `in` is left at the
  // sequence that stopped it, and what was converted is appended to `out`.
  virtual ConvertOutcome convert(std::string_view& in, std::string& out) = 0;
  // Back to the initial shift state, forgetting any partial input.
  virtual void reset() = 0;
  // Appends what returns a stateful output encoding to its initial state (ISO-2022 to ASCII).
  virtual void finish(std::string& out) = 0;
};

}  // namespace pelk

// Regular expressions for the whole program: Perl syntax with Unicode-aware \w \s \b,
// `$` at the very end only, JIT where available and bounded work per match so a user's
// pattern cannot hang a call. A compiled Regex is immutable and may be shared across threads.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace pelk {

struct RegexOptions {
  bool caseless = false;
  bool multiline = false;   // ^ and $ also at line breaks
  bool dot_all = false;     // . also matches a line feed
};

struct RegexMatch {
  // Byte offsets into the subject; a group that did not take part is none.
  std::vector<std::optional<std::pair<std::size_t, std::size_t>>> groups;
  std::size_t start() const { return groups[0]->first; }
  std::size_t end() const { return groups[0]->second; }
  // The text of group `i` in `subject`, or none when it did not take part.
  std::optional<std::string_view> group(std::string_view subject, std::size_t i) const;
};

class Regex {
 public:
  // Fails with USAGE "{reason} at offset {n} of '{pattern}'": PCRE2's description, which callers
  // put after their own "invalid regex: ".
  static Result<Regex> compile(std::string_view pattern, RegexOptions options = {});

  bool is_match(std::string_view subject) const;
  // The first match at or after `start`; none when there is none or the match limit is hit.
  std::optional<RegexMatch> find(std::string_view subject, std::size_t start = 0) const;
  // Every non-overlapping match, left to right.
  std::vector<RegexMatch> find_all(std::string_view subject) const;
  // Replaces each match with what `replacement` returns for it.
  std::string replace_all(std::string_view subject,
                          const std::function<std::string(std::string_view subject, const RegexMatch&)>& replacement) const;
  // The index of a named group, or none.
  std::optional<std::size_t> group_index(std::string_view name) const;
  const std::string& pattern() const;

 private:
  struct Impl;
  explicit Regex(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace pelk

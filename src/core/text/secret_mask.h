// The secret values one request hides in everything it shows and records (command output, file
// contents, edit snippets, error texts, the audit trail and the event log), so that a value masked
// on one road is masked on every other. Values are added as the request learns them, possibly from
// several of its tasks at once; one call masks a text with all of them. Every value is wiped when
// the mask goes.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace pelk {

class SecretMask {
 public:
  SecretMask() = default;
  ~SecretMask();
  SecretMask(const SecretMask&) = delete;
  SecretMask& operator=(const SecretMask&) = delete;

  // Values of 2 bytes or less (which mask_known_values never masks) and repeats are left out.
  void add(std::string_view value);
  void add(const std::vector<std::string>& values);

  // Notes that the values of `source` (one host's stored passwords, say) are in; false when they
  // already were, so that a source is read once per request.
  bool add_source(std::string_view source);
  bool has_source(std::string_view source) const;

  // `text` with every value masked, longest first (mask_known_values).
  std::string apply(std::string_view text) const;
  // Masks `text` in place; a text that holds no value is not copied.
  void apply_in_place(std::string& text) const;

  // A copy of the values, for a masker that works on a stream; the caller wipes it.
  std::vector<std::string> values() const;
  bool empty() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> values_;
  std::vector<std::string> sources_;
};

}  // namespace pelk

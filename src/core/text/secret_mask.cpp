/*
 * Keeps secret values and source names behind one mutex, and holds it while mask_known_values
 * works, so no value can be added halfway through a masking.
 */
#include "core/text/secret_mask.h"

#include <algorithm>

#include "core/text/redact.h"
#include "platform/secret_text.h"

namespace pelk {

SecretMask::~SecretMask() {
  // Overwrites the bytes while the strings still own them.
  for (auto& value : values_) wipe_bytes(value.data(), value.size());
}

void SecretMask::add(std::string_view value) {
  if (value.size() <= kLongestUnmasked) return;
  std::lock_guard lock(mutex_);
  if (std::find(values_.begin(), values_.end(), value) != values_.end()) return;
  values_.emplace_back(value);
}

void SecretMask::add(const std::vector<std::string>& values) {
  // Each call locks anew: the mutex is not recursive, so holding it here would deadlock.
  for (const auto& value : values) add(value);
}

bool SecretMask::add_source(std::string_view source) {
  // Check and insertion share one lock, so of two tasks noting the same source at once just one
  // gets true.
  std::lock_guard lock(mutex_);
  if (std::find(sources_.begin(), sources_.end(), source) != sources_.end()) return false;
  sources_.emplace_back(source);
  return true;
}

bool SecretMask::has_source(std::string_view source) const {
  std::lock_guard lock(mutex_);
  return std::find(sources_.begin(), sources_.end(), source) != sources_.end();
}

std::string SecretMask::apply(std::string_view text) const {
  std::lock_guard lock(mutex_);
  return mask_known_values(text, values_);
}

void SecretMask::apply_in_place(std::string& text) const {
  std::lock_guard lock(mutex_);
  const bool holds_one = std::any_of(values_.begin(), values_.end(),
                                     [&](const std::string& value) { return text.find(value) != std::string::npos; });
  if (holds_one) text = mask_known_values(text, values_);
}

std::vector<std::string> SecretMask::values() const {
  std::lock_guard lock(mutex_);
  return values_;
}

bool SecretMask::empty() const {
  std::lock_guard lock(mutex_);
  return values_.empty();
}

}  // namespace pelk

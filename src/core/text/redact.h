// Keeps secrets out of what the program records and shows: passwords, tokens and keys written
// in free text are replaced by "******", and the values a request used are masked in output.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pelk {

inline constexpr std::string_view kSecretMask = "******";
// Known values this short are never masked: masking every "e" would wreck the text and say
// nothing about the secret.
inline constexpr std::size_t kLongestUnmasked = 2;

// Rewrites a command line or a chunk of transcript so that secret values written in it become
// "******" while the words around them (option names, header names, users) stay readable.
std::string redact_secrets(std::string_view text);

// Replaces every occurrence of each value longer than 2 bytes by "******", longest value first
// (values of equal length in order), each applied to the text the earlier ones left.
std::string mask_known_values(std::string_view text, const std::vector<std::string>& values);

// What an edit shows in place of a value the request filled into its own text ({secret:NAME},
// {password}, {sudo_password}): the user put it there, so even a value of one or two bytes is masked.
inline constexpr std::string_view kFilledValueMask = "***";

// Masks every non-empty value of `filled` by "***" and each value of `known` longer than 2 bytes by
// "******", all longest first (values of equal length in order), so that a value that is a piece
// of a longer one cannot leave the rest of the longer one in clear.
std::string mask_filled_values(std::string_view text, const std::vector<std::string>& filled,
                               const std::vector<std::string>& known = {});

// The values mask_known_values masks, in the order it masks them: longest first, so a secret that
// is a piece of a longer one cannot leave the rest of the longer one in clear. The views point into
// `values`.
std::vector<std::string_view> masking_order(const std::vector<std::string>& values);

}  // namespace pelk

/*
 * Picks each character independently with libsodium, whose initialisation is checked once per
 * process.
 */
#include "core/text/random_id.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>

namespace pelk {
namespace {

constexpr char kAlphabet[] = "abcdefghijkmnpqrstuvwxyz23456789";
static_assert(sizeof kAlphabet - 1 == 32);

void ensure_sodium() {
  static const bool ready = [] {
    if (sodium_init() < 0) {
      std::fputs("fatal: the secure random source cannot be initialised\n", stderr);
      std::abort();
    }
    return true;
  }();
  (void)ready;
}

}  // namespace

std::string random_id(std::size_t n) {
  ensure_sodium();
  std::string out(n, '\0');
  // The top five bits of a 32-bit draw give 0 to 31, so every letter is equally likely.
  for (auto& c : out) c = kAlphabet[randombytes_random() >> 27];
  return out;
}

}  // namespace pelk

// Short random names for markers, tokens, file names and ids, drawn from a secure source.
#pragma once

#include <cstddef>
#include <string>

namespace pelk {

// Exactly `n` characters of "abcdefghijkmnpqrstuvwxyz23456789" (no l, o, 0 or 1, so an id read
// aloud or copied by hand stays unambiguous). Stops the process when no secure random source
// can be had.
std::string random_id(std::size_t n);

}  // namespace pelk

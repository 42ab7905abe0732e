// Numbers as reports print them for people: the shortest decimal text that reads back as the
// same value, never with an exponent, and without a fraction part when the value is whole.
#pragma once

#include <string>

namespace pelk {

// 6 for 6.0, 1.7, 0.25, 12 for 12.0; "inf", "-inf" or "nan" for a value that is not finite.
std::string plain_number_text(double x);

}  // namespace pelk

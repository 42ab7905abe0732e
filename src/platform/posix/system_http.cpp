/*
 * Reports no client and answers each request with an error, never calling the body callback.
 */
#include "platform/system_http.h"

namespace pelk {

bool system_http_available() { return false; }

SystemHttpOutcome system_http_get(const SystemHttpGet&, const SystemHttpBody&) {
  SystemHttpOutcome out;
  out.error = "this system has no HTTP client of its own";
  return out;
}

}  // namespace pelk

// The update channel every test program starts with: a closed port on 127.0.0.1, set in the
// process's environment before any test runs (update_channel_guard.cpp, linked into each test program).
#pragma once

#include <string>

namespace pelk::test {

// "http://127.0.0.1:PORT", the address PELK_UPDATE_URL names unless a test set its own.
std::string guarded_update_endpoint();

}  // namespace pelk::test

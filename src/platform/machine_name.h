// This machine's own name (its host name), for marks that tell which machine left a file on a
// folder that several machines may share.
#pragma once

#include <string>

namespace pelk {

// The name the system gives this machine; empty when it has none to give.
std::string local_machine_name();

}  // namespace pelk

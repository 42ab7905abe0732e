#include "engine/ssh/key_name.h"

#include "store/host_validation.h"

namespace pelk {

// Key names follow the alias rule (which also refuses names made only of dots), since they
// become file names in the keys folder and secret names.
Result<void> check_key_name(std::string_view name) { return check_alias(name); }

}  // namespace pelk

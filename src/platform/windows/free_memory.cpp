#include "platform/free_memory.h"

#include <malloc.h>

namespace pelk {

void release_free_memory() { (void)::_heapmin(); }

}  // namespace pelk

#include "platform/free_memory.h"

#include <malloc.h>

namespace pelk {

void release_free_memory() { (void)::_heapmin(); }

// The C runtime's heap is the process's one heap.
void note_thread_heap() {}

void fix_allocator_thresholds() {}

}  // namespace pelk

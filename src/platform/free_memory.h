// Handing memory back to the system: the allocator keeps what a finished request freed (glibc holds
// it in its arenas), so a daemon that once copied a large tree would keep that size for good.
#pragma once

namespace pelk {

// Returns the allocator's free memory to the system where it can (glibc's malloc_trim, the C
// runtime's _heapmin on Windows). Takes a moment on a large heap: call it when work has ended.
void release_free_memory();

}  // namespace pelk

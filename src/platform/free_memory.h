// Handing memory back to the system: the allocator keeps what a finished request freed (glibc holds
// it in its arenas), so a daemon that once copied a large tree would keep that size for good.
#pragma once

namespace pelk {

// Returns the allocator's free memory to the system where it can (glibc's malloc_trim and the free
// end of every noted thread's heap, the C runtime's _heapmin on Windows). Takes a moment on a large
// heap: call it when work has ended.
void release_free_memory();

// Notes the calling thread's own heap, so that release_free_memory also gives back its free end.
// glibc gives busy threads heaps (arenas) of their own, and malloc_trim never shrinks their end:
// free() alone does, and only past a threshold. Call it on each long-lived thread; it does nothing
// in a process that has not fixed its thresholds (below), or when called again on the same thread.
void note_thread_heap();

// Fixes the allocator's thresholds for a process that lives long, before it starts its threads.
// glibc raises them with the largest block the process has freed (a copy's tables take them to
// 32 MiB for blocks mapped on their own and 64 MiB of free end kept per heap); fixed, a table
// larger than the copy's buffers is mapped on its own and goes back when freed, and a heap keeps
// at most a few buffers' worth of free end while requests run.
void fix_allocator_thresholds();

}  // namespace pelk

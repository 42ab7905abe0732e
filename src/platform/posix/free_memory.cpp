#include "platform/free_memory.h"

#include <atomic>
#include <cstdlib>  // defines __GLIBC__ where the C library is glibc
#include <mutex>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace pelk {

#if defined(__GLIBC__)
namespace {

// Blocks this large or larger are mapped on their own: above a copy's buffers (1 MiB blocks, 256 KiB
// reads), below the tables a large copy builds once.
constexpr int kMapThreshold = 4 << 20;
// The free end a heap keeps while requests run (glibc's own rule: twice the mapping threshold), so
// a copy's buffers do not go back and fault in again between blocks.
constexpr int kBusyTrimThreshold = 2 * kMapThreshold;
// What an anchor grows to for a moment: past the size whose release makes glibc trim the heap's end
// (64 KiB), below any mapping threshold (glibc's least is 128 KiB): a mapped block would leave its heap.
constexpr std::size_t kAnchorReach = 96u << 10;
// An anchor's size at rest: above what glibc caches per thread (1032 bytes), so that it comes from
// the thread's own heap and not from a block another heap's thread freed.
constexpr std::size_t kAnchorSize = 2048;

struct ThreadHeaps {
  std::mutex mutex;
  std::vector<void*> anchors;  // one small block from each noted thread's heap
};

ThreadHeaps& thread_heaps() {
  // Never destroyed: threads may note their heap while the process exits.
  static ThreadHeaps* heaps = new ThreadHeaps();
  return *heaps;
}

// Set once the process has fixed its thresholds: only such a process (the daemon) trims thread heaps.
std::atomic<bool> g_heaps_tracked{false};
thread_local bool t_heap_noted = false;

// glibc trims a heap's free end only when a block of 64 KiB or more is freed in it. realloc keeps a
// block in the heap it came from, whichever thread calls it: growing the anchor and shrinking it back
// frees such a block in the anchor's heap, which then gives back its end past the (now lowered)
// threshold. Returns where the anchor is now.
void* trim_heap_of(void* anchor) {
  void* grown = ::realloc(anchor, kAnchorReach);
  if (grown == nullptr) return anchor;
  void* back = ::realloc(grown, kAnchorSize);
  return back != nullptr ? back : grown;
}

}  // namespace
#endif

void release_free_memory() {
#if defined(__GLIBC__)
  if (g_heaps_tracked.load()) {
    ThreadHeaps& heaps = thread_heaps();
    std::lock_guard lock(heaps.mutex);
    (void)::mallopt(M_TRIM_THRESHOLD, 0);
    for (void*& anchor : heaps.anchors) anchor = trim_heap_of(anchor);
    (void)::mallopt(M_TRIM_THRESHOLD, kBusyTrimThreshold);
  }
  // Free pages inside every heap, and the main heap's end.
  ::malloc_trim(0);
#endif
}

void note_thread_heap() {
#if defined(__GLIBC__)
  if (t_heap_noted || !g_heaps_tracked.load()) return;
  t_heap_noted = true;
  void* anchor = ::malloc(kAnchorSize);
  if (anchor == nullptr) return;
  ThreadHeaps& heaps = thread_heaps();
  std::lock_guard lock(heaps.mutex);
  heaps.anchors.push_back(anchor);
#endif
}

void fix_allocator_thresholds() {
#if defined(__GLIBC__)
  (void)::mallopt(M_MMAP_THRESHOLD, kMapThreshold);
  (void)::mallopt(M_TRIM_THRESHOLD, kBusyTrimThreshold);
  g_heaps_tracked.store(true);
#endif
}

}  // namespace pelk

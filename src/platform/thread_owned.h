// An object of each thread's own, made on the thread's first use and destroyed when that thread
// ends: the per-thread caches (match blocks, charset converters) live in one.
//
// Not a thread_local with a destructor: with mingw-w64 a thread_local lives in emulated storage,
// and when a thread ends winpthreads runs its key destructors in the order the keys were made.
// The emulation's key, made on the first thread_local use, frees the thread's storage before the
// C++ runtime's key runs the destructors, which then read freed memory (a daemon's I/O thread
// called through a pointer taken from it as it left). Here the thread's key holds the object's
// own address, so its destructor never reads thread storage.
#pragma once

namespace pelk {

// One thread key; `destroy` gets the ending thread's value when it is set. The key is never
// deleted: an owner is a static that lives as long as the program.
class ThreadKey {
 public:
  explicit ThreadKey(void (*destroy)(void*));
  void* get() const;
  void set(void* value) const;

 private:
  unsigned key_;
};

template <class T>
class ThreadOwned {
 public:
  // The calling thread's object, default-made on its first call.
  T& get() {
    auto* own = static_cast<T*>(key_.get());
    if (!own) {
      own = new T();
      key_.set(own);
    }
    return *own;
  }

 private:
  ThreadKey key_{[](void* own) { delete static_cast<T*>(own); }};
};

}  // namespace pelk

#include "platform/thread_owned.h"

#include <pthread.h>

#include <cstdlib>
#include <type_traits>

namespace pelk {

static_assert(std::is_same_v<pthread_key_t, unsigned>, "the key is kept as an unsigned");

ThreadKey::ThreadKey(void (*destroy)(void*)) {
  pthread_key_t key{};
  // Keys run out only after hundreds, and setting one fails only when memory does; the owners
  // are a handful of statics, and a cache without its key would have no owner at all.
  if (pthread_key_create(&key, destroy) != 0) std::abort();
  key_ = key;
}

void* ThreadKey::get() const { return pthread_getspecific(static_cast<pthread_key_t>(key_)); }

void ThreadKey::set(void* value) const {
  if (pthread_setspecific(static_cast<pthread_key_t>(key_), value) != 0) std::abort();
}

}  // namespace pelk

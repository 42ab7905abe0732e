/*
 * Loads libraries through dlopen and finds symbols through dlsym; RTLD_NOW makes an unresolved
 * function fail the load, not a later call.
 */
#include "platform/shared_library.h"

#include <dlfcn.h>

namespace pelk {

void* load_shared_library(const std::string& file, std::string* why) {
  void* lib = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib && why) {
    const char* text = ::dlerror();
    *why = text ? text : "unknown error";
  }
  return lib;
}

void* shared_library_symbol(void* library, const char* name) { return ::dlsym(library, name); }

}  // namespace pelk

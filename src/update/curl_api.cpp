/*
 * Builds one table of libcurl function pointers for the whole process: the library is loaded, its
 * functions are looked up by name, and curl's global setup is run once.
 */
#include "update/curl_api.h"

#include <mutex>

#include "platform/shared_library.h"

namespace pelk::update {
namespace {

template <class F>
bool bind(void* lib, const char* name, F& out) {
  out = reinterpret_cast<F>(shared_library_symbol(lib, name));
  return out != nullptr;
}

const CurlApi* load() {
  // Never closed: the functions stay in use until the process ends.
  void* lib = load_shared_library(kCurlLibraryFile);
  if (!lib) return nullptr;
  static CurlApi api;
  bool ok = bind(lib, "curl_global_init", api.global_init) && bind(lib, "curl_easy_init", api.easy_init) &&
            bind(lib, "curl_easy_setopt", api.easy_setopt) && bind(lib, "curl_easy_perform", api.easy_perform) &&
            bind(lib, "curl_easy_getinfo", api.easy_getinfo) && bind(lib, "curl_easy_cleanup", api.easy_cleanup) &&
            bind(lib, "curl_easy_strerror", api.easy_strerror) && bind(lib, "curl_slist_append", api.slist_append) &&
            bind(lib, "curl_slist_free_all", api.slist_free_all) && bind(lib, "curl_url", api.url) &&
            bind(lib, "curl_url_cleanup", api.url_cleanup) && bind(lib, "curl_url_get", api.url_get) &&
            bind(lib, "curl_url_set", api.url_set) && bind(lib, "curl_url_strerror", api.url_strerror) &&
            bind(lib, "curl_free", api.free);
  // Global setup runs only after the whole table is bound; a library lacking one of the functions
  // counts as no library at all.
  if (!ok || api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return nullptr;
  return &api;
}

}  // namespace

const CurlApi* curl_api() {
  static std::once_flag once;
  static const CurlApi* api = nullptr;
  // A failed load is kept as nullptr and not tried again in this process; threads arriving during
  // the first load wait here.
  std::call_once(once, [] { api = load(); });
  return api;
}

}  // namespace pelk::update

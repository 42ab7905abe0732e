// libcurl, loaded on first use. Only the update channel speaks HTTP, and linking libcurl would make
// every pelk start (thousands a day) load two dozen libraries it pulls in (TLS, LDAP, RTMP, ...).
#pragma once

#include <curl/curl.h>

namespace pelk::update {

struct CurlApi {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_strerror) url_strerror;
  decltype(&::curl_free) free;
};

// The library with curl_global_init done, or nullptr when it cannot be loaded.
const CurlApi* curl_api();

// The library's file: the name its own Windows build gives it, and the ABI's name on Linux.
#ifdef _WIN32
#define PELK_CURL_LIBRARY_FILE "libcurl-x64.dll"
#else
#define PELK_CURL_LIBRARY_FILE "libcurl.so.4"
#endif
inline constexpr const char* kCurlLibraryFile = PELK_CURL_LIBRARY_FILE;

// The message for callers when curl_api() is nullptr.
inline constexpr const char* kCurlMissing = "libcurl (" PELK_CURL_LIBRARY_FILE ") could not be loaded";

}  // namespace pelk::update

/*
 * Defines libcurl's entry points as forwards into the shared library, which dlopen opens the first
 * time one of them or loadCurl runs. A single process-wide table holds the resolved pointers; it
 * is filled once under call_once and only read afterwards. Each forward fetches the table and
 * tests lib, then either calls through or returns a failure value, or does nothing where there is
 * no result. The two variadic functions must first read their argument with the right type,
 * because a va_list cannot be passed on to another variadic function.
 */
#include "server/geocode/detail/curl_loader.hpp"

#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <mutex>

namespace roavik::detail {
namespace {

// Once loading is over, lib is non-null only if every pointer below was resolved, so testing lib
// is enough before using one. The decltypes take each signature from curl.h.
struct curlApi {
  void* lib = nullptr;
  std::string error;
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_reset) easy_reset = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
  decltype(&curl_free) free = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
  decltype(&curl_url) url = nullptr;
  decltype(&curl_url_cleanup) url_cleanup = nullptr;
  decltype(&curl_url_get) url_get = nullptr;
  decltype(&curl_url_set) url_set = nullptr;
};

// F is deduced from the slot, so the symbol is cast to exactly the type declared for it.
template <class F>
bool bind(void* lib, const char* name, F* slot) {
  // dlsym hands back an object pointer; POSIX guarantees it converts to a function pointer.
  void* sym = dlsym(lib, name);
  *slot = reinterpret_cast<F>(sym);  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
  return sym != nullptr;
}

const curlApi& api() {
  static curlApi a;
  static std::once_flag once;
  std::call_once(once, [] {
    // RTLD_NOW resolves the library's own function references here, so a missing one fails the
    // open instead of a later call. RTLD_LOCAL keeps its symbols out of the global scope.
    a.lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (a.lib == nullptr) {
      const char* e = dlerror();
      // Copied into a string, since a later dl call may overwrite dlerror's text.
      a.error = e != nullptr ? e : "libcurl.so.4 not found";
      return;
    }
    // The chain stops at the first name not found, leaving the remaining slots null.
    bool ok = bind(a.lib, "curl_global_init", &a.global_init) &&
              bind(a.lib, "curl_easy_init", &a.easy_init) &&
              bind(a.lib, "curl_easy_cleanup", &a.easy_cleanup) &&
              bind(a.lib, "curl_easy_reset", &a.easy_reset) &&
              bind(a.lib, "curl_easy_perform", &a.easy_perform) &&
              bind(a.lib, "curl_easy_setopt", &a.easy_setopt) &&
              bind(a.lib, "curl_easy_getinfo", &a.easy_getinfo) &&
              bind(a.lib, "curl_easy_strerror", &a.easy_strerror) &&
              bind(a.lib, "curl_free", &a.free) &&
              bind(a.lib, "curl_slist_append", &a.slist_append) &&
              bind(a.lib, "curl_slist_free_all", &a.slist_free_all) &&
              bind(a.lib, "curl_url", &a.url) && bind(a.lib, "curl_url_cleanup", &a.url_cleanup) &&
              bind(a.lib, "curl_url_get", &a.url_get) && bind(a.lib, "curl_url_set", &a.url_set);
    if (!ok) {
      a.error = "libcurl.so.4 lacks an entry point the geocoder needs";
      dlclose(a.lib);
      // Makes a partly filled table count as no library. Pointers bound before the failure dangle
      // after dlclose, and this null keeps the forwards from using them.
      a.lib = nullptr;
    }
  });
  return a;
}

}  // namespace

bool loadCurl(std::string* why) {
  // The outcome is final for the process: after a failed load, later calls do not retry and give
  // the same reason.
  const curlApi& a = api();
  if (a.lib == nullptr && why != nullptr) *why = a.error;
  return a.lib != nullptr;
}

}  // namespace roavik::detail

using roavik::detail::api;

// The entry points themselves. Callers check loadCurl() first; without the library each one
// fails the way libcurl reports a failed start.
extern "C" {

CURLcode curl_global_init(long flags) {
  return api().lib ? api().global_init(flags) : CURLE_FAILED_INIT;
}
CURL* curl_easy_init() { return api().lib ? api().easy_init() : nullptr; }
// Without the library curl_easy_init returned null, so there is no handle to release.
void curl_easy_cleanup(CURL* h) {
  if (api().lib) api().easy_cleanup(h);
}
void curl_easy_reset(CURL* h) {
  if (api().lib) api().easy_reset(h);
}
CURLcode curl_easy_perform(CURL* h) {
  return api().lib ? api().easy_perform(h) : CURLE_FAILED_INIT;
}

CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
  if (!api().lib) return CURLE_FAILED_INIT;
  // The option number says the type of its one argument, as libcurl itself reads it.
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  const int o = static_cast<int>(option);
  // Option numbers are a type base plus an index: CURLOPT_TIMEOUT_MS is 155, below 10000, and is
  // read as a long; CURLOPT_URL is 10002 and is read as a pointer. Callers must therefore pass 1L,
  // not 1, for a long option, or va_arg reads the wrong type.
  if (o < CURLOPTTYPE_OBJECTPOINT) {
    rc = api().easy_setopt(h, option, va_arg(ap, long));
  } else if (o < CURLOPTTYPE_FUNCTIONPOINT) {
    rc = api().easy_setopt(h, option, va_arg(ap, void*));
  } else if (o < CURLOPTTYPE_OFF_T) {
    using anyFunction = void (*)();
    rc = api().easy_setopt(h, option, va_arg(ap, anyFunction));
  } else if (o < CURLOPTTYPE_BLOB) {
    rc = api().easy_setopt(h, option, va_arg(ap, curl_off_t));
  } else {
    rc = api().easy_setopt(h, option, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}

CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  if (!api().lib) return CURLE_FAILED_INIT;
  // Every CURLINFO takes one pointer to where the answer goes.
  va_list ap;
  va_start(ap, info);
  void* out = va_arg(ap, void*);
  va_end(ap);
  return api().easy_getinfo(h, info, out);
}

const char* curl_easy_strerror(CURLcode code) {
  return api().lib ? api().easy_strerror(code) : "libcurl not loaded";
}
void curl_free(void* p) {
  if (api().lib) api().free(p);
}
// Null means failure, and the list passed in then still belongs to the caller.
curl_slist* curl_slist_append(curl_slist* list, const char* s) {
  return api().lib ? api().slist_append(list, s) : nullptr;
}
void curl_slist_free_all(curl_slist* list) {
  if (api().lib) api().slist_free_all(list);
}
CURLU* curl_url() { return api().lib ? api().url() : nullptr; }
void curl_url_cleanup(CURLU* u) {
  if (api().lib) api().url_cleanup(u);
}
// On the failure path part is not written, so a caller that frees it regardless must set it to
// null first.
CURLUcode curl_url_get(CURLU* u, CURLUPart what, char** part, unsigned int flags) {
  return api().lib ? api().url_get(u, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}
// CURLUcode has no value for a failed start, so the out-of-memory code stands for it.
CURLUcode curl_url_set(CURLU* u, CURLUPart what, const char* part, unsigned int flags) {
  return api().lib ? api().url_set(u, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

}  // extern "C"

// The libcurl entry points the HTTP client uses, defined here and forwarded to libcurl, which is
// loaded on the first call. libcurl brings in some thirty shared objects (LDAP, Kerberos, GnuTLS,
// SSH, RTMP ...); loading them at process start cost every command, also those that never make a
// request (version, plan, init, help), most of its start-up time. The executable therefore does
// not name libcurl among its needed libraries; a command that makes a request loads it then.
//
// The executable does not export these names (it is linked without --export-dynamic), so the
// calls libcurl makes to its own entry points stay inside libcurl.
//
// Without libcurl on the system, curl_global_init and curl_easy_init fail and the request reports
// CurlLoadError's text; the package names libcurl among its dependencies, so that is rare.
#define CURL_DISABLE_TYPECHECK
#include "base/curl_loader.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <mutex>
#include <string>

namespace zemko::base {
namespace {

// The soname of libcurl's current ABI (libcurl4).
constexpr const char* kCurlSoname = "libcurl.so.4";

struct CurlApi {
  CURLcode (*global_init)(long) = nullptr;
  CURL* (*easy_init)() = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  const char* (*easy_strerror)(CURLcode) = nullptr;
  CURLM* (*multi_init)() = nullptr;
  CURLMcode (*multi_cleanup)(CURLM*) = nullptr;
  CURLMcode (*multi_add_handle)(CURLM*, CURL*) = nullptr;
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*) = nullptr;
  CURLMcode (*multi_perform)(CURLM*, int*) = nullptr;
  CURLMcode (*multi_poll)(CURLM*, curl_waitfd[], unsigned int, int, int*) = nullptr;
  CURLMcode (*multi_wakeup)(CURLM*) = nullptr;
  CURLMsg* (*multi_info_read)(CURLM*, int*) = nullptr;
  curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
  void (*slist_free_all)(curl_slist*) = nullptr;
  std::string error;  // why loading failed; empty when every entry point was found
};

template <typename Fn>
bool bind(void* lib, const char* name, Fn*& slot, std::string& error) {
  slot = reinterpret_cast<Fn*>(::dlsym(lib, name));
  if (slot == nullptr && error.empty()) error = std::string(kCurlSoname) + " lacks " + name;
  return slot != nullptr;
}

CurlApi loadApi() {
  CurlApi api;
  void* lib = ::dlopen(kCurlSoname, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = ::dlerror();
    api.error = why != nullptr ? why : std::string("cannot load ") + kCurlSoname;
    return api;
  }
  // The library stays loaded for the life of the process: transfers may run on any thread.
  std::string& e = api.error;
  bind(lib, "curl_global_init", api.global_init, e);
  bind(lib, "curl_easy_init", api.easy_init, e);
  bind(lib, "curl_easy_cleanup", api.easy_cleanup, e);
  bind(lib, "curl_easy_setopt", api.easy_setopt, e);
  bind(lib, "curl_easy_getinfo", api.easy_getinfo, e);
  bind(lib, "curl_easy_strerror", api.easy_strerror, e);
  bind(lib, "curl_multi_init", api.multi_init, e);
  bind(lib, "curl_multi_cleanup", api.multi_cleanup, e);
  bind(lib, "curl_multi_add_handle", api.multi_add_handle, e);
  bind(lib, "curl_multi_remove_handle", api.multi_remove_handle, e);
  bind(lib, "curl_multi_perform", api.multi_perform, e);
  bind(lib, "curl_multi_poll", api.multi_poll, e);
  bind(lib, "curl_multi_wakeup", api.multi_wakeup, e);
  bind(lib, "curl_multi_info_read", api.multi_info_read, e);
  bind(lib, "curl_slist_append", api.slist_append, e);
  bind(lib, "curl_slist_free_all", api.slist_free_all, e);
  return api;
}

const CurlApi& api() {
  static const CurlApi kApi = loadApi();
  return kApi;
}

bool loaded() { return api().error.empty(); }

}  // namespace

const std::string& CurlLoadError() { return api().error; }

}  // namespace zemko::base

using zemko::base::api;
using zemko::base::loaded;

extern "C" {

CURLcode curl_global_init(long flags) {
  return loaded() ? api().global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() { return loaded() ? api().easy_init() : nullptr; }

// Handles exist only when loading succeeded, so the functions below that take one need no check.
void curl_easy_cleanup(CURL* curl) {
  if (curl != nullptr) api().easy_cleanup(curl);
}

// The option number says the type of the one value that follows (curl.h: CURLOPTTYPE_*), so the
// value is read with its own type and passed on as such.
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  const int kind = option / 10000 * 10000;
  if (kind == CURLOPTTYPE_LONG) {
    rc = api().easy_setopt(curl, option, va_arg(ap, long));
  } else if (kind == CURLOPTTYPE_FUNCTIONPOINT) {
    rc = api().easy_setopt(curl, option, va_arg(ap, void (*)()));
  } else if (kind == CURLOPTTYPE_OFF_T) {
    rc = api().easy_setopt(curl, option, va_arg(ap, curl_off_t));
  } else {
    rc = api().easy_setopt(curl, option, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}

// Every piece of information is written through a pointer.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  va_list ap;
  va_start(ap, info);
  void* out = va_arg(ap, void*);
  va_end(ap);
  return api().easy_getinfo(curl, info, out);
}

const char* curl_easy_strerror(CURLcode code) {
  return loaded() ? api().easy_strerror(code) : "libcurl is not loaded";
}

CURLM* curl_multi_init() { return loaded() ? api().multi_init() : nullptr; }
CURLMcode curl_multi_cleanup(CURLM* m) { return m != nullptr ? api().multi_cleanup(m) : CURLM_OK; }
CURLMcode curl_multi_add_handle(CURLM* m, CURL* c) { return api().multi_add_handle(m, c); }
CURLMcode curl_multi_remove_handle(CURLM* m, CURL* c) { return api().multi_remove_handle(m, c); }
CURLMcode curl_multi_perform(CURLM* m, int* running) { return api().multi_perform(m, running); }
CURLMcode curl_multi_poll(CURLM* m, curl_waitfd extra[], unsigned int n, int timeout_ms, int* ret) {
  return api().multi_poll(m, extra, n, timeout_ms, ret);
}
CURLMcode curl_multi_wakeup(CURLM* m) { return api().multi_wakeup(m); }
CURLMsg* curl_multi_info_read(CURLM* m, int* queued) { return api().multi_info_read(m, queued); }

curl_slist* curl_slist_append(curl_slist* list, const char* s) {
  return loaded() ? api().slist_append(list, s) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (list != nullptr) api().slist_free_all(list);
}

}  // extern "C"

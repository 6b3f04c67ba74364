// The libcurl functions the project calls, loaded from the system's libcurl the first time one is called.
//
// Linking libcurl directly makes every run of `zarn` load and relocate it and the thirty-odd libraries behind
// it, even `zarn --version`, which never talks HTTP. These definitions take the place of the library at link
// time; each forwards to the real function. Should the library be missing, every call fails the way libcurl
// fails for want of memory or set-up (a null handle, CURLE_FAILED_INIT), which the callers already handle.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>

#include "zarn/runtime/openssl_exit.hpp"

// The two variadic functions must keep libcurl's signatures, whose last named parameter is an enumeration; it
// is int-sized (its values pass 40000), so va_start is sound and clang's general warning about enums does not apply.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wvarargs"
#endif

namespace {

struct Api {
  bool loaded = false;
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  decltype(&::curl_multi_poll) multi_poll = nullptr;
  decltype(&::curl_multi_wakeup) multi_wakeup = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
};

template <class F>
bool bind(void* lib, F& slot, const char* name) {
  slot = reinterpret_cast<F>(::dlsym(lib, name));
  return slot != nullptr;
}

Api load() {
  Api a;
  zarn::rt::openssl_without_exit_cleanup();  // libcurl brings libcrypto (see openssl_exit.hpp)
  void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return a;
  a.loaded = bind(lib, a.global_init, "curl_global_init") && bind(lib, a.easy_init, "curl_easy_init") &&
             bind(lib, a.easy_setopt, "curl_easy_setopt") && bind(lib, a.easy_getinfo, "curl_easy_getinfo") &&
             bind(lib, a.easy_perform, "curl_easy_perform") && bind(lib, a.easy_cleanup, "curl_easy_cleanup") &&
             bind(lib, a.easy_strerror, "curl_easy_strerror") && bind(lib, a.slist_append, "curl_slist_append") &&
             bind(lib, a.slist_free_all, "curl_slist_free_all") && bind(lib, a.multi_init, "curl_multi_init") &&
             bind(lib, a.multi_add_handle, "curl_multi_add_handle") &&
             bind(lib, a.multi_remove_handle, "curl_multi_remove_handle") &&
             bind(lib, a.multi_perform, "curl_multi_perform") && bind(lib, a.multi_poll, "curl_multi_poll") &&
             bind(lib, a.multi_wakeup, "curl_multi_wakeup") && bind(lib, a.multi_info_read, "curl_multi_info_read") &&
             bind(lib, a.multi_cleanup, "curl_multi_cleanup");
  // The library stays loaded for the life of the process: handles made from it may outlive any caller.
  return a;
}

const Api& api() {
  static const Api a = load();
  return a;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) { return api().loaded ? api().global_init(flags) : CURLE_FAILED_INIT; }

CURL* curl_easy_init(void) { return api().loaded ? api().easy_init() : nullptr; }

// The option's number says the type of its one argument, as libcurl itself reads it.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  if (!api().loaded) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = api().easy_setopt(handle, option, va_arg(args, long));
  } else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) {
    rc = api().easy_setopt(handle, option, va_arg(args, curl_off_t));
  } else {
    rc = api().easy_setopt(handle, option, va_arg(args, void*));  // data, callback and blob pointers
  }
  va_end(args);
  return rc;
}

// Every kind of information is returned through one pointer.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  if (!api().loaded) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  const CURLcode rc = api().easy_getinfo(handle, info, va_arg(args, void*));
  va_end(args);
  return rc;
}

CURLcode curl_easy_perform(CURL* handle) { return api().loaded ? api().easy_perform(handle) : CURLE_FAILED_INIT; }

void curl_easy_cleanup(CURL* handle) {
  if (api().loaded) api().easy_cleanup(handle);
}

const char* curl_easy_strerror(CURLcode code) {
  return api().loaded ? api().easy_strerror(code) : "libcurl (libcurl.so.4) could not be loaded";
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  return api().loaded ? api().slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (api().loaded) api().slist_free_all(list);
}

CURLM* curl_multi_init(void) { return api().loaded ? api().multi_init() : nullptr; }

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* handle) {
  return api().loaded ? api().multi_add_handle(multi, handle) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* handle) {
  return api().loaded ? api().multi_remove_handle(multi, handle) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  return api().loaded ? api().multi_perform(multi, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd extra[], unsigned int extra_count, int timeout_ms, int* ready) {
  return api().loaded ? api().multi_poll(multi, extra, extra_count, timeout_ms, ready) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_wakeup(CURLM* multi) { return api().loaded ? api().multi_wakeup(multi) : CURLM_INTERNAL_ERROR; }

CURLMsg* curl_multi_info_read(CURLM* multi, int* left) {
  return api().loaded ? api().multi_info_read(multi, left) : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  return api().loaded ? api().multi_cleanup(multi) : CURLM_INTERNAL_ERROR;
}

}  // extern "C"

// The libcurl functions the core calls, defined in kavro._core itself and
// forwarded to the real libcurl, which is loaded on first use: importing the
// module then costs nothing for HTTP. The library comes from libkavro_curl.so
// beside this module (it links libcurl; the wheel bundles both), else from
// the system's libcurl.so.4. Without either, curl_version_info returns null
// and the HTTP client reports libcurl as unavailable.
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <string>

#include "runtime/fork_mutex.h"

namespace {

// The table of real libcurl entry points. decltype takes each pointer's type from the declaration
// in curl.h, so the table follows the header's signatures. `ok` becomes true only when every
// pointer was found, so a wrapper that has checked it can call its entry without a null test.
struct Curl {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_version_info) version_info = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_pause) easy_pause = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_setopt) multi_setopt = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  decltype(&::curl_multi_poll) multi_poll = nullptr;
  decltype(&::curl_multi_wakeup) multi_wakeup = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_free) free = nullptr;
  bool ok = false;
};

// Returns a library handle, or null when neither candidate loads. dladdr is given the address of
// this very function, so it reports the path of the shared object that contains this code.
void* open_library() {
  Dl_info self{};
  if (dladdr(reinterpret_cast<const void*>(&open_library), &self) != 0 && self.dli_fname != nullptr) {
    std::string path = self.dli_fname;
    const auto slash = path.rfind('/');
    // Keeps the directory with its slash: "/x/kavro/_core.so" becomes "/x/kavro/libkavro_curl.so".
    // A path without a slash leaves the bare file name, which dlopen looks up on its normal search
    // path.
    path = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "libkavro_curl.so";
    // RTLD_NOW resolves undefined functions during the load, so a broken bundle fails here and the
    // system library gets its turn. RTLD_LOCAL keeps libcurl's symbols out of the global scope,
    // where they would share names with the wrappers below.
    if (void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) return h;
  }
  return dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
}

// Looks up one symbol and stores it with the type of the table entry. dlsym on a handle also
// searches that library's dependencies, which is how the handle of libkavro_curl.so yields
// functions that live in libcurl.
template <typename F>
bool bind(void* h, F& f, const char* name) {
  f = reinterpret_cast<F>(dlsym(h, name));
  return f != nullptr;
}

// Builds the table. The handle is not closed on any path, because the stored pointers point into
// the loaded library.
Curl load() {
  Curl c;
  void* h = open_library();
  if (h == nullptr) return c;
  // The chain stops at the first missing symbol and leaves `ok` false. A libcurl that lacks, say,
  // curl_multi_wakeup is thus treated like no libcurl at all, even though earlier entries were
  // filled.
  c.ok = bind(h, c.global_init, "curl_global_init") && bind(h, c.version_info, "curl_version_info") &&
         bind(h, c.easy_init, "curl_easy_init") && bind(h, c.easy_cleanup, "curl_easy_cleanup") &&
         bind(h, c.easy_setopt, "curl_easy_setopt") && bind(h, c.easy_getinfo, "curl_easy_getinfo") &&
         bind(h, c.easy_pause, "curl_easy_pause") && bind(h, c.easy_strerror, "curl_easy_strerror") &&
         bind(h, c.multi_init, "curl_multi_init") && bind(h, c.multi_setopt, "curl_multi_setopt") &&
         bind(h, c.multi_add_handle, "curl_multi_add_handle") &&
         bind(h, c.multi_remove_handle, "curl_multi_remove_handle") &&
         bind(h, c.multi_perform, "curl_multi_perform") && bind(h, c.multi_poll, "curl_multi_poll") &&
         bind(h, c.multi_wakeup, "curl_multi_wakeup") && bind(h, c.multi_info_read, "curl_multi_info_read") &&
         bind(h, c.slist_append, "curl_slist_append") && bind(h, c.slist_free_all, "curl_slist_free_all") &&
         bind(h, c.url, "curl_url") && bind(h, c.url_cleanup, "curl_url_cleanup") &&
         bind(h, c.url_set, "curl_url_set") && bind(h, c.url_get, "curl_url_get") && bind(h, c.free, "curl_free");
  return c;
}

// Loaded by the first call of any thread. A fork while another thread loads
// it leaves the child to load it again (a function-local static here would
// leave the child waiting for ever on its guard).
kavro::rt::ProcessOnce<Curl> g_curl;

const Curl& curl() { return g_curl.get(load); }

}  // namespace

extern "C" {

// The wrappers carry libcurl's own names, so the core calls them as if it were linked to libcurl.
// Without the library, easy functions that return a CURLcode report CURLE_FAILED_INIT, multi
// functions CURLM_BAD_HANDLE, and those that create something return null.
CURLcode curl_global_init(long flags) { return curl().ok ? curl().global_init(flags) : CURLE_FAILED_INIT; }

curl_version_info_data* curl_version_info(CURLversion v) { return curl().ok ? curl().version_info(v) : nullptr; }

CURL* curl_easy_init() { return curl().ok ? curl().easy_init() : nullptr; }

void curl_easy_cleanup(CURL* h) {
  // Without the library curl_easy_init gave out no handle, so there is nothing to clean up.
  if (curl().ok) curl().easy_cleanup(h);
}

// The variadic setters take one argument whose type the option number gives:
// a long, a pointer (data, string, list or callback) or a curl_off_t.
CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
  if (!curl().ok) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  // curl.h numbers options in blocks of 10000 by argument type. CURLOPT_TIMEOUT (13) is read as a
  // long, CURLOPT_URL (10002) and CURLOPT_WRITEFUNCTION (20011) as pointers,
  // CURLOPT_INFILESIZE_LARGE (30115) as a curl_off_t. Reading the argument with the wrong type is
  // undefined behaviour.
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = curl().easy_setopt(h, option, va_arg(ap, long));
  } else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) {
    rc = curl().easy_setopt(h, option, va_arg(ap, curl_off_t));
  } else {
    // Also takes the blob options from 40000 up, whose argument is a pointer to a struct.
    rc = curl().easy_setopt(h, option, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}

CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  if (!curl().ok) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  void* out = va_arg(ap, void*);  // always a pointer to the result
  va_end(ap);
  return curl().easy_getinfo(h, info, out);
}

CURLcode curl_easy_pause(CURL* h, int bitmask) { return curl().ok ? curl().easy_pause(h, bitmask) : CURLE_FAILED_INIT; }

const char* curl_easy_strerror(CURLcode code) {
  // The fallback is a string literal; like libcurl's own texts, it must not be freed.
  return curl().ok ? curl().easy_strerror(code) : "libcurl unavailable";
}

CURLM* curl_multi_init() { return curl().ok ? curl().multi_init() : nullptr; }

CURLMcode curl_multi_setopt(CURLM* m, CURLMoption option, ...) {
  if (!curl().ok) return CURLM_BAD_HANDLE;
  va_list ap;
  va_start(ap, option);
  CURLMcode rc;
  // Multi options use the same number blocks as easy options, so the same bounds apply:
  // CURLMOPT_MAXCONNECTS (6) is a long, CURLMOPT_SOCKETFUNCTION (20001) a pointer.
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = curl().multi_setopt(m, option, va_arg(ap, long));
  } else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) {
    rc = curl().multi_setopt(m, option, va_arg(ap, curl_off_t));
  } else {
    rc = curl().multi_setopt(m, option, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}

CURLMcode curl_multi_add_handle(CURLM* m, CURL* h) { return curl().ok ? curl().multi_add_handle(m, h) : CURLM_BAD_HANDLE; }

CURLMcode curl_multi_remove_handle(CURLM* m, CURL* h) {
  return curl().ok ? curl().multi_remove_handle(m, h) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_perform(CURLM* m, int* running) {
  return curl().ok ? curl().multi_perform(m, running) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_poll(CURLM* m, struct curl_waitfd extra[], unsigned int n, int timeout_ms, int* ret) {
  return curl().ok ? curl().multi_poll(m, extra, n, timeout_ms, ret) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_wakeup(CURLM* m) { return curl().ok ? curl().multi_wakeup(m) : CURLM_BAD_HANDLE; }

CURLMsg* curl_multi_info_read(CURLM* m, int* left) { return curl().ok ? curl().multi_info_read(m, left) : nullptr; }

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* s) {
  // Null is also libcurl's answer to a failed append. The list passed in then still belongs to the
  // caller.
  return curl().ok ? curl().slist_append(list, s) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list) {
  if (curl().ok) curl().slist_free_all(list);
}

CURLU* curl_url() { return curl().ok ? curl().url() : nullptr; }

void curl_url_cleanup(CURLU* u) {
  if (curl().ok) curl().url_cleanup(u);
}

CURLUcode curl_url_set(CURLU* u, CURLUPart part, const char* content, unsigned int flags) {
  return curl().ok ? curl().url_set(u, part, content, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_get(CURLU* u, CURLUPart part, char** out, unsigned int flags) {
  // `out` is not written when the library is missing, so the result code must be checked before
  // reading it.
  return curl().ok ? curl().url_get(u, part, out, flags) : CURLUE_OUT_OF_MEMORY;
}

void curl_free(void* p) {
  // Strings from curl_url_get have to come back through here, since libcurl's own allocator made
  // them.
  if (curl().ok) curl().free(p);
}

}  // extern "C"

// libcurl on demand for the application, as libav_on_demand.cpp does for libav: the
// application links no libcurl, whose dependencies (TLS, Kerberos, LDAP, SSH, RTMP and
// GnuTLS with its PKCS #11 modules) would otherwise all load and initialise at start-up;
// they come with the first HTTP request (a web UI update check or a device proof request).
//
// A libcurl function that the application begins to use must be added to the list
// below: the application then fails to link until it is.

// The functions are defined here, not the type-checking macros of the same names.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <cstdarg>
#include <vector>

#include "app/gtk/libraries_on_demand.h"

namespace {

#define KVN_LIBCURL_FUNCTIONS(X) \
  X(curl_easy_cleanup)           \
  X(curl_easy_getinfo)           \
  X(curl_easy_init)              \
  X(curl_easy_perform)           \
  X(curl_easy_setopt)            \
  X(curl_easy_strerror)          \
  X(curl_free)                   \
  X(curl_global_init)            \
  X(curl_slist_append)           \
  X(curl_slist_free_all)         \
  X(curl_url)                    \
  X(curl_url_cleanup)            \
  X(curl_url_get)                \
  X(curl_url_set)

enum : size_t {
#define X(name) k_##name,
  KVN_LIBCURL_FUNCTIONS(X)
#undef X
      kFunctionCount
};

constexpr const char* kFunctionNames[] = {
#define X(name) #name,
    KVN_LIBCURL_FUNCTIONS(X)
#undef X
};


const std::vector<void*>& functions() {
  static const std::vector<void*> f =
      KVNOpenLibrariesOnDemand("libcurl", {"libcurl.so.4"}, kFunctionNames, kFunctionCount);
  return f;
}

}  // namespace

#define KVN_LIBCURL(name) reinterpret_cast<decltype(&::name)>(functions()[k_##name])

extern "C" {

void curl_easy_cleanup(CURL* curl) { KVN_LIBCURL(curl_easy_cleanup)(curl); }

// Every information item takes one pointer.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  va_list ap;
  va_start(ap, info);
  void* out = va_arg(ap, void*);
  va_end(ap);
  return KVN_LIBCURL(curl_easy_getinfo)(curl, info, out);
}

CURL* curl_easy_init(void) { return KVN_LIBCURL(curl_easy_init)(); }
CURLcode curl_easy_perform(CURL* curl) { return KVN_LIBCURL(curl_easy_perform)(curl); }

// Each option takes one value whose type the option's number range tells, as libcurl
// itself reads it: a long, an object or function pointer, a curl_off_t, or a blob.
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  const auto setopt = KVN_LIBCURL(curl_easy_setopt);
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = setopt(curl, option, va_arg(ap, long));
  } else if (option < CURLOPTTYPE_OFF_T) {
    rc = setopt(curl, option, va_arg(ap, void*));
  } else if (option < CURLOPTTYPE_BLOB) {
    rc = setopt(curl, option, va_arg(ap, curl_off_t));
  } else {
    rc = setopt(curl, option, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}

const char* curl_easy_strerror(CURLcode code) { return KVN_LIBCURL(curl_easy_strerror)(code); }
void curl_free(void* p) { KVN_LIBCURL(curl_free)(p); }
CURLcode curl_global_init(long flags) { return KVN_LIBCURL(curl_global_init)(flags); }
struct curl_slist* curl_slist_append(struct curl_slist* list, const char* data) {
  return KVN_LIBCURL(curl_slist_append)(list, data);
}
void curl_slist_free_all(struct curl_slist* list) { KVN_LIBCURL(curl_slist_free_all)(list); }
CURLU* curl_url(void) { return KVN_LIBCURL(curl_url)(); }
void curl_url_cleanup(CURLU* handle) { KVN_LIBCURL(curl_url_cleanup)(handle); }
CURLUcode curl_url_get(CURLU* handle, CURLUPart what, char** part, unsigned int flags) {
  return KVN_LIBCURL(curl_url_get)(handle, what, part, flags);
}
CURLUcode curl_url_set(CURLU* handle, CURLUPart what, const char* part, unsigned int flags) {
  return KVN_LIBCURL(curl_url_set)(handle, what, part, flags);
}

}  // extern "C"

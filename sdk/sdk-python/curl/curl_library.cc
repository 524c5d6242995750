// libkavro_curl.so: a shared object that only depends on libcurl. The wheel
// repair bundles libcurl and everything it needs beside it; kavro._core loads
// it on the first HTTP request (curl_on_demand.cc), so importing the module
// does not load libcurl's TLS, IDN, LDAP, SSH, ... libraries.
#include <curl/curl.h>

extern "C" __attribute__((visibility("default"))) const void* kavro_curl_anchor() {
  return reinterpret_cast<const void*>(&curl_version_info);
}

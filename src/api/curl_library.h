#pragma once
// The HTTP library, loaded at run time.

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <string>

namespace morvu::api {

// libcurl and the thirty-odd libraries behind it (TLS, HTTP/2, Kerberos, LDAP,
// ...) are loaded on the first request instead of at start: loading them costs
// about 10 ms and 6 MB of resident memory that a session which has not yet
// sent anything should not pay before its prompt.
struct CurlLibrary {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  decltype(&::curl_multi_poll) multi_poll = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  std::string failure;  // why loading failed; empty when it worked
};

// The loaded library; loads it on the first call, on whichever thread makes it.
const CurlLibrary& curl_library();

// libcurl's callback for header lines and body bytes.
using CurlReceiver = std::size_t (*)(char* data, std::size_t size, std::size_t count, void* receiver);

// The options every exchange of the program sets on its handle: the headers,
// the connect limit, certificates checked against the system's roots, no
// signals, the error buffer, and `on_header` / `on_body` called with `receiver`.
void set_exchange_options(CURL* easy, curl_slist* headers, std::chrono::milliseconds connect_timeout,
                          char* error_buffer, CurlReceiver on_header, CurlReceiver on_body, void* receiver);

}  // namespace morvu::api

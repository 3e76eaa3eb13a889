// libcurl handles with their owners, and the one set-up every transfer of the program starts from.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

namespace nordvella {

struct CurlEasyCleanup {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct CurlSlistFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct CurlUrlFree {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlPtr = std::unique_ptr<CURL, CurlEasyCleanup>;
using CurlSlistPtr = std::unique_ptr<curl_slist, CurlSlistFree>;
using CurlUrlPtr = std::unique_ptr<CURLU, CurlUrlFree>;

// A new easy handle (libcurl started once per process first), nullptr when libcurl cannot make one. The handle
// never raises signals, writes its failure text into `errbuf` (CURL_ERROR_SIZE bytes, outliving the handle),
// verifies the peer's certificate and name, and trusts `ca_bundle` (a PEM file) or, when empty, the system store.
CurlPtr new_curl_handle(char* errbuf, const std::string& ca_bundle);

}  // namespace nordvella

// The one HTTP request of the server list, over libcurl.
#include <curl/curl.h>

#include <memory>

#include "launcher_web/serverlist/server_list.h"

namespace serverlist {
namespace {

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

struct Body {
  std::string* out;
  CURL* curl;
  bool too_large = false;
  bool reserved = false;
};

size_t Append(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  size_t length = size * count;
  if (body->out->size() + length > kMaxServerListBytes) {
    body->too_large = true;
    return 0;  // ends the transfer: the list is refused before it can fill memory
  }
  if (!body->reserved) {
    // The announced length (when there is one and it is under the cap) is room made once.
    body->reserved = true;
    curl_off_t announced = -1;
    if (curl_easy_getinfo(body->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
        announced > 0 && static_cast<uint64_t>(announced) <= kMaxServerListBytes) {
      body->out->reserve(static_cast<size_t>(announced));
    }
  }
  body->out->append(data, length);
  return length;
}

}  // namespace

int HttpGetBody(const std::string& url, std::string* body) {
  body->clear();
  if (url.empty()) return 0;
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return 0;
  CURL* c = curl.get();
  const bool https = url.rfind("https://", 0) == 0;
  Body sink{body, c};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect may never leave HTTPS for HTTP; a loop ends after 30 hops.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 30L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 30L);
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxServerListBytes));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Append);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status == 0) return 0;  // no HTTP exchange
  if (status != 200) return static_cast<int>(status);
  if (rc != CURLE_OK || sink.too_large) {
    body->clear();
    body->shrink_to_fit();
    return -1;
  }
  return 200;
}

}  // namespace serverlist

// The SenderThread's transport: one libcurl transfer per report, direct (no proxy), the agent text
// as User-Agent and the three session cookies. The answer is read and thrown away.
#include <curl/curl.h>

#include <mutex>

#include "GameLogManager/game_log_manager.h"
#include "platform/text.h"

namespace stagelog {
namespace {

size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

// Session and user ids go into the report as the caller gave them, but a byte that cannot stand in
// a request line (controls, space, non-ASCII) would make libcurl refuse the URL, and a line break in
// a header value would start a header line of its own. Such bytes travel percent-encoded; in cookie
// values ';' too, so an id cannot add a cookie. Ordinary ids pass unchanged.
std::string EncodeUnsafe(const std::string& text, bool cookie) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    if (c <= 0x20 || c >= 0x7F || (cookie && c == ';')) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// The agent is free text; only its control characters could break the header.
std::string HeaderText(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  return text;
}

class CurlSender : public RequestSender {
 public:
  CurlSender() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }

  void Send(const LogRequest& request, const std::u16string& agent,
            const std::function<bool()>& stop) override {
    CURL* easy = curl_easy_init();
    if (easy == nullptr) return;  // the session cannot be opened: the report is dropped
    CURLM* multi = curl_multi_init();
    if (multi == nullptr) {
      curl_easy_cleanup(easy);
      return;
    }
    const std::string url = EncodeUnsafe(platform::Utf16ToUtf8(request.url), false);
    const std::string user_agent = HeaderText(platform::Utf16ToUtf8(agent));
    const std::string cookies = "_MID=" + EncodeUnsafe(platform::Utf16ToUtf8(request.machine_id), true) +
                                "; _OID=" + EncodeUnsafe(platform::Utf16ToUtf8(request.owner_id), true) +
                                "; _SID=" + EncodeUnsafe(platform::Utf16ToUtf8(request.session_id), true);
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_USERAGENT, user_agent.c_str());
    curl_easy_setopt(easy, CURLOPT_COOKIE, cookies.c_str());
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, 10L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Discard);
    // The reload and no-cache flags of the request.
    curl_slist* headers = curl_slist_append(nullptr, "Pragma: no-cache");
    headers = curl_slist_append(headers, "Cache-Control: no-cache");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

    curl_multi_add_handle(multi, easy);
    int running = 1;
    while (running > 0) {
      if (curl_multi_perform(multi, &running) != CURLM_OK) break;
      if (running == 0 || stop()) break;
      curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
    curl_multi_remove_handle(multi, easy);
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }
};

}  // namespace

std::unique_ptr<RequestSender> NewCurlSender() { return std::make_unique<CurlSender>(); }

}  // namespace stagelog

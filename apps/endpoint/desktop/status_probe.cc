#include "apps/endpoint/desktop/status_probe.h"

#include <curl/curl.h>
#include <fmt/format.h>

namespace tarnbeck::desktop {

namespace {

std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

}  // namespace

std::string status_url(std::uint16_t port) {
  return fmt::format("http://127.0.0.1:{}/api/status", port);
}

bool status_request_ok(const std::string& url) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return false;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 3000L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &discard);
  long status = 0;
  const bool ok = curl_easy_perform(curl) == CURLE_OK &&
                  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
                  status >= 200 && status <= 299;
  curl_easy_cleanup(curl);
  return ok;
}

}  // namespace tarnbeck::desktop

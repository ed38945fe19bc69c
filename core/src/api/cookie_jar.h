// COOKIE_JAR: the one cookie store of the process, shared by every HTTP
// client ever built, so that replacing the client keeps the cookies. It is
// curl's cookie engine behind a share handle; it lives in memory only and
// is never saved.
#pragma once

#include <curl/curl.h>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::core::api {

class CookieJar {
 public:
  CookieJar() = default;
  CookieJar(const CookieJar&) = delete;
  CookieJar& operator=(const CookieJar&) = delete;

  // Lets an easy handle store the cookies its responses set and send the
  // matching ones. Creates the jar on first use.
  void attach(CURL* easy);

  // Stores one Set-Cookie line (for example "a=b; Domain=host; Path=/") as
  // a response would. A line the cookie engine refuses is dropped. An
  // already expired line removes the cookie it names.
  void store(std::string_view set_cookie_line);

  // The stored cookies in curl's cookie-file form, one per line (tests).
  std::vector<std::string> lines();

 private:
  CURLSH* share();

  std::once_flag created_;
  CURLSH* share_ = nullptr;
  std::mutex locks_[CURL_LOCK_DATA_LAST];
};

extern CookieJar COOKIE_JAR;

}  // namespace orvel::core::api

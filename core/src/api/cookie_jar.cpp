/*
 * Holds the process's cookies in one curl share handle, created on first use. The lock callbacks
 * map each kind of shared data to its own mutex in locks_. store and lines each build a throwaway
 * easy handle, attach it to the share, and push one line in or read the whole list out.
 */
#include "core/src/api/cookie_jar.h"

#include "core/src/api/curl_engine.h"

namespace orvel::core::api {

CookieJar COOKIE_JAR;

CURLSH* CookieJar::share() {
  std::call_once(created_, [this] {
    ensure_curl_global_init();
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC,
                      +[](CURL*, curl_lock_data data, curl_lock_access, void* self) {
                        // The kind of access is ignored, so shared and exclusive requests both
                        // take the mutex.
                        static_cast<CookieJar*>(self)->locks_[data].lock();
                      });
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data data, void* self) {
      static_cast<CookieJar*>(self)->locks_[data].unlock();
    });
  });
  return share_;
}

void CookieJar::attach(CURL* easy) {
  // Every attached handle uses the same share, so cookies set through one are sent by the others.
  curl_easy_setopt(easy, CURLOPT_SHARE, share());
  // An empty file name switches the cookie engine on without reading a file.
  curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
}

void CookieJar::store(std::string_view set_cookie_line) {
  CURL* easy = curl_easy_init();
  attach(easy);
  // The "Set-Cookie: " prefix makes curl parse the text as a response header line.
  const std::string line = "Set-Cookie: " + std::string(set_cookie_line);
  curl_easy_setopt(easy, CURLOPT_COOKIELIST, line.c_str());
  curl_easy_cleanup(easy);
}

std::vector<std::string> CookieJar::lines() {
  CURL* easy = curl_easy_init();
  attach(easy);
  curl_slist* list = nullptr;
  std::vector<std::string> out;
  // curl hands over its own copy of the list, freed here after copying each line.
  if (curl_easy_getinfo(easy, CURLINFO_COOKIELIST, &list) == CURLE_OK) {
    for (auto* it = list; it; it = it->next) out.emplace_back(it->data);
    curl_slist_free_all(list);
  }
  curl_easy_cleanup(easy);
  return out;
}

}  // namespace orvel::core::api

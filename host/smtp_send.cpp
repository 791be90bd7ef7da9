// SMTP delivery through libcurl.
#include "smtp_send.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

namespace {

constexpr long kConnectTimeoutSec = 10;
constexpr long kTransferTimeoutSec = 60;

struct Reader {
  const std::string* data;
  size_t pos;
};

size_t ReadChunk(char* buffer, size_t size, size_t count, void* user) {
  auto* r = static_cast<Reader*>(user);
  size_t n = std::min(size * count, r->data->size() - r->pos);
  memcpy(buffer, r->data->data() + r->pos, n);
  r->pos += n;
  return n;
}

// Whether the server URL carries a login of its own
// ("smtp://user:password@host", or login options after a ";"). An URL that
// cannot be parsed counts as one: its delivery then needs TLS as well.
bool UrlHasLogin(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return true;
  const unsigned flags = CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME;
  bool login = curl_url_set(u, CURLUPART_URL, url.c_str(), flags) != CURLUE_OK;
  for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS}) {
    if (login) break;
    char* value = nullptr;
    if (curl_url_get(u, part, &value, 0) == CURLUE_OK) login = true;
    curl_free(value);
  }
  curl_url_cleanup(u);
  return login;
}

// The URL's scheme in lower case (for a URL without one, the scheme libcurl
// would guess: "http" mostly); empty when the URL cannot be parsed.
std::string UrlScheme(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return {};
  std::string scheme;
  char* value = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME) ==
          CURLUE_OK &&
      curl_url_get(u, CURLUPART_SCHEME, &value, 0) == CURLUE_OK && value) {
    scheme = value;
    for (char& c : scheme) c = char(tolower(static_cast<unsigned char>(c)));
  }
  curl_free(value);
  curl_url_cleanup(u);
  return scheme;
}

}  // namespace

int SmtpSend(const std::string& url, const std::string& user, const std::string& password,
             const SmtpEnvelope& envelope, const std::string& bytes, std::string* error) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::string dummy;
  if (!error) error = &dummy;
  if (envelope.from.empty() || envelope.to.empty()) {
    *error = "no envelope address";
    return 0;
  }
  // Mail goes to an SMTP server only: another scheme would hand the message
  // and the login to another protocol (an http URL sends the login in clear).
  // The URL itself may carry a password, so only its scheme is told.
  const std::string scheme = UrlScheme(url);
  if (scheme != "smtp" && scheme != "smtps") {
    *error = scheme.empty() ? "the SMTP server URL cannot be read"
                            : "the SMTP server URL has the scheme '" + scheme + "': only smtp and smtps are allowed";
    return 0;
  }
  CURL* curl = curl_easy_init();
  if (!curl) {
    *error = "curl_easy_init failed";
    return 0;
  }
  char curlError[CURL_ERROR_SIZE] = "";
  std::string from = "<" + envelope.from + ">";
  std::string to = "<" + envelope.to + ">";
  curl_slist* rcpt = curl_slist_append(nullptr, to.c_str());
  Reader reader{&bytes, 0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "smtp,smtps");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSec);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, kTransferTimeoutSec);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, curlError);
  curl_easy_setopt(curl, CURLOPT_MAIL_FROM, from.c_str());
  curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, rcpt);
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, ReadChunk);
  curl_easy_setopt(curl, CURLOPT_READDATA, &reader);
  curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(bytes.size()));
  if (!user.empty()) {
    curl_easy_setopt(curl, CURLOPT_USERNAME, user.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, password.c_str());
  }
  // A login goes out only inside TLS, whether the settings name it or the
  // server URL carries it: a server that offers no STARTTLS (or whose offer
  // was stripped on the way) gets no password.
  if (!user.empty() || UrlHasLogin(url))
    curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  CURLcode rc = curl_easy_perform(curl);
  curl_slist_free_all(rcpt);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) {
    *error = curlError[0] ? curlError : curl_easy_strerror(rc);
    return 0;
  }
  return 1;
}

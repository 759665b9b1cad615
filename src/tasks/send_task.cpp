// The result post to the panel, on libcurl.
#include "tasks/send_task.h"

#include <curl/curl.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "logger/logger.h"
#include "tasks/proxy_env.h"
#include "util/c_handle.h"
#include "util/format.h"
#include "util/json_text.h"
#include "util/syserror.h"

namespace tasks {

namespace {

constexpr long kConnectTimeoutSeconds = 30;
constexpr long kMaxRedirects = 9;  // ten requests in all

using CurlPtr = util::CHandle<CURL, curl_easy_cleanup>;
using SlistPtr = util::CHandle<curl_slist, curl_slist_free_all>;
using UrlPtr = util::CHandle<CURLU, curl_url_cleanup>;
using CurlText = util::CHandle<char, curl_free>;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The URL's scheme in lower case, "" when it has none.
std::string schemeOf(std::string_view url) {
  std::string scheme;
  for (size_t i = 0; i < url.size(); ++i) {
    const char c = url[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) {
      scheme += static_cast<char>(c | 0x20);
    } else if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) {
      scheme += c;
    } else if (c == ':' && i > 0) {
      return scheme;
    } else {
      return {};
    }
  }
  return {};
}

// The URL with the password of its user information, if any, as "***".
std::string redacted(std::string_view url) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::string(url);
  const size_t start = sep + 3;
  const size_t end = url.find_first_of("/?#", start);
  const std::string_view authority = url.substr(start, end == std::string_view::npos ? end : end - start);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out.append("***").append(url.substr(start + at));
  return out;
}

// The host and port of `url`; the port is the scheme's default when the URL
// names none. CURLU gives IPv6 literals with their brackets.
std::string hostPortOf(std::string_view url) {
  UrlPtr u(curl_url());
  if (!u) return {};
  const std::string s(url);
  char* host = nullptr;
  char* port = nullptr;
  const bool ok = curl_url_set(u.get(), CURLUPART_URL, s.c_str(), 0) == CURLUE_OK &&
                  curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK &&
                  curl_url_get(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK;
  const CurlText hostText(host), portText(port);
  if (!ok) return {};
  return std::string(host) + ":" + port;
}

// Where the failed attempt went: the address libcurl connected to when it
// reports one, else the host and port of the URL it was fetching last.
std::string peerOf(CURL* c, std::string_view url) {
  char* ip = nullptr;
  long port = 0;
  if (curl_easy_getinfo(c, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip != nullptr && *ip != '\0') {
    curl_easy_getinfo(c, CURLINFO_PRIMARY_PORT, &port);
    std::string s(ip);
    if (s.find(':') != std::string::npos) s = "[" + s + "]";
    return s + ":" + std::to_string(port);
  }
  char* effective = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr) {
    return hostPortOf(effective);
  }
  return hostPortOf(url);
}

std::string hostOf(std::string_view url) {
  const std::string hp = hostPortOf(url);
  const size_t colon = hp.rfind(':');
  return colon == std::string::npos ? hp : hp.substr(0, colon);
}

// Why the exchange failed, in the words the panel's operators know from the
// agent's logs.
std::string causeOf(CURL* c, CURLcode code, const char* errbuf, std::string_view url) {
  switch (code) {
    case CURLE_COULDNT_CONNECT: {
      long osErr = 0;
      curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &osErr);
      const std::string peer = peerOf(c, url);
      if (osErr != 0 && !peer.empty()) {
        return "dial tcp " + peer + ": connect: " + util::errnoText(static_cast<int>(osErr));
      }
      break;
    }
    case CURLE_COULDNT_RESOLVE_HOST:
      return "dial tcp: lookup " + hostOf(url) + ": no such host";
    case CURLE_OPERATION_TIMEDOUT: {
      curl_off_t connected = 0;
      curl_easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connected);
      if (connected == 0) {
        const std::string peer = peerOf(c, url);
        return peer.empty() ? "dial tcp: i/o timeout" : "dial tcp " + peer + ": i/o timeout";
      }
      return "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
    }
    case CURLE_TOO_MANY_REDIRECTS:
      return "stopped after " + std::to_string(kMaxRedirects + 1) + " redirects";
    case CURLE_GOT_NOTHING:
      return "EOF";
    default:
      break;
  }
  if (errbuf[0] != '\0') return errbuf;
  return curl_easy_strerror(code);
}

// The response body is not read: the first bytes of it end the transfer.
size_t stopAtBody(char* /*data*/, size_t /*size*/, size_t /*n*/, void* userdata) {
  *static_cast<bool*>(userdata) = true;
  return 0;
}

// Whether a failed exchange certainly sent nothing the panel could have read.
bool nothingSent(CURL* c, CURLcode code) {
  long redirects = 0;
  curl_easy_getinfo(c, CURLINFO_REDIRECT_COUNT, &redirects);
  if (redirects > 0) return false;  // an earlier request of the chain was answered
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
      return true;
    case CURLE_OPERATION_TIMEDOUT: {
      curl_off_t connected = 0;
      curl_off_t uploaded = 0;
      curl_easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connected);
      curl_easy_getinfo(c, CURLINFO_SIZE_UPLOAD_T, &uploaded);
      return connected == 0 && uploaded == 0;
    }
    default:
      return false;
  }
}

// Posts `body` to `url`; succeeds once the panel has answered, whatever
// its status. `notSent` tells a failure that certainly sent nothing.
util::Status post(const PanelSettings& panel, const std::string& url, const std::string& body, bool& notSent) {
  notSent = false;
  const std::string scheme = schemeOf(url);
  if (scheme != "http" && scheme != "https") {
    return util::Error("unsupported protocol scheme " + util::quote(scheme));
  }

  globalInit();
  CurlPtr c(curl_easy_init());
  if (!c) return util::Error("cannot create an HTTP client");
  SlistPtr headers(curl_slist_append(nullptr, "Content-Type: application/json"));
  if (!headers) return util::Error("cannot create an HTTP client");
  // No "Expect: 100-continue" round trip for larger bodies. Appending keeps
  // the head of the list, and a failed append leaves the list as it was.
  curl_slist_append(headers.get(), "Expect:");
  const std::string token = panel.token ? panel.token->get() : std::string();
  if (!token.empty() && !curl_slist_append(headers.get(), ("Authorization: Bearer " + token).c_str())) {
    return util::Error("cannot create an HTTP client");
  }

  char errbuf[CURL_ERROR_SIZE] = {0};
  bool answered = false;
  CURL* h = c.get();
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(panel.timeout.count()));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!panel.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, panel.caFile.c_str());
  if (!panel.clientCertFile.empty()) {
    curl_easy_setopt(h, CURLOPT_SSLCERT, panel.clientCertFile.c_str());
    curl_easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(h, CURLOPT_SSLKEY, panel.clientKeyFile.c_str());
    curl_easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM");
  }
  // The proxy for the panel URL's scheme; "" turns libcurl's own reading
  // of the environment off. A redirect to the other scheme keeps it.
  const ProxyChoice proxy = proxyFromEnvironment(scheme, [](const char* n) { return std::getenv(n); });
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.proxy.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, proxy.noProxy.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, stopAtBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answered);

  const CURLcode code = curl_easy_perform(h);
  if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && answered)) return {};
  notSent = nothingSent(h, code);
  return util::Error(causeOf(h, code, errbuf, url));
}

}  // namespace

std::string resultBody(std::string_view id, std::string_view status, std::string_view msg) {
  const util::JSONEscapeOptions opts{.shortBackspaceFormFeed = true};
  std::string body;
  body.reserve(48 + id.size() + status.size() + msg.size());
  body.append("{\"task_id\":");
  util::appendJSONString(body, id, opts);
  body.append(",\"status\":");
  util::appendJSONString(body, status, opts);
  body.append(",\"message\":");
  util::appendJSONString(body, msg, opts);
  body.append("}");
  return body;
}

Sent sendTask(const PanelSettings& panel, const std::string& id, const std::string& status,
              const std::string& msg) {
  const std::string url = panel.url + "/agent/result";
  bool notSent = false;
  if (util::Status sent = post(panel, url, resultBody(id, status, msg), notSent); !sent) {
    LOGF("sendTask http error: task_id=%s: %v", id,
         "Post " + util::quote(redacted(url)) + ": " + sent.error().text());
    return notSent ? Sent::kNotSent : Sent::kUnsure;
  }
  LOGF("sendTask done: task_id=%s status=%s", id, status);
  return Sent::kAnswered;
}

}  // namespace tasks

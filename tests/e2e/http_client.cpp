// libcurl requests for the end-to-end suite; one easy handle per request.
#include "http_client.h"

#include <curl/curl.h>

#include <memory>

#include <gtest/gtest.h>

#include "api_contract.h"

namespace e2e {

namespace {

// The three deleters let each unique_ptr free its libcurl object on every return path, including
// the early return in perform when the request fails.
struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

// libcurl write callback: appends each chunk of the answer to the std::string given as
// CURLOPT_WRITEDATA; returning size * n tells libcurl every byte was taken, and any other count
// would end the transfer with an error.
size_t collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// `body` must outlive the handle, since libcurl writes into it during perform.
CurlHandle newHandle(const std::string& url, std::chrono::milliseconds limit, std::string* body) {
  CurlHandle c(curl_easy_init());
  curl_easy_setopt(c.get(), CURLOPT_URL, url.c_str());
  // NOSIGNAL keeps libcurl from using signals for its time-outs, which matters when many test
  // threads send requests at once.
  curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
  // "*" exempts every host from proxy settings in the environment, so loopback requests reach the
  // agent directly.
  curl_easy_setopt(c.get(), CURLOPT_NOPROXY, "*");
  // The limit covers the whole exchange, connecting included.
  curl_easy_setopt(c.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, body);
  return c;
}

// The request path of `url` ("http://host:port/a/b?q" gives "/a/b").
std::string pathOf(const std::string& url) {
  const size_t scheme = url.find("://");
  const size_t slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  if (slash == std::string::npos) return "/";
  // With no '?' or '#', find_first_of gives npos; the length npos - slash overflows to a huge
  // count, which substr clips to the end of the string.
  return url.substr(slash, url.find_first_of("?#", slash) - slash);
}

// `answer.body` is where the handle writes, so the answer is filled in place.
// Every answer is held against docs/openapi.yaml: one that the description
// does not list fails the test that got it.
void perform(CURL* c, const std::string& method, const std::string& url, HttpAnswer& answer) {
  auto start = std::chrono::steady_clock::now();
  CURLcode rc = curl_easy_perform(c);
  answer.elapsed = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  // On a transport error the status stays 0 and the contract check is skipped.
  if (rc != CURLE_OK) {
    answer.error = curl_easy_strerror(rc);
    return;
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
  const char* type = nullptr;
  // The returned text belongs to the handle, so it is copied into the answer before the handle is
  // freed.
  curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type);
  answer.contentType = type ? type : "";
  for (const std::string& problem :
       ApiContract::Get().checkAnswer(method, pathOf(url), answer.status, answer.contentType, answer.body)) {
    ADD_FAILURE() << method << " " << url << " answered " << answer.status << ", not as docs/openapi.yaml says: "
                  << problem;
  }
}

}  // namespace

HttpAnswer httpRequest(const std::string& method, const std::string& url, const std::string& body,
                       std::chrono::milliseconds limit) {
  HttpAnswer answer;
  CurlHandle c = newHandle(url, limit, &answer.body);
  // Declared outside the POST branch so the header list lives until perform.
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  if (method == "GET") {
    curl_easy_setopt(c.get(), CURLOPT_HTTPGET, 1L);
  } else {
    // Any method other than GET, such as DELETE, is sent as a custom request line.
    curl_easy_setopt(c.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (method == "POST") {
    headers.reset(curl_slist_append(nullptr, "Content-Type: application/json"));
    curl_easy_setopt(c.get(), CURLOPT_HTTPHEADER, headers.get());
    // Only POST carries a body. The explicit size means libcurl does not measure the body with
    // strlen.
    curl_easy_setopt(c.get(), CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  perform(c.get(), method, url, answer);
  return answer;
}

HttpAnswer postTask(const std::string& base, const nlohmann::json& task, std::chrono::milliseconds limit) {
  return httpRequest("POST", base + "/task", task.dump(), limit);
}

HttpAnswer uploadOS(const std::string& base, const std::string& osName, const std::string& archivePath,
                    std::chrono::milliseconds limit) {
  HttpAnswer answer;
  CurlHandle c = newHandle(base + "/upload_os", limit, &answer.body);
  std::unique_ptr<curl_mime, MimeDeleter> mime(curl_mime_init(c.get()));
  curl_mimepart* name = curl_mime_addpart(mime.get());
  curl_mime_name(name, "os_name");
  // CURL_ZERO_TERMINATED makes libcurl take the field's length from the terminating zero.
  curl_mime_data(name, osName.c_str(), CURL_ZERO_TERMINATED);
  curl_mimepart* file = curl_mime_addpart(mime.get());
  curl_mime_name(file, "archive");
  // The archive is read from disk during the transfer, not at this call.
  curl_mime_filedata(file, archivePath.c_str());
  curl_easy_setopt(c.get(), CURLOPT_MIMEPOST, mime.get());
  perform(c.get(), "POST", base + "/upload_os", answer);
  return answer;
}

}  // namespace e2e

#include "common/file_transfer.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "platform/fsutil.h"
#include "platform/log.h"

namespace vb {
namespace {

std::mutex settings_mu;
TransferSettings settings_value;

// libcurl, loaded on the first transfer rather than linked: most daemons
// never transfer a file, and the library with the dozen it maps (GnuTLS,
// Kerberos, LDAP, SSH, IDN) takes about 3.7 MiB of a daemon's resident pages.
// The version 4 interface has been the library's since 2006.
constexpr const char *kCurlLibrary = "libcurl.so.4";

struct CurlApi {
  CURLcode (*global_init)(long);
  CURL *(*easy_init)();
  void (*easy_cleanup)(CURL *);
  CURLcode (*easy_setopt)(CURL *, CURLoption, ...);
  CURLcode (*easy_perform)(CURL *);
  CURLcode (*easy_getinfo)(CURL *, CURLINFO, ...);
  const char *(*easy_strerror)(CURLcode);
  curl_mime *(*mime_init)(CURL *);
  void (*mime_free)(curl_mime *);
  curl_mimepart *(*mime_addpart)(curl_mime *);
  CURLcode (*mime_name)(curl_mimepart *, const char *);
  CURLcode (*mime_filedata)(curl_mimepart *, const char *);
  CURLcode (*mime_filename)(curl_mimepart *, const char *);
};

// Points f at the library's function "curl_<name>"; false when it has none.
template <class F>
bool bind(void *lib, const char *name, F &f, std::string &missing) {
  missing = std::string("curl_") + name;
  f = reinterpret_cast<F>(dlsym(lib, missing.c_str()));
  return f != nullptr;
}

// The library with its global state set up (every feature, TLS included),
// loaded once and kept for the process; nullptr, after one ERR line, when
// it cannot be loaded.
const CurlApi *curl() {
  static std::once_flag once;
  static CurlApi api;
  static bool loaded = false;
  std::call_once(once, [] {
    void *lib = dlopen(kCurlLibrary, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char *why = dlerror();
      EMS_LOG(LOG_ERR, "file transfers unavailable: %s", why != nullptr ? why : kCurlLibrary);
      return;
    }
    std::string missing;  // the first function not found
#define VB_CURL_BIND(f) bind(lib, #f, api.f, missing)
    const bool all = VB_CURL_BIND(global_init) && VB_CURL_BIND(easy_init) && VB_CURL_BIND(easy_cleanup) &&
                     VB_CURL_BIND(easy_setopt) && VB_CURL_BIND(easy_perform) && VB_CURL_BIND(easy_getinfo) &&
                     VB_CURL_BIND(easy_strerror) && VB_CURL_BIND(mime_init) && VB_CURL_BIND(mime_free) &&
                     VB_CURL_BIND(mime_addpart) && VB_CURL_BIND(mime_name) && VB_CURL_BIND(mime_filedata) &&
                     VB_CURL_BIND(mime_filename);
#undef VB_CURL_BIND
    if (!all) {
      EMS_LOG(LOG_ERR, "file transfers unavailable: %s has no %s", kCurlLibrary, missing.c_str());
      return;
    }
    if (api.global_init(CURL_GLOBAL_ALL) != CURLE_OK) {
      EMS_LOG(LOG_ERR, "file transfers unavailable: %s does not start", kCurlLibrary);
      return;
    }
    loaded = true;
  });
  return loaded ? &api : nullptr;
}

struct EasyCleanup {
  void operator()(CURL *h) const { curl()->easy_cleanup(h); }
};
using Easy = std::unique_ptr<CURL, EasyCleanup>;

struct MimeFree {
  void operator()(curl_mime *m) const { curl()->mime_free(m); }
};
using Mime = std::unique_ptr<curl_mime, MimeFree>;

struct FileClose {
  void operator()(std::FILE *f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileClose>;

// The download's target, created or truncated; under /tmp without
// following a link planted there.
std::FILE *open_for_download(const char *path) {
  if (!in_tmp(path)) return std::fopen(path, "wb");
  const int fd = open_nofollow(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return nullptr;
  std::FILE *f = ::fdopen(fd, "wb");
  if (f == nullptr) ::close(fd);
  return f;
}

// An empty handle when the library is missing or cannot make one.
Easy new_handle() {
  const CurlApi *api = curl();
  return Easy(api != nullptr ? api->easy_init() : nullptr);
}

// The schemes a transfer may use, for the request and for every redirect:
// a URL handed over by a peer must never read a local file (file://) or
// speak another protocol the library knows (dict, gopher, ldap, smb, ...).
constexpr const char *kTransferSchemes = "http,https,ftp,ftps";

// What every transfer gets: the network schemes only, no signals (transfers
// run on many threads), the connect timeout, the stall abort and the total
// limit.
void set_limits(const CurlApi *api, CURL *h) {
  const TransferSettings s = transfer_settings();
  api->easy_setopt(h, CURLOPT_PROTOCOLS_STR, kTransferSchemes);
  api->easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, kTransferSchemes);
  api->easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  api->easy_setopt(h, CURLOPT_CONNECTTIMEOUT, s.connect_timeout_s);
  api->easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, s.low_speed_limit);
  api->easy_setopt(h, CURLOPT_LOW_SPEED_TIME, s.low_speed_time_s);
  api->easy_setopt(h, CURLOPT_TIMEOUT, s.total_timeout_s);
}

void set_tls_checks(const CurlApi *api, CURL *h) {
  const bool verify = transfer_settings().tls_verify != 0;
  api->easy_setopt(h, CURLOPT_SSL_VERIFYPEER, verify ? 1L : 0L);
  api->easy_setopt(h, CURLOPT_SSL_VERIFYHOST, verify ? 2L : 0L);
}

size_t discard_body(char *, size_t size, size_t nmemb, void *) { return size * nmemb; }

bool is_ftp(const char *scheme) { return scheme != nullptr && strncasecmp(scheme, "ftp", 3) == 0; }

}  // namespace

bool transfer_url_allowed(const char *url) {
  if (url == nullptr) return false;
  const char *sep = std::strstr(url, "://");
  if (sep == nullptr) return true;  // the library guesses, within the allowed schemes
  const std::string scheme(url, static_cast<size_t>(sep - url));
  for (const char *ok : {"http", "https", "ftp", "ftps"})
    if (strcasecmp(scheme.c_str(), ok) == 0) return true;
  EMS_LOG(LOG_ERR, "transfer refused: scheme \"%s\" is not http, https, ftp or ftps: %s", scheme.c_str(),
          url_for_log(url).c_str());
  return false;
}

std::string url_for_log(const char *url) {
  if (url == nullptr) return {};
  std::string u = url;
  const size_t scheme = u.find("://");
  if (scheme == std::string::npos) return u;
  const size_t start = scheme + 3;
  const size_t end = u.find_first_of("/?#", start);
  const size_t at = u.rfind('@', end == std::string::npos ? std::string::npos : end);
  if (at == std::string::npos || at < start) return u;
  const size_t colon = u.find(':', start);
  if (colon == std::string::npos || colon > at) return u;
  return u.replace(colon + 1, at - colon - 1, "***");
}

namespace {

// The library's verbose protocol trace on standard error, in its own
// format ("* " notes, "> " sent and "< " received headers), with the value
// of an Authorization header replaced by "***".
int trace_to_stderr(CURL *, curl_infotype type, char *data, size_t size, void *) {
  const char *mark = nullptr;
  if (type == CURLINFO_TEXT) mark = "* ";
  if (type == CURLINFO_HEADER_OUT) mark = "> ";
  if (type == CURLINFO_HEADER_IN) mark = "< ";
  if (mark == nullptr) return 0;
  std::string text(data, size);
  for (size_t line = 0; line < text.size();) {
    size_t end = text.find('\n', line);
    if (end == std::string::npos) end = text.size();
    std::string one = text.substr(line, end - line);
    if (!one.empty() && one.back() == '\r') one.pop_back();
    for (const char *secret : {"authorization:", "proxy-authorization:"}) {
      const size_t n = std::strlen(secret);
      if (strncasecmp(one.c_str(), secret, n) == 0) {
        one = one.substr(0, n) + " ***";
        break;
      }
    }
    if (!one.empty()) std::fprintf(stderr, "%s%s\n", mark, one.c_str());
    line = end + 1;
  }
  return 0;
}

// Carries the caller's classic progress function through the library's
// current progress interface.
int progress_trampoline(void *clientp, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
  const auto callback = reinterpret_cast<download_callback_t>(clientp);
  const int r = callback(nullptr, static_cast<double>(dltotal), static_cast<double>(dlnow),
                         static_cast<double>(ultotal), static_cast<double>(ulnow));
  return r == 0 ? 0 : 1;
}

}  // namespace

TransferSettings transfer_settings() {
  std::lock_guard lock(settings_mu);
  return settings_value;
}

void set_transfer_settings(const TransferSettings &settings) {
  std::lock_guard lock(settings_mu);
  settings_value = settings;
}

}  // namespace vb

int ftp_upload_file(const char *ftp_url, const char *userpwd, const char *local_file) {
  struct stat st{};
  if (local_file == nullptr || stat(local_file, &st) != 0) {
    std::printf("Couldn't open '%s': %s\n", local_file != nullptr ? local_file : "(null)", std::strerror(errno));
    return 1;
  }
  vb::Easy h = vb::new_handle();
  if (!h || !vb::transfer_url_allowed(ftp_url)) return -1;
  EMS_LOG(LOG_INFO, "ftp_url:%s", vb::url_for_log(ftp_url).c_str());
  EMS_LOG(LOG_INFO, "local_file:%s", local_file);
  vb::File in(std::fopen(local_file, "rb"));
  if (!in) {
    std::printf("Couldn't open '%s': %s\n", local_file, std::strerror(errno));
    return 1;
  }
  const vb::CurlApi *api = vb::curl();  // loaded: it made the handle
  CURL *c = h.get();
  api->easy_setopt(c, CURLOPT_URL, ftp_url);
  if (userpwd != nullptr) api->easy_setopt(c, CURLOPT_USERPWD, userpwd);
  api->easy_setopt(c, CURLOPT_UPLOAD, 1L);
  api->easy_setopt(c, CURLOPT_READDATA, in.get());
  api->easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(st.st_size));
  api->easy_setopt(c, CURLOPT_WRITEFUNCTION, vb::discard_body);
  vb::set_limits(api, c);
  const CURLcode res = api->easy_perform(c);
  if (res != CURLE_OK) {
    std::fprintf(stderr, "curl_easy_perform() failed: %s\n", api->easy_strerror(res));
    return -1;
  }
  return 0;
}

int http_post_upload_file(const char *http_url, const char *url_file_name, const char *file, const char *username,
                          const char *userpwd) {
  vb::Easy h = vb::new_handle();
  if (!h || file == nullptr || !vb::transfer_url_allowed(http_url)) return -1;
  const vb::CurlApi *api = vb::curl();  // loaded: it made the handle
  CURL *c = h.get();
  api->easy_setopt(c, CURLOPT_URL, http_url);
  api->easy_setopt(c, CURLOPT_POST, 1L);
  vb::set_tls_checks(api, c);
  char credentials[256];
  if (username != nullptr && userpwd != nullptr) {
    std::snprintf(credentials, sizeof credentials, "%s:%s", username, userpwd);
    api->easy_setopt(c, CURLOPT_USERPWD, credentials);
    api->easy_setopt(c, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_ANY));
  }
  vb::Mime form(api->mime_init(c));
  if (!form) return -1;
  curl_mimepart *part = api->mime_addpart(form.get());
  api->mime_name(part, "file");
  api->mime_filedata(part, file);
  api->mime_filename(part, url_file_name);
  api->easy_setopt(c, CURLOPT_MIMEPOST, form.get());
  api->easy_setopt(c, CURLOPT_WRITEFUNCTION, vb::discard_body);
  vb::set_limits(api, c);
  const CURLcode res = api->easy_perform(c);
  if (res != CURLE_OK) {
    EMS_LOG(LOG_ERR, "curl_easy_perform() failed: %s\n", api->easy_strerror(res));
    return -1;
  }
  long status = 0;
  api->easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 400) {
    EMS_LOG(LOG_ERR, "http upload failed, status %ld:%s", status, vb::url_for_log(http_url).c_str());
    return -1;
  }
  return 0;
}

int http_post_download_file(const char *url, const char *save_path, const char *file_name,
                            download_callback_t callback) {
  char path[256];
  const int n = std::snprintf(path, sizeof path, "%s/%s", save_path != nullptr ? save_path : "",
                              file_name != nullptr ? file_name : "");
  vb::Easy h = vb::new_handle();
  if (!h || url == nullptr) {
    EMS_LOG(LOG_ERR, "curl_easy_init failed");
    return -1;
  }
  // Refused before the target is touched.
  if (!vb::transfer_url_allowed(url)) return CURLE_UNSUPPORTED_PROTOCOL;
  // A longer path is refused rather than cut, which would write elsewhere.
  vb::File out(n >= 0 && static_cast<size_t>(n) < sizeof path ? vb::open_for_download(path) : nullptr);
  if (!out) {
    EMS_LOG(LOG_ERR, "fopen file failed:%s\n", path);
    return -1;
  }
  const vb::CurlApi *api = vb::curl();  // loaded: it made the handle
  CURL *c = h.get();
  api->easy_setopt(c, CURLOPT_URL, url);
  api->easy_setopt(c, CURLOPT_WRITEDATA, out.get());
  api->easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  api->easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  vb::set_tls_checks(api, c);
  api->easy_setopt(c, CURLOPT_VERBOSE, 1L);
  api->easy_setopt(c, CURLOPT_DEBUGFUNCTION, vb::trace_to_stderr);
  if (callback != nullptr) {
    api->easy_setopt(c, CURLOPT_XFERINFOFUNCTION, vb::progress_trampoline);
    api->easy_setopt(c, CURLOPT_XFERINFODATA, reinterpret_cast<void *>(callback));
  }
  vb::set_limits(api, c);
  const CURLcode res = api->easy_perform(c);
  int result = 0;
  if (res != CURLE_OK) {
    result = static_cast<int>(res);
    EMS_LOG(LOG_ERR, "download file failed:%s, %d", api->easy_strerror(res), result);
  } else {
    // An FTP transfer that completed is done (its last reply is 226, not
    // an HTTP status); an HTTP one only with 200. The scheme is the one
    // the transfer ended on, after any redirect.
    const char *scheme = nullptr;
    api->easy_getinfo(c, CURLINFO_SCHEME, &scheme);
    long status = 0;
    api->easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    result = vb::is_ftp(scheme) || status == 200 ? 0 : static_cast<int>(status);
  }
  if (result != 0) EMS_LOG(LOG_ERR, "download file failed:%s", api->easy_strerror(res));
  std::fflush(out.get());
  return result;
}

// Blocking file transfers over libcurl: an FTP upload, an HTTP multipart
// upload and an HTTP download. Each call runs one whole transfer on the
// caller's thread and returns a result code; nothing is retried.
//
// The library is loaded and its global state set up once for the process,
// at the first transfer, and never torn down (a process that cannot load it
// logs that once at ERR, and every transfer fails as one whose handle cannot
// be created); after that the three calls share nothing, so they may run at
// the same time on different threads.
//
// Every transfer has a connect timeout, aborts when it stalls (its speed
// stays below a low-speed limit for a while) and, when set, ends at a total
// limit; the values come from transfer_settings().
//
// A download is written to its target file as the body arrives and the file
// stays in place whatever the result (it is not written atomically): after a
// failure it holds what was received. Callers check the result first.
#pragma once

#include <string>

namespace vb {

// How the transfers run; the process settings set it at start-up.
struct TransferSettings {
  // 1: the HTTP transfers verify the server's certificate chain and that it
  // matches the host name; 0: both checks off.
  int tls_verify = 1;
  // Seconds allowed for making the connection (TCP, TLS and the FTP
  // greeting).
  long connect_timeout_s = 30;
  // A transfer whose speed stays below low_speed_limit bytes per second for
  // low_speed_time_s seconds is aborted as stalled.
  long low_speed_limit = 1;
  long low_speed_time_s = 120;
  // Seconds a whole transfer may take; 0: no limit.
  long total_timeout_s = 14400;
};

// A copy of the current settings; safe from any thread.
TransferSettings transfer_settings();
// Replaces the settings for the transfers that start afterwards.
void set_transfer_settings(const TransferSettings &settings);

// Whether a transfer may use the URL: its scheme is http, https, ftp or
// ftps (any case), or it names none (the library then guesses one, within
// the same four). Any other scheme (file, dict, gopher, ...) is logged at
// ERR as "transfer refused: scheme \"<scheme>\" is not http, https, ftp or
// ftps: <url>" and refused; so is NULL, silently. The transfers below ask
// it before anything else, and the library holds every request and every
// redirect to the same four schemes.
bool transfer_url_allowed(const char *url);

// The URL as the logs show it: the password of its user part replaced by
// "***". "" for NULL.
std::string url_for_log(const char *url);

}  // namespace vb

// Progress function of a download: user pointer (always NULL), expected
// download size, bytes downloaded so far, expected upload size, bytes
// uploaded so far. A result other than 0 aborts the transfer.
typedef int (*download_callback_t)(void *clientp, double dltotal, double dlnow, double ultotal, double ulnow);

// Uploads local_file to ftp_url (the URL names the target file) with the
// credentials userpwd ("user:password"). 0 uploaded; 1 when the local file
// cannot be examined or opened, after printing "Couldn't open '%s': %s\n" on
// standard output (the server is not contacted); -1 when the handle cannot be
// created or the transfer fails, in the latter case after printing
// "curl_easy_perform() failed: %s\n" on standard error. Logs "ftp_url:%s"
// (a password inside the URL replaced by "***") and "local_file:%s" at INFO
// before the transfer; the credentials are never logged.
int ftp_upload_file(const char *ftp_url, const char *userpwd, const char *local_file);

// One HTTP POST of a multipart form with the single part "file": the content
// of the local file `file`, announced as url_file_name. With both username
// and userpwd non-NULL it authenticates as "username:userpwd" (at most 255
// characters) by any method the server offers; otherwise no credentials. The
// response body is discarded. 0 when the server answered with a status below
// 400; -1 when the handle cannot be created or the transfer fails (log
// "curl_easy_perform() failed: %s\n" at ERR) or the server answered with a
// status of 400 or above (log "http upload failed, status %ld:%s" at ERR with
// the status and the URL).
int http_post_upload_file(const char *http_url, const char *url_file_name, const char *file, const char *username,
                          const char *userpwd);

// Downloads url with a GET (HTTP redirects followed, within the four
// schemes; an FTP URL is fetched the same way) into the file
// "save_path/file_name", created or truncated (in the program's /tmp
// without following a link: a link planted there fails the open, as in
// every writer of that folder). 0 on HTTP status 200; the
// status itself for any other status; the library's error code (positive)
// when the transfer failed; -1 when the handle cannot be created (log
// "curl_easy_init failed") or the file cannot be opened for writing or its
// path exceeds 255 characters (log "fopen file failed:%s\n");
// CURLE_UNSUPPORTED_PROTOCOL for a URL transfer_url_allowed refuses, the
// target left untouched, and for a redirect to another scheme. A completed
// FTP download gives 0. On a failed
// transfer it logs "download file failed:%s, %d" (error text, code); after
// any non-zero result of the transfer itself "download file failed:%s" with
// the library's error text (its text for success after a status other than
// 200). All logs at ERR. With a callback, it is the progress function. The
// library's verbose protocol trace goes to standard error, the value of an
// Authorization header in it replaced by "***".
int http_post_download_file(const char *url, const char *save_path, const char *file_name,
                            download_callback_t callback);

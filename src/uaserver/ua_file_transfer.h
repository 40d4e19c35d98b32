// Files moved through the System methods "Download" (client to controller)
// and "Upload" (controller to client), and how a target is judged.
//
// The target is "<path>/<name>" (path "" means "/app"; the given path
// replaces the default whole), the name and the path at most 255 bytes, the
// target at most 511. It is judged on its real place: its folder, resolved
// with realpath, must lie in one of the configured directories, and its
// last component is never a link or anything but a regular file. Targets
// matching a protected pattern (private keys, the account file) are refused
// both ways. A refused target is answered as a failed transfer with
// EACCES and its system text; nothing is read or written. An empty name
// answers EINVAL and "Error:File name missing".
//
// A download replaces the file atomically (a crash leaves the old or the
// new file), keeping an existing file's mode; a new file gets 0644 before
// the process mask. Every transfer that passes the judgement is recorded
// as event 70213 (value 2 a download, 1 an upload, the target's text).
// While admin has the factory password a download whose target's resolved
// place lies in "/app/config" is refused BadUserAccessDenied with its
// status text (ua_refused_on_factory_password of ua_methods.h), before
// anything is judged or written; other downloads and uploads go on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/ua_types.h"

namespace vb::uaserver {

struct file_transfer_settings_t {
  // Directories files may be moved in and out of (as the program sees
  // them, before the root prefix).
  std::vector<std::string> dirs{"/app"};
  // Protected targets: a pattern with a '/' is matched (fnmatch, '*' stays
  // inside one component) against the real path, one without against the
  // file name.
  std::vector<std::string> refused{"/app/cert/*key*.pem", "*.key", "/app/config/ua_accounts.json"};
};

file_transfer_settings_t file_transfer_settings();
void set_file_transfer_settings(file_transfer_settings_t s);

struct file_transfer_result {
  int16_t error_code = 0;  // 0 or the system error number
  std::string error_str;   // the translated completion text or the system text
  vb::ByteString content;  // what an upload read
};

// The whole file at real when it is a regular file, opened without
// following a link and without waiting for a writer (a FIFO is refused
// before anything is read): 0, or the error number (EACCES for a link or
// anything but a regular file).
int read_regular_file(const std::string &real, vb::ByteString &out);

// A target of a write judged on its real place (see confine_write_target).
struct confined_target {
  std::string folder;        // its real folder
  std::string real;          // folder + "/" + the last component
  bool make_folder = false;  // the folder does not exist yet (one level)
};
// Judges path (absolute, as the program sees it, before the root prefix)
// as the target of a write below one of dirs: its folder resolved with
// realpath, or the folder's own folder when the folder does not exist yet
// (it is then to be made, one level), must lie below one of dirs (also
// resolved); the last component must not be a link or anything but a
// regular file, nor match a protected pattern of the transfer settings.
// Nothing is touched; a refusal is logged as "<what> of <path> refused".
std::optional<confined_target> confine_write_target(const std::string &path, const std::vector<std::string> &dirs,
                                                    const char *what);

// The work of the two methods; both always answer (the outcome is in the
// result).
file_transfer_result file_download(const std::string &name, const std::string &path, const vb::ByteString &file);
file_transfer_result file_upload(const std::string &name, const std::string &path);

}  // namespace vb::uaserver

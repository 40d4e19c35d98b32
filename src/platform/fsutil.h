// File-system helpers every writer of the program uses: whole-file
// replacement that a crash can never leave half written, parent folders,
// and opening files in shared folders (/tmp) without following planted links.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace vb {

// Owns a file descriptor and closes it when it goes out of scope.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd &&o) noexcept : fd_(o.release()) {}
  UniqueFd &operator=(UniqueFd &&o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd &) = delete;
  UniqueFd &operator=(const UniqueFd &) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1);

 private:
  int fd_;
};

struct WriteOptions {
  mode_t new_mode = 0644;  // mode of a new file, before the process mask
  bool secret = false;     // a new file holding a secret is created 0600
  mode_t dir_mode = 0755;  // mode of missing parent folders, before the mask
  bool create_dirs = true;
};

// Replaces path with exactly len bytes of data. The bytes go to a uniquely
// named temporary file in the same folder (".<name>.tmp-XXXXXX", which no
// "*.json" or "*.lua" pattern matches), are fsync'd and renamed over the
// target, and the folder is fsync'd. Writers of one file are serialised by a
// lock on the companion file ".<name>.lock"; leftover temporaries of earlier,
// interrupted writes are removed first. An existing target keeps its mode and
// owner. Outside the program's /tmp a symlinked target has its link target
// replaced; under /tmp the link itself is replaced and never followed. A FIFO
// target is written into, never truncated or renamed.
// Returns 0, or -1 with errno set.
int atomic_write_file(const std::string &path, const void *data, std::size_t len,
                      const WriteOptions &opt = {});

// The same, with the bytes written by fill(fd) (0 on success, else -1 with
// errno set) into the temporary file, or into a FIFO target.
using FillFn = std::function<int(int fd)>;
int atomic_write_file_with(const std::string &path, const FillFn &fill, const WriteOptions &opt = {});

// Creates every missing parent folder of path with mode (before the mask).
// 0 or -1.
int make_parent_dirs(const std::string &path, mode_t mode);

// True when path is dir or lies below it (textual, no resolution).
bool path_is_under(const std::string &path, const std::string &dir);

// True when path lies in the program's /tmp (vb_path("/tmp")).
bool in_tmp(const std::string &path);
// True when name is one plain component of a path, to be used inside a
// folder of the program: not empty, not "." or "..", no "/".
bool is_plain_file_name(std::string_view name);

// open(2) with O_NOFOLLOW and O_CLOEXEC added; O_TRUNC is dropped when the
// target is a FIFO. For files the program creates or truncates under /tmp.
int open_nofollow(const char *path, int flags, mode_t mode = 0644);

// Writes all bytes, retrying short writes and EINTR. 0 or -1.
int write_all(int fd, const void *data, std::size_t len);

// Appends len bytes (one whole record, such as a line) to path under an
// exclusive flock held for that one write, for a reader outside the program
// that locks the file as well. The file is opened without following a link
// and created with mode (before the mask), its missing folders with 0755;
// with narrow, a file that exists already is given mode too. 0; -1 when it
// cannot be opened, -2 when the lock or the write failed (errno set).
int append_locked(const std::string &path, const void *data, std::size_t len, mode_t mode, bool narrow = false);

}  // namespace vb

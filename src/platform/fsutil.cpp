/*
 * Writes files through POSIX calls so that a crash or a second writer cannot mix old and new
 * content. atomic_write_file wraps a buffer in a fill function and passes it to
 * atomic_write_file_with, which settles the target, takes the lock, fills a temporary, syncs it
 * and renames it. Those steps depend on their order: the lock comes before the look at the old
 * file, and the sync before the rename. append_locked is the separate path for adding records in
 * place. Failures travel back as return codes with errno, so clean-up steps save and restore
 * errno.
 */
#include "platform/fsutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>

#include "platform/root.h"

namespace vb {

namespace {

// Splits on text alone: "/etc/a.json" gives "/etc", "/a" gives "/", and "a" gives ".".
std::string dir_of(const std::string &path) {
  auto pos = path.rfind('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

// A path ending in "/" gives an empty name, which atomic_write_file_with refuses with EISDIR.
std::string base_of(const std::string &path) {
  auto pos = path.rfind('/');
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

// Where the bytes of path really go: a symlink outside /tmp is followed to
// its final target (which need not exist yet).
std::string resolve_target(const std::string &path) {
  std::string cur = path;
  // The hop limit ends a loop of links; the empty result with ELOOP then makes the caller fail.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    // A name that does not exist ends the walk as well, so a dangling link yields the place where
    // the file is to be created.
    if (lstat(cur.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return cur;
    char buf[PATH_MAX];
    // readlink adds no terminator, so one byte of the buffer is kept for it.
    ssize_t n = readlink(cur.c_str(), buf, sizeof buf - 1);
    if (n <= 0) return cur;
    buf[n] = '\0';
    // A relative link counts from the folder of the link itself: "/a/b" pointing to "c" becomes
    // "/a/c".
    cur = (buf[0] == '/') ? std::string(buf) : dir_of(cur) + "/" + buf;
  }
  errno = ELOOP;
  return {};
}

void remove_leftovers(const std::string &dir, const std::string &prefix) {
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent *e = readdir(d)) {
    const char *n = e->d_name;
    // The 6 is the length random_suffix returns and must change with it. The caller holds the
    // file's lock here, so a match cannot be the temporary of another writer that honours the
    // lock.
    if (std::strncmp(n, prefix.c_str(), prefix.size()) == 0 && std::strlen(n) == prefix.size() + 6) {
      unlinkat(dirfd(d), n, 0);
    }
  }
  closedir(d);
}

int write_fifo(const std::string &path, const FillFn &fill) {
  // With O_NONBLOCK, opening a FIFO that has no reader fails at once instead of waiting while the
  // caller holds the lock.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return -1;
  return fill(fd.get());
}

std::string random_suffix() {
  static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // On the heap, made by the threads that write files: every thread's
  // static TLS is set up when it starts, so a generator held there would
  // take its 2.5 KB in each thread of the process.
  thread_local std::unique_ptr<std::mt19937_64> rng;
  if (!rng) rng = std::make_unique<std::mt19937_64>(std::random_device{}() ^ static_cast<uint64_t>(getpid()));
  std::string s(6, 'x');
  // sizeof counts the terminating NUL, so 1 is taken off to keep it out of the suffix.
  for (char &c : s) c = alphabet[(*rng)() % (sizeof alphabet - 1)];
  return s;
}

}  // namespace

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

bool path_is_under(const std::string &path, const std::string &dir) {
  if (dir.empty()) return false;
  // Trailing slashes go first, so "/tmp//" compares as "/tmp".
  std::string d = dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  if (path == d) return true;
  // The root needs its own test: the general one below would want a second slash at path[1].
  if (d == "/") return !path.empty() && path[0] == '/';
  // The slash after the prefix is what keeps "/tmpfile" from counting as below "/tmp".
  return path.size() > d.size() && path.compare(0, d.size(), d) == 0 && path[d.size()] == '/';
}

bool in_tmp(const std::string &path) { return path_is_under(path, vb_path("/tmp")); }

bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

int write_all(int fd, const void *data, std::size_t len) {
  const char *p = static_cast<const char *>(data);
  while (len > 0) {
    ssize_t n = ::write(fd, p, len);
    if (n < 0) {
      // Interrupted before any byte went out, so the same range is tried again; a short write
      // instead moves p and len on.
      if (errno == EINTR) continue;
      return -1;
    }
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return 0;
}

int append_locked(const std::string &path, const void *data, std::size_t len, mode_t mode, bool narrow) {
  const int flags = O_WRONLY | O_APPEND | O_CREAT;
  int fd = open_nofollow(path.c_str(), flags, mode);
  // Folders are made only after a first open has failed, so the usual append costs no mkdir calls.
  if (fd < 0 && make_parent_dirs(path, 0755) == 0) fd = open_nofollow(path.c_str(), flags, mode);
  if (fd < 0) return -1;
  UniqueFd guard(fd);
  // The mode given to open affects only a file it creates, and the process mask cuts it; fchmod
  // sets it exactly on old and new files.
  if (narrow) fchmod(fd, mode);
  if (flock(fd, LOCK_EX) != 0) return -2;
  const int rc = write_all(fd, data, len);
  // The unlock may change errno, so the value left by the write is put back for the caller.
  const int saved = errno;
  flock(fd, LOCK_UN);
  errno = saved;
  return rc == 0 ? 0 : -2;
}

int make_parent_dirs(const std::string &path, mode_t mode) {
  std::string dir = dir_of(path);
  if (dir == "/" || dir == ".") return 0;
  // Starts at 1 to skip a leading slash. For "/a/b/c.txt" the folder is "/a/b", and mkdir runs on
  // "/a" at pos 2 and "/a/b" at pos 4.
  for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos == dir.size() || dir[pos] == '/') {
      std::string part = dir.substr(0, pos);
      // EEXIST is no failure, which also covers another process making the same folder meanwhile.
      if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return -1;
    }
  }
  return 0;
}

int open_nofollow(const char *path, int flags, mode_t mode) {
  if (flags & O_TRUNC) {
    struct stat st {};
    if (lstat(path, &st) == 0 && S_ISFIFO(st.st_mode)) flags &= ~O_TRUNC;
  }
  return ::open(path, flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

int atomic_write_file(const std::string &path, const void *data, std::size_t len, const WriteOptions &opt) {
  if (data == nullptr && len > 0) {
    errno = EINVAL;
    return -1;
  }
  return atomic_write_file_with(path, [&](int fd) { return write_all(fd, data, len); }, opt);
}

int atomic_write_file_with(const std::string &path_in, const FillFn &fill, const WriteOptions &opt) {
  if (path_in.empty() || !fill) {
    errno = EINVAL;
    return -1;
  }
  const bool tmp = in_tmp(path_in);
  std::string path = tmp ? path_in : resolve_target(path_in);
  if (path.empty()) return -1;

  const std::string dir = dir_of(path);
  const std::string base = base_of(path);
  if (base.empty()) {
    errno = EISDIR;
    return -1;
  }
  if (opt.create_dirs && make_parent_dirs(path, opt.dir_mode) != 0) return -1;

  // One writer of this file at a time, across threads and processes.
  const std::string lock_path = dir + "/." + base + ".lock";
  // The lock file stays on disk after the write: if it were removed, a later writer could lock a
  // new file of that name while an earlier one still held the old. Closing the descriptor on any
  // return drops the lock.
  UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock.valid()) return -1;
  while (flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return -1;
  }

  struct stat old {};
  // Looked up only once the lock is held, so it shows what the previous writer left.
  const bool exists = lstat(path.c_str(), &old) == 0;
  if (exists && S_ISFIFO(old.st_mode)) return write_fifo(path, fill);
  if (exists && S_ISDIR(old.st_mode)) {
    errno = EISDIR;
    return -1;
  }

  const std::string prefix = "." + base + ".tmp-";
  remove_leftovers(dir, prefix);

  const mode_t create_mode = opt.secret ? 0600 : opt.new_mode;
  std::string tmp_path;
  UniqueFd fd;
  for (int tries = 0; tries < 100 && !fd.valid(); ++tries) {
    tmp_path = dir + "/" + prefix + random_suffix();
    // O_EXCL turns a taken name into EEXIST, which leads to another suffix; other errors end the
    // write.
    fd.reset(::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, create_mode));
    if (!fd.valid() && errno != EEXIST) return -1;
  }
  if (!fd.valid()) return -1;

  auto fail = [&] {
    int e = errno;
    ::unlink(tmp_path.c_str());
    errno = e;
    return -1;
  };

  if (exists && S_ISREG(old.st_mode)) {
    // Keep what the file was: its mode, and its owner where we may.
    if (fchmod(fd.get(), old.st_mode & 07777) != 0) return fail();
    // EPERM is accepted because an unprivileged process may not give files away; the new file then
    // keeps the writer's own ids.
    if ((old.st_uid != geteuid() || old.st_gid != getegid()) && fchown(fd.get(), old.st_uid, old.st_gid) != 0 &&
        errno != EPERM) {
      return fail();
    }
  }
  if (fill(fd.get()) != 0) return fail();
  // The data must be on disk before the rename, or a crash could leave the target name on
  // incomplete content.
  if (fsync(fd.get()) != 0) return fail();
  // Closed by hand to see a late write error; release() keeps fd from closing the same number
  // again.
  if (::close(fd.release()) != 0) return fail();
  if (::rename(tmp_path.c_str(), path.c_str()) != 0) return fail();

  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Makes the rename itself durable. Its result is not reported, as the target has already been
  // replaced.
  if (dfd.valid()) fsync(dfd.get());
  return 0;
}

}  // namespace vb

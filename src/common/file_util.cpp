#include "common/file_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/fsutil.h"
#include "platform/root.h"
#include "platform/utils.h"

extern char **environ;

namespace {

struct FileCloser {
  void operator()(FILE *f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

struct DirCloser {
  void operator()(DIR *d) const { closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// Like perror(): "<what>: <system error text>" on standard error.
void print_errno(const char *what) {
  const int e = errno;
  std::fprintf(stderr, "%s: %s\n", what, std::strerror(e));
}

int octal_digit(char c) { return (c >= '0' && c <= '7') ? c - '0' : -1; }

// A field of the mount table with its escapes ("\040", "\011", "\012",
// "\134") turned back into the bytes they stand for.
std::string decode_mtab_field(const std::string &field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const int a = octal_digit(field[i + 1]);
      const int b = octal_digit(field[i + 2]);
      const int c = octal_digit(field[i + 3]);
      if (a >= 0 && b >= 0 && c >= 0) {
        out.push_back(static_cast<char>((a << 6) | (b << 3) | c));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

// The first two white-space separated fields of a mount-table line.
bool mtab_fields(const char *line, std::string &source, std::string &target) {
  auto is_sep = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  const char *p = line;
  std::string *fields[2] = {&source, &target};
  for (std::string *f : fields) {
    while (*p != '\0' && is_sep(*p)) ++p;
    const char *start = p;
    while (*p != '\0' && !is_sep(*p)) ++p;
    if (p == start) return false;
    *f = decode_mtab_field(std::string(start, p));
  }
  return true;
}

}  // namespace

UA_ByteString loadFile(const char *path) {
  if (path == nullptr) return {};
  FilePtr f(std::fopen(path, "rb"));
  if (!f) {
    errno = 0;
    return {};
  }
  struct stat st {};
  if (fstat(fileno(f.get()), &st) != 0 || st.st_size < 0) return {};
  const auto size = static_cast<std::size_t>(st.st_size);
  std::vector<uint8_t> bytes;
  try {
    bytes.resize(size);
  } catch (const std::bad_alloc &) {
    return {};
  }
  if (size > 0 && std::fread(bytes.data(), 1, size, f.get()) != size) return {};
  return UA_ByteString(std::move(bytes));
}

int write_file_data_safe(const char *file_path, const char *data, int data_len) {
  if (file_path == nullptr || *file_path == '\0' || data_len < 0 || (data == nullptr && data_len > 0)) {
    errno = EINVAL;
    return -1;
  }
  vb::WriteOptions opt;
  opt.new_mode = 0666;
  opt.dir_mode = 0777;
  opt.create_dirs = true;
  if (vb::atomic_write_file(file_path, data, static_cast<std::size_t>(data_len), opt) != 0) return -1;
  return data_len;
}

int copy_file(const char *src_filename, const char *dst_filename) {
  if (src_filename == nullptr || dst_filename == nullptr) {
    errno = EINVAL;
    print_errno(src_filename == nullptr ? "无法打开源文件" : "无法创建或打开目标文件");
    return -1;
  }
  FilePtr src(std::fopen(src_filename, "rb"));
  if (!src) {
    print_errno("无法打开源文件");
    return -1;
  }
  // The destination is replaced whole: a reader never sees half a copy.
  const auto fill = [&](int fd) {
    char buf[1024];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, src.get())) > 0)
      if (vb::write_all(fd, buf, n) != 0) return -1;
    if (std::ferror(src.get())) {
      errno = EIO;
      return -1;
    }
    return 0;
  };
  vb::WriteOptions opt;
  opt.new_mode = 0666;
  opt.create_dirs = false;
  if (vb::atomic_write_file_with(dst_filename, fill, opt) != 0) {
    print_errno("无法创建或打开目标文件");
    return -1;
  }
  return 0;
}

int get_file_md5(const char *filename, char *result) {
  if (filename == nullptr || result == nullptr) return 1;
  const int rc = vb::md5_hex_file(filename, result);
  if (rc == -1) print_errno("Error opening file");
  return rc == 0 ? 0 : 1;
}

int cal_md5(char *str, char *out) {
  if (str == nullptr || out == nullptr) return 1;
  return vb::md5_hex_bytes(str, std::strlen(str), out) ? 0 : 1;
}

char *cal_file_md5(const char *f_name) {
  char *out = static_cast<char *>(std::calloc(33, 1));
  if (out == nullptr) return nullptr;
  if (f_name == nullptr) return out;
  std::unique_ptr<char, decltype(&std::free)> text(read_file_data(f_name), &std::free);
  if (text && !vb::md5_hex_bytes(text.get(), std::strlen(text.get()), out)) out[0] = '\0';
  return out;
}

int is_mounted(const char *path) {
  if (path == nullptr) return -1;
  const std::string mtab = vb_path("/etc/mtab");
  FilePtr f(std::fopen(mtab.c_str(), "r"));
  if (!f) {
    print_errno("fopen");
    return -1;
  }
  char *line = nullptr;
  std::size_t cap = 0;
  int result = -1;
  std::string source, target;
  while (getline(&line, &cap, f.get()) >= 0) {
    if (!mtab_fields(line, source, target)) continue;
    if (target == path && source.compare(0, 5, "/dev/") == 0) {
      result = 0;
      break;
    }
  }
  std::free(line);
  return result;
}

int file_is_open(const char *file_name) {
  if (file_name == nullptr) return -1;
  const std::string proc = vb_path("/proc");
  DirPtr procdir(opendir(proc.c_str()));
  if (!procdir) {
    print_errno("opendir /proc");
    return -1;
  }
  while (dirent *pe = readdir(procdir.get())) {
    if (!std::isdigit(static_cast<unsigned char>(pe->d_name[0]))) continue;
    if (pe->d_type != DT_DIR && pe->d_type != DT_UNKNOWN) continue;
    const std::string fd_dir = proc + "/" + pe->d_name + "/fd";
    DirPtr fds(opendir(fd_dir.c_str()));
    if (!fds) continue;
    while (dirent *fe = readdir(fds.get())) {
      if (fe->d_name[0] == '.') continue;
      const std::string link = fd_dir + "/" + fe->d_name;
      char target[4096];
      const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      if (std::strstr(target, file_name) != nullptr) return 1;
    }
  }
  return 0;
}

int dev_is_open(char *dev) { return file_is_open(dev); }

int getCommandReturn(char *command, char *distchar, int size) {
  if (command == nullptr || distchar == nullptr || size < 2) {
    std::fprintf(stderr, "getCommandReturn: bad arguments\n");
    return 1;
  }
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) {
    std::printf("Failed to execute command\n");
    return 1;
  }
  FilePtr out(fdopen(pipefd[0], "r"));
  if (!out) {
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    std::printf("Failed to execute command\n");
    return 1;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Both pipe ends are close-on-exec; dup2 gives the child a plain stdout.
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDOUT_FILENO);
  char sh[] = "/bin/sh";
  char dash_c[] = "-c";
  char *argv[] = {sh, dash_c, command, nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, sh, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipefd[1]);
  if (rc != 0) {
    std::printf("Failed to execute command\n");
    return 1;
  }

  while (std::fgets(distchar, size, out.get()) != nullptr) std::printf("%s", distchar);
  std::fflush(stdout);
  out.reset();
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return 0;
}

size_t local_strlcpy(char *dest, const char *src, size_t dest_size) {
  if (dest == nullptr || src == nullptr || dest_size == 0) return 0;
  const size_t len = std::strlen(src);
  const size_t n = len < dest_size ? len : dest_size - 1;
  std::memcpy(dest, src, n);
  dest[n] = '\0';
  return len;
}

namespace vb {

size_t utf8_strlcpy(char *dest, const char *src, size_t dest_size) {
  if (dest == nullptr || src == nullptr || dest_size == 0) return 0;
  const size_t len = std::strlen(src);
  size_t n = len < dest_size ? len : dest_size - 1;
  if (n < len) {
    // Step back over continuation bytes (10xxxxxx) to the start of the
    // character that does not fit whole.
    while (n > 0 && (static_cast<unsigned char>(src[n]) & 0xC0) == 0x80) --n;
  }
  std::memcpy(dest, src, n);
  dest[n] = '\0';
  return len;
}

void utf8_cut(std::string &text, size_t max) {
  if (text.size() <= max) return;
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  text.resize(n);
}

}  // namespace vb

void str_to_lower_case(char *str) {
  if (str == nullptr) return;
  for (char *p = str; *p != '\0'; ++p)
    if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
}

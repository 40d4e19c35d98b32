#include "platform/shell.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/clock.h"
#include "platform/fsutil.h"
#include "platform/log.h"

namespace vb {

std::string shell_quote(std::string_view arg) {
  std::string out;
  out.reserve(arg.size() + 2);
  out += '\'';
  for (const char c : arg) {
    if (c == '\'')
      out += "'\\''";  // close the quotes, an escaped quote, open them again
    else
      out += c;
  }
  out += '\'';
  return out;
}

int spawn_argv(const std::vector<std::string> &argv, const spawn_options &opt, pid_t *pid) {
  if (argv.empty() || pid == nullptr) return EINVAL;
  std::vector<char *> args;
  args.reserve(argv.size() + 1);
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  if (posix_spawn_file_actions_init(&fa) != 0) return ENOMEM;
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&fa);
    return ENOMEM;
  }
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (opt.out_fd >= 0)
    posix_spawn_file_actions_adddup2(&fa, opt.out_fd, STDOUT_FILENO);
  else
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (opt.err_fd >= 0)
    posix_spawn_file_actions_adddup2(&fa, opt.err_fd, STDERR_FILENO);
  else
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (opt.own_group) {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);
  const int rc = ::posix_spawnp(pid, args[0], &fa, &attr, args.data(), opt.envp != nullptr ? opt.envp : environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return rc;
}

int run_argv(const std::vector<std::string> &argv) {
  pid_t pid = -1;
  if (spawn_argv(argv, {}, &pid) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

argv_output run_argv_output(const std::vector<std::string> &argv, int64_t limit_ms, std::size_t max_out) {
  argv_output r;
  if (argv.empty()) return r;
  const char *program = argv[0].c_str();
  int fds[2] = {-1, -1};
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    EMS_LOG(LOG_ERR, "%s cannot be run: no pipe (%s)", program, std::strerror(errno));
    return r;
  }
  UniqueFd rd(fds[0]), wr(fds[1]);
  spawn_options opt;
  opt.out_fd = wr.get();
  pid_t pid = -1;
  const int rc = spawn_argv(argv, opt, &pid);
  wr.reset();
  if (rc != 0) {
    EMS_LOG(LOG_ERR, "%s cannot be run: %s", program, std::strerror(rc));
    return r;
  }

  const uint64_t deadline = clock().mono_ms() + static_cast<uint64_t>(limit_ms);
  bool late = false;
  while (rd.valid()) {
    const uint64_t now = clock().mono_ms();
    if (now >= deadline) {
      late = true;
      break;
    }
    pollfd p{rd.get(), POLLIN, 0};
    const auto slice = clock().wait_slice(static_cast<int64_t>(deadline - now));
    const int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(1, slice.count())));
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    char buf[4096];
    const ssize_t got = ::read(rd.get(), buf, sizeof buf);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) {
      rd.reset();
      break;
    }
    if (r.out.size() < max_out)
      r.out.append(buf, std::min<std::size_t>(static_cast<std::size_t>(got), max_out - r.out.size()));
  }
  if (late) {
    ::kill(pid, SIGKILL);
    EMS_LOG(LOG_ERR, "%s did not end within %lld ms: stopped", program, static_cast<long long>(limit_ms));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!late) {
    r.ran = true;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return r;
}

}  // namespace vb

#include "support/cmd_server.h"

#include "platform/cmd_client.h"
#include "platform/fsutil.h"

#include <cjson/cJSON.h>
#include <poll.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace vb::test {

namespace {

constexpr const char *kPython = "/usr/bin/python3";  // Debian's, with python3-paho-mqtt
constexpr int kReadyTimeoutMs = 30'000;  // a bound on a hang: python and its MQTT client start slowly on a loaded machine

// Reads the child's standard output until a line "ready", EOF or the time limit.
bool wait_ready(int fd) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadyTimeoutMs);
  std::string out;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[256];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    out.append(buf, static_cast<size_t>(n));
    if (out.find("ready\n") != std::string::npos) return true;
  }
}

}  // namespace

CommandServer::CommandServer(int broker_port, CommandServerOptions opts) {
  std::vector<std::string> args = {kPython, std::string(VB_SOURCE_DIR) + "/tests/peers/cmd_server.py",
                                   "--host", "127.0.0.1", "--port", std::to_string(broker_port)};
  if (!opts.script.empty()) {
    char tmpl[] = "/tmp/vbcmdsvr-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    const std::string script = dir_ + "/script.json";
    std::ofstream(script, std::ios::binary) << opts.script;
    args.insert(args.end(), {"--script", script});
  }
  if (!opts.record_file.empty()) args.insert(args.end(), {"--record", opts.record_file});
  for (const auto &p : opts.run_prefixes) args.insert(args.end(), {"--run-prefix", p});
  if (!opts.run_root.empty()) args.insert(args.end(), {"--root", opts.run_root});

  std::vector<char *> argv;  // made before fork: the child only calls async-signal-safe functions
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int pipefd[2];
  if (pipe(pipefd) != 0) return;
  vb::UniqueFd rd(pipefd[0]);
  {
    vb::UniqueFd wr(pipefd[1]);
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the test (it would hold ctest's pipes)
      dup2(wr.get(), 1);
      close(rd.get());
      close(wr.get());
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  if (pid_ < 0) return;
  ready_ = wait_ready(rd.get());
  // Later output has nowhere to go; the server only prints "ready".
}

void CommandServer::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int st = 0;
  for (int i = 0; i < 300; ++i) {  // up to 3 s for an orderly stop
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    usleep(10'000);
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, &st, 0);
  pid_ = -1;
}

CommandClient::CommandClient(const CommandServerOptions &opts, const char *client_id) {
  if (!broker_.start()) return;
  server_.emplace(broker_.port(), opts);
  ready_ = server_->ready() && cmd_client_init(client_id) == 0;
}

CommandClient::~CommandClient() { cmd_client_shutdown(); }

std::vector<std::string> recorded_commands(const std::string &record_file) {
  std::ifstream in(record_file);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    cJSON *req = cJSON_Parse(line.c_str());
    const char *cmd = cJSON_GetStringValue(cJSON_GetArrayItem(cJSON_GetObjectItem(req, "argv"), 2));
    out.push_back(cmd != nullptr ? cmd : "bad request: " + line);
    cJSON_Delete(req);
  }
  return out;
}

CommandServer::~CommandServer() {
  stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

}  // namespace vb::test

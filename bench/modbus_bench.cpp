// The Modbus library's transaction rate and cost, against its own server:
// - TCP on loopback, this library's client and libmodbus's, each a program
//   of its own built from one source (modbus_rate_client.cpp), taking turns
//   for the same time; printed as a ratio;
// - one RTU transaction over a pseudo-terminal: the CPU column is the
//   client's CPU time per transaction.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "modbus/modbus.h"

namespace {

using vb::modbus::ContextPtr;
using vb::modbus::MappingPtr;

constexpr double kRateSeconds = 2.0;  // per client, in kRounds turns
constexpr int kRounds = 4;

// The library's server on a descriptor: answers until stopped, one client
// after another when fd is a listener.
class Server {
 public:
  Server(modbus_t *ctx, int fd, bool listening) : ctx_(ctx), image_(modbus_mapping_new(0, 0, 100, 0)) {
    thread_ = std::jthread([this, fd, listening](std::stop_token stop) { serve(stop, fd, listening); });
  }

 private:
  void serve(std::stop_token stop, int fd, bool listening) {
    uint8_t req[MODBUS_MAX_ADU_LENGTH];
    int client = listening ? -1 : fd;
    while (!stop.stop_requested()) {
      pollfd p{client >= 0 ? client : fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      if (client < 0) {
        int l = fd;
        client = modbus_tcp_accept(ctx_, &l);
        continue;
      }
      modbus_set_socket(ctx_, client);
      const int n = modbus_receive(ctx_, req);
      if (n < 0) {
        if (listening) close(client);
        client = -1;
        if (!listening) return;
        continue;
      }
      if (n > 0) modbus_reply(ctx_, req, n, image_.get());
    }
    if (listening && client >= 0) close(client);
  }

  modbus_t *ctx_;
  MappingPtr image_;
  std::jthread thread_;
};

// A loopback TCP server of the library on a free port.
struct TcpServer {
  ContextPtr ctx{modbus_new_tcp("127.0.0.1", 0)};
  int listener = modbus_tcp_listen(ctx.get(), 4);
  int port = port_of(listener);
  std::unique_ptr<Server> server = std::make_unique<Server>(ctx.get(), listener, true);

  ~TcpServer() {
    server.reset();
    modbus_set_socket(ctx.get(), -1);
    close(listener);
  }
  static int port_of(int s) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
  }
};

ContextPtr tcp_client(int port) {
  ContextPtr c(modbus_new_tcp("127.0.0.1", port));
  modbus_connect(c.get());
  modbus_set_slave(c.get(), 1);
  return c;
}

// Requests per second of a client program (modbus_rate_client.cpp), or 0.
double client_rate(const char *program_path, int port, double seconds) {
  std::string program = program_path, port_text = std::to_string(port), time_text = std::to_string(seconds);
  char *argv[] = {program.data(), port_text.data(), time_text.data(), nullptr};
  int out[2];
  if (pipe(out) != 0) return 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string text;
  char buf[128];
  ssize_t n;
  while (rc == 0 && (n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  if (rc == 0) waitpid(pid, nullptr, 0);
  return atof(text.c_str());
}

// The benchmark loop: one read of ten registers per iteration.
void read_ten_registers(benchmark::State &state, modbus_t *c) {
  uint16_t regs[10];
  for (auto _ : state) {
    if (modbus_read_registers(c, 0, 10, regs) != 10) {
      state.SkipWithError("read failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ModbusTcpReadRegisters(benchmark::State &state) {
  TcpServer srv;
  ContextPtr c = tcp_client(srv.port);
  read_ten_registers(state, c.get());
}
BENCHMARK(BM_ModbusTcpReadRegisters)->UseRealTime();

// This library's client beside libmodbus's on the same server, taking
// turns so that both see the same load; the ratio is ours over theirs.
void BM_ModbusTcpRateAgainstLibmodbus(benchmark::State &state) {
#ifndef VB_LIBMODBUS_CLIENT
  state.SkipWithError("libmodbus is not installed");
  return;
#else
  TcpServer srv;
  for (auto _ : state) {
    double ours = 0, theirs = 0;
    for (int round = 0; round < kRounds; ++round) {
      ours += client_rate(VB_RATE_CLIENT, srv.port, kRateSeconds / kRounds) / kRounds;
      theirs += client_rate(VB_LIBMODBUS_CLIENT, srv.port, kRateSeconds / kRounds) / kRounds;
    }
    state.counters["ours_rps"] = ours;
    state.counters["libmodbus_rps"] = theirs;
    state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
    printf("modbus tcp read of 10 registers: this library %.0f req/s, libmodbus %.0f req/s, ratio %.2f\n", ours,
           theirs, theirs > 0 ? ours / theirs : 0.0);
  }
#endif
}
BENCHMARK(BM_ModbusTcpRateAgainstLibmodbus)->Iterations(1)->Unit(benchmark::kSecond);

// One RTU transaction (read ten registers) over a pseudo-terminal, the
// library's server answering on the master side.
void BM_ModbusRtuTransaction(benchmark::State &state) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  char name[128] = {};
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0) {
    state.SkipWithError("no pseudo-terminal");
    return;
  }
  ContextPtr client(modbus_new_rtu(name, 115200, 'N', 8, 1));
  modbus_set_slave(client.get(), 1);
  if (modbus_connect(client.get()) != 0) {
    state.SkipWithError("cannot open the pseudo-terminal");
    close(master);
    return;
  }
  ContextPtr server_ctx(modbus_new_rtu("/dev/null", 115200, 'N', 8, 1));
  modbus_set_slave(server_ctx.get(), 1);
  {
    Server server(server_ctx.get(), master, false);
    read_ten_registers(state, client.get());
  }
  modbus_set_socket(server_ctx.get(), -1);
  close(master);
}
BENCHMARK(BM_ModbusRtuTransaction);

}  // namespace

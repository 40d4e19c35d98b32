// The OPC UA server's read rate and memory, the stack's test server beside
// node-opcua's (tests/peers/ua_peer_server.js), both with the same 20,000
// Double variables ns=1;s=Bench.<i> and taking turns:
// - the resident memory of the server once it is up, and once every client
//   has read every variable once;
// - Value attributes read per second by K client processes on the stack's
//   own client (opcua_read_client.cpp), each sending Reads of 1,000 nodes
//   back to back, with the CPU use of server and clients beside it so that
//   one can see which side ran out.
// A plain program: each figure comes from one run of whole processes.
//
//   opcua_read_bench [--seconds S] [--clients K]
//
// S (default 5, or VB_UA_BENCH_SECONDS) is the time each server is read
// for, K (default 4, or VB_UA_BENCH_CLIENTS) the number of clients. Exit 1
// on an error (a server that does not start, a client that fails or reads
// a wrong value); a target missed is only reported.
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "opcua_bench_util.h"

namespace {

using namespace vb_bench;

constexpr int kVariables = 20000;
const std::string kVariablesText = std::to_string(kVariables);

struct Result {
  long rss_up_kib = 0, rss_read_kib = 0;
  double rate = 0;        // variables read per second, all clients
  double server_cpu = 0;  // share of one core while read
  double client_cpu = 0;  // the same, per client on average
};

// One server from start to stop: memory, then the read rate of the clients.
Result measure(const char *name, std::vector<std::string> server_args, int clients, double seconds) {
  ErrorLog log;
  Result r;
  try {
    Child server(std::move(server_args), log.fd);
    const std::string url = listening_url(server, name);
    r.rss_up_kib = rss_kib(server.pid());

    // The clients spread their windows over the variables; each reads every
    // variable once before it says READY.
    std::vector<std::unique_ptr<Child>> readers;
    char seconds_text[32];
    snprintf(seconds_text, sizeof seconds_text, "%.3f", seconds);
    for (int c = 0; c < clients; ++c)
      readers.push_back(std::make_unique<Child>(
          std::vector<std::string>{VB_UA_READ_CLIENT, url, kVariablesText,
                                   std::to_string(c * (kVariables / clients)), seconds_text},
          -1));
    for (auto &c : readers)
      if (c->read_line(after(120), "a client") != "READY")
        throw std::runtime_error("a client is not ready");
    r.rss_read_kib = rss_kib(server.pid());

    const double cpu_start = cpu_seconds(server.pid());
    const auto start = Clock::now();
    for (auto &c : readers) c->write_line("GO");
    double client_cpu = 0;
    for (auto &c : readers) {
      const std::string line = c->read_line(after(seconds + 60), "a client");
      long read = 0;
      double elapsed = 0, cpu = 0;
      if (sscanf(line.c_str(), "%ld %lf %lf", &read, &elapsed, &cpu) != 3 || elapsed <= 0)
        throw std::runtime_error("a client said " + line);
      r.rate += static_cast<double>(read) / elapsed;
      client_cpu += cpu / elapsed;
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    r.server_cpu = (cpu_seconds(server.pid()) - cpu_start) / wall;
    r.client_cpu = client_cpu / clients;
    for (auto &c : readers)
      if (c->stop(0) != 0) throw std::runtime_error("a client failed");
    server.stop(SIGTERM);
  } catch (const std::exception &) {
    log.show(name);
    throw;
  }
  return r;
}

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

void print(const char *name, const Result &r) {
  printf("  %-10s %10.0f variables/s  (server CPU %3.0f%%, each client %3.0f%%)  "
         "VmRSS %6.1f MiB up, %6.1f MiB after a full read\n",
         name, r.rate, 100 * r.server_cpu, 100 * r.client_cpu, mib(r.rss_up_kib), mib(r.rss_read_kib));
}

}  // namespace

int main(int argc, char **argv) {
  ReadOptions opts;
  if (!read_options(argc, argv, opts)) return 2;
  const double seconds = opts.seconds;
  const int clients = opts.clients;
  signal(SIGPIPE, SIG_IGN);
  Result stack, node;
  try {
    stack = measure("stack",
                    {VB_UA_BENCH_SERVER, "--port", "0", "--bench", kVariablesText, "--anonymous", "on"},
                    clients, seconds);
    node = measure("node-opcua",
                   {"node", VB_SOURCE_DIR "/tests/peers/ua_peer_server.js", "--port", "0", "--bench",
                    kVariablesText, "--anonymous", "on"},
                   clients, seconds);
  } catch (const std::exception &e) {
    fprintf(stderr, "opcua_read_bench: %s\n", e.what());
    return 1;
  }
  const double rate_ratio = node.rate > 0 ? stack.rate / node.rate : 0;
  const double up_ratio = static_cast<double>(stack.rss_up_kib) / static_cast<double>(node.rss_up_kib);
  const double read_ratio = static_cast<double>(stack.rss_read_kib) / static_cast<double>(node.rss_read_kib);
  const double memory_ratio = std::max(up_ratio, read_ratio);  // the worse of the two
  printf("opcua read of 1000 Value attributes of %d variables, %d clients, %.1f s per server:\n", kVariables,
         clients, seconds);
  print("stack", stack);
  print("node-opcua", node);
  printf("  stack/node-opcua: read rate %.2f, VmRSS %.3f up, %.3f after a full read\n", rate_ratio, up_ratio,
         read_ratio);
  printf("target: read rate >= 5x node-opcua, memory <= 1/10 of node-opcua: "
         "read rate %.2fx %s, memory 1/%.1f %s\n",
         rate_ratio, rate_ratio >= 5 ? "met" : "NOT met", memory_ratio > 0 ? 1 / memory_ratio : 0.0,
         memory_ratio <= 0.1 ? "met" : "NOT met");
  return 0;
}

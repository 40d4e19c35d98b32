// Data change notifications per second that one node-opcua client gets from
// the OPC UA server, the stack's test server beside node-opcua's
// (tests/peers/ua_peer_server.js), taking turns. Each server has 10,000
// Double variables ns=1;s=Bench.<i> that all change once a second (--tick
// 1000); the client (tests/peers/ua_notify_counter.js) monitors every one of
// them in one subscription (publishing 1000 ms, sampling 250 ms, queue 1) and
// counts the changes after the initial values for S seconds. With neither
// side behind that is 10,000 a second from either server; the CPU use of
// server and client in the counted time shows which side ran out.
// A plain program: each figure comes from one run of whole processes.
//
//   opcua_notify_bench [--seconds S]
//
// S (default 8, or VB_UA_BENCH_SECONDS) is the time counted per server.
// Exit 1 on an error (a server that does not start, a client that fails).
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "opcua_bench_util.h"

namespace {

using namespace vb_bench;

constexpr int kItems = 10000;
const std::string kItemsText = std::to_string(kItems);

struct Result {
  double rate = 0;        // notifications per second
  double server_cpu = 0;  // share of one core while counted
  double client_cpu = 0;  // the same, for the client
};

// CPU time of server and client at one moment.
struct Sample {
  Clock::time_point at;
  double server = 0, client = 0;
};

// One server from start to stop, and one client counting its notifications.
Result measure(const char *name, std::vector<std::string> server_args, double seconds) {
  ErrorLog log, client_log;
  Result r;
  try {
    Child server(std::move(server_args), log.fd);
    const std::string url = listening_url(server, name);
    char seconds_text[32];
    snprintf(seconds_text, sizeof seconds_text, "%.3f", seconds);
    Child client({"node", VB_SOURCE_DIR "/tests/peers/ua_notify_counter.js", "--url", url, "--items", kItemsText,
                  "--seconds", seconds_text},
                 client_log.fd);

    // The client counts from a moment of its own; the CPU times are taken
    // every 100 ms so that those of the counted span can be picked out
    // once it has answered (right at the end of it).
    std::vector<Sample> samples;
    const auto deadline = after(seconds + 180);
    std::string line;
    for (;;) {
      samples.push_back({Clock::now(), cpu_seconds(server.pid()), cpu_seconds(client.pid())});
      if (client.poll_line(line, std::min(deadline, after(0.1)), "the client")) break;
      if (Clock::now() >= deadline) throw std::runtime_error("no answer from the client in time");
    }
    const Sample end{Clock::now(), cpu_seconds(server.pid()), cpu_seconds(client.pid())};
    long count = 0;
    double counted = 0;
    if (sscanf(line.c_str(), "NOTIFICATIONS %ld %lf", &count, &counted) != 2 || counted <= 0)
      throw std::runtime_error("the client said " + line);
    r.rate = static_cast<double>(count) / counted;

    // The last sample taken before the count began.
    const auto begun = end.at - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(counted));
    Sample start = samples.front();
    for (const Sample &s : samples)
      if (s.at <= begun) start = s;
    const double wall = std::chrono::duration<double>(end.at - start.at).count();
    r.server_cpu = (end.server - start.server) / wall;
    r.client_cpu = (end.client - start.client) / wall;
    if (client.stop(0) != 0) throw std::runtime_error("the client failed");
    server.stop(SIGTERM);
  } catch (const std::exception &) {
    log.show(name);
    client_log.show("the client");
    throw;
  }
  return r;
}

void print(const char *name, const Result &r) {
  printf("  %-10s %8.0f notifications/s  (server CPU %3.0f%%, client CPU %3.0f%%)\n", name, r.rate,
         100 * r.server_cpu, 100 * r.client_cpu);
}

}  // namespace

int main(int argc, char **argv) {
  const double seconds = number_setting(argc, argv, "--seconds", "VB_UA_BENCH_SECONDS", 8);
  if (seconds <= 0) {
    fprintf(stderr, "usage: %s [--seconds S]\n", argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  Result stack, node;
  try {
    stack = measure("stack",
                    {VB_UA_BENCH_SERVER, "--port", "0", "--bench", kItemsText, "--tick", "1000", "--anonymous", "on"},
                    seconds);
    node = measure("node-opcua",
                   {"node", VB_SOURCE_DIR "/tests/peers/ua_peer_server.js", "--port", "0", "--bench", kItemsText,
                    "--tick", "1000"},
                   seconds);
  } catch (const std::exception &e) {
    fprintf(stderr, "opcua_notify_bench: %s\n", e.what());
    return 1;
  }
  printf("opcua notifications to one node-opcua client, %d items changing once a second "
         "(publishing 1000 ms, sampling 250 ms, queue 1), %.1f s per server:\n",
         kItems, seconds);
  print("stack", stack);
  print("node-opcua", node);
  printf("  stack/node-opcua: %.2f\n", node.rate > 0 ? stack.rate / node.rate : 0.0);
  printf("expected: %d/s from either server when neither server nor client falls behind; a rate below it "
         "with the client's CPU near 100%% means the client is the limit, with the server's, the server\n",
         kItems);
  return 0;
}

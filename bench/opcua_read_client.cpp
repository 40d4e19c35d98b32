// A client of the OPC UA read benchmark (opcua_read_bench.cpp), one process
// each, on the stack's own client: logs in anonymously, reads every
// variable once, says READY and waits for a line on its standard input, then
// sends Reads of 1,000 Value attributes back to back for a number of
// seconds, the window rolling over ns=1;s=Bench.<i> (i < VARIABLES) from
// FIRST on. Every answer is checked (Bench.<i> = i + 0.5), so a server that
// answers wrong cannot look fast. At the end it prints one line:
//
//   <variables read> <seconds> <CPU seconds of this process>
//
//   opcua_read_client URL VARIABLES FIRST SECONDS
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <numeric>
#include <string>
#include <vector>

#include "opcua/ua_client.h"

using namespace vb::ua;

namespace {

constexpr int kWindow = 1000;

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Window {
  int first = 0;
  std::vector<ReadValueId> nodes;
};

// Empty when the answer is right, else what is wrong with it.
std::string check(const Window &w, int variables, const std::vector<DataValue> &values) {
  if (values.size() != w.nodes.size())
    return std::to_string(values.size()) + " values for " + std::to_string(w.nodes.size()) + " nodes";
  for (std::size_t k = 0; k < values.size(); ++k) {
    const int i = static_cast<int>((static_cast<long>(w.first) + static_cast<long>(k)) % variables);
    const DataValue &v = values[k];
    if (v.status && !v.status->is_good()) return "Bench." + std::to_string(i) + ": " + status_text(*v.status);
    const std::vector<double> *d = v.value ? v.value->values<double>() : nullptr;
    if (d == nullptr || d->size() != 1 || (*d)[0] != i + 0.5)
      return "Bench." + std::to_string(i) + " is not " + std::to_string(i + 0.5);
  }
  return {};
}

// One Read of the window, checked; false (said on stderr) when it failed.
bool read_window(Client &client, const Window &w, int variables, std::vector<DataValue> &values) {
  const StatusCode s = client.read(w.nodes, values);
  if (s != status::Good) {
    fprintf(stderr, "opcua_read_client: read: %s\n", status_text(s).c_str());
    return false;
  }
  if (std::string bad = check(w, variables, values); !bad.empty()) {
    fprintf(stderr, "opcua_read_client: wrong answer: %s\n", bad.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: %s URL VARIABLES FIRST SECONDS\n", argv[0]);
    return 2;
  }
  const std::string url = argv[1];
  const int variables = atoi(argv[2]);
  const int first = atoi(argv[3]);
  const auto length = std::chrono::duration<double>(atof(argv[4]));
  if (variables < kWindow || first < 0) {
    fprintf(stderr, "opcua_read_client: needs at least %d variables\n", kWindow);
    return 2;
  }

  // Every window the roll passes through, built once.
  std::vector<Window> windows(static_cast<std::size_t>(variables / std::gcd(variables, kWindow)));
  for (std::size_t n = 0; n < windows.size(); ++n) {
    Window &w = windows[n];
    w.first = static_cast<int>((first + static_cast<long>(n) * kWindow) % variables);
    w.nodes.resize(kWindow);
    for (int k = 0; k < kWindow; ++k)
      w.nodes[static_cast<std::size_t>(k)].node_id =
          NodeId::string(1, "Bench." + std::to_string((w.first + k) % variables));
  }

  Client client;
  const StatusCode s = client.connect(url);
  if (s != status::Good) {
    fprintf(stderr, "opcua_read_client: connect %s: %s\n", url.c_str(), status_text(s).c_str());
    return 1;
  }
  std::vector<DataValue> values;
  for (const Window &w : windows)
    if (!read_window(client, w, variables, values)) return 1;
  printf("READY\n");
  fflush(stdout);
  std::string go;
  if (!std::getline(std::cin, go)) return 1;

  const double cpu_start = cpu_seconds();
  long read = 0;
  std::size_t next = 0;
  const auto start = std::chrono::steady_clock::now();
  auto now = start;
  while (now - start < length) {
    const Window &w = windows[next];
    next = (next + 1) % windows.size();
    if (!read_window(client, w, variables, values)) return 1;
    read += kWindow;
    now = std::chrono::steady_clock::now();
  }
  printf("%ld %.4f %.4f\n", read, std::chrono::duration<double>(now - start).count(),
         cpu_seconds() - cpu_start);
  fflush(stdout);
  client.disconnect();
  return 0;
}

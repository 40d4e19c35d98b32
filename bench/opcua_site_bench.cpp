// The device address space of a large site: the generated site of
// bench/scale_site.py (60 Modbus TCP channels of four devices, 17,760 tags)
// loaded into the tag database with every tag published in a loopback
// server, as the start-up builds it:
// - the heap the address space takes per published tag: the site loaded
//   once without and once with the server (each in a process of its own,
//   glibc's heap in use before and after the load), the difference over
//   the tags (the reference lists compacted, as the server's start does);
// - full reads of the site: with `scale_site.py serve` answering and every
//   channel polling, K clients on the stack's client (threads of this
//   process) each read the Value of every tag variable in Reads of 1,000
//   nodes back to back; variables read per second in all, whole-site reads
//   per second, the Good share and the process's CPU (server, channels and
//   clients together) beside it, and the server thread's CPU a variable
//   read (which the VM's stolen time does not change, as it does the rate)
//   with the share of the time that thread was busy (below 100 % the
//   clients' round trips, not the server, set the rate);
// - the same reads of node-opcua (tests/peers/ua_peer_server.js --bench N)
//   serving as many Double variables, by the same client threads, with its
//   VmRSS after the reads beside the address space's heap and the VmRSS of
//   the process that holds the site, its server and the clients (targets:
//   20 times node-opcua's rate at a tenth of its memory).
// A plain program: each figure comes from one run.
//
//   opcua_site_bench [--seconds S] [--clients K]
//
// S (default 5, or VB_UA_BENCH_SECONDS), K (default 4, or
// VB_UA_BENCH_CLIENTS). Exit 1 on an error (the site, the simulator, the
// server or a client failing).
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "meter/modbus_channel.h"
#include "opcua/ua_client.h"
#include "opcua/ua_server.h"
#include "opcua_bench_util.h"
#include "platform/log.h"
#include "platform/root.h"
#include "tagdb/binding.h"
#include "tagdb/device_config.h"
#include "tagdb/dispatch.h"
#include "tagdb/online.h"
#include "tagdb/tagdb.h"
#include "uaserver/ua_device_nodes.h"
#include "uaserver/ua_server.h"

namespace {

using namespace vb_bench;
namespace ua = vb::ua;

constexpr int kChannels = 60;
constexpr std::size_t kNodesPerRead = 1000;
const std::string kScaleSite = std::string(VB_SOURCE_DIR) + "/bench/scale_site.py";

struct Loaded {
  std::size_t tags = 0;
  std::size_t nodes = 0;  // of the address space
  long heap = 0;  // bytes the load added
};

// Loads the site of the folder VANTOR_ROOT names, into a server when one is given.
Loaded load_site(vantor_bridge_t *var, UA_SERVER_PARAM *param) {
  if (param != nullptr) {
    vb::uaserver::install_ua_seams();
    var->ua_server_param = param;
  }
  const long before = static_cast<long>(mallinfo2().uordblks);
  load_device_cfg(var, vb_path("/app/config/device_config.json").c_str(), 1);
  vantor_bridge_later_handle();
  if (param != nullptr) param->ua_server->address_space().compact();  // as the server's start does
  Loaded l;
  l.heap = static_cast<long>(mallinfo2().uordblks) - before;
  l.tags = var->tag_map_hash.size();
  if (param != nullptr) l.nodes = param->ua_server->address_space().size();
  if (l.tags == 0) throw std::runtime_error("the site has no tags");
  return l;
}

// The published tag variables of the site.
std::vector<UA_NodeId> tag_nodes(const vantor_bridge_t *var) {
  std::vector<UA_NodeId> ids;
  for (std::size_t c = 0; c < var->channels.size(); ++c)
    for (std::size_t d = 0; d < var->channels[c]->devs.size(); ++d) {
      const device_t *dev = var->channels[c]->devs[d];
      for (std::size_t i = 0; i < dev->sys_info_tags.size(); ++i) ids.push_back(dev->sys_info_tags[i]->node_id);
      for (std::size_t i = 0; i < dev->ro_tags.size(); ++i) ids.push_back(dev->ro_tags[i]->node_id);
      for (std::size_t i = 0; i < dev->rw_tags.size(); ++i) ids.push_back(dev->rw_tags[i]->node_id);
    }
  std::erase_if(ids, [](const UA_NodeId &id) { return id.is_null(); });
  return ids;
}

struct Reads {
  long read = 0;    // variables read, all clients
  double rate = 0;  // variables per second, all clients
  double good = 0;  // share of Good values
  double cpu = 0;   // share of one core, the whole process
  std::size_t online = 0, devices = 0;
  long rss_kib = 0;  // the process's VmRSS after the reads
  double server_ns = 0;  // the server thread's CPU a variable read
};

// The CPU seconds thread t has run.
double thread_cpu_seconds(std::thread &t) {
  clockid_t id;
  timespec ts{};
  if (pthread_getcpuclockid(t.native_handle(), &id) != 0 || clock_gettime(id, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A copy of id that shares no heap with it. A client in a process of its
// own holds ids of its own; copies of the server's, shared, would have the
// clients' reference counts and the server's lookups on one cache line.
UA_NodeId own_copy(const UA_NodeId &id) {
  switch (id.type()) {
    case vb::NodeIdType::string:
      return UA_NodeId::string(id.namespace_index(), std::string(id.string_id()));
    case vb::NodeIdType::guid:
      return UA_NodeId::guid(id.namespace_index(), id.guid_id());
    case vb::NodeIdType::bytestring:
      return UA_NodeId::bytestring(id.namespace_index(), id.bytestring_id());
    case vb::NodeIdType::numeric:
      break;
  }
  return id;
}

// K client threads on the stack's client read the Value of every node of
// ids in Reads of kNodesPerRead, back to back, for seconds: rate and Good
// share into r; false when a client failed.
bool read_nodes(const std::string &url, const std::vector<UA_NodeId> &ids, int clients, double seconds, Reads &r) {
  std::atomic<long> read{0}, good{0};
  std::atomic<bool> failed{false};
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> readers;
  for (int k = 0; k < clients; ++k)
    readers.emplace_back([&, k] {
      ua::Client c;
      if (c.connect(url) != ua::status::Good) {
        failed = true;
        ++ready;
        return;
      }
      // Each client starts its round at another place of the site.
      std::vector<std::vector<ua::ReadValueId>> requests;
      const std::size_t start = ids.size() * static_cast<std::size_t>(k) / static_cast<std::size_t>(clients);
      for (std::size_t i = 0; i < ids.size(); i += kNodesPerRead) {
        std::vector<ua::ReadValueId> rq;
        for (std::size_t j = i; j < std::min(ids.size(), i + kNodesPerRead); ++j) {
          ua::ReadValueId rv;
          rv.node_id = own_copy(ids[(start + j) % ids.size()]);
          rq.push_back(rv);
        }
        requests.push_back(std::move(rq));
      }
      ++ready;
      while (!go) std::this_thread::yield();
      const auto end = after(seconds);
      std::vector<ua::DataValue> out;
      while (Clock::now() < end && !failed) {
        for (const auto &rq : requests) {
          if (c.read(rq, out, ua::TimestampsToReturn::neither) != ua::status::Good || out.size() != rq.size()) {
            failed = true;
            return;
          }
          long g = 0;
          for (const auto &dv : out) g += !dv.status || *dv.status == ua::status::Good;
          read += static_cast<long>(out.size());
          good += g;
        }
      }
    });
  while (ready < clients) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto t0 = Clock::now();
  go = true;
  for (auto &t : readers) t.join();
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  r.read = read;
  r.rate = static_cast<double>(read) / wall;
  r.good = read > 0 ? static_cast<double>(good) / static_cast<double>(read) : 0;
  return !failed;
}

// The site served and polled, then read by clients for seconds.
Reads read_site(vantor_bridge_t *var, UA_SERVER_PARAM &param, const std::string &dir, int clients, double seconds) {
  ErrorLog log;
  Child sim({kPython, kScaleSite, "serve", dir, "--exit-on-stdin-eof"}, log.fd);
  wait_ready(sim, "scale_site.py serve", log, 20);
  Reads r;
  std::vector<device_t *> devs;
  for (std::size_t c = 0; c < var->channels.size(); ++c) {
    vb::tagdb::start_channel_thread(var->channels[c]);
    for (std::size_t d = 0; d < var->channels[c]->devs.size(); ++d) devs.push_back(var->channels[c]->devs[d]);
  }
  r.devices = devs.size();
  const auto online_by = after(20);
  while (Clock::now() < online_by) {
    r.online = 0;
    for (device_t *d : devs) r.online += dev_is_online(d) != 0;
    if (r.online == devs.size()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  if (param.ua_server->start() != ua::status::Good) throw std::runtime_error("the server does not start");
  std::thread loop([&] { param.ua_server->run(); });
  const std::string url = "opc.tcp://127.0.0.1:" + std::to_string(param.ua_server->bound_port());
  const std::vector<UA_NodeId> ids = tag_nodes(var);
  const double cpu0 = cpu_seconds(getpid());
  const double server0 = thread_cpu_seconds(loop);
  const auto t0 = Clock::now();
  const bool ok = read_nodes(url, ids, clients, seconds, r);
  r.cpu = (cpu_seconds(getpid()) - cpu0) / std::chrono::duration<double>(Clock::now() - t0).count();
  if (r.read > 0) r.server_ns = (thread_cpu_seconds(loop) - server0) * 1e9 / static_cast<double>(r.read);
  r.rss_kib = rss_kib(getpid());
  param.ua_server->stop();
  loop.join();
  if (!ok) throw std::runtime_error("a client failed");
  return r;
}

// Runs fn in a child process, which writes its result line to a pipe.
std::string in_child(const std::function<std::string()> &fn) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    close(fds[0]);
    std::string line;
    try {
      line = fn();
    } catch (const std::exception &e) {
      line = std::string("ERROR ") + e.what();
    }
    line += "\n";
    if (write(fds[1], line.data(), line.size()) < 0) _exit(1);
    _exit(0);  // the records and threads of the site go with the process
  }
  close(fds[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (text.rfind("ERROR ", 0) == 0 || text.empty()) throw std::runtime_error(text.empty() ? "a child died" : text);
  return text;
}

ua::ServerConfig loopback() {
  ua::ServerConfig c;
  c.port = 0;
  c.bind_address = "127.0.0.1";
  c.host_name = "127.0.0.1";
  c.log = [](int, const std::string &) {};
  return c;
}

}  // namespace

int main(int argc, char **argv) {
  ReadOptions opts;
  if (!read_options(argc, argv, opts)) return 2;
  const double seconds = opts.seconds;
  const int clients = opts.clients;
  signal(SIGPIPE, SIG_IGN);
  try {
    ScratchDir dir("vb_ua_site_bench");
    generate_scale_site(kScaleSite, dir, kChannels);
    g_proto_log_level = LOG_ERR;
    g_ems_log_level = LOG_ERR;
    brelox_loglevel_set(LOG_ERR, 0);
    meter_register_channel_functions();

    long plain_heap = 0, ua_heap = 0;
    std::size_t tags = 0;
    sscanf(in_child([] {
             const Loaded l = load_site(vb::tagdb::make_root(), nullptr);
             return std::to_string(l.tags) + " " + std::to_string(l.heap);
           }).c_str(),
           "%zu %ld", &tags, &plain_heap);
    double rate = 0, good = 0, cpu = 0, server_ns = 0;
    std::size_t nodes = 0, space = 0, online = 0, devices = 0;
    long site_rss_kib = 0;
    const std::string with_ua = in_child([&] {
      vantor_bridge_t *var = vb::tagdb::make_root();
      UA_SERVER_PARAM param;
      param.ua_server = std::make_unique<ua::Server>(loopback());
      const Loaded l = load_site(var, &param);
      const std::size_t n = tag_nodes(var).size();
      const Reads r = read_site(var, param, dir.path, clients, seconds);
      char line[256];
      snprintf(line, sizeof line, "%ld %zu %zu %.0f %.4f %.3f %zu %zu %ld %.1f", l.heap, l.nodes, n, r.rate, r.good,
               r.cpu, r.online, r.devices, r.rss_kib, r.server_ns);
      return std::string(line);
    });
    sscanf(with_ua.c_str(), "%ld %zu %zu %lf %lf %lf %zu %zu %ld %lf", &ua_heap, &space, &nodes, &rate, &good, &cpu,
           &online, &devices, &site_rss_kib, &server_ns);
    printf("opcua site of %d channels: %zu tags, %zu tag variables, %zu nodes in all, %zu of %zu devices online\n",
           kChannels, tags, nodes, space, online, devices);
    printf("  heap of the load: %.1f MiB without the server, %.1f MiB with it; address space %.0f bytes a tag\n",
           static_cast<double>(plain_heap) / 1048576.0, static_cast<double>(ua_heap) / 1048576.0,
           tags > 0 ? static_cast<double>(ua_heap - plain_heap) / static_cast<double>(tags) : 0.0);
    printf("  %d clients, Reads of %zu: %.0f variables/s, %.1f whole-site reads/s, %.1f%% Good, "
           "process CPU %.0f%%, the server thread's %.0f ns a variable (busy %.0f%% of the time)\n",
           clients, kNodesPerRead, rate, nodes > 0 ? rate / static_cast<double>(nodes) : 0.0, 100 * good, 100 * cpu,
           server_ns, server_ns * rate / 1e7);

    // node-opcua serving as many variables, read by the same clients.
    ErrorLog node_log;
    Reads node;
    long node_rss_kib = 0;
    {
      Child server({"node", VB_SOURCE_DIR "/tests/peers/ua_peer_server.js", "--port", "0", "--bench",
                    std::to_string(nodes), "--anonymous", "on"},
                   node_log.fd);
      const std::string url = listening_url(server, "node-opcua");
      std::vector<UA_NodeId> ids;
      for (std::size_t i = 0; i < nodes; ++i) ids.push_back(UA_NodeId::string(1, "Bench." + std::to_string(i)));
      const double cpu0 = cpu_seconds(server.pid());
      const auto t0 = Clock::now();
      if (!read_nodes(url, ids, clients, seconds, node)) {
        node_log.show("node-opcua");
        throw std::runtime_error("a client of node-opcua failed");
      }
      node.cpu = (cpu_seconds(server.pid()) - cpu0) / std::chrono::duration<double>(Clock::now() - t0).count();
      node_rss_kib = rss_kib(server.pid());
      server.stop(SIGTERM);
    }
    const double space_mib = static_cast<double>(ua_heap - plain_heap) / 1048576.0;
    printf("  node-opcua, %zu Double variables, the same clients: %.0f variables/s, %.1f%% Good, its CPU %.0f%%, "
           "VmRSS %.1f MiB\n",
           nodes, node.rate, 100 * node.good, 100 * node.cpu, static_cast<double>(node_rss_kib) / 1024.0);
    printf("  against node-opcua: read rate %.1fx (target >= 20x); memory: the address space's heap %.1f MiB is "
           "1/%.1f of its VmRSS, the whole process with the site and the clients (VmRSS %.1f MiB) 1/%.1f (target: "
           "1/10)\n",
           node.rate > 0 ? rate / node.rate : 0.0, space_mib,
           space_mib > 0 ? static_cast<double>(node_rss_kib) / 1024.0 / space_mib : 0.0,
           static_cast<double>(site_rss_kib) / 1024.0,
           site_rss_kib > 0 ? static_cast<double>(node_rss_kib) / static_cast<double>(site_rss_kib) : 0.0);
  } catch (const std::exception &e) {
    fprintf(stderr, "opcua_site_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}

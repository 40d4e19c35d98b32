// The server record, its creation from the start parameters and the thread
// "UAServerthread" that runs it.
#include "uaserver/ua_server.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "common/netaddr.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/root.h"
#include "platform/shutdown.h"
#include "platform/worker.h"
#include "settings/cabinet.h"
#include "settings/ua_accounts.h"
#include "uaserver/ua_access.h"
#include "uaserver/ua_history_store.h"

namespace {

namespace ua = vb::ua;

constexpr const char *kServerCert = "/app/cert/server_cert.der";
constexpr const char *kServerKey = "/app/cert/server_key.pem";
constexpr const char *kClientCert = "/app/cert/client_cert.der";
constexpr const char *kSecureApplicationUri = "urn:open62541.server.application";
constexpr std::size_t kMaxCertFileBytes = 1024 * 1024;
constexpr std::size_t kMaxHostName = 63;
constexpr std::size_t kMaxApplicationName = 255;
constexpr int kExitRounds = 60;
constexpr int kExitLinesPerRound = 50;
// The status the process ends with once the server loop has failed; the
// service manager sees 199 and starts the service again.
constexpr int kServerLostExitStatus = -12345;
constexpr uint32_t kIterateWaitMs = 50;
constexpr int64_t kIdleWaitMs = 60'000;  // the longest sleep between requests when nothing is due
constexpr auto kStopBound = std::chrono::seconds(5);

// ---- the records -------------------------------------------------------------------------------

// Every record made lives as long as the process (the tag database and the
// node builders keep pointers into it).
std::mutex records_mu;
std::vector<std::unique_ptr<UA_SERVER_PARAM>> &records() {
  static std::vector<std::unique_ptr<UA_SERVER_PARAM>> r;
  return r;
}
UA_SERVER_PARAM *current_record = nullptr;  // under records_mu

// ---- creation ----------------------------------------------------------------------------------

// The whole file; nullopt when it is missing, empty or too large.
std::optional<std::string> read_whole(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (data.empty() || data.size() > kMaxCertFileBytes) return std::nullopt;
  return data;
}

std::string host_name() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "localhost";
  std::string h(buf);
  if (h.size() > kMaxHostName) h.resize(kMaxHostName);
  return h;
}

// Cut to at most n bytes without splitting a UTF-8 character.
std::string cut_utf8(std::string s, std::size_t n) {
  if (s.size() <= n) return s;
  std::size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  s.resize(end);
  return s;
}

// "<cab_id>(EMS)<address of the named interface>".
std::string application_name(const UA_BASE_DATA &data) {
  std::string name;
  if (const auto *cab = static_cast<const cabinet_info_tm *>(data.someExInfo[0]); cab != nullptr) {
    std::lock_guard lk(cabinet_info_lock());
    name = std::string(cab->cab_id, strnlen(cab->cab_id, sizeof cab->cab_id));
  }
  name += "(EMS)";
  const auto *ifname = static_cast<const char *>(data.someExInfo[3]);
  char ip[64] = {};
  if (ifname != nullptr && *ifname != '\0' && get_localip(ifname, ip) == 0) name += ip;
  return cut_utf8(std::move(name), kMaxApplicationName);
}

// Ends the start: the process is to end with status 0, for the service
// manager to try again.
void *refuse_start(const std::string &cert, const std::string &key) {
  EMS_LOG(LOG_ERR, "load %s or %s error", cert.c_str(), key.c_str());
  vb::request_exit(0);
  return nullptr;
}

// ---- the thread --------------------------------------------------------------------------------

struct ServerThread {
  std::stop_source stop;  // the loop's own stop, asked by ua_server_thread_stop
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  vb::NamedWorker worker;  // last: destroyed (joined) first
};

std::mutex threads_mu;
std::map<UA_SERVER_PARAM *, std::shared_ptr<ServerThread>> &threads() {
  static std::map<UA_SERVER_PARAM *, std::shared_ptr<ServerThread>> t;
  return t;
}

// After the server loop failed: a minute of error lines, then the request
// to end the process. False when a stop came first.
bool count_down_to_exit(std::stop_token stop) {
  static const std::string line = "UA_Server EXIT" + std::string(93, '!') + "1";
  for (int round = 0; round < kExitRounds; ++round) {
    for (int i = 0; i < kExitLinesPerRound; ++i) EMS_LOG(LOG_ERR, "%s", line.c_str());
    if (!vb::sleep_ms(1000, stop)) return false;
  }
  return true;
}

void serve(UA_SERVER_PARAM *p, ServerThread &t, std::stop_token worker_stop) {
  // The worker's own stop (its destructor) ends the loop as well.
  std::stop_callback forward(worker_stop, [&t] { t.stop.request_stop(); });
  const std::stop_token stop = t.stop.get_token();
  ua::Server &srv = *p->ua_server;
  EMS_LOG(LOG_NOTICE, "UA_Server Starting running");
  // run_iterate takes the server lock itself, only while it serves what
  // arrived: the other threads' calls get in between.
  ua::StatusCode s = srv.start();
  // Between requests the loop sleeps until something of the server falls
  // due, or the stop wakes it. On a test's manual clock, whose time only
  // moves when told, it looks again every kIterateWaitMs of real time.
  std::stop_callback wake(stop, [&srv] { srv.wake(); });
  while (s == ua::status::Good && !stop.stop_requested())
    s = srv.run_iterate(
        static_cast<uint32_t>(std::max<int64_t>(kIterateWaitMs, vb::clock().wait_slice(kIdleWaitMs).count())));
  srv.shutdown();
  if (s == ua::status::Good) {
    EMS_LOG(LOG_NOTICE, "UA_Server stopped");
  } else {
    EMS_LOG(LOG_ERR, "UA_Server Stopping %s", ua::status_text(s).c_str());
    if (count_down_to_exit(stop))
      vb::request_exit(kServerLostExitStatus);
    else
      EMS_LOG(LOG_NOTICE, "UA_Server stopped while waiting to end the process");
  }
  std::lock_guard lk(t.mu);
  t.done = true;
  t.cv.notify_all();
}

}  // namespace

UA_SERVER_PARAM *get_ua_server_param() {
  std::lock_guard lk(records_mu);
  return current_record;
}

void *ua_server_init(UA_BASE_DATA *base) {
  EMS_LOG(LOG_INFO, "ua server init starting...");
  UA_BASE_DATA data;
  if (base != nullptr) {
    data = *base;
  } else {
    data.open_history = false;
    data.history_num = 0;
    data.en_encryption = false;
  }
  auto rec = std::make_unique<UA_SERVER_PARAM>();
  rec->user_data = data;

  const vb::settings::ua_accounts_t accounts = vb::settings::reload_ua_accounts();
  ua::ServerConfig cfg;
  cfg.port = accounts.port;
  const std::string cert_path = vb_path(kServerCert), key_path = vb_path(kServerKey);
  if (data.en_encryption) {
    std::optional<std::string> cert = read_whole(cert_path);
    std::optional<std::string> key = read_whole(key_path);
    if (!cert || !key) return refuse_start(cert_path, key_path);
    cfg.certificate = ua::ByteString::from_string(*cert);
    cfg.private_key_pem = std::move(*key);
    const std::string client_path = vb_path(kClientCert);
    if (std::optional<std::string> client = read_whole(client_path))
      cfg.trusted_client_certificates.push_back(ua::ByteString::from_string(*client));
    else
      EMS_LOG(LOG_WARNING, "no trusted client certificate %s: no client can open a secure channel",
              client_path.c_str());
    cfg.application_uri = kSecureApplicationUri;
  } else {
    cfg.application_uri = host_name();
  }
  cfg.application_name = ua::LocalizedText{"en", application_name(data)};

  const char *serial = static_cast<const char *>(data.someExInfo[4]);
  auto access = std::make_shared<vb::uaserver::UaAccess>(accounts, serial != nullptr ? serial : "");
  rec->ua_server = std::make_unique<ua::Server>(std::move(cfg), std::move(access));
  if (data.en_encryption && rec->ua_server->security_status() != ua::status::Good)
    return refuse_start(cert_path, key_path);

  if (const std::string on_default = vb::settings::ua_logins_on_default_password(accounts); !on_default.empty())
    EMS_LOG(LOG_WARNING, "OPC UA logins %s use the built-in default password: change it on site in %s",
            on_default.c_str(), vb_path(vb::settings::kUaAccountsFile).c_str());
  // History: recorded and served only when its store opens on an existing
  // history directory.
  if (data.open_history) {
    EMS_LOG(LOG_DEBUG, "ua server open history");
    const char *dir = data.history_db_pwd;
    vb::uaserver::use_history_store(
        *rec, vb::uaserver::TagHistoryStore::open(dir != nullptr && *dir != '\0' ? vb_path(dir) : ""));
  }
  rec->ua_server->set_history_max_values(data.history_num > 0 ? static_cast<uint32_t>(data.history_num) : 100u);

  EMS_LOG(LOG_INFO, "ua server init complete");
  std::lock_guard lk(records_mu);
  records().push_back(std::move(rec));
  current_record = records().back().get();
  return current_record;
}

int ua_server_thread_start(void *ua_server_param) {
  auto *p = static_cast<UA_SERVER_PARAM *>(ua_server_param);
  if (p == nullptr || !p->ua_server) return -1;
  std::lock_guard lk(threads_mu);
  std::shared_ptr<ServerThread> &t = threads()[p];
  if (t) return 0;  // runs already
  t = std::make_shared<ServerThread>();
  ServerThread *self = t.get();
  t->worker.start("UAServerthread", [p, self](std::stop_token stop) { serve(p, *self, stop); });
  return 0;
}

void ua_server_thread_stop(void *ua_server_param) {
  auto *p = static_cast<UA_SERVER_PARAM *>(ua_server_param);
  std::shared_ptr<ServerThread> t;
  {
    std::lock_guard lk(threads_mu);
    auto it = threads().find(p);
    if (it == threads().end()) return;
    t = it->second;
    threads().erase(it);
  }
  t->stop.request_stop();
  // Bounded in real time: the thread is a real thread whatever clock the
  // program reads.
  bool done;
  {
    std::unique_lock lk(t->mu);
    done = t->cv.wait_for(lk, kStopBound, [&] { return t->done; });
  }
  if (done) {
    t->worker.stop();
    return;
  }
  EMS_LOG(LOG_ERR, "UAServerthread did not stop within %lld s; it is left running",
          static_cast<long long>(kStopBound.count()));
  // Never joined: its state stays, never destroyed, for the life of the
  // process (destroying it would wait for the thread).
  static auto *left_running = new std::vector<std::shared_ptr<ServerThread>>;
  std::lock_guard lk(threads_mu);
  left_running->push_back(std::move(t));
}

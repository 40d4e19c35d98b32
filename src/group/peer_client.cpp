/*
 * Connects as an OPC UA client to other controllers and runs reads, writes and configuration calls
 * on them. Both public connect functions go through connect_peer, which loads the certificates,
 * decides whether the peer may be given a password and hands out a client that ua_client_delete
 * must close and free. The calls that take a client work on such a connection, while peer_read_cfg
 * and peer_write_cfg open one, make a single call and delete it. The warnings share g_said, so a
 * reconnecting peer does not repeat them. The credentials lookup in a JSON file needs no
 * connection.
 */
#include "group/peer_client.h"

#include <cjson/cJSON.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/file_util.h"
#include "common/json.h"
#include "common/ua_types.h"
#include "opcua/ua_status.h"
#include "platform/log.h"
#include "platform/root.h"
#include "platform/utils.h"
#include "settings/lc_list.h"
#include "settings/ua_accounts.h"

namespace ua = vb::ua;

namespace {

// One set of files serves all peers: the same client identity everywhere and a single trusted
// server certificate.
constexpr const char *kClientCert = "/app/cert/client_cert.der";
constexpr const char *kClientKey = "/app/cert/client_key.pem";
constexpr const char *kServerCert = "/app/cert/server_cert.der";

// What is said once per key (a peer and what was said of it).
vb::KeyedEpisodes g_said;

// The host of "opc.tcp://<host>:<port>", or "".
std::string host_of(const std::string &url) {
  std::string host, port;
  return ua::parse_url(url, host, port) ? host : std::string();
}

// Compares text with text, so a host name or another spelling of a member's address does not
// match. Entries without a number are skipped; disabled members still count.
bool is_member_address(const std::string &host) {
  for (const lc_it &m : vb::lc_list_snapshot())
    if (m.no[0] != '\0' && host == m.ipaddr) return true;
  return false;
}

// A missing file does not stop the set-up here: it is logged once per file and url, and
// connect_peer draws the consequence from the empty field.
ua::ClientConfig peer_config(const std::string &url) {
  ua::ClientConfig c;
  c.certificate = loadFile(vb_path(kClientCert).c_str());
  const vb::ByteString key = loadFile(vb_path(kClientKey).c_str());
  c.private_key_pem.assign(reinterpret_cast<const char *>(key.data() != nullptr ? key.data() : nullptr),
                           key.length());
  const vb::ByteString trusted = loadFile(vb_path(kServerCert).c_str());
  // An empty entry would make the list look filled, and connect_peer takes an empty list as the
  // sign that no server certificate is trusted.
  if (!trusted.empty()) c.trusted_server_certificates.push_back(trusted);
  for (const auto &[file, empty] : {std::pair{kClientCert, c.certificate.empty()},
                                    std::pair{kClientKey, c.private_key_pem.empty()},
                                    std::pair{kServerCert, trusted.empty()}})
    if (empty && g_said.begin(std::string("file ") + file + " " + url))
      EMS_LOG(LOG_WARNING, "OPC UA peer %s: %s is missing or empty", url.c_str(), file);
  return c;
}

// A secure endpoint this client can use with its own certificate and key.
bool offers_secure(const std::vector<ua::EndpointDescription> &eps, const ua::ClientConfig &c) {
  // A peer's secure endpoint is of no use without both own files, so with only the key missing the
  // answer is false whatever the peer offers.
  if (c.certificate.empty() || c.private_key_pem.empty()) return false;
  for (const auto &e : eps)
    if (e.security_mode == ua::MessageSecurityMode::sign_and_encrypt || e.security_mode == ua::MessageSecurityMode::sign)
      return true;
  return false;
}

vb::NodeId node_of(const char *name) { return ua_user_string_2_node_id(name); }

// Calls a method of the peer's "Advance" object. Null stands for a null client, a failed call and
// a first output that is not one string alike. The text is copied because output ends with this
// function; the copy belongs to the caller.
char *call_cfg(UA_Client *client, const char *method, std::vector<ua::Variant> input) {
  if (client == nullptr) return nullptr;
  std::vector<ua::Variant> output;
  if (client->call(node_of("Advance"), node_of(method), input, output) != ua::status::Good) return nullptr;
  const std::string *text = vb::group::first_string_output(output);
  return text != nullptr ? vb::malloc_text(*text) : nullptr;
}

// The one-shot form: connect as "host", call, delete.
template <class Call>
char *one_shot(const char *url, Call call) {
  if (url == nullptr) return nullptr;
  if (host_of(url) == "0.0.0.0") {
    if (g_said.begin(std::string("null address ") + url))
      EMS_LOG(LOG_ERR, "OPC UA peer call to %s refused: the member has no address", url);
    return nullptr;
  }
  const std::string password = vb::settings::ua_peer_password();
  UA_Client *c = ua_connect_opcua_ps(url, "host", password.c_str());
  if (c == nullptr) return nullptr;
  // The reply is a copy of its own, so it outlives the client deleted next.
  char *reply = call(c);
  ua_client_delete(c);
  return reply;
}

// Whether a peer without a secure endpoint may have a password in the
// clear: at a configured member's address (a slave started with -u), or
// never.
enum class clear_login { member_only, never };

UA_Client *connect_peer(const char *url, const char *name, const char *passwd, clear_login clear) {
  if (url == nullptr) return nullptr;
  ua::ClientConfig cfg = peer_config(url);
  // Never a None channel, also when the endpoints change between the check
  // below and the connection's own request.
  cfg.require_secure_channel = clear == clear_login::never;
  auto client = std::make_unique<UA_Client>(cfg);
  // Without a user name the endpoint query and the password checks are skipped; the secure channel
  // demanded above for clear_login::never still applies.
  const bool login = name != nullptr && name[0] != '\0';
  if (login) {
    std::vector<ua::EndpointDescription> eps;
    const ua::StatusCode s = client->get_endpoints(url, eps);
    // With no endpoint list there is no basis for the password decision, so the attempt ends
    // before any login.
    if (s != ua::status::Good) {
      EMS_LOG(LOG_ERR, "Failed to connect to %s: %s", url, std::string(ua::status_name(s)).c_str());
      return nullptr;
    }
    if (clear == clear_login::never) {
      // Without a trusted server certificate a secure channel hides the
      // password only from bystanders, not from whoever answers at url.
      if (!offers_secure(eps, cfg) || cfg.trusted_server_certificates.empty()) {
        EMS_LOG(LOG_ERR, "Failed to connect to %s: %s", url,
                cfg.trusted_server_certificates.empty() ? "no trusted server certificate for the password"
                                                        : "no secure endpoint for the password");
        return nullptr;
      }
    } else if (!offers_secure(eps, cfg)) {
      // A password leaves in the clear only for a configured member without
      // a secure endpoint (a slave started with -u), never for any other peer.
      if (!is_member_address(host_of(url))) {
        EMS_LOG(LOG_ERR, "Failed to connect to %s: %s", url, "no secure endpoint for the password of a peer that is no member");
        return nullptr;
      }
      if (g_said.begin(std::string("unencrypted ") + url))
        EMS_LOG(LOG_WARNING, "OPC UA peer %s offers no secure endpoint: the login of %s goes unencrypted", url,
                name);
    }
  }
  const ua::StatusCode s = client->connect(url, name != nullptr ? name : "", passwd != nullptr ? passwd : "");
  if (s != ua::status::Good) {
    EMS_LOG(LOG_ERR, "Failed to connect to %s: %s", url, std::string(ua::status_name(s)).c_str());
    client->disconnect();
    return nullptr;
  }
  // Ownership passes to the caller only here; each earlier return lets the unique_ptr destroy the
  // client.
  return client.release();
}

}  // namespace

// The member list is consulted only when no usable secure endpoint is offered; otherwise any host
// may be logged in to.
UA_Client *ua_connect_opcua_ps(const char *url, const char *name, const char *passwd) {
  return connect_peer(url, name, passwd, clear_login::member_only);
}

UA_Client *ua_connect_opcua_secure(const char *url, const char *name, const char *passwd) {
  return connect_peer(url, name, passwd, clear_login::never);
}

int ua_client_delete(UA_Client *client) {
  if (client == nullptr) return 0;
  client->disconnect();
  delete client;
  return 0;
}

char *ua_client_call_read_cfg_by_hd(UA_Client *client, char *par) {
  return call_cfg(client, "ReadCfg", {ua::Variant::scalar(std::string(par != nullptr ? par : ""))});
}

// The length decides, not a terminator: "abcdef" with content_len 3 sends "abc". Null content or a
// length of 0 or less sends an empty string.
char *ua_client_call_write_cfg_by_hd(UA_Client *client, char *name, const char *content, int content_len) {
  std::string body;
  if (content != nullptr && content_len > 0) body.assign(content, static_cast<std::size_t>(content_len));
  return call_cfg(client, "WriteCfg",
                  {ua::Variant::scalar(std::string(name != nullptr ? name : "")), ua::Variant::scalar(body)});
}

// Accepts exactly one Int32: a Double node holding 5.0 gives -1. A stored -1 cannot be told from a
// failure.
int ua_client_read_node_value_int(UA_Client *client, char *node_id) {
  if (client == nullptr || node_id == nullptr) return -1;
  ua::Variant v;
  if (client->read_value(node_of(node_id), v) != ua::status::Good || v.is_array()) return -1;
  const auto *i = v.values<int32_t>();
  return i != nullptr && i->size() == 1 ? i->front() : -1;
}

// The counterpart for exactly one Double: an Int32 node holding 5 gives -1.0, the same as a failed
// read.
double ua_client_read_node_value_float(UA_Client *client, char *node_id) {
  if (client == nullptr || node_id == nullptr) return -1.0;
  ua::Variant v;
  if (client->read_value(node_of(node_id), v) != ua::status::Good || v.is_array()) return -1.0;
  const auto *d = v.values<double>();
  return d != nullptr && d->size() == 1 ? d->front() : -1.0;
}

// Returns the OPC UA status as an int: Good is 0, and Bad codes, having the top bit set, come out
// negative.
int ua_client_write_node_value_int(UA_Client *client, char *node_id, int value) {
  if (client == nullptr || node_id == nullptr) return static_cast<int>(ua::status::BadInvalidArgument.value);
  return static_cast<int>(client->write_value(node_of(node_id), ua::Variant::scalar<int32_t>(value)).value);
}

int ua_client_write_node_value_float(UA_Client *client, char *node_id, double value) {
  if (client == nullptr || node_id == nullptr) return static_cast<int>(ua::status::BadInvalidArgument.value);
  return static_cast<int>(client->write_value(node_of(node_id), ua::Variant::scalar<double>(value)).value);
}

// The first entry whose url matches decides, even when it is incomplete: without a string username
// the result is -4, and a later complete entry for that url is not tried.
int get_ps_by_chan_name(const char *cfg, const char *url, char *name, long name_max, char *pass, long pass_max) {
  if (cfg == nullptr || url == nullptr) return -1;
  char *text = read_file_data(cfg);
  if (text == nullptr) return -1;
  vb::JsonPtr root(cJSON_Parse(text));
  // cJSON keeps its own copies of the strings, so the file text can go before the tree is used.
  std::free(text);
  if (!root) return -2;
  const cJSON *info = cJSON_GetObjectItem(root.get(), "info");
  if (!cJSON_IsArray(info)) return -3;
  for (const cJSON *e = info->child; e != nullptr; e = e->next) {
    const cJSON *u = cJSON_GetObjectItem(e, "url");
    // The url must match to the letter, so a trailing slash makes it another peer, whereas
    // cJSON_GetObjectItem ignores case in the key names.
    if (!cJSON_IsString(u) || std::strcmp(u->valuestring, url) != 0) continue;
    const cJSON *n = cJSON_GetObjectItem(e, "username");
    if (!cJSON_IsString(n)) return -4;
    const cJSON *p = cJSON_GetObjectItem(e, "password");
    if (!cJSON_IsString(p)) return -5;
    // Both strings were checked before either is copied, so an error leaves both buffers
    // untouched. A null buffer or a size of 0 or less skips that output, and the result is still
    // 0.
    if (name != nullptr && name_max > 0) vb::utf8_strlcpy(name, n->valuestring, static_cast<std::size_t>(name_max));
    if (pass != nullptr && pass_max > 0) vb::utf8_strlcpy(pass, p->valuestring, static_cast<std::size_t>(pass_max));
    return 0;
  }
  return -6;
}

int ua_mul_read(void) { return 0; }

namespace vb::group {

// The pointer leads into output and is valid only while that vector lives unchanged. Further
// outputs are ignored, and an array is refused even with one string in it.
const std::string *first_string_output(const std::vector<ua::Variant> &output) {
  if (output.empty() || output.front().is_array()) return nullptr;
  const auto *texts = output.front().values<std::string>();
  return texts != nullptr && texts->size() == 1 ? &texts->front() : nullptr;
}

// The lambda may hold the bare par pointer because one_shot runs it before returning.
char *peer_read_cfg(const char *url, char *par) {
  return one_shot(url, [par](UA_Client *c) { return ua_client_call_read_cfg_by_hd(c, par); });
}

char *peer_write_cfg(const char *url, char *name, char *content, int content_len) {
  return one_shot(url, [=](UA_Client *c) { return ua_client_call_write_cfg_by_hd(c, name, content, content_len); });
}

}  // namespace vb::group

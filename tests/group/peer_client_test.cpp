// The OPC UA client layer of the group against a peer on loopback: this
// program's own server stack with the peer's "Advance" folder (ReadCfg,
// WriteCfg) and variables, with None only (a slave started with -u) and
// with a certificate (Basic256Sha256, SignAndEncrypt); the credentials file
// of the member channel.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "group/group.h"
#include "group/member_entry.h"
#include "group/peer_client.h"
#include "group/peer_fixture.h"
#include "opcua/running_server.h"
#include "opcua/test_pki.h"
#include "platform/log.h"
#include "platform/root.h"
#include "settings/lc_list.h"
#include "settings/ua_accounts.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
namespace ua = vb::ua;

namespace {

// A malloc'd reply, freed when it goes.
struct FreeText {
  void operator()(char *p) const { std::free(p); }
};
using Text = std::unique_ptr<char, FreeText>;

void write(const std::string &path, const std::string &text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Logins: "host" with the group's peer password, no anonymous one.
class PeerLogins : public ua::AccessControl {
 public:
  bool allow_anonymous() const override { return false; }
  ua::StatusCode check_user(const std::string &user, const std::string &password) const override {
    return user == "host" && password == vb::settings::ua_peer_password() ? ua::status::Good
                                                                           : ua::status::BadUserAccessDenied;
  }
};

lc_it member_at(const char *ip) { return vb::test::group::member_entry("E1", "Slave", eLC_TYPE_EMS, ip); }

// A peer as a slave controller shows itself: "Advance" (ns=0;i=50000) with
// ReadCfg and WriteCfg, and an Int32 and a Double variable. ReadCfg answers
// "cfg:<name>", the empty String for "empty" and an Int32 for "number";
// WriteCfg answers "<name>|<content>" and keeps the content's size.
struct Peer {
  explicit Peer(ua::ServerConfig cfg = vb::test::loopback_server_config())
      : server(std::move(cfg), std::make_shared<PeerLogins>()) {
    ua::Server &s = server.srv;
    ua::Server::ObjectSpec advance;
    advance.id = ua_user_string_2_node_id("Advance");
    advance.browse_name = {0, "Advance"};
    advance.display_name = {"", "Advance"};
    EXPECT_EQ(s.add_object(advance, ua::ns0_id(ua::ns0::ObjectsFolder), ua::ns0_id(ua::ns0::Organizes)),
              ua::status::Good);
    auto method = [&](const char *name, int inputs, ua::MethodHandler h) {
      ua::Server::MethodSpec m;
      m.id = ua_user_string_2_node_id(name);
      m.browse_name = {1, name};
      m.display_name = {"", name};
      for (int i = 0; i < inputs; ++i) m.input_arguments.push_back({"in", ua::ns0_id(ua::ns0::String), -1, {}, {}});
      m.output_arguments.push_back({"out", ua::ns0_id(ua::ns0::String), -1, {}, {}});
      m.handler = std::move(h);
      EXPECT_EQ(s.add_method(m, advance.id, ua::ns0_id(ua::ns0::HasComponent)), ua::status::Good) << name;
    };
    method("ReadCfg", 1, [](const ua::SessionInfo &, const vb::NodeId &, const vb::NodeId &, void *,
                            const std::vector<ua::Variant> &in, std::vector<ua::Variant> &out) {
      const std::string name = in.at(0).values<std::string>()->front();
      if (name == "number") out.push_back(ua::Variant::scalar<int32_t>(7));
      else out.push_back(ua::Variant::scalar(name == "empty" ? std::string() : "cfg:" + name));
      return ua::status::Good;
    });
    method("WriteCfg", 2, [this](const ua::SessionInfo &, const vb::NodeId &, const vb::NodeId &, void *,
                                 const std::vector<ua::Variant> &in, std::vector<ua::Variant> &out) {
      const std::string content = in.at(1).values<std::string>()->front();
      written_size = static_cast<int>(content.size());
      out.push_back(ua::Variant::scalar(in.at(0).values<std::string>()->front() + "|" + content));
      return ua::status::Good;
    });
    auto variable = [&](const char *name, uint32_t type, ua::Variant v) {
      ua::Server::VariableSpec spec;
      spec.id = ua_user_string_2_node_id(name);
      spec.browse_name = {1, name};
      spec.display_name = {"", name};
      spec.data_type = ua::ns0_id(type);
      spec.access_level = ua::access::current_read | ua::access::current_write;
      spec.value = std::move(v);
      EXPECT_EQ(s.add_variable(spec, ua::ns0_id(ua::ns0::ObjectsFolder), ua::ns0_id(ua::ns0::Organizes)),
                ua::status::Good);
    };
    variable("EmsHeartbeat", ua::ns0::Int32, ua::Variant::scalar<int32_t>(5));
    variable("Soc", ua::ns0::Double, ua::Variant::scalar<double>(55.5));
    server.start();
  }
  std::string url() const { return server.url(); }
  int written_size = -1;
  vb::test::RunningServer server;
};

class PeerClient : public ::testing::Test {
 protected:
  PeerClient() { vb::settings::reload_ua_accounts(); }
  ~PeerClient() override { vb::settings::reload_ua_accounts(); }

  vb::test::TempRoot root_;
  vb::LogCapture log_;
};

}  // namespace

// A slave started with -u: None only. A configured member gets the
// password with a warning; the calls and the reads and writes work.
TEST_F(PeerClient, AMemberWithoutSecurityIsReachedWithAWarning) {
  vb::ScopedLcList list({member_at("127.0.0.1")});
  Peer peer;
  const std::string pw = vb::settings::ua_peer_password();
  UA_Client *c = ua_connect_opcua_ps(peer.url().c_str(), "host", pw.c_str());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(log_.count(vb::LOG_STREAM_PROGRAM, "offers no secure endpoint"), 1);
  EXPECT_EQ(log_.count(vb::LOG_STREAM_PROGRAM, pw), 0) << "the password is never logged";

  char par[] = "lc_cfg";
  Text reply(ua_client_call_read_cfg_by_hd(c, par));
  EXPECT_STREQ(reply.get(), "cfg:lc_cfg");
  char empty[] = "empty";
  Text none(ua_client_call_read_cfg_by_hd(c, empty));
  ASSERT_NE(none.get(), nullptr) << "an empty String is a text";
  EXPECT_STREQ(none.get(), "");
  char number[] = "number";
  EXPECT_EQ(ua_client_call_read_cfg_by_hd(c, number), nullptr) << "an output of another type";

  char name[] = "automatic_control.json";
  const char content[] = "{\"a\":1}TRAILING";
  Text w(ua_client_call_write_cfg_by_hd(c, name, content, 7));
  EXPECT_STREQ(w.get(), "automatic_control.json|{\"a\":1}");
  Text w0(ua_client_call_write_cfg_by_hd(c, name, content, 0));
  EXPECT_STREQ(w0.get(), "automatic_control.json|");
  EXPECT_EQ(peer.written_size, 0);

  char hb[] = "EmsHeartbeat", soc[] = "Soc", missing[] = "Missing";
  EXPECT_EQ(ua_client_read_node_value_int(c, hb), 5);
  EXPECT_EQ(ua_client_read_node_value_int(c, soc), -1) << "a Double is not an Int32";
  EXPECT_DOUBLE_EQ(ua_client_read_node_value_float(c, soc), 55.5);
  EXPECT_DOUBLE_EQ(ua_client_read_node_value_float(c, hb), -1.0);
  EXPECT_EQ(ua_client_read_node_value_int(c, missing), -1);
  EXPECT_EQ(ua_client_write_node_value_int(c, hb, 1), 0);
  EXPECT_EQ(ua_client_read_node_value_int(c, hb), 1);
  EXPECT_EQ(ua_client_write_node_value_float(c, soc, 60.25), 0);
  EXPECT_DOUBLE_EQ(ua_client_read_node_value_float(c, soc), 60.25);
  EXPECT_NE(ua_client_write_node_value_int(c, soc, 3), 0) << "an Int32 into a Double variable";
  EXPECT_EQ(ua_client_delete(c), 0);
  EXPECT_EQ(ua_client_delete(nullptr), 0);
}

// A peer that is no member and offers no secure endpoint never gets the
// password; a wrong password and an unreachable peer give no client.
TEST_F(PeerClient, APasswordNeverGoesUnencryptedToAPeerThatIsNoMember) {
  vb::ScopedLcList list({member_at("10.9.9.9")});
  Peer peer;
  const std::string pw = vb::settings::ua_peer_password();
  EXPECT_EQ(ua_connect_opcua_ps(peer.url().c_str(), "host", pw.c_str()), nullptr);
  EXPECT_EQ(log_.count(vb::LOG_STREAM_PROGRAM, "no secure endpoint for the password of a peer that is no member"), 1);
  vb::ScopedLcList member({member_at("127.0.0.1")});
  EXPECT_EQ(ua_connect_opcua_ps(peer.url().c_str(), "host", "wrong"), nullptr);
  EXPECT_EQ(log_.count(vb::LOG_STREAM_PROGRAM, "Failed to connect to " + peer.url() + ": BadUserAccessDenied"), 1);
  EXPECT_EQ(ua_connect_opcua_ps("opc.tcp://127.0.0.1:1", "host", pw.c_str()), nullptr);
}

// The one-shot calls log in as "host" with the peer password; a member
// without an address (0.0.0.0) is not called.
TEST_F(PeerClient, TheOneShotCallsGoThroughTheMemberCalls) {
  vb::ScopedLcList list({member_at("127.0.0.1")});
  Peer peer;
  char par[] = "language";
  Text r(ua_client_call_read_cfg(peer.url().c_str(), par));
  EXPECT_STREQ(r.get(), "cfg:language");
  char name[] = "ms_mode";
  char content[] = "1";
  Text w(ua_client_call_write_cfg(peer.url().c_str(), name, content, 1));
  EXPECT_STREQ(w.get(), "ms_mode|1");
  const std::string nowhere = "opc.tcp://0.0.0.0:" + std::to_string(peer.server.srv.bound_port());
  EXPECT_EQ(ua_client_call_read_cfg(nowhere.c_str(), par), nullptr);
  EXPECT_EQ(log_.count(vb::LOG_STREAM_PROGRAM, "the member has no address"), 1);
}

// With the client's certificate and key under /app/cert and the peer's
// certificate trusted, the login goes over SignAndEncrypt to any peer.
TEST_F(PeerClient, ACertificateMakesTheConnectionSecure) {
  ua::test::Pki pki({{"server", 2048, "urn:test:server"}, {"client", 2048, "urn:vantor.bridge.client"}});
  // (The certificates' own scratch folder is the root in force now.)
  vb::test::group::install_peer_certs(pki);
  ua::ServerConfig cfg = vb::test::loopback_server_config();
  cfg.certificate = vb::ByteString::from_string(vb::test::slurp(pki.path("server.der")));
  cfg.private_key_pem = vb::test::slurp(pki["server"].key_path);
  cfg.trusted_client_certificates.push_back(vb::ByteString::from_string(vb::test::slurp(pki.path("client.der"))));
  cfg.application_uri = "urn:test:server";
  vb::ScopedLcList nobody(std::vector<lc_it>{});
  Peer peer(cfg);
  const std::string pw = vb::settings::ua_peer_password();
  UA_Client *c = ua_connect_opcua_ps(peer.url().c_str(), "host", pw.c_str());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->security_mode(), ua::MessageSecurityMode::sign_and_encrypt);
  char par[] = "x";
  Text r(ua_client_call_read_cfg_by_hd(c, par));
  EXPECT_STREQ(r.get(), "cfg:x");
  ua_client_delete(c);
}

// The credentials of the member channel: the first element whose "url" is
// the channel's decides.
TEST_F(PeerClient, TheChannelsCredentialsAreLookedUpByItsName) {
  const std::string file = root_.path("/app/config/opcua_chan_cfg.json");
  const struct {
    const char *text;
    const char *url;
    int result;
    const char *name, *pass;
  } rows[] = {
      {nullptr, "10.0.0.2:4841", -1, "", ""},
      {"{\"info\": [", "10.0.0.2:4841", -2, "", ""},
      {"// a comment\n{\"info\": []}", "10.0.0.2:4841", -2, "", ""},
      {R"({"chan": []})", "10.0.0.2:4841", -3, "", ""},
      {R"({"info": [{"url": "10.0.0.2:4841", "password": "p"}]})", "10.0.0.2:4841", -4, "", ""},
      {R"({"info": [{"url": "10.0.0.2:4841", "username": "u"}, {"url": "10.0.0.2:4841", "username": "v",
          "password": "q"}]})",
       "10.0.0.2:4841", -5, "", ""},
      {R"({"info": [{"url": "opc.tcp://10.0.0.2:4841", "username": "u", "password": "p"}]})", "10.0.0.2:4841", -6,
       "", ""},
      {R"({"info": [{"url": "10.0.0.3:4841", "username": "x", "password": "y"},
          {"url": "10.0.0.2:4841", "username": "operator", "password": "secret"}]})",
       "10.0.0.2:4841", 0, "ope", "secret"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.text != nullptr ? row.text : "(no file)");
    fs::remove(file);
    if (row.text != nullptr) write(file, row.text);
    char name[4] = {}, pass[64] = {};
    EXPECT_EQ(get_ps_by_chan_name(file.c_str(), row.url, name, sizeof name, pass, sizeof pass), row.result);
    EXPECT_STREQ(name, row.name);
    EXPECT_STREQ(pass, row.pass);
  }
  EXPECT_EQ(ua_mul_read(), 0);
}

TEST(PeerNodeIds, AdvanceIsTheNumericFolder) {
  EXPECT_EQ(ua_user_string_2_node_id("Advance"), vb::NodeId::numeric(0, 50000));
  EXPECT_EQ(ua_user_string_2_node_id("advance"), vb::NodeId::string(1, "advance"));
  EXPECT_EQ(ua_user_string_2_node_id("EmsHeartbeat"), vb::NodeId::string(1, "EmsHeartbeat"));
}

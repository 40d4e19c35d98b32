// The decoding budget: a message decodes into at most a fixed multiple of
// its size in memory, whatever its bytes claim. The Reader alone (what it
// charges against what it allocates), the server against requests sent by
// hand on a raw socket (its peak resident memory while it answers), and
// the client against a server whose response amplifies.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "opcua/raw_channel.h"
#include "opcua/running_server.h"
#include "opcua/ua_client.h"
#include "opcua/ua_encoding.h"
#include "opcua/ua_server.h"

#if defined(__SANITIZE_ADDRESS__)
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void *, std::size_t),
                                                         void (*)(const volatile void *));
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void *);
#endif

namespace vb::ua {
namespace {

// ---- what the decoder allocates ----------------------------------------------

// The peak of the bytes this thread holds in heap allocations made while
// counting (under AddressSanitizer, whose allocator tells the sizes).
class AllocationPeak {
 public:
  static bool available() {
#if defined(__SANITIZE_ADDRESS__)
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
    return installed;
#else
    return false;
#endif
  }
  AllocationPeak() {
    current_ = peak_ = 0;
    counting_ = available();
  }
  ~AllocationPeak() { counting_ = false; }
  std::size_t peak() const { return peak_; }

 private:
#if defined(__SANITIZE_ADDRESS__)
  static void on_malloc(const volatile void *, std::size_t n) {
    if (!counting_) return;
    current_ += n;
    peak_ = std::max(peak_, current_);
  }
  static void on_free(const volatile void *p) {
    if (!counting_) return;
    const std::size_t n = __sanitizer_get_allocated_size(p);
    current_ -= std::min(current_, n);
  }
#endif
  static thread_local bool counting_;
  static thread_local std::size_t current_, peak_;
};
thread_local bool AllocationPeak::counting_ = false;
thread_local std::size_t AllocationPeak::current_ = 0, AllocationPeak::peak_ = 0;

std::vector<uint8_t> bytes_of(const std::function<void(Writer &)> &f) {
  Writer w;
  f(w);
  return w.take();
}

// A Variant array of n elements of type t that take one byte each (a null
// Variant, an empty DataValue or LocalizedText, a false Boolean).
void one_byte_elements(Writer &w, BuiltinType t, int32_t n) {
  encode(w, static_cast<uint8_t>(0x80 | static_cast<uint8_t>(t)));
  encode(w, n);
  const std::vector<uint8_t> zeros(static_cast<std::size_t>(n), 0);
  w.put(zeros.data(), zeros.size());
}

// outer Variants, each an array of one Variant holding an array of
// `strings` empty Strings.
void nested_empty_strings(Writer &w, int32_t outer, int32_t strings) {
  encode(w, static_cast<uint8_t>(0x80 | static_cast<uint8_t>(BuiltinType::variant)));
  encode(w, outer);
  for (int32_t i = 0; i < outer; ++i) {
    encode(w, static_cast<uint8_t>(0x80 | static_cast<uint8_t>(BuiltinType::variant)));
    encode(w, int32_t{1});
    encode(w, static_cast<uint8_t>(0x80 | static_cast<uint8_t>(BuiltinType::string)));
    encode(w, strings);
    for (int32_t s = 0; s < strings; ++s) encode(w, int32_t{0});
  }
}

// A Variant holding a DiagnosticInfo with `inner` inner ones below it.
std::vector<uint8_t> diagnostic_chain(int inner) {
  return bytes_of([inner](Writer &w) {
    encode(w, static_cast<uint8_t>(BuiltinType::diagnostic_info));
    for (int i = 0; i < inner; ++i) encode(w, uint8_t{0x40});
    encode(w, uint8_t{0});
  });
}

TEST(UaDecodeBudget, TheReaderStopsAtItsBudgetBeforeAllocating) {
  DecodeLimits unlimited;
  unlimited.max_decoded_ratio = 0;
  const DecodeLimits standard;  // 32 times the input
  struct Case {
    const char *name;
    std::vector<uint8_t> bytes;
    DecodeLimits limits;
    StatusCode expect;
  } cases[] = {
      {"1,000 empty DataValues", bytes_of([](Writer &w) { one_byte_elements(w, BuiltinType::data_value, 1000); }),
       standard, status::BadEncodingLimitsExceeded},
      {"1,000 empty DataValues, unlimited",
       bytes_of([](Writer &w) { one_byte_elements(w, BuiltinType::data_value, 1000); }), unlimited, status::Good},
      {"1,000 null Variants", bytes_of([](Writer &w) { one_byte_elements(w, BuiltinType::variant, 1000); }),
       standard, status::BadEncodingLimitsExceeded},
      {"1,000 empty LocalizedTexts",
       bytes_of([](Writer &w) { one_byte_elements(w, BuiltinType::localized_text, 1000); }), standard,
       status::BadEncodingLimitsExceeded},
      {"100,000 Booleans", bytes_of([](Writer &w) { one_byte_elements(w, BuiltinType::boolean, 100000); }),
       standard, status::Good},
      {"a 100,000-byte String",
       bytes_of([](Writer &w) { encode(w, Variant::scalar(std::string(100000, 'x'))); }), standard, status::Good},
      {"a 300x300 Int32 matrix",
       bytes_of([](Writer &w) { encode(w, Variant::array(std::vector<int32_t>(90000, 7), {300, 300})); }),
       standard, status::Good},
      {"10,000 Variants nesting 8 empty Strings each",
       bytes_of([](Writer &w) { nested_empty_strings(w, 10000, 8); }), standard, status::Good},
      {"10,000 Variants nesting no String each", bytes_of([](Writer &w) { nested_empty_strings(w, 10000, 0); }),
       standard, status::Good},
      {"a chain of 40 inner DiagnosticInfos",
       diagnostic_chain(40),
       standard, status::BadEncodingLimitsExceeded},
      {"a chain of 40 inner DiagnosticInfos, unlimited",
       diagnostic_chain(40),
       unlimited, status::Good},
      {"Variants nested 70 deep, unlimited",
       bytes_of([](Writer &w) {
         for (int i = 0; i < 70; ++i) {
           encode(w, static_cast<uint8_t>(0x80 | static_cast<uint8_t>(BuiltinType::variant)));
           encode(w, int32_t{1});
         }
         encode(w, uint8_t{0});
       }),
       unlimited, status::BadEncodingLimitsExceeded},
      {"an array longer than its bytes",
       bytes_of([](Writer &w) {
         encode(w, static_cast<uint8_t>(0x80 | static_cast<uint8_t>(BuiltinType::int32)));
         encode(w, int32_t{1000});
         encode(w, int32_t{1});
       }),
       unlimited, status::BadDecodingError},
  };
  for (const auto &c : cases) {
    Reader r(c.bytes, c.limits);
    const std::size_t budget = r.budget_left();
    Variant v;
    std::size_t peak = 0;
    StatusCode s;
    {
      AllocationPeak counted;
      s = decode(r, v);
      peak = counted.peak();
    }
    EXPECT_EQ(s, c.expect) << c.name << ": " << status_text(s);
    if (s == status::Good) {
      EXPECT_EQ(r.remaining(), 0u) << c.name;
    }
    if (c.limits.max_decoded_ratio != 0) {
      EXPECT_EQ(budget, std::max<std::size_t>(c.bytes.size() * c.limits.max_decoded_ratio,
                                              c.limits.min_decoded_budget))
          << c.name;
      // What was allocated was charged first: never more than the budget.
      if (AllocationPeak::available()) {
        EXPECT_LE(peak, budget - r.budget_left()) << c.name;
      }
    }
  }
  if (!AllocationPeak::available()) GTEST_SKIP() << "allocations are counted under AddressSanitizer only";
}

// ---- the server, on a raw socket ---------------------------------------------

class Viewer : public AccessControl {
 public:
  bool allow_anonymous() const override { return false; }
  StatusCode check_user(const std::string &u, const std::string &p) const override {
    return u == "viewer" && p == "viewer-pw" ? status::Good : status::BadUserAccessDenied;
  }
};

// ThreadSanitizer's shadow memory grows with the heap, several times over.
#if defined(__SANITIZE_THREAD__)
constexpr bool kMeasuresMemory = false;
#else
constexpr bool kMeasuresMemory = true;
#endif

// The peak resident memory of this process in KiB, after the peak was set
// back to the present (VmHWM once "5" went to clear_refs).
long peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}
bool reset_peak_rss() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

// A WriteValue to a node that does not exist, as far as its DataValue's
// Variant: the DataValue has a value.
void value_start(Writer &w) {
  encode(w, NodeId::string(1, "Nowhere"));
  encode(w, static_cast<uint32_t>(AttributeId::value));
  encode(w, std::string());
  encode(w, uint8_t{0x01});
}
// A first WriteValue of 512 KiB, well-formed, so a fault after it comes
// from a message of a size whose memory can be measured.
void padding_value(Writer &w) {
  WriteValue pad;
  pad.node_id = NodeId::string(1, "Nowhere");
  pad.attribute_id = static_cast<uint32_t>(AttributeId::value);
  pad.value.value = Variant::scalar(ByteString(std::vector<uint8_t>(512 * 1024, 0x55)));
  encode(w, pad);
}

struct UaDecodeBudgetPeers : ::testing::Test {
  ServerConfig config() {
    ServerConfig cfg = vb::test::loopback_server_config();
    cfg.limits.max_message_size = 8 * 1024 * 1024;  // admits the 1 MiB requests
    cfg.log = [this](int, const std::string &line) {
      std::lock_guard g(mu);
      log.push_back(line);
    };
    return cfg;
  }
  bool logged(const std::string &what) {
    std::lock_guard g(mu);
    return std::any_of(log.begin(), log.end(), [&](const std::string &l) { return l.find(what) != std::string::npos; });
  }
  std::mutex mu;
  std::vector<std::string> log;
};

TEST_F(UaDecodeBudgetPeers, RequestsBeyondTheBudgetAreAnsweredWithinIt) {
  vb::test::RunningServer running(config(), std::make_shared<Viewer>());
  running.start();
  if (!reset_peak_rss()) GTEST_SKIP() << "/proc/self/clear_refs cannot be written";
  // Each request is a Write whose last WriteValue is built by hand, after
  // a well-formed padding value when the fault alone would be small.
  struct Case {
    const char *name;
    bool padded;
    std::function<void(Writer &)> last;
    StatusCode expect;
  } cases[] = {
      {"a Write of 1,048,576 empty DataValues", false,
       [](Writer &w) {
         value_start(w);
         one_byte_elements(w, BuiltinType::data_value, 1 << 20);
       },
       status::BadEncodingLimitsExceeded},
      {"a Write of 1,048,576 null Variants", false,
       [](Writer &w) {
         value_start(w);
         one_byte_elements(w, BuiltinType::variant, 1 << 20);
       },
       status::BadEncodingLimitsExceeded},
      // Within the budget: decoded and answered (the node is unknown).
      {"a Write of nested arrays of empty Strings", false,
       [](Writer &w) {
         value_start(w);
         nested_empty_strings(w, 25000, 8);
       },
       status::Good},
      {"a String longer than the message", true,
       [](Writer &w) {
         encode(w, NodeId::string(1, "Nowhere"));
         encode(w, static_cast<uint32_t>(AttributeId::value));
         encode(w, int32_t{0x7FFFFFF0});  // the index range's length
         encode(w, std::string("0:1"));
       },
       status::BadDecodingError},
      {"an ExtensionObject claiming 2 GiB", true,
       [](Writer &w) {
         value_start(w);
         encode(w, static_cast<uint8_t>(BuiltinType::extension_object));
         encode(w, ns0_id(Argument::kBinaryId));
         encode(w, uint8_t{0x01});  // a binary body
         encode(w, int32_t{0x7FFFFFFF});
         encode(w, int32_t{0});
       },
       status::BadDecodingError},
  };
  for (const auto &c : cases) {
    vb::test::RawChannel ch(running.srv.bound_port());
    ASSERT_TRUE(ch.open()) << c.name;
    ASSERT_EQ(ch.login("viewer", "viewer-pw"), status::Good) << c.name;
    Writer w;
    encode(w, ns0_id(WriteRequest::kBinaryId));
    encode(w, ch.header());
    encode(w, int32_t{c.padded ? 2 : 1});
    if (c.padded) padding_value(w);
    c.last(w);
    const std::vector<uint8_t> body = w.take();
    const auto frames = ch.frames(body);
    std::vector<uint8_t> reply;
    ASSERT_TRUE(reset_peak_rss());
    const long before = peak_rss_kib();
    const StatusCode sent = ch.send(frames, reply);
    const long grown = peak_rss_kib() - before;
    ASSERT_EQ(sent, status::Good) << c.name << ": " << status_text(sent);
    WriteResponse resp;
    const StatusCode s = vb::test::RawChannel::result_of(reply, resp);
    EXPECT_EQ(s, c.expect) << c.name << ": " << status_text(s);
    if (s == status::Good) {
      ASSERT_EQ(resp.results.size(), 1u) << c.name;
      EXPECT_EQ(resp.results[0], status::BadNodeIdUnknown) << c.name;
    } else {
      EXPECT_TRUE(logged(status_text(s))) << c.name << ": the refusal is logged with its reason";
    }
    if (kMeasuresMemory) {
      EXPECT_LE(grown * 1024, static_cast<long>(32 * body.size()))
          << c.name << ": " << body.size() << " bytes of request, " << grown << " KiB of peak memory";
    }
    EXPECT_EQ(ch.read_state(), status::Good) << c.name << ": the channel goes on";
  }
  vb::test::RawChannel fresh(running.srv.bound_port());
  ASSERT_EQ(fresh.login("viewer", "viewer-pw"), status::Good);
  EXPECT_EQ(fresh.read_state(), status::Good);
}

// ---- the client --------------------------------------------------------------

TEST_F(UaDecodeBudgetPeers, TheClientStopsAtTheBudgetOfAnAmplifyingResponse) {
  vb::test::RunningServer running(config(), std::make_shared<Viewer>());
  Server::VariableSpec v;
  v.id = NodeId::string(1, "Amplifier");
  v.browse_name = {1, "Amplifier"};
  v.value_rank = 1;
  // 200,000 null Variants: one byte each in the response.
  v.value = Variant::array(std::vector<Variant>(200000));
  ASSERT_EQ(running.srv.add_variable(v, ns0_id(ns0::ObjectsFolder), ns0_id(ns0::Organizes)), status::Good);
  v.id = NodeId::string(1, "Plain");
  v.browse_name = {1, "Plain"};
  v.value = Variant::array(std::vector<Variant>(100, Variant::scalar(1.5)));
  ASSERT_EQ(running.srv.add_variable(v, ns0_id(ns0::ObjectsFolder), ns0_id(ns0::Organizes)), status::Good);
  running.start();
  Client client;
  ASSERT_EQ(client.connect(running.url(), "viewer", "viewer-pw"), status::Good);
  Variant out;
  EXPECT_EQ(client.read_value(NodeId::string(1, "Amplifier"), out), status::BadEncodingLimitsExceeded);
  // The same connection serves the next call.
  ASSERT_EQ(client.read_value(NodeId::string(1, "Plain"), out), status::Good);
  ASSERT_NE(out.values<Variant>(), nullptr);
  EXPECT_EQ(out.values<Variant>()->size(), 100u);
}

}  // namespace
}  // namespace vb::ua

// The tag history behind the server's HistoryRead: values pushed by the
// recording of each refresh, kept in the time-series store's database
// "opchistory", one child table per tag under its device's super-table.
//
// Threading. write() runs on the channel threads: it stamps the value into
// a preallocated bounded queue (no allocation, no lock of the server, no
// wait); a full queue drops the value, counted, and each episode of drops
// is logged at ERR when it begins and with its count when it ends. One
// thread, "ua_history", appends the queued values to their tables, one
// transaction (one durable commit) a batch: 4,096 values, or what came
// within a second of the batch's first value, and what is queued at the
// stop; so a power cut loses at most the last second. A batch whose
// transaction fails is lost, logged once for each run of such batches. It
// sleeps until a batch is due. read_raw() runs on the server thread over a
// connection of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "opcua/ua_history.h"
#include "opcua/ua_server.h"
#include "platform/log.h"
#include "platform/worker.h"
#include "records/tsdb/tsdb.h"
#include "uaserver/ua_server.h"

namespace vb::uaserver {

class TagHistoryStore : public ua::HistoryBackend {
 public:
  // Most values waiting for the writer by default.
  static constexpr std::size_t kQueueCapacity = 65536;

  // The store on the database "opchistory" (created when missing), when
  // the directory dir (empty: the time-series store's directory) exists
  // once the database is open; nullptr otherwise. capacity is rounded up
  // to a power of two, at most 2^30.
  static std::shared_ptr<TagHistoryStore> open(const std::string &dir, std::size_t capacity = kQueueCapacity);
  ~TagHistoryStore() override;
  TagHistoryStore(const TagHistoryStore &) = delete;
  TagHistoryStore &operator=(const TagHistoryStore &) = delete;

  // Keeps the values of node in the child table of the tag (device number
  // and tag name); a node added again keeps its first table.
  void add_tag(const ua::NodeId &node, const char *dev_no, const char *tag_name);

  void write(const ua::NodeId &node, const ua::DataValue &value) override;
  ua::StatusCode read_raw(const ua::NodeId &node, ua::DateTime start, ua::DateTime end, std::size_t skip,
                          std::size_t max, std::vector<ua::DataValue> &out, bool &more) override;

  // Values queued and not yet taken by the writer.
  std::size_t depth() const;
  // Values dropped on a full queue, since the start.
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
  // The child table of a node, or "" when the node is not kept.
  std::string table_of(const ua::NodeId &node) const;

  // Stores what is queued and ends the writer; values written later stay
  // queued. Done at process exit for every store still open.
  void finish();

  // Test hooks: a stalled writer takes nothing from the queue; drained()
  // has what is queued stored at once and waits (real time, bounded) until
  // it is.
  void stall_writer(bool stalled);
  bool drained(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  struct Slot;
  // One queued value, of fixed size (the queue never allocates).
  struct Entry {
    uint32_t slot;
    uint8_t type;  // 0 integer (i), 1 double (d)
    int64_t ms;
    union {
      int64_t i;
      double d;
    };
  };
  static_assert(sizeof(Entry) == 24);
  // A cell of the queue holds an entry in 24 bytes with its sequence
  // number, so the 64 Ki cells take 1.5 MiB: the low 32 bits of the
  // number (the positions that the queue compares are never 2^31 apart),
  // the slot with the type in its top bit.
  struct Cell {
    std::atomic<uint32_t> seq;
    uint32_t slot_type;
    int64_t ms;
    union {
      int64_t i;
      double d;
    };
  };
  static_assert(sizeof(Cell) == 24);
  static constexpr uint32_t kDoubleBit = 0x80000000u;

  TagHistoryStore(TAOS *writer, TAOS *reader, std::size_t capacity);
  // false when full; else true with the entry's position in *at.
  bool push(const Entry &e, std::size_t *at);
  bool pop(Entry &e);
  void run(std::stop_token stop);
  void store_batch(std::vector<Entry> &batch);
  bool make_table(Slot &s);
  void note_drop();
  void note_drops_end();
  void wake_writer();

  TAOS *write_conn_;
  TAOS *read_conn_;
  std::vector<Cell> ring_;
  std::size_t mask_;
  alignas(64) std::atomic<std::size_t> head_{0};  // next to push
  alignas(64) std::atomic<std::size_t> tail_{0};  // next to pop
  std::atomic<uint64_t> dropped_{0};
  vb::Episode drops_;                      // values are being dropped
  std::atomic<uint64_t> episode_base_{0};  // dropped_ when the last episode ended
  // head_ when the episode began: a push at an earlier position, one that
  // got in before the queue was full, does not end it.
  std::atomic<std::size_t> episode_head_{0};
  // The writer's own: the values of the batches lost since the last one
  // stored (a batch holds at least one, so 0: no such run).
  uint64_t unstored_ = 0;
  std::atomic<bool> stalled_{false};
  std::atomic<bool> busy_{false};  // the writer holds values not yet stored
  std::atomic<bool> flush_{false};  // store the batch now
  // The writer's sleep: a producer wakes it once the queue holds
  // wake_depth_ values.
  std::mutex wake_mu_;
  std::condition_variable_any wake_cv_;
  std::atomic<bool> asleep_{false};
  std::atomic<std::size_t> wake_depth_{1};

  mutable std::shared_mutex slots_mu_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::unordered_map<ua::NodeId, uint32_t> index_;

  NamedWorker worker_;
};

// True at most once every every_ms of the monotonic clock over the calls
// sharing last (INT64_MIN at first: the first call is due); for log lines
// of the channel threads. Safe from any thread.
bool due_every(std::atomic<int64_t> &last, int64_t every_ms);

// The string id (namespace 1) of Server.VendorServerInfo's
// HistoryValuesDropped: the values the store in use dropped at a full queue.
inline constexpr const char *kHistoryDroppedNode = "Server.HistoryValuesDropped";

// Makes store (nullptr: none) the history of the server of param: its
// history backend, param.history_store and param.isUAHasHistoryData, and
// the source of HistoryValuesDropped.
void use_history_store(UA_SERVER_PARAM &param, std::shared_ptr<TagHistoryStore> store);

}  // namespace vb::uaserver

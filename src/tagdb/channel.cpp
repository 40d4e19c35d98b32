#include "tagdb/channel.h"

#include <new>

#include "platform/log.h"
#include "tagdb/dispatch.h"

void channel_lock(channel_t *chan) {
  if (chan != nullptr) chan->channel_lock.lock();
}

void channel_unlock(channel_t *chan) {
  if (chan != nullptr) chan->channel_lock.unlock();
}

namespace {

// A new entry holding a whole copy of the tag, or nullptr when memory is
// short (such a write is dropped without a word, as a refused allocation
// always was here).
std::unique_ptr<write_list_t> make_entry(tag_t *tag) {
  try {
    auto e = std::make_unique<write_list_t>(write_list_t{tag, *tag});
    e->w_tag.write_back = nullptr;
    return e;
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

}  // namespace

void awake_dev_sync(tag_t *tag) {
  if (tag == nullptr || tag->chan_ptr == nullptr) return;
  channel_t *chan = tag->chan_ptr;
  if (tag->write_type == 1) {
    std::lock_guard lk(chan->list_rwlock);
    if (tag_t *queued = tag->write_back; queued != nullptr) {
      // Coalesce: the pending copy keeps its place and takes the newest value.
      *queued = *tag;
      queued->write_back = nullptr;
    } else {
      auto e = make_entry(tag);
      if (!e) return;
      tag->write_back = &e->w_tag;
      chan->wirte_list.push_back(std::move(e));
    }
  } else {
    auto e = make_entry(tag);
    if (!e) return;
    std::lock_guard lk(chan->list_rwlock);
    chan->wirte_list.push_back(std::move(e));
  }
  // One post per write, coalesced ones included: the consumer may find the
  // list empty afterwards and takes that in its stride.
  chan->write_sem.post();
}

std::unique_ptr<write_list_t> get_data_from_list(channel_t *chan) {
  if (chan == nullptr) return nullptr;
  std::lock_guard lk(chan->list_rwlock);
  if (chan->wirte_list.empty()) return nullptr;
  std::unique_ptr<write_list_t> e = std::move(chan->wirte_list.front());
  chan->wirte_list.pop_front();
  // A later write of a coalescing tag queues a new entry.
  if (e->pw_tag != nullptr && e->pw_tag->write_back == &e->w_tag) e->pw_tag->write_back = nullptr;
  return e;
}

int check_list_num(channel_t *chan) {
  if (chan == nullptr) return 0;
  int n;
  {
    std::lock_guard lk(chan->list_rwlock);
    n = static_cast<int>(chan->wirte_list.size());
  }
  PROTO_LOG(LOG_DEBUG, "%s:channel write list num:%d", chan->channel, n);
  return n;
}

int sem_wait_time(vb::counting_sem *sem, int seconds, int milliseconds) {
  if (sem == nullptr) return -1;
  const int64_t ms = static_cast<int64_t>(seconds) * 1000 + milliseconds;
  // On a channel thread the wait also ends when the thread is asked to stop.
  return sem->wait_ms(ms, vb::tagdb::channel_stop_token()) ? 0 : -1;
}

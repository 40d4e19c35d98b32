#include "common/fifo.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "platform/log.h"

// ---- byte ring ---------------------------------------------------------------

namespace {

uint8_t *ring_next(const custom_fifo *f, uint8_t *p) { return p == f->p_buff_tail ? f->p_buff_head : p + 1; }

bool ring_bound(const custom_fifo *f) { return f != nullptr && f->p_buff_head != nullptr && f->fifo_size >= 2; }

}  // namespace

int fifo_init(custom_fifo *fifo, uint8_t *buff, uint16_t len) {
  if (fifo == nullptr || buff == nullptr || len < 2) return -1;
  fifo->p_buff_head = buff;
  fifo->p_buff_tail = buff + len - 1;
  fifo->p_input = buff;
  fifo->p_output = buff;
  fifo->fifo_size = len;
  return 0;
}

int fifo_clear(custom_fifo *fifo) {
  if (fifo == nullptr) return -1;
  fifo->p_input = fifo->p_buff_head;
  fifo->p_output = fifo->p_buff_head;
  return 0;
}

uint16_t fifi_get_counter(custom_fifo *fifo) {
  if (!ring_bound(fifo)) return 0;
  const long size = fifo->fifo_size;
  const long diff = fifo->p_input - fifo->p_output;
  return static_cast<uint16_t>((size + diff) % size);
}

int fifo_push(custom_fifo *fifo, uint8_t data) {
  if (!ring_bound(fifo)) return -1;
  uint8_t *next = ring_next(fifo, fifo->p_input);
  if (next == fifo->p_output) return -1;  // full
  *fifo->p_input = data;
  fifo->p_input = next;
  return 0;
}

int fifo_push_buff(custom_fifo *fifo, const uint8_t *data, uint16_t len) {
  if (!ring_bound(fifo) || (data == nullptr && len > 0)) return -1;
  const int count = fifi_get_counter(fifo);
  if (len > fifo->fifo_size - 1 - count) return -1;
  if (len == 0) return 0;
  const std::size_t room = static_cast<std::size_t>(fifo->p_buff_tail - fifo->p_input + 1);
  if (len < room) {
    std::memcpy(fifo->p_input, data, len);
    fifo->p_input += len;
  } else {
    const std::size_t rest = len - room;
    std::memcpy(fifo->p_input, data, room);
    std::memcpy(fifo->p_buff_head, data + room, rest);
    fifo->p_input = fifo->p_buff_head + rest;
  }
  return 0;
}

uint8_t fifo_pop(custom_fifo *fifo, int *status) {
  if (!ring_bound(fifo) || fifo->p_output == fifo->p_input) {
    if (status != nullptr) *status = -1;
    return 0;
  }
  const uint8_t b = *fifo->p_output;
  fifo->p_output = ring_next(fifo, fifo->p_output);
  if (status != nullptr) *status = 0;
  return b;
}

uint16_t fifo_pop_buff(custom_fifo *fifo, uint8_t *buff, uint16_t len) {
  if (!ring_bound(fifo) || buff == nullptr) return 0;
  const uint16_t count = fifi_get_counter(fifo);
  const uint16_t n = len < count ? len : count;
  if (n == 0) return 0;
  const std::size_t to_tail = static_cast<std::size_t>(fifo->p_buff_tail - fifo->p_output);  // bytes before tail
  if (n <= to_tail) {
    // Ends before tail or exactly on it: one block, output stays inside the array.
    std::memcpy(buff, fifo->p_output, n);
    fifo->p_output += n;
  } else {
    const std::size_t first = to_tail + 1;  // through tail
    const std::size_t rest = n - first;
    std::memcpy(buff, fifo->p_output, first);
    std::memcpy(buff + first, fifo->p_buff_head, rest);
    fifo->p_output = fifo->p_buff_head + rest;
  }
  return n;
}

// ---- item queue ----------------------------------------------------------------
//
// A push builds its node, swaps it in as the new tail and then links the old
// tail to it (or makes it the head when the queue was empty). Between the
// swap and the link the node is not yet reachable from head: the consumer
// either does not see it yet (has_front says empty; the item shows up once
// linked) or, popping the old tail, waits for that link, which the producer
// makes in its next step. The count is raised before the node is published
// so that it never drops below the number of reachable items.

struct IoQueueNode {
  std::atomic<IoQueueNode *> next{nullptr};

  unsigned char *data() { return reinterpret_cast<unsigned char *>(this + 1); }
};

namespace {

IoQueueNode *node_new(std::size_t item_size) {
  void *mem = std::malloc(sizeof(IoQueueNode) + item_size);
  if (mem == nullptr) return nullptr;
  return std::construct_at(static_cast<IoQueueNode *>(mem));
}

void node_free(IoQueueNode *n) {
  std::destroy_at(n);
  std::free(n);
}

void drain(IoQueue *queue) {
  while (io_queue_has_front(queue) == 2) io_queue_pop(queue);
}

}  // namespace

IoQueue::~IoQueue() { drain(this); }

int io_queue_init(IoQueue *queue, std::size_t item_size) {
  if (queue == nullptr) return -1;
  drain(queue);
  queue->head.store(nullptr, std::memory_order_release);
  queue->tail.store(nullptr, std::memory_order_release);
  queue->item_size = item_size;
  queue->size.store(0, std::memory_order_release);
  return 1;
}

int io_queue_push(IoQueue *queue, void *data) {
  if (queue == nullptr || (data == nullptr && queue->item_size > 0)) return -1;
  IoQueueNode *node = node_new(queue->item_size);
  if (node == nullptr) return -1;
  if (queue->item_size > 0) std::memcpy(node->data(), data, queue->item_size);
  queue->size.fetch_add(1, std::memory_order_acq_rel);
  IoQueueNode *prev = queue->tail.exchange(node, std::memory_order_acq_rel);
  if (prev != nullptr)
    prev->next.store(node, std::memory_order_release);
  else
    queue->head.store(node, std::memory_order_release);
  return 1;
}

int io_queue_has_front(IoQueue *queue) {
  if (queue == nullptr) return 0;
  return queue->head.load(std::memory_order_acquire) != nullptr ? 2 : 0;
}

int io_queue_front(IoQueue *queue, void *data) {
  if (queue == nullptr) return -1;
  IoQueueNode *h = queue->head.load(std::memory_order_acquire);
  if (h == nullptr) return 0;
  if (data != nullptr && queue->item_size > 0) std::memcpy(data, h->data(), queue->item_size);
  return 1;
}

int io_queue_pop(IoQueue *queue) {
  if (queue == nullptr) return -1;
  IoQueueNode *h = queue->head.load(std::memory_order_acquire);
  if (h == nullptr) return 0;

  IoQueueNode *expected = h;
  if (queue->tail.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel,
                                          std::memory_order_acquire)) {
    // h was the last node. A producer that swapped in after us saw an empty
    // tail and sets head itself; only clear head if it still names h.
    expected = h;
    queue->head.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel, std::memory_order_acquire);
  } else {
    // Another node follows h; its producer links it in its next step.
    IoQueueNode *next = h->next.load(std::memory_order_acquire);
    while (next == nullptr) {
      std::this_thread::yield();
      next = h->next.load(std::memory_order_acquire);
    }
    queue->head.store(next, std::memory_order_release);
  }
  queue->size.fetch_sub(1, std::memory_order_acq_rel);
  node_free(h);
  return 1;
}

int io_queue_clear(IoQueue *queue) {
  if (queue == nullptr) return -1;
  drain(queue);
  return 1;
}

// ---- text buffer ---------------------------------------------------------------

StringBuffer *StringBuffer_Create(int size) {
  if (size < 1) size = 1;
  auto *b = static_cast<StringBuffer *>(std::calloc(1, sizeof(StringBuffer)));
  if (b == nullptr) {
    EMS_LOG(LOG_ERR, "StringBuffer_Create:calloc StringBuffer error!!");
    return nullptr;
  }
  b->buffer_str = static_cast<char *>(std::calloc(static_cast<std::size_t>(size), 1));
  if (b->buffer_str == nullptr) {
    std::free(b);
    EMS_LOG(LOG_ERR, "StringBuffer_Create:calloc buffer_str error!!");
    return nullptr;
  }
  b->size = size;
  return b;
}

int StringBuffer_Append(StringBuffer *buffer, const char *format, ...) {
  if (buffer == nullptr || buffer->buffer_str == nullptr || format == nullptr) return -1;
  va_list ap;
  va_start(ap, format);
  va_list measure;
  va_copy(measure, ap);
  const int len = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (len < 0) {
    va_end(ap);
    return -1;
  }
  const std::size_t cur = std::strlen(buffer->buffer_str);
  std::size_t size = static_cast<std::size_t>(buffer->size);
  while (cur + static_cast<std::size_t>(len) >= size) {
    char *grown = size > static_cast<std::size_t>(INT32_MAX / 2)
                      ? nullptr
                      : static_cast<char *>(std::realloc(buffer->buffer_str, size * 2));
    if (grown == nullptr) {
      va_end(ap);
      EMS_LOG(LOG_ERR, "StringBuffer_Append:calloc StringBuffer error!!");
      return -1;
    }
    std::memset(grown + size, 0, size);
    buffer->buffer_str = grown;
    size *= 2;
    buffer->size = static_cast<int>(size);
  }
  std::vsnprintf(buffer->buffer_str + cur, size - cur, format, ap);
  va_end(ap);
  return len;
}

void StringBuffer_Free(StringBuffer *buffer) {
  if (buffer == nullptr) return;
  std::free(buffer->buffer_str);
  std::free(buffer);
}

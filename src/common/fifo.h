// Three small containers: a byte ring over a caller's array (the UDP
// transports turn datagrams into a byte stream with it), an unbounded
// lock-free queue of fixed-size items for many producers and one consumer,
// and a growable text buffer.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// ---- byte ring ---------------------------------------------------------------
// The array belongs to the caller; the ring never allocates. It holds at most
// fifo_size - 1 bytes (one position stays free so that full differs from
// empty). No lock: one thread uses a ring at a time.
struct custom_fifo {
  uint8_t *p_buff_head = nullptr;  // first byte of the array
  uint8_t *p_buff_tail = nullptr;  // last byte of the array (head + size - 1)
  uint8_t *p_input = nullptr;      // where the next byte is written
  uint8_t *p_output = nullptr;     // where the next byte is read
  uint16_t fifo_size = 0;          // bytes of the array
};

// Binds the ring to buff (len bytes, at least 2), empty. 0, or -1 for a NULL
// ring or array or a length below 2.
int fifo_init(custom_fifo *fifo, uint8_t *buff, uint16_t len);
// Empties the ring. 0 (-1 for NULL).
int fifo_clear(custom_fifo *fifo);
// Stores one byte: 0, or -1 when the ring is full (nothing stored).
int fifo_push(custom_fifo *fifo, uint8_t data);
// Stores all len bytes: 0, or -1 when they do not all fit (nothing stored).
int fifo_push_buff(custom_fifo *fifo, const uint8_t *data, uint16_t len);
// The next byte with *status 0; when empty 0 with *status -1. status may be NULL.
uint8_t fifo_pop(custom_fifo *fifo, int *status);
// Moves min(len, stored) bytes into buff and returns that number (0 when empty).
uint16_t fifo_pop_buff(custom_fifo *fifo, uint8_t *buff, uint16_t len);
// The number of stored bytes.
uint16_t fifi_get_counter(custom_fifo *fifo);

// ---- item queue ----------------------------------------------------------------
// Any number of producer threads may push while one consumer thread uses
// has_front/front/pop; nobody locks. Results: 1 done, 2 an item is waiting,
// 0 empty, -1 out of memory (or a NULL queue).
struct IoQueueNode;

struct IoQueue {
  std::atomic<IoQueueNode *> head{nullptr};
  std::atomic<IoQueueNode *> tail{nullptr};
  std::size_t item_size = 0;
  std::atomic<std::size_t> size{0};  // items queued

  IoQueue() = default;
  IoQueue(const IoQueue &) = delete;
  IoQueue &operator=(const IoQueue &) = delete;
  // Frees the items still queued.
  ~IoQueue();
};

// Makes the queue empty (freeing items left in it), for items of item_size bytes.
int io_queue_init(IoQueue *queue, std::size_t item_size);
// Appends a copy of item_size bytes of data.
int io_queue_push(IoQueue *queue, void *data);
// 2 when an item is waiting, 0 when the queue is empty. Consumer only.
int io_queue_has_front(IoQueue *queue);
// Copies the first item into data. Consumer only, after has_front gave 2.
int io_queue_front(IoQueue *queue, void *data);
// Removes and frees the first item. Consumer only, after has_front gave 2.
int io_queue_pop(IoQueue *queue);
// Pops until the queue is empty. Consumer only.
int io_queue_clear(IoQueue *queue);

// ---- text buffer ---------------------------------------------------------------
// buffer_str is always terminated and may be read directly as a C string;
// the area beyond the text is zero. A buffer belongs to the thread that
// created it.
struct StringBuffer {
  int size;          // bytes of the text area
  char *buffer_str;  // the text
};

// A new buffer with a zeroed area of size bytes (at least 1), or NULL after
// logging the failure on the EMS log. Free it with StringBuffer_Free.
StringBuffer *StringBuffer_Create(int size);
// Appends printf-formatted text, doubling the area until it fits with its
// terminator. Returns the number of characters appended, or -1 (text
// unchanged) when the area cannot grow or the format fails.
int StringBuffer_Append(StringBuffer *buffer, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Releases the text area and the record. NULL is ignored.
void StringBuffer_Free(StringBuffer *buffer);

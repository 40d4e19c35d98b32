// Intrusive doubly linked list of the utility library (a circular list with
// a head node, as the records of several subsystems embed it).
#pragma once

#include <cstddef>

struct list_head {
  list_head *next;
  list_head *prev;
};
typedef list_head list_head_t;

inline void INIT_LIST_HEAD(list_head *h) {
  h->next = h;
  h->prev = h;
}
inline bool list_empty(const list_head *h) { return h->next == h; }
inline void list_insert_between(list_head *n, list_head *prev, list_head *next) {
  next->prev = n;
  n->next = next;
  n->prev = prev;
  prev->next = n;
}
inline void list_add(list_head *n, list_head *h) { list_insert_between(n, h, h->next); }
inline void list_add_tail(list_head *n, list_head *h) { list_insert_between(n, h->prev, h); }
inline void list_del(list_head *e) {
  e->next->prev = e->prev;
  e->prev->next = e->next;
  e->next = e;
  e->prev = e;
}

// The record that embeds the link. Only for standard-layout records.
#define list_entry(ptr, type, member) \
  reinterpret_cast<type *>(reinterpret_cast<char *>(ptr) - offsetof(type, member))

#define list_for_each_safe(pos, n, head) \
  for (list_head *pos = (head)->next, *n = pos->next; pos != (head); pos = n, n = pos->next)

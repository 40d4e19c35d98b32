// A set of records looked up by a key that each record holds itself (a
// node's id, a tag's name), so that the table keeps no second copy of it:
// an open-addressed table of one word a record, probed linearly. A slot
// holds the record's address in its low kAddressBits bits (a user-space
// address on the 64-bit targets has no more) and 16 bits of the key's hash
// above them, so that a lookup reads a slot and the one record it names,
// where a chained set reads a bucket, the entry before it and the entry.
// At most three quarters of the slots are used; eight fill a cache line.
// The table owns none of the records.
//
// KeyOf gives a record's key (comparable with the keys looked up), Hash
// the hash of a key. Not locked: the owner guards it.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace vb {

template <class T, class KeyOf, class Hash>
class pointer_table {
 public:
  // The hash of a key, as the table places and probes it.
  static uint64_t mixed(std::size_t hash) { return static_cast<uint64_t>(hash) * 0x9e3779b97f4a7c15ull; }

  template <class K>
  T *find(const K &key) const {
    return find_mixed(key, mixed(Hash{}(key)));
  }
  template <class K>
  T *find_mixed(const K &key, uint64_t m) const {
    if (slots_.empty()) return nullptr;
    const Slot tag = tag_of(m);
    for (std::size_t i = first(m);; i = (i + 1) & mask()) {
      const Slot s = slots_[i];
      if (s == 0) return nullptr;
      if ((s & kTagBits) == tag && KeyOf{}(*record_of(s)) == key) return record_of(s);
    }
  }
  // For a batch of lookups: the start of a key's probe run fetched, then
  // the first record whose tag matches (which the caller fetches and
  // checks, going to find_mixed when it is another key's), nullptr when
  // none does.
  void prefetch(uint64_t m) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[first(m)]);
  }
  T *candidate(uint64_t m) const {
    if (slots_.empty()) return nullptr;
    const Slot tag = tag_of(m);
    for (std::size_t i = first(m); slots_[i] != 0; i = (i + 1) & mask())
      if ((slots_[i] & kTagBits) == tag) return record_of(slots_[i]);
    return nullptr;
  }

  // Adds the record; the one already held under its key (r not added)
  // when there is one, else r.
  T *insert(T *r) {
    const uint64_t m = mixed(Hash{}(KeyOf{}(*r)));
    if (T *held = find_mixed(KeyOf{}(*r), m)) return held;
    if ((size_ + 1) * 4 > slots_.size() * 3) grow();
    place(r, m);
    ++size_;
    return r;
  }
  // Takes out the record held under key when it is r; false otherwise.
  // The records after it in its run move up (no slot is left marked), so
  // lookups cost what they did before it came.
  template <class K>
  bool erase(const K &key, const T *r) {
    if (slots_.empty()) return false;
    const uint64_t m = mixed(Hash{}(key));
    std::size_t i = first(m);
    while (slots_[i] != 0 && record_of(slots_[i]) != r) i = (i + 1) & mask();
    if (slots_[i] == 0 || !(KeyOf{}(*r) == key)) return false;
    slots_[i] = 0;
    --size_;
    for (std::size_t j = (i + 1) & mask(); slots_[j] != 0; j = (j + 1) & mask()) {
      const std::size_t home = first(mixed(Hash{}(KeyOf{}(*record_of(slots_[j])))));
      // A record whose run starts after the hole, up to where it is, stays.
      const bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
      if (stays) continue;
      slots_[i] = slots_[j];
      slots_[j] = 0;
      i = j;
    }
    return true;
  }
  std::size_t size() const { return size_; }

 private:
  // 0: free; else a record's address and its key's tag.
  using Slot = uint64_t;
  static constexpr unsigned kAddressBits = 48;
  static constexpr Slot kTagBits = ~((Slot{1} << kAddressBits) - 1);
  static T *record_of(Slot s) { return reinterpret_cast<T *>(static_cast<uintptr_t>(s & ~kTagBits)); }
  // The top bits of a mixed hash choose the first slot, 16 bits below
  // them are the tag.
  static Slot tag_of(uint64_t m) { return (m >> 16 & 0xffff) << kAddressBits; }
  std::size_t first(uint64_t m) const { return static_cast<std::size_t>(m >> shift_); }
  std::size_t mask() const { return slots_.size() - 1; }

  void place(T *r, uint64_t m) {
    const auto address = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(r));
    if ((address & kTagBits) != 0) {
      // No target this runs on hands out such an address.
      std::fprintf(stderr, "pointer_table: record address %p beyond %u bits\n", static_cast<void *>(r),
                   kAddressBits);
      std::abort();
    }
    std::size_t i = first(m);
    while (slots_[i] != 0) i = (i + 1) & mask();
    slots_[i] = address | tag_of(m);
  }
  void grow() {
    std::vector<Slot> old(slots_.empty() ? 1024 : slots_.size() * 2, Slot{0});
    old.swap(slots_);
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(slots_.size()));
    for (Slot s : old)
      if (s != 0) place(record_of(s), mixed(Hash{}(KeyOf{}(*record_of(s)))));
  }

  std::vector<Slot> slots_;  // a power of two of them
  unsigned shift_ = 64;      // 64 - log2(slots_.size())
  std::size_t size_ = 0;
};

}  // namespace vb

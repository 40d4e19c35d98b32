// Which tags of a device become north points, in which order and as which
// kind, and the saved order that keeps their addresses from run to run.
//
// The leading points come from the device's sort list; the device's own
// tags follow. Only the "EMS" device has read-write points. With a saved
// order, points go back to their saved places and addresses; a saved point
// the device no longer has stays as a reserved placeholder holding its
// address, and a new point gets an address that no saved point or
// placeholder of the device holds. IEC 104 command addresses are saved too
// ("ctrl_address"), so a station never finds a command moved.
#include <algorithm>
#include <cstring>
#include <deque>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/file_util.h"
#include "common/json.h"
#include "north/north_model.h"
#include "platform/log.h"
#include "platform/root.h"
#include "platform/utils.h"

namespace {

// The match is exact and case-sensitive. Its result decides whether any point of the device can be
// read-write.
bool is_ems(const mq_north_dev_t *d) { return std::strcmp(d->no, "EMS") == 0; }

const char *text_or_empty(const char *s) { return s != nullptr ? s : ""; }

// A null text becomes an empty string, so callers can pass optional display names straight in.
std::string cut63(const char *s) {
  std::string t = text_or_empty(s);
  vb::utf8_cut(t, 63);
  return t;
}

// The device owns the slot. The returned raw pointer stays valid when the slot vector grows or is
// reordered, because only the owning pointers move; the protocol lists rely on this.
mq_north_tag_t *add_slot(mq_north_dev_t *d, tag_t *tag) {
  auto pt = std::make_unique<mq_north_tag_t>();
  pt->tag = tag;
  pt->ptr = d;
  d->mq_north_tag.push_back(std::move(pt));
  return d->mq_north_tag.back().get();
}

// Fills with null slots up to index n and does nothing when the device already has that many.
// Loops over the slots must therefore expect null entries until reorder() has dropped them.
void pad_slots(mq_north_dev_t *d, int n) {
  while (d->num() < n) d->mq_north_tag.push_back(nullptr);
}

// The area is a deque, so appending another row leaves the addresses of earlier copies unchanged,
// and slots can point at them. The full name is rebuilt for this device: row "P1" copied for
// device "EMS" becomes "EMS.P1".
tag_t *copy_row(mq_north_dev_t *d, std::deque<tag_t> &area, const tag_t &row) {
  tag_t &c = area.emplace_back(row);
  c.dev_tag_name = d->keep(std::string(d->no) + "." + text_or_empty(row.name));
  return &c;
}

// Joins a configured row to the tag the device really has. Active 0 marks the row as live, where 1
// means reserved in reorder(). The display name is a kept copy, but the description pointer is
// shared, so the live tag's text must outlast the row.
void bind_row(mq_north_dev_t *d, tag_t *copy, const tag_t *live) {
  copy->active = 0;
  copy->disp_name = d->keep(cut63(live->disp_name));
  copy->desc = live->desc;
}

// The kind a point is entered as.
struct point_kind {
  mo_fun_code_t fc = N_CODE_TYPE;
  iec_code_t code = N_CODE;
};

// Real data maps to the register kinds, system and alarm tags to the bit kinds. Another property
// yields the empty kind, which the callers treat as a point that gets no record and no list entry.
point_kind kind_of(int property, bool rw) {
  if (property == PROPERTY_REALDATA) return rw ? point_kind{B_CODE_TYPE, RR_CODE} : point_kind{S_CODE_TYPE, RM_CODE};
  if (property == PROPERTY_SYSTEM || property == PROPERTY_ALARM)
    return rw ? point_kind{X_CODE_TYPE, RC_CODE} : point_kind{L_CODE_TYPE, RP_CODE};
  return {};
}

// A full list drops the point without a word, so callers check lists_have_room() first; otherwise
// a point could have a record yet be missing from its list.
void list_push(std::vector<mq_north_tag_t *> &list, mq_north_tag_t *pt) {
  if (static_cast<int>(list.size()) < NORTH_MAX_DEV_TAGS) list.push_back(pt);
}

// Must mirror enter(): each list that enter() would push to has to have room here. The empty kind
// has no room under Modbus or IEC 104, while a device with neither protocol state has no lists and
// always passes.
bool lists_have_room(const mq_north_dev_t *d, point_kind k) {
  const auto room = [](const std::vector<mq_north_tag_t *> &l) { return static_cast<int>(l.size()) < NORTH_MAX_DEV_TAGS; };
  if (d->mo) {
    switch (k.fc) {
      case X_CODE_TYPE: return room(d->mo->coil_tag);
      case L_CODE_TYPE: return room(d->mo->inputb_tag);
      case B_CODE_TYPE: return room(d->mo->hold_tag);
      case S_CODE_TYPE: return room(d->mo->inputr_tag);
      default: return false;
    }
  }
  if (d->iec) {
    switch (k.code) {
      case RP_CODE: return room(d->iec->rp_tag);
      case RM_CODE: return room(d->iec->rm_tag);
      // A command is listed twice, once as command and once as its read-back, so both lists need a
      // free place. With only one free, the point would be half entered.
      case RC_CODE: return room(d->iec->rc_tag) && room(d->iec->rp_tag);
      case RR_CODE: return room(d->iec->rr_tag) && room(d->iec->rm_tag);
      default: return false;
    }
  }
  return true;
}

// Enters a point with a record in the list(s) of its kind.
void enter(mq_north_dev_t *d, mq_north_tag_t *pt, point_kind k) {
  if (d->mo) {
    switch (k.fc) {
      case X_CODE_TYPE: list_push(d->mo->coil_tag, pt); break;
      case L_CODE_TYPE: list_push(d->mo->inputb_tag, pt); break;
      case B_CODE_TYPE: list_push(d->mo->hold_tag, pt); break;
      case S_CODE_TYPE: list_push(d->mo->inputr_tag, pt); break;
      default: break;
    }
  }
  if (d->iec) {
    switch (k.code) {
      case RP_CODE: list_push(d->iec->rp_tag, pt); break;
      case RM_CODE: list_push(d->iec->rm_tag, pt); break;
      // A command point also goes into the matching read-only list, so its present state is
      // reported beside the command itself. It is the same point object in both lists.
      case RC_CODE:
        list_push(d->iec->rc_tag, pt);
        list_push(d->iec->rp_tag, pt);
        break;
      case RR_CODE:
        list_push(d->iec->rr_tag, pt);
        list_push(d->iec->rm_tag, pt);
        break;
      default: break;
    }
  }
}

// Assigns a point as read-only or read-write by its tag's property and
// enters it in its lists when it got a record.
void assign(mq_north_dev_t *d, mq_north_tag_t *pt, bool rw) {
  // A point of the empty kind, or one whose lists are full, still passes through mq_get_tag_info()
  // but with the empty codes, so it is never entered. The limit set at this stage is what
  // reorder() later reads to tell read-write from read-only.
  const point_kind k = kind_of(pt->tag->property, rw);
  if (!lists_have_room(d, k) && (d->mo || d->iec)) {
    mq_get_tag_info(pt, rw ? "rw" : "ro", N_CODE_TYPE, N_CODE);  // coefficient and limit only
    return;
  }
  if (mq_get_tag_info(pt, rw ? "rw" : "ro", k.fc, k.code) == 0 && (k.fc != N_CODE_TYPE || k.code != N_CODE))
    enter(d, pt, k);
}

// Row lookup by name: the first row of each name.
std::unordered_map<std::string_view, int> rows_by_name(const tag_t *rows, int n) {
  std::unordered_map<std::string_view, int> m;
  // emplace() leaves an existing key alone, which is what makes the first row win. The keys are
  // views into the rows' names, so the rows must outlive the map.
  for (int i = 0; i < n; ++i) m.emplace(text_or_empty(rows[i].name), i);
  return m;
}

// ---- the reorder ----

class addr_set {
 public:
  // Tests the whole span a point would occupy, not only its start. With width 2 and a = 100 it
  // looks at 100 and 101, so a point already at 101 is found as a clash.
  bool any(unsigned a, int w) const {
    for (int i = 0; i < w; ++i)
      if (s_.count(a + static_cast<unsigned>(i)) != 0) return true;
    return false;
  }
  void add(unsigned a, int w) {
    for (int i = 0; i < w; ++i) s_.insert(a + static_cast<unsigned>(i));
  }

 private:
  std::set<unsigned> s_;
};

// Two kinds of claim are kept apart. "Held" is collected before any point is placed and covers
// what saved entries and placeholders lay claim to; "used" grows as points are placed. Fresh
// addresses must avoid both, saved ones only the used set.
struct reorder_state {
  mq_north_dev_t *dev;
  // Modbus: addresses in use per table (1..4); IEC 104: one set of IOAs
  // (the kinds' ranges do not overlap).
  addr_set mo_held[5], mo_used[5];
  addr_set iec_held, iec_used;
};

// A fresh Modbus address of the table that no saved point, placeholder or
// point placed so far holds; 0 when none fits in the section.
unsigned mo_fresh(reorder_state &st, mo_fun_code_t fc) {
  // The offset is a reference into the device's own state, so each call goes on where the last one
  // stopped. A clash moves it by one, to try the very next start; a success moves it by the full
  // width, past the point just placed. The search ends when the candidate no longer fits the
  // section.
  const int w = north_mo_width(fc);
  int &off = north_mo_offset(st.dev, fc);
  for (;;) {
    const unsigned a = north_mo_fresh_address(st.dev, fc);
    if (!north_mo_address_fits(st.dev, fc, a)) return 0;
    if (!st.mo_held[fc].any(a, w) && !st.mo_used[fc].any(a, w)) {
      off += w;
      return a;
    }
    off += 1;
  }
}

unsigned iec_fresh(reorder_state &st, iec_code_t code) {
  int &off = north_iec_offset(st.dev, code);
  for (;;) {
    const unsigned a = north_iec_fresh_address(st.dev, code);
    if (!north_iec_address_fits(st.dev, code, a)) return 0;
    // Advanced before the test, so a refused address and a granted one are both left behind. An
    // IEC 104 object takes one address, so there is no width to add.
    off += 1;
    if (!st.iec_held.any(a, 1) && !st.iec_used.any(a, 1)) return a;
  }
}

// The saved address when it is usable for this table: inside the section
// and not taken by a point placed before; else 0 (logged).
unsigned mo_saved(reorder_state &st, mo_fun_code_t fc, int saved, const tag_t *tag) {
  const unsigned a = static_cast<unsigned>(saved);
  // The held set is not consulted, because this point's own saved address is in it and every saved
  // address would be refused. If two tags were saved at 120, the first one placed keeps 120 and
  // the second gets 0 here, then a fresh address. A saved value of 0 or below counts as unusable.
  if (saved > 0 && north_mo_address_fits(st.dev, fc, a) && !st.mo_used[fc].any(a, north_mo_width(fc))) return a;
  north_tally(st.dev->resaved, tag, a);
  return 0;
}

unsigned iec_saved(reorder_state &st, iec_code_t code, int saved, const tag_t *tag) {
  const unsigned a = static_cast<unsigned>(saved);
  // The same rule as for Modbus, with width 1 and a single used set shared by all kinds. The code
  // passed in selects the range that the address must lie in, so a command address is checked
  // against the command range.
  if (saved > 0 && north_iec_address_fits(st.dev, code, a) && !st.iec_used.any(a, 1)) return a;
  north_tally(st.dev->resaved, tag, a);
  return 0;
}

// Places one point of kind k with its saved entry (or none): its record
// and, when listed, its list entries. 0 placed; -1 not (no room left).
// A reserved point (list false) takes its saved address or none.
int place_mo(reorder_state &st, mq_north_tag_t *pt, point_kind k, const tag_order_t *saved, bool list) {
  // The saved address is tried first and a fresh one only after that. The result is noted as used,
  // so later points in the same pass cannot take it.
  const mo_fun_code_t fc = k.fc;
  unsigned a = saved != nullptr ? mo_saved(st, fc, saved->address, pt->tag) : 0;
  // A reserved point must not draw a fresh address, as that would use up room for a tag that is
  // not live. It loses its record instead.
  if (a == 0 && !list) {
    pt->mo.reset();
    return -1;
  }
  if (a != 0) {
    EMS_LOG(LOG_DEBUG, "mq_tag_add_to_dev: using saved address %d for tag '%s'", saved->address, pt->tag->name);
  } else {
    a = mo_fresh(st, fc);
    if (a == 0) {
      north_tally(st.dev->dropped[fc], pt->tag, 0);
      pt->mo.reset();
      return -1;
    }
  }
  // A record already made for this table keeps its other settings and changes only its address. A
  // missing record, or one for another table, is built anew.
  if (!pt->mo || pt->mo->function_code != fc)
    north_mo_record(pt, fc, a);
  else
    pt->mo->addr = a;
  st.mo_used[fc].add(a, north_mo_width(fc));
  if (list) enter(st.dev, pt, k);
  return 0;
}

// A command needs two addresses, one for its read-back and one for the command, and each is
// settled separately. If the saved entry has a usable address but no "ctrl_address", the read-back
// keeps its place and only the command gets a fresh address.
int place_iec(reorder_state &st, mq_north_tag_t *pt, point_kind k, const tag_order_t *saved, bool list) {
  // The read-back kind of a command, or the point's own kind when it is read-only. From here on,
  // fb != k.code means that the point is a command.
  const iec_code_t fb = k.code == RC_CODE ? RP_CODE : k.code == RR_CODE ? RM_CODE : k.code;
  unsigned f = saved != nullptr ? iec_saved(st, fb, saved->address, pt->tag) : 0;
  unsigned c = 0;
  if (fb != k.code && saved != nullptr && saved->has_ctrl_address)
    c = iec_saved(st, k.code, saved->ctrl_address, pt->tag);
  // For a reserved point it is all or nothing: a reserved command must have both saved addresses
  // usable, else the record goes.
  if (!list && (f == 0 || (fb != k.code && c == 0))) {
    pt->iec.reset();
    return -1;
  }
  if (f == 0) f = iec_fresh(st, fb);
  if (fb != k.code && c == 0) c = iec_fresh(st, k.code);
  // A command with just one of its two addresses is of no use, so the point is dropped and counted
  // under its own kind. Nothing has been added to the used set yet, so there is no claim to undo.
  if (f == 0 || (fb != k.code && c == 0)) {
    north_tally(st.dev->dropped[k.code], pt->tag, 0);
    pt->iec.reset();
    return -1;
  }
  north_iec_record(pt, k.code);
  // Status values carry their address in addr_P and measured values in addr_S. save_tag_order()
  // picks the field by the same split, so the two must change together.
  if (fb == RP_CODE)
    pt->iec->addr_P = f;
  else
    pt->iec->addr_S = f;
  if (fb != k.code) pt->iec->addr = c;
  st.iec_used.add(f, 1);
  if (c != 0) st.iec_used.add(c, 1);
  if (list) enter(st.dev, pt, k);
  return 0;
}

// A reserved placeholder for a saved point the device no longer has.
std::unique_ptr<mq_north_tag_t> make_placeholder(mq_north_dev_t *d, const tag_order_t &e, n_protocol_type_t proto) {
  // The point keeps a pointer to this element, so the placeholders container must not move its
  // elements when it grows. The names are kept by the device and do not depend on the saved list.
  tag_t &t = d->placeholders.emplace_back();
  t.name = d->keep(e.tag_name);
  t.dev_tag_name = d->keep(std::string(e.dev_no) + "." + e.tag_name);
  // Marks the point as reserved, and save_tag_order() writes this value back out.
  t.active = 1;
  t.property = 0;
  t.data_type = 0;
  t.scale = 1.0;
  auto pt = std::make_unique<mq_north_tag_t>();
  pt->tag = &t;
  pt->ptr = d;
  pt->limit = 0;
  pt->coefficient = 1.0;
  const unsigned a = static_cast<unsigned>(e.address);
  // The saved entry does not say which table the point was in, so the record's function code here
  // is no evidence of it. reorder() therefore holds the address in all four tables.
  if (proto == N_PROTOCOL_TYPE_MODBUS_TCP) {
    mo_north_tag_t r;
    r.addr = a;
    r.function_code = B_CODE_TYPE;
    r.data_type = TYPE_FLOAT;
    r.data_order = ORDER_ABCD;
    r.coefficient = 1.0;
    pt->mo = r;
  } else if (proto == N_PROTOCOL_TYPE_IEC104) {
    iec_north_tag_t r;
    // Both fields get the same address, so save_tag_order() writes the saved value again whichever
    // of them it reads.
    r.addr_S = r.addr_P = a;
    // A command's address is held as it was saved.
    r.addr = e.has_ctrl_address ? static_cast<unsigned>(e.ctrl_address) : a;
    // The code decides whether save_tag_order() writes "ctrl_address". With RR_CODE a saved
    // command address survives the next save; without one, N_CODE keeps the key out.
    r.code = e.has_ctrl_address ? RR_CODE : N_CODE;
    r.data_type = TYPE_FLOAT;
    r.changeReport = 1;
    r.coefficient = 1.0;
    pt->iec = r;
  }
  return pt;
}

// Works in two stages. First the slots are put in saved order, with placeholders for missing tags
// and new tags at the end: saved A, B, C against device slots C, A, D gives A, placeholder B, C,
// D. Then, for Modbus and IEC 104, all claims are collected and each point is given its address.
// The first assignment must have run, since the kind is worked out from the point's limit.
void reorder(mq_north_dev_t *d, const std::vector<const tag_order_t *> &entries) {
  north_info_t *info = get_north_info();
  const n_protocol_type_t proto = info->protocol_type;
  EMS_LOG(LOG_NOTICE, "mq_tag_add_to_dev: reordering tags and addresses according to saved order");
  const int total = std::max(static_cast<int>(entries.size()), d->num());
  if (total > NORTH_MAX_DEV_TAGS)
    EMS_LOG(LOG_WARNING, "mq_tag_add_to_dev: total_tags %d exceeds TAG_NUM limit %d, truncating", total,
            NORTH_MAX_DEV_TAGS);

  // Untaken used slots by tag name, in slot order.
  std::unordered_map<std::string_view, std::deque<int>> by_name;
  // Each name has a queue, so tags sharing a name are handed to successive saved entries in slot
  // order, not all to the first one.
  for (int i = 0; i < d->num(); ++i) {
    const auto &pt = d->mq_north_tag[i];
    if (pt && pt->tag != nullptr) by_name[text_or_empty(pt->tag->name)].push_back(i);
  }
  std::vector<std::unique_ptr<mq_north_tag_t>> next;
  std::unordered_map<std::string_view, const tag_order_t *> first_saved;
  std::vector<bool> placeholder;
  for (const tag_order_t *e : entries) {
    // The first entry of a name sets the address for every tag of that name. A second tag of the
    // same name then finds the address used and gets a fresh one.
    first_saved.emplace(e->tag_name, e);
    if (static_cast<int>(next.size()) >= NORTH_MAX_DEV_TAGS) continue;
    auto it = by_name.find(e->tag_name);
    if (it != by_name.end() && !it->second.empty()) {
      // Moving the point out leaves null in the old slot. The later pass over the old slots relies
      // on that to append only points that no saved entry claimed.
      next.push_back(std::move(d->mq_north_tag[it->second.front()]));
      it->second.pop_front();
      placeholder.push_back(false);
    } else {
      EMS_LOG(LOG_NOTICE, "mq_tag_add_to_dev: tag '%s' not found, creating inactive tag with address %d", e->tag_name,
              e->address);
      next.push_back(make_placeholder(d, *e, proto));
      placeholder.push_back(true);
    }
  }
  for (auto &pt : d->mq_north_tag) {
    // Drops the padding along with the claimed slots, so the new vector has neither null slots nor
    // points without a tag. The collecting loop below dereferences both without a check.
    if (!pt || pt->tag == nullptr) continue;
    if (static_cast<int>(next.size()) >= NORTH_MAX_DEV_TAGS) break;
    next.push_back(std::move(pt));
    placeholder.push_back(false);
  }
  // Assigning the new vector destroys points that did not fit under the limit. From here the slot
  // index no longer tells sort rows, special rows and own tags apart.
  d->mq_north_tag = std::move(next);
  // Without Modbus or IEC 104 there are no numeric addresses to place, so the slot order is the
  // whole result.
  if (proto != N_PROTOCOL_TYPE_MODBUS_TCP && proto != N_PROTOCOL_TYPE_IEC104) {
    EMS_LOG(LOG_NOTICE, "mq_tag_add_to_dev: finished reordering tags and addresses, total tags: %d", d->num());
    return;
  }

  // The lists are rebuilt; addresses restart at the section's start, and
  // what the first assignment could not list is counted again.
  for (north_dropped_t &t : d->dropped) t = {};
  reorder_state st{d, {}, {}, {}, {}};
  if (d->mo) {
    init_mo_north_dev(d->mo.get());
    d->mo->nb_bits = d->mo->nb_input_bits = d->mo->nb_registers = d->mo->nb_input_registers = 0;
  }
  if (d->iec) {
    init_iec_north_dev(d->iec.get());
    d->iec->nb_rp = d->iec->nb_rm = d->iec->nb_rc = d->iec->nb_rr = 0;
  }
  // What the saved points and placeholders hold: no fresh address takes it.
  for (int i = 0; i < d->num(); ++i) {
    const mq_north_tag_t *pt = d->mq_north_tag[i].get();
    auto s = first_saved.find(text_or_empty(pt->tag->name));
    const tag_order_t *e = placeholder[i] ? nullptr : (s != first_saved.end() ? s->second : nullptr);
    if (placeholder[i]) {
      // Two addresses are held in each of the four tables, as neither the table nor the width is
      // known from the saved entry. A placeholder at 100 keeps 100 and 101 out of fresh use
      // everywhere.
      if (pt->mo)
        for (int fc = X_CODE_TYPE; fc <= S_CODE_TYPE; ++fc) st.mo_held[fc].add(pt->mo->addr, 2);
      if (pt->iec) {
        st.iec_held.add(pt->iec->addr_S, 1);
        st.iec_held.add(pt->iec->addr, 1);
      }
      continue;
    }
    if (e == nullptr) continue;
    // Limit 1 stands for read-write. This must give the same kind as the placing loop below, or
    // the address would be held in one table and placed in another.
    const point_kind k = kind_of(pt->tag->property, pt->limit == 1);
    if (d->mo && k.fc != N_CODE_TYPE) st.mo_held[k.fc].add(static_cast<unsigned>(e->address), north_mo_width(k.fc));
    if (d->iec) {
      st.iec_held.add(static_cast<unsigned>(e->address), 1);
      if (e->has_ctrl_address) st.iec_held.add(static_cast<unsigned>(e->ctrl_address), 1);
    }
  }

  // A separate pass, because every claim must be known before the first fresh address is drawn.
  // Otherwise an early point whose saved address is unusable could be given the saved address of a
  // point further on.
  for (int i = 0; i < d->num(); ++i) {
    mq_north_tag_t *pt = d->mq_north_tag[i].get();
    if (pt == nullptr) {
      EMS_LOG(LOG_WARNING, "mq_tag_add_to_dev: tag at index %d is NULL", i);
      continue;
    }
    if (pt->tag == nullptr) {
      EMS_LOG(LOG_WARNING, "mq_tag_add_to_dev: tag->tag at index %d is NULL", i);
      continue;
    }
    if (placeholder[i]) continue;  // keeps its saved record
    auto s = first_saved.find(text_or_empty(pt->tag->name));
    const tag_order_t *saved = s != first_saved.end() ? s->second : nullptr;
    const point_kind k = kind_of(pt->tag->property, pt->limit == 1);
    // A configured row that no device tag was bound to can still carry active 1. It stays in its
    // slot but is never listed.
    const bool reserved = pt->tag->active.load() == 1;
    if (reserved) {
      EMS_LOG(LOG_DEBUG, "mq_tag_add_to_dev: skipping inactive tag '%s' with address %d", pt->tag->name,
              saved != nullptr ? saved->address : 0);
      // A reserved point keeps its saved address, unlisted; without one it
      // holds none (an address of its own would be taken by nobody's right).
      if (saved == nullptr || (d->mo ? k.fc == N_CODE_TYPE : k.code == N_CODE)) {
        pt->mo.reset();
        pt->iec.reset();
        continue;
      }
    } else if (!lists_have_room(d, k) || (d->mo ? k.fc == N_CODE_TYPE : k.code == N_CODE)) {
      pt->mo.reset();
      pt->iec.reset();
      continue;
    }
    if (d->mo)
      place_mo(st, pt, k, saved, !reserved);
    else
      place_iec(st, pt, k, saved, !reserved);
  }
  EMS_LOG(LOG_NOTICE, "mq_tag_add_to_dev: finished reordering tags and addresses, total tags: %d", d->num());
}

}  // namespace

// Fills the slots of one device, enters the points in the protocol lists, applies the saved order
// and raises the class counters. Each -1 is returned before a slot is added, so a refused device
// is left unchanged. The device should come in empty: rows are later found by using their index in
// the sort list as the index into fix_tags and fix_special. The sort list may be null, in which
// case only the device's own tags are used.
int mq_tag_add_to_dev(const north_src_dev &dev, mq_north_dev_t *north_dev, const mq_north_tag_sort_t *sort_list) {
  if (dev.dev == nullptr || north_dev == nullptr) {
    EMS_LOG(LOG_ERR, "mq_tag_add_to_dev: dev or mq_north_dev is NULL");
    return -1;
  }
  north_info_t *info = get_north_info();
  const n_protocol_type_t proto = info->protocol_type;
  if (proto == N_PROTOCOL_TYPE_MODBUS_TCP && !north_dev->mo) {
    EMS_LOG(LOG_ERR, "mq_tag_add_to_dev: mo_north_dev is NULL");
    return -1;
  }
  if (proto == N_PROTOCOL_TYPE_IEC104 && !north_dev->iec) {
    EMS_LOG(LOG_ERR, "mq_tag_add_to_dev: iec_north_dev is NULL");
    return -1;
  }
  char key[32];
  vb::utf8_strlcpy(key, north_dev->class_type, sizeof key);
  int id = 0;
  // An unknown class is refused before any work is done. The counter step at the end looks the
  // class up again and uses the result as an index without another check.
  if (proto == N_PROTOCOL_TYPE_MODBUS_TCP && mo_match_by_class_type(key, get_mo_proto_info()->mo_class_info, &id, 0) < 0)
    return -1;
  if (proto == N_PROTOCOL_TYPE_IEC104 &&
      iec_match_by_class_type(key, get_iec104_proto_info()->iec_class_info, &id, 0) < 0)
    return -1;

  mq_north_dev_t *d = north_dev;
  const bool ems = is_ems(d);
  const int rows = sort_list != nullptr ? std::min(sort_list->size, NORTH_SORT_ROWS_MAX) : 0;
  const special_list_t *special = sort_list != nullptr ? sort_list->special_list : nullptr;
  const int specials = special != nullptr ? std::min(special->size, NORTH_SPECIAL_ROWS_MAX) : 0;

  // 1. The sort rows, then the special rows.
  if (sort_list != nullptr) {
    for (int k = 0; k < rows; ++k) {
      if (d->num() >= NORTH_MAX_DEV_TAGS) {
        EMS_LOG(LOG_WARNING, "mq_tag_add_to_dev: tag count reached limit %d, breaking", NORTH_MAX_DEV_TAGS);
        break;
      }
      add_slot(d, copy_row(d, d->fix_tags, sort_list->sort_tags[k]));
    }
    // Special rows must start at a fixed index however many sort rows there are, since later loops
    // tell the two groups apart by index alone.
    pad_slots(d, NORTH_SPECIAL_SLOT);
    if (special != nullptr) {
      for (int k = 0; k < specials; ++k) add_slot(d, copy_row(d, d->fix_special, special->sort_tags[k]));
      // Pads out the special block too, so the device's own tags start behind it even when few
      // special rows are configured.
      pad_slots(d, NORTH_SPECIAL_SLOT + NORTH_SPECIAL_ROWS_MAX);
    }
  }
  const auto row_of = sort_list != nullptr ? rows_by_name(sort_list->sort_tags, rows)
                                           : std::unordered_map<std::string_view, int>{};
  const auto special_of = special != nullptr ? rows_by_name(special->sort_tags, specials)
                                             : std::unordered_map<std::string_view, int>{};

  // 10. The "EMS" device of a version-2 run: its configured rows alone.
  if (info->need_add_version == 1 && ems) {
    EMS_LOG(LOG_NOTICE, "mq_tag_add_to_dev: need_add_version is 1 and device is EMS, only using config file tags");
    auto first_named = [](const std::vector<tag_t *> &list, const char *name) -> const tag_t * {
      for (const tag_t *t : list)
        if (t != nullptr && std::strcmp(text_or_empty(t->name), name) == 0) return t;
      return nullptr;
    };
    for (auto &pt : d->mq_north_tag) {
      if (!pt) continue;
      tag_t *c = pt->tag;
      c->active = 0;
      for (const std::vector<tag_t *> *list : {&dev.ro, &dev.sys, &dev.rw}) {
        // The search stops once the row has a description. A row with its own description keeps
        // its texts, and a match with an empty description does not stop the next list from being
        // tried.
        if (c->desc != nullptr && c->desc[0] != '\0') break;
        if (const tag_t *t = first_named(*list, text_or_empty(c->name))) {
          c->disp_name = d->keep(cut63(t->disp_name));
          c->desc = t->desc;
        }
      }
    }
    for (int i = 0; i < d->num(); ++i) {
      mq_north_tag_t *pt = d->mq_north_tag[i].get();
      if (pt == nullptr) continue;
      if (i < NORTH_SPECIAL_SLOT) {
        // In this branch the leading rows become read-write registers whatever their property
        // says, so assign(), which goes by the property, is not used for them. With no room left,
        // the empty codes are passed and the row is not entered.
        const bool fits = lists_have_room(d, {B_CODE_TYPE, RR_CODE});
        if (mq_get_tag_info(pt, "rw", fits ? B_CODE_TYPE : N_CODE_TYPE, fits ? RR_CODE : N_CODE) == 0 && fits)
          enter(d, pt, {B_CODE_TYPE, RR_CODE});
      } else {
        assign(d, pt, false);
      }
    }
    north_report_dropped(d);
    // Leaves before the device's tags are admitted, so neither the saved order nor the class
    // counters are touched for this device.
    return 0;
  }

  // 3. The sort rows of the "EMS" device are its read-write points.
  if (ems) {
    // Bounded by the slot count as well, because without a sort list there may be no slots at all.
    for (int i = 0; i < std::min(d->num(), NORTH_SPECIAL_SLOT); ++i)
      if (d->mq_north_tag[i]) assign(d, d->mq_north_tag[i].get(), true);
  }

  const char *const *black = sort_list != nullptr ? sort_list->black_list : nullptr;
  // 4. The device's tags: bound to rows, or appended.
  auto admit = [&](tag_t *t, bool try_special) -> mq_north_tag_t * {
    // Returns a slot only when the tag was appended. Null covers a skipped, blacklisted or bound
    // tag and a full device, so the caller has nothing further to assign.
    if (t == nullptr) return nullptr;
    if (sort_list != nullptr) {
      // Tested before the row lookup, so a blacklisted tag does not bind to a configured row of
      // the same name either.
      if (find_blacklist(black, t->name)) return nullptr;
      if (auto r = row_of.find(text_or_empty(t->name)); r != row_of.end()) {
        // Only the row's copy is changed; the slot made for it earlier already points there. If
        // several tags share the name, the last one bound sets the texts.
        bind_row(d, &d->fix_tags[r->second], t);
        return nullptr;
      }
      if (try_special) {
        if (auto r = special_of.find(text_or_empty(t->name)); r != special_of.end()) {
          bind_row(d, &d->fix_special[r->second], t);
          return nullptr;
        }
      }
    }
    if (d->num() >= NORTH_MAX_DEV_TAGS) return nullptr;
    // An appended point refers to the live tag itself, not to a copy, so that tag must outlive the
    // device's slots.
    return add_slot(d, t);
  };
  for (tag_t *t : dev.ro) admit(t, true);
  // Of the system tags, only those with "Online" somewhere in their full name are admitted; the
  // match is case-sensitive.
  for (tag_t *t : dev.sys)
    if (t != nullptr && std::strstr(text_or_empty(t->dev_tag_name), "Online") != nullptr) admit(t, true);
  // Other devices' read-write tags are admitted ahead of the read-only assignment and so become
  // read-only points. For "EMS" they wait until after it, or they would be assigned as read-only
  // too.
  if (!ems)
    for (tag_t *t : dev.rw) admit(t, false);

  // 5. Read-only assignment.
  for (int i = ems ? NORTH_SPECIAL_SLOT : 0; i < d->num(); ++i)
    if (d->mq_north_tag[i]) assign(d, d->mq_north_tag[i].get(), false);

  // 6. The read-write tags of the "EMS" device.
  if (ems) {
    // Only newly appended tags are assigned here. Tags bound to a sort row return null, and their
    // rows were made read-write in step 3.
    for (tag_t *t : dev.rw)
      if (mq_north_tag_t *pt = admit(t, false)) assign(d, pt, true);
  }

  // 7. The saved order, when it names this device.
  if (info->tag_order_exist == 1 && info->tag_order_count > 0) {
    auto it = info->tag_order_by_dev.find(d->no);
    if (it != info->tag_order_by_dev.end() && !it->second.empty()) reorder(d, it->second);
  }

  north_report_dropped(d);

  // 8. The class counters of the shared units.
  if (proto == N_PROTOCOL_TYPE_MODBUS_TCP) {
    vb::utf8_strlcpy(key, d->class_type, sizeof key);
    const int row = mo_match_by_class_type(key, get_mo_proto_info()->mo_class_info, &id, 0);
    mo_class_info_t &c = get_mo_proto_info()->mo_class_info[row];
    // Each device adds a whole section, not the number of points it has. The sum is formed as an
    // int and capped at 65535, since a 16-bit count would wrap: 65000 plus a section of 1000 would
    // become 464.
    const auto grow = [](uint16_t &n) { n = static_cast<uint16_t>(std::min(0xFFFF, n + MO_SECTION_SIZE)); };
    grow(c.nb_bits);
    grow(c.nb_input_bits);
    grow(c.nb_registers);
    grow(c.nb_input_registers);
    EMS_LOG(LOG_NOTICE,
            "modbus tcp~~ device no:%s, nb_bits num:%d  nb_input_bits num:%d nb_registers num:%d nb_input_registers "
            "num:%d",
            d->no, d->mo->nb_bits, d->mo->nb_input_bits, d->mo->nb_registers, d->mo->nb_input_registers);
  } else if (proto == N_PROTOCOL_TYPE_IEC104) {
    vb::utf8_strlcpy(key, d->class_type, sizeof key);
    const int row = iec_match_by_class_type(key, get_iec104_proto_info()->iec_class_info, &id, 0);
    iec_class_info_t &c = get_iec104_proto_info()->iec_class_info[row];
    const auto grow = [](uint16_t &n, int by) { n = static_cast<uint16_t>(std::min(0xFFFF, n + by)); };
    grow(c.nb_rp, IEC_SECTION_RP);
    grow(c.nb_rm, IEC_SECTION_RM);
    grow(c.nb_rc, IEC_SECTION_RC);
    grow(c.nb_rr, IEC_SECTION_RR);
    EMS_LOG(LOG_NOTICE, "iec104~~ device no:%s, nb_rp:%d  nb_rm:%d nb_rc num:%d nb_rr num:%d", d->no, d->iec->nb_rp,
            d->iec->nb_rm, d->iec->nb_rc, d->iec->nb_rr);
  } else {
    EMS_LOG(LOG_NOTICE, "mqtt~~ device no:%s, all tags num: %d", d->no, d->num());
  }
  return 0;
}

// ---- the tag order files ----

std::string tag_order_path(n_protocol_type_t proto) {
  const std::string dir = vb_path(NORTH_DIR);
  // Each protocol has its own file, so addresses saved under one are not applied under another.
  // save_tag_order() takes the file name from the part after the last slash.
  switch (proto) {
    case N_PROTOCOL_TYPE_MODBUS_TCP: return dir + "/tag_order.json_modbus.json";
    case N_PROTOCOL_TYPE_IEC104: return dir + "/tag_order.json_iec104.json";
    default: return dir + "/tag_order.json";
  }
}

// Loads the saved order that mq_tag_add_to_dev() looks up by device number. The old state is
// cleared first and the exist flag is set only at the end, so a missing, unreadable or empty file
// leaves no order and devices keep their plain slot order.
void read_tag_order(void) {
  north_info_t *info = get_north_info();
  info->tag_order_exist = 0;
  info->tag_order_list.clear();
  info->tag_order_by_dev.clear();
  info->tag_order_count = 0;
  const std::string path = tag_order_path(info->protocol_type);
  if (!file_exists(path.c_str())) {
    EMS_LOG(LOG_ERR, "read_tag_order: tag_order.json does not exist");
    return;
  }
  std::unique_ptr<char, decltype(&std::free)> text(read_file_data(path.c_str()), &std::free);
  if (!text) {
    EMS_LOG(LOG_ERR, "read_tag_order: failed to open %s", path.c_str());
    return;
  }
  vb::JsonPtr root(cJSON_Parse(text.get()));
  if (!root) {
    EMS_LOG(LOG_ERR, "read_tag_order: failed to parse JSON");
    return;
  }
  const cJSON *arr = cJSON_GetObjectItemCaseSensitive(root.get(), "tag_order");
  if (!cJSON_IsArray(arr)) {
    EMS_LOG(LOG_ERR, "read_tag_order: tag_order is not an array");
    return;
  }
  const int n = cJSON_GetArraySize(arr);
  if (n == 0) {
    EMS_LOG(LOG_NOTICE, "read_tag_order: tag_order array is empty");
    return;
  }
  // Sized once for all entries, before pointers to them are taken. The per-device index points
  // into this list, so it must not be resized while the index is in use.
  info->tag_order_list.resize(static_cast<std::size_t>(n));
  int i = 0;
  const cJSON *e = nullptr;
  cJSON_ArrayForEach(e, arr) {
    tag_order_t &o = info->tag_order_list[static_cast<std::size_t>(i++)];
    const char *name = vb::json_text(e, "tag_name");
    const cJSON *addr = cJSON_GetObjectItemCaseSensitive(e, "address");
    // An unusable entry leaves its element with an empty name, and the indexing loop below passes
    // over it. The count still includes it.
    if (!cJSON_IsObject(e) || name == nullptr || !cJSON_IsNumber(addr)) continue;
    vb::utf8_strlcpy(o.tag_name, name, sizeof o.tag_name);
    o.address = addr->valueint;
    const auto num = [e](const char *k, int def) {
      const cJSON *v = cJSON_GetObjectItemCaseSensitive(e, k);
      return cJSON_IsNumber(v) ? v->valueint : def;
    };
    o.active = num("active", 0);
    o.protocol_type = num("protocol_type", 0);
    const cJSON *ctrl = cJSON_GetObjectItemCaseSensitive(e, "ctrl_address");
    if (cJSON_IsNumber(ctrl)) {
      // A separate flag tells a missing command address from a stored number, so the value itself
      // need not be reserved to mean "none".
      o.has_ctrl_address = true;
      o.ctrl_address = ctrl->valueint;
    }
    if (const char *no = vb::json_text(e, "dev_no")) vb::utf8_strlcpy(o.dev_no, no, sizeof o.dev_no);
    if (const char *t = vb::json_text(e, "dev_type")) vb::utf8_strlcpy(o.dev_type, t, sizeof o.dev_type);
  }
  info->tag_order_count = n;
  info->tag_order_exist = 1;
  // Entries keep their file order within each device, and that order becomes the slot order in
  // reorder(). Entries written for another protocol are left out.
  for (const tag_order_t &o : info->tag_order_list)
    if (o.tag_name[0] != '\0' && o.protocol_type == info->protocol_type)
      info->tag_order_by_dev[o.dev_no].push_back(&o);
  EMS_LOG(LOG_NOTICE, "read_tag_order: successfully read %d tag orders", n);
}

// Writes every slot that has a tag, placeholders included, so a reserved address survives further
// runs. The argument must not be null.
int save_tag_order(const mq_north_inside_t *inside) {
  north_info_t *info = get_north_info();
  vb::JsonPtr root(cJSON_CreateObject());
  if (!root) {
    EMS_LOG(LOG_ERR, "save_tag_order: failed to create cJSON root object");
    return -1;
  }
  cJSON *arr = cJSON_AddArrayToObject(root.get(), "tag_order");
  if (arr == nullptr) {
    EMS_LOG(LOG_ERR, "save_tag_order: failed to create tag_order_array");
    return -1;
  }
  for (const auto &c : inside->mq_north_class) {
    for (const auto &d : c->mq_north_dev) {
      // Three passes write alarms first, then read-only points, then read-write ones, each in slot
      // order. Slots holding read-write A, read-only B and alarm C are saved as C, B, A, which is
      // the order the next run restores.
      for (int group = 0; group < 3; ++group) {
        for (const auto &pt : d->mq_north_tag) {
          if (!pt || pt->tag == nullptr) continue;
          const bool alarm = pt->tag->property == PROPERTY_ALARM;
          const int g = alarm ? 0 : pt->limit == 0 ? 1 : 2;
          if (g != group) continue;
          cJSON *o = cJSON_CreateObject();
          cJSON_AddStringToObject(o, "tag_name", text_or_empty(pt->tag->name));
          cJSON_AddNumberToObject(o, "active", pt->tag->active.load());
          cJSON_AddNumberToObject(o, "protocol_type", info->protocol_type);
          // A point without a record is written without an address, and read_tag_order() passes
          // over such an entry.
          if (pt->mo) cJSON_AddNumberToObject(o, "address", pt->mo->addr);
          if (pt->iec) {
            const int p = pt->tag->property;
            const bool status = p == PROPERTY_SYSTEM || p == PROPERTY_ALARM;
            cJSON_AddNumberToObject(o, "address", status ? pt->iec->addr_P : pt->iec->addr_S);
            if (pt->iec->code == RC_CODE || pt->iec->code == RR_CODE)
              cJSON_AddNumberToObject(o, "ctrl_address", pt->iec->addr);
          }
          cJSON_AddStringToObject(o, "dev_no", d->no);
          cJSON_AddStringToObject(o, "dev_type", d->class_type);
          cJSON_AddItemToArray(arr, o);
        }
      }
    }
  }
  vb::JsonText text(cJSON_Print(root.get()));
  const std::string path = tag_order_path(info->protocol_type);
  // The path from tag_order_path() always contains a slash, so strrchr() finds one and the name
  // starts right after it.
  const char *name = std::strrchr(path.c_str(), '/') + 1;
  if (!text || north_write_file(name, text.get()) != 0) {
    EMS_LOG(LOG_ERR, "save_tag_order: failed to write file");
    return -1;
  }
  EMS_LOG(LOG_NOTICE, "save_tag_order: saved tag order to %s", path.c_str());
  return 0;
}

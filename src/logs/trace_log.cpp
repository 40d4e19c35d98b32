#include "logs/trace_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/fsutil.h"
#include "platform/log.h"
#include "platform/root.h"

static_assert(std::is_standard_layout_v<UD_log>, "UD_log is reached from its list link");

UD_log *ud_log_list_head = nullptr;
std::shared_mutex ud_log_rwlock;
std::atomic<long> ud_log_Level{0};

namespace {

constexpr std::size_t DISABLED_TEXT_SIZE = 10240;
constexpr std::size_t FIRST_TRY_SIZE = 1024;

// The list head lives for the process once made.
std::unique_ptr<UD_log> &head_holder() {
  static std::unique_ptr<UD_log> head;
  return head;
}

// 1 with a message when there is no list head or the buffer or its name is
// null; 0 otherwise.
int check_invalid(const UD_log *self) {
  if (ud_log_list_head == nullptr) {
    fputs("Error, ud_log_list_head is NULL!!\n", stderr);
    return 1;
  }
  if (self == nullptr || self->file_name == nullptr) {
    fputs("Error,self or file_name is NULL!!\n", stderr);
    return 1;
  }
  return 0;
}

// Buffers are linked by hand into the list, which owns them from creation
// to UD_log_free (the test reset keeps them, out of the list).
void destroy_buffer(UD_log *b) {
  std::unique_ptr<UD_log> owned(b);
  lbuff_free(&owned->prt_buf);
  list_del(&owned->list);
  owned->file_name = nullptr;
}

}  // namespace

int UD_log_init(void) {
  std::unique_lock lk(ud_log_rwlock);
  if (ud_log_list_head != nullptr) return 0;
  std::unique_ptr<UD_log> head;
  try {
    head = std::make_unique<UD_log>();
  } catch (const std::bad_alloc &) {
    fputs("Error,malloc failed!\n", stderr);
    return 1;
  }
  INIT_LIST_HEAD(&head->list);
  head->file_name = nullptr;
  head_holder() = std::move(head);
  ud_log_list_head = head_holder().get();
  return 0;
}

UD_log *UD_log_creat(const char *file_name, SET_EN_BACK set_en_back) {
  if (file_name == nullptr) {
    fputs("Error,file_name is NULL?\n", stderr);
    return nullptr;
  }
  if (strlen(file_name) > static_cast<std::size_t>(UD_LOG_NAME_MAX)) {
    fputs("Error,file_name > 20 size! you need to reset!\n", stderr);
    return nullptr;
  }
  std::unique_ptr<UD_log> b;
  try {
    b = std::make_unique<UD_log>();
  } catch (const std::bad_alloc &) {
    fputs("Error,malloc failed!\n", stderr);
    return nullptr;
  }
  b->file_name = file_name;
  b->en = 0;
  b->set_en_back = set_en_back;
  INIT_LIST_HEAD(&b->list);
  if (lbuff_init(&b->prt_buf, 10) != 0) return nullptr;

  std::unique_lock lk(ud_log_rwlock);
  if (ud_log_list_head == nullptr) {
    fputs("Error, ud_log_list_head is NULL!!\n", stderr);
    lbuff_free(&b->prt_buf);
    return nullptr;
  }
  list_add_tail(&b->list, &ud_log_list_head->list);
  return b.release();
}

int UD_log_update_en(void) {
  std::shared_lock lk(ud_log_rwlock);
  if (ud_log_list_head == nullptr) return 0;
  list_for_each_safe(pos, n, &ud_log_list_head->list) {
    UD_log *b = list_entry(pos, UD_log, list);
    if (b->file_name == nullptr) continue;
    std::lock_guard bl(b->mutex);
    b->en = (b->set_en_back != nullptr && b->set_en_back(b) == 1) ? 1 : 0;
  }
  return 0;
}

int UD_log_check_null(UD_log *self) {
  if (check_invalid(self)) return 1;
  std::shared_lock lk(ud_log_rwlock);
  std::lock_guard bl(self->mutex);
  return self->en == 1 ? 0 : 1;
}

int UD_log_sprintf(UD_log *self, const char *fmt, ...) {
  if (fmt == nullptr) return 1;
  va_list ap;
  if (UD_log_check_null(self) != 0) {
    char text[DISABLED_TEXT_SIZE];
    va_start(ap, fmt);
    if (vsnprintf(text, sizeof text, fmt, ap) < 0) text[0] = '\0';
    va_end(ap);
    if (g_ems_log_level == 7) EMS_LOG(LOG_DEBUG, "%s", text);
    return 1;
  }

  char first[FIRST_TRY_SIZE];
  std::string whole;
  const char *text = first;
  va_start(ap, fmt);
  va_list again;
  va_copy(again, ap);
  const int n = vsnprintf(first, sizeof first, fmt, ap);
  va_end(ap);
  if (n < 0) {
    va_end(again);
    return 0;  // a formatting error appends nothing
  }
  if (static_cast<std::size_t>(n) >= sizeof first) {
    try {
      whole.resize(static_cast<std::size_t>(n) + 1);
    } catch (const std::bad_alloc &) {
      va_end(again);
      return 3;
    }
    vsnprintf(whole.data(), whole.size(), fmt, again);
    text = whole.data();
  }
  va_end(again);

  std::shared_lock lk(ud_log_rwlock);
  std::lock_guard bl(self->mutex);
  return lbuff_append(&self->prt_buf, text, n) == 0 ? 0 : 2;
}

int fwrite_flush_UD_log(UD_log *self) {
  if (check_invalid(self)) return 1;
  std::shared_lock lk(ud_log_rwlock);
  std::lock_guard bl(self->mutex);
  if (self->en != 1) return 1;

  const std::string path = vb_path("/tmp/") + self->file_name;
  // O_NONBLOCK: a FIFO planted at the name fails at once instead of holding
  // the algorithm thread (and the list lock) until some reader opens it.
  vb::UniqueFd f(vb::open_nofollow(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK, 0644));
  int rc = 0;
  if (!f.valid() ||
      vb::write_all(f.get(), self->prt_buf.bufptr, static_cast<std::size_t>(self->prt_buf.curlen)) != 0) {
    perror("fwrite_flush_UD_log: Write error");
    rc = 2;
  }
  lbuff_setlen(&self->prt_buf, 0);
  return rc;
}

int clear_UD_log(UD_log *self) {
  if (check_invalid(self)) return 1;
  std::shared_lock lk(ud_log_rwlock);
  std::lock_guard bl(self->mutex);
  if (self->en != 1) return 1;
  lbuff_setlen(&self->prt_buf, 0);
  return 0;
}

int UD_log_free(UD_log *self) {
  if (check_invalid(self)) return 1;
  std::unique_lock lk(ud_log_rwlock);
  {
    // Nobody else holds the buffer's mutex while the list is locked for
    // writing; take it anyway so en is read the one way it is written.
    std::lock_guard bl(self->mutex);
    if (self->en != 1) return 1;
  }
  destroy_buffer(self);
  return 0;
}

namespace vb {

void trace_log_reset_for_test() {
  // Process-wide owners (the grid-limit controllers, the microgrid engines)
  // keep the buffers they made for the life of the process: a buffer taken
  // out of the list is therefore kept, disabled and empty, so that a pointer
  // still held writes nothing instead of reaching freed memory.
  struct release_text {
    void operator()(UD_log *b) const {
      lbuff_free(&b->prt_buf);
      delete b;
    }
  };
  static std::vector<std::unique_ptr<UD_log, release_text>> retired;
  std::unique_lock lk(ud_log_rwlock);
  ud_log_Level = 0;
  if (ud_log_list_head == nullptr) return;
  list_for_each_safe(pos, n, &ud_log_list_head->list) {
    UD_log *b = list_entry(pos, UD_log, list);
    list_del(&b->list);
    std::lock_guard bl(b->mutex);
    b->en = 0;
    b->set_en_back = nullptr;
    lbuff_setlen(&b->prt_buf, 0);
    retired.emplace_back(b);
  }
}

}  // namespace vb

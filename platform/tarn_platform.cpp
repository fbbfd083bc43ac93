// Heap and print services of the platform stand-in, with the hooks of tarn_platform_test.h.
//
// The heap is the C library's, counted. The print services write one `level file:line text`
// line to stderr per message (only error-level ones unless verbose output is on) and keep the
// last messages for inspection. Built twice: with KOB_debug_v2 (TARN_PLATFORM_WITH_DEBUG_V2)
// and without, so that a module's fallback to KOB_debug can be seen at work.
//
// A host may run module instances on several threads: the message ring, the allocation log and
// the live-block count are each guarded by a lock, the print level is atomic, and each thread
// may send its printed lines to a sink of its own. Records that the inspection hooks hand out
// stay valid until the ring wraps round to them.
#include "tarn_platform.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "tarn_platform_test.h"

namespace {

struct MessageLog {
  tarn_platform_message kept[TARN_PLATFORM_KEPT_MESSAGES];
  uint32_t count;  // messages since the last clear; the newest sits at (count - 1) % size
};

struct AllocationLog {
  tarn_platform_allocation kept[TARN_PLATFORM_KEPT_ALLOCATIONS];
  uint32_t count;
  uint32_t fail_countdown;  // 0: no failure pending
  uint32_t live_blocks;
};

MessageLog g_messages;
AllocationLog g_allocations;
std::atomic<int> g_verbose{0};
std::mutex g_message_lock;
std::mutex g_allocation_lock;
thread_local tarn_platform_line_sink t_sink = nullptr;
thread_local void* t_sink_context = nullptr;

void copy_text(char* dst, size_t dst_size, const char* src) {
  std::snprintf(dst, dst_size, "%s", src != nullptr ? src : "(null)");
}

// Returns the record for a new message, the oldest kept one being overwritten when full.
tarn_platform_message* next_message(uint32_t level, const char* file, uint32_t line,
                                    int through_v2) {
  tarn_platform_message* m = &g_messages.kept[g_messages.count % TARN_PLATFORM_KEPT_MESSAGES];
  ++g_messages.count;
  m->level = level;
  m->line = line;
  m->through_v2 = through_v2;
  copy_text(m->file, sizeof m->file, file);
  m->format[0] = '\0';
  m->text[0] = '\0';
  return m;
}

void print(const tarn_platform_message* m) {
  if (g_verbose < 0 || (g_verbose == 0 && m->level < TARN_PLATFORM_ERROR_LEVEL)) return;
  if (t_sink == nullptr) {
    std::fprintf(stderr, "%lu %s:%lu %s\n", static_cast<unsigned long>(m->level), m->file,
                 static_cast<unsigned long>(m->line), m->text);
    return;
  }
  char line[TARN_PLATFORM_FILE_CHARS + TARN_PLATFORM_TEXT_CHARS + 32];
  std::snprintf(line, sizeof line, "%lu %s:%lu %s\n", static_cast<unsigned long>(m->level), m->file,
                static_cast<unsigned long>(m->line), m->text);
  t_sink(t_sink_context, line);
}

uint32_t kept_messages() {
  return g_messages.count < TARN_PLATFORM_KEPT_MESSAGES ? g_messages.count
                                                        : TARN_PLATFORM_KEPT_MESSAGES;
}

uint32_t kept_allocations() {
  return g_allocations.count < TARN_PLATFORM_KEPT_ALLOCATIONS ? g_allocations.count
                                                              : TARN_PLATFORM_KEPT_ALLOCATIONS;
}

const tarn_platform_message* message_at_locked(uint32_t i) {
  const uint32_t kept = kept_messages();
  if (i >= kept) return nullptr;
  const uint32_t first = g_messages.count - kept;
  return &g_messages.kept[(first + i) % TARN_PLATFORM_KEPT_MESSAGES];
}

}  // namespace

extern "C" {

void* tarn_atrium_memory_malloc(uint32_t bytes, uint32_t heap_id) {
  const std::lock_guard<std::mutex> hold(g_allocation_lock);
  bool refuse = false;
  if (g_allocations.fail_countdown != 0) {
    --g_allocations.fail_countdown;
    refuse = g_allocations.fail_countdown == 0;
  }
  // malloc(0) may answer null; a platform heap hands out a block for every request it serves.
  void* block = refuse ? nullptr : std::malloc(bytes != 0 ? bytes : 1u);
  tarn_platform_allocation* a =
      &g_allocations.kept[g_allocations.count % TARN_PLATFORM_KEPT_ALLOCATIONS];
  ++g_allocations.count;
  a->bytes = bytes;
  a->heap_id = heap_id;
  a->served = block != nullptr ? 1 : 0;
  if (block != nullptr) ++g_allocations.live_blocks;
  return block;
}

void tarn_atrium_memory_free(void* ptr) {
  if (ptr == nullptr) return;
  {
    const std::lock_guard<std::mutex> hold(g_allocation_lock);
    --g_allocations.live_blocks;
  }
  std::free(ptr);
}

#ifdef TARN_PLATFORM_WITH_DEBUG_V2
void KOB_debug_v2(uint32_t level, const char* file, uint32_t line, const char* format, ...) {
  const std::lock_guard<std::mutex> hold(g_message_lock);
  tarn_platform_message* m = next_message(level, file, line, 1);
  copy_text(m->format, sizeof m->format, format);
  if (format != nullptr) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(m->text, sizeof m->text, format, args);
    va_end(args);
  }
  print(m);
}
#endif

void KOB_debug(const char* text, uint32_t level, const char* file, uint32_t line) {
  const std::lock_guard<std::mutex> hold(g_message_lock);
  tarn_platform_message* m = next_message(level, file, line, 0);
  copy_text(m->text, sizeof m->text, text);
  print(m);
}

void tarn_platform_set_thread_sink(tarn_platform_line_sink sink, void* context) {
  t_sink = sink;
  t_sink_context = context;
}

void tarn_platform_set_verbose(int verbose) {
  g_verbose = verbose;
}

uint32_t tarn_platform_live_blocks(void) {
  const std::lock_guard<std::mutex> hold(g_allocation_lock);
  return g_allocations.live_blocks;
}

void tarn_platform_fail_allocation(uint32_t n) {
  const std::lock_guard<std::mutex> hold(g_allocation_lock);
  g_allocations.fail_countdown = n;
}

uint32_t tarn_platform_allocation_count(void) {
  const std::lock_guard<std::mutex> hold(g_allocation_lock);
  return g_allocations.count;
}

const tarn_platform_allocation* tarn_platform_allocation_at(uint32_t i) {
  const std::lock_guard<std::mutex> hold(g_allocation_lock);
  const uint32_t kept = kept_allocations();
  if (i >= kept) return nullptr;
  const uint32_t first = g_allocations.count - kept;
  return &g_allocations.kept[(first + i) % TARN_PLATFORM_KEPT_ALLOCATIONS];
}

void tarn_platform_reset_allocations(void) {
  const std::lock_guard<std::mutex> hold(g_allocation_lock);
  g_allocations.count = 0;
  g_allocations.fail_countdown = 0;
}

uint32_t tarn_platform_message_count(void) {
  const std::lock_guard<std::mutex> hold(g_message_lock);
  return g_messages.count;
}

const tarn_platform_message* tarn_platform_message_at(uint32_t i) {
  const std::lock_guard<std::mutex> hold(g_message_lock);
  return message_at_locked(i);
}

const tarn_platform_message* tarn_platform_last_message(void) {
  const std::lock_guard<std::mutex> hold(g_message_lock);
  const uint32_t kept = kept_messages();
  return kept == 0 ? nullptr : message_at_locked(kept - 1);
}

void tarn_platform_clear_messages(void) {
  const std::lock_guard<std::mutex> hold(g_message_lock);
  g_messages.count = 0;
}

}  // extern "C"

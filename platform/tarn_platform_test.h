/* Controls and observation points of the Linux platform stand-in, for hosts and tests.
 *
 * None of these exist on the DSP: the module never calls them. The allocator counts the blocks
 * it has handed out and not yet taken back, can be told to refuse one allocation, and keeps a
 * short log of the allocations it served; the print services keep the last
 * TARN_PLATFORM_KEPT_MESSAGES messages they were given. Each module instance runs on one
 * thread, but a host may run instances on several: the counts and logs are kept under locks,
 * and a thread may send its printed lines to a sink of its own. */
#ifndef TARN_PLATFORM_TEST_H
#define TARN_PLATFORM_TEST_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TARN_PLATFORM_KEPT_MESSAGES 64u
#define TARN_PLATFORM_KEPT_ALLOCATIONS 16u
#define TARN_PLATFORM_FILE_CHARS 64u
#define TARN_PLATFORM_FORMAT_CHARS 256u
#define TARN_PLATFORM_TEXT_CHARS 1024u

/* Level at and above which messages reach stderr while verbose output is off. */
#define TARN_PLATFORM_ERROR_LEVEL 3u

typedef struct tarn_platform_message {
  uint32_t level;
  uint32_t line;
  int through_v2; /* 1: given to KOB_debug_v2, 0: to KOB_debug */
  char file[TARN_PLATFORM_FILE_CHARS];
  /* KOB_debug_v2's format text as given; empty for KOB_debug. */
  char format[TARN_PLATFORM_FORMAT_CHARS];
  /* The finished text: formatted by KOB_debug_v2, or as KOB_debug received it. Longer texts are
   * cut to TARN_PLATFORM_TEXT_CHARS - 1 characters. */
  char text[TARN_PLATFORM_TEXT_CHARS];
} tarn_platform_message;

typedef struct tarn_platform_allocation {
  uint32_t bytes;
  uint32_t heap_id;
  int served; /* 0: refused (injected failure or no memory) */
} tarn_platform_allocation;

/* Above zero: every message goes to stderr; zero (the default): only error-level ones; below
 * zero: none. Messages are recorded whatever the setting. One setting for the whole process: a
 * host that runs instances on several threads sets it once, and keeps a thread's lines from the
 * terminal for a while with tarn_platform_set_thread_sink rather than by switching it. */
void tarn_platform_set_verbose(int verbose);

/* Receives, in place of stderr, the lines that the print services write for the calling
 * thread: one finished line with its '\n'. */
typedef void (*tarn_platform_line_sink)(void* context, const char* line);
/* Sends the calling thread's printed lines to sink(context, line) from now on; a null sink
 * sends them to stderr again. The print level still decides which lines are printed. A host
 * that runs instances on several threads keeps each thread's lines apart this way and prints
 * them in an order of its own. */
void tarn_platform_set_thread_sink(tarn_platform_line_sink sink, void* context);

/* Blocks handed out by tarn_atrium_memory_malloc and not yet freed. */
uint32_t tarn_platform_live_blocks(void);
/* Refuse the n-th allocation from now (1: the next one); 0 cancels. Refuses one call only. */
void tarn_platform_fail_allocation(uint32_t n);
/* Allocation calls since the last tarn_platform_reset_allocations, refused ones included. */
uint32_t tarn_platform_allocation_count(void);
/* The i-th of the last TARN_PLATFORM_KEPT_ALLOCATIONS calls, 0 the oldest kept; null if none. */
const tarn_platform_allocation* tarn_platform_allocation_at(uint32_t i);
/* Forgets the allocation log and any pending failure; live blocks stay counted. */
void tarn_platform_reset_allocations(void);

/* Messages since the last tarn_platform_clear_messages (may exceed the number kept). */
uint32_t tarn_platform_message_count(void);
/* The i-th kept message, 0 the oldest kept; null when i is not below the number kept. */
const tarn_platform_message* tarn_platform_message_at(uint32_t i);
/* The newest message, or null when none arrived since the last clear. */
const tarn_platform_message* tarn_platform_last_message(void);
void tarn_platform_clear_messages(void);

#ifdef __cplusplus
}
#endif

#endif /* TARN_PLATFORM_TEST_H */

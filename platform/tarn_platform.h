/* Stand-in, on Linux, for the DSP platform's heap, print and copy services.
 *
 * The module imports these names and does not link this library: a host loads it first with
 * RTLD_GLOBAL, then loads the module. The variant built without KOB_debug_v2 lets a host check
 * the module's fallback to KOB_debug. */
#ifndef TARN_PLATFORM_H
#define TARN_PLATFORM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void* tarn_atrium_memory_malloc(uint32_t bytes, uint32_t heap_id);
void tarn_atrium_memory_free(void* ptr);
void KOB_debug_v2(uint32_t level, const char* file, uint32_t line, const char* format, ...);
void KOB_debug(const char* text, uint32_t level, const char* file, uint32_t line);
/* Copies min(dst_size, src_size) bytes and returns that count. */
size_t memscpy(void* dst, size_t dst_size, const void* src, size_t src_size);

#ifdef __cplusplus
}
#endif

#endif /* TARN_PLATFORM_H */

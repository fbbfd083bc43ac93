// The platform's size-checked copy.
#include <cstring>

#include "tarn_platform.h"

// Copies what fits; a result below src_size means truncation.
extern "C" size_t memscpy(void* dst, size_t dst_size, const void* src, size_t src_size) {
  const size_t n = dst_size < src_size ? dst_size : src_size;
  // Ranges may overlap, and pointers may be null when n is 0.
  if (n != 0) std::memmove(dst, src, n);
  return n;
}

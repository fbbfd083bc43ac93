// What an x86-64 processor offers the stages' forms: read with cpuid (and xgetbv for the
// operating system's register state) when a decoder is constructed, nowhere else.
#include <cpuid.h>

#include <cstdint>

#include "x86/stages_x86.h"

namespace {

constexpr unsigned kCpuidFeatures = 1;
constexpr unsigned kCpuidExtendedFlags = 7;
constexpr unsigned kCpuidExtendedFeatures = 0x80000001u;
constexpr unsigned kXcr0SseAvxState = 0x6;

bool has_scalar_bit_ops(unsigned leaf1_ecx, unsigned leaf7_ebx) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if ((leaf1_ecx & bit_MOVBE) == 0 || (leaf7_ebx & bit_BMI) == 0 || (leaf7_ebx & bit_BMI2) == 0) {
    return false;
  }
  return __get_cpuid(kCpuidExtendedFeatures, &a, &b, &c, &d) != 0 && (c & bit_LZCNT) != 0;
}

// AVX counts only when the operating system saves the 256-bit registers too (XCR0's SSE and AVX
// state bits, read with xgetbv).
bool os_saves_avx(unsigned leaf1_ecx) {
  if ((leaf1_ecx & bit_OSXSAVE) == 0 || (leaf1_ecx & bit_AVX) == 0) return false;
  unsigned xcr0_low = 0, xcr0_high = 0;
  __asm__("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
  return (xcr0_low & kXcr0SseAvxState) == kXcr0SseAvxState;
}

}  // namespace

namespace alac::x86 {

// Kept out of line: cpuid writes ebx, which Clang may keep as the base pointer of a caller that
// realigns its stack for 32-byte vectors; inlined into such a caller (Clang 14, the sanitizer
// build), the asm overwrote it and the caller went wrong.
__attribute__((noinline)) uint32_t cpu_features() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(kCpuidFeatures, &a, &b, &c, &d) == 0) return 0;
  const unsigned leaf1_ecx = c;
  unsigned leaf7_ebx = 0;
  if (__get_cpuid_count(kCpuidExtendedFlags, 0, &a, &b, &c, &d) != 0) leaf7_ebx = b;
  uint32_t features = has_scalar_bit_ops(leaf1_ecx, leaf7_ebx) ? kCpuBmi2 : 0;
  if (os_saves_avx(leaf1_ecx)) {
    features |= kCpuAvx;
    if ((leaf7_ebx & bit_AVX2) != 0 && (leaf7_ebx & bit_BMI2) != 0) features |= kCpuAvx2;
  }
  return features;
}

}  // namespace alac::x86

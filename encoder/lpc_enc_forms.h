// What the encoder's processor forms (x86/) share with the portable predictor and analysis of
// lpc_enc.cpp: the portable pieces they fall back on, and the entry points they offer.
//
// The SSE2 forms are chosen when building: ALAC_ENCODER_SSE2 is defined for x86-64 only, where
// SSE2 is part of the instruction set; every other target builds the portable form alone. The
// AVX2 forms are built beside them (with the compiler's target attribute) and taken where the
// processor has AVX2, asked once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lpc_enc.h"

namespace encoder {

// Zeros in front of the windowed block: one fewer than the most lags an analysis takes (the
// vector form of a fixed lag set reads at most kMaxFixedLags of them).
constexpr size_t kLagPadding = kMaxPredictorOrder;
constexpr size_t kMaxFixedLags = 16;  // widest lag set with a fixed-size loop

inline int32_t wrap_sub(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

using PredictFn = void (*)(const int32_t*, int32_t*, int32_t, int16_t*, int32_t, uint32_t,
                           uint32_t);

// The portable filter of an order 1..kMaxPredictorOrder, exactly as the decoder runs it.
PredictFn scalar_predictor(int32_t order);

#ifdef ALAC_ENCODER_SSE2
namespace x86 {

constexpr size_t kMinVectorLags = 8;  // fewer lags run faster as scalars

// r[0..kLags) += the autocorrelation of w[0..n) at lags 0..kLags - 1, the same sums in the same
// order as the portable loop; w[-kLagPadding..-1] must be 0. Built for 8, 13 and 16 lags.
template <size_t kLags>
void autocorrelate_sse2(const double* w, size_t n, double* r);

// The vector filter for an order and width (the residuals and final coefficients of the
// portable one, for a count above 0), or nullptr where it does not cover them: orders below the
// least it runs (3) or above kMaxPredictorOrder included.
PredictFn sse2_predictor_for(int32_t order, uint32_t coded_bits, uint32_t quant_shift);

// Runs both blocks through the vector filter in one loop and returns true, or returns false
// (having done nothing) where it does not cover the pair.
bool predict_pair_sse2(const PredictJob& a, const PredictJob& b, int32_t count,
                       uint32_t coded_bits);

// The AVX2 forms of the two above (x86/lpc_enc_avx2.cpp), for orders 3..16 and the SSE2 form's
// widths, on a processor that has AVX2: nullptr or false elsewhere.
PredictFn avx2_predictor_for(int32_t order, uint32_t coded_bits, uint32_t quant_shift);
void allow_avx2(bool allowed);  // see allow_avx2_forms
bool avx2_available();          // the processor has AVX2 and the forms are allowed
// autocorrelate_sse2 in vectors of four lags (w[-15..-1] must be 0), for 8, 13 and 16 lags.
template <size_t kLags>
void autocorrelate_avx2(const double* w, size_t n, double* r);
// ll[k], rr[k] and cross[k] += the autocorrelations of a and b and the sum of their two
// cross-correlations at lags 0..kLags - 1, the same sums in the same order as the portable
// loop; a[-7..-1] and b's (a[-11..-1] for 9 lags) must be 0. Built for 5 and 9 lags.
template <size_t kLags>
void correlate_pair_avx2(const double* a, const double* b, size_t n, double* ll, double* rr,
                         double* cross);
bool predict_pair_avx2(const PredictJob& a, const PredictJob& b, int32_t count,
                       uint32_t coded_bits);

}  // namespace x86
#endif

}  // namespace encoder

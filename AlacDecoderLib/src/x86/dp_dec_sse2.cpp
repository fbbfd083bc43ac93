// The predictor's vector form in its SSE2 encoding, which every x86-64 processor runs: four taps
// per vector, the walk's stop found without a branch (x86/dp_dec_vector.h).
#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "dp_dec.h"
#include "x86/dp_dec_vector.h"
#include "x86/stages_x86.h"

namespace {

using namespace alac::dp;  // NOLINT: the filter's arithmetic

template <int32_t kVectors, bool kShortSteps>
void predict_vector(const int32_t* residuals, int32_t* samples, int32_t count, int16_t* coefs,
                    int32_t order, Wrap wrap, uint32_t quant_shift) {
  predict_vector_body<kVectors, kShortSteps>(residuals, samples, count, coefs, order, wrap,
                                             quant_shift);
}

template <size_t... I>
constexpr VectorPaths make_paths(std::index_sequence<I...>) {
  return {{{&predict_vector<static_cast<int32_t>(I) + 1, false>...}},
          {{&predict_vector<static_cast<int32_t>(I) + 1, true>...}}};
}

constexpr VectorPaths kPaths = make_paths(std::make_index_sequence<kMaxVectors>{});

}  // namespace

void dynamic_predict_block_sse2(const int32_t* residuals, int32_t* samples, int32_t count,
                                int16_t* coefs, int32_t coef_count, uint32_t coded_bits,
                                uint32_t quant_shift) {
  predict_with_vectors(kPaths, residuals, samples, count, coefs, coef_count, coded_bits,
                       quant_shift);
}

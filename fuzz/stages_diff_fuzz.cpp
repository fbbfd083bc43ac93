// Differential fuzz target for the two hot stages: the portable form and the form this
// processor's decoders take from their stage table, against the reference on the same input;
// any difference is a crash. (stage_forms_check runs every form the machine has.)
//
// Input: a 12-byte header, then the payload.
//   byte 0: bit 0 selects the stage (0 predictor, 1 residual decoder)
//   predictor: byte 1 order (mod 32), byte 2 quant_shift (mod 16), byte 3 coded_bits (mod 34),
//     bytes 4-5 sample count (mod 600); the payload gives the coefficients (2 bytes each) and
//     then the residuals (4 bytes each, missing ones 0); the pair form takes the block and the
//     block negated as its two channels
//   residual decoder: bytes 1-4 history, byte 5 gain, byte 6 rice_cap (mod 33), byte 7
//     coded_bits (mod 34), bytes 8-9 sample count (mod 1200), byte 10 bit offset (mod 8); the
//     payload is the block, in a buffer of exactly its size
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "ALACBitUtilities.h"
#include "ag_dec.h"
#include "alac_stages.h"
#include "arm/stages_arm.h"
#include "dp_dec.h"
#include "stage_forms.h"

namespace {

using alac_test::stages;

constexpr size_t kHeaderBytes = 12;
constexpr int32_t kCanary = 0x5A5A5A5A;

uint32_t le(const uint8_t* p, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
  return v;
}

// The pair form on the block as its first channel and the block negated as its second, both in
// place, against the reference on each.
void check_pair(const std::vector<int32_t>& residuals, const std::vector<int16_t>& coefs,
                int32_t count, int32_t order, uint32_t coded_bits, uint32_t quant_shift,
                const std::vector<int32_t>& want_a, const std::vector<int16_t>& want_coefs_a) {
  if (coefs.empty()) return;  // orders 0 and 31 have no coefficients to pass
  std::vector<int32_t> negated(residuals.size());
  for (size_t i = 0; i < residuals.size(); ++i) {
    negated[i] = static_cast<int32_t>(0u - static_cast<uint32_t>(residuals[i]));
  }
  std::vector<int32_t> want_b(residuals.size() + 1, kCanary);
  std::vector<int16_t> want_coefs_b = coefs;
  dynamic_predict_block_reference(negated.data(), want_b.data(), count, want_coefs_b.data(), order,
                                  coded_bits, quant_shift);
  std::vector<int32_t> a(residuals.size() + 1, kCanary);
  std::vector<int32_t> b(residuals.size() + 1, kCanary);
  std::copy(residuals.begin(), residuals.end(), a.begin());
  std::copy(negated.begin(), negated.end(), b.begin());
  std::vector<int16_t> coefs_a = coefs;
  std::vector<int16_t> coefs_b = coefs;
  stages().dynamic_predict_pair({a.data(), coefs_a.data(), order, quant_shift},
                                {b.data(), coefs_b.data(), order, quant_shift}, count, coded_bits);
  if (a != want_a || coefs_a != want_coefs_a || b != want_b || coefs_b != want_coefs_b) {
    std::abort();
  }
}

void check_predictor(const uint8_t* h, const uint8_t* payload, size_t size) {
  const int32_t order = h[1] % 32;
  const uint32_t quant_shift = h[2] % 16u;
  const uint32_t coded_bits = h[3] % 34u;
  const int32_t count = static_cast<int32_t>(le(h + 4, 2) % 600u);
  const size_t n = count < 1 ? 1 : static_cast<size_t>(count);
  std::vector<int16_t> coefs(static_cast<size_t>(order == 31 ? 0 : order));
  size_t at = 0;
  for (int16_t& c : coefs) {
    c = at + 2 <= size ? static_cast<int16_t>(le(payload + at, 2)) : 0;
    at += 2;
  }
  std::vector<int32_t> residuals(n);
  for (int32_t& r : residuals) {
    r = at + 4 <= size ? static_cast<int32_t>(le(payload + at, 4)) : 0;
    at += 4;
  }
  const PredictBlockFn forms[] = {&dynamic_predict_block_reference, &dynamic_predict_block,
                                  stages().dynamic_predict_block, &dynamic_predict_block_armv7,
                                  &dynamic_predict_block_armv7_loop};
  std::vector<int32_t> want;
  std::vector<int16_t> want_coefs;
  for (PredictBlockFn fn : forms) {
    std::vector<int32_t> out(n + 1, kCanary);
    std::vector<int16_t> c = coefs;
    fn(residuals.data(), out.data(), count, c.empty() ? nullptr : c.data(), order, coded_bits,
       quant_shift);
    if (want.empty()) {
      want = out;
      want_coefs = c;
    } else if (out != want || c != want_coefs) {
      std::abort();
    }
  }
  check_pair(residuals, coefs, count, order, coded_bits, quant_shift, want, want_coefs);
}

void check_residuals(const uint8_t* h, const uint8_t* payload, size_t size) {
  EntropyParams params;
  init_entropy_params(&params, le(h + 1, 4), h[5], h[6] % 33u, 4096, 4096, 255);
  const uint32_t coded_bits = h[7] % 34u;
  const uint32_t count = le(h + 8, 2) % 1200u;
  const uint32_t lead = h[10] % 8u;
  std::unique_ptr<uint8_t[]> block(new uint8_t[size == 0 ? 1 : size]);
  if (size != 0) std::memcpy(block.get(), payload, size);
  // The reference, the portable form, the form this processor's decoders use and the ARM form
  // (portable C++, so checked on every build).
  const ResidualBlockFn forms[] = {&decode_residual_block_reference, &decode_residual_block,
                                   stages().decode_residual_block, &decode_residual_block_armv7};
  constexpr size_t kForms = sizeof forms / sizeof forms[0];
  std::vector<int32_t> out[kForms];
  int32_t status[kForms];
  uint32_t used[kForms];
  uint32_t position[kForms];
  for (size_t form = 0; form < kForms; ++form) {
    out[form].assign(count + 1, kCanary);
    BitCursor c;
    bits_init(&c, block.get(), static_cast<uint32_t>(size));
    bits_skip(&c, lead);
    status[form] = forms[form](&params, &c, out[form].data(), count, coded_bits, &used[form]);
    position[form] = bits_position(&c);
    if (status[form] != status[0] || out[form] != out[0] || used[form] != used[0] ||
        position[form] != position[0]) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHeaderBytes) return 0;
  if ((data[0] & 1u) == 0) {
    check_predictor(data, data + kHeaderBytes, size - kHeaderBytes);
  } else {
    check_residuals(data, data + kHeaderBytes, size - kHeaderBytes);
  }
  return 0;
}

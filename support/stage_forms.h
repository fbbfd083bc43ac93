// What the stage tests, the forms check, the benchmarks and the fuzz targets share about the
// codec core's stages: the forms this processor's decoders use, and one residual block decoded
// through a chosen form.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "ALACBitUtilities.h"
#include "ag_dec.h"
#include "alac_stages.h"

namespace alac_test {

// The table a decoder constructed here fills.
inline const StageTable& stages() {
  static const StageTable table = [] {
    StageTable t;
    init_stage_table(&t);
    return t;
  }();
  return table;
}

inline EntropyParams params_for(uint32_t history, uint32_t gain, uint32_t rice_cap) {
  EntropyParams p;
  init_entropy_params(&p, history, gain, rice_cap, 4096, 4096, 255);
  return p;
}

constexpr int32_t kResidualCanary = 0x7EEEEEEE;

struct Decoded {
  int32_t status;
  std::vector<int32_t> residuals;  // kResidualCanary where nothing was stored
  int32_t after;                   // the entry after the block: kResidualCanary unless overrun
  uint32_t bits_used;
  uint32_t position;  // cursor position after the call
};

// Decodes one block from an exact-size heap copy of bytes into a canary-filled residual array,
// starting lead bits into the buffer.
inline Decoded decode_with(ResidualBlockFn fn, const std::vector<uint8_t>& bytes, uint32_t lead,
                           const EntropyParams& params, uint32_t count, uint32_t coded_bits) {
  std::unique_ptr<uint8_t[]> buf(new uint8_t[bytes.empty() ? 1 : bytes.size()]);
  if (!bytes.empty()) std::memcpy(buf.get(), bytes.data(), bytes.size());
  std::vector<int32_t> out(count + 1, kResidualCanary);
  BitCursor c;
  bits_init(&c, buf.get(), static_cast<uint32_t>(bytes.size()));
  bits_skip(&c, lead);
  Decoded d;
  d.bits_used = 0xDEADu;
  d.status = fn(&params, &c, out.data(), count, coded_bits, &d.bits_used);
  d.after = out[count];
  out.pop_back();
  d.residuals = out;
  d.position = bits_position(&c);
  return d;
}

}  // namespace alac_test

// The module's per-instance state, laid out in the instance memory that the host supplies: the
// module's own record, included by the module and by the tests that read instance memory (no
// host needs it; hosts include lumo_v2_api.h only).
#pragma once

#include <cstddef>
#include <cstdint>

#include "alac_format.h"  // StreamConfig
#include "lumo_v2_api.h"

class ALACDecoder;

struct alac_dec_module {
  const lumo_v2_ops* ops;  // null until init succeeds, null again after end
  ALACDecoder* decoder;
  lumo_v2_event_callback event_cb;
  lumo_v2_media_format out_format;
  uint32_t kpps;        // KPPS value last raised
  uint32_t bw_pending;  // non-zero: the next bandwidth raise goes out even if unchanged
  uint32_t bandwidth;   // bandwidth value last raised
  StreamConfig config;
  uint32_t config_tail;  // the input media format's word after the configuration; not interpreted
  uint8_t* work_block;   // chan_buf_a
  uint8_t* work_buf_1;   // chan_buf_b
  uint8_t* work_buf_2;   // residual_buf
  uint8_t* work_buf_3;   // low_bits_buf: the same region as work_buf_2
  uint32_t spare;        // part of the instance size; never read or written
};
static_assert(sizeof(void*) != 4 || sizeof(alac_dec_module) == 140,
              "the 32-bit target's instance is 136 bytes of state and one spare word");
static_assert(sizeof(void*) != 4 || offsetof(alac_dec_module, event_cb) == 8, "");
static_assert(sizeof(void*) != 4 || offsetof(alac_dec_module, out_format) == 16, "");
static_assert(sizeof(void*) != 4 || offsetof(alac_dec_module, kpps) == 80, "");
static_assert(sizeof(void*) != 4 || offsetof(alac_dec_module, config) == 92, "");
static_assert(sizeof(void*) != 4 || offsetof(alac_dec_module, config_tail) == 116, "");
static_assert(sizeof(void*) != 4 || offsetof(alac_dec_module, work_block) == 120, "");
static_assert(sizeof(void*) != 4 || offsetof(alac_dec_module, work_buf_3) == 132, "");
static_assert(offsetof(alac_dec_module, ops) == 0, "the host finds the table in the first word");

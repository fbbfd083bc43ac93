// What a host needs to know of the ALAC decoder module beyond the framework's records: the
// frame length it is built for and the layout of its one parameter's payload.
#pragma once

#include <cstdint>

#include "alac_format.h"
#include "lumo_v2_api.h"

// Samples per channel of the module's work buffers, the frame length it assumes for every
// announced threshold and the most it admits from an input media format.
constexpr uint32_t ALAC_DEC_FRAME_LENGTH = alac::kDefaultFrameLength;

// Payload of LUMO_PARAM_OUTPUT_BITS_PER_SAMPLE: a 24-byte head holding the entry count N (u32)
// at 12 and the output bits per sample (u32) at 20, then N two-byte entries.
constexpr uint32_t ALAC_DEC_BITS_PARAM_HEAD_BYTES = 24;
constexpr uint32_t ALAC_DEC_BITS_PARAM_COUNT_OFFSET = 12;
constexpr uint32_t ALAC_DEC_BITS_PARAM_VALUE_OFFSET = 20;
constexpr uint32_t ALAC_DEC_BITS_PARAM_ENTRY_BYTES = 2;

// lumoalacdec: an ALAC decoder element on GstAudioDecoder. Each element loads the decoder
// module through the project's host library and drives one instance of it, as alac-decode does;
// streams of the depths the module refuses (20 and 32 bits) go through the codec core in the
// process. The base class keeps timestamps, segments, flushing, draining and the error count.
#pragma once

#include <gst/audio/gstaudiodecoder.h>

G_BEGIN_DECLS

#define GST_TYPE_LUMO_ALAC_DEC (gst_lumo_alac_dec_get_type())
G_DECLARE_FINAL_TYPE(GstLumoAlacDec, gst_lumo_alac_dec, GST, LUMO_ALAC_DEC, GstAudioDecoder)

GST_ELEMENT_REGISTER_DECLARE(lumoalacdec);

G_END_DECLS

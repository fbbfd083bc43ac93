// The plugin libgstlumoalac: the decoder element over the decoder module, and the CAF demuxer.
#include <gst/gst.h>

#include "gstlumoalacdec.h"
#include "gstlumocafdemux.h"

// The package the plugin belongs to, as GStreamer lists it.
#define PACKAGE "alac_dec_lumo_v2"

namespace {

gboolean plugin_init(GstPlugin* plugin) {
  const gboolean decoder = GST_ELEMENT_REGISTER(lumoalacdec, plugin);
  const gboolean demuxer = GST_ELEMENT_REGISTER(lumocafdemux, plugin);
  return decoder && demuxer;
}

}  // namespace

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, lumoalac,
                  "ALAC decoding through the alac_dec_lumo_v2 module, and CAF demuxing",
                  plugin_init, LUMO_GST_VERSION, "Proprietary", "alac_dec_lumo_v2",
                  "alac_dec_lumo_v2 source tree")

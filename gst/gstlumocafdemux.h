// lumocafdemux: a CAF demuxer for files holding one ALAC track, over the media library's CAF
// reader. It works in pull mode (the file read by ranges from the packet table's offsets) and
// in push mode (bytes in order, seeking by asking upstream for the packet's byte offset). Each
// packet leaves as one buffer with its timestamp and duration from the packet table; the
// priming frames go as clipping meta on the packets that carry them, the remainder frames are
// the last packet's shortfall, and the segment ends at the last valid frame.
#pragma once

#include <gst/gst.h>

G_BEGIN_DECLS

#define GST_TYPE_LUMO_CAF_DEMUX (gst_lumo_caf_demux_get_type())
G_DECLARE_FINAL_TYPE(GstLumoCafDemux, gst_lumo_caf_demux, GST, LUMO_CAF_DEMUX, GstElement)

GST_ELEMENT_REGISTER_DECLARE(lumocafdemux);

G_END_DECLS

/*
 * Turns a CAF byte stream into timestamped ALAC packets on a source pad that appears once the
 * track is known. In pull mode a task on the sink pad indexes the file by ranges, then pulls and
 * pushes one packet per run; in push mode the chain function gathers bytes in an adapter, feeds
 * the index builder from it, then sends the packets whose bytes are complete. Both modes share one
 * DemuxState and meet in expose_track, push_packet and push_eos. A seek replaces the segment and
 * the next packet in that state, directly in pull mode, or when upstream's next segment event
 * arrives in push mode.
 */
#include "gstlumocafdemux.h"

#include <gst/audio/audio.h>
#include <gst/base/gstadapter.h>
#include <gst/tag/tag.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

#include "alac_caps.h"
#include "caf_index.h"

// GObject allocates this struct without running C++ constructors, so members that need one live in
// a DemuxState made in init and deleted in finalize.
struct _GstLumoCafDemux {
  GstElement parent;
  GstPad* sinkpad;
  GstPad* srcpad;  // null until the track is known
  gpointer state;  // DemuxState
};

GST_DEBUG_CATEGORY_STATIC(lumo_caf_demux_debug);
#define GST_CAT_DEFAULT lumo_caf_demux_debug

namespace {

// What a push-mode seek will set once upstream has moved. The fields count only while active is
// true; a seqnum of 0 marks the demuxer's own seek back to the first packet.
struct PendingSeek {
  bool active = false;
  GstSegment segment;
  size_t packet = 0;
  guint32 seqnum = 0;
};

// One element's demuxing state. The streaming thread owns it; a seek changes it only with the
// streaming thread stopped (pull mode) or through `pending` under the object lock (push mode).
struct DemuxState {
  // Set when the sink pad is activated; it decides whether a seek repositions the task or goes
  // upstream as a byte seek.
  bool pull = false;
  // Used in push mode only, where indexing is spread over many chain calls; pull mode runs a local
  // builder to its end in one call.
  std::unique_ptr<lumo_gst::CafIndexBuilder> builder;
  // True once track is filled. It is set before the source pad is exposed, so the pad's queries
  // and seeks can rely on the track.
  bool indexed = false;
  media::AlacTrack track;
  size_t next_packet = 0;
  GstSegment segment;
  // Makes push_packet send the segment just before the next buffer, so a seek has only to set this
  // flag.
  bool need_segment = true;
  guint32 seqnum = 0;  // of the seek the segment answers; 0: none
  bool discont = true;
  GstTagList* tags = nullptr;  // sent once, after the first segment
  // Keeps EOS to one per run of the stream; a seek clears it, so a stream that has ended can play
  // again.
  bool eos_sent = false;
  // Push mode: the bytes not yet used, from file offset adapter_offset on.
  GstAdapter* adapter = nullptr;
  uint64_t adapter_offset = 0;
  bool awaiting_seek = false;  // bytes before an upstream seek lands are of no use
  PendingSeek pending;
};

DemuxState* state_of(gpointer element);
GstPad* src_pad_of(gpointer element);

GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS("audio/x-caf"));
GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_SOMETIMES,
    GST_STATIC_CAPS("audio/x-alac, channels = (int) [ 1, 8 ], rate = (int) [ 1, MAX ]"));

// The scaling keeps a wider intermediate than 64 bits: frames times 10^9 would overflow after
// about 18.4 billion frames. The result rounds down.
GstClockTime frames_to_time(uint64_t frames, uint32_t rate) {
  return gst_util_uint64_scale(frames, GST_SECOND, rate);
}

// Counts from the first coded frame, priming included, and takes each packet before k as a full
// frame. With 4096 frames a packet, packet 3 starts at frame 12288.
uint64_t stream_frame_of_packet(const media::AlacTrack& track, size_t k) {
  return uint64_t{track.config.samples_per_frame} * k;
}

// The packet that holds the valid frame at `time`.
size_t packet_for_time(const media::AlacTrack& track, GstClockTime time) {
  // Time 0 is the first valid frame, so the priming frames are added to get back to coded frames.
  // At 48000 Hz with 1000 priming frames and 4096 a packet, 1 s is frame 49000, and 49000 / 4096
  // gives packet 11. The steps round down, so the packet does not start after the time asked for.
  const uint64_t frame =
      gst_util_uint64_scale(time, track.config.sampling_rate, GST_SECOND) + track.priming_frames;
  const size_t k = static_cast<size_t>(frame / track.config.samples_per_frame);
  // A time past the last packet gives the packet count, which pull mode takes as the end of the
  // stream and push mode refuses to seek to.
  return std::min(k, track.packets.size());
}

GstClockTime track_duration(const media::AlacTrack& track) {
  return frames_to_time(track.valid_frames, track.config.sampling_rate);
}

void add_tag(GstTagList* list, const media::Tag& tag) {
  const char* value = tag.value.c_str();
  if (tag.name == "title") {
    gst_tag_list_add(list, GST_TAG_MERGE_APPEND, GST_TAG_TITLE, value, nullptr);
  } else if (tag.name == "artist") {
    gst_tag_list_add(list, GST_TAG_MERGE_APPEND, GST_TAG_ARTIST, value, nullptr);
  } else if (tag.name == "album") {
    gst_tag_list_add(list, GST_TAG_MERGE_APPEND, GST_TAG_ALBUM, value, nullptr);
  } else if (tag.name == "comment") {
    gst_tag_list_add(list, GST_TAG_MERGE_APPEND, GST_TAG_COMMENT, value, nullptr);
  } else if (tag.name == "genre") {
    gst_tag_list_add(list, GST_TAG_MERGE_APPEND, GST_TAG_GENRE, value, nullptr);
  } else if (tag.name == "track") {
    // "3" or "3/12"
    char* end = nullptr;
    // For "3/12" strtoul stops at the slash, giving number 3 and leaving end on "/", from where
    // the count 12 is read. Text without leading digits leaves end at value and adds nothing; a
    // number of 0 drops the count with it.
    const unsigned long number = std::strtoul(value, &end, 10);
    if (end != value && number > 0 && number <= G_MAXUINT) {
      gst_tag_list_add(list, GST_TAG_MERGE_REPLACE, GST_TAG_TRACK_NUMBER,
                       static_cast<guint>(number), nullptr);
      if (*end == '/') {
        const unsigned long count = std::strtoul(end + 1, nullptr, 10);
        if (count > 0 && count <= G_MAXUINT) {
          gst_tag_list_add(list, GST_TAG_MERGE_REPLACE, GST_TAG_TRACK_COUNT,
                           static_cast<guint>(count), nullptr);
        }
      }
    }
  } else if (tag.name == "date") {
    GstDateTime* date = gst_date_time_new_from_iso8601_string(value);
    // A date that is not ISO 8601 parses to null and is left out; the other tags are unaffected.
    if (date != nullptr) {
      gst_tag_list_add(list, GST_TAG_MERGE_REPLACE, GST_TAG_DATE_TIME, date, nullptr);
      gst_date_time_unref(date);
    }
  }
}

GstTagList* track_tags(const media::AlacTrack& track) {
  GstTagList* list =
      gst_tag_list_new(GST_TAG_CONTAINER_FORMAT, "CAF", GST_TAG_AUDIO_CODEC, "ALAC", nullptr);
  for (const media::Tag& tag : track.info.tags) add_tag(list, tag);
  return list;
}

gboolean src_event(GstPad* pad, GstObject* parent, GstEvent* event);
gboolean src_query(GstPad* pad, GstObject* parent, GstQuery* query);

// The source pad, once the track is known: made, announced and kept as the element's.
void expose_track(GstElement* element) {
  // Needs s->track filled, and runs once per start, from whichever mode finished the index.
  DemuxState* s = state_of(element);
  const media::AlacTrack& track = s->track;
  GstPad* srcpad = gst_pad_new_from_static_template(&src_template, "src");
  gst_pad_set_event_function(srcpad, GST_DEBUG_FUNCPTR(src_event));
  gst_pad_set_query_function(srcpad, GST_DEBUG_FUNCPTR(src_query));
  gst_pad_use_fixed_caps(srcpad);
  // An inactive pad refuses events, so the pad is activated before stream start and caps are
  // pushed. Those events are sticky: they stay on the pad and reach a peer that is linked only
  // after the pad is added.
  gst_pad_set_active(srcpad, TRUE);

  gchar* stream_id = gst_pad_create_stream_id(srcpad, element, nullptr);
  gst_pad_push_event(srcpad, gst_event_new_stream_start(stream_id));
  g_free(stream_id);

  // The decoder element configures itself from codec_data, so the configuration and the channel
  // layout both travel in it.
  const std::vector<uint8_t> cookie = lumo_gst::build_codec_data(track.config, track.info.layout);
  GstBuffer* codec_data = gst_buffer_new_memdup(cookie.data(), cookie.size());
  GstCaps* caps = gst_caps_new_simple(
      "audio/x-alac", "channels", G_TYPE_INT, static_cast<int>(track.config.channel_count), "rate",
      G_TYPE_INT, static_cast<int>(track.config.sampling_rate), "samplesize", G_TYPE_INT,
      static_cast<int>(track.config.sample_bits), "codec_data", GST_TYPE_BUFFER, codec_data,
      nullptr);
  // The caps hold their own reference to the buffer.
  gst_buffer_unref(codec_data);
  gst_pad_set_caps(srcpad, caps);
  gst_caps_unref(caps);

  gst_segment_init(&s->segment, GST_FORMAT_TIME);
  s->segment.duration = track_duration(track);
  // Stopping at the valid duration keeps the remainder frames at the end of the last packet
  // outside the segment.
  s->segment.stop = s->segment.duration;
  s->need_segment = true;
  s->tags = track_tags(track);
  gst_element_add_pad(element, srcpad);
  gst_element_no_more_pads(element);
  GST_INFO_OBJECT(element,
                  "%zu packets of %u frames, %u priming and %u remainder frames, %" G_GUINT64_FORMAT
                  " valid frames",
                  track.packets.size(), track.config.samples_per_frame, track.priming_frames,
                  track.remainder_frames, track.valid_frames);
  GST_LUMO_CAF_DEMUX(element)->srcpad = srcpad;
}

// Timestamps packet k on the track's valid timeline: the priming frames it carries go as
// clipping meta, and time 0 is the first valid frame.
void stamp_packet(const media::AlacTrack& track, size_t k, GstBuffer* buffer) {
  const uint64_t start = stream_frame_of_packet(track, k);
  const uint32_t frames = track.packets[k].frames;
  const uint64_t priming = track.priming_frames;
  // With 1000 priming frames and packets of 4096, packet 0 clips 1000, is stamped at valid frame 0
  // and lasts 3096 frames. Packet 1 starts at coded frame 4096, clips nothing and is stamped at
  // valid frame 3096. The clipping's end is always 0: remainder frames are left to the segment's
  // stop.
  const uint64_t clipped = start < priming ? std::min<uint64_t>(priming - start, frames) : 0;
  const uint64_t first_valid = start + clipped - priming;
  const uint32_t rate = track.config.sampling_rate;
  GST_BUFFER_PTS(buffer) = frames_to_time(first_valid, rate);
  GST_BUFFER_DTS(buffer) = GST_BUFFER_PTS(buffer);
  // The difference of two converted positions, not a converted length: the end of a full packet
  // then equals the next packet's timestamp exactly, and rounding does not pile up into gaps.
  GST_BUFFER_DURATION(buffer) =
      frames_to_time(first_valid + frames - clipped, rate) - GST_BUFFER_PTS(buffer);
  GST_BUFFER_OFFSET(buffer) = first_valid;
  GST_BUFFER_OFFSET_END(buffer) = first_valid + frames - clipped;
  if (clipped > 0) {
    gst_buffer_add_audio_clipping_meta(buffer, GST_FORMAT_DEFAULT, clipped, 0);
  }
}

// Takes ownership of the buffer, whatever flow comes back. Downstream must see segment, then tags,
// then data, so the pending events go out here first.
GstFlowReturn push_packet(GstElement* element, size_t k, GstBuffer* buffer) {
  DemuxState* s = state_of(element);
  GstPad* srcpad = src_pad_of(element);
  if (s->need_segment) {
    GstEvent* segment = gst_event_new_segment(&s->segment);
    // Carrying the seek's sequence number lets the application match the new segment, and later
    // the EOS, to the seek it sent.
    if (s->seqnum != 0) gst_event_set_seqnum(segment, s->seqnum);
    gst_pad_push_event(srcpad, segment);
    s->need_segment = false;
    if (s->tags != nullptr) {
      gst_pad_push_event(srcpad, gst_event_new_tag(s->tags));
      // The event has taken the list over; clearing the pointer keeps reset and finalize from
      // freeing it again.
      s->tags = nullptr;
    }
  }
  stamp_packet(s->track, k, buffer);
  // Set at the start and after a seek, so that the decoder does not treat the packet as following
  // the one before.
  if (s->discont) {
    GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DISCONT);
    s->discont = false;
  }
  return gst_pad_push(srcpad, buffer);
}

void push_eos(GstElement* element) {
  DemuxState* s = state_of(element);
  GstPad* srcpad = src_pad_of(element);
  if (s->eos_sent) return;
  s->eos_sent = true;
  // Without a source pad there is nowhere to send EOS, and the application would wait for an end
  // that never comes; an error on the bus ends it instead.
  if (srcpad == nullptr) {
    GST_ELEMENT_ERROR(element, STREAM, DEMUX, ("This CAF file holds no ALAC track."),
                      ("the file ended before its description was complete"));
    return;
  }
  GstEvent* eos = gst_event_new_eos();
  if (s->seqnum != 0) gst_event_set_seqnum(eos, s->seqnum);
  gst_pad_push_event(srcpad, eos);
}

// Reads next_packet, so it must be called before that is moved past the missing packet.
void warn_truncated(GstElement* element) {
  DemuxState* s = state_of(element);
  GST_ELEMENT_WARNING(
      element, STREAM, DEMUX, ("The CAF file is truncated."),
      ("the file ends inside packet %zu of %zu", s->next_packet, s->track.packets.size()));
}

// Ends a stream that the packets' pushing stopped: an error for what is not a flush or EOS.
void after_push(GstElement* element, GstFlowReturn ret) {
  // Fatal flows are numbered below GST_FLOW_EOS (-3), as GST_FLOW_ERROR (-5) is. A flush (-2)
  // falls outside the test: the stream goes on after it, so no EOS may be sent.
  if (ret == GST_FLOW_EOS || ret < GST_FLOW_EOS) {
    if (ret != GST_FLOW_EOS) GST_ELEMENT_FLOW_ERROR(element, ret);
    push_eos(element);
  }
}

bool index_by_pulling(GstElement* element, GstPad* sinkpad) {
  DemuxState* s = state_of(element);
  gint64 size = -1;
  // An unknown size becomes UINT64_MAX; the check against file_size below then stops nothing, and
  // the end shows as an EOS or a short buffer from the pull.
  const uint64_t file_size =
      gst_pad_peer_query_duration(sinkpad, GST_FORMAT_BYTES, &size) && size >= 0
          ? static_cast<uint64_t>(size)
          : UINT64_MAX;
  lumo_gst::CafIndexBuilder builder(file_size);
  while (builder.state() == lumo_gst::CafIndexBuilder::State::kNeedBytes) {
    const lumo_gst::CafIndexBuilder::Range range = builder.wanted();
    // Nothing can be pulled for such a range; giving no bytes tells the builder that the file ends
    // at its start.
    if (range.size == 0 || range.offset >= file_size) {
      builder.give(nullptr, 0);
      continue;
    }
    GstBuffer* buffer = nullptr;
    const GstFlowReturn ret = gst_pad_pull_range(sinkpad, range.offset, range.size, &buffer);
    if (ret == GST_FLOW_EOS) {
      builder.give(nullptr, 0);
      continue;
    }
    // Other flows, such as a flush on shutdown, leave indexed false. The builder is local, so a
    // later run of the task indexes from the file header again.
    if (ret != GST_FLOW_OK) return false;
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_READ);
    // The mapped size may be smaller than the range when the file ends inside it; the builder
    // learns of that from the size alone.
    builder.give(map.data, map.size);
    gst_buffer_unmap(buffer, &map);
    gst_buffer_unref(buffer);
  }
  if (builder.state() == lumo_gst::CafIndexBuilder::State::kFailed) {
    GST_ELEMENT_ERROR(element, STREAM, DEMUX, ("This CAF file cannot be played."),
                      ("%s", builder.problem().c_str()));
    return false;
  }
  s->track = builder.track();
  s->indexed = true;
  return true;
}

// Every packet sent, or every packet that starts before the segment's end.
bool all_sent(const DemuxState& s) {
  const media::AlacTrack& track = s.track;
  if (s.next_packet >= track.packets.size()) return true;
  // Without a stop, only the end of the packet table ends the stream.
  if (!GST_CLOCK_TIME_IS_VALID(s.segment.stop)) return false;
  const uint64_t first = stream_frame_of_packet(track, s.next_packet);
  // The first test keeps the subtraction from wrapping, and lets packets that begin in the priming
  // through. At 48000 Hz with 1000 priming frames, 4096 a packet and a stop of 1 s, packet 11
  // starts at valid frame 44056 and is sent; packet 12 starts at 48152, past the stop, and ends
  // the stream.
  return first >= track.priming_frames &&
         frames_to_time(first - track.priming_frames, track.config.sampling_rate) >= s.segment.stop;
}

// The pad's task calls this over and over under the stream lock. Each call sends at most one
// packet, so a seek waiting for that lock gets in between two packets.
void pull_loop(GstPad* sinkpad) {
  // gst_pad_get_parent returns a reference, so each way out has to drop it.
  GstElement* element = GST_ELEMENT(gst_pad_get_parent(sinkpad));
  DemuxState* s = state_of(element);
  if (!s->indexed) {
    if (!index_by_pulling(element, sinkpad)) {
      gst_pad_pause_task(sinkpad);
      gst_object_unref(element);
      return;
    }
    expose_track(element);
  }
  GstFlowReturn ret = GST_FLOW_OK;
  if (all_sent(*s)) {
    ret = GST_FLOW_EOS;
  } else {
    const media::PacketRecord& p = s->track.packets[s->next_packet];
    GstBuffer* buffer = nullptr;
    ret = gst_pad_pull_range(sinkpad, p.offset, p.size, &buffer);
    // At the end of a file a pull may return fewer bytes than asked for. Part of a packet is not
    // passed on; it counts as the end of the file.
    if (ret == GST_FLOW_OK && gst_buffer_get_size(buffer) < p.size) {
      gst_buffer_unref(buffer);
      ret = GST_FLOW_EOS;
    }
    // Only an EOS from pulling means a truncated file; one that downstream returns from
    // push_packet comes after this test and gives no warning.
    if (ret == GST_FLOW_EOS) {
      warn_truncated(element);
    } else if (ret == GST_FLOW_OK) {
      ret = push_packet(element, s->next_packet, buffer);
      ++s->next_packet;
    }
  }
  if (ret != GST_FLOW_OK) {
    GST_DEBUG_OBJECT(element, "pausing: %s", gst_flow_get_name(ret));
    gst_pad_pause_task(sinkpad);
    after_push(element, ret);
  }
  gst_object_unref(element);
}

// Push mode: a byte seek upstream, whose flush and segment bring the bytes from `offset` on;
// the packets then go on from `packet` under `segment`.
bool seek_upstream(GstElement* element, GstPad* sinkpad, const GstSegment& segment, size_t packet,
                   uint64_t offset, GstSeekFlags flags, guint32 seqnum) {
  DemuxState* s = state_of(element);
  // The pending state is complete before the event leaves, because upstream may deliver its new
  // segment on the streaming thread before this call returns.
  GST_OBJECT_LOCK(element);
  s->pending.active = true;
  s->pending.segment = segment;
  s->pending.packet = packet;
  s->pending.seqnum = seqnum;
  GST_OBJECT_UNLOCK(element);
  GstEvent* seek = gst_event_new_seek(
      segment.rate, GST_FORMAT_BYTES, static_cast<GstSeekFlags>(flags | GST_SEEK_FLAG_FLUSH),
      GST_SEEK_TYPE_SET, static_cast<gint64>(offset), GST_SEEK_TYPE_NONE, -1);
  if (seqnum != 0) gst_event_set_seqnum(seek, seqnum);
  const bool done = gst_pad_push_event(sinkpad, seek);
  if (!done) {
    // Upstream refused, so no segment will answer this seek; left active, it would be applied to
    // the next unrelated one.
    GST_OBJECT_LOCK(element);
    s->pending.active = false;
    GST_OBJECT_UNLOCK(element);
  }
  return done;
}

// Push mode: takes what the index wants from the adapter, as far as the bytes reach.
GstFlowReturn index_from_adapter(GstElement* element, GstPad* sinkpad, bool at_end) {
  DemuxState* s = state_of(element);
  lumo_gst::CafIndexBuilder& builder = *s->builder;
  while (builder.state() == lumo_gst::CafIndexBuilder::State::kNeedBytes) {
    const lumo_gst::CafIndexBuilder::Range range = builder.wanted();
    const size_t available = gst_adapter_available(s->adapter);
    // Bytes between the adapter's position and the range are dropped as they come, so skipped
    // audio data does not pile up. With the adapter at 1000, 200 bytes in it and a range at 5000,
    // skip is 4000: all 200 go, the position becomes 1200, and the next buffer is awaited.
    const uint64_t skip = range.offset - s->adapter_offset;
    if (available < skip) {
      gst_adapter_flush(s->adapter, available);
      s->adapter_offset += available;
      if (!at_end) return GST_FLOW_OK;
      builder.give(nullptr, 0);
      continue;
    }
    gst_adapter_flush(s->adapter, static_cast<gsize>(skip));
    s->adapter_offset += skip;
    const size_t have = available - skip;
    if (have < range.size && !at_end) return GST_FLOW_OK;
    const size_t got = std::min<size_t>(have, range.size);
    // An adapter cannot map zero bytes, so an empty range, or an end exactly at its start, is
    // given as no bytes.
    if (got == 0) {
      builder.give(nullptr, 0);
      continue;
    }
    const guint8* bytes = static_cast<const guint8*>(gst_adapter_map(s->adapter, got));
    builder.give(bytes, got);
    // The mapping must be released before the adapter is flushed, and bytes is not valid after it.
    gst_adapter_unmap(s->adapter);
    gst_adapter_flush(s->adapter, got);
    s->adapter_offset += got;
  }
  if (builder.state() == lumo_gst::CafIndexBuilder::State::kFailed) {
    GST_ELEMENT_ERROR(element, STREAM, DEMUX, ("This CAF file cannot be played."),
                      ("%s", builder.problem().c_str()));
    return GST_FLOW_ERROR;
  }
  s->track = builder.track();
  s->indexed = true;
  expose_track(element);
  if (!s->track.packets.empty() && s->track.packets.front().offset < s->adapter_offset) {
    // The packet table followed the audio data, which has gone by: back to the first packet.
    if (at_end || !seek_upstream(element, sinkpad, s->segment, 0, s->track.packets.front().offset,
                                 GST_SEEK_FLAG_ACCURATE, 0)) {
      GST_ELEMENT_ERROR(element, STREAM, DEMUX,
                        ("This CAF file cannot be played from this source."),
                        ("the packet table follows the audio data, and upstream cannot seek back "
                         "to it"));
      return GST_FLOW_ERROR;
    }
    // The chain function drops buffers until the segment event that answers the seek clears this.
    s->awaiting_seek = true;
  }
  return GST_FLOW_OK;
}

// Push mode: every packet whose bytes have all arrived.
GstFlowReturn push_from_adapter(GstElement* element) {
  DemuxState* s = state_of(element);
  while (s->next_packet < s->track.packets.size()) {
    const media::PacketRecord& p = s->track.packets[s->next_packet];
    const size_t available = gst_adapter_available(s->adapter);
    if (p.offset < s->adapter_offset) return GST_FLOW_OK;  // behind us: only a seek brings it
    // Nothing is removed until the whole packet is there. With the adapter at 4096 and a packet of
    // 500 bytes at 4100, 504 bytes are needed; afterwards the position is 4600.
    const uint64_t skip = p.offset - s->adapter_offset;
    if (available < skip + p.size) return GST_FLOW_OK;
    gst_adapter_flush(s->adapter, static_cast<gsize>(skip));
    // A packet table may give a packet no bytes, which an adapter does not hand out: an empty
    // buffer, as a pulled range of none is.
    GstBuffer* buffer =
        p.size == 0 ? gst_buffer_new() : gst_adapter_take_buffer(s->adapter, p.size);
    s->adapter_offset += skip + p.size;
    const GstFlowReturn ret = push_packet(element, s->next_packet, buffer);
    ++s->next_packet;
    if (ret != GST_FLOW_OK) return ret;
  }
  // The table is used up, so the stream ends here without waiting for upstream's EOS: later chunks
  // hold no packets.
  push_eos(element);
  return GST_FLOW_EOS;
}

GstFlowReturn sink_chain(GstPad* pad, GstObject* parent, GstBuffer* buffer) {
  GstElement* element = GST_ELEMENT(parent);
  DemuxState* s = state_of(element);
  // While a seek is awaited, upstream must keep running, so it gets GST_FLOW_OK; after the end,
  // GST_FLOW_EOS tells it to stop.
  if (s->awaiting_seek || s->eos_sent) {
    gst_buffer_unref(buffer);
    return s->eos_sent ? GST_FLOW_EOS : GST_FLOW_OK;
  }
  gst_adapter_push(s->adapter, buffer);
  if (!s->indexed) {
    const GstFlowReturn ret = index_from_adapter(element, pad, false);
    // Once the index is complete, the adapter may already hold the first packets, so the call goes
    // on to push them instead of waiting for another buffer.
    if (ret != GST_FLOW_OK || !s->indexed || s->awaiting_seek) return ret;
  }
  return push_from_adapter(element);
}

gboolean sink_event(GstPad* pad, GstObject* parent, GstEvent* event) {
  GstElement* element = GST_ELEMENT(parent);
  DemuxState* s = state_of(element);
  GstPad* srcpad = src_pad_of(element);
  switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_SEGMENT: {
      // Upstream's byte segment tells where its bytes start; the source pad has its own.
      const GstSegment* bytes = nullptr;
      gst_event_parse_segment(event, &bytes);
      // Held bytes do not join up with those of the new segment, so the adapter and its file
      // offset are set together. A segment not in bytes is taken to start at offset 0.
      gst_adapter_clear(s->adapter);
      s->adapter_offset = bytes->format == GST_FORMAT_BYTES ? bytes->start : 0;
      GST_OBJECT_LOCK(element);
      // Pending is filled in by the thread that seeks, hence the lock. Only here, where the new
      // bytes begin, may the new position take effect: earlier, old bytes would be read as the new
      // packet's.
      if (s->pending.active) {
        s->segment = s->pending.segment;
        s->next_packet = s->pending.packet;
        s->seqnum = s->pending.seqnum;
        s->need_segment = true;
        s->discont = true;
        s->eos_sent = false;
        s->awaiting_seek = false;
        s->pending.active = false;
      }
      GST_OBJECT_UNLOCK(element);
      gst_event_unref(event);
      return TRUE;
    }
    case GST_EVENT_FLUSH_STOP:
      gst_adapter_clear(s->adapter);
      break;
    case GST_EVENT_EOS: {
      gst_event_unref(event);
      // No more bytes will come, so the builder gets what there is, and the file's end where bytes
      // are missing.
      if (!s->indexed && s->builder) {
        index_from_adapter(element, pad, true);
      }
      if (s->eos_sent) return TRUE;
      if (s->indexed && !s->awaiting_seek) {
        push_from_adapter(element);
        // Packets still unsent after the adapter gave what it could mean that the file ended
        // before them.
        if (s->next_packet < s->track.packets.size()) warn_truncated(element);
      }
      push_eos(element);
      return TRUE;
    }
    case GST_EVENT_CAPS:
      gst_event_unref(event);
      return TRUE;
    default:
      break;
  }
  // Before the track is known there is no pad to forward to; the demuxer makes its own stream
  // start, caps and segment, so the event is dropped.
  if (srcpad == nullptr) {
    gst_event_unref(event);
    return TRUE;
  }
  return gst_pad_push_event(srcpad, event);
}

bool handle_seek(GstElement* element, GstEvent* event) {
  DemuxState* s = state_of(element);
  GstPad* sinkpad = GST_LUMO_CAF_DEMUX(element)->sinkpad;
  gdouble rate = 1.0;
  GstFormat format = GST_FORMAT_UNDEFINED;
  GstSeekFlags flags = GST_SEEK_FLAG_NONE;
  GstSeekType start_type = GST_SEEK_TYPE_NONE;
  GstSeekType stop_type = GST_SEEK_TYPE_NONE;
  gint64 start = 0;
  gint64 stop = 0;
  gst_event_parse_seek(event, &rate, &format, &flags, &start_type, &start, &stop_type, &stop);
  if (format != GST_FORMAT_TIME || rate <= 0.0 || !s->indexed) {
    GST_DEBUG_OBJECT(element, "refusing a seek: %s",
                     !s->indexed ? "no index yet" : "only forward time seeks");
    return false;
  }
  const guint32 seqnum = gst_event_get_seqnum(event);
  if (!s->pull) {
    // The seek is worked out on a copy, so a refused one leaves the running segment as it was.
    GstSegment segment = s->segment;
    gboolean update = FALSE;
    if (!gst_segment_do_seek(&segment, rate, format, flags, start_type, static_cast<guint64>(start),
                             stop_type, static_cast<guint64>(stop), &update)) {
      return false;
    }
    const size_t k = packet_for_time(s->track, segment.start);
    if (k >= s->track.packets.size()) return false;
    return seek_upstream(element, sinkpad, segment, k, s->track.packets[k].offset, flags, seqnum);
  }
  const bool flush = (flags & GST_SEEK_FLAG_FLUSH) != 0;
  GstPad* srcpad = src_pad_of(element);
  // Flushing makes a push that is blocked downstream return, and the task then pauses itself.
  // Without a flush, pausing lets the current packet finish. Either way the stream lock below can
  // be obtained.
  if (flush) {
    GstEvent* start_flush = gst_event_new_flush_start();
    gst_event_set_seqnum(start_flush, seqnum);
    gst_pad_push_event(srcpad, start_flush);
  } else {
    gst_pad_pause_task(sinkpad);
  }
  // Once this is held, pull_loop is not running, and the state may be changed without another
  // lock.
  GST_PAD_STREAM_LOCK(sinkpad);
  GstSegment segment = s->segment;
  gboolean update = FALSE;
  const bool done =
      gst_segment_do_seek(&segment, rate, format, flags, start_type, static_cast<guint64>(start),
                          stop_type, static_cast<guint64>(stop), &update);
  // Sent for a refused seek too, as downstream would otherwise stay flushing and take no more
  // data.
  if (flush) {
    GstEvent* stop_flush = gst_event_new_flush_stop(TRUE);
    gst_event_set_seqnum(stop_flush, seqnum);
    gst_pad_push_event(srcpad, stop_flush);
  }
  if (done) {
    s->segment = segment;
    s->next_packet = packet_for_time(s->track, segment.start);
    s->seqnum = seqnum;
    s->need_segment = true;
    s->discont = true;
    s->eos_sent = false;
  }
  // Restarts the task even when the seek was refused, because the flush or the pause above has
  // stopped it.
  gst_pad_start_task(sinkpad, reinterpret_cast<GstTaskFunction>(pull_loop), sinkpad, nullptr);
  GST_PAD_STREAM_UNLOCK(sinkpad);
  return done;
}

gboolean src_event(GstPad* pad, GstObject* parent, GstEvent* event) {
  // A time seek means nothing to a byte source, so it is answered here and not passed upstream.
  // The handler owns the event, hence the unref.
  if (GST_EVENT_TYPE(event) == GST_EVENT_SEEK) {
    const bool done = handle_seek(GST_ELEMENT(parent), event);
    gst_event_unref(event);
    return done;
  }
  return gst_pad_event_default(pad, parent, event);
}

gboolean src_query(GstPad* pad, GstObject* parent, GstQuery* query) {
  GstElement* element = GST_ELEMENT(parent);
  DemuxState* s = state_of(element);
  switch (GST_QUERY_TYPE(query)) {
    case GST_QUERY_DURATION: {
      GstFormat format = GST_FORMAT_UNDEFINED;
      gst_query_parse_duration(query, &format, nullptr);
      if (format != GST_FORMAT_TIME || !s->indexed) return FALSE;
      gst_query_set_duration(query, GST_FORMAT_TIME, static_cast<gint64>(track_duration(s->track)));
      return TRUE;
    }
    case GST_QUERY_SEEKING: {
      GstFormat format = GST_FORMAT_UNDEFINED;
      gst_query_parse_seeking(query, &format, nullptr, nullptr, nullptr);
      if (format != GST_FORMAT_TIME) return FALSE;
      gboolean seekable = s->pull && s->indexed;
      // In push mode a seek here becomes a byte seek upstream, so the answer is whatever upstream
      // says about bytes; if it does not answer, the stream is not seekable.
      if (!s->pull && s->indexed) {
        GstQuery* bytes = gst_query_new_seeking(GST_FORMAT_BYTES);
        GstPad* sinkpad = GST_LUMO_CAF_DEMUX(element)->sinkpad;
        if (gst_pad_peer_query(sinkpad, bytes)) {
          gst_query_parse_seeking(bytes, nullptr, &seekable, nullptr, nullptr);
        }
        gst_query_unref(bytes);
      }
      gst_query_set_seeking(query, GST_FORMAT_TIME, seekable, 0,
                            static_cast<gint64>(track_duration(s->track)));
      return TRUE;
    }
    default:
      return gst_pad_query_default(pad, parent, query);
  }
}

gboolean sink_activate(GstPad* pad, GstObject* parent) {
  (void)parent;
  GstQuery* query = gst_query_new_scheduling();
  // Pull mode needs random access, as indexing skips chunks and may return to audio data that lies
  // before the packet table. Any other upstream is read in push mode.
  const bool pull =
      gst_pad_peer_query(pad, query) && gst_query_has_scheduling_mode_with_flags(
                                            query, GST_PAD_MODE_PULL, GST_SCHEDULING_FLAG_SEEKABLE);
  gst_query_unref(query);
  return gst_pad_activate_mode(pad, pull ? GST_PAD_MODE_PULL : GST_PAD_MODE_PUSH, TRUE);
}

gboolean sink_activate_mode(GstPad* pad, GstObject* parent, GstPadMode mode, gboolean active) {
  DemuxState* s = state_of(parent);
  if (mode == GST_PAD_MODE_PUSH) {
    s->pull = false;
    return TRUE;
  }
  if (mode != GST_PAD_MODE_PULL) return FALSE;
  if (active) {
    s->pull = true;
    return gst_pad_start_task(pad, reinterpret_cast<GstTaskFunction>(pull_loop), pad, nullptr);
  }
  // Waits for a running pull_loop to return, so the state is not in use when reset follows.
  return gst_pad_stop_task(pad);
}

void reset(GstElement* element) {
  DemuxState* s = state_of(element);
  GstLumoCafDemux* demux = GST_LUMO_CAF_DEMUX(element);
  if (demux->srcpad != nullptr) {
    gst_element_remove_pad(element, demux->srcpad);
    demux->srcpad = nullptr;
  }
  // The tag list and the adapter are plain pointers that the assignment below would lose: the list
  // is freed if it was never sent, and the adapter is emptied and put back.
  if (s->tags != nullptr) gst_tag_list_unref(s->tags);
  GstAdapter* adapter = s->adapter;
  gst_adapter_clear(adapter);
  *s = DemuxState();
  s->adapter = adapter;
  s->builder = std::make_unique<lumo_gst::CafIndexBuilder>(UINT64_MAX);
  gst_segment_init(&s->segment, GST_FORMAT_TIME);
}

}  // namespace

G_DEFINE_TYPE(GstLumoCafDemux, gst_lumo_caf_demux, GST_TYPE_ELEMENT)
GST_ELEMENT_REGISTER_DEFINE(lumocafdemux, "lumocafdemux", GST_RANK_PRIMARY, GST_TYPE_LUMO_CAF_DEMUX)

namespace {

DemuxState* state_of(gpointer element) {
  return static_cast<DemuxState*>(GST_LUMO_CAF_DEMUX(element)->state);
}

GstPad* src_pad_of(gpointer element) {
  return GST_LUMO_CAF_DEMUX(element)->srcpad;
}

GstStateChangeReturn change_state(GstElement* element, GstStateChange transition) {
  // Before the parent call, which activates the pads and so sets pull and may start the task;
  // resetting after it would wipe what they had set.
  if (transition == GST_STATE_CHANGE_READY_TO_PAUSED) reset(element);
  const GstStateChangeReturn ret =
      GST_ELEMENT_CLASS(gst_lumo_caf_demux_parent_class)->change_state(element, transition);
  // After the parent call, which has deactivated the pads and stopped the streaming thread that
  // uses this state.
  if (transition == GST_STATE_CHANGE_PAUSED_TO_READY) reset(element);
  return ret;
}

void finalize(GObject* object) {
  DemuxState* s = state_of(object);
  if (s->tags != nullptr) gst_tag_list_unref(s->tags);
  // DemuxState has no destructor of its own for the adapter, so its reference is dropped before
  // the state is deleted.
  g_object_unref(s->adapter);
  delete s;
  G_OBJECT_CLASS(gst_lumo_caf_demux_parent_class)->finalize(object);
}

}  // namespace

static void gst_lumo_caf_demux_class_init(GstLumoCafDemuxClass* klass) {
  GST_DEBUG_CATEGORY_INIT(lumo_caf_demux_debug, "lumocafdemux", 0, "CAF demuxer for ALAC");
  GObjectClass* object_class = G_OBJECT_CLASS(klass);
  GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
  object_class->finalize = finalize;
  element_class->change_state = GST_DEBUG_FUNCPTR(change_state);
  gst_element_class_add_static_pad_template(element_class, &sink_template);
  gst_element_class_add_static_pad_template(element_class, &src_template);
  gst_element_class_set_static_metadata(element_class, "CAF demuxer (ALAC)", "Codec/Demuxer",
                                        "Demuxes CAF files holding an ALAC track",
                                        "alac_dec_lumo_v2 developers");
}

static void gst_lumo_caf_demux_init(GstLumoCafDemux* demux) {
  auto* s = new DemuxState();
  s->adapter = gst_adapter_new();
  // Push mode works without knowing the file size, so the builder gets UINT64_MAX and learns of
  // the end from the EOS event.
  s->builder = std::make_unique<lumo_gst::CafIndexBuilder>(UINT64_MAX);
  gst_segment_init(&s->segment, GST_FORMAT_TIME);
  demux->state = s;
  // Stays null until expose_track; the event and EOS code takes null to mean that no track is
  // known yet.
  demux->srcpad = nullptr;
  demux->sinkpad = gst_pad_new_from_static_template(&sink_template, "sink");
  gst_pad_set_activate_function(demux->sinkpad, GST_DEBUG_FUNCPTR(sink_activate));
  gst_pad_set_activatemode_function(demux->sinkpad, GST_DEBUG_FUNCPTR(sink_activate_mode));
  gst_pad_set_chain_function(demux->sinkpad, GST_DEBUG_FUNCPTR(sink_chain));
  gst_pad_set_event_function(demux->sinkpad, GST_DEBUG_FUNCPTR(sink_event));
  gst_element_add_pad(GST_ELEMENT(demux), demux->sinkpad);
}

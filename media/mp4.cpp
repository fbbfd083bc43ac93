// MP4 (.m4a) files holding ALAC audio.
//
// Reading walks boxes generically (32-bit sizes, size 1 with a 64-bit size, size 0 running to
// the end of the enclosing box) and takes the first track whose handler is 'soun' and whose
// first sample entry is 'alac'. Every count in the sample tables is checked against the bytes
// of its box before anything is allocated, and every sample against the file.
// Writing lays out 'ftyp', then 'mdat' and 'moov' in either order, one track.
#include "mp4.h"

#include "byte_reader.h"
#include "byte_writer.h"
#include "channel_map.h"
#include "file_io.h"
#include "mp4_boxes.h"
#include "output_file.h"
#include "tags.h"
#include "track_checks.h"

namespace media {

namespace {

using namespace box;

constexpr uint32_t kFtyp = fourcc("ftyp");
constexpr uint32_t kMoov = fourcc("moov");
constexpr uint32_t kMvhd = fourcc("mvhd");
constexpr uint32_t kTrak = fourcc("trak");
constexpr uint32_t kTkhd = fourcc("tkhd");
constexpr uint32_t kMdia = fourcc("mdia");
constexpr uint32_t kMdhd = fourcc("mdhd");
constexpr uint32_t kMinf = fourcc("minf");
constexpr uint32_t kSmhd = fourcc("smhd");
constexpr uint32_t kDinf = fourcc("dinf");
constexpr uint32_t kDref = fourcc("dref");
constexpr uint32_t kUrl = fourcc("url ");
constexpr uint32_t kStbl = fourcc("stbl");
constexpr uint32_t kStsd = fourcc("stsd");
constexpr uint32_t kStts = fourcc("stts");
constexpr uint32_t kStsc = fourcc("stsc");
constexpr uint32_t kStsz = fourcc("stsz");
constexpr uint32_t kStco = fourcc("stco");
constexpr uint32_t kCo64 = fourcc("co64");
constexpr uint32_t kMdat = fourcc("mdat");
constexpr uint32_t kSoun = fourcc("soun");
constexpr uint32_t kAlac = fourcc("alac");
constexpr uint32_t kChan = fourcc("chan");
constexpr uint32_t kM4a = fourcc("M4A ");
constexpr uint32_t kMp42 = fourcc("mp42");
constexpr uint32_t kIsom = fourcc("isom");

// Audio sample entry after its box header: 6 reserved, data reference index, 8 bytes of
// version/revision/vendor, channels, sample size, 4 zero, 16.16 sample rate.
constexpr uint32_t kAudioEntryBytes = 28;
constexpr uint32_t kAudioEntryVersionOffset = 8;
constexpr uint32_t kAudioEntryChannelsOffset = 16;  // then the sample size
// A box the index reader keeps whole, read from an input of unknown size: room for the tables of
// kMaxUnsizedPackets packets several times over. From a file the file's size bounds it.
constexpr uint64_t kMaxUnsizedBoxBytes = uint64_t{1} << 24;
constexpr uint32_t kAudioEntryV1ExtraBytes = 16;  // older sound descriptions, version 1
constexpr uint32_t kAudioEntryV2ExtraBytes = 36;  // and version 2
constexpr uint32_t kSttsEntryBytes = 8;
constexpr uint32_t kStscEntryBytes = 12;
// The upper 16 bits of a 16.16 value hold the whole part, hence 65535. 48000 fits, 96000 does not.
constexpr uint32_t kMaxFixedRate = 0xFFFF;      // largest rate the 16.16 field can carry
constexpr uint16_t kLanguageUnd = 0x55C4;       // packed ISO-639 "und"
constexpr uint32_t kFixedOne = 0x00010000;      // 1.0 in 16.16
constexpr uint32_t kMatrixW = 0x40000000;       // 1.0 in 2.30
constexpr uint32_t kTrackEnabledInMovie = 0x7;  // tkhd flags: enabled, in movie, in preview

// Gives callers one statement to report and return false; a null error just drops the text.
bool fail(const std::string& problem, std::string* error) {
  if (error) *error = problem;
  return false;
}

// Finds the first child of the given type; *found tells whether there was one.
bool find_child(ByteReader parent, uint32_t type, Box* child, bool* found, std::string* error) {
  *found = false;
  // parent is a copy, so each search starts at the caller's position and children may come in any
  // order. A missing child is not an error here: the call returns true with *found false, while
  // false means a malformed box was met on the way.
  while (parent.remaining() > 0) {
    Box box;
    if (!next_box(&parent, &box, error)) return false;
    if (box.type == type) {
      *child = box;
      *found = true;
      return true;
    }
  }
  return true;
}

// find_child for boxes that must be there: absence becomes an error too. parent_type serves only
// the message.
bool require_child(ByteReader parent, uint32_t type, uint32_t parent_type, Box* child,
                   std::string* error) {
  bool found = false;
  if (!find_child(parent, type, child, &found, error)) return false;
  if (!found)
    return fail("box " + fourcc_text(parent_type) + " has no " + fourcc_text(type), error);
  return true;
}

// Skips version and flags of a full box; false when the box is too short.
bool full_box(ByteReader* r, uint32_t type, uint64_t body_bytes, std::string* error) {
  // body_bytes is the fixed part the caller will read next, so one test covers both and the reads
  // after it need no check of their own.
  if (!r->has(kFullBoxBytes + body_bytes))
    return fail("box " + fourcc_text(type) + " is too short", error);
  r->skip(kFullBoxBytes);
  return true;
}

// What the reader keeps of one track's sample tables.
struct TrackTables {
  // Filled in a fixed order: parse_stsz sets sizes first, parse_stts then makes frames equally
  // long, and place_samples walks both with one index over chunk_offsets.
  StreamConfig config{};
  std::vector<uint32_t> sizes;
  std::vector<uint32_t> frames;
  std::vector<uint64_t> chunk_offsets;
};

bool parse_alac_entry(ByteReader entry, StreamConfig* config, ChannelLayout* layout,
                      std::string* error) {
  if (!entry.has(kAudioEntryBytes)) return fail("'alac' sample entry is too short", error);
  ByteReader fixed(entry.cursor(), kAudioEntryBytes);
  fixed.skip(kAudioEntryVersionOffset);
  const uint16_t version = fixed.be16();
  fixed.skip(kAudioEntryChannelsOffset - kAudioEntryVersionOffset - 2);
  const uint32_t entry_channels = fixed.be16();
  const uint32_t entry_bits = fixed.be16();
  uint64_t fields = kAudioEntryBytes;
  if (version == 1) fields += kAudioEntryV1ExtraBytes;
  if (version == 2) fields += kAudioEntryV2ExtraBytes;
  if (!entry.has(fields)) return fail("'alac' sample entry is too short", error);
  entry.skip(fields);
  Box cookie;
  if (!require_child(entry, kAlac, kAlac, &cookie, error)) return false;
  if (!full_box(&cookie.body, kAlac, kAlacCookieBytes, error)) return false;
  *config = read_alac_cookie(cookie.body.cursor());
  if (!check_config(*config, error)) return false;
  Box chan;
  bool found = false;
  if (!find_child(entry, kChan, &chan, &found, error)) return false;
  if (found) {
    if (!full_box(&chan.body, kChan, kChannelLayoutBytes, error)) return false;
    if (!parse_channel_layout(chan.body, layout, error)) return false;
  }
  // Version 2 descriptions carry fixed placeholders here and the real values further on.
  if (version != 2 &&
      (entry_channels != config->channel_count || entry_bits != config->sample_bits)) {
    return fail("the sample entry gives " + std::to_string(entry_channels) + " channels of " +
                    std::to_string(entry_bits) + " bits but the stream configuration " +
                    std::to_string(config->channel_count) + " of " +
                    std::to_string(config->sample_bits),
                error);
  }
  return true;
}

// What the duration table adds up to, summed without expanding it.
struct SttsTotals {
  uint64_t samples = 0;
  uint64_t duration = 0;
};

// Reads the duration table's header and entry count, which its bytes must hold.
bool open_stts(ByteReader* r, uint32_t* entries, std::string* error) {
  if (!full_box(r, kStts, 4, error)) return false;
  *entries = r->be32();
  if (!r->has(uint64_t{*entries} * kSttsEntryBytes)) {
    return fail("stts claims " + std::to_string(*entries) + " entries but holds " +
                    std::to_string(r->remaining() / kSttsEntryBytes),
                error);
  }
  return true;
}

bool sum_stts(ByteReader r, SttsTotals* totals, std::string* error) {
  uint32_t entries = 0;
  if (!open_stts(&r, &entries, error)) return false;
  for (uint32_t i = 0; i < entries; ++i) {
    const uint64_t run = r.be32();
    const uint64_t delta = r.be32();
    totals->samples += run;  // 2^32 entries of 2^32 x 2^32 at most: no wrap
    totals->duration += run * delta;
  }
  return true;
}

// Sample sizes; the count is bounded by the table's bytes or, for one size for all, by the
// file, since samples do not overlap. Before anything is allocated it must also be the count
// the duration table covers, and no more than the media's duration in frames, since every
// sample carries at least one frame.
bool parse_stsz(ByteReader r, uint64_t file_size, const SttsTotals& stts, uint64_t media_duration,
                TrackTables* t, std::string* error) {
  if (!full_box(&r, kStsz, 8, error)) return false;
  const uint32_t uniform = r.be32();
  const uint32_t count = r.be32();
  if (count != stts.samples) {
    return fail("stsz gives " + std::to_string(count) + " samples but stts covers " +
                    std::to_string(stts.samples),
                error);
  }
  if (media_duration != 0 && count > media_duration) {
    return fail("stsz gives " + std::to_string(count) + " samples, more than the " +
                    std::to_string(media_duration) + " frames of the media's duration",
                error);
  }
  if (uniform != 0) {
    const uint64_t most = file_size != 0 ? file_size / uniform : kMaxUnsizedPackets;
    if (count > most) {
      return fail("stsz gives " + std::to_string(count) + " samples of " + std::to_string(uniform) +
                      " bytes, more than the file holds",
                  error);
    }
    t->sizes.assign(count, uniform);
    return true;
  }
  if (!r.has(uint64_t{count} * 4)) {
    return fail("stsz claims " + std::to_string(count) + " samples but holds sizes for " +
                    std::to_string(r.remaining() / 4),
                error);
  }
  t->sizes.resize(count);
  for (uint32_t& size : t->sizes) size = r.be32();
  return true;
}

// Sample durations, run-length coded; they must cover exactly the stsz samples.
bool parse_stts(ByteReader r, TrackTables* t, std::string* error) {
  uint32_t entries = 0;
  if (!open_stts(&r, &entries, error)) return false;
  const uint64_t samples = t->sizes.size();
  t->frames.reserve(t->sizes.size());
  for (uint32_t i = 0; i < entries; ++i) {
    const uint32_t run = r.be32();
    const uint32_t delta = r.be32();
    if (run > samples - t->frames.size()) {
      return fail("stts covers more samples than stsz's " + std::to_string(samples), error);
    }
    t->frames.insert(t->frames.end(), run, delta);
  }
  if (t->frames.size() != samples) {
    return fail("stts covers " + std::to_string(t->frames.size()) + " samples but stsz " +
                    std::to_string(samples),
                error);
  }
  return true;
}

// Handles both tables: 'stco' with 4-byte offsets and 'co64' with 8-byte ones. The offsets are
// absolute positions in the file and are widened to 64 bits either way.
bool parse_chunk_offsets(ByteReader r, bool wide, TrackTables* t, std::string* error) {
  const uint32_t type = wide ? kCo64 : kStco;
  if (!full_box(&r, type, 4, error)) return false;
  const uint32_t count = r.be32();
  const uint64_t entry_bytes = wide ? 8 : 4;
  if (!r.has(count * entry_bytes)) {
    return fail(fourcc_text(type) + " claims " + std::to_string(count) + " chunks but holds " +
                    std::to_string(r.remaining() / entry_bytes),
                error);
  }
  t->chunk_offsets.resize(count);
  for (uint64_t& offset : t->chunk_offsets) offset = wide ? r.be64() : r.be32();
  return true;
}

// Places the samples into chunks by the sample-to-chunk runs: the packets of the track, at
// their offsets in the file.
bool place_samples(ByteReader r, const TrackTables& t, AlacTrack* out, std::string* error) {
  if (!full_box(&r, kStsc, 4, error)) return false;
  const uint32_t entries = r.be32();
  if (!r.has(uint64_t{entries} * kStscEntryBytes)) {
    return fail("stsc claims " + std::to_string(entries) + " entries but holds " +
                    std::to_string(r.remaining() / kStscEntryBytes),
                error);
  }
  const size_t samples = t.sizes.size();
  const uint64_t chunks = t.chunk_offsets.size();
  out->data.clear();
  // Sized up front and filled by index below. The counts are checked on the way and at the end, so
  // success means that each slot was set.
  out->packets.resize(samples);

  size_t sample = 0;
  uint64_t first = 0;  // 1-based first chunk of the current run
  uint32_t per_chunk = 0;
  // A run ends where the next entry starts, so each turn reads entry e and then places the run
  // before it. The extra turn at e == entries uses chunks + 1 as the end and places the last run.
  // With 3 chunks, entries (1, 4 samples) and (3, 2 samples) give chunks 1 and 2 four samples each
  // and chunk 3 two.
  for (uint32_t e = 0; e <= entries; ++e) {
    uint64_t next_first = chunks + 1;
    uint32_t next_per_chunk = 0;
    if (e < entries) {
      next_first = r.be32();
      next_per_chunk = r.be32();
      r.be32();  // sample description index: one entry is read
      // First chunks must rise strictly, start at 1 and stay within the table. This keeps chunk -
      // 1 a valid index below and lets no chunk be placed twice or left out.
      if (next_first <= first || next_first > chunks || (e == 0 && next_first != 1)) {
        return fail("stsc entry " + std::to_string(e) + " starts at chunk " +
                        std::to_string(next_first) + ", out of order or past the " +
                        std::to_string(chunks) + " chunks",
                    error);
      }
    }
    // On the first turn no run has been read yet and first is still 0, so e > 0 keeps chunk - 1
    // from wrapping.
    for (uint64_t chunk = first; e > 0 && chunk < next_first; ++chunk) {
      uint64_t at = t.chunk_offsets[static_cast<size_t>(chunk - 1)];
      // Tested per chunk, before the inner loop indexes sizes, frames and packets. sample never
      // exceeds samples, so the difference cannot wrap.
      if (per_chunk > samples - sample) {
        return fail("stsc places more samples than stsz's " + std::to_string(samples), error);
      }
      for (uint32_t k = 0; k < per_chunk; ++k, ++sample) {
        const uint32_t size = t.sizes[sample];
        // Guards the sum at + size. Later code, such as the order check for pipes in open_mp4,
        // adds the two again without testing.
        if (at > UINT64_MAX - size) {
          return fail("sample " + std::to_string(sample) + " at byte " + std::to_string(at) +
                          " runs past the end of any file",
                      error);
        }
        out->packets[sample] = PacketRecord{at, size, t.frames[sample]};
        at += size;
      }
    }
    first = next_first;
    per_chunk = next_per_chunk;
  }
  // Also catches a table with no entries while 'stsz' lists samples, since nothing is placed then.
  if (sample != samples) {
    return fail("stsc places " + std::to_string(sample) + " samples but stsz holds " +
                    std::to_string(samples),
                error);
  }
  return true;
}

// Reads one 'trak'; *is_alac tells whether it was an ALAC audio track (then *out holds it).
bool parse_trak(ByteReader trak, uint64_t file_size, bool* is_alac, AlacTrack* out,
                std::string* error) {
  *is_alac = false;
  Box mdia, hdlr, mdhd, minf, stbl, box;
  if (!require_child(trak, kMdia, kTrak, &mdia, error)) return false;
  if (!require_child(mdia.body, kHdlr, kMdia, &hdlr, error)) return false;
  if (!full_box(&hdlr.body, kHdlr, 8, error)) return false;
  hdlr.body.be32();  // pre-defined
  if (hdlr.body.be32() != kSoun) return true;
  if (!require_child(mdia.body, kMinf, kMdia, &minf, error)) return false;
  if (!require_child(minf.body, kStbl, kMinf, &stbl, error)) return false;
  if (!require_child(stbl.body, kStsd, kStbl, &box, error)) return false;
  ByteReader stsd = box.body;
  if (!full_box(&stsd, kStsd, 4, error)) return false;
  if (stsd.be32() == 0) return true;  // no sample entry
  Box entry;
  if (!next_box(&stsd, &entry, error)) return false;
  if (entry.type != kAlac) return true;
  *is_alac = true;

  TrackTables t;
  ChannelLayout layout;
  if (!parse_alac_entry(entry.body, &t.config, &layout, error)) return false;
  if (!require_child(mdia.body, kMdhd, kMdia, &mdhd, error)) return false;
  if (!full_box(&mdhd.body, kMdhd, 0, error)) return false;
  const uint8_t mdhd_version = mdhd.body.data()[0];
  mdhd.body.skip(mdhd_version == 1 ? 16 : 8);  // creation and modification times
  const uint32_t timescale = mdhd.body.be32();
  uint64_t duration = mdhd_version == 1 ? mdhd.body.be64() : mdhd.body.be32();
  if (mdhd.body.failed()) return fail("box 'mdhd' is too short", error);
  // All ones: a duration the writer did not know.
  const uint64_t unknown = mdhd_version == 1 ? UINT64_MAX : UINT32_MAX;
  if (duration == unknown) duration = 0;
  // Durations count frames only when the media clock runs at the sample rate.
  if (timescale != t.config.sampling_rate) {
    return fail("media timescale " + std::to_string(timescale) + " differs from the sample rate " +
                    std::to_string(t.config.sampling_rate),
                error);
  }
  if (!require_child(stbl.body, kStts, kStbl, &box, error)) return false;
  const ByteReader stts = box.body;
  SttsTotals totals;
  if (!sum_stts(stts, &totals, error)) return false;
  if (!require_child(stbl.body, kStsz, kStbl, &box, error)) return false;
  if (!parse_stsz(box.body, file_size, totals, duration, &t, error)) return false;
  if (!parse_stts(stts, &t, error)) return false;
  bool found = false;
  if (!find_child(stbl.body, kStco, &box, &found, error)) return false;
  if (found) {
    if (!parse_chunk_offsets(box.body, false, &t, error)) return false;
  } else {
    if (!require_child(stbl.body, kCo64, kStbl, &box, error)) return false;
    if (!parse_chunk_offsets(box.body, true, &t, error)) return false;
  }
  if (!require_child(stbl.body, kStsc, kStbl, &box, error)) return false;
  out->config = t.config;
  if (!place_samples(box.body, t, out, error)) return false;
  out->valid_frames = 0;
  for (const PacketRecord& p : out->packets) out->valid_frames += p.frames;
  out->priming_frames = 0;
  out->remainder_frames = 0;
  out->info.layout = layout;
  return check_track(*out, error);
}

// --- writing ---

void write_matrix(ByteWriter* w) {
  // The identity matrix. Its last element is in 2.30 format, unlike the others, so 1.0 has another
  // bit pattern there.
  const uint32_t m[9] = {kFixedOne, 0, 0, 0, kFixedOne, 0, 0, 0, kMatrixW};
  for (uint32_t v : m) w->be32(v);
}

// Creation and modification times (0), timescale and duration: 32-bit fields in version 0,
// 64-bit in version 1.
void write_times(ByteWriter* w, bool wide, uint64_t duration, uint32_t timescale) {
  if (wide) {
    w->be64(0);
    w->be64(0);
    w->be32(timescale);
    w->be64(duration);
  } else {
    w->be32(0);
    w->be32(0);
    w->be32(timescale);
    w->be32(static_cast<uint32_t>(duration));
  }
}

// Shared by the 'stsc' and 'stco' or 'co64' tables, which must agree. Offsets are relative because
// chunks are planned before the place of the data is known; write_moov adds data_start.
struct Chunking {
  std::vector<uint64_t> offsets;  // relative to the first packet byte
  uint32_t per_chunk = 0;
  uint32_t last_chunk = 0;  // packets in the last chunk
};

// Cuts the packets into chunks of packets_per_chunk; 0, or more than there are, puts all of them
// in one chunk. An empty track gets no chunks, and returning early keeps per_chunk = 0 out of the
// modulo below.
Chunking plan_chunks(const AlacTrack& track, uint32_t packets_per_chunk) {
  Chunking c;
  const size_t packets = track.packets.size();
  if (packets == 0) return c;
  c.per_chunk = packets_per_chunk == 0 || packets_per_chunk > packets
                    ? static_cast<uint32_t>(packets)
                    : packets_per_chunk;
  uint64_t at = 0;
  for (size_t i = 0; i < packets; ++i) {
    if (i % c.per_chunk == 0) c.offsets.push_back(at);
    at += track.packets[i].size;
  }
  // The last chunk takes what is left: 10 packets at 4 per chunk start chunks at packets 0, 4 and
  // 8, leaving 10 - 2 x 4 = 2.
  c.last_chunk = static_cast<uint32_t>(packets - (c.offsets.size() - 1) * c.per_chunk);
  return c;
}

void write_moov(const AlacTrack& track, const Chunking& chunks, uint64_t data_start, bool co64,
                ByteWriter* w) {
  const StreamConfig& c = track.config;
  uint64_t duration = 0;
  for (const PacketRecord& p : track.packets) duration += p.frames;
  const bool wide = duration > UINT32_MAX;
  const uint32_t version = wide ? 1 : 0;

  const size_t moov = open_box(w, kMoov);
  size_t box = open_full_box(w, kMvhd, version, 0);
  write_times(w, wide, duration, c.sampling_rate);
  w->be32(kFixedOne);  // rate
  w->be16(0x0100);     // volume 1.0
  w->zeros(10);
  write_matrix(w);
  w->zeros(24);  // pre-defined
  w->be32(2);    // next track id
  close_box(w, box);

  const size_t trak = open_box(w, kTrak);
  box = open_full_box(w, kTkhd, version, kTrackEnabledInMovie);
  if (wide) {
    w->be64(0);
    w->be64(0);
  } else {
    w->be32(0);
    w->be32(0);
  }
  w->be32(1);  // track id
  w->be32(0);
  if (wide) {
    w->be64(duration);
  } else {
    w->be32(static_cast<uint32_t>(duration));
  }
  w->zeros(8);
  w->be16(0);       // layer
  w->be16(0);       // alternate group
  w->be16(0x0100);  // volume
  w->be16(0);
  write_matrix(w);
  w->be32(0);  // width
  w->be32(0);  // height
  close_box(w, box);

  const size_t mdia = open_box(w, kMdia);
  box = open_full_box(w, kMdhd, version, 0);
  write_times(w, wide, duration, c.sampling_rate);
  w->be16(kLanguageUnd);
  w->be16(0);
  close_box(w, box);
  box = open_full_box(w, kHdlr, 0, 0);
  w->be32(0);
  w->be32(kSoun);
  w->zeros(12);
  static const char kName[] = "SoundHandler";
  w->bytes(reinterpret_cast<const uint8_t*>(kName), sizeof(kName));
  close_box(w, box);

  const size_t minf = open_box(w, kMinf);
  box = open_full_box(w, kSmhd, 0, 0);
  w->be32(0);  // balance, reserved
  close_box(w, box);
  const size_t dinf = open_box(w, kDinf);
  box = open_full_box(w, kDref, 0, 0);
  w->be32(1);
  close_box(w, open_full_box(w, kUrl, 0, 1));  // flag 1: data in this file
  close_box(w, box);
  close_box(w, dinf);

  const size_t stbl = open_box(w, kStbl);
  box = open_full_box(w, kStsd, 0, 0);
  w->be32(1);
  const size_t entry = open_box(w, kAlac);
  w->zeros(6);
  w->be16(1);  // data reference index
  w->zeros(8);
  w->be16(c.channel_count);
  w->be16(c.sample_bits);
  w->be32(0);
  // The 16.16 field cannot hold rates above 65535; the configuration and mdhd carry the rate.
  w->be32(c.sampling_rate <= kMaxFixedRate ? c.sampling_rate << 16 : 0);
  const size_t cookie_box = open_full_box(w, kAlac, 0, 0);
  uint8_t cookie[kAlacCookieBytes];
  write_alac_cookie(c, cookie);
  w->bytes(cookie, kAlacCookieBytes);
  close_box(w, cookie_box);
  if (track.info.layout.present) {
    const size_t chan = open_full_box(w, kChan, 0, 0);
    std::vector<uint8_t> body;
    write_channel_layout(track.info.layout, &body);
    w->bytes(body.data(), body.size());
    close_box(w, chan);
  }
  close_box(w, entry);
  close_box(w, box);

  box = open_full_box(w, kStts, 0, 0);
  const size_t stts_count = w->pos();
  w->be32(0);
  uint32_t runs = 0;
  const std::vector<PacketRecord>& packets = track.packets;
  for (size_t i = 0; i < packets.size();) {
    size_t j = i;
    while (j < packets.size() && packets[j].frames == packets[i].frames) ++j;
    w->be32(static_cast<uint32_t>(j - i));
    w->be32(packets[i].frames);
    ++runs;
    i = j;
  }
  w->patch_be32(stts_count, runs);
  close_box(w, box);

  box = open_full_box(w, kStsc, 0, 0);
  const bool short_last = chunks.offsets.size() > 1 && chunks.last_chunk != chunks.per_chunk;
  w->be32(chunks.offsets.empty() ? 0 : short_last ? 2 : 1);
  if (!chunks.offsets.empty()) {
    w->be32(1);
    w->be32(chunks.per_chunk);
    w->be32(1);
  }
  if (short_last) {
    w->be32(static_cast<uint32_t>(chunks.offsets.size()));
    w->be32(chunks.last_chunk);
    w->be32(1);
  }
  close_box(w, box);

  box = open_full_box(w, kStsz, 0, 0);
  bool uniform = !packets.empty();
  for (const PacketRecord& p : packets)
    uniform = uniform && p.size == packets[0].size && p.size != 0;
  w->be32(uniform ? packets[0].size : 0);
  w->be32(static_cast<uint32_t>(packets.size()));
  if (!uniform) {
    for (const PacketRecord& p : packets) w->be32(p.size);
  }
  close_box(w, box);

  box = open_full_box(w, co64 ? kCo64 : kStco, 0, 0);
  w->be32(static_cast<uint32_t>(chunks.offsets.size()));
  for (uint64_t offset : chunks.offsets) {
    if (co64) {
      w->be64(data_start + offset);
    } else {
      w->be32(static_cast<uint32_t>(data_start + offset));
    }
  }
  close_box(w, box);

  close_box(w, stbl);
  close_box(w, minf);
  close_box(w, mdia);
  close_box(w, trak);
  const std::vector<uint8_t> udta = build_mp4_udta(track.info);
  w->bytes(udta.data(), udta.size());
  close_box(w, moov);
}

// The boxes of 'moov' that the track reader looks at, by container: a box of another kind is
// skipped (seeked over, or read and dropped on a pipe), never held, so a large 'free' box or
// cover art costs no memory. A container not listed here is kept whole.
struct KeptChildren {
  uint32_t container;
  uint32_t prefix_bytes;  // fields ahead of the children ('meta' is a full box)
  // 0 ends the list; an empty list keeps all but free space, each child whole: such children
  // (tag items) may bear any type, and one named like a container would otherwise be read by
  // that container's rule, which leads back here, nesting as deep as the file cares to.
  uint32_t kept[6];
};
constexpr KeptChildren kKeptChildren[] = {
    {kMoov, 0, {kTrak, kUdta}},
    {kTrak, 0, {kMdia}},
    {kMdia, 0, {kHdlr, kMdhd, kMinf}},
    {kMinf, 0, {kStbl}},
    {kStbl, 0, {kStsd, kStsz, kStts, kStsc, kStco, kCo64}},
    {kUdta, 0, {kMeta}},
    {kMeta, kFullBoxBytes, {kHdlr, kIlst}},
    {kIlst, 0, {}},
};

const KeptChildren* kept_children(uint32_t type) {
  for (const KeptChildren& k : kKeptChildren) {
    if (k.container == type) return &k;
  }
  return nullptr;
}

bool keeps(const KeptChildren& k, uint32_t type) {
  if (k.kept[0] == 0) return type != fourcc("free") && type != fourcc("skip");
  for (uint32_t kept : k.kept) {
    if (kept == 0) break;
    if (kept == type) return true;
  }
  return false;
}

constexpr uint64_t kToEndOfInput = UINT64_MAX;

void put_box_header(std::vector<uint8_t>* out, uint32_t type, uint64_t body_bytes) {
  ByteWriter w(out);
  if (body_bytes + kBoxHeaderBytes <= UINT32_MAX) {
    w.be32(static_cast<uint32_t>(body_bytes + kBoxHeaderBytes));
    w.be32(type);
  } else {
    w.be32(kLargeSizeMarker);
    w.be32(type);
    w.be64(body_bytes + kLargeBoxHeaderBytes);
  }
}

// A box header read from the input: its size field, type, size and header bytes.
struct BoxHead {
  uint32_t size_field;
  uint32_t type;
  uint64_t size;
  uint64_t header;
};

// Parses the kBoxHeaderBytes in head and reads the 64-bit size that follows where the size field
// is kLargeSizeMarker. A size field of kToEndMarker leaves size to the caller, which knows where
// the box's container ends; any other size must hold the header.
bool read_box_head(InputFile* in, const uint8_t* head, BoxHead* box, std::string* error) {
  ByteReader h(head, kBoxHeaderBytes);
  box->size_field = h.be32();
  box->type = h.be32();
  box->header = kBoxHeaderBytes;
  box->size = box->size_field;
  if (box->size_field == kLargeSizeMarker) {
    uint8_t large[8];
    size_t got = 0;
    if (!in->read(large, sizeof large, &got, error)) return false;
    if (got < sizeof large) {
      return fail("truncated 64-bit size of box " + fourcc_text(box->type), error);
    }
    box->size = ByteReader(large, sizeof large).be64();
    box->header = kLargeBoxHeaderBytes;
  }
  if (box->size_field != kToEndMarker && box->size < box->header) {
    return fail("box " + fourcc_text(box->type) + " has size " + std::to_string(box->size) +
                    ", smaller than its header",
                error);
  }
  return true;
}

// Reads the body of a box of `type`, body_bytes long (kToEndOfInput: up to the end of the
// input), into *out with only the children the track reader looks at, or all of it when whole.
bool read_kept_body(InputFile* in, uint32_t type, uint64_t body_bytes, bool whole,
                    std::vector<uint8_t>* out, std::string* error) {
  const KeptChildren* rule = whole ? nullptr : kept_children(type);
  const bool to_end = body_bytes == kToEndOfInput;
  const std::string runs_past =
      "box " + fourcc_text(type) + " of " + std::to_string(body_bytes) + " bytes runs past the end";
  if (rule == nullptr) {
    if (!in->size_known() && !to_end && body_bytes > kMaxUnsizedBoxBytes) {
      return fail("box " + fourcc_text(type) + " claims " + std::to_string(body_bytes) +
                      " bytes, more than an index of a stream from a pipe can take (" +
                      std::to_string(kMaxUnsizedBoxBytes) + ")",
                  error);
    }
    const uint64_t cap = to_end && !in->size_known() ? kMaxUnsizedBoxBytes + 1 : body_bytes;
    if (!in->read_growing(cap, out, error)) return false;
    if (to_end && out->size() > kMaxUnsizedBoxBytes) {
      return fail("box " + fourcc_text(type) + " runs to the end of the input, past " +
                      std::to_string(kMaxUnsizedBoxBytes) + " bytes",
                  error);
    }
    return to_end || out->size() == body_bytes || fail(runs_past, error);
  }
  uint64_t left = body_bytes;
  if (rule->prefix_bytes != 0) {
    if (!to_end && left < rule->prefix_bytes) return fail(runs_past, error);
    const size_t at = out->size();
    if (!in->read_growing(rule->prefix_bytes, out, error)) return false;
    if (out->size() - at != rule->prefix_bytes) return fail(runs_past, error);
    if (!to_end) left -= rule->prefix_bytes;
  }
  while (to_end || left > 0) {
    uint8_t head[kBoxHeaderBytes];
    size_t got = 0;
    if (!in->read(head, kBoxHeaderBytes, &got, error)) return false;
    if (got == 0 && to_end) break;
    if (got < kBoxHeaderBytes || (!to_end && left < kBoxHeaderBytes)) {
      return fail("truncated box header inside " + fourcc_text(type), error);
    }
    BoxHead box;
    if (!read_box_head(in, head, &box, error)) return false;
    const uint32_t child = box.type;
    const uint64_t header = box.header;
    uint64_t size = box.size;
    if (box.size_field == kToEndMarker) size = to_end ? kToEndOfInput : left;
    if (!to_end && size > left) {
      return fail("box " + fourcc_text(child) + " of " + std::to_string(size) +
                      " bytes runs past the end of its container",
                  error);
    }
    const uint64_t child_body = size == kToEndOfInput ? kToEndOfInput : size - header;
    if (keeps(*rule, child)) {
      std::vector<uint8_t> body;
      const bool child_whole = rule->kept[0] == 0;
      if (!read_kept_body(in, child, child_body, child_whole, &body, error)) return false;
      put_box_header(out, child, body.size());
      out->insert(out->end(), body.begin(), body.end());
    } else {
      uint64_t moved = 0;
      if (!in->skip(child_body, &moved, error)) return false;
      if (moved < child_body) {
        if (to_end && child_body == kToEndOfInput) break;
        return fail("box " + fourcc_text(child) + " of " + std::to_string(size) +
                        " bytes runs past the end of the file",
                    error);
      }
    }
    if (size == kToEndOfInput) break;
    if (!to_end) left -= size;
  }
  return true;
}

}  // namespace

bool open_mp4(InputFile* in, AlacTrack* out, std::string* error) {
  bool have_moov = false;
  bool at_packets = false;
  for (;;) {
    uint8_t head[kBoxHeaderBytes];
    size_t got = 0;
    if (!in->read(head, kBoxHeaderBytes, &got, error)) return false;
    if (got == 0) break;
    const uint64_t start = in->position() - got;
    if (got < kBoxHeaderBytes)
      return fail("truncated box header at byte " + std::to_string(start), error);
    BoxHead top;
    if (!read_box_head(in, head, &top, error)) return false;
    const uint32_t type = top.type;
    const uint64_t header = top.header;
    uint64_t size = top.size;
    const bool to_end = top.size_field == kToEndMarker;
    if (to_end) size = in->size_known() ? header + (in->size() - in->position()) : UINT64_MAX;
    const uint64_t body_bytes = to_end && !in->size_known() ? UINT64_MAX : size - header;
    if (type == kMoov && !have_moov) {
      std::vector<uint8_t> moov;
      if (!read_kept_body(in, kMoov, body_bytes, false, &moov, error)) return false;
      ByteReader tracks(moov.data(), moov.size());
      bool is_alac = false;
      TrackInfo found;
      while (tracks.remaining() > 0) {
        Box box;
        if (!next_box(&tracks, &box, error)) return false;
        // The movie's tags ('udta'), before or after its tracks.
        if (box.type == kUdta && !parse_mp4_udta(box.body, &found, error)) return false;
        if (box.type != kTrak || is_alac) continue;
        if (!parse_trak(box.body, in->size_known() ? in->size() : 0, &is_alac, out, error)) {
          return false;
        }
      }
      if (!is_alac) return fail("no ALAC audio track", error);
      out->info.tags = found.tags;
      out->info.md5 = found.md5;
      out->info.md5_wav_order = found.md5_wav_order;
      have_moov = true;
    } else if (type == kMdat && !in->seekable()) {
      if (!have_moov) {
        return fail(
            "the index ('moov') comes after the audio data ('mdat'), which a pipe cannot "
            "go back to; give the file's name instead",
            error);
      }
      at_packets = true;
      break;
    } else {
      uint64_t moved = 0;
      if (!in->skip(body_bytes, &moved, error)) return false;
      if (moved < body_bytes) break;
    }
  }
  if (!have_moov) return fail("no 'moov' box: not an MP4 file, or an incomplete one", error);
  if (!at_packets) return in->seek(0, error);
  // From a pipe the packets are read in file order.
  uint64_t next = in->position();
  for (size_t i = 0; i < out->packets.size(); ++i) {
    if (out->packets[i].offset < next) {
      return fail("packet " + std::to_string(i) +
                      " lies before the previous one, which a pipe cannot go back to",
                  error);
    }
    next = out->packets[i].offset + out->packets[i].size;
  }
  return true;
}

// Uses the same walk as streaming input, then hold_packets copies the packets out of the buffer
// and rewrites their offsets. The buffer is not needed by out afterwards.
bool parse_mp4(const uint8_t* data, size_t size, AlacTrack* out, std::string* error) {
  InputFile in;
  in.open_memory(data, size, "");
  return open_mp4(&in, out, error) && hold_packets(data, size, out, error);
}

bool read_mp4(const std::string& path, AlacTrack* out, std::string* error) {
  std::vector<uint8_t> bytes;
  if (!read_whole_file(path, &bytes, error)) return false;
  // Collected apart from error so that file_error can combine it with the path.
  std::string problem;
  if (!parse_mp4(bytes.data(), bytes.size(), out, &problem))
    return file_error(path, problem, error);
  return true;
}

namespace {

void write_ftyp(ByteWriter* w) {
  const size_t box = open_box(w, kFtyp);
  // The major brand, which is repeated in the list of compatible brands after the minor version.
  w->be32(kM4a);
  w->be32(0);  // minor version
  w->be32(kM4a);
  w->be32(kMp42);
  w->be32(kIsom);
  close_box(w, box);
}

bool check_for_mp4(const AlacTrack& track, std::string* error) {
  if (!check_track(track, error)) return false;
  // The sample tables have no place for priming frames; dropping them would change the track.
  if (track.priming_frames != 0) return fail("priming frames cannot be stored in MP4", error);
  if (track.packets.size() > UINT32_MAX) return fail("too many packets for MP4", error);
  return mp4_tags_ok(track.info.tags, error);
}

}  // namespace

namespace {

// The bytes before the packets (ftyp, moov when first, the mdat header) and after them (moov
// when last) of a file holding the indexed packets back to back.
void mp4_around_packets(const AlacTrack& track, const Mp4WriteOptions& options,
                        std::vector<uint8_t>* head, std::vector<uint8_t>* tail) {
  const Chunking chunks = plan_chunks(track, options.packets_per_chunk);
  // Summed from the index rather than taken from track.data, which is empty when the packets wait
  // in Mp4Writer's spool.
  uint64_t payload = 0;
  for (const PacketRecord& p : track.packets) payload += p.size;
  // The 32-bit size must cover the header too, so the large form starts at a payload of 4294967288
  // bytes, 8 below 2^32.
  const bool large_mdat = options.force_large_mdat || payload + kBoxHeaderBytes > UINT32_MAX;
  const uint64_t mdat_header = large_mdat ? kLargeBoxHeaderBytes : kBoxHeaderBytes;

  head->clear();
  tail->clear();
  ByteWriter w(head);
  write_ftyp(&w);
  const uint64_t ftyp_bytes = w.pos();

  // The offsets' width decides moov's size, which decides the offsets when moov comes first:
  // measure with the widest offsets the data could need, then write for real.
  std::vector<uint8_t> moov;
  ByteWriter mw(&moov);
  // Correct as it stands when 'moov' comes last: 'ftyp' takes 8 + 5 x 4 = 28 bytes, so with a
  // short 'mdat' header the packets start at byte 36.
  uint64_t data_start = ftyp_bytes + mdat_header;
  bool co64 = options.force_co64;
  if (options.moov_first) {
    write_moov(track, chunks, 0, co64, &mw);
    data_start += moov.size();
    // The bound is the end of the data, not the last chunk's start, so it may choose 64 bits
    // slightly early. Wider offsets enlarge 'moov' and push the data further, so data_start is
    // worked out again from the new size.
    if (!co64 && data_start + payload > UINT32_MAX) {
      co64 = true;
      moov.clear();
      write_moov(track, chunks, 0, co64, &mw);
      data_start = ftyp_bytes + mdat_header + moov.size();
    }
    moov.clear();
  }
  // Decides the width when 'moov' comes last. When it comes first the choice is already made and
  // this changes nothing, so the real index has the measured size.
  co64 = co64 || data_start + payload > UINT32_MAX;
  write_moov(track, chunks, data_start, co64, &mw);

  if (options.moov_first) w.bytes(moov.data(), moov.size());
  if (large_mdat) {
    w.be32(kLargeSizeMarker);
    w.be32(kMdat);
    w.be64(payload + kLargeBoxHeaderBytes);
  } else {
    w.be32(static_cast<uint32_t>(payload + kBoxHeaderBytes));
    w.be32(kMdat);
  }
  if (!options.moov_first) *tail = std::move(moov);
}

}  // namespace

bool build_mp4(const AlacTrack& track, const Mp4WriteOptions& options, std::vector<uint8_t>* out,
               std::string* error) {
  if (!check_for_mp4(track, error)) return false;
  std::vector<uint8_t> tail;
  // out is cleared in here and receives the head, so it must not be the track's own data.
  mp4_around_packets(track, options, out, &tail);
  for (size_t i = 0; i < track.packets.size(); ++i) {
    // Copies in index order, packed without gaps, which is what the planned chunk offsets assume.
    // The bytes come from track.data, so the track must be held in memory.
    out->insert(out->end(), track.packet_data(i), track.packet_data(i) + track.packets[i].size);
  }
  out->insert(out->end(), tail.begin(), tail.end());
  return true;
}

bool write_mp4(const std::string& path, const AlacTrack& track, std::string* error) {
  std::vector<uint8_t> bytes;
  std::string problem;
  if (!build_mp4(track, Mp4WriteOptions(), &bytes, &problem))
    return file_error(path, problem, error);
  return write_file_atomic(path, bytes, error);
}

bool Mp4Writer::begin(ByteSink* sink, const StreamConfig& config, std::string* error) {
  if (!check_config(config, error)) return false;
  sink_ = sink;
  index_ = AlacTrack();
  index_.config = config;
  largest_ = 0;
  // The index goes ahead of the data ("fast start"), so that a reader that cannot seek, or a
  // file cut short, finds it: put in ahead of the data at the end where the output can be read
  // back, else the packets wait in a spool and the file is written index first at the end.
  spool_.close();
  if (!sink->seekable() || !sink->readable()) return spool_.open(error);
  std::vector<uint8_t> bytes;
  ByteWriter w(&bytes);
  write_ftyp(&w);
  // 'mdat' with a 64-bit size, fixed at the end: its length is not known yet.
  mdat_at_ = sink->position() + w.pos();
  w.be32(kLargeSizeMarker);
  w.be32(kMdat);
  w.be64(0);
  data_start_ = sink->position() + w.pos();
  return sink->write(bytes.data(), bytes.size(), error);
}

bool Mp4Writer::add_packet(const uint8_t* bytes, uint32_t size, uint32_t frames,
                           std::string* error) {
  // Offsets count from the first packet byte, as plan_chunks expects: sizes 100 and 50 give
  // offsets 0 and 100. Both modes store the packets in this order without gaps.
  const uint64_t at =
      index_.packets.empty() ? 0 : index_.packets.back().offset + index_.packets.back().size;
  index_.packets.push_back(PacketRecord{at, size, frames});
  index_.valid_frames += frames;
  if (size > largest_) largest_ = size;
  return spool_.is_open() ? spool_.write(bytes, size, error) : sink_->write(bytes, size, error);
}

bool Mp4Writer::finish(std::string* error) {
  if (!check_for_mp4(index_, error)) return false;
  const uint64_t payload =
      index_.packets.empty() ? 0 : index_.packets.back().offset + index_.packets.back().size;
  index_.config.frame_byte_limit = largest_;
  if (index_.valid_frames != 0) {
    const uint64_t bitrate = payload * 8 * index_.config.sampling_rate / index_.valid_frames;
    index_.config.mean_bitrate = static_cast<uint32_t>(bitrate < UINT32_MAX ? bitrate : UINT32_MAX);
  }
  if (spool_.is_open()) {
    Mp4WriteOptions moov_first;
    moov_first.moov_first = true;
    std::vector<uint8_t> head;
    std::vector<uint8_t> tail;
    mp4_around_packets(index_, moov_first, &head, &tail);
    return sink_->write(head.data(), head.size(), error) && spool_.drain_into(sink_, error);
  }
  // 'moov' goes in ahead of 'mdat', which moves up by its size: the offsets' width decides
  // moov's size, which decides the offsets, so it is measured first.
  std::vector<uint8_t> moov;
  ByteWriter mw(&moov);
  const Chunking chunks = plan_chunks(index_, 0);
  write_moov(index_, chunks, 0, false, &mw);
  const bool co64 = data_start_ + moov.size() + payload > UINT32_MAX;
  if (co64) {
    moov.clear();
    write_moov(index_, chunks, 0, true, &mw);
  }
  const uint64_t data_start = data_start_ + moov.size();
  moov.clear();
  write_moov(index_, chunks, data_start, co64, &mw);
  uint8_t size[8];
  const uint64_t mdat_bytes = payload + kLargeBoxHeaderBytes;
  for (int i = 0; i < 8; ++i) size[i] = static_cast<uint8_t>(mdat_bytes >> (56 - 8 * i));
  return sink_->write_at(mdat_at_ + kBoxHeaderBytes, size, sizeof size, error) &&
         insert_before(sink_, mdat_at_, moov, error);
}

}  // namespace media

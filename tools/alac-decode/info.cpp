// The facts of --info and their two writers. Both writers take every figure from InfoFacts, so
// the text and the JSON cannot tell different stories.
#include "info.h"

#include <cinttypes>
#include <cstddef>

#include "channel_map.h"
#include "json_writer.h"
#include "text.h"

namespace tool {

namespace {

constexpr uint32_t kSecondsPerMinute = 60;
constexpr uint32_t kSecondsPerHour = 3600;
// Both decimal counts serve the JSON only; the text rounds more coarsely through its own format
// strings.
constexpr int kSecondsDecimals = 6;
constexpr int kRatioDecimals = 6;

// One name and value pair, printed by the text as "name value" and by the JSON as a member. The
// name is a bare pointer, so it must outlive the pair; the string literals used below do.
struct ConfigField {
  const char* name;
  uint32_t value;
};

// The configuration's tuning fields by their names, for both writers.
std::vector<ConfigField> tuning_fields(const StreamConfig& c) {
  // The names double as JSON keys and the order is that of both outputs, so renaming or moving an
  // entry changes what consumers of the JSON read.
  return {{"format_version", c.format_version}, {"history_mult", c.history_mult},
          {"history_init", c.history_init},     {"rice_limit", c.rice_limit},
          {"run_limit", c.run_limit},           {"frame_byte_limit", c.frame_byte_limit},
          {"mean_bitrate", c.mean_bitrate}};
}

// Presence is tested first because the tag is looked at only for a layout the file carries. An
// unnamed tag is shown in hex padded to eight digits: 0x650002 gives "layout tag 0x00650002".
std::string layout_source(const media::ChannelLayout& l) {
  if (!l.present) return "the stream's standard order";
  if (l.tag == media::kLayoutTagBitmap) return "speaker bitmap";
  if (l.tag == media::kLayoutTagDescriptions) return "speaker descriptions";
  char tag[64];
  std::snprintf(tag, sizeof tag, "layout tag 0x%08X", l.tag);
  return tag;
}

// The speakers' names, one per word of speaker_names.
std::vector<std::string> speakers(uint32_t mask) {
  // Splits at single spaces. With "FL FR" the first search stops at 2 and yields "FL", then at
  // becomes 3; the next search finds no space, so the minimum clamps it to the length 5 and yields
  // "FR", and at = 6 ends the loop. An empty string gives an empty list.
  const std::string names = media::speaker_names(mask);
  std::vector<std::string> out;
  for (size_t at = 0; at < names.size();) {
    const size_t space = std::min(names.find(' ', at), names.size());
    out.push_back(names.substr(at, space - at));
    at = space + 1;
  }
  return out;
}

// Formats as H:MM:SS.mmm, with hours unpadded and unbounded. For 3725.5, whole is 3725: 3725 /
// 3600 = 1 hour, 3725 / 60 % 60 = 2 minutes, and 3725.5 - 3720 = 5.5 seconds, giving
// "1:02:05.500".
std::string duration_text(double seconds) {
  const auto whole = static_cast<uint64_t>(seconds);
  char text[64];
  // The second use of 60 is the minutes in an hour. Seconds are taken from the double, less the
  // whole minutes, to keep the fraction; %06.3f counts the point and three decimals in its width,
  // leaving two digits for the seconds.
  std::snprintf(text, sizeof text, "%" PRIu64 ":%02" PRIu64 ":%06.3f", whole / kSecondsPerHour,
                whole / kSecondsPerMinute % kSecondsPerMinute,
                seconds - static_cast<double>(whole - whole % kSecondsPerMinute));
  return text;
}

// Each case reads the payload in the shape its event id implies, so a new event needs a case here
// before its contents are shown.
void write_event(const alac_host::RecordedEvent& e, std::FILE* out) {
  switch (e.id) {
    case LUMO_V2_EVENT_KPPS_CHANGE:
      std::fprintf(out, "  KPPS %u\n", e.word(0));
      break;
    case LUMO_V2_EVENT_BW_CHANGE:
      // The bandwidth is read by word index, not through the struct, so the build must stop if
      // stream_bw ever moves from word 1.
      static_assert(offsetof(lumo_v2_bandwidth, stream_bw) == sizeof(uint32_t),
                    "stream_bw is the payload's second word");
      std::fprintf(out, "  bandwidth fixed %u, stream %u\n", e.word(0), e.word(1));
      break;
    case LUMO_V2_EVENT_THRESHOLD_CHANGE:
      std::fprintf(out, "  threshold %s port %u: %u bytes\n",
                   e.port_info.is_input_port != 0 ? "input" : "output", e.port_info.port_index,
                   e.word(0));
      break;
    case LUMO_V2_EVENT_OUT_MEDIA_FMT_CHANGE: {
      const lumo_v2_media_format f = e.media_format();
      std::fprintf(out,
                   "  output media format: data_format %u, %u channels, %u bits, q%u, %u Hz, "
                   "signed %u, interleaving %u, channel types",
                   f.data_format, f.num_channels, f.bits_per_sample, f.q_factor, f.sample_rate,
                   f.is_signed, f.interleaving);
      // Bounded by the array's size as well as by the reported channel count, so a larger count
      // cannot read past channel_type.
      for (uint32_t c = 0; c < LUMO_V2_MAX_CHANNEL_TYPES && c < f.num_channels; ++c) {
        std::fprintf(out, " %u", f.channel_type[c]);
      }
      std::fprintf(out, "\n");
      break;
    }
    // An unrecognised id is still listed, with its payload's size only, as the layout of the bytes
    // is not known here.
    default:
      std::fprintf(out, "  event %u, %zu payload bytes\n", e.id, e.payload.size());
      break;
  }
}

}  // namespace

InfoFacts gather_info(const std::string& file, const media::AlacReader& reader,
                      const alac_host::PacketDecoder& decoder, const alac_host::ModuleHost& host,
                      const alac_host::ModulePaths& paths) {
  const media::AlacTrack& track = reader.track();
  const StreamConfig& c = track.config;
  InfoFacts f;
  f.file = file;
  f.container = reader.container() == media::Container::kCaf ? "CAF" : "MP4";
  // Zero stands for an unknown size: the text then leaves the figure out and the JSON writes null.
  f.file_bytes = reader.input().size_known() ? reader.input().size() : 0;
  f.config = c;
  f.packets = track.packets.size();
  f.samples = track.valid_frames;
  f.priming = track.priming_frames;
  f.remainder = track.remainder_frames;
  uint64_t payload_bytes = 0;
  for (const media::PacketRecord& p : track.packets) payload_bytes += p.size;
  f.seconds = static_cast<double>(track.valid_frames) / c.sampling_rate;
  // Zero duration would divide by zero, so the rate is then left as InfoFacts initialises it.
  if (f.seconds > 0) f.bit_rate = static_cast<double>(payload_bytes) * 8 / f.seconds;
  // Sample widths round up to whole bytes, so 20 bits count as 3. For 1000 stereo frames of 24
  // bits this is 1000 * 2 * 3 = 6000 bytes; 3000 payload bytes then give a compression of 0.5.
  const double pcm_bytes =
      static_cast<double>(track.valid_frames) * c.channel_count * ((c.sample_bits + 7) / 8);
  if (pcm_bytes > 0) f.compression = static_cast<double>(payload_bytes) / pcm_bytes;
  // The call needs this array, but only its result and the mask are kept.
  uint32_t source[alac::kMaxChannels];
  f.layout_named = media::wav_layout_for(c.channel_count, track.info.layout, &f.mask, source);
  f.layout_source = layout_source(track.info.layout);
  f.tags = track.info.tags;
  f.md5 = track.info.md5;
  f.path = decoder.path();
  // The module's facts are taken only when it did the decoding; the text writer tests the same
  // path before printing them.
  if (f.path == alac_host::DecodePath::kModule) {
    f.module = paths.module;
    f.platform = paths.platform;
    f.instance_size = host.instance_size();
    f.events = host.events();
  }
  return f;
}

void write_info_text(const InfoFacts& f, std::FILE* out) {
  const StreamConfig& c = f.config;
  // The format ends in a newline and one space; the first separator adds the second space, so the
  // tuning fields line up with the two-space indent below.
  std::fprintf(out, "%s: ALAC %u-bit, %u channels, %u Hz, frame length %u\n ",
               cli::shown(f.file).c_str(), c.sample_bits, c.channel_count, c.sampling_rate,
               c.samples_per_frame);
  const char* separator = " ";
  for (const ConfigField& field : tuning_fields(c)) {
    std::fprintf(out, "%s%s %u", separator, field.name, field.value);
    separator = ", ";
  }
  std::fprintf(out, "\n  container    %s", f.container.c_str());
  // The container line stays open until the duration's format, which starts with the newline that
  // ends it.
  if (f.file_bytes != 0) std::fprintf(out, ", %" PRIu64 " bytes", f.file_bytes);
  std::fprintf(out, "\n  duration     %s (%" PRIu64 " samples per channel)\n",
               duration_text(f.seconds).c_str(), f.samples);
  std::fprintf(out, "  packets      %zu, priming %u, remainder %u frames\n", f.packets, f.priming,
               f.remainder);
  if (f.layout_named) {
    std::fprintf(out, "  layout       %s (WAV mask 0x%X), from %s\n",
                 media::speaker_names(f.mask).c_str(), f.mask, f.layout_source.c_str());
  } else {
    std::fprintf(out, "  layout       %s, naming no speakers known here\n",
                 f.layout_source.c_str());
  }
  std::fprintf(out, "  bit rate     %.1f kbit/s\n", f.bit_rate / 1000);
  // Compression is the packed share of the PCM size, and its inverse is the ratio: 0.5 prints as
  // "50.0%" and "2.00:1". A zero share prints 0.00 instead of dividing by zero.
  std::fprintf(out, "  compression  %.1f%% of %u-bit PCM (%.2f:1)\n", 100 * f.compression,
               c.sample_bits, f.compression > 0 ? 1 / f.compression : 0.0);
  for (const media::Tag& t : f.tags) {
    std::fprintf(out, "  tag          %s=%s\n", cli::shown(t.name).c_str(),
                 cli::shown(t.value).c_str());
  }
  if (f.md5.empty()) {
    std::fprintf(out, "  MD5          none stored: decoding checks only the frame structure\n");
  } else {
    std::fprintf(out, "  MD5          %s, stored; alac-decode and -t check it\n", f.md5.c_str());
  }
  std::fprintf(out, "decoded by %s\n", alac_host::decode_path_text(f.path));
  if (f.path != alac_host::DecodePath::kModule) return;
  std::fprintf(out, "module %s (instance %u bytes), platform %s\n", cli::shown(f.module).c_str(),
               f.instance_size, cli::shown(f.platform).c_str());
  std::fprintf(out, "events raised by the module:\n");
  for (const alac_host::RecordedEvent& e : f.events) write_event(e, out);
}

void write_info_json(const InfoFacts& f, std::FILE* out) {
  const StreamConfig& c = f.config;
  cli::JsonWriter j;
  // The chain ends on a key, so exactly one value must follow: the number or null chosen below.
  j.begin_object().member("file", f.file).member("container", f.container).key("file_bytes");
  if (f.file_bytes != 0) {
    j.number(f.file_bytes);
  } else {
    j.null();
  }
  j.key("codec").begin_object().member("name", "ALAC");
  j.member("sample_bits", uint32_t{c.sample_bits}).member("channels", uint32_t{c.channel_count});
  j.member("sample_rate", c.sampling_rate).member("frame_length", c.samples_per_frame);
  // The tuning fields sit directly in the codec object beside the members above, so their names
  // must not clash with those.
  for (const ConfigField& field : tuning_fields(c)) j.member(field.name, field.value);
  j.end_object();
  j.member("packets", uint64_t{f.packets}).member("samples", f.samples);
  j.member("priming", f.priming).member("remainder", f.remainder);
  j.key("duration_seconds").number(f.seconds, kSecondsDecimals);
  j.key("bit_rate").number(f.bit_rate, 0);
  j.key("compression_ratio").number(f.compression, kRatioDecimals);
  j.key("layout").begin_object().member("source", f.layout_source);
  j.member("known", f.layout_named).member("wav_mask", f.mask).key("speakers").begin_array();
  for (const std::string& name : speakers(f.mask)) j.string(name);
  j.end_array().end_object();
  j.key("tags").begin_object();
  for (const media::Tag& t : f.tags) j.member(t.name, t.value);
  j.end_object().key("md5");
  if (f.md5.empty()) {
    j.null();
  } else {
    j.string(f.md5);
  }
  j.member("decoded_by", f.path == alac_host::DecodePath::kModule ? "module" : "codec core");
  j.end_object();
  // The document is built whole in memory and written in one call, ending with a newline.
  std::fprintf(out, "%s\n", j.text().c_str());
}

}  // namespace tool

#include "gstlumoalacdec.h"

#include <dlfcn.h>
#include <gst/audio/audio.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "alac_caps.h"
#include "alac_format.h"
#include "module_host.h"
#include "packet_decoder.h"

struct _GstLumoAlacDec {
  GstAudioDecoder parent;
  gpointer state;  // DecoderState
};

GST_DEBUG_CATEGORY_STATIC(lumo_alac_dec_debug);
#define GST_CAT_DEFAULT lumo_alac_dec_debug

namespace {

using alac::kDepth16;
using alac::kDepth20;
using alac::kDepth32;
using alac::kMaxChannels;

// The core delivers 20-bit samples shifted left by 4 in 3-byte words, which is what S24LE
// carries for a 20-bit source (the low bits zero), so 20-bit streams go out as 24-bit ones.
constexpr uint32_t kDepth20Shift = alac::kDepth24 - kDepth20;

// One element's decoding state: its module instance and the stream it is configured for.
struct DecoderState {
  alac_host::ModuleHost host;
  bool host_ready = false;
  std::unique_ptr<alac_host::PacketDecoder> packets;
  StreamConfig config{};
  uint32_t out_from_stream[kMaxChannels] = {};
  uint32_t out_bytes = 0;  // per sample: 2 (S16LE), 3 (S24LE) or 4 (S32LE)
  uint32_t up_shift = 0;   // left shift of a decoded sample into its output word
  std::string messages;    // the module's lines while it runs on this element's behalf
};

bool is_file(const std::string& path) {
  struct stat st {};
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The folder this plugin was loaded from, with a trailing slash; "" when unknown.
std::string plugin_dir() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&gst_lumo_alac_dec_get_type), &info) == 0 ||
      info.dli_fname == nullptr) {
    return "";
  }
  const std::string self = info.dli_fname;
  const size_t slash = self.rfind('/');
  return slash == std::string::npos ? "" : self.substr(0, slash + 1);
}

// A library next to the plugin: in the installed layout (the GStreamer plugin folder beside the
// module's own folder under lib), else where a build tree, moved or not, keeps it; "" when the
// environment names one, or neither is there, so that the host library's own order decides.
std::string library_near_plugin(const std::string& dir, const char* env, const char* file,
                                const char* from_plugin) {
  const char* named = std::getenv(env);
  if ((named != nullptr && *named != '\0') || dir.empty()) return "";
  const std::string installed = dir + LUMO_GST_INSTALLED_FROM_PLUGIN "/" + file;
  if (is_file(installed)) return installed;
  const std::string in_build_tree = dir + from_plugin;
  return is_file(in_build_tree) ? in_build_tree : "";
}

alac_host::ModulePaths module_paths() {
  const std::string dir = plugin_dir();
  return alac_host::resolve_paths(
      library_near_plugin(dir, alac_host::kPlatformEnv, LUMO_GST_PLATFORM_FILE,
                          LUMO_GST_PLATFORM_FROM_PLUGIN),
      library_near_plugin(dir, alac_host::kModuleEnv, LUMO_GST_MODULE_FILE,
                          LUMO_GST_MODULE_FROM_PLUGIN));
}

DecoderState* state_of(GstAudioDecoder* dec) {
  return static_cast<DecoderState*>(GST_LUMO_ALAC_DEC(dec)->state);
}

void log_module_lines(GstAudioDecoder* dec, DecoderState* s) {
  if (s->messages.empty()) return;
  GST_DEBUG_OBJECT(dec, "module: %s", s->messages.c_str());
  s->messages.clear();
}

GstAudioFormat output_format(uint32_t sample_bits) {
  if (sample_bits == kDepth16) return GST_AUDIO_FORMAT_S16LE;
  if (sample_bits == kDepth32) return GST_AUDIO_FORMAT_S32LE;
  return GST_AUDIO_FORMAT_S24LE;
}

// Samples per channel that a packet stands for when it cannot be decoded: its duration, as the
// demuxer gives it, else a full frame.
// The duration covers the frames kept after clipping; the clipped ones count too.
uint32_t frames_of_packet(GstBuffer* buffer, const StreamConfig& config) {
  if (!GST_BUFFER_DURATION_IS_VALID(buffer)) return config.samples_per_frame;
  const GstAudioClippingMeta* clip = gst_buffer_get_audio_clipping_meta(buffer);
  const uint64_t clipped =
      clip != nullptr && clip->format == GST_FORMAT_DEFAULT ? clip->start + clip->end : 0;
  const uint64_t frames =
      gst_util_uint64_scale_round(GST_BUFFER_DURATION(buffer), config.sampling_rate, GST_SECOND) +
      clipped;
  return frames >= 1 && frames <= config.samples_per_frame ? static_cast<uint32_t>(frames)
                                                           : config.samples_per_frame;
}

// The packet's clipping meta (priming frames at the start, remainder frames at the end) applied
// to its decoded frames; false when nothing is left.
bool clip_output(GstBuffer* in, GstBuffer* out, uint32_t frames, uint32_t frame_bytes) {
  const GstAudioClippingMeta* clip = gst_buffer_get_audio_clipping_meta(in);
  if (clip == nullptr || clip->format != GST_FORMAT_DEFAULT) return true;
  if (clip->start >= frames || clip->end >= frames - clip->start) return false;
  const uint64_t kept = frames - clip->start - clip->end;
  gst_buffer_resize(out, static_cast<gssize>(clip->start * frame_bytes),
                    static_cast<gssize>(kept * frame_bytes));
  return true;
}

gboolean lumo_start(GstAudioDecoder* dec) {
  DecoderState* s = state_of(dec);
  std::string error;
  if (!s->host.load(module_paths(), &error) || !s->host.create(&error)) {
    GST_ELEMENT_ERROR(dec, LIBRARY, INIT, ("Could not load the ALAC decoder module."),
                      ("%s", error.c_str()));
    return FALSE;
  }
  s->host_ready = true;
  s->packets.reset();
  return TRUE;
}

gboolean lumo_stop(GstAudioDecoder* dec) {
  DecoderState* s = state_of(dec);
  s->packets.reset();
  s->host.end();
  s->host_ready = false;
  return TRUE;
}

gboolean refuse_caps(GstAudioDecoder* dec, const std::string& why) {
  GST_ELEMENT_ERROR(dec, STREAM, FORMAT,
                    ("The ALAC stream description is not usable: %s.", why.c_str()), (nullptr));
  return FALSE;
}

gboolean lumo_set_format(GstAudioDecoder* dec, GstCaps* caps) {
  DecoderState* s = state_of(dec);
  // Until these caps are taken, no packet decodes under the previous ones.
  s->packets.reset();
  const GstStructure* st = gst_caps_get_structure(caps, 0);
  const GValue* value = gst_structure_get_value(st, "codec_data");
  if (value == nullptr || !GST_VALUE_HOLDS_BUFFER(value)) {
    return refuse_caps(dec, "the caps carry no codec_data");
  }
  GstBuffer* codec_data = gst_value_get_buffer(value);
  GstMapInfo map;
  if (!gst_buffer_map(codec_data, &map, GST_MAP_READ)) return refuse_caps(dec, "codec_data");
  StreamConfig config{};
  media::ChannelLayout layout;
  std::string problem;
  const bool parsed = lumo_gst::parse_codec_data(map.data, map.size, &config, &layout, &problem);
  gst_buffer_unmap(codec_data, &map);
  if (!parsed) return refuse_caps(dec, problem);

  // A 24-bit stream is asked for Q27 words, which hold every bit of the sample.
  const uint32_t output_bits =
      config.sample_bits == kDepth16 ? alac::kOutputBits16 : alac::kOutputBits32;
  auto packets = std::make_unique<alac_host::PacketDecoder>();
  s->host.capture_messages(&s->messages);
  const bool configured =
      packets->configure(s->host_ready ? &s->host : nullptr, config, output_bits, &problem);
  s->host.capture_messages(nullptr);
  log_module_lines(dec, s);
  if (!configured) return refuse_caps(dec, problem);
  GST_INFO_OBJECT(dec, "%u-bit stream, %u channels at %u Hz, frames of %u: decoded through %s",
                  config.sample_bits, config.channel_count, config.sampling_rate,
                  config.samples_per_frame, alac_host::decode_path_text(packets->path()));

  if (packets->path() == alac_host::DecodePath::kModule) {
    GST_DEBUG_OBJECT(dec, "module events: KPPS %u, bandwidth %u, thresholds in %u out %u bytes",
                     s->host.kpps(), s->host.bandwidth(), s->host.input_threshold(),
                     s->host.output_threshold());
  }

  GstAudioChannelPosition positions[kMaxChannels];
  if (!lumo_gst::output_channels(config.channel_count, layout, positions, s->out_from_stream)) {
    GST_WARNING_OBJECT(dec, "the channel layout names no known speakers: channels unpositioned");
  }
  const GstAudioFormat format = output_format(config.sample_bits);
  GstAudioInfo info;
  gst_audio_info_init(&info);
  gst_audio_info_set_format(&info, format, config.sampling_rate, config.channel_count, positions);
  if (!gst_audio_decoder_set_output_format(dec, &info)) {
    return refuse_caps(dec, "downstream takes no raw audio of this format");
  }
  s->config = config;
  s->out_bytes = static_cast<uint32_t>(GST_AUDIO_FORMAT_INFO_WIDTH(info.finfo)) / 8;
  s->up_shift = config.sample_bits == kDepth20 ? kDepth20Shift : 0;
  s->packets = std::move(packets);
  return TRUE;
}

GstFlowReturn finish_silence(GstAudioDecoder* dec, DecoderState* s, GstBuffer* in,
                             const std::string& why) {
  GstFlowReturn ret = GST_FLOW_OK;
  GST_AUDIO_DECODER_ERROR(
      dec, 1, STREAM, DECODE, ("A damaged ALAC packet became silence."),
      ("%s%s%s", why.c_str(), s->messages.empty() ? "" : "; module: ", s->messages.c_str()), ret);
  if (ret != GST_FLOW_OK) {
    s->messages.clear();
    return ret;
  }
  // Within max-errors the base class only logs; the application hears of it on the bus.
  GST_ELEMENT_WARNING(
      dec, STREAM, DECODE, ("A damaged ALAC packet became silence."),
      ("%s%s%s", why.c_str(), s->messages.empty() ? "" : "; module: ", s->messages.c_str()));
  s->messages.clear();
  const uint32_t frames = frames_of_packet(in, s->config);
  const uint32_t frame_bytes = s->out_bytes * s->config.channel_count;
  GstBuffer* out = gst_audio_decoder_allocate_output_buffer(dec, size_t{frames} * frame_bytes);
  gst_buffer_memset(out, 0, 0, size_t{frames} * frame_bytes);
  if (!clip_output(in, out, frames, frame_bytes)) {
    gst_buffer_unref(out);
    return gst_audio_decoder_finish_frame(dec, nullptr, 1);
  }
  return gst_audio_decoder_finish_frame(dec, out, 1);
}

GstFlowReturn lumo_handle_frame(GstAudioDecoder* dec, GstBuffer* in) {
  DecoderState* s = state_of(dec);
  if (in == nullptr) return GST_FLOW_OK;  // drain: no packet is ever held back
  if (!s->packets) {
    GST_ELEMENT_ERROR(dec, CORE, NEGOTIATION, (nullptr), ("a packet came before the caps"));
    return GST_FLOW_NOT_NEGOTIATED;
  }
  GstMapInfo map;
  if (!gst_buffer_map(in, &map, GST_MAP_READ)) return finish_silence(dec, s, in, "unreadable");
  media::SampleWords words;
  std::string why;
  s->host.capture_messages(&s->messages);
  const bool decoded = s->packets->decode(map.data, static_cast<uint32_t>(map.size), &words, &why);
  s->host.capture_messages(nullptr);
  gst_buffer_unmap(in, &map);
  if (!decoded) return finish_silence(dec, s, in, why);
  log_module_lines(dec, s);

  const uint32_t frame_bytes = s->out_bytes * s->config.channel_count;
  GstBuffer* out =
      gst_audio_decoder_allocate_output_buffer(dec, size_t{words.frames} * frame_bytes);
  GstMapInfo out_map;
  if (!gst_buffer_map(out, &out_map, GST_MAP_WRITE)) {
    gst_buffer_unref(out);
    return GST_FLOW_ERROR;
  }
  media::words_to_le(words, s->out_from_stream, 0, words.frames, s->out_bytes, s->up_shift,
                     out_map.data);
  gst_buffer_unmap(out, &out_map);
  if (!clip_output(in, out, words.frames, frame_bytes)) {
    gst_buffer_unref(out);
    return gst_audio_decoder_finish_frame(dec, nullptr, 1);
  }
  return gst_audio_decoder_finish_frame(dec, out, 1);
}

// Clipping applies to the packet it came with; the decoded buffer is already clipped.
gboolean lumo_transform_meta(GstAudioDecoder* dec, GstBuffer* out, GstMeta* meta, GstBuffer* in);

GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS("audio/x-alac"));
GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("audio/x-raw, format = (string) { S16LE, S24LE, S32LE }, "
                    "layout = (string) interleaved, rate = (int) [ 1, MAX ], "
                    "channels = (int) [ 1, 8 ]"));

}  // namespace

G_DEFINE_TYPE(GstLumoAlacDec, gst_lumo_alac_dec, GST_TYPE_AUDIO_DECODER)
GST_ELEMENT_REGISTER_DEFINE(lumoalacdec, "lumoalacdec", GST_RANK_PRIMARY, GST_TYPE_LUMO_ALAC_DEC)

namespace {

gboolean lumo_transform_meta(GstAudioDecoder* dec, GstBuffer* out, GstMeta* meta, GstBuffer* in) {
  if (meta->info->api == GST_AUDIO_CLIPPING_META_API_TYPE) return FALSE;
  return GST_AUDIO_DECODER_CLASS(gst_lumo_alac_dec_parent_class)
      ->transform_meta(dec, out, meta, in);
}

void lumo_finalize(GObject* object) {
  delete static_cast<DecoderState*>(GST_LUMO_ALAC_DEC(object)->state);
  G_OBJECT_CLASS(gst_lumo_alac_dec_parent_class)->finalize(object);
}

}  // namespace

static void gst_lumo_alac_dec_class_init(GstLumoAlacDecClass* klass) {
  GST_DEBUG_CATEGORY_INIT(lumo_alac_dec_debug, "lumoalacdec", 0, "ALAC decoder module element");
  GObjectClass* object_class = G_OBJECT_CLASS(klass);
  GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
  GstAudioDecoderClass* dec_class = GST_AUDIO_DECODER_CLASS(klass);
  object_class->finalize = lumo_finalize;
  gst_element_class_add_static_pad_template(element_class, &sink_template);
  gst_element_class_add_static_pad_template(element_class, &src_template);
  gst_element_class_set_static_metadata(
      element_class, "ALAC decoder (alac_dec_lumo_v2 module)", "Codec/Decoder/Audio",
      "Decodes ALAC through the alac_dec_lumo_v2 decoder module", "alac_dec_lumo_v2 developers");
  dec_class->start = GST_DEBUG_FUNCPTR(lumo_start);
  dec_class->stop = GST_DEBUG_FUNCPTR(lumo_stop);
  dec_class->set_format = GST_DEBUG_FUNCPTR(lumo_set_format);
  dec_class->handle_frame = GST_DEBUG_FUNCPTR(lumo_handle_frame);
  dec_class->transform_meta = GST_DEBUG_FUNCPTR(lumo_transform_meta);
}

static void gst_lumo_alac_dec_init(GstLumoAlacDec* dec) {
  dec->state = new DecoderState();
  gst_audio_decoder_set_drainable(GST_AUDIO_DECODER(dec), TRUE);
  gst_audio_decoder_set_needs_format(GST_AUDIO_DECODER(dec), TRUE);
}

// The plugin inside real GStreamer pipelines: qtdemux and the CAF demuxer feeding the decoder
// element into an appsink, playbin and uridecodebin choosing the elements by rank, seeking,
// damage, truncation and refused caps. Expected samples come from the source WAV, from the
// codec core decoding the same file in this process, or from the signal a hand-built file was
// made of (frames written bit by bit, CAF chunks written byte by byte).
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "alac_file.h"
#include "bit_writer.h"
#include "channel_map.h"
#include "packet_decoder.h"
#include "wav.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Running a pipeline into an appsink.

struct Outcome {
  std::vector<uint8_t> bytes;
  std::string format;
  int channels = 0;
  int rate = 0;
  uint64_t channel_mask = 0;
  GstClockTime first_pts = GST_CLOCK_TIME_NONE;
  bool eos = false;
  std::vector<std::string> warnings;  // "element: message"
  std::vector<std::string> errors;
  std::vector<std::string> titles;     // GST_TAG_TITLE values seen on the bus
  std::vector<std::string> factories;  // every element's factory, after the run
  std::string decode_path_lines;       // the decoder's debug lines naming its path
};

std::string* g_debug_capture = nullptr;

void capture_debug(GstDebugCategory* category, GstDebugLevel, const gchar*, const gchar*, gint,
                   GObject*, GstDebugMessage* message, gpointer) {
  if (g_debug_capture == nullptr ||
      std::string(gst_debug_category_get_name(category)) != "lumoalacdec") {
    return;
  }
  const gchar* text = gst_debug_message_get(message);
  if (text != nullptr && std::string(text).find("decoded through") != std::string::npos) {
    *g_debug_capture += text;
    *g_debug_capture += "\n";
  }
}

void note_message(GstMessage* m, Outcome* out) {
  GError* error = nullptr;
  gchar* debug = nullptr;
  const std::string from = GST_MESSAGE_SRC_NAME(m) ? GST_MESSAGE_SRC_NAME(m) : "?";
  if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR || GST_MESSAGE_TYPE(m) == GST_MESSAGE_WARNING) {
    if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR) {
      gst_message_parse_error(m, &error, &debug);
    } else {
      gst_message_parse_warning(m, &error, &debug);
    }
    const std::string text =
        from + ": " + error->message + " (" + (debug != nullptr ? debug : "") + ")";
    (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR ? out->errors : out->warnings).push_back(text);
    g_error_free(error);
    g_free(debug);
  } else if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_TAG) {
    GstTagList* tags = nullptr;
    gst_message_parse_tag(m, &tags);
    gchar* title = nullptr;
    if (gst_tag_list_get_string(tags, GST_TAG_TITLE, &title)) {
      out->titles.push_back(title);
      g_free(title);
    }
    gst_tag_list_unref(tags);
  }
}

void note_caps(GstSample* sample, Outcome* out) {
  const GstStructure* s = gst_caps_get_structure(gst_sample_get_caps(sample), 0);
  const gchar* format = gst_structure_get_string(s, "format");
  out->format = format != nullptr ? format : "";
  gst_structure_get_int(s, "channels", &out->channels);
  gst_structure_get_int(s, "rate", &out->rate);
  guint64 mask = 0;
  if (gst_structure_get(s, "channel-mask", GST_TYPE_BITMASK, &mask, nullptr)) {
    out->channel_mask = mask;
  }
}

void note_factories(GstElement* pipeline, Outcome* out) {
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(pipeline));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    GstElementFactory* f = gst_element_get_factory(GST_ELEMENT(g_value_get_object(&item)));
    if (f != nullptr) out->factories.push_back(GST_OBJECT_NAME(f));
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
}

constexpr GstClockTime kPullTimeout = 20 * GST_MSECOND;
constexpr int kMaxWaits = 1000;  // 20 s of nothing at all

// Plays the pipeline to its end (or its first error) and gathers what reached `sink`.
// `before_play` runs with the pipeline prerolled in PAUSED.
Outcome run(GstElement* pipeline, GstAppSink* sink,
            const std::function<void(GstElement*)>& before_play = {}) {
  Outcome out;
  std::string path_lines;
  g_debug_capture = &path_lines;
  GstBus* bus = gst_element_get_bus(pipeline);
  if (before_play) {
    gst_element_set_state(pipeline, GST_STATE_PAUSED);
    gst_element_get_state(pipeline, nullptr, nullptr, 10 * GST_SECOND);
    before_play(pipeline);
  }
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  int idle = 0;
  while (out.errors.empty() && idle < kMaxWaits) {
    GstSample* sample = gst_app_sink_try_pull_sample(sink, kPullTimeout);
    while (GstMessage* m = gst_bus_pop(bus)) {
      note_message(m, &out);
      gst_message_unref(m);
    }
    if (sample == nullptr) {
      if (gst_app_sink_is_eos(sink)) {
        out.eos = true;
        break;
      }
      ++idle;
      continue;
    }
    idle = 0;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    if (out.format.empty()) {
      note_caps(sample, &out);
      out.first_pts = GST_BUFFER_PTS(buffer);
    }
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_READ);
    out.bytes.insert(out.bytes.end(), map.data, map.data + map.size);
    gst_buffer_unmap(buffer, &map);
    gst_sample_unref(sample);
  }
  note_factories(pipeline, &out);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  while (GstMessage* m = gst_bus_pop(bus)) {
    note_message(m, &out);
    gst_message_unref(m);
  }
  gst_object_unref(bus);
  g_debug_capture = nullptr;
  out.decode_path_lines = path_lines;
  return out;
}

Outcome run_launch(const std::string& description,
                   const std::function<void(GstElement*)>& before_play = {}) {
  GError* error = nullptr;
  GstElement* pipeline =
      gst_parse_launch((description + " ! appsink name=out sync=false").c_str(), &error);
  if (pipeline == nullptr) {
    ADD_FAILURE() << description << ": " << (error ? error->message : "?");
    if (error) g_error_free(error);
    return Outcome();
  }
  if (error != nullptr) g_error_free(error);
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
  Outcome out = run(pipeline, GST_APP_SINK(sink), before_play);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
  return out;
}

Outcome run_playbin(const std::string& path) {
  GstElement* playbin = gst_element_factory_make("playbin", nullptr);
  GstElement* sink = gst_element_factory_make("appsink", nullptr);
  g_object_set(sink, "sync", FALSE, nullptr);
  gchar* uri = gst_filename_to_uri(path.c_str(), nullptr);
  g_object_set(playbin, "uri", uri, "audio-sink", sink, "video-sink",
               gst_element_factory_make("fakesink", nullptr), nullptr);
  g_free(uri);
  Outcome out = run(playbin, GST_APP_SINK(sink));
  gst_object_unref(playbin);
  return out;
}

bool has_factory(const Outcome& out, const std::string& name) {
  for (const std::string& f : out.factories) {
    if (f == name) return true;
  }
  return false;
}

std::string file_uri(const std::string& path) {
  gchar* uri = gst_filename_to_uri(path.c_str(), nullptr);
  std::string text = uri;
  g_free(uri);
  return text;
}

// Interleaved output samples, right-justified (a 20-bit stream's samples come left-justified in
// S24LE and are shifted back).
std::vector<int32_t> samples_of(const Outcome& out, uint32_t depth_shift = 0) {
  const uint32_t bytes = out.format == "S16LE" ? 2 : out.format == "S24LE" ? 3 : 4;
  std::vector<int32_t> samples;
  for (size_t i = 0; i + bytes <= out.bytes.size(); i += bytes) {
    uint32_t v = 0;
    for (uint32_t b = 0; b < bytes; ++b) v |= uint32_t{out.bytes[i + b]} << (8 * b);
    const uint32_t unused = 32 - 8 * bytes;
    samples.push_back((static_cast<int32_t>(v << unused) >> unused) >> depth_shift);
  }
  return samples;
}

// ---------------------------------------------------------------------------------------------
// References.

const std::string kSamples = LUMO_GST_SOURCE_DIR "/samples/";
const std::string kStreams = LUMO_GST_SOURCE_DIR "/conformance/streams/";

media::PcmAudio read_wav_or_fail(const std::string& path) {
  media::PcmAudio pcm;
  std::string error;
  EXPECT_TRUE(media::read_wav(path, &pcm, &error)) << error;
  return pcm;
}

// The file decoded by the codec core in this process, in WAV channel order. Every packet is
// decoded, also one larger than any frame of its stream can be, as the element decodes it.
std::vector<int32_t> core_decode(const std::string& path, uint32_t* channels) {
  media::AlacTrack track;
  std::string error;
  std::vector<int32_t> out;
  if (!media::read_alac_file(path, &track, &error)) {
    ADD_FAILURE() << error;
    return out;
  }
  alac_host::PacketDecoder decoder;
  EXPECT_TRUE(decoder.configure(nullptr, track.config, 32, &error)) << error;
  uint32_t mask = 0;
  uint32_t source[8];
  media::wav_layout_for(track.config.channel_count, track.info.layout, &mask, source);
  *channels = track.config.channel_count;
  uint64_t at = 0;
  const uint64_t begin = track.priming_frames;
  const uint64_t end = begin + track.valid_frames;
  for (size_t k = 0; k < track.packets.size(); ++k) {
    alac_host::DecodedBlock block;
    EXPECT_TRUE(decoder.decode(track.packet_data(k), track.packets[k].size, &block, &error))
        << error;
    for (uint32_t i = 0; i < block.frames; ++i, ++at) {
      if (at < begin || at >= end) continue;
      for (uint32_t w = 0; w < *channels; ++w) {
        out.push_back(media::word_sample(block, source[w], i));
      }
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Hand-built streams: verbatim frames of a known signal in a CAF written chunk by chunk.

// Sample i of channel c: a fixed scramble of full-range values of the depth, with the extremes
// at the first two samples.
int32_t signal(uint32_t c, uint64_t i, uint32_t bits) {
  const uint32_t unused = 32 - bits;
  if (i == 0) return static_cast<int32_t>(0x80000000u) >> unused;  // most negative
  if (i == 1) return static_cast<int32_t>(0x7FFFFFFFu) >> unused;  // most positive
  const uint32_t h = static_cast<uint32_t>(i * 2654435761u) ^ ((c + 1) * 0x9E3779B9u);
  return static_cast<int32_t>(h << unused) >> unused;
}

// The elements of a frame by channel count: single, pair and low-frequency elements.
const char* element_plan(uint32_t channels) {
  static const char* const kPlans[] = {"", "S", "P", "SP", "SPS", "SPP", "SPPL", "SPPSL", "SPPPL"};
  return kPlans[channels];
}

std::vector<uint8_t> verbatim_frame(uint32_t channels, uint32_t bits, uint64_t first,
                                    uint32_t frames, uint32_t frame_length) {
  alac_test::BitWriter w;
  uint32_t c = 0;
  uint32_t instance = 0;
  for (const char* e = element_plan(channels); *e != '\0'; ++e, ++instance) {
    alac_test::AudioHeader h;
    h.tag = *e == 'P' ? alac_test::kTagPair
                      : (*e == 'L' ? alac_test::kTagSingleAlt : alac_test::kTagSingle);
    h.instance_tag = instance;
    h.has_sample_count = frames != frame_length;
    h.sample_count = frames;
    h.verbatim = true;
    alac_test::put_audio_header(w, h);
    std::vector<int32_t> a;
    std::vector<int32_t> b;
    for (uint32_t i = 0; i < frames; ++i) {
      a.push_back(signal(c, first + i, bits));
      if (*e == 'P') b.push_back(signal(c + 1, first + i, bits));
    }
    if (*e == 'P') {
      alac_test::put_verbatim_pair(w, a, b, bits);
      c += 2;
    } else {
      alac_test::put_verbatim(w, a, bits);
      c += 1;
    }
  }
  alac_test::put_end(w);
  return w.bytes();
}

struct HandFile {
  uint32_t channels = 2;
  uint32_t bits = 16;
  uint32_t rate = 44100;
  uint32_t frame_length = 64;
  uint32_t total_frames = 150;  // priming + valid
  uint32_t priming = 0;
  bool table_after_data = false;
  bool data_to_end = false;     // the data chunk's size given as -1
  uint32_t speaker_bitmap = 0;  // a 'chan' chunk naming these speakers, channels in WAV order
  std::vector<std::pair<std::string, std::string>> info;  // CAF 'info' entries
  std::vector<size_t> damaged;                            // packets replaced by garbage
  std::vector<size_t> emptied;                            // packets given no bytes at all
};

void be(std::vector<uint8_t>* out, uint64_t v, int bytes) {
  for (int i = bytes; i-- > 0;) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void chunk(std::vector<uint8_t>* out, const char* type, const std::vector<uint8_t>& body) {
  out->insert(out->end(), type, type + 4);
  be(out, body.size(), 8);
  out->insert(out->end(), body.begin(), body.end());
}

std::vector<uint8_t> config_bytes(const HandFile& f) {
  std::vector<uint8_t> c;
  be(&c, f.frame_length, 4);
  be(&c, 0, 1);       // format version
  be(&c, f.bits, 1);  // sample bits
  be(&c, 40, 1);      // history mult
  be(&c, 10, 1);      // history init
  be(&c, 14, 1);      // rice limit
  be(&c, f.channels, 1);
  be(&c, 255, 2);  // run limit
  be(&c, 0, 4);    // frame byte limit
  be(&c, 0, 4);    // mean bitrate
  be(&c, f.rate, 4);
  return c;
}

std::vector<uint8_t> build_caf(const HandFile& f) {
  std::vector<std::vector<uint8_t>> packets;
  for (uint64_t at = 0; at < f.total_frames; at += f.frame_length) {
    const uint32_t n =
        static_cast<uint32_t>(std::min<uint64_t>(f.frame_length, f.total_frames - at));
    packets.push_back(verbatim_frame(f.channels, f.bits, at, n, f.frame_length));
  }
  for (size_t k : f.damaged) {
    // The first element's shift_bytes field (bits 20 and 21) set to 3, which no frame may
    // carry: low bytes go apart in 0, 1 or 2 bytes.
    packets[k][2] |= 0x0C;
  }
  for (size_t k : f.emptied) packets[k].clear();
  std::vector<uint8_t> file = {'c', 'a', 'f', 'f', 0, 1, 0, 0};
  std::vector<uint8_t> desc;
  double rate = f.rate;
  uint64_t rate_bits = 0;
  std::memcpy(&rate_bits, &rate, sizeof rate);
  be(&desc, rate_bits, 8);
  desc.insert(desc.end(), {'a', 'l', 'a', 'c'});
  be(&desc, 0, 4);  // format flags: no source depth named
  be(&desc, 0, 4);  // bytes per packet: they vary
  be(&desc, f.frame_length, 4);
  be(&desc, f.channels, 4);
  be(&desc, 0, 4);  // bits per channel
  chunk(&file, "desc", desc);
  chunk(&file, "kuki", config_bytes(f));
  if (f.speaker_bitmap != 0) {
    std::vector<uint8_t> chan;
    be(&chan, 1u << 16, 4);  // layout tag: use the bitmap
    be(&chan, f.speaker_bitmap, 4);
    be(&chan, 0, 4);  // no channel descriptions
    chunk(&file, "chan", chan);
  }
  if (!f.info.empty()) {
    std::vector<uint8_t> info;
    be(&info, f.info.size(), 4);
    for (const auto& kv : f.info) {
      info.insert(info.end(), kv.first.begin(), kv.first.end());
      info.push_back(0);
      info.insert(info.end(), kv.second.begin(), kv.second.end());
      info.push_back(0);
    }
    chunk(&file, "info", info);
  }
  std::vector<uint8_t> pakt;
  const uint64_t remainder = packets.size() * f.frame_length - f.total_frames;
  be(&pakt, packets.size(), 8);
  be(&pakt, f.total_frames - f.priming, 8);  // valid frames
  be(&pakt, f.priming, 4);
  be(&pakt, remainder, 4);
  for (const auto& p : packets) {
    // Sizes as variable-length integers, seven bits a byte, high groups first.
    const uint32_t size = static_cast<uint32_t>(p.size());
    if (size >= 128 * 128) be(&pakt, 0x80 | (size >> 14), 1);
    if (size >= 128) be(&pakt, 0x80 | ((size >> 7) & 0x7F), 1);
    be(&pakt, size & 0x7F, 1);
  }
  std::vector<uint8_t> data(4, 0);  // edit count
  for (const auto& p : packets) data.insert(data.end(), p.begin(), p.end());
  if (!f.table_after_data) chunk(&file, "pakt", pakt);
  chunk(&file, "data", data);
  if (f.data_to_end)
    std::fill(file.end() - static_cast<long>(data.size()) - 8,
              file.end() - static_cast<long>(data.size()), 0xFF);
  if (f.table_after_data) chunk(&file, "pakt", pakt);
  return file;
}

// The hand-built signal's valid frames in GStreamer's channel order.
std::vector<int32_t> expected_signal(const HandFile& f, const std::vector<uint32_t>& order) {
  std::vector<int32_t> out;
  for (uint64_t i = f.priming; i < f.total_frames; ++i) {
    for (uint32_t o = 0; o < f.channels; ++o) out.push_back(signal(order[o], i, f.bits));
  }
  return out;
}

// The hand-built files' folder, made at first use and removed when the tests end.
std::string g_scratch;

std::string scratch_dir() {
  if (g_scratch.empty()) {
    char pattern[] = "/tmp/gst_plugin_test.XXXXXX";
    g_scratch = mkdtemp(pattern);
  }
  return g_scratch;
}

std::string write_scratch(const std::string& name, const std::vector<uint8_t>& bytes) {
  const std::string path = scratch_dir() + "/" + name;
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  return path;
}

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Pull mode reads the file by ranges; a queue in front of the demuxer makes it push mode.
const char* const kCafPull = "filesrc location=%s ! lumocafdemux ! lumoalacdec";
const char* const kCafPush = "filesrc location=%s ! queue ! lumocafdemux ! lumoalacdec";
const char* const kMp4 = "filesrc location=%s ! qtdemux ! lumoalacdec";

std::string pipeline(const char* form, const std::string& path) {
  std::vector<char> text(std::strlen(form) + path.size() + 1);
  std::snprintf(text.data(), text.size(), form, path.c_str());
  return text.data();
}

// ---------------------------------------------------------------------------------------------
// The bundled sample: equal to its WAV through every way in.

// Each way the bundled sample comes in: a pipeline form and the file it reads.
struct WayIn {
  const char* name;
  const char* form;
  const char* file;
};
const WayIn kWaysIn[] = {
    {"Mp4ThroughQtdemux", kMp4, "arpeggio.m4a"},
    {"CafPullMode", kCafPull, "arpeggio.caf"},
    {"CafPushMode", kCafPush, "arpeggio.caf"},
};

std::string way_in_name(const testing::TestParamInfo<WayIn>& p) {
  return p.param.name;
}

class BundledSample : public testing::TestWithParam<WayIn> {};

TEST_P(BundledSample, EqualsTheWav) {
  const media::PcmAudio wav = read_wav_or_fail(kSamples + "arpeggio.wav");
  const Outcome out = run_launch(pipeline(GetParam().form, kSamples + GetParam().file));
  ASSERT_TRUE(out.errors.empty()) << out.errors.front();
  EXPECT_TRUE(out.eos);
  EXPECT_TRUE(out.warnings.empty());
  EXPECT_EQ(out.format, "S16LE");
  EXPECT_EQ(out.channels, 2);
  EXPECT_EQ(out.rate, 44100);
  EXPECT_EQ(out.channel_mask, 0x3u);
  EXPECT_EQ(out.first_pts, 0u);
  EXPECT_TRUE(samples_of(out) == wav.samples);
  EXPECT_NE(out.decode_path_lines.find("the module"), std::string::npos) << out.decode_path_lines;
}

INSTANTIATE_TEST_SUITE_P(Pipelines, BundledSample, testing::ValuesIn(kWaysIn), way_in_name);

// playbin and uridecodebin find the demuxer and the decoder by their rank.
TEST(AutoPlugging, PlaybinAndUridecodebinChooseTheElements) {
  const media::PcmAudio wav = read_wav_or_fail(kSamples + "arpeggio.wav");
  for (const char* file : {"arpeggio.caf", "arpeggio.m4a"}) {
    SCOPED_TRACE(file);
    const Outcome played = run_playbin(kSamples + file);
    ASSERT_TRUE(played.errors.empty()) << played.errors.front();
    EXPECT_TRUE(has_factory(played, "lumoalacdec"));
    EXPECT_EQ(has_factory(played, "lumocafdemux"),
              std::string(file).find(".caf") != std::string::npos);
    // playbin may convert; uridecodebin hands over the decoder's own samples.
    const Outcome decoded =
        run_launch("uridecodebin uri=" + file_uri(kSamples + file) + " caps=audio/x-raw");
    ASSERT_TRUE(decoded.errors.empty()) << decoded.errors.front();
    EXPECT_TRUE(has_factory(decoded, "lumoalacdec"));
    EXPECT_TRUE(samples_of(decoded) == wav.samples);
  }
}

// ---------------------------------------------------------------------------------------------
// The conformance kit's streams: what the core decodes in this process.

class ConformanceStream : public testing::TestWithParam<const char*> {};

TEST_P(ConformanceStream, EqualsTheCoreDecode) {
  const std::string path = kStreams + GetParam();
  uint32_t channels = 0;
  const std::vector<int32_t> reference = core_decode(path, &channels);
  const bool caf = path.find(".caf") != std::string::npos;
  const Outcome out = run_launch(pipeline(caf ? kCafPull : kMp4, path));
  ASSERT_TRUE(out.errors.empty()) << out.errors.front();
  EXPECT_TRUE(out.warnings.empty());
  EXPECT_EQ(out.channels, static_cast<int>(channels));
  ASSERT_FALSE(reference.empty());
  EXPECT_TRUE(samples_of(out) == reference);
}

INSTANTIATE_TEST_SUITE_P(
    Kit, ConformanceStream,
    testing::Values("s16c1.caf", "s16c2.caf", "s16c3.caf", "s16c4.caf", "s16c5.caf", "s16c6.caf",
                    "s16c7.caf", "s16c8.caf", "s24c1.caf", "s24c2.caf", "s24c3.caf", "s24c4.caf",
                    "s24c5.caf", "s24c6.caf", "s24c7.caf", "s24c8.caf", "x16c1.caf", "x16c2.m4a",
                    "x24c2.caf", "x24c5.m4a", "x16c8.caf", "x24c8.m4a", "e16c2-extremes.caf",
                    "e24c2-extremes.caf", "e16c3-quiet.caf", "e24c1-quiet.caf",
                    "h16c2-verbatim.m4a", "h24c1-low-bytes.caf", "h16c2-matrixed.caf"),
    [](const testing::TestParamInfo<const char*>& p) {
      std::string name = p.param;
      for (char& ch : name) {
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

// ---------------------------------------------------------------------------------------------
// Hand-built files: every depth, the channel counts of the layouts, their positions.

struct LayoutCase {
  uint32_t channels;
  uint64_t mask;                // GStreamer's channel mask; 0: mono, which has none
  std::vector<uint32_t> order;  // the stream channel in each output slot
};
// Stream order 1: C; 2: L R; 6: C L R Ls Rs LFE; 8: C Lc Rc L R Ls Rs LFE. GStreamer's order:
// FL FR FC LFE RL RR FLC FRC.
const LayoutCase kLayouts[] = {
    {1, 0x0, {0}},
    {2, 0x3, {0, 1}},
    {6, 0x3F, {1, 2, 0, 5, 3, 4}},
    {8, 0xFF, {3, 4, 0, 7, 5, 6, 1, 2}},
};

struct DepthCase {
  uint32_t bits;
  const char* format;
  uint32_t depth_shift;  // S24LE holds a 20-bit sample shifted left by 4
  const char* path;      // in the decoder's debug line
};
const DepthCase kDepths[] = {
    {16, "S16LE", 0, "the module"},
    {20, "S24LE", 4, "the codec core"},
    {24, "S24LE", 0, "the module"},
    {32, "S32LE", 0, "the codec core"},
};

class HandBuilt : public testing::TestWithParam<std::tuple<LayoutCase, DepthCase>> {};

TEST_P(HandBuilt, DecodesEveryDepthWithItsPositions) {
  const LayoutCase& layout = std::get<0>(GetParam());
  const DepthCase& depth = std::get<1>(GetParam());
  HandFile f;
  f.channels = layout.channels;
  f.bits = depth.bits;
  f.total_frames = 150;  // two full frames of 64 and a short one
  const std::string path = write_scratch(
      "hand_c" + std::to_string(f.channels) + "_b" + std::to_string(f.bits) + ".caf", build_caf(f));
  const Outcome out = run_launch(pipeline(kCafPull, path));
  ASSERT_TRUE(out.errors.empty()) << out.errors.front();
  EXPECT_EQ(out.format, depth.format);
  EXPECT_EQ(out.channels, static_cast<int>(f.channels));
  EXPECT_EQ(out.channel_mask, layout.mask);
  EXPECT_TRUE(samples_of(out, depth.depth_shift) == expected_signal(f, layout.order));
  EXPECT_NE(out.decode_path_lines.find(depth.path), std::string::npos) << out.decode_path_lines;
}

INSTANTIATE_TEST_SUITE_P(LayoutsAndDepths, HandBuilt,
                         testing::Combine(testing::ValuesIn(kLayouts), testing::ValuesIn(kDepths)),
                         [](const testing::TestParamInfo<std::tuple<LayoutCase, DepthCase>>& p) {
                           return std::to_string(std::get<0>(p.param).channels) + "ch_" +
                                  std::to_string(std::get<1>(p.param).bits) + "bit";
                         });

// Priming frames are clipped, the remainder is the last packet's shortfall, in both modes;
// a packet table after the audio data works in both too (push mode seeks back for it).
TEST(CafDemux, PrimingRemainderAndTablePlacement) {
  for (bool table_after_data : {false, true}) {
    HandFile f;
    f.total_frames = 64 * 4 + 20;
    f.priming = 100;  // all of packet 0 and part of packet 1
    f.table_after_data = table_after_data;
    const std::string path = write_scratch(
        std::string("priming") + (table_after_data ? "_late" : "") + ".caf", build_caf(f));
    for (const char* form : {kCafPull, kCafPush}) {
      SCOPED_TRACE(std::string(form) + (table_after_data ? ", table after data" : ""));
      const Outcome out = run_launch(pipeline(form, path));
      ASSERT_TRUE(out.errors.empty()) << out.errors.front();
      EXPECT_TRUE(out.eos);
      EXPECT_EQ(out.first_pts, 0u);
      EXPECT_TRUE(samples_of(out) == expected_signal(f, {0, 1}));
    }
  }
}

// A data chunk of unknown size runs to the end of the file, in either mode.
TEST(CafDemux, DataChunkOfUnknownSize) {
  HandFile f;
  f.data_to_end = true;
  const std::string path = write_scratch("to_end.caf", build_caf(f));
  for (const char* form : {kCafPull, kCafPush}) {
    SCOPED_TRACE(form);
    const Outcome out = run_launch(pipeline(form, path));
    ASSERT_TRUE(out.errors.empty()) << out.errors.front();
    EXPECT_TRUE(out.warnings.empty());
    EXPECT_TRUE(samples_of(out) == expected_signal(f, {0, 1}));
  }
}

// A speaker bitmap other than the stream's standard layout: the channels are in WAV order,
// and the side pair takes GStreamer's side positions.
TEST(CafDemux, SpeakerBitmapGivesThePositions) {
  HandFile f;
  f.channels = 6;
  f.speaker_bitmap = 0x60F;  // FL FR FC LFE SL SR
  const std::string path = write_scratch("bitmap.caf", build_caf(f));
  const Outcome out = run_launch(pipeline(kCafPull, path));
  ASSERT_TRUE(out.errors.empty()) << out.errors.front();
  EXPECT_EQ(out.channel_mask, 0xC0Fu);  // FL FR FC LFE SL SR in GStreamer's bits
  EXPECT_TRUE(samples_of(out) == expected_signal(f, {0, 1, 2, 3, 4, 5}));
}

// What the media library's CAF reader refuses, the demuxer refuses with its reason.
TEST(CafDemux, RefusesWhatIsNotAPlayableCaf) {
  std::vector<uint8_t> disagreeing = build_caf(HandFile());
  disagreeing[47] = 3;  // desc's channel count (8 + 12 + 24 bytes in) against kuki's 2
  const std::string bad = write_scratch("disagreeing.caf", disagreeing);
  const struct {
    std::string path;
    const char* reason;
  } kCases[] = {
      {kSamples + "arpeggio.wav", "not a CAF file"},
      {bad, "desc gives 3 channels but the stream configuration 2"},
  };
  for (const auto& c : kCases) {
    for (const char* form : {kCafPull, kCafPush}) {
      SCOPED_TRACE(c.path + " " + form);
      const Outcome out = run_launch(pipeline(form, c.path));
      ASSERT_FALSE(out.errors.empty());
      EXPECT_NE(out.errors.front().find(c.reason), std::string::npos) << out.errors.front();
    }
  }
}

TEST(CafDemux, TagsBecomeGStreamerTags) {
  HandFile f;
  f.info = {{"title", "Arpeggio in C"}, {"artist", "Nobody"}};
  const std::string path = write_scratch("tagged.caf", build_caf(f));
  const Outcome out = run_launch(pipeline(kCafPull, path));
  ASSERT_TRUE(out.errors.empty()) << out.errors.front();
  ASSERT_FALSE(out.titles.empty());
  EXPECT_EQ(out.titles.front(), "Arpeggio in C");
}

// ---------------------------------------------------------------------------------------------
// Seeking.

class FlushingSeek : public testing::TestWithParam<WayIn> {};

TEST_P(FlushingSeek, ToTheMiddleThenTheSourceFromThere) {
  const media::PcmAudio wav = read_wav_or_fail(kSamples + "arpeggio.wav");
  constexpr GstClockTime kTarget = 2 * GST_SECOND + 123 * GST_MSECOND;
  bool seeked = false;
  const Outcome out =
      run_launch(pipeline(GetParam().form, kSamples + GetParam().file), [&](GstElement* p) {
        seeked = gst_element_seek_simple(
            p, GST_FORMAT_TIME,
            static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE), kTarget);
        gst_element_get_state(p, nullptr, nullptr, 10 * GST_SECOND);
      });
  ASSERT_TRUE(seeked);
  ASSERT_TRUE(out.errors.empty()) << out.errors.front();
  ASSERT_TRUE(GST_CLOCK_TIME_IS_VALID(out.first_pts));
  const uint64_t first = gst_util_uint64_scale_round(out.first_pts, 44100, GST_SECOND);
  const uint64_t target = gst_util_uint64_scale(kTarget, 44100, GST_SECOND);
  EXPECT_LE(first, target);
  EXPECT_GT(first + 4096, target);  // within the packet that holds the target
  const std::vector<int32_t> got = samples_of(out);
  ASSERT_EQ(got.size(), wav.samples.size() - first * 2);
  EXPECT_TRUE(
      std::equal(got.begin(), got.end(), wav.samples.begin() + static_cast<long>(first * 2)));
}

INSTANTIATE_TEST_SUITE_P(Pipelines, FlushingSeek, testing::ValuesIn(kWaysIn), way_in_name);

// ---------------------------------------------------------------------------------------------
// Damage, truncation, refused caps.

// A damaged packet is a warning and silence of its length; the packets around it decode. With
// max-errors 0 it is an error.
TEST(Damage, DamagedPacketBecomesSilenceWithinMaxErrors) {
  for (uint32_t bits : {16u, 32u}) {  // through the module, and through the core
    SCOPED_TRACE(bits);
    HandFile f;
    f.bits = bits;
    f.total_frames = 64 * 3 + 10;
    f.damaged = {1};
    const std::string path = write_scratch("damaged" + std::to_string(bits) + ".caf", build_caf(f));
    const Outcome out = run_launch(pipeline(kCafPull, path));
    ASSERT_TRUE(out.errors.empty()) << out.errors.front();
    EXPECT_TRUE(out.eos);
    ASSERT_EQ(out.warnings.size(), 1u);
    EXPECT_NE(out.warnings.front().find("damaged"), std::string::npos) << out.warnings.front();
    std::vector<int32_t> expected = expected_signal(f, {0, 1});
    std::fill(expected.begin() + 64 * 2, expected.begin() + 128 * 2, 0);
    EXPECT_TRUE(samples_of(out) == expected);

    const Outcome strict = run_launch(pipeline(kCafPull, path) + " max-errors=0");
    ASSERT_FALSE(strict.errors.empty());  // then the demuxer's "streaming stopped"
    EXPECT_TRUE(strict.warnings.empty());
    EXPECT_NE(strict.errors.front().find("damaged"), std::string::npos) << strict.errors.front();
  }
}

// A packet table may give a packet no bytes: push mode hands it on as pull mode does, an empty
// buffer, rather than taking nothing from its adapter.
TEST(Damage, EmptyPacketGoesOnInBothModes) {
  HandFile f;
  f.total_frames = 64 * 3 + 10;
  f.emptied = {1};
  const std::string path = write_scratch("emptied.caf", build_caf(f));
  const std::vector<int32_t> expected = expected_signal(f, {0, 1});
  std::vector<std::vector<int32_t>> got;
  for (const char* form : {kCafPull, kCafPush}) {
    SCOPED_TRACE(form);
    const Outcome out = run_launch(pipeline(form, path));
    ASSERT_TRUE(out.errors.empty()) << out.errors.front();
    EXPECT_TRUE(out.eos);
    got.push_back(samples_of(out));
    ASSERT_GE(got.back().size(), size_t{64} * 2);
    EXPECT_TRUE(std::equal(expected.begin(), expected.begin() + 64 * 2, got.back().begin()));
  }
  EXPECT_TRUE(got[0] == got[1]);
}

// A file cut inside a packet: every whole packet before the cut, a warning, and the end.
TEST(Damage, TruncatedFileEndsAfterItsLastWholePacket) {
  const media::PcmAudio wav = read_wav_or_fail(kSamples + "arpeggio.wav");
  media::AlacReader reader;
  std::string error;
  ASSERT_TRUE(reader.open(kSamples + "arpeggio.caf", &error)) << error;
  const media::PacketRecord& cut_packet = reader.track().packets[20];
  std::vector<uint8_t> bytes = read_file(kSamples + "arpeggio.caf");
  bytes.resize(static_cast<size_t>(cut_packet.offset + cut_packet.size / 2));
  const std::string path = write_scratch("truncated.caf", bytes);
  for (const char* form : {kCafPull, kCafPush}) {
    SCOPED_TRACE(form);
    const Outcome out = run_launch(pipeline(form, path));
    ASSERT_TRUE(out.errors.empty()) << out.errors.front();
    EXPECT_TRUE(out.eos);
    ASSERT_EQ(out.warnings.size(), 1u);
    EXPECT_NE(out.warnings.front().find("truncated"), std::string::npos) << out.warnings.front();
    const std::vector<int32_t> got = samples_of(out);
    ASSERT_EQ(got.size(), size_t{20} * 4096 * 2);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), wav.samples.begin()));
  }
}

// Without its module the element does not start, and says which library it could not load.
TEST(Module, AMissingModuleIsAnErrorNamingIt) {
  setenv("ALAC_DEC_MODULE", "/nonexistent/alac_dec_lumo_v2.so", 1);
  const Outcome out = run_launch(pipeline(kCafPull, kSamples + "arpeggio.caf"));
  unsetenv("ALAC_DEC_MODULE");
  ASSERT_FALSE(out.errors.empty());
  EXPECT_NE(out.errors.front().find("/nonexistent/alac_dec_lumo_v2.so"), std::string::npos)
      << out.errors.front();
  EXPECT_TRUE(out.bytes.empty());
}

// appsrc hands the decoder codec_data and hand-built packets as a demuxer would.
Outcome run_appsrc(const std::vector<uint8_t>* codec_data, const std::vector<uint8_t>& packet) {
  GstElement* pipeline = gst_parse_launch(
      "appsrc name=in format=time ! lumoalacdec ! appsink name=out sync=false", nullptr);
  GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "in");
  GstCaps* caps = gst_caps_new_simple("audio/x-alac", "channels", G_TYPE_INT, 2, "rate", G_TYPE_INT,
                                      44100, nullptr);
  if (codec_data != nullptr) {
    GstBuffer* cd = gst_buffer_new_memdup(codec_data->data(), codec_data->size());
    gst_caps_set_simple(caps, "codec_data", GST_TYPE_BUFFER, cd, nullptr);
    gst_buffer_unref(cd);
  }
  g_object_set(src, "caps", caps, nullptr);
  gst_caps_unref(caps);
  GstBuffer* buffer = gst_buffer_new_memdup(packet.data(), packet.size());
  GST_BUFFER_PTS(buffer) = 0;
  gst_app_src_push_buffer(GST_APP_SRC(src), buffer);
  gst_app_src_end_of_stream(GST_APP_SRC(src));
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
  Outcome out = run(pipeline, GST_APP_SINK(sink));
  gst_object_unref(sink);
  gst_object_unref(src);
  gst_object_unref(pipeline);
  return out;
}

std::vector<uint8_t> alac_atom(const std::vector<uint8_t>& config) {
  std::vector<uint8_t> atom;
  be(&atom, 12 + config.size(), 4);
  atom.insert(atom.end(), {'a', 'l', 'a', 'c', 0, 0, 0, 0});
  atom.insert(atom.end(), config.begin(), config.end());
  return atom;
}

TEST(Caps, BothCodecDataFormsDecode) {
  HandFile f;
  f.total_frames = 64;
  const std::vector<uint8_t> packet = verbatim_frame(2, 16, 0, 64, 64);
  const std::vector<uint8_t> bare = config_bytes(f);
  const std::vector<uint8_t> atom = alac_atom(bare);
  ASSERT_EQ(atom.size(), 36u);
  for (const std::vector<uint8_t>* form : {&bare, &atom}) {
    SCOPED_TRACE(form->size());
    const Outcome out = run_appsrc(form, packet);
    ASSERT_TRUE(out.errors.empty()) << out.errors.front();
    EXPECT_TRUE(samples_of(out) == expected_signal(f, {0, 1}));
  }
}

TEST(Caps, BadCodecDataIsRefusedWithItsReason) {
  HandFile f;
  const std::vector<uint8_t> packet = verbatim_frame(2, 16, 0, 64, 64);
  const std::vector<uint8_t> good = config_bytes(f);
  std::vector<uint8_t> nine_channels = good;
  nine_channels[9] = 9;
  std::vector<uint8_t> depth_8 = good;
  depth_8[5] = 8;
  std::vector<uint8_t> long_frames = good;
  long_frames[2] = 0x20;  // 8192 samples
  long_frames[3] = 0;
  const std::vector<uint8_t> ten_bytes(10, 0);
  std::vector<uint8_t> short_atom = alac_atom(good);
  short_atom[3] = 20;
  const struct {
    const char* name;
    const std::vector<uint8_t>* codec_data;
    const char* reason;
  } kCases[] = {
      {"missing", nullptr, "no codec_data"},
      {"ten bytes", &ten_bytes, "10 bytes"},
      {"nine channels", &nine_channels, "9 channels"},
      {"8-bit", &depth_8, "depth of 8"},
      {"8192-sample frames", &long_frames, "8192"},
      {"short 'alac' atom", &short_atom, "'alac' atom"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Outcome out = run_appsrc(c.codec_data, packet);
    ASSERT_FALSE(out.errors.empty());
    EXPECT_NE(out.errors.front().find("lumoalacdec"), std::string::npos) << out.errors.front();
    EXPECT_NE(out.errors.front().find(c.reason), std::string::npos) << out.errors.front();
    EXPECT_TRUE(out.bytes.empty());
  }
}

class GstEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    // The build's plugin, and a registry of this build's own.
    setenv("GST_PLUGIN_PATH", LUMO_GST_PLUGIN_DIR, 1);
    setenv("GST_REGISTRY_1_0", LUMO_GST_PLUGIN_DIR "/test-registry.bin", 0);
    gst_init(nullptr, nullptr);
    gst_debug_remove_log_function(gst_debug_log_default);
    gst_debug_add_log_function(capture_debug, nullptr, nullptr);
    gst_debug_set_threshold_for_name("lumoalacdec", GST_LEVEL_INFO);
    ASSERT_NE(gst_element_factory_find("lumoalacdec"), nullptr);
    ASSERT_NE(gst_element_factory_find("lumocafdemux"), nullptr);
  }
  // Frees what GStreamer holds, so that a leak checker sees only what the tests left.
  void TearDown() override {
    gst_deinit();
    if (!g_scratch.empty()) std::filesystem::remove_all(g_scratch);
  }
};

const testing::Environment* const kGst = testing::AddGlobalTestEnvironment(new GstEnvironment);

}  // namespace

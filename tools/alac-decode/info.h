// --info: what a file holds and how it would be decoded, gathered once, then written for people
// (a block of lines per file) or for scripts (one JSON object per file and line).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "alac_file.h"
#include "alac_format.h"
#include "module_host.h"
#include "packet_decoder.h"
#include "tags.h"

namespace tool {

struct InfoFacts {
  std::string file;  // as the user named it
  std::string container;
  uint64_t file_bytes = 0;  // 0: unknown (a pipe)
  StreamConfig config{};
  size_t packets = 0;
  uint64_t samples = 0;  // per channel, priming and remainder excluded
  uint32_t priming = 0;
  uint32_t remainder = 0;
  double seconds = 0;
  double bit_rate = 0;        // bits per second of the packets
  double compression = 0;     // packet bytes / PCM bytes at the stream's depth
  uint32_t mask = 0;          // WAV mask the layout gives
  bool layout_named = true;   // false: a layout naming no known speakers
  std::string layout_source;  // where the speakers come from
  std::vector<media::Tag> tags;
  std::string md5;  // empty: none stored
  alac_host::DecodePath path = alac_host::DecodePath::kModule;
  // Through the module only: its files, its instance and the events it raised.
  std::string module;
  std::string platform;
  uint32_t instance_size = 0;
  std::vector<alac_host::RecordedEvent> events;
};

// The facts of an opened file and of the decoder configured for it (and its host, when the
// module decodes it).
InfoFacts gather_info(const std::string& file, const media::AlacReader& reader,
                      const alac_host::PacketDecoder& decoder, const alac_host::ModuleHost& host,
                      const alac_host::ModulePaths& paths);

// Names, tags and paths made safe for a terminal.
void write_info_text(const InfoFacts& facts, std::FILE* out);
// One line of JSON, valid UTF-8 whatever the tags hold.
void write_info_json(const InfoFacts& facts, std::FILE* out);

}  // namespace tool

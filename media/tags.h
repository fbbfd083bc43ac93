// Tags and the PCM checksum in each container: WAV 'LIST'/'INFO', MP4 'udta'/'meta'/'ilst' and
// CAF 'info', mapped onto one set of names (title, artist, album, date, comment, track, genre).
// RIFF INFO ids without a name here (ISFT, ICOP, ...) are carried under their id: into CAF 'info'
// as the key, into MP4 as a freeform item of this project. The MD5 lives in MP4 as the freeform
// item (mean kFreeformMean, name "MD5") and in CAF as the 'info' entry kCafMd5Key; taken in WAV
// channel order, under the name "WAV MD5" and the key kCafMd5WavKey.
//
// Every parser reads through ByteReader and refuses, with a problem, any size or count that
// leaves its record; text is kept as bytes (printing escapes it).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "byte_reader.h"
#include "media_types.h"

namespace media {

constexpr const char kFreeformMean[] = "com.github.alac-tools";
constexpr const char kMd5Name[] = "MD5";
constexpr const char kCafMd5Key[] = "alac-tools MD5";
// The same checksum taken in WAV channel order (TrackInfo::md5_wav_order).
constexpr const char kMd5WavName[] = "WAV MD5";
constexpr const char kCafMd5WavKey[] = "alac-tools WAV MD5";
// A tag value, or all of a container's tags, beyond this is refused rather than kept.
constexpr size_t kMaxTagBytes = 1u << 16;
constexpr size_t kMaxTags = 256;

// The tools' tag names, in the order --info lists them.
const std::vector<std::string>& tag_names();
// True for a name of tag_names() or a RIFF INFO id (four characters, 'I' first).
bool tag_name_ok(const std::string& name);
// Sets name to value, replacing an earlier value.
void set_tag(std::vector<Tag>* tags, const std::string& name, const std::string& value);
// A value as it may be printed on a terminal: control characters as \xNN.
std::string printable(const std::string& text);
bool md5_hex_ok(const std::string& hex);

// WAV: the body of a 'LIST' chunk (beginning with its list type); lists other than 'INFO' add
// nothing.
bool parse_wav_info(ByteReader list, std::vector<Tag>* tags, std::string* problem);
// The whole 'LIST' chunk, or nothing when no tag maps to INFO.
std::vector<uint8_t> build_wav_info(const std::vector<Tag>& tags);

// MP4: the body of 'udta' (a 'meta' in it holds the 'ilst').
bool parse_mp4_udta(ByteReader udta, TrackInfo* info, std::string* problem);
// False, naming the tag and what MP4 can hold, when a value has no place in its item (a track
// number that is not N or N/TOTAL of 0..65535): the writers refuse it rather than drop it.
bool mp4_tags_ok(const std::vector<Tag>& tags, std::string* problem);
// The whole 'udta' box, or nothing when there are no tags and no MD5.
std::vector<uint8_t> build_mp4_udta(const TrackInfo& info);

// CAF: the body of an 'info' chunk.
bool parse_caf_info(ByteReader body, TrackInfo* info, std::string* problem);
// The body of an 'info' chunk; with reserve_md5 the MD5 entry is written with zeros in place of
// an MD5 not yet known, and *md5_at (when given) tells where its 32 digits lie in the body.
std::vector<uint8_t> build_caf_info(const TrackInfo& info, bool reserve_md5, size_t* md5_at);

}  // namespace media

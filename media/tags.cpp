// Tag maps and the container records that hold tags.
#include "tags.h"

#include <cstdio>

#include "byte_writer.h"
#include "mp4_boxes.h"

namespace media {

namespace {

using namespace box;

constexpr uint32_t kList = fourcc("LIST");
constexpr uint32_t kInfo = fourcc("INFO");
constexpr uint32_t kMdir = fourcc("mdir");
constexpr uint32_t kAppl = fourcc("appl");
constexpr uint32_t kData = fourcc("data");
constexpr uint32_t kFreeform = fourcc("----");
constexpr uint32_t kMean = fourcc("mean");
constexpr uint32_t kName = fourcc("name");
constexpr uint32_t kTrkn = fourcc("trkn");
constexpr uint32_t kCopyrightSign = 0xA9;  // '©' opens the text items' codes
constexpr uint32_t kDataHeaderBytes = 8;   // type indicator, locale
constexpr uint32_t kDataTypeImplicit = 0;
constexpr uint32_t kDataTypeUtf8 = 1;
// trkn holds 0, track, total, 0 (16 bits each); some writers leave out the last field.
constexpr uint32_t kTrknReadBytes = 6;
constexpr uint32_t kRiffChunkHeaderBytes = 8;
constexpr size_t kRiffIdBytes = 4;

// The array reference takes exactly three letters and their NUL, so a code of another length does
// not compile. "nam" gives 0xA96E616D.
constexpr uint32_t mp4_text_code(const char (&code)[4]) {
  return (kCopyrightSign << 24) | (static_cast<uint32_t>(static_cast<uint8_t>(code[0])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(code[1])) << 8) |
         static_cast<uint32_t>(static_cast<uint8_t>(code[2]));
}

// Each row ties one tag name to its key in the three containers. Parsers search a container's
// column and store the name; builders look the name up and write the column. Row order is also the
// order of tag_names().
struct TagMap {
  const char* name;
  uint32_t riff;    // INFO id
  uint32_t mp4;     // ilst item
  const char* caf;  // 'info' key
};
// clang-format off
const TagMap kTagMap[] = {
    {"title",   fourcc("INAM"), mp4_text_code("nam"), "title"},
    {"artist",  fourcc("IART"), mp4_text_code("ART"), "artist"},
    {"album",   fourcc("IPRD"), mp4_text_code("alb"), "album"},
    {"date",    fourcc("ICRD"), mp4_text_code("day"), "year"},
    {"comment", fourcc("ICMT"), mp4_text_code("cmt"), "comments"},
    {"track",   fourcc("ITRK"), kTrkn,                "track number"},
    {"genre",   fourcc("IGNR"), mp4_text_code("gen"), "genre"},
};
// clang-format on

bool fail(const std::string& problem, std::string* out) {
  *out = problem;
  return false;
}

// Exact, case-sensitive match. The result points into the static table, so callers may keep it;
// null means the name has no row, and callers then try riff_id_ok.
const TagMap* by_name(const std::string& name) {
  for (const TagMap& m : kTagMap) {
    if (name == m.name) return &m;
  }
  return nullptr;
}

// Most significant byte first, the reverse of riff_code: 0x49534654 gives "ISFT". The bytes are
// not checked here, so the caller passes the result through riff_id_ok before using it as a name.
std::string fourcc_string(uint32_t code) {
  std::string s;
  for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((code >> shift) & 0xFF);
  return s;
}

// Besides the table's names, this form alone is carried between containers. "MD5" and "WAV MD5"
// fail it by their length, so a tag stored under its id cannot be taken for the checksum item.
bool riff_id_ok(const std::string& id) {
  if (id.size() != kRiffIdBytes || id[0] != 'I') return false;
  for (char c : id) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// Callers check riff_id_ok first: with more than four characters the early ones would be shifted
// out of the 32 bits.
uint32_t riff_code(const std::string& id) {
  uint32_t v = 0;
  for (char c : id) v = (v << 8) | static_cast<uint8_t>(c);
  return v;
}

// Text up to the first NUL (RIFF and CAF strings are NUL-terminated, some writers pad).
std::string text_of(const uint8_t* p, size_t n) {
  // The bound n comes first in the loop, so a string without a NUL ends at its record's edge.
  size_t len = 0;
  while (len < n && p[len] != 0) ++len;
  return std::string(reinterpret_cast<const char*>(p), len);
}

// Every parser stores its tags through here, which is where the limits on untrusted input apply;
// set_tag itself has none. Both limits are inclusive: a value of 65536 bytes and a 256th tag are
// still accepted.
bool add_tag(std::vector<Tag>* tags, const std::string& name, const std::string& value,
             std::string* problem) {
  if (value.size() > kMaxTagBytes) {
    return fail("tag " + name + " holds " + std::to_string(value.size()) + " bytes", problem);
  }
  if (tags->size() >= kMaxTags) {
    return fail("more than " + std::to_string(kMaxTags) + " tags", problem);
  }
  set_tag(tags, name, value);
  return true;
}

// "N" or "N/M" into the track and total; false for anything else.
bool parse_track(const std::string& text, uint32_t* track, uint32_t* total) {
  unsigned a = 0;
  unsigned b = 0;
  char rest = 0;
  *total = 0;
  // The trailing %c catches leftovers: "3/12" converts two fields and passes, "3/12x" converts
  // three and fails. Five digits at most keep the number from overflowing, and the range check
  // then refuses 65536 to 99999.
  if (std::sscanf(text.c_str(), "%5u/%5u%c", &a, &b, &rest) == 2 && a <= 0xFFFF && b <= 0xFFFF) {
    *track = a;
    *total = b;
    return true;
  }
  // Reached for a lone "N", with the total left at 0. "3/" and "123456" convert a second field
  // here, so they are refused.
  if (std::sscanf(text.c_str(), "%5u%c", &a, &rest) == 1 && a <= 0xFFFF) {
    *track = a;
    return true;
  }
  return false;
}

// Writes neither a length nor a NUL; the caller adds what its container needs.
void text_bytes(ByteWriter* w, const std::string& s) {
  w->bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// The value has no terminator: its length follows from the size of the box, which close_box
// completes once the bytes are written.
void write_data(ByteWriter* w, uint32_t type, const std::string& value) {
  const size_t data = open_box(w, kData);
  w->be32(type);
  w->be32(0);  // locale
  text_bytes(w, value);
  close_box(w, data);
}

// 'mean' and 'name' are full boxes, with version and flags ahead of their text, while 'data' has
// its own header of type and locale. parse_freeform skips the same prefixes.
void write_freeform(ByteWriter* w, const std::string& name, const std::string& value) {
  const size_t item = open_box(w, kFreeform);
  size_t box = open_full_box(w, kMean, 0, 0);
  text_bytes(w, kFreeformMean);
  close_box(w, box);
  box = open_full_box(w, kName, 0, 0);
  text_bytes(w, name);
  close_box(w, box);
  write_data(w, kDataTypeUtf8, value);
  close_box(w, item);
}

// The 'data' box of an item: its type and value.
bool item_data(ByteReader item, uint32_t* type, std::string* value, bool* found,
               std::string* problem) {
  *found = false;
  // The first 'data' box decides the result. An item without one still returns true with *found
  // false, so the caller passes over it and only a malformed box is an error.
  while (item.remaining() > 0) {
    Box child_box;
    if (!box::next_box(&item, &child_box, problem)) return false;
    const uint32_t child = child_box.type;
    ByteReader body = child_box.body;
    if (child != kData) continue;
    if (!body.has(kDataHeaderBytes)) return fail("tag data box is too short", problem);
    *type = body.be32();
    // Read only to move the cursor on to the value.
    body.be32();  // locale
    *value = std::string(reinterpret_cast<const char*>(body.cursor()), body.remaining());
    *found = true;
    return true;
  }
  return true;
}

// The parts are gathered first and judged after the loop, so the children may come in any order. A
// repeated 'mean' or 'name' replaces the earlier one, whereas the first 'data' box is kept.
bool parse_freeform(ByteReader item, TrackInfo* info, std::string* problem) {
  std::string mean;
  std::string name;
  std::string value;
  bool have_value = false;
  while (item.remaining() > 0) {
    Box child_box;
    if (!box::next_box(&item, &child_box, problem)) return false;
    const uint32_t child = child_box.type;
    ByteReader body = child_box.body;
    if (child == kMean || child == kName) {
      if (!body.has(kFullBoxBytes)) return fail("freeform tag box is too short", problem);
      body.skip(kFullBoxBytes);
      (child == kMean ? mean : name) =
          std::string(reinterpret_cast<const char*>(body.cursor()), body.remaining());
    } else if (child == kData && !have_value) {
      if (!body.has(kDataHeaderBytes)) return fail("tag data box is too short", problem);
      body.skip(kDataHeaderBytes);
      value = std::string(reinterpret_cast<const char*>(body.cursor()), body.remaining());
      have_value = true;
    }
  }
  // Freeform items of other programs are theirs; only ours are read.
  if (mean != kFreeformMean || !have_value) return true;
  // Must come before the riff_id_ok test, which would drop both of these names.
  if (name == kMd5Name || name == kMd5WavName) {
    if (!md5_hex_ok(value)) return fail("the MD5 tag is not 32 hex digits", problem);
    info->md5 = value;
    // Set along with the digest, so the flag describes the MD5 that was read last.
    info->md5_wav_order = name == kMd5WavName;
    return true;
  }
  if (!riff_id_ok(name)) return true;
  return add_tag(&info->tags, name, value, problem);
}

bool parse_ilst(ByteReader ilst, TrackInfo* info, std::string* problem) {
  while (ilst.remaining() > 0) {
    Box item_box;
    if (!box::next_box(&ilst, &item_box, problem)) return false;
    const uint32_t type = item_box.type;
    const ByteReader item = item_box.body;
    // Freeform items have no row in the table, so they are handled before the lookup.
    if (type == kFreeform) {
      if (!parse_freeform(item, info, problem)) return false;
      continue;
    }
    const TagMap* map = nullptr;
    for (const TagMap& m : kTagMap) {
      if (m.mp4 == type) map = &m;
    }
    if (map == nullptr) continue;
    uint32_t data_type = 0;
    std::string value;
    bool found = false;
    if (!item_data(item, &data_type, &value, &found, problem)) return false;
    if (!found) continue;
    // The declared data type is not looked at for trkn; the bytes are decoded by position. 00 00
    // 00 03 00 0C becomes "3/12", and a total of 0 leaves just "3". Both forms pass parse_track,
    // so the tag can be written back to MP4.
    if (type == kTrkn) {
      if (value.size() < kTrknReadBytes) return fail("the trkn tag is too short", problem);
      ByteReader r(reinterpret_cast<const uint8_t*>(value.data()), value.size());
      r.be16();
      const uint32_t track = r.be16();
      const uint32_t total = r.be16();
      value = std::to_string(track) + (total != 0 ? "/" + std::to_string(total) : "");
    } else if (data_type != kDataTypeUtf8) {
      // Text items of another type are skipped without an error, since their bytes are not
      // declared as UTF-8.
      continue;
    }
    if (!add_tag(&info->tags, map->name, value, problem)) return false;
  }
  return true;
}

}  // namespace

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid.
const std::vector<std::string>& tag_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const TagMap& m : kTagMap) v.push_back(m.name);
    return v;
  }();
  return names;
}

// Accepts exactly the names the builders can write; they silently leave out a tag with another
// name.
bool tag_name_ok(const std::string& name) {
  return by_name(name) != nullptr || riff_id_ok(name);
}

// A replaced tag keeps its place in the list, so the order is that of first appearance.
void set_tag(std::vector<Tag>* tags, const std::string& name, const std::string& value) {
  for (Tag& t : *tags) {
    if (t.name == name) {
      t.value = value;
      return;
    }
  }
  tags->push_back(Tag{name, value});
}

std::string printable(const std::string& text) {
  std::string out;
  for (char c : text) {
    // Plain char may be signed; without the cast, UTF-8 bytes from 0x80 up would compare below
    // 0x20 and be escaped.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02X", u);
      out += esc;
    } else {
      out += c;
    }
  }
  return out;
}

// Upper-case digits are refused. The fixed length matters to build_caf_info, which reserves
// exactly 32 characters for the digest.
bool md5_hex_ok(const std::string& hex) {
  if (hex.size() != 32) return false;
  for (char c : hex) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool parse_wav_info(ByteReader list, std::vector<Tag>* tags, std::string* problem) {
  if (list.be32() != kInfo) return true;
  // Ids are read big-endian and sizes little-endian. A tail shorter than an item header is
  // ignored.
  while (list.remaining() >= kRiffChunkHeaderBytes) {
    const uint32_t id = list.be32();
    const uint32_t bytes = list.le32();
    // Must precede text_of, which reads straight from the cursor without the reader's checks.
    if (!list.has(bytes)) {
      return fail("INFO item " + fourcc_text(id) + " of " + std::to_string(bytes) +
                      " bytes runs past its list",
                  problem);
    }
    const std::string value = text_of(list.cursor(), bytes);
    list.skip(bytes);
    // The pad byte is not counted in the item's size: an item of 5 bytes takes 6. A last item that
    // lacks its pad is accepted.
    if (bytes & 1) list.skip(list.has(1) ? 1 : 0);  // items are padded to an even size
    const TagMap* map = nullptr;
    for (const TagMap& m : kTagMap) {
      if (m.riff == id) map = &m;
    }
    // An id without a row keeps its own four characters as the tag name; one that is not a proper
    // INFO id is dropped without an error.
    const std::string id_text = fourcc_string(id);
    if (map != nullptr) {
      if (!add_tag(tags, map->name, value, problem)) return false;
    } else if (riff_id_ok(id_text)) {
      if (!add_tag(tags, id_text, value, problem)) return false;
    }
  }
  return true;
}

std::vector<uint8_t> build_wav_info(const std::vector<Tag>& tags) {
  std::vector<uint8_t> out;
  ByteWriter w(&out);
  w.be32(kList);
  // Placeholder for the size at offset 4, patched once all items are written.
  w.le32(0);
  w.be32(kInfo);
  bool any = false;
  for (const Tag& t : tags) {
    const TagMap* map = by_name(t.name);
    if (map == nullptr && !riff_id_ok(t.name)) continue;
    // The size counts the NUL but not the pad. "Song" has size 5 and takes 8 + 5 + 1 = 14 bytes.
    const uint32_t size = static_cast<uint32_t>(t.value.size() + 1);  // with its NUL
    w.be32(map != nullptr ? map->riff : riff_code(t.name));
    w.le32(size);
    text_bytes(&w, t.value);
    w.u8(0);
    if (size & 1) w.u8(0);
    any = true;
  }
  // Without items the header written above is discarded, so the WAV header gets no empty list.
  if (!any) return {};
  // The size leaves out the id and the size field itself: with the single title "Song" the chunk
  // is 26 bytes and the field holds 18.
  w.patch_le32(4, static_cast<uint32_t>(out.size() - kRiffChunkHeaderBytes));
  return out;
}

bool parse_mp4_udta(ByteReader udta, TrackInfo* info, std::string* problem) {
  while (udta.remaining() > 0) {
    Box meta_box;
    if (!box::next_box(&udta, &meta_box, problem)) return false;
    if (meta_box.type != kMeta) continue;
    ByteReader meta = meta_box.body;
    // 'meta' is a full box in MP4 files and a plain one in QuickTime's: a plain one begins
    // with its first child's header.
    if (meta.has(2 * kBoxHeaderBytes)) {
      // In the plain form these four bytes are the first child's type; in the full form version
      // and flags push that child's size field here instead.
      ByteReader peek(meta.cursor() + 4, 4);
      if (peek.be32() != kHdlr) meta.skip(kFullBoxBytes);
    }
    while (meta.remaining() > 0) {
      Box child;
      if (!box::next_box(&meta, &child, problem)) return false;
      // Further 'ilst' boxes add to the same tags, a later value replacing an earlier one of the
      // same name.
      if (child.type == kIlst && !parse_ilst(child.body, info, problem)) return false;
    }
  }
  return true;
}

// Has to run before build_mp4_udta, which returns only bytes and so cannot report a bad track
// number; it would leave the tag out.
bool mp4_tags_ok(const std::vector<Tag>& tags, std::string* problem) {
  for (const Tag& t : tags) {
    const TagMap* map = by_name(t.name);
    uint32_t track = 0;
    uint32_t total = 0;
    if (map != nullptr && map->mp4 == kTrkn && !parse_track(t.value, &track, &total)) {
      return fail("the tag " + t.name + "=" + printable(t.value) +
                      " cannot be stored in MP4, whose track number is N or N/TOTAL, each 0 "
                      "to 65535",
                  problem);
    }
  }
  return true;
}

std::vector<uint8_t> build_mp4_udta(const TrackInfo& info) {
  std::vector<uint8_t> out;
  if (info.tags.empty() && info.md5.empty()) return out;
  ByteWriter w(&out);
  const size_t udta = open_box(&w, kUdta);
  const size_t meta = open_full_box(&w, kMeta, 0, 0);
  const size_t hdlr = open_full_box(&w, kHdlr, 0, 0);
  w.be32(0);  // pre-defined
  w.be32(kMdir);
  w.be32(kAppl);
  w.zeros(8);
  w.u8(0);  // empty name
  close_box(&w, hdlr);
  const size_t ilst = open_box(&w, kIlst);
  for (const Tag& t : info.tags) {
    const TagMap* map = by_name(t.name);
    if (map == nullptr) {
      if (riff_id_ok(t.name)) write_freeform(&w, t.name, t.value);
      continue;
    }
    // item is the offset where the box begins, so the resize below can take back its header when
    // the track number does not parse.
    const size_t item = open_box(&w, map->mp4);
    uint32_t track = 0;
    uint32_t total = 0;
    if (map->mp4 == kTrkn) {
      if (!parse_track(t.value, &track, &total)) {
        out.resize(item);  // refused by mp4_tags_ok before any writer gets here
        continue;
      }
      std::vector<uint8_t> value;
      ByteWriter v(&value);
      // "3/12" is stored as 00 00 00 03 00 0C 00 00.
      v.be16(0);
      v.be16(track);
      v.be16(total);
      v.be16(0);
      write_data(&w, kDataTypeImplicit, std::string(value.begin(), value.end()));
    } else {
      write_data(&w, kDataTypeUtf8, t.value);
    }
    close_box(&w, item);
  }
  if (!info.md5.empty()) {
    write_freeform(&w, info.md5_wav_order ? kMd5WavName : kMd5Name, info.md5);
  }
  // Boxes close from the innermost outwards, as each size includes the boxes within it.
  close_box(&w, ilst);
  close_box(&w, meta);
  close_box(&w, udta);
  return out;
}

bool parse_caf_info(ByteReader body, TrackInfo* info, std::string* problem) {
  const uint32_t entries = body.be32();
  if (body.failed()) return fail("info chunk is shorter than its entry count", problem);
  // Each entry takes at least two bytes (two empty strings).
  if (entries > body.remaining() / 2) {
    // Refused before the loop starts: 10 remaining bytes, for example, can hold 5 entries at most.
    return fail("info chunk claims " + std::to_string(entries) + " entries in " +
                    std::to_string(body.remaining()) + " bytes",
                problem);
  }
  // Works on the enclosing reader, so each call continues where the last one ended. Without a NUL
  // it returns false and leaves the reader where it was.
  auto next_string = [&](std::string* s) {
    const uint8_t* p = body.cursor();
    size_t n = 0;
    while (n < body.remaining() && p[n] != 0) ++n;
    if (n == body.remaining()) return false;  // no terminating NUL
    *s = std::string(reinterpret_cast<const char*>(p), n);
    body.skip(n + 1);
    return true;
  };
  for (uint32_t i = 0; i < entries; ++i) {
    std::string key;
    std::string value;
    // The order matters: the key is read first, and the value only if the key was complete.
    if (!next_string(&key) || !next_string(&value)) {
      return fail("info chunk ends inside entry " + std::to_string(i), problem);
    }
    // Tested ahead of the table, as neither key has a row or the form of an INFO id, and the
    // digest belongs in info->md5 rather than among the tags.
    if (key == kCafMd5Key || key == kCafMd5WavKey) {
      if (!md5_hex_ok(value)) return fail("the MD5 entry is not 32 hex digits", problem);
      info->md5 = value;
      info->md5_wav_order = key == kCafMd5WavKey;
      continue;
    }
    const TagMap* map = nullptr;
    for (const TagMap& m : kTagMap) {
      if (key == m.caf) map = &m;
    }
    if (map != nullptr) {
      if (!add_tag(&info->tags, map->name, value, problem)) return false;
    } else if (riff_id_ok(key)) {
      if (!add_tag(&info->tags, key, value, problem)) return false;
    }
  }
  return true;
}

std::vector<uint8_t> build_caf_info(const TrackInfo& info, bool reserve_md5, size_t* md5_at) {
  std::vector<uint8_t> out;
  ByteWriter w(&out);
  // Placeholder for the entry count. It remains in the result even with no entries, giving a body
  // of four zero bytes.
  w.be32(0);
  uint32_t entries = 0;
  auto entry = [&](const std::string& key, const std::string& value) {
    text_bytes(&w, key);
    w.u8(0);
    text_bytes(&w, value);
    w.u8(0);
    ++entries;
  };
  for (const Tag& t : info.tags) {
    const TagMap* map = by_name(t.name);
    if (map != nullptr) {
      entry(map->caf, t.value);
    } else if (riff_id_ok(t.name)) {
      entry(t.name, t.value);
    }
  }
  // Written out by hand instead of through entry(), because the position between key and value is
  // needed. *md5_at is left untouched when no MD5 entry is written.
  if (reserve_md5 || !info.md5.empty()) {
    text_bytes(&w, info.md5_wav_order ? kCafMd5WavKey : kCafMd5Key);
    w.u8(0);
    if (md5_at != nullptr) *md5_at = w.pos();
    // The zeros are as long as a digest, so the real one can later overwrite them in place without
    // changing any size. A digest already known is written even when reserve_md5 is set.
    text_bytes(&w, info.md5.empty() ? std::string(32, '0') : info.md5);
    w.u8(0);
    ++entries;
  }
  w.patch_be32(0, entries);
  return out;
}

}  // namespace media

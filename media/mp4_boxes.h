// MP4 boxes: reading one from its parent, bounded by it, and writing one whose size is patched
// when it closes. Shared by the track reader and writer and the tag records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "byte_reader.h"
#include "byte_writer.h"

namespace media {
namespace box {

constexpr uint32_t kBoxHeaderBytes = 8;
constexpr uint32_t kLargeBoxHeaderBytes = 16;  // size 1, type, 64-bit size
constexpr uint32_t kLargeSizeMarker = 1;
constexpr uint32_t kToEndMarker = 0;
constexpr uint32_t kFullBoxBytes = 4;  // version u8, flags u24
// Boxes both the track and the tag records look for.
constexpr uint32_t kHdlr = fourcc("hdlr");
constexpr uint32_t kUdta = fourcc("udta");
constexpr uint32_t kMeta = fourcc("meta");
constexpr uint32_t kIlst = fourcc("ilst");

inline bool box_fail(const std::string& problem, std::string* error) {
  if (error) *error = problem;
  return false;
}

struct Box {
  uint32_t type = 0;
  ByteReader body;
};

// Reads the next box of parent; false with *error set when its header or size is bad.
inline bool next_box(ByteReader* parent, Box* box, std::string* error) {
  const size_t start = parent->pos();
  if (!parent->has(kBoxHeaderBytes)) {
    return box_fail("truncated box header at byte " + std::to_string(start), error);
  }
  const uint32_t size32 = parent->be32();
  box->type = parent->be32();
  uint64_t header = kBoxHeaderBytes;
  uint64_t size = size32;
  if (size32 == kLargeSizeMarker) {
    if (!parent->has(8))
      return box_fail("truncated 64-bit size of box " + fourcc_text(box->type), error);
    size = parent->be64();
    header = kLargeBoxHeaderBytes;
  } else if (size32 == kToEndMarker) {
    size = header + parent->remaining();
  }
  if (size < header) {
    return box_fail("box " + fourcc_text(box->type) + " has size " + std::to_string(size) +
                        ", smaller than its header",
                    error);
  }
  if (!parent->has(size - header)) {
    return box_fail("box " + fourcc_text(box->type) + " of " + std::to_string(size) +
                        " bytes runs past the end of its container",
                    error);
  }
  box->body = parent->take(size - header);
  return true;
}

// Opens a box whose size is patched by close_box.
inline size_t open_box(ByteWriter* w, uint32_t type) {
  const size_t at = w->pos();
  w->be32(0);
  w->be32(type);
  return at;
}
inline void close_box(ByteWriter* w, size_t at) {
  w->patch_be32(at, static_cast<uint32_t>(w->pos() - at));
}
inline size_t open_full_box(ByteWriter* w, uint32_t type, uint32_t version, uint32_t flags) {
  const size_t at = open_box(w, type);
  w->be32((version << 24) | flags);
  return at;
}

}  // namespace box
}  // namespace media

#include "caf_index.h"

#include <utility>

#include "byte_reader.h"
#include "caf.h"
#include "input_file.h"

namespace lumo_gst {

namespace {

using media::fourcc;

constexpr uint32_t kCaff = fourcc("caff");
constexpr uint32_t kData = fourcc("data");
constexpr uint32_t kFileHeaderBytes = 8;     // 'caff', version u16, flags u16
constexpr uint32_t kChunkHeaderBytes = 12;   // type, signed 64-bit size
constexpr uint32_t kEditCountBytes = 4;      // leads the data chunk
constexpr uint64_t kSizeToEnd = UINT64_MAX;  // a data chunk of size -1 runs to the end
// The chunks that describe the track, each kept once (the first of its kind), as the media
// library's reader keeps them.
constexpr uint32_t kDescribing[] = {fourcc("desc"), fourcc("kuki"), fourcc("pakt"), fourcc("chan"),
                                    fourcc("info")};
constexpr uint32_t kPaktBit = 1u << 2;
// Describing chunks are held to the media library's bound; the packet table grows with the
// file (a byte or two a packet), so it gets room for some hundred million packets.
using media::kMaxDescribingChunk;
constexpr uint64_t kMaxPacketTable = uint64_t{1} << 28;

uint32_t describing_bit(uint32_t type) {
  for (uint32_t i = 0; i < sizeof kDescribing / sizeof kDescribing[0]; ++i) {
    if (kDescribing[i] == type) return 1u << i;
  }
  return 0;
}

void put_be(std::vector<uint8_t>* out, uint64_t value, uint32_t bytes) {
  for (uint32_t i = bytes; i-- > 0;) out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

}  // namespace

CafIndexBuilder::CafIndexBuilder(uint64_t file_size) : file_size_(file_size) {
  want(0, kFileHeaderBytes);
}

void CafIndexBuilder::want(uint64_t offset, uint64_t size) {
  wanted_.offset = offset;
  wanted_.size = static_cast<uint32_t>(size);
}

CafIndexBuilder::State CafIndexBuilder::fail(const std::string& problem) {
  problem_ = problem;
  state_ = State::kFailed;
  return state_;
}

CafIndexBuilder::State CafIndexBuilder::give(const uint8_t* bytes, size_t got) {
  if (state_ != State::kNeedBytes) return state_;
  const uint64_t at = wanted_.offset;
  switch (step_) {
    case Step::kFileHeader: {
      if (got < kFileHeaderBytes || media::ByteReader(bytes, got).be32() != kCaff) {
        return fail("not a CAF file");
      }
      kept_.assign(bytes, bytes + kFileHeaderBytes);
      step_ = Step::kChunkHeader;
      want(kFileHeaderBytes, kChunkHeaderBytes);
      return state_;
    }
    case Step::kChunkHeader: {
      if (got == 0) return finish();
      if (got < kChunkHeaderBytes) return fail("truncated chunk header");
      media::ByteReader h(bytes, kChunkHeaderBytes);
      const uint32_t type = h.be32();
      const uint64_t size = h.be64();
      const uint64_t body = at + kChunkHeaderBytes;
      const bool to_end = size == kSizeToEnd && type == kData;
      if (!to_end && size > INT64_MAX) {
        return fail("chunk " + media::fourcc_text(type) + " has a negative size");
      }
      const uint32_t bit = describing_bit(type);
      if (bit != 0 && (seen_ & bit) == 0) {
        const uint64_t limit = bit == kPaktBit ? kMaxPacketTable : kMaxDescribingChunk;
        if (size > limit) {
          return fail("chunk " + media::fourcc_text(type) + " claims " + std::to_string(size) +
                      " bytes");
        }
        kept_.insert(kept_.end(), bytes, bytes + kChunkHeaderBytes);
        body_type_ = bit;
        step_ = Step::kChunkBody;
        want(body, size);
        return state_;
      }
      if (type == kData && !have_data_) {
        have_data_ = true;
        data_to_end_ = to_end;
        data_chunk_bytes_ = size;
        data_start_ = body + kEditCountBytes;
        if ((seen_ & kPaktBit) != 0) return finish();
        if (to_end) {
          return fail("the audio data runs to the end of the file and no packet table came first");
        }
        table_after_data_ = true;
      }
      if (to_end) return finish();
      want(body + size, kChunkHeaderBytes);
      return state_;
    }
    case Step::kChunkBody: {
      if (got < wanted_.size) {
        return fail("a chunk of " + std::to_string(wanted_.size) +
                    " bytes runs past the end of the file");
      }
      kept_.insert(kept_.end(), bytes, bytes + got);
      seen_ |= body_type_;
      // A table after the audio data ends the walk: a pushed stream must go back for the
      // packets, and chunks after the table (tags) are given up for that.
      if (body_type_ == kPaktBit && table_after_data_) return finish();
      step_ = Step::kChunkHeader;
      want(at + got, kChunkHeaderBytes);
      return state_;
    }
  }
  return state_;
}

CafIndexBuilder::State CafIndexBuilder::finish() {
  if (!have_data_) return fail("no data chunk");
  // The reassembled file: the kept chunks, then a data chunk that declares the real size (a
  // data chunk may run past its file: that is a truncated file, read as far as it goes) and
  // holds only its edit count.
  uint64_t declared = data_chunk_bytes_;
  if (data_to_end_) {
    const uint64_t chunk_start = data_start_ - kEditCountBytes;
    declared = file_size_ != UINT64_MAX && file_size_ > chunk_start ? file_size_ - chunk_start
                                                                    : uint64_t{INT64_MAX};
  }
  // The kept chunks are not read again: the rebuilt file takes them over.
  const size_t kept_bytes = kept_.size();
  std::vector<uint8_t> file = std::move(kept_);
  put_be(&file, kData, 4);
  put_be(&file, declared, 8);
  put_be(&file, 0, kEditCountBytes);
  const uint64_t rebuilt_data_start = file.size();
  // The reader weighs a packet table against the bytes that follow it, at least one a packet.
  // The audio itself stays in the source, so zeros stand in for it: as many as the kept chunks
  // hold, which is more than the table's count of packets, since each takes a byte of the table.
  file.resize(file.size() + kept_bytes);

  media::InputFile in;
  in.open_memory(file.data(), file.size(), "");
  uint64_t rebuilt_end = 0;
  std::string problem;
  if (!media::open_caf(&in, &track_, &rebuilt_end, &problem)) return fail(problem);
  for (media::PacketRecord& p : track_.packets) {
    p.offset = p.offset - rebuilt_data_start + data_start_;
  }
  state_ = State::kDone;
  return state_;
}

}  // namespace lumo_gst

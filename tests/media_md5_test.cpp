// MD5 against the test suite of RFC 1321, fed whole and in pieces that straddle its 64-byte
// blocks and the padding boundary (55/56 bytes).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "background_md5.h"
#include "md5.h"

namespace {

struct Vector {
  const char* message;
  const char* digest;
};

const Vector kRfcVectors[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

class Md5Rfc : public testing::TestWithParam<Vector> {};

TEST_P(Md5Rfc, GivesTheRfcDigestWholeAndInPieces) {
  const std::string message = GetParam().message;
  media::Md5 whole;
  whole.update(message.data(), message.size());
  EXPECT_EQ(whole.finish_hex(), GetParam().digest);
  for (size_t piece : {1u, 3u, 55u, 63u, 64u}) {
    media::Md5 pieces;
    for (size_t at = 0; at < message.size(); at += piece) {
      pieces.update(message.data() + at, std::min(piece, message.size() - at));
    }
    EXPECT_EQ(pieces.finish_hex(), GetParam().digest) << "pieces of " << piece;
  }
}

INSTANTIATE_TEST_SUITE_P(Rfc1321, Md5Rfc, testing::ValuesIn(kRfcVectors));

TEST(Md5, LengthsAroundThePaddingBoundaryAgreeWithTheSystemTool) {
  // Digests of 'x' repeated 55, 56 and 64 times (md5sum): one and two padding blocks.
  const struct {
    size_t length;
    const char* digest;
  } kCases[] = {{55, "04364420e25c512fd958a70738aa8f72"},
                {56, "668a72d5ba17f08e62dabcafad6db14b"},
                {64, "c1bb4f81d892b2d57947682aeb252456"}};
  for (const auto& c : kCases) {
    const std::string message(c.length, 'x');
    media::Md5 md5;
    md5.update(message.data(), message.size());
    EXPECT_EQ(md5.finish_hex(), c.digest) << c.length;
  }
}

// The threaded digest over several megabytes in pieces of changing sizes (more chunks than it
// keeps in flight, so the decoder side waits), then reused for a second message and for none.
TEST(BackgroundMd5, AgreesWithTheDigestTakenInPlace) {
  std::vector<uint8_t> message(size_t{5} << 20);
  uint32_t state = 12345;
  for (uint8_t& byte : message) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<uint8_t>(state >> 24);
  }
  tool::BackgroundMd5 background;
  for (size_t round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const size_t length = message.size() - round * 777;
    media::Md5 direct;
    direct.update(message.data(), length);
    for (size_t at = 0, piece = 1; at < length; piece = piece * 3 % 70001 + 1) {
      const size_t n = std::min(piece, length - at);
      background.update(message.data() + at, n);
      at += n;
    }
    EXPECT_EQ(background.finish_hex(), direct.finish_hex());
  }
  EXPECT_EQ(background.finish_hex(), "d41d8cd98f00b204e9800998ecf8427e");
}

// An empty piece given with a null pointer while bytes of a block wait: the digest must ignore
// it. The threaded digest gives one at its finish after a piece that filled a whole hand-over
// (its next buffer is then an empty vector) and left bytes short of a block.
TEST(Md5, IgnoresAnEmptyPieceWithoutData) {
  const std::vector<uint8_t> message((size_t{1} << 18) + 1, 0x5A);
  media::Md5 direct;
  direct.update(message.data(), message.size());
  const std::string expected = direct.finish_hex();
  media::Md5 with_empty;
  with_empty.update(message.data(), message.size());
  with_empty.update(nullptr, 0);
  EXPECT_EQ(with_empty.finish_hex(), expected);
  tool::BackgroundMd5 background;
  background.update(message.data(), message.size());
  EXPECT_EQ(background.finish_hex(), expected);
}

}  // namespace

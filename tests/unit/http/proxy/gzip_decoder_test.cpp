/*
 * Round-trips data through zlib and GzipDecoder to check that how the bytes are cut up never
 * changes the result. Plain text comes from a seeded generator, is compressed whole in one call,
 * and is then fed to the decoder in random pieces and drained through an output buffer of chosen
 * size. The outcome keeps decode and finish failures apart, because a truncated stream shows only
 * at the end. Fixed seeds make each run repeat the same pieces.
 */
#include "platform/http/proxy/gzip_decoder.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

namespace velanx::platform::http {
namespace {

std::string gzip(std::string_view data) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // zlib wrapper.
  EXPECT_EQ(deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // The buffer must hold the worst case, since a single deflate call with Z_FINISH has to reach
  // Z_STREAM_END; the resize below then cuts it to the bytes written.
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Some text that compresses well, some that does not.
std::string sample(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) {
    if (rng() % 2) {
      s += "the quick brown fox jumps over the lazy dog ";
    } else {
      for (int i = 0; i < 50; ++i) s += static_cast<char>(rng());
    }
  }
  // The loop adds whole chunks and can overshoot, so the tail is cut to give exactly n bytes.
  s.resize(n);
  return s;
}

struct Decoded {
  std::string data;
  Status decode;  // first failure of Decode
  Status finish;
};

// Feeds the compressed bytes in pieces of random size and decodes through an output buffer of
// out_size bytes, as the proxy does with its fixed buffers.
Decoded decodeInPieces(std::string_view compressed, size_t max_piece, size_t out_size, unsigned seed) {
  std::mt19937 rng(seed);
  GzipDecoder d;
  Decoded r;
  std::vector<char> out(out_size);
  while (!compressed.empty()) {
    // A piece has 1 to max_piece bytes, capped by what is left; it is never empty, so the loop
    // always advances.
    const size_t n = std::min<size_t>(compressed.size(), 1 + rng() % max_piece);
    d.Feed(compressed.substr(0, n));
    compressed.remove_prefix(n);
    // Drains the decoder before the next Feed: one piece may expand to many buffers of output, and
    // 0 means that it needs more input.
    for (;;) {
      auto got = d.Decode(out);
      if (!got) {
        // Finish is not called after a failure, so r.finish then says nothing about the stream.
        r.decode = got.error();
        return r;
      }
      if (got.value() == 0) break;
      EXPECT_LE(got.value(), out_size);
      r.data.append(out.data(), got.value());
    }
  }
  r.finish = d.Finish();
  return r;
}

TEST(GzipDecoder, DecodesAnySplitOfInputAndOutput) {
  const std::string plain = sample(300 * 1024, 1);
  const std::string z = gzip(plain);
  struct Case {
    size_t max_piece;
    size_t out_size;
  };
  for (const Case c : {Case{1, 7}, Case{13, 1}, Case{4096, 32 * 1024}, Case{z.size(), 100}}) {
    const Decoded r = decodeInPieces(z, c.max_piece, c.out_size, static_cast<unsigned>(c.max_piece));
    ASSERT_TRUE(r.decode.ok()) << r.decode.error().Message();
    EXPECT_TRUE(r.finish.ok());
    EXPECT_EQ(r.data, plain) << c.max_piece << "/" << c.out_size;
  }
}

TEST(GzipDecoder, ConcatenatedMembersFormOneBody) {
  const std::string a = sample(5000, 2), b = sample(7000, 3);
  const Decoded r = decodeInPieces(gzip(a) + gzip(b), 999, 4096, 4);
  ASSERT_TRUE(r.decode.ok());
  EXPECT_TRUE(r.finish.ok());
  EXPECT_EQ(r.data, a + b);
}

TEST(GzipDecoder, EmptyBodyIsClean) {
  GzipDecoder d;
  EXPECT_TRUE(d.Finish().ok());
  const Decoded r = decodeInPieces(gzip(""), 5, 16, 5);
  EXPECT_TRUE(r.decode.ok());
  EXPECT_TRUE(r.finish.ok());
  EXPECT_EQ(r.data, "");
}

TEST(GzipDecoder, BrokenStreamsFail) {
  const std::string z = gzip(sample(20000, 6));
  // Cut short: everything decodes, but the end never comes.
  Decoded cut = decodeInPieces(std::string_view(z).substr(0, z.size() - 9), 512, 1024, 7);
  // The gzip trailer is 8 bytes, so cutting 9 also takes the last byte of the deflate data.
  EXPECT_TRUE(cut.decode.ok());
  ASSERT_FALSE(cut.finish.ok());
  EXPECT_EQ(cut.finish.error().Message(), "unexpected EOF");

  std::string corrupt = z;
  corrupt[corrupt.size() / 2] ^= 0x55;
  corrupt[corrupt.size() / 2 + 1] ^= 0x55;
  const Decoded bad = decodeInPieces(corrupt, 512, 1024, 8);
  // Damaged data may show as an invalid code or only as a checksum mismatch, so a failure at
  // either stage counts.
  EXPECT_FALSE(bad.decode.ok() && bad.finish.ok());

  const Decoded not_gzip = decodeInPieces("plain text, not gzip", 4, 64, 9);
  EXPECT_FALSE(not_gzip.decode.ok());

  const Decoded garbage_after = decodeInPieces(z + "xyz", 512, 1024, 10);
  EXPECT_FALSE(garbage_after.decode.ok() && garbage_after.finish.ok());
}

TEST(GzipDecoder, StaysFailed) {
  GzipDecoder d;
  std::vector<char> out(64);
  d.Feed("definitely not gzip");
  EXPECT_FALSE(d.Decode(out).ok());
  const std::string z = gzip("fine");
  // A valid stream fed after the failure must not revive the decoder.
  d.Feed(z);
  EXPECT_FALSE(d.Decode(out).ok());
  EXPECT_FALSE(d.Finish().ok());
}

}  // namespace
}  // namespace velanx::platform::http

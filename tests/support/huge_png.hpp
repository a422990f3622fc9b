// A grey PNG of any size whose pixels are all black, built without an encoder: the pixel stream
// is one deflate block of back-references, so 16,000 x 16,000 pixels take 1.6 MB of file.
#pragma once

#include <boost/crc.hpp>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillon::testing {

namespace huge_png_detail {

// Deflate's bit order: values least significant bit first, Huffman codes most significant first.
class BitWriter {
 public:
  void Value(std::uint32_t v, int count) {
    acc_ |= v << used_;
    used_ += count;
    while (used_ >= 8) {
      out_ += static_cast<char>(acc_ & 0xff);
      acc_ >>= 8;
      used_ -= 8;
    }
  }
  void Code(std::uint32_t code, int len) {
    std::uint32_t reversed = 0;
    for (int i = 0; i < len; ++i) reversed |= ((code >> i) & 1u) << (len - 1 - i);
    Value(reversed, len);
  }
  std::string Finish() {
    if (used_ > 0) out_ += static_cast<char>(acc_ & 0xff);
    return std::move(out_);
  }

 private:
  std::string out_;
  std::uint32_t acc_ = 0;
  int used_ = 0;
};

inline void appendBig32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

inline void appendChunk(std::string& out, std::string_view type, std::string_view data) {
  appendBig32(out, static_cast<std::uint32_t>(data.size()));
  boost::crc_32_type crc;
  crc.process_bytes(type.data(), type.size());
  crc.process_bytes(data.data(), data.size());
  out += type;
  out += data;
  appendBig32(out, crc.checksum());
}

}  // namespace huge_png_detail

inline std::string MakeBlackPng(std::uint32_t width, std::uint32_t height) {
  using namespace huge_png_detail;
  // Each row is a filter byte and `width` grey bytes, all zero.
  const std::uint64_t raw = std::uint64_t{height} * (std::uint64_t{width} + 1);
  BitWriter bits;
  bits.Value(1, 1);    // the final block
  bits.Value(1, 2);    // with the fixed codes
  bits.Code(0x30, 8);  // one literal zero ...
  std::uint64_t left = raw - 1;
  for (; left >= 258; left -= 258) {
    bits.Code(0xc5, 8);  // ... then copies of 258 bytes (length code 285)
    bits.Code(0, 5);     // from one byte back (distance code 0)
  }
  for (; left > 0; --left) bits.Code(0x30, 8);
  bits.Code(0, 7);  // end of block

  std::string zlib = "\x78\x01";
  zlib += bits.Finish();
  // Adler-32 of zeros: the byte sum stays 1, the running sum grows by one per byte.
  appendBig32(zlib, static_cast<std::uint32_t>((raw % 65521) << 16 | 1));

  std::string ihdr;
  appendBig32(ihdr, width);
  appendBig32(ihdr, height);
  ihdr +=
      std::string("\x08\x00\x00\x00\x00", 5);  // 8-bit grey, deflate, no filter set, no interlace
  std::string png = "\x89PNG\r\n\x1a\n";
  appendChunk(png, "IHDR", ihdr);
  appendChunk(png, "IDAT", zlib);
  appendChunk(png, "IEND", "");
  return png;
}

}  // namespace quillon::testing

// Reads the 8-bit RGB and RGBA PNG files the host writes, pixel by pixel,
// with a decoder of its own (zlib and the five row filters).
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace wmtest {

// Pixels are packed without padding, so (x, y) starts at (y * width + x) * 3; in a picture 10
// wide, (2, 1) starts at byte 36. At checks no bounds, so callers keep x and y inside the picture,
// and for Differs inside both pictures.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;  // three bytes a pixel, rows from the top
  bool ok() const { return width > 0 && height > 0; }
  const uint8_t* At(int x, int y) const { return &rgb[(static_cast<size_t>(y) * width + x) * 3]; }
  // One channel more than the tolerance away is enough: with the default 8, values 100 and 108
  // match while 100 and 109 differ.
  bool Differs(const Picture& other, int x, int y, int tolerance = 8) const {
    const uint8_t* a = At(x, y);
    const uint8_t* b = other.At(x, y);
    for (int i = 0; i < 3; ++i) {
      if (std::abs(a[i] - b[i]) > tolerance) return true;
    }
    return false;
  }
};

// Each byte goes through uint8_t first, because a signed char such as 0x89 would otherwise spread
// its sign over the higher bits. The caller makes sure four bytes follow `at`.
inline uint32_t BigEndian32(const std::string& bytes, size_t at) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(bytes[at])) << 24) |
         (static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 1])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 2])) << 8) |
         static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 3]));
}

// Not ok() when the file is not such a PNG.
inline Picture ReadPng(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  const std::string png{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  Picture picture;
  if (png.size() < 8 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return picture;
  uint32_t width = 0, height = 0;
  int channels = 0;
  std::string compressed;
  // A chunk is a length, a type, the data and a checksum: 12 bytes besides the data. The checksum
  // is stepped over, not compared.
  for (size_t at = 8; at + 12 <= png.size();) {
    const uint32_t length = BigEndian32(png, at);
    if (at + 12 + length > png.size()) return picture;
    const std::string type = png.substr(at + 4, 4);
    const std::string data = png.substr(at + 8, length);
    if (type == "IHDR") {
      width = BigEndian32(data, 0);
      height = BigEndian32(data, 4);
      // Byte 8 is the bit depth, byte 12 the interlace method and byte 9 the colour type. Types
      // other than 2 and 6 leave channels at 0, which is refused after the loop.
      if (data[8] != 8 || data[12] != 0) return picture;
      channels = data[9] == 2 ? 3 : data[9] == 6 ? 4 : 0;
    } else if (type == "IDAT") {
      // The IDAT chunks together hold one zlib stream, so they are joined before inflating.
      compressed += data;
    }
    at += 12 + length;
  }
  if (!width || !height || !channels || width > 20000 || height > 20000) return picture;
  const size_t stride = static_cast<size_t>(width) * channels;
  // Each row has a filter byte in front: a 2 by 2 RGB picture has a stride of 6 and 14 raw bytes.
  std::vector<uint8_t> raw((stride + 1) * height);
  uLongf rawSize = static_cast<uLongf>(raw.size());
  if (uncompress(raw.data(), &rawSize, reinterpret_cast<const Bytef*>(compressed.data()),
                 static_cast<uLong>(compressed.size())) != Z_OK ||
      rawSize != raw.size()) {
    return picture;
  }
  // The row above the first one counts as zeros.
  std::vector<uint8_t> previous(stride, 0), row(stride);
  picture.rgb.resize(static_cast<size_t>(width) * height * 3);
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t filter = raw[y * (stride + 1)];
    const uint8_t* in = &raw[y * (stride + 1) + 1];
    for (size_t x = 0; x < stride; ++x) {
      // These are the same channel of the pixels to the left, above and above left; left of the
      // first pixel counts as 0.
      const int a = x >= static_cast<size_t>(channels) ? row[x - channels] : 0;
      const int b = previous[x];
      const int c = x >= static_cast<size_t>(channels) ? previous[x - channels] : 0;
      int predictor = 0;
      switch (filter) {
        case 1: predictor = a; break;
        case 2: predictor = b; break;
        case 3: predictor = (a + b) / 2; break;
        case 4: {
          // The neighbour nearest to a + b - c wins, ties going to a, then b. With a = 10, b = 20,
          // c = 12, p is 18 and the distances are 8, 2 and 6, so b is taken.
          const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
          predictor = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
          break;
        }
        default: break;
      }
      // The sum wraps at 256, as the filters require: 250 + 10 gives 4.
      row[x] = static_cast<uint8_t>(in[x] + predictor);
    }
    for (uint32_t x = 0; x < width; ++x) {
      for (int i = 0; i < 3; ++i) picture.rgb[(static_cast<size_t>(y) * width + x) * 3 + i] = row[x * channels + i];
    }
    previous = row;
  }
  // The size is set last, so ok() holds only after a complete decode.
  picture.width = static_cast<int>(width);
  picture.height = static_cast<int>(height);
  return picture;
}

}  // namespace wmtest

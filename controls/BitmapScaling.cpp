/*
 * Copies a bitmap into a private 32-bit pixel buffer, resamples it and makes a new bitmap from the
 * result. The usual path is LoadBitmap, ScaleByFactor, CreateHBitmap, as ScaleBitmapByFactor runs
 * it. The object owns the buffer, and a null m_buffer stands for failure: the later steps see it
 * and do nothing, so no checks are needed in between. Between calls the rows are bottom-up.
 */
#include "controls/BitmapScaling.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Bitmaps larger than this on a side are refused (the stand-in's, and
// Windows', limit), so no size or offset below can overflow.
constexpr int kMaxSide = 32767;

}  // namespace

CBitmapEx::~CBitmapEx() { FreeBuffer(); }

void CBitmapEx::FreeBuffer() {
  std::free(m_buffer);
  m_buffer = nullptr;
  m_width = m_height = 0;
  m_pitch = m_bufferSize = 0;
}

// Swaps rows from both ends towards the middle, so an odd height leaves its middle row alone. A
// second call undoes the first, which CreateHBitmap relies on to keep the buffer usable.
void CBitmapEx::ReverseRows() {
  if (!m_buffer || m_height < 2) return;
  std::vector<uint8_t> row(m_pitch);
  for (int i = 0; i < m_height / 2; ++i) {
    uint8_t* a = m_buffer + static_cast<size_t>(i) * m_pitch;
    uint8_t* b = m_buffer + static_cast<size_t>(m_height - 1 - i) * m_pitch;
    std::memcpy(row.data(), a, m_pitch);
    std::memcpy(a, b, m_pitch);
    std::memcpy(b, row.data(), m_pitch);
  }
}

void CBitmapEx::LoadBitmap(HBITMAP bitmap) {
  // Emptied first, so each early return below leaves an empty object and not the previous picture.
  FreeBuffer();
  if (!bitmap) return;
  BITMAP info{};
  if (GetObjectW(bitmap, sizeof info, &info) != static_cast<int>(sizeof info)) return;
  if (info.bmBitsPixel <= 8 || info.bmWidth <= 0 || info.bmHeight <= 0 || info.bmWidth > kMaxSide ||
      info.bmHeight > kMaxSide)
    return;
  const size_t sourceSize = static_cast<size_t>(info.bmWidthBytes) * static_cast<size_t>(info.bmHeight);
  std::vector<uint8_t> source(sourceSize);
  if (GetBitmapBits(bitmap, static_cast<LONG>(sourceSize), source.data()) != static_cast<LONG>(sourceSize)) return;
  const int width = info.bmWidth, height = info.bmHeight;
  const uint32_t pitch = static_cast<uint32_t>(width) * 4;
  auto* pixels = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(pitch) * height, 1));
  if (!pixels) return;
  for (int y = 0; y < height; ++y) {
    // Source rows are bmWidthBytes apart, which can be more than the pixels need: three 24-bit
    // pixels take 9 bytes, but the row is padded.
    const uint8_t* in = source.data() + static_cast<size_t>(y) * info.bmWidthBytes;
    uint8_t* out = pixels + static_cast<size_t>(y) * pitch;
    for (int x = 0; x < width; ++x, out += 4) {
      switch (info.bmBitsPixel) {
        case 32:
          std::memcpy(out, in + x * 4, 4);
          break;
        case 24:
          std::memcpy(out, in + x * 3, 3);
          out[3] = 0;
          break;
        case 16: {
          // Five bits each of red (10-14), green (5-9) and blue (0-4),
          // widened to the full 8-bit range.
          const unsigned v = in[x * 2] | (in[x * 2 + 1] << 8);
          // Repeating the top bits at the bottom turns 31 into 248 | 7 = 255 and 16 into 128 | 4 =
          // 132; a plain shift would end at 248.
          auto widen = [](unsigned five) { return static_cast<uint8_t>((five << 3) | (five >> 2)); };
          out[0] = widen(v & 0x1F);
          out[1] = widen((v >> 5) & 0x1F);
          out[2] = widen((v >> 10) & 0x1F);
          out[3] = 0;
          break;
        }
        default:
          std::memset(out, 0, 4);
      }
    }
  }
  m_buffer = pixels;
  m_width = width;
  m_height = height;
  m_pitch = pitch;
  m_bytesPerPixel = 4;
  m_bitsPerPixel = 32;
  // Fits 32 bits even at the side limit: 131068 * 32767 = 4294705156.
  m_bufferSize = pitch * static_cast<uint32_t>(height);
  ReverseRows();  // kept bottom-up
}

void CBitmapEx::ScaleByFactor(double factor) {
  // Written as a negation so that NaN is refused too; the buffer then stays as it was.
  if (!m_buffer || !(factor > 0)) return;
  const double scaledWidth = m_width * factor + 0.5, scaledHeight = m_height * factor + 0.5;
  if (!(scaledWidth < kMaxSide + 1.0) || !(scaledHeight < kMaxSide + 1.0) || scaledHeight < 1.0 ||
      scaledWidth < 1.0) {
    FreeBuffer();
    return;
  }
  // The added half rounds to the nearest size: 5 pixels at factor 0.5 give 3.0, so 3.
  const int width = static_cast<int>(scaledWidth), height = static_cast<int>(scaledHeight);
  const uint32_t pitch = ((static_cast<uint32_t>(width) * 4 + 3) / 4) * 4;
  auto* scaled = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(pitch) * height, 1));
  if (!scaled) {
    FreeBuffer();
    return;
  }
  // The source distance between two target pixels in 8.8 fixed point. The
  // positions are computed in 64 bits and held inside the source.
  const int64_t step = static_cast<int64_t>(256 / factor);
  for (int y = 0; y < height; ++y) {
    // With factor 2 the step is 128, so target row 3 reads source row 3 * 256 * 128 >> 16 = 1;
    // rows 0 to 3 read 0, 0, 1, 1.
    const int64_t sy = std::min<int64_t>((static_cast<int64_t>(y) * 256 * step) >> 16, m_height - 1);
    for (int x = 0; x < width; ++x) {
      const int64_t sx = std::min<int64_t>((static_cast<int64_t>(x) * 256 * step) >> 16, m_width - 1);
      std::memcpy(scaled + static_cast<size_t>(y) * pitch + static_cast<size_t>(x) * 4,
                  m_buffer + static_cast<size_t>(sy) * m_pitch + static_cast<size_t>(sx) * 4, 4);
    }
  }
  std::free(m_buffer);
  m_buffer = scaled;
  m_width = width;
  m_height = height;
  m_pitch = pitch;
  m_bufferSize = pitch * static_cast<uint32_t>(height);
}

HBITMAP CBitmapEx::CreateHBitmap() {
  if (!m_buffer) return nullptr;
  ReverseRows();  // top-down, as bitmaps keep their rows
  HBITMAP bitmap = CreateBitmap(m_width, m_height, 1, m_bitsPerPixel, m_buffer);
  ReverseRows();
  return bitmap;
}

HBITMAP ScaleBitmapByFactor(HBITMAP source, double factor) {
  CBitmapEx bitmap;
  bitmap.LoadBitmap(source);
  bitmap.ScaleByFactor(factor);
  return bitmap.CreateHBitmap();
}

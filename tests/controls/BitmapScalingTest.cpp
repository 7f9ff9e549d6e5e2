// Nearest-neighbour scaling of bitmaps: sizes, which source pixel each
// target pixel takes, depths, and the screen's scale factor.
#include "controls/BitmapScaling.h"

#include <gtest/gtest.h>

#include <vector>

#include "win32/diagnostics.h"
#include "win32/gdi.h"

namespace {

// A bitmap whose pixel (x, y) holds x in its first byte and y in its second.
HBITMAP Numbered(int width, int height, int bpp) {
  const int bytes = bpp / 8;
  const int pitch = ((width * bpp + 15) / 16) * 2;
  std::vector<uint8_t> bits(static_cast<size_t>(pitch) * height, 0);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      uint8_t* p = &bits[static_cast<size_t>(y) * pitch + static_cast<size_t>(x) * bytes];
      p[0] = static_cast<uint8_t>(x);
      if (bytes > 1) p[1] = static_cast<uint8_t>(y);
      if (bytes > 2) p[2] = 0x77;
      if (bytes > 3) p[3] = 0x55;
    }
  return CreateBitmap(width, height, 1, static_cast<UINT>(bpp), bits.data());
}

struct Scaled {
  int width = 0, height = 0, bpp = 0;
  std::vector<uint8_t> bits;
  const uint8_t* At(int x, int y) const { return &bits[(static_cast<size_t>(y) * width + x) * 4]; }
};

Scaled Read(HBITMAP bitmap) {
  Scaled s;
  BITMAP bm{};
  if (!bitmap || GetObjectW(bitmap, sizeof bm, &bm) != static_cast<int>(sizeof bm)) return s;
  s.width = bm.bmWidth;
  s.height = bm.bmHeight;
  s.bpp = bm.bmBitsPixel;
  s.bits.resize(static_cast<size_t>(bm.bmWidthBytes) * bm.bmHeight);
  GetBitmapBits(bitmap, static_cast<LONG>(s.bits.size()), s.bits.data());
  return s;
}

TEST(BitmapScaling, SizesAndSourcePixelsFollowTheFactor) {
  struct Case {
    int width, height, bpp;
    double factor;
    int scaledWidth, scaledHeight;
    std::vector<int> sourceColumns;  // of the first target columns
  };
  const Case cases[] = {
      {16, 16, 32, 1.5, 24, 24, {0, 0, 1, 1, 2, 3, 3, 4}},  // step 170: each source pixel once or twice
      {20, 20, 24, 1.25, 25, 25, {0, 0, 1, 2, 3, 3, 4}},    // 25.5 cut; step 204
      {16, 8, 32, 1.0, 16, 8, {0, 1, 2, 3}},                // aspect kept
      {16, 16, 32, 0.5, 8, 8, {0, 2, 4, 6}},
      {10, 4, 32, 2.0, 20, 8, {0, 0, 1, 1, 2, 2}},
      {3, 3, 32, 0.1, 0, 0, {}},                            // nothing left: no bitmap
  };
  for (const Case& c : cases) {
    HBITMAP source = Numbered(c.width, c.height, c.bpp);
    HBITMAP scaled = ScaleBitmapByFactor(source, c.factor);
    const Scaled s = Read(scaled);
    EXPECT_EQ(s.width, c.scaledWidth) << c.width << " x " << c.factor;
    EXPECT_EQ(s.height, c.scaledHeight) << c.width << " x " << c.factor;
    if (scaled) {
      EXPECT_EQ(s.bpp, 32);
      for (size_t x = 0; x < c.sourceColumns.size(); ++x)
        EXPECT_EQ(s.At(static_cast<int>(x), 0)[0], c.sourceColumns[x]) << c.width << " x " << c.factor << " col " << x;
      // Rows are sampled from the bottom up: the bottom rows meet.
      EXPECT_EQ(s.At(0, s.height - 1)[1], c.height - 1);
    }
    DeleteObject(scaled);
    DeleteObject(source);
  }
}

TEST(BitmapScaling, AFactorOfOneCopiesAndDepthsBecome32Bits) {
  HBITMAP wide = Numbered(5, 3, 32);
  HBITMAP same32 = ScaleBitmapByFactor(wide, 1.0);
  const Scaled same = Read(same32);
  const Scaled original = Read(wide);
  EXPECT_EQ(same.bits, original.bits) << "an exact copy of a 32-bit bitmap";
  HBITMAP deep = Numbered(5, 3, 24);
  HBITMAP copy = ScaleBitmapByFactor(deep, 1.0);
  const Scaled fromDeep = Read(copy);
  ASSERT_EQ(fromDeep.bpp, 32);
  EXPECT_EQ(fromDeep.At(4, 2)[0], 4);
  EXPECT_EQ(fromDeep.At(4, 2)[1], 2);
  EXPECT_EQ(fromDeep.At(4, 2)[2], 0x77);
  EXPECT_EQ(fromDeep.At(4, 2)[3], 0) << "the fourth byte of a 24-bit source is 0";
  // 16 bits: five bits per channel, widened to the full range.
  const uint16_t white = 0x7FFF, red = 0x7C00;
  const uint16_t pixels[] = {white, red};
  HBITMAP shallow = CreateBitmap(2, 1, 1, 16, pixels);
  HBITMAP widened = ScaleBitmapByFactor(shallow, 1.0);
  const Scaled w = Read(widened);
  EXPECT_EQ(w.At(0, 0)[0], 255);
  EXPECT_EQ(w.At(1, 0)[2], 255);
  EXPECT_EQ(w.At(1, 0)[0], 0);
  // 8 bits or fewer: no result.
  HBITMAP palette = CreateBitmap(4, 4, 1, 8, nullptr);
  EXPECT_EQ(ScaleBitmapByFactor(palette, 2.0), nullptr);
  EXPECT_EQ(ScaleBitmapByFactor(nullptr, 2.0), nullptr);
  for (HBITMAP b : {wide, same32, deep, copy, shallow, widened, palette}) DeleteObject(b);
}

TEST(BitmapScaling, TheScreensScaleAndSizesThatWouldOverflowAreRefused) {
  const size_t before = qw::GdiObjectCount();
  // The manager scales by the screen's pixels per inch / 96.
  HDC screen = GetDC(nullptr);
  HBITMAP icon = Numbered(16, 16, 32);
  HBITMAP scaled = ScaleBitmapByFactor(icon, GetDeviceCaps(screen, LOGPIXELSX) / 96.0);
  EXPECT_EQ(Read(scaled).width, 16);
  ReleaseDC(nullptr, screen);
  // 32767 wide is the limit; a factor that would pass it gives nothing
  // rather than a wrapped size.
  HBITMAP strip = CreateBitmap(1000, 1, 1, 32, nullptr);
  EXPECT_EQ(ScaleBitmapByFactor(strip, 1000.0), nullptr);
  for (HBITMAP b : {icon, scaled, strip}) DeleteObject(b);
  EXPECT_EQ(qw::GdiObjectCount(), before) << "every bitmap released";
}

}  // namespace

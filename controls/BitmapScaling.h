// Bitmaps scaled by a factor with nearest-neighbour sampling, through a
// 32-bit copy of the bitmap in memory.
#pragma once

#include <cstdint>

#include "win32/gdi.h"

// One bitmap as 32-bit pixels (blue, green, red, a fourth byte), rows
// bottom-up.
class CBitmapEx {
 public:
  CBitmapEx() = default;
  virtual ~CBitmapEx();
  CBitmapEx(const CBitmapEx&) = delete;
  CBitmapEx& operator=(const CBitmapEx&) = delete;

  // Replaces the buffer with a 32-bit copy of the bitmap; leaves it empty
  // for a null handle or a bitmap of 8 bits per pixel or fewer.
  void LoadBitmap(HBITMAP bitmap);
  // Replaces the buffer with a copy scaled by the factor (above 0). A
  // scaled size that is empty, or too large for a bitmap, empties it.
  void ScaleByFactor(double factor);
  // A new bitmap made from the buffer; null when it is empty.
  HBITMAP CreateHBitmap();

  int Width() const { return m_width; }
  int Height() const { return m_height; }

 private:
  void FreeBuffer();
  void ReverseRows();

  int m_width = 0;
  int m_height = 0;
  uint16_t m_bitsPerPixel = 0;
  uint32_t m_pitch = 0;
  uint32_t m_bytesPerPixel = 0;
  uint32_t m_bufferSize = 0;
  uint8_t* m_buffer = nullptr;
};

// A new bitmap holding the source scaled by the factor; the caller owns it.
// Null when the source cannot be read or the scaled size is empty.
HBITMAP ScaleBitmapByFactor(HBITMAP source, double factor);

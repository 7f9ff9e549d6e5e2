#include "controls/BidiText.h"

std::u16string InsertLrmBefore(std::u16string_view text, std::u16string_view marker) {
  std::u16string result(text);
  if (text.empty() || marker.empty()) return result;
  for (size_t at = result.find(marker); at != std::u16string::npos; at = result.find(marker, at)) {
    result.insert(at, 1, kLeftToRightMark);
    at += 1 + marker.size();  // the search goes on behind the mark and the marker
  }
  return result;
}

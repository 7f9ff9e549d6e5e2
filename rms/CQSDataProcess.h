// Binary data and compact XML kept in texts: the bytes as a zlib stream,
// written as Base64 (standard alphabet, "=" padding) on one line. The
// compression and the Base64 transform are the host's.
#pragma once

#include <cstdint>
#include <string>

#include "host/host_types.h"

class CHostWideString;

class CQSDataProcess {
 public:
  // The Base64 text replaces the content of `out`. The input may live in the
  // buffer of `out` itself.
  static void EncodeData(const void* data, uint32_t size, BStr out);
  static void EncodeDataW(const void* data, uint32_t size, WStr out);

  // A new[] array the caller deletes, holding the decoded bytes followed by
  // two zero bytes that `length` does not count. Text that is not Base64 of a
  // zlib stream gives length 0 and only the zero bytes.
  static void DecodeDataW(const CHostWideString& text, uint8_t** out, uint32_t* length);
  // As DecodeDataW, but `length` is the decoded size rounded up to an even
  // number, and one zero byte follows it.
  static void DecodeData(BStr text, uint8_t** out, uint32_t* length);
  // The UTF-16LE text a compressed Base64 value holds; empty when it holds none.
  static std::u16string DecodeWideText(const WCHAR* value);
};

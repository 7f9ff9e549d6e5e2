// Payloads stored as an outside program might store them, for tests:
// compressed, or compressed twice so that a few kilobytes inflate to
// gigabytes, and the embedded-payload cover that carries one.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "HandWrittenPdf.h"

namespace qtest {

// Deflates `count` bytes of `data` into `out` with `flush` (raw deflate).
inline void DeflateInto(z_stream& z, const char* data, size_t count, int flush, std::string* out) {
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  z.avail_in = static_cast<uInt>(count);
  char buffer[1 << 16];
  do {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    deflate(&z, flush);
    out->append(buffer, sizeof buffer - z.avail_out);
  } while (z.avail_out == 0 || z.avail_in > 0);
}

inline void AppendBigEndian(uint32_t value, std::string* out) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<char>((value >> shift) & 0xFF));
}

// `bytes` as a zlib stream (what /FlateDecode reads).
inline std::string Flate(const std::string& bytes) {
  std::string out = "\x78\xDA";
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  DeflateInto(z, bytes.data(), bytes.size(), Z_FINISH, &out);
  deflateEnd(&z);
  AppendBigEndian(static_cast<uint32_t>(adler32(1, reinterpret_cast<const Bytef*>(bytes.data()),
                                                static_cast<uInt>(bytes.size()))),
                  &out);
  return out;
}

// A zlib stream that inflates to `size` zero bytes, made without deflating
// them all: after a full flush deflate starts afresh, so every whole block
// of zeros compresses to the same bytes, which are repeated.
inline std::string FlateOfZeros(uint64_t size) {
  constexpr size_t kBlock = size_t{1} << 20;
  const std::string zeros(kBlock, '\0');
  std::string out = "\x78\xDA";
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  uint64_t left = size;
  if (left >= kBlock) {
    std::string block;
    DeflateInto(z, zeros.data(), kBlock, Z_FULL_FLUSH, &block);
    for (; left >= kBlock; left -= kBlock) out += block;
  }
  DeflateInto(z, zeros.data(), static_cast<size_t>(left), Z_FINISH, &out);
  deflateEnd(&z);
  // Adler-32 of zeros: the first sum stays 1, the second counts the bytes.
  AppendBigEndian(static_cast<uint32_t>((size % 65521) << 16 | 1), &out);
  return out;
}

// A one-page cover whose catalog's /AF holds an encrypted payload stored as
// `stored` with `filter` (PDF text such as "[/FlateDecode /FlateDecode]", or
// empty), crypt filter QueltRMS 4.0.
inline std::string EmbeddedPayloadCover(const std::string& stored, const std::string& filter) {
  return PdfFromObjects(
      {"<< /Type /Catalog /Pages 2 0 R /AF [4 0 R] >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
       "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>",
       "<< /Type /Filespec /F (payload.pdf) /UF (payload.pdf) /AFRelationship /EncryptedPayload "
       "/EF << /F 5 0 R /UF 5 0 R >> /EP << /Type /EncryptedPayload /Subtype /QueltRMS /Version /4.0 >> >>",
       "<< /Type /EmbeddedFile " + (filter.empty() ? std::string() : "/Filter " + filter + " ") +
           "/Length " + std::to_string(stored.size()) + " >>\nstream\n" + stored + "\nendstream"});
}

}  // namespace qtest

/*
 * Packs text into enveloped messages and unpacks them again. SealMessage pads, enciphers, deflates
 * and Base64-encodes; OpenMessage undoes these steps in reverse order and names the one that
 * failed. The helpers keep no state between calls. Unreadable input is reported as nullopt, while
 * a failure to produce output in SealMessage or Deflate throws.
 */
#include "Envelope.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <climits>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace extsvc {
namespace {

// Lets unique_ptr free the OpenSSL context on each return path of Cipher.
struct CipherFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// AES-192-CBC, zero IV, no padding; `data` must be whole blocks.
std::optional<std::string> Cipher(std::string_view data, const RequestKey& key, bool encrypt) {
  // OpenSSL takes the length as an int, hence the upper limit. Whole blocks are needed because
  // padding is switched off below, and the final step would fail on a partial block.
  if (data.size() % 16 != 0 || data.size() > static_cast<size_t>(INT_MAX)) return std::nullopt;
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
  const unsigned char iv[16] = {};
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_192_cbc(), nullptr, key.data(), iv, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    return std::nullopt;
  }
  // One block of spare room, as OpenSSL asks for in an update; the string is cut to the bytes
  // really written at the end.
  std::string out(data.size() + 16, '\0');
  int n = 0;
  int tail = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_CipherUpdate(ctx.get(), o, &n, reinterpret_cast<const unsigned char*>(data.data()),
                       static_cast<int>(data.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), o + n, &tail) != 1) {
    return std::nullopt;
  }
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

RequestKey DefaultRequestKey() {
  static constexpr char kDefault[] = "ZandorQuikVelmTrasopine ";
  // 24 key characters and the terminating zero; the copy below takes the 24 and leaves the zero
  // out.
  static_assert(sizeof kDefault == 25);
  RequestKey key{};
  std::memcpy(key.data(), kDefault, key.size());
  return key;
}

std::string SealMessage(std::string_view text, const RequestKey& key) {
  std::string padded(text);
  // Adds at least one zero byte: 5 bytes get 11 more, and 16 bytes get another 16. OpenMessage
  // relies on that zero to find the end, so a zero inside the text would cut it short there.
  padded.append(16 - text.size() % 16, '\0');
  auto cipher = Cipher(padded, key, true);
  if (!cipher) throw std::runtime_error("cipher failure");
  return Base64Encode(Deflate(*cipher));
}

std::optional<std::string> OpenMessage(std::string_view enveloped, const RequestKey& key, std::string* error) {
  auto set = [error](const char* message) {
    if (error) *error = message;
    return std::nullopt;
  };
  const auto compressed = Base64Decode(enveloped);
  if (!compressed) return set("not Base64");
  const auto cipher = Inflate(*compressed, kMaxInflatedBytes);
  if (!cipher) return set("not a zlib stream, or larger than allowed");
  if (cipher->size() % 16 != 0) return set("cipher text is not whole blocks");
  auto plain = Cipher(*cipher, key, false);
  if (!plain) return set("cannot decipher");
  // Without any zero byte the text is kept whole.
  const size_t zero = plain->find('\0');
  if (zero != std::string::npos) plain->resize(zero);
  return plain;
}

std::string Base64Encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts to unsigned char matter: a byte of 0x80 or more could otherwise be sign-extended
    // and spoil the bits of its neighbours.
    const uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (const size_t rest = bytes.size() - i; rest > 0) {
    // One left-over byte gives two symbols and "==", two give three symbols and "=". The single
    // byte "M" (77) becomes 19 and 16, so "TQ==".
    uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t buffer = 0;
  int bits = 0;
  int padding = 0;
  size_t symbols = 0;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      ++padding;
      ++symbols;
      continue;
    }
    const int value = Base64Value(c);
    if (value < 0 || padding > 0) return std::nullopt;  // data after padding
    ++symbols;
    // Old bits fall off the top of the buffer; only the lowest `bits` bits are still waiting,
    // fewer than 8 after each symbol.
    buffer = (buffer << 6) | static_cast<uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  if (symbols % 4 != 0 || padding > 2) return std::nullopt;
  // The bits left over must be the zero fill of the last group.
  if ((buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
  // The padding must match the bits left over. For "TQ==", 12 bits arrive, 8 form "M" and 4
  // remain, which calls for two '='.
  if ((padding == 1 && bits != 2) || (padding == 2 && bits != 4) || (padding == 0 && bits != 0)) return std::nullopt;
  return out;
}

std::string Deflate(std::string_view bytes) {
  // The worst-case size lets a single call finish; compress2 then sets `size` to the real length.
  uLongf size = compressBound(static_cast<uLong>(bytes.size()));
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(bytes.data()),
                static_cast<uLong>(bytes.size()), Z_DEFAULT_COMPRESSION) != Z_OK) {
    throw std::runtime_error("compression failure");
  }
  out.resize(size);
  return out;
}

std::optional<std::string> Inflate(std::string_view stream, size_t maxBytes) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return std::nullopt;
  std::string out;
  char chunk[65536];
  int status = Z_OK;
  std::string_view rest = stream;
  while (status != Z_STREAM_END) {
    if (z.avail_in == 0 && !rest.empty()) {
      // zlib counts its input in an unsigned int, so a longer stream is fed in pieces.
      const size_t n = std::min<size_t>(rest.size(), UINT_MAX);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(rest.data()));
      z.avail_in = static_cast<uInt>(n);
      rest.remove_prefix(n);
    }
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    status = inflate(&z, Z_NO_FLUSH);
    if (status != Z_OK && status != Z_STREAM_END) break;
    const size_t produced = sizeof chunk - z.avail_out;
    // Checked before appending, so the output never grows past the limit; exactly maxBytes is
    // still accepted.
    if (out.size() + produced > maxBytes) {
      status = Z_MEM_ERROR;
      break;
    }
    out.append(chunk, produced);
    if (status == Z_OK && produced == 0 && z.avail_in == 0 && rest.empty()) break;  // truncated stream
  }
  // Bytes after the end of the stream make it fail, just as a stream that stops early does.
  const bool complete = status == Z_STREAM_END && z.avail_in == 0 && rest.empty();
  inflateEnd(&z);
  if (!complete) return std::nullopt;
  return out;
}

}  // namespace extsvc

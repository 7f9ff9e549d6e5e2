#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "Handles.h"

namespace qhost {
namespace {

int32_t StreamCipher(const uint8_t* key, uint32_t keyLength, uint8_t* data, uint32_t length) {
  if (!key || !keyLength || (!data && length)) return 0;
  return Host::StreamCipher(key, keyLength, data, length) ? 1 : 0;
}

// -- block cipher: AES-192 in CBC mode without padding.
//
// Everything lives in the caller's context bytes (key, direction and the
// chaining block), and every call runs a cipher of its own, so the context
// needs no release and a context that is simply dropped leaks nothing.

constexpr int32_t kBlockSize = 16;
constexpr int32_t kKeyLength = 24;
constexpr uint32_t kReady = 0x51424331;  // set by an accepted Init; a zeroed context is not ready
constexpr int32_t kEncrypt = 0;
constexpr int32_t kDecrypt = 1;

struct BlockState {
  uint32_t magic;
  int32_t direction;
  uint8_t key[kKeyLength];
  uint8_t chain[kBlockSize];  // the IV, then the last cipher block
};
static_assert(sizeof(BlockState) <= 2048, "the block cipher's state must fit the caller's context");

// The context may sit at any address: it is read and written by copy.
bool Load(const void* context, BlockState* state) {
  if (!context) return false;
  std::memcpy(state, context, sizeof *state);
  return state->magic == kReady;
}
void Store(void* context, const BlockState& state) { std::memcpy(context, &state, sizeof state); }

void BlockInit(void* context, int32_t blockSize, const uint8_t* key, int32_t keyLength, int32_t direction) {
  if (!context) return;
  BlockState state{};
  // Anything but the one cipher this host offers leaves the context unusable,
  // so later calls refuse instead of running with a wrong key.
  if (blockSize == kBlockSize && key && keyLength == kKeyLength && (direction == kEncrypt || direction == kDecrypt)) {
    state.magic = kReady;
    state.direction = direction;
    std::memcpy(state.key, key, kKeyLength);
  }
  Store(context, state);
}

// A null IV is the zero IV; an uninitialised context is left alone.
void BlockSetIV(void* context, const uint8_t* iv) {
  BlockState state;
  if (!Load(context, &state)) return;
  if (iv) {
    std::memcpy(state.chain, iv, kBlockSize);
  } else {
    std::memset(state.chain, 0, kBlockSize);
  }
  Store(context, state);
}

// Whole blocks only: a length that is not a multiple of the block, a context
// for the other direction or an uninitialised one writes nothing to `out`.
// `in` and `out` may be the same buffer. The chaining continues across calls.
void BlockRun(void* context, const uint8_t* in, uint8_t* out, uint32_t length, int32_t direction) {
  BlockState state;
  if (!Load(context, &state) || state.direction != direction) return;
  if (length % kBlockSize || !length || !in || !out) return;
  uint8_t nextChain[kBlockSize] = {};
  if (direction == kDecrypt) std::memcpy(nextChain, in + length - kBlockSize, kBlockSize);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  bool ok = ctx && EVP_CipherInit_ex(ctx, EVP_aes_192_cbc(), nullptr, state.key, state.chain,
                                     direction == kEncrypt ? 1 : 0) == 1;
  if (ok) EVP_CIPHER_CTX_set_padding(ctx, 0);
  // EVP counts in int; large inputs go in whole-block pieces of one stream.
  constexpr uint32_t kPiece = (INT_MAX / kBlockSize) * kBlockSize;
  for (uint32_t done = 0; ok && done < length;) {
    const uint32_t piece = std::min(length - done, kPiece);
    int written = 0;
    ok = EVP_CipherUpdate(ctx, out + done, &written, in + done, static_cast<int>(piece)) == 1 &&
         static_cast<uint32_t>(written) == piece;
    done += piece;
  }
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return;
  if (direction == kEncrypt) std::memcpy(nextChain, out + length - kBlockSize, kBlockSize);
  std::memcpy(state.chain, nextChain, kBlockSize);
  Store(context, state);
}

void BlockEncrypt(void* context, const uint8_t* in, uint8_t* out, uint32_t length) {
  BlockRun(context, in, out, length, kEncrypt);
}
void BlockDecrypt(void* context, const uint8_t* in, uint8_t* out, uint32_t length) {
  BlockRun(context, in, out, length, kDecrypt);
}

// -- digest: MD5, 16 bytes.
void Digest(const uint8_t* data, uint32_t length, uint8_t* out) {
  if (!out || (!data && length)) return;
  static const uint8_t empty = 0;
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(data ? data : &empty, length, digest, &size, EVP_md5(), nullptr) == 1 && size == 16) {
    std::memcpy(out, digest, 16);
  }
}

}  // namespace

void DefineCryptEntries(Host& host) {
  host.Define<entries::HostCryptStreamCipher>(&StreamCipher);
  host.Define<entries::HostCryptBlockInit>(&BlockInit);
  host.Define<entries::HostCryptBlockSetIV>(&BlockSetIV);
  host.Define<entries::HostCryptBlockEncrypt>(&BlockEncrypt);
  host.Define<entries::HostCryptBlockDecrypt>(&BlockDecrypt);
  host.Define<entries::HostCryptDigest>(&Digest);
}

}  // namespace qhost

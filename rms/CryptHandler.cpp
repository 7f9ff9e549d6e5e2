#include "rms/CryptHandler.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <type_traits>
#include <vector>

#include "rms/RmsClientApi.h"
#include "shell/CallbackTables.h"
#include "shell/HostHft.h"
#include "win32/memory.h"

namespace {

constexpr HRESULT kFailed = E_FAIL;

// A stream's bytes as a contiguous run: the held-back bytes, then the chunk.
class Sequence {
 public:
  Sequence(const uint8_t* head, size_t headSize, const uint8_t* tail, size_t tailSize)
      : head_(head), headSize_(headSize), tail_(tail), tailSize_(tailSize) {}
  size_t size() const { return headSize_ + tailSize_; }
  void CopyTo(uint8_t* out, size_t from, size_t count) const {
    if (from < headSize_) {
      const size_t n = std::min(count, headSize_ - from);
      std::memcpy(out, head_ + from, n);
      out += n;
      count -= n;
      from = headSize_;
    }
    if (count) std::memcpy(out, tail_ + (from - headSize_), count);
  }

 private:
  const uint8_t* head_;
  size_t headSize_;
  const uint8_t* tail_;
  size_t tailSize_;
};

void Append(BinaryBuffer output, const uint8_t* data, size_t size) {
  if (size) HostBinaryBufferAppend(output, data, static_cast<uint32_t>(size));
}

uint32_t ReadBigEndian32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void WriteBigEndian32(uint8_t* p, uint32_t value) {
  p[0] = static_cast<uint8_t>(value >> 24);
  p[1] = static_cast<uint8_t>(value >> 16);
  p[2] = static_cast<uint8_t>(value >> 8);
  p[3] = static_cast<uint8_t>(value);
}

bool HasBuffers(const RmsEncryptContext* state) {
  return state && IsUsableKeyBlockSize(state->blockSize) && state->scratch && state->heldBack;
}

// Largest run of whole key blocks the Microsoft-format encryptors pass at
// once (the whole piece for every power-of-two block size).
uint32_t PieceSize(uint32_t blockSize) { return kMicrosoftCipherPiece - kMicrosoftCipherPiece % blockSize; }

// Clears a buffer that held plain text, then frees it.
void WipeAndFree(uint8_t* buffer, size_t size) {
  if (!buffer) return;
  SecureZeroMemory(buffer, size);
  delete[] buffer;
}

// The state's work buffer with room for `size` bytes: the cipher calls'
// output, kept from call to call. A smaller one is cleared and freed for a
// larger; null when no memory is left.
uint8_t* Work(RmsEncryptContext& state, size_t size) {
  if (size > UINT32_MAX) return nullptr;
  if (state.work && state.workSize >= size) return state.work;
  WipeAndFree(state.work, state.workSize);
  state.workSize = 0;
  state.work = new (std::nothrow) uint8_t[std::max<size_t>(size, 1)];
  if (state.work) state.workSize = static_cast<uint32_t>(std::max<size_t>(size, 1));
  return state.work;
}

// Encrypts whole key blocks from `firstBlock`, without the final flag, in
// calls of at most one piece.
HRESULT EncryptWholeBlocks(const RmsEncryptContext& state, const uint8_t* input, size_t size, uint32_t firstBlock,
                           uint8_t* output) {
  const uint32_t bs = state.blockSize;
  const uint32_t pieceSize = PieceSize(bs);
  for (size_t at = 0; at < size;) {
    const uint32_t count = static_cast<uint32_t>(std::min<size_t>(pieceSize, size - at));
    DWORD n = 0;
    const HRESULT hr = rmsclient::IpcEncrypt(state.key, firstBlock + static_cast<uint32_t>(at / bs), FALSE,
                                             input + at, count, output + at, count, &n);
    if (FAILED(hr)) return hr;
    at += count;
  }
  return S_OK;
}

// ---- Encryptors. Each writes into `output`, which holds at least slot 7's
// size for the input, and reports the bytes written.

HRESULT EncryptOwnFilterBlocks(const RmsEncryptContext& state, const uint8_t* input, uint32_t size,
                               uint32_t firstBlock, bool final, uint8_t* output, uint32_t* written) {
  const uint32_t bs = state.blockSize;
  const uint32_t q = size / bs;
  const uint32_t r = size % bs;
  *written = 0;
  if (q > 0) {
    DWORD n = 0;
    const HRESULT hr = rmsclient::IpcEncrypt(state.key, firstBlock, FALSE, input, q * bs, output, q * bs, &n);
    if (FAILED(hr)) return hr;
    *written = q * bs;
  }
  if (!final) return S_OK;
  // The last bytes and their padding, ciphered from the scratch buffer
  // straight into the output.
  uint8_t* plain = state.scratch;
  if (r) std::memcpy(plain, input + size_t{q} * bs, r);
  const uint32_t pad = 16 - r % 16;
  std::memset(plain + r, static_cast<int>(pad), pad);
  DWORD n = 0;
  const HRESULT hr =
      rmsclient::IpcEncrypt(state.key, firstBlock + q, FALSE, plain, r + pad, output + *written, r + pad, &n);
  SecureZeroMemory(plain, r + pad);
  if (FAILED(hr)) return hr;
  *written += r + pad;
  return S_OK;
}

// The plaintext of the Microsoft formats: the input, behind its length as
// four big-endian bytes when `prefix` is set.
struct PrefixedInput {
  PrefixedInput(const uint8_t* input, uint32_t size, bool prefix)
      : prefixSize(prefix ? 4u : 0u), sequence(lengthBytes, prefixSize, input, size) {
    WriteBigEndian32(lengthBytes, size);
  }
  uint8_t lengthBytes[4];
  size_t prefixSize;
  Sequence sequence;
};

// Encrypts whole key blocks of the plaintext from `from`, in one call where
// the plaintext lies in the input; the key block that holds the prefix
// goes through the scratch buffer on its own.
HRESULT EncryptRun(const RmsEncryptContext& state, const PrefixedInput& plain, const uint8_t* input, size_t from,
                   uint32_t count, uint32_t block, bool final, uint8_t* output, uint32_t capacity, DWORD* written) {
  if (from >= plain.prefixSize) {
    return rmsclient::IpcEncrypt(state.key, block, final ? TRUE : FALSE, input + (from - plain.prefixSize), count,
                                 output, capacity, written);
  }
  const uint32_t head = std::min(count, state.blockSize);
  plain.sequence.CopyTo(state.scratch, from, head);
  DWORD n = 0;
  HRESULT hr = rmsclient::IpcEncrypt(state.key, block, final && head == count ? TRUE : FALSE, state.scratch, head,
                                     output, capacity, &n);
  SecureZeroMemory(state.scratch, head);
  if (FAILED(hr) || head == count) {
    *written = n;
    return hr;
  }
  DWORD rest = 0;
  hr = rmsclient::IpcEncrypt(state.key, block + 1, final ? TRUE : FALSE, input + (from + head - plain.prefixSize),
                             count - head, output + n, capacity - n, &rest);
  *written = n + rest;
  return hr;
}

HRESULT EncryptMicrosoftFilterBlocks(const RmsEncryptContext& state, const uint8_t* input, uint32_t size,
                                     bool prefix, uint32_t firstBlock, bool final, uint8_t* output,
                                     uint32_t capacity, uint32_t* written) {
  const uint32_t bs = state.blockSize;
  const PrefixedInput plain(input, size, prefix);
  const size_t total = plain.sequence.size();
  const uint32_t pieceSize = PieceSize(bs);
  const size_t pieces = total / pieceSize;
  const size_t tail = total - pieces * pieceSize;
  const size_t tailBlocks = tail / bs;
  const uint32_t r = static_cast<uint32_t>(total % bs);
  size_t at = 0;   // plaintext offset
  size_t out = 0;  // output offset
  *written = 0;
  auto room = [&](size_t wanted) { return static_cast<uint32_t>(std::min<size_t>(wanted, capacity - out)); };

  for (size_t i = 0; i < pieces; ++i) {
    const bool last = i + 1 == pieces && tail == 0 && final;
    DWORD n = 0;
    const HRESULT hr = EncryptRun(state, plain, input, at, pieceSize, firstBlock + static_cast<uint32_t>(at / bs),
                                  last, output + out, room(size_t{pieceSize} + 16), &n);
    if (FAILED(hr)) return hr;
    at += pieceSize;
    out += n;
  }
  if (tailBlocks > 0) {
    const uint32_t count = static_cast<uint32_t>(tailBlocks * bs);
    DWORD n = 0;
    const HRESULT hr = EncryptRun(state, plain, input, at, count, firstBlock + static_cast<uint32_t>(at / bs),
                                  final && r == 0, output + out, room(size_t{count} + 16), &n);
    if (FAILED(hr)) return hr;
    at += count;
    out += n;
  }
  if (r > 0 || (total == 0 && final)) {
    // A partial last block (or, for an empty plaintext, one zero byte) goes
    // through the scratch buffer with the final flag.
    uint8_t* scratchIn = state.scratch;
    uint8_t* scratchOut = state.scratch + bs;
    std::memset(state.scratch, 0, 2 * size_t{bs} + 16);
    const uint32_t count = r > 0 ? r : 1;
    if (r > 0) plain.sequence.CopyTo(scratchIn, at, r);
    DWORD n = 0;
    const HRESULT hr = rmsclient::IpcEncrypt(state.key, firstBlock + static_cast<uint32_t>(total / bs), TRUE,
                                             scratchIn, count, scratchOut, bs + 16, &n);
    if (FAILED(hr)) return hr;
    if (n > capacity - out) return kFailed;
    std::memcpy(output + out, scratchOut, n);
    out += n;
  }
  *written = static_cast<uint32_t>(out);
  return S_OK;
}

HRESULT EncryptDeprecatedBlocks(const RmsEncryptContext& state, const uint8_t* input, uint32_t size, bool prefix,
                                uint32_t firstBlock, uint8_t* output, uint32_t capacity, uint32_t* written) {
  const uint32_t bs = state.blockSize;
  const PrefixedInput plain(input, size, prefix);
  const size_t total = plain.sequence.size();
  const size_t whole = total / bs * bs;
  const uint32_t r = static_cast<uint32_t>(total % bs);
  const size_t needed = whole + (r ? bs : 0);
  *written = 0;
  if (needed > capacity) return kFailed;
  const uint32_t pieceSize = PieceSize(bs);
  for (size_t at = 0; at < whole;) {
    const uint32_t count = static_cast<uint32_t>(std::min<size_t>(pieceSize, whole - at));
    DWORD n = 0;
    const HRESULT hr = EncryptRun(state, plain, input, at, count, firstBlock + static_cast<uint32_t>(at / bs), false,
                                  output + at, count, &n);
    if (FAILED(hr)) return hr;
    at += count;
  }
  if (r > 0) {
    std::memset(state.scratch, 0, 2 * size_t{bs});
    plain.sequence.CopyTo(state.scratch, whole, r);
    DWORD n = 0;
    const HRESULT hr = rmsclient::IpcEncrypt(state.key, firstBlock + static_cast<uint32_t>(whole / bs), FALSE,
                                             state.scratch, bs, output + whole, bs, &n);
    if (FAILED(hr)) return hr;
  }
  *written = static_cast<uint32_t>(needed);
  return S_OK;
}

// ---- Decryptors. Each appends the plaintext it recovers to `output`.

HRESULT DecryptOwnFilterBlocks(RmsEncryptContext& state, const uint8_t* input, uint32_t size, uint32_t firstBlock,
                               bool final, BinaryBuffer output) {
  const uint32_t bs = state.blockSize;
  const uint32_t q = size / bs;
  const uint32_t r = size % bs;
  if (size == 0) return kFailed;
  uint8_t* plain = nullptr;
  DWORD n = 0;
  if (q > 0) {
    plain = Work(state, size_t{q} * bs);
    if (!plain) return E_OUTOFMEMORY;
    const HRESULT hr = rmsclient::IpcDecrypt(state.key, firstBlock, FALSE, input, q * bs, plain, q * bs, &n);
    if (FAILED(hr)) return hr;
    n = std::min<DWORD>(n, q * bs);
  }
  if (final && r == 0) {
    const uint32_t pad = n ? plain[n - 1] : 0;
    if (pad > 16 || pad > n) return kFailed;
    Append(output, plain, n - pad);
    return S_OK;
  }
  Append(output, plain, n);
  if (r == 0) return S_OK;
  uint8_t* cipher = state.scratch;
  uint8_t* clear = state.scratch + bs;
  std::memset(state.scratch, 0, 2 * size_t{bs});
  std::memcpy(cipher, input + size_t{q} * bs, r);
  const HRESULT hr = rmsclient::IpcDecrypt(state.key, firstBlock + q, FALSE, cipher, bs, clear, bs, &n);
  if (FAILED(hr)) return hr;
  const uint32_t pad = clear[r - 1];
  if (pad > 16 || pad > r) return kFailed;
  Append(output, clear, r - pad);
  return S_OK;
}

// The stream's stated length against its bounds: the slot 3 limit when one
// is set, and the largest stream the handler takes at all.
bool LengthWithinLimit(uint32_t length, uint64_t limit) {
  const uint64_t prefixed = uint64_t{length} + 4;
  if (length > kMaxStreamSize) return false;
  return limit == 0 || prefixed <= limit;
}

HRESULT DecryptMicrosoftFilterBlocks(RmsEncryptContext& state, const uint8_t* input, uint32_t size,
                                     uint32_t firstBlock, bool firstChunk, bool final, uint64_t limit,
                                     uint32_t* remaining, BinaryBuffer output) {
  const uint32_t bs = state.blockSize;
  const uint32_t q = size / bs;
  const uint32_t r = size % bs;
  uint8_t* plain = Work(state, std::max<size_t>(size, bs));
  if (!plain) return E_OUTOFMEMORY;
  if (q > 0) {
    DWORD n = 0;
    const HRESULT hr = rmsclient::IpcDecrypt(state.key, firstBlock, FALSE, input, q * bs, plain, q * bs, &n);
    if (FAILED(hr)) return hr;
    const uint32_t got = std::min<DWORD>(n, q * bs);
    if (firstChunk) {
      if (got < 4) return kFailed;
      const uint32_t length = ReadBigEndian32(plain);
      if (!LengthWithinLimit(length, limit)) return kFailed;
      if (final && r == 0) {
        if (uint64_t{length} + 4 > got) return kFailed;
        Append(output, plain + 4, length);
        return S_OK;
      }
      // A stated length shorter than what was decrypted ends the stream
      // here, whatever the chunking: the bytes after it are ignored.
      const uint32_t taken = std::min(length, got - 4);
      Append(output, plain + 4, taken);
      *remaining = length - taken;
    } else {
      if (final && r == 0) {
        if (*remaining > got) return kFailed;
        Append(output, plain, *remaining);
        *remaining = 0;
        return S_OK;
      }
      const uint32_t taken = std::min(*remaining, got);
      Append(output, plain, taken);
      *remaining -= taken;
    }
  }
  if (r == 0) return S_OK;
  const bool prefixHere = firstChunk && q == 0;
  if (prefixHere && r <= 4) return kFailed;
  uint8_t* cipher = state.scratch;
  uint8_t* clear = state.scratch + bs;
  std::memset(state.scratch, 0, 2 * size_t{bs});
  std::memcpy(cipher, input + size_t{q} * bs, r);
  DWORD n = 0;
  const HRESULT hr = rmsclient::IpcDecrypt(state.key, firstBlock + q, FALSE, cipher, bs, clear, bs, &n);
  if (FAILED(hr)) return hr;
  std::memcpy(plain, clear, r);
  if (prefixHere) {
    const uint32_t length = ReadBigEndian32(plain);
    if (!LengthWithinLimit(length, limit) || uint64_t{length} + 4 > r) return kFailed;
    Append(output, plain + 4, length);
  } else {
    if (*remaining > r) return kFailed;
    Append(output, plain, *remaining);
  }
  *remaining = 0;
  return S_OK;
}

// ---- Choice of context.

CryptHandlerContext* DocumentContext(void* handlerContext) {
  return static_cast<CryptHandlerContext*>(handlerContext);
}

// The state an encryption slot works on: the protect operation's through
// the shared table, else the document's own encryption state with the
// document's key and filter.
RmsEncryptContext* EncryptionState(void* clientData, void* handlerContext) {
  if (clientData) return static_cast<RmsEncryptContext*>(clientData);
  CryptHandlerContext* document = DocumentContext(handlerContext);
  if (!document) return nullptr;
  RmsEncryptContext* state = &document->encryptState;
  state->key = document->GetKeyHandle();
  state->ownFilter = document->IsMakerFilter() ? 1 : 0;
  state->deprecatedEncryption = state->ownFilter ? 0 : (document->UsesDeprecatedEncryption() ? 1 : 0);
  return HasBuffers(state) && state->key ? state : nullptr;
}

uint32_t EncryptedSizeFor(const RmsEncryptContext& state, uint32_t size) {
  return state.blockSize + size + (state.ownFilter ? 0 : 20);
}

// Encrypts `size` bytes with the state's format into `output`.
HRESULT EncryptWithFormat(const RmsEncryptContext& state, const uint8_t* data, uint32_t size, uint32_t firstBlock,
                          bool prefix, bool final, uint8_t* output, uint32_t capacity, uint32_t* written) {
  if (state.ownFilter) return EncryptOwnFilterBlocks(state, data, size, firstBlock, final, output, written);
  if (state.deprecatedEncryption)
    return EncryptDeprecatedBlocks(state, data, size, prefix, firstBlock, output, capacity, written);
  return EncryptMicrosoftFilterBlocks(state, data, size, prefix, firstBlock, final, output, capacity, written);
}

// ---- The stream-state stack of a document.

// Copies a stream state, of its saved held-back bytes only those in use:
// the state is saved after every chunk.
void CopyStreamState(RmsEncryptContext* to, const RmsEncryptContext& from) {
  static_assert(std::is_trivially_copyable_v<RmsEncryptContext> && std::is_standard_layout_v<RmsEncryptContext>);
  constexpr size_t kArray = offsetof(RmsEncryptContext, savedHeldBack);
  constexpr size_t kAfter = offsetof(RmsEncryptContext, heldBack);
  std::memcpy(static_cast<void*>(to), &from, kArray);
  std::memcpy(reinterpret_cast<char*>(to) + kAfter, reinterpret_cast<const char*>(&from) + kAfter,
              sizeof(RmsEncryptContext) - kAfter);
  std::memcpy(to->savedHeldBack, from.savedHeldBack, std::min<size_t>(from.heldBackCount, sizeof from.savedHeldBack));
}

void RmsCryptSaveStreamState(CryptHandlerContext* document) {
  RmsEncryptContext& state = document->decryptState;
  std::memcpy(state.savedHeldBack, state.heldBack, state.heldBackCount);
  if (document->savedStreamStates.empty()) return;
  CopyStreamState(&document->savedStreamStates.back(), state);
}

void RmsCryptPopStreamState(CryptHandlerContext* document) {
  if (!document->savedStreamStates.empty()) document->savedStreamStates.pop_back();
  document->currentStreamObject = -1;
}

// Brings back the innermost open stream after an inner one ended. False
// when no stream is open.
bool ResumeStream(CryptHandlerContext* document) {
  if (document->savedStreamStates.empty()) return false;
  if (document->currentStreamObject != -1) return true;
  RmsEncryptContext& state = document->decryptState;
  // The work buffer is the live one: a saved copy may name one since grown.
  uint8_t* const work = state.work;
  const uint32_t workSize = state.workSize;
  CopyStreamState(&state, document->savedStreamStates.back());
  state.work = work;
  state.workSize = workSize;
  std::memcpy(state.heldBack, state.savedHeldBack, state.heldBackCount);
  document->currentStreamObject = static_cast<int32_t>(state.objectNumber);
  return true;
}

// The document's decryption state, once it has a key and a stream is open.
RmsEncryptContext* OpenDecryption(void* handlerContext) {
  CryptHandlerContext* document = DocumentContext(handlerContext);
  if (!document || !HasBuffers(&document->decryptState) || !ResumeStream(document)) return nullptr;
  return &document->decryptState;
}

uint64_t Limit(const RmsEncryptContext& state) {
  return uint64_t{state.limitBlock} * state.blockSize + state.limitOffset;
}

void ResetStream(RmsEncryptContext* state) {
  state->blockCounter = 0;
  state->heldBackCount = 0;
  state->remaining = 0;
  state->limitBlock = 0;
  state->limitOffset = 0;
}

}  // namespace

bool IsUsableKeyBlockSize(uint32_t blockSize) {
  return blockSize >= kMinKeyBlockSize && blockSize <= kMaxKeyBlockSize && blockSize % 16 == 0;
}

// The client's failure, or E_INVALIDARG for a block size the handler
// cannot work with.
static HRESULT ReadKeyBlockSize(IPC_KEY_HANDLE key, uint32_t* blockSize) {
  LPVOID value = nullptr;
  const HRESULT hr = rmsclient::IpcGetKeyProperty(key, IPC_KEY_PROP_BLOCK_SIZE, 0, &value);
  if (FAILED(hr)) return hr;
  if (!value) return E_INVALIDARG;
  uint32_t size = 0;
  std::memcpy(&size, value, sizeof size);
  rmsclient::IpcFreeMemory(value);
  if (!IsUsableKeyBlockSize(size)) return E_INVALIDARG;
  *blockSize = size;
  return S_OK;
}

int32_t GetKeyBlockSize(IPC_KEY_HANDLE key, uint32_t* blockSize) {
  if (!key || !blockSize) return 1;
  return SUCCEEDED(ReadKeyBlockSize(key, blockSize)) ? 0 : 1;
}

HRESULT PrepareStreamState(RmsEncryptContext* state, IPC_KEY_HANDLE key) {
  if (!state) return E_INVALIDARG;
  ReleaseStreamState(state);
  if (!key) return E_INVALIDARG;
  uint32_t blockSize = 0;
  if (const HRESULT hr = ReadKeyBlockSize(key, &blockSize); FAILED(hr)) return hr;
  state->scratch = new (std::nothrow) uint8_t[2 * size_t{blockSize} + 16]();
  state->heldBack = new (std::nothrow) uint8_t[2 * size_t{blockSize}]();
  if (!state->scratch || !state->heldBack) {
    ReleaseStreamState(state);
    return E_OUTOFMEMORY;
  }
  state->blockSize = blockSize;
  state->key = key;
  return S_OK;
}

void ReleaseStreamState(RmsEncryptContext* state) {
  if (!state) return;
  const size_t bs = IsUsableKeyBlockSize(state->blockSize) ? state->blockSize : 0;
  WipeAndFree(state->scratch, bs ? 2 * bs + 16 : 0);
  WipeAndFree(state->heldBack, 2 * bs);
  WipeAndFree(state->work, state->workSize);
  SecureZeroMemory(state->savedHeldBack, sizeof state->savedHeldBack);
  state->scratch = nullptr;
  state->heldBack = nullptr;
  state->work = nullptr;
  state->workSize = 0;
  state->blockSize = 0;
  state->key = nullptr;
  state->heldBackCount = 0;
  state->blockCounter = 0;
}

CryptHandlerContext::CryptHandlerContext() : decryptState{}, encryptState{} {}

CryptHandlerContext::~CryptHandlerContext() {
  ReleaseStreamState(&decryptState);
  ReleaseStreamState(&encryptState);
}

HRESULT CryptHandlerContext::PrepareStreamStates(IPC_KEY_HANDLE key) {
  savedStreamStates.clear();
  currentStreamObject = -1;
  HRESULT hr = PrepareStreamState(&decryptState, key);
  if (SUCCEEDED(hr)) hr = PrepareStreamState(&encryptState, key);
  if (FAILED(hr)) {
    ReleaseStreamState(&decryptState);
    ReleaseStreamState(&encryptState);
  }
  return hr;
}

// ---- Slots 2 to 6: decryption, always on the document's own state.

uint32_t RmsCryptDecryptedSize(void*, void*, uint32_t size) { return size; }

uint32_t RmsCryptSeek(void*, void* handlerContext, uint32_t value) {
  if (RmsEncryptContext* state = OpenDecryption(handlerContext)) {
    state->limitBlock = value / state->blockSize;
    state->limitOffset = value % state->blockSize;
  }
  return value;
}

void* RmsCryptBeginDecrypt(void*, void* handlerContext, uint32_t objectNumber) {
  CryptHandlerContext* document = DocumentContext(handlerContext);
  if (!document) return nullptr;
  try {
    RmsEncryptContext& state = document->decryptState;
    // The stream being read is suspended: its state waits on the stack
    // until this one ends. A running stream is not saved chunk by chunk.
    if (document->currentStreamObject != -1 && !document->savedStreamStates.empty() && HasBuffers(&state)) {
      RmsCryptSaveStreamState(document);
    }
    document->currentStreamObject = static_cast<int32_t>(objectNumber);
    state.objectNumber = objectNumber;
    state.key = document->GetKeyHandle();
    state.ownFilter = document->IsMakerFilter() ? 1 : 0;
    ResetStream(&state);
    state.passThrough = 0;
    state.firstChunk = 1;
    document->savedStreamStates.push_back(state);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return handlerContext;
}

BOOL RmsCryptDecryptStream(void*, void* handlerContext, const uint8_t* chunk, uint32_t size, BinaryBuffer output) {
  if (!chunk || size == 0) return 0;
  RmsEncryptContext* state = OpenDecryption(handlerContext);
  if (!state || !state->key) return 0;
  const uint32_t bs = state->blockSize;

  // Metadata packets are stored in the clear; only the stream's own first
  // bytes can make it one.
  const bool streamStart = state->blockCounter == 0 && state->heldBackCount == 0 && state->firstChunk;
  if (!state->passThrough && streamStart && size >= 7 && std::memcmp(chunk, "xpacket", 7) == 0)
    state->passThrough = 1;
  if (state->passThrough) {
    Append(output, chunk, size);
    return 1;
  }

  const Sequence sequence(state->heldBack, state->heldBackCount, chunk, size);
  const uint64_t total = sequence.size();
  const uint64_t blocks = total / bs;
  if (blocks <= 1) {
    std::memcpy(state->heldBack + state->heldBackCount, chunk, size);
    state->heldBackCount += size;
    return 1;
  }
  const uint64_t k = blocks - 1;
  if (k > UINT32_MAX - state->blockCounter || k * bs > UINT32_MAX) return 0;
  // Every block but the last whole one is deciphered: the blocks that take
  // held-back bytes from the scratch buffer, the rest where they lie in
  // the chunk.
  const size_t run = static_cast<size_t>(k * bs);
  const size_t held = state->heldBackCount;
  const size_t head = std::min(run, (held + bs - 1) / bs * bs);
  auto decrypt = [&](const uint8_t* input, size_t size, uint32_t firstBlock, bool firstChunk) {
    const uint32_t n = static_cast<uint32_t>(size);
    if (state->ownFilter) return DecryptOwnFilterBlocks(*state, input, n, firstBlock, false, output);
    return DecryptMicrosoftFilterBlocks(*state, input, n, firstBlock, firstChunk, false, Limit(*state),
                                        &state->remaining, output);
  };
  HRESULT hr = S_OK;
  if (head > 0 && head == held) {
    // Whole blocks held back (chunks of whole blocks): deciphered where they lie.
    hr = decrypt(state->heldBack, head, state->blockCounter, state->firstChunk != 0);
  } else if (head > 0) {
    sequence.CopyTo(state->scratch, 0, head);
    hr = decrypt(state->scratch, head, state->blockCounter, state->firstChunk != 0);
  }
  if (SUCCEEDED(hr) && run > head) {
    hr = decrypt(chunk + (head - held), run - head, state->blockCounter + static_cast<uint32_t>(head / bs),
                 state->firstChunk != 0 && head == 0);
  }
  // One block and the remainder stay for the next chunk or the end.
  const size_t keep = static_cast<size_t>(total - run);
  if (run >= held) {
    std::memcpy(state->heldBack, chunk + (run - held), keep);
  } else {
    sequence.CopyTo(state->scratch, run, keep);
    std::memcpy(state->heldBack, state->scratch, keep);
  }
  state->heldBackCount = static_cast<uint32_t>(keep);
  state->blockCounter += static_cast<uint32_t>(k);
  state->firstChunk = 0;
  return SUCCEEDED(hr) ? 1 : 0;
}

BOOL RmsCryptEndDecrypt(void*, void* handlerContext, BinaryBuffer output) {
  RmsEncryptContext* state = OpenDecryption(handlerContext);
  CryptHandlerContext* document = DocumentContext(handlerContext);
  if (!state) {
    // No stream is open here; still leave the stack as a stream's end would.
    if (document && !document->savedStreamStates.empty()) RmsCryptPopStreamState(document);
    return 0;
  }
  BOOL result = 1;
  if (!state->passThrough && state->heldBackCount > 0) {
    HRESULT hr = kFailed;
    try {
      if (!state->key) {
        hr = kFailed;
      } else if (state->ownFilter) {
        hr = DecryptOwnFilterBlocks(*state, state->heldBack, state->heldBackCount, state->blockCounter, true, output);
      } else {
        hr = DecryptMicrosoftFilterBlocks(*state, state->heldBack, state->heldBackCount, state->blockCounter,
                                          state->blockCounter == 0, true, Limit(*state), &state->remaining, output);
      }
    } catch (const std::bad_alloc&) {
      hr = E_OUTOFMEMORY;
    }
    result = SUCCEEDED(hr) ? 1 : 0;
  }
  ResetStream(state);
  state->passThrough = 0;
  RmsCryptPopStreamState(document);
  return result;
}

// ---- Slots 7 to 12: encryption.

uint32_t RmsCryptEncryptedSize(void* clientData, void* handlerContext, uint32_t, uint32_t, const uint8_t*,
                               uint32_t size) {
  const RmsEncryptContext* state = EncryptionState(clientData, handlerContext);
  if (!HasBuffers(state) || size > kMaxStreamSize) return 0;
  return EncryptedSizeFor(*state, size);
}

BOOL RmsCryptEncryptBuffer(void* clientData, void* handlerContext, uint32_t, uint32_t,
                           const uint8_t* data, uint32_t size, uint8_t* output, uint32_t* outputSize) {
  if (outputSize) *outputSize = 0;
  if (!data || size == 0 || !output || !outputSize || size > kMaxStreamSize) return 0;
  RmsEncryptContext* state = EncryptionState(clientData, handlerContext);
  if (!HasBuffers(state)) return 0;
  uint32_t written = 0;
  HRESULT hr = kFailed;
  try {
    hr = EncryptWithFormat(*state, data, size, 0, true, true, output, EncryptedSizeFor(*state, size), &written);
  } catch (const std::bad_alloc&) {
    hr = E_OUTOFMEMORY;
  }
  // The protect operation's progress window is not moved: the host's
  // function table has no progress entries yet.
  if (FAILED(hr)) return 0;
  *outputSize = written;
  return 1;
}

void RmsCryptSlot9Default(void*, void*) {}

BOOL RmsCryptBeginEncrypt(void* clientData, void* handlerContext, uint32_t, uint32_t, uint32_t streamSize) {
  if (streamSize <= kPiecewiseStreamThreshold || streamSize > kMaxStreamSize) return 0;
  RmsEncryptContext* state = EncryptionState(clientData, handlerContext);
  if (!HasBuffers(state)) return 0;
  state->blockCounter = 0;
  state->heldBackCount = 0;
  if (!state->ownFilter) {
    WriteBigEndian32(state->heldBack, streamSize);
    state->heldBackCount = 4;
  }
  return 1;
}

BOOL RmsCryptEncryptStream(void* clientData, void* handlerContext, uint32_t, uint32_t,
                           const uint8_t* chunk, uint32_t size, BinaryBuffer output) {
  if (!chunk || size == 0) return 1;
  RmsEncryptContext* state = EncryptionState(clientData, handlerContext);
  if (!HasBuffers(state)) return 0;
  const uint32_t bs = state->blockSize;
  const Sequence sequence(state->heldBack, state->heldBackCount, chunk, size);
  const uint64_t total = sequence.size();
  const uint64_t q = total / bs;
  if (q == 0) {
    std::memcpy(state->heldBack + state->heldBackCount, chunk, size);
    state->heldBackCount += size;
    return 1;
  }
  if (q > UINT32_MAX - state->blockCounter || q * bs > UINT32_MAX) return 0;
  // Whole blocks only, so every format ciphers them alike: the block that
  // takes the held-back bytes from the scratch buffer, the rest where they
  // lie in the chunk. Fewer than a block is ever held back, so what stays
  // comes from the chunk alone.
  const uint32_t runSize = static_cast<uint32_t>(q * bs);
  const uint32_t held = state->heldBackCount;
  uint8_t* cipher = Work(*state, runSize);
  if (!cipher) return 0;
  HRESULT hr = S_OK;
  uint32_t done = 0;
  if (held > 0) {
    sequence.CopyTo(state->scratch, 0, bs);
    hr = EncryptWholeBlocks(*state, state->scratch, bs, state->blockCounter, cipher);
    SecureZeroMemory(state->scratch, bs);
    done = bs;
  }
  if (SUCCEEDED(hr) && runSize > done) {
    hr = EncryptWholeBlocks(*state, chunk + (done - held), runSize - done,
                            state->blockCounter + done / bs, cipher + done);
  }
  if (SUCCEEDED(hr)) Append(output, cipher, runSize);
  const uint32_t keep = static_cast<uint32_t>(total - runSize);
  std::memcpy(state->heldBack, chunk + (size - keep), keep);
  state->heldBackCount = keep;
  state->blockCounter += static_cast<uint32_t>(q);
  return SUCCEEDED(hr) ? 1 : 0;
}

BOOL RmsCryptEndEncrypt(void* clientData, void* handlerContext, BinaryBuffer output) {
  RmsEncryptContext* state = EncryptionState(clientData, handlerContext);
  if (!HasBuffers(state)) return 0;
  HRESULT hr = kFailed;
  try {
    const uint32_t capacity = EncryptedSizeFor(*state, state->heldBackCount);
    std::vector<uint8_t> cipher(capacity);
    uint32_t written = 0;
    hr = EncryptWithFormat(*state, state->heldBack, state->heldBackCount, state->blockCounter, false, true,
                           cipher.data(), capacity, &written);
    if (SUCCEEDED(hr)) Append(output, cipher.data(), written);
  } catch (const std::bad_alloc&) {
    hr = E_OUTOFMEMORY;
  }
  state->blockCounter = 0;
  state->heldBackCount = 0;
  return SUCCEEDED(hr) ? 1 : 0;
}

void FillCryptHandlerCallbacks(CryptHandlerCallbacks* table) {
  if (!table) return;
  table->decryptedSize = &RmsCryptDecryptedSize;
  table->seek = &RmsCryptSeek;
  table->beginDecrypt = &RmsCryptBeginDecrypt;
  table->decryptStream = &RmsCryptDecryptStream;
  table->endDecrypt = &RmsCryptEndDecrypt;
  table->encryptedSize = &RmsCryptEncryptedSize;
  table->encryptBuffer = &RmsCryptEncryptBuffer;
  table->slot9 = &RmsCryptSlot9Default;
  table->beginEncrypt = &RmsCryptBeginEncrypt;
  table->encryptStream = &RmsCryptEncryptStream;
  table->endEncrypt = &RmsCryptEndEncrypt;
}

// The crypt handler: the callbacks through which the host encrypts and
// decrypts the streams of a protected PDF with the document's content key.
//
// The host opens a stream, hands its bytes over in chunks and closes it; the
// handler turns each chunk into block-cipher calls of the RMS client, keeps
// the bytes that do not yet fill a key block for the next chunk, and applies
// the stream format of the document's filter at the stream's end.
//
// Stream formats (ciphertext as the document stores it):
// - Own filter "QueltRMS": the plaintext followed by n bytes of the value n,
//   n = 16 - (length mod 16); no length is stored.
// - Microsoft filter: the plaintext behind its length as 4 big-endian bytes,
//   the last cipher call carrying the client's final flag.
// - Microsoft filter with the deprecated encryption choice: the same prefix,
//   no final flag, every key block stored whole.
//
// The same callbacks serve the application's shared table (its client data is
// the `RmsEncryptContext` of the running protect operation, or null) and the
// table each open document keeps for itself (client data null; the handler
// context is the document's `CryptHandlerContext`).
#pragma once

#include <cstdint>
#include <deque>

#include "host/host_types.h"
#include "msipc/msipc.h"
#include "win32/types.h"

// Key blocks the handler accepts: a multiple of 16 bytes from 16 to 4096.
// Anything else is refused when the key is taken (0 would divide by zero,
// larger blocks would not fit the saved held-back bytes).
inline constexpr uint32_t kMinKeyBlockSize = 16;
inline constexpr uint32_t kMaxKeyBlockSize = 4096;
bool IsUsableKeyBlockSize(uint32_t blockSize);

// Streams above this size are encrypted piecewise (slots 10 to 12).
inline constexpr uint32_t kPiecewiseStreamThreshold = 0x3200000;
// The Microsoft-format encryptors pass at most this much per cipher call.
inline constexpr uint32_t kMicrosoftCipherPiece = 0xA00000;
// Streams larger than this are refused in both directions: their sizes,
// prefixed lengths and output sizes would no longer fit 32 bits.
inline constexpr uint32_t kMaxStreamSize = 0xFFFF0000u;

// The state of one stream being encrypted or decrypted with a content key.
// Copies share the buffers; the stream-state stack keeps the held-back bytes
// of a suspended stream in `savedHeldBack`.
struct RmsEncryptContext {
  uint8_t* scratch;            // 2 x block size + 16 bytes, zero-filled, owned by the maker
  uint32_t blockSize;          // the key's block size (usable, see above)
  IPC_KEY_HANDLE key;          // not owned
  void* progress;              // host progress window or null (shared table only)
  int32_t ownFilter;           // the document uses "QueltRMS"
  int32_t deprecatedEncryption;  // Microsoft filter with the deprecated choice
  uint32_t objectNumber;       // the stream's PDF object (decryption)
  uint8_t savedHeldBack[2 * kMaxKeyBlockSize];
  uint8_t* heldBack;           // 2 x block size bytes
  uint32_t blockCounter;       // number of the next cipher call's first block
  uint32_t heldBackCount;
  uint32_t remaining;          // plaintext of a Microsoft-format stream still to output
  int32_t firstChunk;          // no block of the stream decrypted yet
  uint32_t limitBlock;         // slot 3's value by the block size (0 and 0: no limit)
  uint32_t limitOffset;
  WStr targetPath;             // the protect pipeline's; not read here
  int32_t passThrough;         // the stream is handed on unchanged
  uint8_t* work;               // the cipher calls' output, reused; grown as a call needs
  uint32_t workSize;
};

// Reads the key's block size (client key property 2) into `blockSize`.
// 0 on success; 1 for a null argument, a client failure or a block size
// the handler cannot work with (then `blockSize` is left alone).
int32_t GetKeyBlockSize(IPC_KEY_HANDLE key, uint32_t* blockSize);

// Sets the key of a stream state and makes its two buffers for the key's
// block size, zero-filled; any buffers it had are freed first. Every buffer
// of a state is cleared before it is freed: they hold plain text. S_OK, or a
// failure (the client's, E_INVALIDARG for a key whose block size is refused,
// E_OUTOFMEMORY) after which the state has no key and no buffers.
HRESULT PrepareStreamState(RmsEncryptContext* state, IPC_KEY_HANDLE key);
// Frees the buffers PrepareStreamState made and forgets the key.
void ReleaseStreamState(RmsEncryptContext* state);

// What the crypt handler needs of an open protected document: its key and
// filter, and the stream states the handler keeps for it. The handler
// context the host passes to a document's own table is a pointer to this
// object (converted from the derived record through this class).
// Decrypting and encrypting keep separate states, so a save of the
// still-protected document cannot disturb a stream being read.
class CryptHandlerContext {
 public:
  CryptHandlerContext();
  virtual ~CryptHandlerContext();
  CryptHandlerContext(const CryptHandlerContext&) = delete;
  CryptHandlerContext& operator=(const CryptHandlerContext&) = delete;

  virtual IPC_KEY_HANDLE GetKeyHandle() const = 0;
  virtual int32_t IsMakerFilter() const = 0;
  virtual int32_t UsesDeprecatedEncryption() = 0;

  // Makes both stream states for the key, once it is held.
  HRESULT PrepareStreamStates(IPC_KEY_HANDLE key);

  // The object number of the stream being decrypted, -1 between streams.
  int32_t currentStreamObject = 0;
  RmsEncryptContext decryptState;
  RmsEncryptContext encryptState;
  // Saved decryption states, used as a stack at its back, one per open
  // stream: a stream's entry holds its state as it was when an inner stream
  // began (the running stream's state is `decryptState`).
  std::deque<RmsEncryptContext> savedStreamStates;
};

struct CryptHandlerCallbacks;

// Fills slots 2 to 12 of a crypt-handler table; size, client data and the
// other fields are left as they are.
void FillCryptHandlerCallbacks(CryptHandlerCallbacks* table);

// The slots; each receives the table's client data and the handler context
// first. Exposed for the tables' builders and for tests.
uint32_t RmsCryptDecryptedSize(void* clientData, void* handlerContext, uint32_t size);
uint32_t RmsCryptSeek(void* clientData, void* handlerContext, uint32_t value);
void* RmsCryptBeginDecrypt(void* clientData, void* handlerContext, uint32_t objectNumber);
BOOL RmsCryptDecryptStream(void* clientData, void* handlerContext, const uint8_t* chunk, uint32_t size,
                           BinaryBuffer output);
BOOL RmsCryptEndDecrypt(void* clientData, void* handlerContext, BinaryBuffer output);
uint32_t RmsCryptEncryptedSize(void* clientData, void* handlerContext, uint32_t objectNumber, uint32_t unused,
                               const uint8_t* data, uint32_t size);
BOOL RmsCryptEncryptBuffer(void* clientData, void* handlerContext, uint32_t objectNumber, uint32_t unused,
                           const uint8_t* data, uint32_t size, uint8_t* output, uint32_t* outputSize);
void RmsCryptSlot9Default(void* clientData, void* handlerContext);
BOOL RmsCryptBeginEncrypt(void* clientData, void* handlerContext, uint32_t objectNumber, uint32_t unused,
                          uint32_t streamSize);
BOOL RmsCryptEncryptStream(void* clientData, void* handlerContext, uint32_t objectNumber, uint32_t unused,
                           const uint8_t* chunk, uint32_t size, BinaryBuffer output);
BOOL RmsCryptEndEncrypt(void* clientData, void* handlerContext, BinaryBuffer output);

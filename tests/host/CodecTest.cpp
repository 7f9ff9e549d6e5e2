// The host's codecs and cryptography: zlib streams, Base64, the block cipher,
// the digest and signature verification.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/host.h"

namespace {

using namespace qhost;

// Looks the function up in the host's table by category and selector on each call, so the tests
// reach the codecs through the same table lookup instead of linking to them. The entry's Fn type
// must match the real signature, because the cast checks nothing.
template <class Entry>
typename Entry::Fn Get() {
  return reinterpret_cast<typename Entry::Fn>(Host::Instance().Resolve(Entry::category, Entry::selector, 1));
}

// Reads two digits per byte. A last odd digit is dropped, so "abc" gives the single byte 0xab, and
// a pair that starts with no hex digit makes std::stoi throw.
std::vector<uint8_t> Hex(const std::string& hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Starts the host before each test and shuts it down after it. Live and Errors read the host's own
// handle records; the tests compare them with a value taken earlier in the same test, so they
// don't depend on what the start itself created.
class HostFixture : public ::testing::Test {
 protected:
  void SetUp() override { Host::Instance().Start(); }
  void TearDown() override { Host::Instance().Shutdown(); }
  static int64_t Live(const char* kind) { return Host::Instance().Handles().live[kind]; }
  static size_t Errors() { return Host::Instance().Handles().errors.size(); }
};

// ---- zlib streams

class CodecTest : public HostFixture {
 protected:
  // Inflates through the host; nullopt when it refuses.
  std::optional<std::vector<uint8_t>> Inflate(const std::vector<uint8_t>& packed) {
    // Both outputs start with values that a refusal must overwrite: a host that returned false
    // without touching them would fail the two checks below.
    uint8_t* out = reinterpret_cast<uint8_t*>(1);
    uint32_t size = 77;
    if (!Get<entries::HostCodecDecompress>()(packed.data(), static_cast<uint32_t>(packed.size()), &out, &size)) {
      EXPECT_EQ(out, nullptr);
      EXPECT_EQ(size, 0u);
      return std::nullopt;
    }
    // The bytes are copied first because the buffer belongs to the host and has to go back through
    // its own free function.
    std::vector<uint8_t> result(out, out + size);
    Get<entries::HostCodecFree>()(out);
    return result;
  }
  std::vector<uint8_t> Deflate(const std::vector<uint8_t>& data) {
    uint8_t* out = nullptr;
    uint32_t size = 0;
    EXPECT_TRUE(Get<entries::HostCodecCompress>()(data.data(), static_cast<uint32_t>(data.size()), &out, &size));
    std::vector<uint8_t> result(out, out + size);
    Get<entries::HostCodecFree>()(out);
    return result;
  }
  // A zlib stream of `count` zero bytes, made by zlib itself.
  static std::vector<uint8_t> ZeroStream(size_t count) {
    // Input is fed from one reused block of at most 1 MiB, so a stream for 64 MiB of zeros never
    // needs that much memory at once. A count of 0 goes straight to Z_FINISH and gives a valid
    // empty stream.
    z_stream stream{};
    deflateInit(&stream, 9);
    std::vector<uint8_t> zeros(1 << 20, 0), packed, chunk(1 << 16);
    size_t left = count;
    int flush = Z_NO_FLUSH;
    do {
      // New input is set only when the last block is used up. Once Z_FINISH is chosen it stays,
      // since zlib wants the same flush value, and no further input, until the stream ends.
      if (stream.avail_in == 0 && flush == Z_NO_FLUSH) {
        const size_t take = std::min(left, zeros.size());
        stream.next_in = zeros.data();
        stream.avail_in = static_cast<uInt>(take);
        left -= take;
        if (!left) flush = Z_FINISH;
      }
      stream.next_out = chunk.data();
      stream.avail_out = static_cast<uInt>(chunk.size());
      deflate(&stream, flush);
      // The chunk is only partly filled on some rounds; what counts is its size less the room
      // left. A completely full chunk may mean more output is waiting, so the loop ends only after
      // a finishing call that left room.
      packed.insert(packed.end(), chunk.data(), chunk.data() + (chunk.size() - stream.avail_out));
    } while (!(flush == Z_FINISH && stream.avail_out != 0));
    deflateEnd(&stream);
    return packed;
  }
};

TEST_F(CodecTest, CompressesToZlibStreamsThatRoundTrip) {
  std::vector<uint8_t> large(1 << 20);
  // A fixed arithmetic pattern gives the same megabyte on every run, without the long runs of one
  // byte that the 1000 'x' case already covers.
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
  const int64_t before = Live("CodecBuffer");
  for (const auto& data : {std::vector<uint8_t>{}, Bytes("a"), Bytes(std::string(1000, 'x')), large}) {
    const auto packed = Deflate(data);
    // zlib's own reader takes the stream: it is RFC 1950, header and checksum included.
    std::vector<uint8_t> check(data.size() + 1);
    // uncompress takes the capacity here and replaces it with the size it wrote. The buffer has
    // one spare byte, so a stream that holds one byte too many shows up as a difference in the
    // comparison.
    uLongf checkSize = check.size();
    ASSERT_EQ(uncompress(check.data(), &checkSize, packed.data(), packed.size()), Z_OK);
    check.resize(checkSize);
    EXPECT_EQ(check, data);
    EXPECT_EQ(Inflate(packed), data);
  }
  // Each buffer handed out by the compress and decompress calls was freed in the helpers, so the
  // count is back where it began.
  EXPECT_EQ(Live("CodecBuffer"), before);
}

TEST_F(CodecTest, RefusesDamagedOrForeignStreams) {
  // A zlib stream ends with a four-byte Adler-32 checksum. The variants lose its last byte, gain a
  // byte after it, flip one bit in it, or keep just the two-byte header; each must be refused as a
  // whole, with no partial output.
  const auto packed = Deflate(Bytes("some text that compresses, some text that compresses"));
  auto truncated = packed;
  truncated.pop_back();
  auto trailing = packed;
  trailing.push_back(0);
  auto badChecksum = packed;
  badChecksum.back() ^= 1;
  auto headerOnly = std::vector<uint8_t>(packed.begin(), packed.begin() + 2);
  // gzip and raw deflate are not zlib streams.
  std::vector<uint8_t> gzip = {0x1f, 0x8b, 0x08, 0x00, 0, 0, 0, 0, 0, 0x03, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  std::vector<uint8_t> rawDeflate = {0x03, 0x00};
  const int64_t before = Live("CodecBuffer");
  for (const auto& input : {truncated, trailing, badChecksum, headerOnly, gzip, rawDeflate, Bytes("not zlib")}) {
    EXPECT_FALSE(Inflate(input).has_value());
  }
  uint8_t* out = nullptr;
  uint32_t size = 0;
  // A zero length with a real pointer and a null pointer with a length are both refused, and
  // neither may leave a buffer behind.
  EXPECT_FALSE(Get<entries::HostCodecDecompress>()(packed.data(), 0, &out, &size));
  EXPECT_FALSE(Get<entries::HostCodecDecompress>()(nullptr, 4, &out, &size));
  EXPECT_FALSE(Get<entries::HostCodecCompress>()(nullptr, 4, &out, &size));
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(Live("CodecBuffer"), before);
}

TEST_F(CodecTest, InflatesUpTo64MiBAndNoMore) {
  // The cap is 64 * 1048576 = 67108864 bytes of output. A stream of exactly that size must pass
  // and one with a single byte more must fail, which pins the limit from both sides.
  constexpr size_t kCap = size_t{64} << 20;
  const auto atCap = Inflate(ZeroStream(kCap));
  ASSERT_TRUE(atCap.has_value());
  EXPECT_EQ(atCap->size(), kCap);
  const auto bomb = ZeroStream(kCap + 1);
  // Deflate packs at most about 1032 to 1, so these zeros take roughly 65 KB, well under the
  // 102400 bytes checked here.
  EXPECT_LT(bomb.size(), 100u * 1024);  // a small input that asks for more than the cap
  EXPECT_FALSE(Inflate(bomb).has_value());
}

TEST_F(CodecTest, BuffersAreCountedAndBadFreesRecorded) {
  uint8_t* out = nullptr;
  uint32_t size = 0;
  const uint8_t data[] = {1, 2, 3};
  const int64_t before = Live("CodecBuffer");
  ASSERT_TRUE(Get<entries::HostCodecCompress>()(data, sizeof data, &out, &size));
  EXPECT_EQ(Live("CodecBuffer"), before + 1);
  Get<entries::HostCodecFree>()(out);
  EXPECT_EQ(Live("CodecBuffer"), before);
  // Taken after the proper free, so the difference of 2 below comes from the second free of the
  // same pointer and the free of null. Both are recorded as errors and the test carries on.
  const size_t errors = Errors();
  Get<entries::HostCodecFree>()(out);
  Get<entries::HostCodecFree>()(nullptr);
  EXPECT_EQ(Errors(), errors + 2);
}

// ---- Base64

class Base64Test : public HostFixture {
 protected:
  // The host must be running before any handle is made, so the base class goes first here and last
  // in TearDown, where the handles are destroyed before the shutdown.
  void SetUp() override {
    HostFixture::SetUp();
    encoder_ = Get<entries::HostBase64EncoderNew>()("=");
    decoder_ = Get<entries::HostBase64DecoderNew>()("=");
    in_ = Get<entries::HostByteStringNew>()();
    out_ = Get<entries::HostByteStringNew>()();
    wide_ = Get<entries::HostWideStringNew>()();
  }
  void TearDown() override {
    Get<entries::HostBase64EncoderDestroy>()(encoder_);
    Get<entries::HostBase64DecoderDestroy>()(decoder_);
    Get<entries::HostByteStringDestroy>()(in_);
    Get<entries::HostByteStringDestroy>()(out_);
    Get<entries::HostWideStringDestroy>()(wide_);
    HostFixture::TearDown();
  }
  void SetBytes(BStr text, const std::string& bytes) {
    Get<entries::HostByteStringSetBytes>()(text, reinterpret_cast<const uint8_t*>(bytes.data()),
                                           static_cast<uint32_t>(bytes.size()));
  }
  // Uses the stored length, so decoded bytes that contain zeros, such as 00 ff fe, come back
  // whole.
  std::string BytesOf(BStr text) {
    return std::string(Get<entries::HostByteStringGetCStr>()(text), Get<entries::HostByteStringGetLength>()(text));
  }
  // Reads up to the first zero unit, which is enough for Base64 text.
  std::u16string WideOf(WStr text) { return Get<entries::HostWideStringGetBuffer>()(text); }
  // Decodes 8-bit text; checks the returned size against the output.
  std::pair<int32_t, std::string> Decode(const std::string& text) {
    SetBytes(in_, text);
    // The output is filled beforehand, so a refused input has to clear it: leftover "stale" would
    // differ from the empty string the tests expect.
    SetBytes(out_, "stale");
    const int32_t size = Get<entries::HostBase64DecoderDecode>()(decoder_, in_, out_);
    // A negative result would turn into a huge unsigned number here and fail the comparison.
    EXPECT_EQ(static_cast<size_t>(size), BytesOf(out_).size());
    return {size, BytesOf(out_)};
  }
  std::pair<int32_t, std::string> DecodeWide(const std::u16string& text) {
    Get<entries::HostWideStringSetText>()(wide_, text.c_str());
    SetBytes(out_, "stale");
    const int32_t size = Get<entries::HostBase64DecoderDecodeWide>()(decoder_, wide_, out_);
    EXPECT_EQ(static_cast<size_t>(size), BytesOf(out_).size());
    return {size, BytesOf(out_)};
  }
  Base64Encoder encoder_ = nullptr;
  Base64Decoder decoder_ = nullptr;
  BStr in_ = nullptr;
  BStr out_ = nullptr;
  WStr wide_ = nullptr;
};

struct Vector {
  std::string bytes;
  std::string text;
};
// RFC 4648, section 10, and every byte value.
const std::vector<Vector>& Vectors() {
  // Built once, on the first call. The last entry reaches both symbols of the alphabet: 00 ff fe
  // splits into the six-bit values 0, 15, 63 and 62, which are A, P, / and +. It needs an explicit
  // length because it starts with a zero byte.
  static const std::vector<Vector> vectors = [] {
    std::vector<Vector> v = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                             {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                             {"foobar", "Zm9vYmFy"}, {std::string("\0\xff\xfe", 3), "AP/+"}};
    return v;
  }();
  return vectors;
}

TEST_F(Base64Test, EncodesAndDecodesTheStandardVectors) {
  for (const auto& [bytes, text] : Vectors()) {
    SetBytes(in_, bytes);
    Get<entries::HostBase64EncoderEncode>()(encoder_, in_, out_);
    EXPECT_EQ(BytesOf(out_), text) << text;
    Get<entries::HostBase64EncoderEncodeWide>()(encoder_, in_, wide_);
    // Widening each char is enough to build the expected text, as Base64 is plain ASCII.
    EXPECT_EQ(WideOf(wide_), std::u16string(text.begin(), text.end()));
    EXPECT_EQ(Decode(text), std::make_pair(static_cast<int32_t>(bytes.size()), bytes)) << text;
    EXPECT_EQ(DecodeWide(std::u16string(text.begin(), text.end())).second, bytes) << text;
  }
}

TEST_F(Base64Test, AllByteValuesRoundTripOnOneLine) {
  std::string all;
  // 768 bytes hold each value three times, 256 apart. As 256 leaves 1 when divided by 3, each
  // value lands once in each position of a three-byte group. The 256 groups give 256 * 4 = 1024
  // characters and no padding.
  for (int i = 0; i < 256 * 3; ++i) all += static_cast<char>(i);
  SetBytes(in_, all);
  Get<entries::HostBase64EncoderEncode>()(encoder_, in_, in_);  // output may be the input
  // Copied out now, because Decode overwrites in_ with the text it is given.
  const std::string text = BytesOf(in_);
  EXPECT_EQ(text.size(), 1024u);
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
  EXPECT_EQ(Decode(text).second, all);
}

TEST_F(Base64Test, LineBreaksAreSkippedOtherSpaceIsNot) {
  EXPECT_EQ(Decode("Zm9v\r\nYmFy\r\n").second, "foobar");
  // Breaks are dropped wherever they stand, even inside a group or between the two padding
  // characters: what remains is "Zm9vYg==".
  EXPECT_EQ(Decode("Zm\n9vYg=\r=").second, "foob");
  EXPECT_EQ(DecodeWide(u"Zm9v\nYmE=\n").second, "fooba");
  // A space or tab makes the whole text invalid, so the size is 0 and not the length of the part
  // before it.
  for (const char* text : {"Zm9v YmFy", "Zm9v\tYmFy", " Zm9v"}) EXPECT_EQ(Decode(text).first, 0) << text;
}

TEST_F(Base64Test, TextThatIsNotBase64DecodesToNothing) {
  // Covers groups that are cut short, padding that is misplaced or in excess, text after the
  // padding, characters outside the alphabet, the URL-safe - and _, and bytes above 127. One bad
  // spot voids everything, even when whole groups come before it.
  for (const char* text : {"Zg=", "Zm9", "Z===", "====", "=Zg=", "Zg==Zg==", "Zm9v!", "Zm-9", "Zm_9", "Zg=A",
                           "\xc3\xa9Zm9"}) {
    EXPECT_EQ(Decode(text), std::make_pair(0, std::string())) << text;
  }
  // U+FF56 has the low byte 0x56, the letter V. A decoder that cut wide characters to eight bits
  // would read "Zm9V" and accept it, so the full value has to be checked.
  for (const char16_t* text : {u"Zm9\u00e9", u"Zm9\uff56", u"Zg="}) {
    EXPECT_EQ(DecodeWide(text), std::make_pair(0, std::string()));
  }
}

TEST_F(Base64Test, PaddingMustBeOneCharacterOutsideTheAlphabet) {
  // The line feed is not in the alphabet but is refused as well: the decoder skips line breaks, so
  // such padding could not be told from one. Refusal means a null handle.
  for (const char* padding : {static_cast<const char*>(nullptr), "", "A", "+", "==", "\n"}) {
    EXPECT_EQ(Get<entries::HostBase64EncoderNew>()(padding), nullptr);
    EXPECT_EQ(Get<entries::HostBase64DecoderNew>()(padding), nullptr);
  }
  Base64Encoder dots = Get<entries::HostBase64EncoderNew>()(".");
  SetBytes(in_, "f");
  Get<entries::HostBase64EncoderEncode>()(dots, in_, out_);
  EXPECT_EQ(BytesOf(out_), "Zg..");
  Get<entries::HostBase64EncoderDestroy>()(dots);
}

TEST_F(Base64Test, CodersAreCountedHandles) {
  const int64_t encoders = Live("Base64Encoder");
  const int64_t decoders = Live("Base64Decoder");
  Base64Encoder e = Get<entries::HostBase64EncoderNew>()("=");
  Base64Decoder d = Get<entries::HostBase64DecoderNew>()("=");
  EXPECT_EQ(Live("Base64Encoder"), encoders + 1);
  EXPECT_EQ(Live("Base64Decoder"), decoders + 1);
  Get<entries::HostBase64EncoderDestroy>()(e);
  Get<entries::HostBase64DecoderDestroy>()(d);
  EXPECT_EQ(Live("Base64Encoder"), encoders);
  EXPECT_EQ(Live("Base64Decoder"), decoders);
  // Two errors are expected from here: the second destroy, and the decode through the dead handle.
  // The handle value is only passed on, and the host has to recognise it as no longer live.
  const size_t errors = Errors();
  Get<entries::HostBase64DecoderDestroy>()(d);
  SetBytes(out_, "stale");
  EXPECT_EQ(Get<entries::HostBase64DecoderDecode>()(d, in_, out_), 0);  // a dead decoder decodes nothing
  EXPECT_EQ(BytesOf(out_), "");
  EXPECT_EQ(Errors(), errors + 2);
}

// ---- block cipher

// NIST SP 800-38A, F.2.3 and F.2.4 (CBC-AES192).
const std::vector<uint8_t> kKey = Hex("8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b");
const std::vector<uint8_t> kIv = Hex("000102030405060708090a0b0c0d0e0f");
// 128 hex digits make 64 bytes, four cipher blocks. The piece sizes in the tests below are chosen
// against this length.
const std::vector<uint8_t> kPlain = Hex(
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
const std::vector<uint8_t> kCipher = Hex(
    "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
    "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd");

class BlockCipherTest : public HostFixture {
 protected:
  // The values are passed as they are to the host's Init, where 0 encrypts and 1 decrypts.
  enum Direction { kEncrypt = 0, kDecrypt = 1 };
  using Context = std::array<uint8_t, 2048>;
  // The context is a plain zeroed array owned by the test, with nothing to free. Init sets a
  // 16-byte block and a 24-byte key; without withIv no IV call is made, which lets a test look at
  // the state Init leaves.
  static Context Init(Direction direction, bool withIv = true) {
    Context context{};
    Get<entries::HostCryptBlockInit>()(context.data(), 16, kKey.data(), 24, direction);
    if (withIv) Get<entries::HostCryptBlockSetIV>()(context.data(), kIv.data());
    return context;
  }
  // Runs the input through in pieces of the given sizes.
  static std::vector<uint8_t> Run(Context& context, Direction direction, const std::vector<uint8_t>& in,
                                  const std::vector<uint32_t>& pieces) {
    // The 0xAA filling marks bytes the cipher did not write, so a refused call can be told from
    // one that wrote something.
    std::vector<uint8_t> out(in.size(), 0xAA);
    auto fn = direction == kEncrypt ? Get<entries::HostCryptBlockEncrypt>() : Get<entries::HostCryptBlockDecrypt>();
    size_t at = 0;
    for (uint32_t piece : pieces) {
      // Input and output advance by the piece even when the host refuses it. The pieces may cover
      // less than the input, leaving the rest at 0xAA, but must not add up to more than it.
      fn(context.data(), in.data() + at, out.data() + at, piece);
      at += piece;
    }
    return out;
  }
};

TEST_F(BlockCipherTest, MatchesTheNistVectorInOneCallOrInPieces) {
  // The last ciphertext block is carried in the context from call to call, so any split on block
  // boundaries must match the single call, and a zero-length call in between must change nothing.
  // Each split needs fresh contexts, as a used one no longer starts from the IV.
  for (const auto& pieces : std::vector<std::vector<uint32_t>>{{64}, {16, 16, 16, 16}, {16, 48}, {32, 0, 32}}) {
    Context enc = Init(kEncrypt);
    EXPECT_EQ(Run(enc, kEncrypt, kPlain, pieces), kCipher);
    Context dec = Init(kDecrypt);
    EXPECT_EQ(Run(dec, kDecrypt, kCipher, pieces), kPlain);
  }
}

TEST_F(BlockCipherTest, TheIvIsZeroUntilSet) {
  // NIST SP 800-38A, F.1.3: with a zero IV the first CBC block is the ECB block.
  const auto ecbBlock = Hex("bd334f1d6e45f25ff712a214571fa5cc");
  const std::vector<uint8_t> block(kPlain.begin(), kPlain.begin() + 16);
  // The first context never gets an IV and the second is given a null one; both must act as
  // sixteen zero bytes.
  Context unset = Init(kEncrypt, false);
  EXPECT_EQ(Run(unset, kEncrypt, block, {16}), ecbBlock);
  Context zero = Init(kEncrypt, false);
  Get<entries::HostCryptBlockSetIV>()(zero.data(), nullptr);
  EXPECT_EQ(Run(zero, kEncrypt, block, {16}), ecbBlock);
}

TEST_F(BlockCipherTest, WorksInPlace) {
  Context enc = Init(kEncrypt);
  auto data = kPlain;
  Get<entries::HostCryptBlockEncrypt>()(enc.data(), data.data(), data.data(), 32);
  Get<entries::HostCryptBlockEncrypt>()(enc.data(), data.data() + 32, data.data() + 32, 32);
  EXPECT_EQ(data, kCipher);
  Context dec = Init(kDecrypt);
  // In place, decryption overwrites the ciphertext block that the next block is chained to, so the
  // cipher has to keep a copy. The split into 16 and 48 also checks that the copy survives between
  // calls.
  Get<entries::HostCryptBlockDecrypt>()(dec.data(), data.data(), data.data(), 16);
  Get<entries::HostCryptBlockDecrypt>()(dec.data(), data.data() + 16, data.data() + 16, 48);
  EXPECT_EQ(data, kPlain);
}

TEST_F(BlockCipherTest, PartialBlocksAreRefusedAndLeaveTheChainAlone) {
  // The lengths lie just off block boundaries. 17 and 63 contain whole blocks, yet nothing at all
  // may be written for them.
  for (uint32_t length : {1u, 15u, 17u, 63u}) {
    Context enc = Init(kEncrypt);
    EXPECT_EQ(Run(enc, kEncrypt, kPlain, {length}), std::vector<uint8_t>(kPlain.size(), 0xAA)) << length;
    // The same context is used again on purpose. Had the refused call processed even one block,
    // the chain would have moved on from the IV and this result would differ from the vector.
    EXPECT_EQ(Run(enc, kEncrypt, kPlain, {64}), kCipher) << length;
    Context dec = Init(kDecrypt);
    EXPECT_EQ(Run(dec, kDecrypt, kCipher, {length}), std::vector<uint8_t>(kCipher.size(), 0xAA)) << length;
    EXPECT_EQ(Run(dec, kDecrypt, kCipher, {64}), kPlain) << length;
  }
}

TEST_F(BlockCipherTest, UnusableContextsWriteNothing) {
  const std::vector<uint8_t> untouched(kPlain.size(), 0xAA);
  // A context that was never initialised must be recognised from its zero bytes.
  Context zeroed{};
  EXPECT_EQ(Run(zeroed, kEncrypt, kPlain, {64}), untouched);
  // The direction is fixed at Init, so a context made for decryption refuses to encrypt.
  Context wrongDirection = Init(kDecrypt);
  EXPECT_EQ(Run(wrongDirection, kEncrypt, kPlain, {64}), untouched);
  struct BadInit {
    int32_t blockSize;
    int32_t keyLength;
    int32_t direction;
  };
  // Each entry departs from the accepted 16, 24 and 0 or 1 in one value: the block size, the key
  // length (16 and 32 are AES sizes too, but not taken here) or the direction.
  for (const auto& bad : {BadInit{8, 24, 0}, BadInit{16, 16, 0}, BadInit{16, 32, 0}, BadInit{16, 23, 0},
                          BadInit{16, 24, 2}}) {
    // Starting from a usable context shows that a refused Init also disables what was there;
    // otherwise the earlier key would go on encrypting.
    Context context = Init(kEncrypt);  // a usable context, then a refused Init
    Get<entries::HostCryptBlockInit>()(context.data(), bad.blockSize, kKey.data(), bad.keyLength, bad.direction);
    EXPECT_EQ(Run(context, kEncrypt, kPlain, {64}), untouched) << bad.blockSize << "/" << bad.keyLength;
  }
  Context noKey{};
  // The sizes are valid here, so the null key alone is the reason for the refusal.
  Get<entries::HostCryptBlockInit>()(noKey.data(), 16, nullptr, 24, 0);
  EXPECT_EQ(Run(noKey, kEncrypt, kPlain, {64}), untouched);
}

// ---- digest

TEST_F(HostFixture, DigestIsMd5) {
  // RFC 1321, appendix A.5.
  struct Case {
    std::string data;
    std::string digest;
  };
  for (const auto& [data, digest] : {Case{"", "d41d8cd98f00b204e9800998ecf8427e"},
                                     Case{"abc", "900150983cd24fb0d6963f7d28e17f72"},
                                     Case{"message digest", "f96b697d7cb7938d525a2f31aaf161d0"}}) {
    // One byte more than the 16 of an MD5 digest, to catch a write past the end.
    std::vector<uint8_t> out(17, 0xAA);
    Get<entries::HostCryptDigest>()(reinterpret_cast<const uint8_t*>(data.data()),
                                    static_cast<uint32_t>(data.size()), out.data());
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 16), Hex(digest)) << data;
    EXPECT_EQ(out[16], 0xAA);  // exactly 16 bytes written
  }
  std::vector<uint8_t> out(16, 0xAA);
  // Null data is accepted with length 0 and gives the digest of the empty message.
  Get<entries::HostCryptDigest>()(nullptr, 0, out.data());
  EXPECT_EQ(out, Hex("d41d8cd98f00b204e9800998ecf8427e"));
}

// ---- signatures

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Gives the public key as a DER SubjectPublicKeyInfo. With a null pointer i2d_PUBKEY allocates the
// buffer itself, so it is copied and then released with OPENSSL_free.
std::string Der(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int size = i2d_PUBKEY(key, &der);
  std::string result(reinterpret_cast<char*>(der), size);
  OPENSSL_free(der);
  return result;
}

// Signs with SHA-256 and PKCS #1 v1.5 padding unless told otherwise, the scheme the host accepts;
// the other arguments exist to make signatures it must refuse.
std::string Sign(EVP_PKEY* key, const std::string& data, int padding = RSA_PKCS1_PADDING,
                 const EVP_MD* md = EVP_sha256()) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* keyCtx = nullptr;
  EVP_DigestSignInit(ctx, &keyCtx, md, nullptr, key);
  // Padding applies to RSA only, and the EC case also comes through here. keyCtx belongs to ctx
  // and is freed along with it.
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) EVP_PKEY_CTX_set_rsa_padding(keyCtx, padding);
  size_t size = 0;
  // With a null buffer this call only reports the largest size. The second call sets the real one,
  // which can be smaller for EC signatures, hence the resize at the end.
  EVP_DigestSign(ctx, nullptr, &size, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  std::string signature(size, '\0');
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &size,
                 reinterpret_cast<const unsigned char*>(data.data()), data.size());
  signature.resize(size);
  EVP_MD_CTX_free(ctx);
  return signature;
}

class SignatureTest : public HostFixture {
 protected:
  // Generating RSA keys is slow, so the two keys are made once and shared by the tests of this
  // class, which only read them.
  static void SetUpTestSuite() {
    key_ = Key(EVP_RSA_gen(2048));
    other_ = Key(EVP_RSA_gen(2048));
  }
  static void TearDownTestSuite() {
    key_.reset();
    other_.reset();
  }
  BOOL Verify(const std::string& data, const std::string& signature, const std::string& publicKey) {
    auto make = [](const std::string& bytes) {
      return Get<entries::HostByteStringNewFromBytes>()(reinterpret_cast<const uint8_t*>(bytes.data()),
                                                        static_cast<uint32_t>(bytes.size()));
    };
    BStr d = make(data), s = make(signature), k = make(publicKey);
    const BOOL valid = Get<entries::HostSignatureVerify>()(d, s, k);
    // The three strings are destroyed before the result is returned, so repeated checks in one
    // test leave no live handles.
    for (BStr b : {d, s, k}) Get<entries::HostByteStringDestroy>()(b);
    return valid;
  }
  static inline Key key_;
  static inline Key other_;
  const std::string data_ = "<RMSServer URL=\"https://rms.example/qxrmsext/qxrmsextservice.asmx\" Status=\"1\"/>";
};

TEST_F(SignatureTest, AcceptsOnlyTheSignatureOfTheDataUnderItsKey) {
  const std::string signature = Sign(key_.get(), data_);
  // Compared with FALSE because a BOOL may report success with any non-zero value.
  EXPECT_NE(Verify(data_, signature, Der(key_.get())), FALSE);
  std::string tamperedData = data_;
  // Index 10 is the space after "<RMSServer"; flipping its lowest bit turns 0x20 into 0x21, an
  // exclamation mark. One changed bit must be enough to void the signature.
  tamperedData[10] ^= 1;
  std::string tamperedSignature = signature;
  tamperedSignature[100] ^= 1;
  EXPECT_EQ(Verify(tamperedData, signature, Der(key_.get())), FALSE);
  EXPECT_EQ(Verify(data_, tamperedSignature, Der(key_.get())), FALSE);
  EXPECT_EQ(Verify(data_, signature, Der(other_.get())), FALSE);
  // Data that merely begins with the signed text is not accepted.
  EXPECT_EQ(Verify(data_ + " ", signature, Der(key_.get())), FALSE);
}

TEST_F(SignatureTest, OtherSchemesAndMalformedInputAreInvalid) {
  const std::string der = Der(key_.get());
  const std::string signature = Sign(key_.get(), data_);
  // The signatures made with this key and the EC key are genuine and match their own public keys,
  // so only the key size or type can cause the refusal.
  Key small(EVP_RSA_gen(1024));
  Key ec(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  struct Case {
    const char* what;
    std::string signature;
    std::string key;
  };
  for (const auto& c : {
           // A 2048-bit key gives 256-byte signatures, so the short one below lacks just its last
           // byte. In the same way the damaged keys differ from a good one by a single byte
           // removed or added.
           Case{"empty signature", "", der},
           Case{"short signature", signature.substr(0, 255), der},
           Case{"empty key", signature, ""},
           Case{"garbage key", signature, "not a key"},
           Case{"truncated key", signature, der.substr(0, der.size() - 1)},
           Case{"key with trailing bytes", signature, der + '\0'},
           Case{"PSS padding", Sign(key_.get(), data_, RSA_PKCS1_PSS_PADDING), der},
           Case{"SHA-1 digest", Sign(key_.get(), data_, RSA_PKCS1_PADDING, EVP_sha1()), der},
           Case{"RSA key under 2048 bits", Sign(small.get(), data_), Der(small.get())},
           Case{"EC key", Sign(ec.get(), data_), Der(ec.get())},
       }) {
    // The label names the case that was accepted by mistake, since all of them share this one
    // check.
    EXPECT_EQ(Verify(data_, c.signature, c.key), FALSE) << c.what;
  }
  // Null handles are invalid, not a crash.
  EXPECT_EQ(Get<entries::HostSignatureVerify>()(nullptr, nullptr, nullptr), FALSE);
}

}  // namespace

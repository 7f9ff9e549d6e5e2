// The host's PDF layer: documents of several shapes open and read back
// through the entries; a save through a crypt handler hides every string and
// stream, keeps the file sound, and opens again through the registered
// security handler to the same content; failed saves leave the target alone.
#include <gtest/gtest.h>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "HostEntryTestSupport.h"
#include "OutsideTools.h"
#include "StateDir.h"
#include "host/host.h"
#include "host/pdf_handlers.h"
#include "win32/paths.h"

namespace {

using namespace qhost;
using namespace hosttest;

// The fixture writes this text as the content of page `page`, counted from 1, and the tests
// compare whole stream contents with it. The host counts pages from 0, so Content(pdf, i) pairs
// with PageText(i + 1).
std::string PageText(int page) { return "BT /F1 12 Tf 72 720 Td (PageMarker" + std::to_string(page) + ") Tj ET"; }
const std::string kTitle = "SecretTitle \xC3\xA9t\xC3\xA9";  // UTF-8, stored as UTF-16

// The shapes differ in what a reader of the raw bytes meets. kUncompressed leaves stream text
// readable, so a search for a marker means something; kFlate deflates the streams; kObjectStreams
// also packs objects into object streams, which brings a cross-reference stream in place of the
// classic table.
enum class Shape { kFlate, kUncompressed, kObjectStreams };

// A document of `pages` pages with an Info title, written by qpdf.
void MakeFixture(const std::string& path, Shape shape, int pages = 3) {
  // Markers go into several kinds of place: page contents, an annotation string, Info strings and
  // the XMP metadata stream. A later search of a protected file for them therefore covers strings
  // as well as streams.
  QPDF pdf;
  pdf.emptyPDF();
  QPDFPageDocumentHelper helper(pdf);
  for (int i = 1; i <= pages; ++i) {
    QPDFObjectHandle page = pdf.makeIndirectObject(QPDFObjectHandle::parse(
        "<< /Type /Page /MediaBox [0 0 612 792] /Resources << >> /Annots [ << /Type /Annot /Subtype /Text "
        "/Rect [0 0 10 10] /Contents (NoteMarker) >> ] >>"));
    // newStream makes an indirect object, so the page holds a reference to it, which the host has
    // to follow when it asks for the contents.
    page.replaceKey("/Contents", QPDFObjectHandle::newStream(&pdf, PageText(i)));
    // With false the page is added at the end, so page i ends up at index i - 1.
    helper.addPage(page, false);
  }
  QPDFObjectHandle info = pdf.makeIndirectObject(QPDFObjectHandle::newDictionary());
  info.replaceKey("/Title", QPDFObjectHandle::newUnicodeString(kTitle));
  info.replaceKey("/Author", QPDFObjectHandle::newString("AuthorMarker"));
  // Not one of the standard Info keys, so it is the one entry that the custom property test
  // expects the host to list.
  info.replaceKey("/MSIP_Label_1_Enabled", QPDFObjectHandle::newString("true"));
  pdf.getTrailer().replaceKey("/Info", info);
  QPDFObjectHandle metadata = QPDFObjectHandle::newStream(&pdf, "<?xpacket begin?><x:xmpmeta>MetaMarker</x:xmpmeta>");
  metadata.getDict().replaceKey("/Type", QPDFObjectHandle::newName("/Metadata"));
  metadata.getDict().replaceKey("/Subtype", QPDFObjectHandle::newName("/XML"));
  pdf.getRoot().replaceKey("/Metadata", metadata);
  QPDFWriter writer(pdf, path.c_str());
  // A static ID keeps the file's /ID the same from run to run instead of deriving it from time and
  // path.
  writer.setStaticID(true);
  writer.setCompressStreams(shape != Shape::kUncompressed);
  writer.setObjectStreamMode(shape == Shape::kObjectStreams ? qpdf_o_generate : qpdf_o_disable);
  writer.write();
}

// The numbers an update section needs, read from the plain base file.
struct UpdateBase {
  int root = 0;
  int info = 0;
  // The trailer's /Size is one more than the highest object number, so it is also the next free
  // number. AppendUpdate uses it as such and then raises it, which lets several updates follow
  // each other with one UpdateBase.
  int size = 0;
};
// Lets qpdf parse the bytes in memory, so the caller passes a file that qpdf can read, before any
// stream is enciphered. qpdf reads from the caller's buffer, which outlives the local QPDF.
UpdateBase ReadBase(const std::string& bytes) {
  QPDF pdf;
  pdf.processMemoryFile("base", bytes.data(), bytes.size());
  QPDFObjectHandle trailer = pdf.getTrailer();
  return {trailer.getKey("/Root").getObjectID(), trailer.getKey("/Info").getObjectID(),
          trailer.getKey("/Size").getIntValueAsInt()};
}

// Appends an update section by hand: one new object (number base->size,
// "%N" in the texts) and a classic trailer that keeps /Root and /Info
// unless `extra` names them.
void AppendUpdate(std::string* bytes, UpdateBase* base, const std::string& object, std::string extra) {
  // With a size of 12 the new object is 12, "%N" becomes 12 in both texts, and the trailer says
  // /Size 13.
  const std::string number = std::to_string(base->size);
  std::string body = object;
  for (std::string* text : {&body, &extra}) {
    // The search restarts from the beginning after each replacement and still ends, because the
    // digits put in never contain "%N".
    for (size_t at; (at = text->find("%N")) != std::string::npos;) text->replace(at, 2, number);
  }
  // The last startxref belongs to the newest section. Its offset becomes /Prev, so a second update
  // chains to the first and not to the base file. The 9 skips the word itself, and strtol skips
  // the line break before the number.
  const size_t mark = bytes->rfind("startxref");
  const long prev = std::strtol(bytes->c_str() + mark + 9, nullptr, 10);
  // Without a final line break the object header would run into the end of the previous section's
  // last line. The offset is taken after this step, so it points at the object number itself.
  if (bytes->back() != '\n') *bytes += '\n';
  const size_t offset = bytes->size();
  *bytes += number + " 0 obj\n" + body + "\nendobj\n";
  const size_t xref = bytes->size();
  char entry[32];
  // A cross-reference entry has a fixed length of 20 bytes: 10 digits, a space, 5 digits, a space,
  // "n", a space and the newline. Readers may compute positions from that length, so the space
  // before the newline has to stay.
  std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
  // A newer trailer replaces the older one as a whole, so /Info has to be repeated or the document
  // would lose its title. An `extra` with its own /Info is left alone.
  if (extra.find("/Info") == std::string::npos) extra += " /Info " + std::to_string(base->info) + " 0 R";
  // Raised before the trailer is written, so that /Size covers the object just added.
  ++base->size;
  *bytes += "xref\n" + number + " 1\n" + entry + "trailer\n<< /Size " + std::to_string(base->size) + " /Root " +
            std::to_string(base->root) + " 0 R" + extra + " /Prev " + std::to_string(prev) + " >>\nstartxref\n" +
            std::to_string(xref) + "\n%%EOF\n";
}

// Gives the document a new Info dictionary while the old one stays in the file, reachable only
// through /Prev. A reader that stops at the base section would show the old title. The title goes
// in as a PDF literal string, so it must not hold unbalanced parentheses or backslashes.
void AppendInfoUpdate(const std::string& path, const std::string& title) {
  std::string bytes = ReadFile(path);
  UpdateBase base = ReadBase(bytes);
  AppendUpdate(&bytes, &base, "<< /Title (" + title + ") >>", " /Info %N 0 R");
  WriteFile(path, bytes);
}

// ---- A test crypt handler: a keystream XOR per object, by position. In the
// comment format (the default) the ciphertext is "%", the hex digits of the
// XORed bytes and a newline, so that an encrypted content stream still reads
// as a content stream (a comment) in qpdf's check; decryption holds the
// chunks until the stream ends, so any chunking gives the same bytes. The
// raw format is the XORed bytes alone. Open streams are kept on a stack.
struct StreamState {
  // The number given at the start of the stream; TcEndDecrypt needs it again to pick the
  // keystream, since the end call does not carry it.
  uint32_t objNum = 0;
  std::string held;
};
// State shared by the callbacks and the tests: the fail flags and the format are set by a test,
// the counters and lists are filled by the callbacks. SetUp replaces the whole object, so nothing
// carries over from one test to the next.
struct TestCrypt {
  std::vector<StreamState> stack;
  std::vector<uint32_t> decrypted;  // object numbers begun
  bool failEncrypt = false;
  bool failDecrypt = false;
  bool commentFormat = true;
  // Counts the streams that TcBeginEncrypt accepted for encryption in chunks; a test reads it to
  // be sure that path was taken.
  int piecewise = 0;
  // The largest number of streams open for decryption at the same moment; 1 means they were never
  // nested.
  uint32_t maxDepth = 0;
};
TestCrypt g_crypt;

// The byte depends on the object number and on the position, so data read under a wrong number or
// from a wrong offset comes out garbled. For object 1 at position 0 it is 131 + 0 + 90 = 221, or
// 0xDD. The shifted position changes the pattern every 256 bytes, where position * 7 alone would
// start over.
uint8_t KeyByte(uint32_t objNum, size_t position) {
  return static_cast<uint8_t>((objNum * 131u + position * 7u + 0x5Au) ^ (position >> 8));
}
void Append(BinaryBuffer out, const std::string& bytes) {
  Get<entries::HostBinaryBufferAppend>()(out, reinterpret_cast<const uint8_t*>(bytes.data()),
                                         static_cast<uint32_t>(bytes.size()));
}
// XOR is its own inverse, so this both enciphers and deciphers. `start` is the offset of `in`
// within its stream: a stream cut into chunks gives the same bytes as one handled whole, as long
// as each chunk passes its true offset.
std::string Xor(uint32_t objNum, size_t start, const std::string& in) {
  std::string out = in;
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(out[i] ^ KeyByte(objNum, start + i));
  return out;
}
std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}
// The ciphertext of bytes at `start` of a stream, without the comment's frame.
std::string CipherPiece(uint32_t objNum, size_t start, const uint8_t* data, uint32_t size) {
  const std::string x = Xor(objNum, start, std::string(reinterpret_cast<const char*>(data), size));
  // The "%" and the newline are left to the callers, because a stream enciphered in several pieces
  // must carry them once and not around each piece.
  return g_crypt.commentFormat ? Hex(x) : x;
}
// Undoes a whole string or stream at once, from position 0. It returns false when the frame is not
// there, which TcEndDecrypt passes on as a failure.
bool Decipher(uint32_t objNum, const std::string& cipher, std::string* plain) {
  if (!g_crypt.commentFormat) {
    *plain = Xor(objNum, 0, cipher);
    return true;
  }
  // A framed text is "%", two digits per byte and a newline, so its length is even: 2n + 2 for n
  // bytes. The shortest one, "%" and a newline, stands for empty data.
  if (cipher.size() < 2 || cipher.front() != '%' || cipher.back() != '\n' || cipher.size() % 2) return false;
  std::string bytes;
  // Starts after the "%" and stops before the newline. For object 1, "%dd" and a newline give the
  // one byte 0xDD, which the keystream byte 0xDD turns into 0.
  for (size_t i = 1; i + 1 < cipher.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(cipher.substr(i, 2), nullptr, 16));
  }
  *plain = Xor(objNum, 0, bytes);
  return true;
}

// An upper bound, not the exact size: in the comment format the plain text is less than half as
// long, in the raw format it is equally long.
uint32_t TcDecryptedSize(void*, void*, uint32_t size) { return size; }
uint32_t TcSeek(void*, void*, uint32_t value) { return value; }
// Opens a decryption by pushing its state; the matching TcEndDecrypt pops it. The context is
// handed back as it came, since the callbacks keep their state in g_crypt and not behind that
// pointer.
void* TcBeginDecrypt(void*, void* context, uint32_t objNum) {
  g_crypt.stack.push_back({objNum, {}});
  g_crypt.decrypted.push_back(objNum);
  // Measured after the push, so a single open stream counts as 1.
  g_crypt.maxDepth = std::max<uint32_t>(g_crypt.maxDepth, static_cast<uint32_t>(g_crypt.stack.size()));
  return context;
}
// Only collects the chunk and writes nothing to the output buffer. The hex digits of one byte may
// be split between two chunks, so deciphering waits for TcEndDecrypt. A null or empty chunk, or
// one without an open stream, is refused.
int32_t TcDecryptStream(void*, void*, const uint8_t* chunk, uint32_t size, BinaryBuffer) {
  if (!chunk || size == 0 || g_crypt.stack.empty()) return 0;
  g_crypt.stack.back().held.append(reinterpret_cast<const char*>(chunk), size);
  return 1;
}
int32_t TcEndDecrypt(void*, void*, BinaryBuffer out) {
  if (g_crypt.stack.empty()) return 0;
  StreamState state = g_crypt.stack.back();
  // Popped before anything can fail, so the stack is empty again after a failed decryption too.
  // The failed save test depends on this to tell that each begun stream was ended.
  g_crypt.stack.pop_back();
  std::string plain;
  if (g_crypt.failDecrypt || !Decipher(state.objNum, state.held, &plain)) return 0;
  Append(out, plain);
  return 1;
}
// An upper bound for TcEncryptBuffer in either format: that writes 2 * size + 2 bytes as a comment
// and size bytes raw. A change of the frame or the digits must stay within this bound.
uint32_t TcEncryptedSize(void*, void*, uint32_t, uint32_t, const uint8_t*, uint32_t size) { return 2 * size + 16; }
// Enciphers a complete piece of data from position 0, frame included. It relies on `out` having
// the room that TcEncryptedSize reports and does not check it. The reported size is 0 on a failure
// and for empty input, which is refused.
int32_t TcEncryptBuffer(void*, void*, uint32_t objNum, uint32_t, const uint8_t* data, uint32_t size, uint8_t* out,
                        uint32_t* outSize) {
  *outSize = 0;
  if (g_crypt.failEncrypt || size == 0) return 0;
  std::string cipher = CipherPiece(objNum, 0, data, size);
  if (g_crypt.commentFormat) cipher = "%" + cipher + "\n";
  std::copy(cipher.begin(), cipher.end(), out);
  *outSize = static_cast<uint32_t>(cipher.size());
  return 1;
}
void TcSlot9(void*, void*) {}
// Where the stream being encrypted in chunks stands. There is a single slot, so a stream has to
// end before the next one begins; a second TcBeginEncrypt would overwrite the number and the
// position.
struct {
  uint32_t objNum = 0;
  size_t position = 0;
} g_encrypting;
// Returning 0 declines the chunked path, and the data is then expected through TcEncryptBuffer.
// Returning 1 sets the position back to 0 and commits the stream to TcEncryptStream and
// TcEndEncrypt.
int32_t TcBeginEncrypt(void*, void*, uint32_t objNum, uint32_t, uint32_t size) {
  if (size <= 1000) return 0;  // small streams in one call
  g_encrypting.objNum = objNum;
  g_encrypting.position = 0;
  ++g_crypt.piecewise;
  return 1;
}
int32_t TcEncryptStream(void*, void*, uint32_t objNum, uint32_t, const uint8_t* chunk, uint32_t size,
                        BinaryBuffer out) {
  // A chunk for another object than the one begun would be enciphered at the wrong position, so it
  // fails instead.
  if (g_crypt.failEncrypt || objNum != g_encrypting.objNum) return 0;
  // An empty chunk succeeds and leaves the position alone. If it comes first, the "%" still waits
  // for the first real byte.
  if (size == 0) return 1;
  std::string cipher = CipherPiece(objNum, g_encrypting.position, chunk, size);
  // The opening "%" belongs to the first chunk only. Two chunks of 100 bytes give "%" and 200
  // digits, then 200 digits more, and TcEndEncrypt adds the newline: 402 bytes, the same as in one
  // call.
  if (g_crypt.commentFormat && g_encrypting.position == 0) cipher = "%" + cipher;
  Append(out, cipher);
  g_encrypting.position += size;
  return 1;
}
// Closes the comment with its newline, without which Decipher would reject the stream. The raw
// format needs no ending.
int32_t TcEndEncrypt(void*, void*, BinaryBuffer out) {
  if (g_crypt.failEncrypt) return 0;
  if (g_crypt.commentFormat) Append(out, "\n");
  return 1;
}

int g_sharedClient = 0;
// The initializer goes by position, so the callbacks must stand in the order of the structure's
// slots. The first member carries the structure's own size.
CryptHandlerCallbacks MakeCryptTable(void* clientData) {
  return CryptHandlerCallbacks{{sizeof(CryptHandlerCallbacks), 0}, clientData, &TcDecryptedSize, &TcSeek,
                               &TcBeginDecrypt, &TcDecryptStream, &TcEndDecrypt, &TcEncryptedSize,
                               &TcEncryptBuffer, &TcSlot9, &TcBeginEncrypt, &TcEncryptStream, &TcEndEncrypt};
}
// One table goes to a writer for a protecting save, the other is what the security handler offers
// for an opened document. Both lead to the same functions and the same g_crypt, so what one
// enciphers the other can decipher.
CryptHandlerCallbacks g_sharedTable = MakeCryptTable(&g_sharedClient);
CryptHandlerCallbacks g_documentTable = MakeCryptTable(nullptr);

// ---- A test security handler.
int g_handlerContext = 0;
// Decides whether ShOpen accepts the document; SetUp sets it back to true.
bool g_accept = true;
// What the last ShOpen call saw as the dictionary's Filter: "name" for an object of type 4,
// "other" for a different type, empty if there was none. It is cleared at the start of each call.
std::string g_openedFilter;
// Stands in for a plug-in opening a protected document. The address of g_handlerContext serves as
// the context for the later calls, and null means refusal. The filter is noted before the
// decision, so a test can check it after a refusal too.
void* ShOpen(void*, uint32_t, PdfDict encryptDict, HostPdfDoc pdfDoc) {
  g_openedFilter.clear();
  if (!encryptDict || !pdfDoc) return nullptr;
  if (PdfObject filter = Get<entries::HostPdfDictGetElementValue>()(encryptDict, "Filter")) {
    g_openedFilter = Get<entries::HostPdfObjectGetType>()(filter) == 4 ? "name" : "other";
  }
  return g_accept ? &g_handlerContext : nullptr;
}
int32_t ShOne(void*) { return 1; }
// The value is 0xFFFFF0C4. Bit 0x4 is set and bit 0x8 is not, which is what the test asks
// HostDocHasPermission about after reopening.
uint32_t ShPermissions(void*, void*) { return 0xFFFFF0C0u | 0x4u; }  // print only
BOOL ShIsOwner(void*, void*) { return FALSE; }
BOOL ShEncryptsMetadata(void*, void*) { return TRUE; }
void ShNothing(void*) {}
const CryptHandlerCallbacks* ShGetCryptHandler(void*, void* context, int32_t* out) {
  *out = 0;
  // Hands out the crypt table only for the context that ShOpen returned, so a host that mixes up
  // contexts gets no handler and cannot decrypt.
  return context == &g_handlerContext ? &g_documentTable : nullptr;
}
// Filled by position like the crypt table; ShOne serves two slots that only need to answer 1.
SecurityHandlerCallbacks g_securityHandler{{sizeof(SecurityHandlerCallbacks), 0}, nullptr, &ShOpen, &ShOne,
                                           &ShPermissions, &ShIsOwner, &ShOne, &ShEncryptsMetadata,
                                           &ShNothing, &ShGetCryptHandler};

class PdfLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Host::Instance().Start();
    folder_ = qtest::MakeScratchDir("pdf");
    // These globals outlive a test, so a fail flag or the raw format left by one test would
    // otherwise spoil the next.
    g_crypt = TestCrypt{};
    g_accept = true;
    // Counted after the start, so that errors logged while starting do not matter. Tests compare
    // with this number at their end to show that their entry calls added no error.
    errors_ = Host::Instance().Handles().errors.size();
  }
  // Runs even when an ASSERT ends the test body early, so the next SetUp does not meet a host that
  // is still running.
  void TearDown() override { Host::Instance().Shutdown(); }

  std::string Native(const std::string& name) const { return folder_ + "/" + name; }
  // The entries take Windows paths in UTF-16. Callers pass .c_str() of the returned temporary,
  // which lives until the end of the full call expression and no longer, so an entry may use it
  // only during the call.
  std::u16string Win(const std::string& name) const { return qw::NativePathToWin(Native(name)); }

  HostDocument Open(const std::string& name) {
    return Get<entries::HostDocOpen>()(Win(name).c_str(), nullptr, FALSE, FALSE);
  }

  // Runs a parser alone, without a document, and returns its status. In these tests 0 is a file it
  // reads by itself, 1 a file that is not a PDF, and 4 one that needs a security handler. The
  // parser is destroyed before the status is returned.
  int32_t Parse(const std::string& name) {
    PdfParser parser = Get<entries::HostPdfParserNew>()();
    const int32_t status = Get<entries::HostPdfParserStartParse>()(parser, Win(name).c_str(), 0);
    Get<entries::HostPdfParserDestroy>()(parser);
    return status;
  }

  std::u16string Title(HostPdfDoc pdf) {
    WStr text = Get<entries::HostWideStringNew>()();
    PdfDict info = Get<entries::HostPdfDocGetInfo>()(pdf);
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot stand in a function
    // with a result. For the same reason the null case needs its own check.
    EXPECT_NE(info, nullptr);
    if (info) {
      EXPECT_TRUE(Get<entries::HostPdfDictGetUnicodeText>()(info, "Title", text));
    }
    // Copied into a string of its own before the host's string is destroyed, since the buffer
    // belongs to that string.
    std::u16string result = Get<entries::HostWideStringGetBuffer>()(text);
    Get<entries::HostWideStringDestroy>()(text);
    return result;
  }

  // `index` counts from 0. A missing page or stream gives a text that no page holds, so the
  // comparison in the test fails and shows which of the two was missing.
  std::string Content(HostPdfDoc pdf, int index) {
    PdfDict page = Get<entries::HostPdfDocGetPage>()(pdf, index);
    if (!page) return "<no page>";
    PdfStream contents = Get<entries::HostPdfDictGetStream>()(page, "Contents");
    if (!contents) return "<no contents>";
    return StreamData(contents);
  }

  // The protect flow: a new encryption dictionary in the trailer and the
  // shared crypt handler on the writer, then a save.
  int32_t SaveProtected(HostDocument doc, const std::string& name, bool encryptMetadata = true) {
    HostPdfDoc pdf = Get<entries::HostDocGetPdfDoc>()(doc);
    PdfParser parser = Get<entries::HostPdfDocGetParser>()(pdf);
    PdfDict trailer = Get<entries::HostPdfParserGetTrailer>()(parser);
    PdfDict encrypt = Get<entries::HostPdfDictNew>()();
    Get<entries::HostPdfDictSetAtName>()(encrypt, "Filter", "QueltRMS");
    Get<entries::HostPdfDictSetAtInteger>()(encrypt, "V", 4);
    if (!encryptMetadata) Get<entries::HostPdfDictSetAtBoolean>()(encrypt, "EncryptMetadata", FALSE);
    // The dictionary becomes an object of the document first, because the trailer refers to it by
    // number; 0 would mean that it was not added.
    const uint32_t number = Get<entries::HostPdfDocAddObject>()(pdf, reinterpret_cast<PdfObject>(encrypt));
    EXPECT_NE(number, 0u);
    Get<entries::HostPdfDictSetAtReference>()(trailer, "Encrypt", pdf, number);
    PdfWriter writer = Get<entries::HostDocGetWriter>()(doc);
    // The handler goes to the writer before the save and is released after it, as the save calls
    // back into g_sharedTable. The metadata choice is given twice, in the dictionary for later
    // readers and here for this save, and the two must agree.
    void* handle =
        Get<entries::HostPdfWriterSetCryptHandler>()(writer, encrypt, &g_sharedTable, encryptMetadata ? TRUE : FALSE);
    EXPECT_NE(handle, nullptr);
    const int32_t result = SaveAs(doc, name);
    Get<entries::HostPdfWriterReleaseCryptHandler>()(writer, handle);
    return result;
  }

  // Returns the host's status, 0 for success. The path string is destroyed whatever the result.
  int32_t SaveAs(HostDocument doc, const std::string& name) {
    WStr path = Get<entries::HostWideStringNewFromText>()(Win(name).c_str(), -1);
    const int32_t result = Get<entries::HostDocSaveAs>()(doc, path, nullptr, nullptr, 0, 0);
    Get<entries::HostWideStringDestroy>()(path);
    return result;
  }

  std::string folder_;
  size_t errors_ = 0;
};

TEST_F(PdfLayerTest, DocumentsOfEveryShapeOpenAndReadBack) {
  MakeFixture(Native("flate.pdf"), Shape::kFlate);
  MakeFixture(Native("objstm.pdf"), Shape::kObjectStreams);
  MakeFixture(Native("updated.pdf"), Shape::kFlate);
  // The pages stay in the base section while the title comes from the update, so this case shows
  // that the newest trailer is used and that objects behind /Prev are still found.
  AppendInfoUpdate(Native("updated.pdf"), "UpdatedTitle");
  struct Case {
    const char* file;
    std::u16string title;
  };
  const std::vector<Case> cases = {
      {"flate.pdf", u"SecretTitle \u00e9t\u00e9"},
      {"objstm.pdf", u"SecretTitle \u00e9t\u00e9"},
      {"updated.pdf", u"UpdatedTitle"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(Parse(c.file), 0);
    HostDocument doc = Open(c.file);
    ASSERT_NE(doc, nullptr);
    HostPdfDoc pdf = Get<entries::HostDocGetPdfDoc>()(doc);
    EXPECT_EQ(Get<entries::HostPdfDocGetPageCount>()(pdf), 3);
    EXPECT_EQ(Title(pdf), c.title);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Content(pdf, i), PageText(i + 1));
    // Index 3 is one past the last of three pages and gives null.
    EXPECT_EQ(Get<entries::HostPdfDocGetPage>()(pdf, 3), nullptr);
    EXPECT_FALSE(Get<entries::HostDocIsSecured>()(doc));

    // Pages and their boxes.
    PdfPage page = Get<entries::HostPdfPageNew>()();
    Get<entries::HostPdfPageLoad>()(page, pdf, Get<entries::HostPdfDocGetPage>()(pdf, 0), 0);
    const RectF box = Get<entries::HostPdfPageGetBBox>()(page);
    EXPECT_EQ(box.right, 612.0f);
    EXPECT_EQ(box.top, 792.0f);
    EXPECT_EQ(Get<entries::HostPdfPageGetWidth>()(page), 612.0f);
    EXPECT_EQ(Get<entries::HostPdfPageGetDocument>()(page), pdf);
    // Maps the 612 by 792 page onto a rectangle of 306 by 396 at (10, 20), so the scale is one
    // half. Across, 612 * 0.5 + 10 = 316. Down, PDF counts upwards and the display downwards, so d
    // is -0.5 and f is 20 + 396 = 416, and 792 * -0.5 + 416 = 20.
    const Matrix m = Get<entries::HostPdfPageGetDisplayMatrix>()(page, 10, 20, 306, 396, 0);
    EXPECT_FLOAT_EQ(m.a * 612 + m.e, 316.0f);  // the page's right edge at the rectangle's
    EXPECT_FLOAT_EQ(m.d * 792 + m.f, 20.0f);   // its top at the rectangle's top
    Get<entries::HostPdfPageDestroy>()(page);

    // The plain save is sound and reads back the same.
    ASSERT_EQ(SaveAs(doc, std::string("saved-") + c.file), 0);
    EXPECT_EQ(qtest::QpdfCheck(Native(std::string("saved-") + c.file)), 0);
    Get<entries::HostDocClose>()(doc, 0, 0, 0);
    HostDocument again = Open(std::string("saved-") + c.file);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(Title(Get<entries::HostDocGetPdfDoc>()(again)), c.title);
    EXPECT_EQ(Content(Get<entries::HostDocGetPdfDoc>()(again), 2), PageText(3));
  }
  EXPECT_EQ(Host::Instance().Handles().errors.size(), errors_);
}

TEST_F(PdfLayerTest, DictionariesArraysAndObjects) {
  MakeFixture(Native("a.pdf"), Shape::kFlate, 1);
  HostDocument doc = Open("a.pdf");
  ASSERT_NE(doc, nullptr);
  HostPdfDoc pdf = Get<entries::HostDocGetPdfDoc>()(doc);
  PdfDict root = Get<entries::HostPdfDocGetRoot>()(pdf);
  ASSERT_NE(root, nullptr);
  // GetElement returns the entry as stored, here a reference of type 9, while GetElementValue
  // follows it to the dictionary, type 6. HostPdfObjectGetDict follows a reference too.
  PdfObject pagesRef = Get<entries::HostPdfDictGetElement>()(root, "Pages");
  EXPECT_EQ(Get<entries::HostPdfObjectGetType>()(pagesRef), 9);
  EXPECT_NE(Get<entries::HostPdfObjectGetObjNum>()(pagesRef), 0u);
  PdfObject pages = Get<entries::HostPdfDictGetElementValue>()(root, "Pages");
  EXPECT_EQ(Get<entries::HostPdfObjectGetType>()(pages), 6);
  PdfDict pagesDict = Get<entries::HostPdfObjectGetDict>()(pagesRef);
  EXPECT_EQ(Get<entries::HostPdfDictGetInteger>()(pagesDict, "Count"), 1);
  PdfArray kids = Get<entries::HostPdfDictGetArray>()(pagesDict, "Kids");
  ASSERT_EQ(Get<entries::HostPdfArrayGetCount>()(kids), 1);
  EXPECT_EQ(Get<entries::HostPdfObjectGetType>()(Get<entries::HostPdfArrayGetElement>()(kids, 0)), 9);
  EXPECT_EQ(Get<entries::HostPdfArrayGetElement>()(kids, 1), nullptr);

  // A new dictionary filled through every setter reads back.
  PdfDict dict = Get<entries::HostPdfDictNew>()();
  // The zero byte in the middle shows that strings go by length; treated as a C string it would
  // read back with length 1.
  BStr bytes = Get<entries::HostByteStringNewFromBytes>()(reinterpret_cast<const uint8_t*>("a\0b"), 3);
  Get<entries::HostPdfDictSetAtString>()(dict, "S", bytes);
  Get<entries::HostPdfDictSetAtInteger>()(dict, "I", -7);
  Get<entries::HostPdfDictSetAtBoolean>()(dict, "B", TRUE);
  Get<entries::HostPdfDictSetAtName>()(dict, "N", "Value");
  Get<entries::HostPdfDictSetAtRect>()(dict, "R", RectF{1, 2, 3.5f, 4});
  // `root` is an object that already has a number, so this setter stores a reference to it, which
  // reads back as type 9 below.
  Get<entries::HostPdfDictSetAtReferenceTo>()(dict, "Root", pdf, root);
  PdfArray array = Get<entries::HostPdfArrayNew>()();
  Get<entries::HostPdfArrayAddReference>()(array, pdf, Get<entries::HostPdfObjectGetObjNum>()(pagesRef));
  Get<entries::HostPdfDictSetAtArray>()(dict, "A", array);
  BStr out = Get<entries::HostByteStringNew>()();
  EXPECT_TRUE(Get<entries::HostPdfDictGetString>()(dict, "S", out));
  EXPECT_EQ(Get<entries::HostByteStringGetLength>()(out), 3);
  // A getter of the wrong type refuses instead of converting the integer to text.
  EXPECT_FALSE(Get<entries::HostPdfDictGetString>()(dict, "I", out));
  EXPECT_EQ(Get<entries::HostPdfDictGetInteger>()(dict, "I"), -7);
  EXPECT_TRUE(Get<entries::HostPdfDictGetBoolean>()(dict, "B"));
  EXPECT_TRUE(Get<entries::HostPdfDictKeyExist>()(dict, "N"));
  EXPECT_EQ(Get<entries::HostPdfObjectGetType>()(Get<entries::HostPdfDictGetElement>()(dict, "R")), 5);
  EXPECT_EQ(Get<entries::HostPdfObjectGetType>()(Get<entries::HostPdfDictGetElement>()(dict, "Root")), 9);
  EXPECT_EQ(Get<entries::HostPdfArrayGetCount>()(Get<entries::HostPdfDictGetArray>()(dict, "A")), 1);
  Get<entries::HostPdfDictRemoveAt>()(dict, "N");
  EXPECT_FALSE(Get<entries::HostPdfDictKeyExist>()(dict, "N"));
  // An integer asked for as a dictionary gives null.
  EXPECT_EQ(Get<entries::HostPdfDictGetDict>()(dict, "I"), nullptr);
  Get<entries::HostPdfObjectRelease>()(reinterpret_cast<PdfObject>(dict));
  Get<entries::HostPdfObjectRelease>()(reinterpret_cast<PdfObject>(array));
  Get<entries::HostByteStringDestroy>()(bytes);
  Get<entries::HostByteStringDestroy>()(out);

  // Custom properties: the Info entries beyond the standard ones; removals
  // take effect at the commit.
  WStrArray names = Get<entries::HostWideStringArrayNew>()();
  // Title and Author are in the Info dictionary too, but they are standard entries, so the count
  // is 1.
  ASSERT_EQ(Get<entries::HostPdfDocGetCustomPropertyNames>()(pdf, names), 1);
  WStr name = Get<entries::HostWideStringArrayGetAt>()(names, 0);
  EXPECT_EQ(std::u16string(Get<entries::HostWideStringGetBuffer>()(name)), u"MSIP_Label_1_Enabled");
  Get<entries::HostPdfDocRemoveCustomProperty>()(pdf, name);
  PdfDict info = Get<entries::HostPdfDocGetInfo>()(pdf);
  // The entry is still there after the removal and goes only with HostPdfDocCommitProperties; a
  // caller that forgets the commit changes nothing.
  EXPECT_TRUE(Get<entries::HostPdfDictKeyExist>()(info, "MSIP_Label_1_Enabled"));
  Get<entries::HostPdfDocCommitProperties>()(pdf);
  EXPECT_FALSE(Get<entries::HostPdfDictKeyExist>()(info, "MSIP_Label_1_Enabled"));
  EXPECT_TRUE(Get<entries::HostPdfDictKeyExist>()(info, "Title"));
  Get<entries::HostWideStringArrayDestroy>()(names);
  EXPECT_EQ(Host::Instance().Handles().errors.size(), errors_);
}

TEST_F(PdfLayerTest, ProtectedSaveHidesContentAndOpensAgainThroughTheHandler) {
  // Uncompressed, so that the markers would be plain to see in the saved file if some string or
  // stream were left out of the encryption.
  MakeFixture(Native("plain.pdf"), Shape::kUncompressed);
  {
    // A large stream goes through the piecewise slots.
    QPDF pdf;
    const std::string source = Native("plain.pdf");
    pdf.processFile(source.c_str());
    QPDFObjectHandle page = pdf.getAllPages()[1];
    // The spaces are white space to a content stream, so the page still means the same, but the
    // stream is far above the 1000 bytes where TcBeginEncrypt starts to accept chunks.
    page.replaceKey("/Contents", QPDFObjectHandle::newStream(&pdf, PageText(2) + std::string(200000, ' ')));
    const std::string target = Native("plain2.pdf");
    QPDFWriter writer(pdf, target.c_str());
    // Compressed, the run of spaces would shrink to a few hundred bytes and fall below the limit
    // for the chunked path.
    writer.setCompressStreams(false);
    writer.write();
  }
  EXPECT_EQ(Parse("plain2.pdf"), 0);
  HostDocument doc = Open("plain2.pdf");
  ASSERT_NE(doc, nullptr);
  ASSERT_EQ(SaveProtected(doc, "protected.pdf"), 0);
  EXPECT_GT(g_crypt.piecewise, 0);
  Get<entries::HostDocClose>()(doc, 0, 0, 0);

  const std::string bytes = ReadFile(Native("protected.pdf"));
  for (const char* marker : {"PageMarker", "AuthorMarker", "NoteMarker", "MetaMarker"}) {
    EXPECT_EQ(bytes.find(marker), std::string::npos) << marker;
  }
  // The structure is sound; qpdf itself knows only the standard filter, so
  // the check runs on a copy with the trailer's key renamed.
  std::string renamed = bytes;
  // The last /Encrypt has to lie behind the last "trailer", which shows that the key found is the
  // trailer's and not one inside an object.
  const size_t key = renamed.rfind("/Encrypt");
  ASSERT_NE(key, std::string::npos);
  EXPECT_GT(key, renamed.rfind("trailer"));
  // The new name has the same 8 characters, so no offset in the file moves.
  renamed.replace(key, 8, "/Encrypx");
  WriteFile(Native("protected-check.pdf"), renamed);
  EXPECT_EQ(qtest::QpdfCheck(Native("protected-check.pdf")), 0);
  // With the real key in place qpdf meets a filter it does not know and reports a failure, which
  // confirms that the check above passed because of the renaming.
  EXPECT_NE(qtest::QpdfCheck(Native("protected.pdf")), 0);

  // The parser asks for a security handler and shows the trailer's Encrypt.
  PdfParser parser = Get<entries::HostPdfParserNew>()();
  EXPECT_EQ(Get<entries::HostPdfParserStartParse>()(parser, Win("protected.pdf").c_str(), 0), 4);
  EXPECT_TRUE(Get<entries::HostPdfDictKeyExist>()(Get<entries::HostPdfParserGetTrailer>()(parser), "Encrypt"));
  PdfDict encrypt = Get<entries::HostPdfParserGetEncryptDict>()(parser);
  ASSERT_NE(encrypt, nullptr);
  EXPECT_EQ(Get<entries::HostPdfDictGetInteger>()(encrypt, "V"), 4);
  Get<entries::HostPdfParserDestroy>()(parser);

  // Without a handler, or with one that refuses, the document does not open.
  std::string why;
  EXPECT_EQ(Host::Instance().OpenDocumentFile(Win("protected.pdf").c_str(), &why), nullptr);
  EXPECT_EQ(why, "protected by the security handler of the filter QueltRMS, which no loaded plug-in provides");
  // From here on a handler exists for the filter, so the next failure comes from ShOpen's refusal
  // and has a different reason text.
  Get<entries::HostAppRegisterSecurityHandler>()("QueltRMS", &g_securityHandler);
  g_accept = false;
  EXPECT_EQ(Host::Instance().OpenDocumentFile(Win("protected.pdf").c_str(), &why), nullptr);
  EXPECT_EQ(why, "protected by a plug-in, whose security handler of the filter QueltRMS refused to open it");
  EXPECT_EQ(g_openedFilter, "name");
  g_accept = true;
  // Emptied so that the check below counts the decryptions of this opening alone.
  g_crypt.decrypted.clear();
  HostDocument reopened = Open("protected.pdf");
  ASSERT_NE(reopened, nullptr);
  EXPECT_FALSE(g_crypt.decrypted.empty());
  EXPECT_EQ(g_crypt.maxDepth, 1u);  // one stream at a time
  HostPdfDoc pdf = Get<entries::HostDocGetPdfDoc>()(reopened);
  EXPECT_EQ(Title(pdf), u"SecretTitle \u00e9t\u00e9");
  for (int i = 0; i < 3; ++i) {
    std::string content = Content(pdf, i);
    // Page 2 carries the 200000 spaces, so its content is cut to the length of the expected text
    // before the comparison.
    if (i == 1) content.resize(PageText(2).size());
    EXPECT_EQ(content, PageText(i + 1));
  }
  EXPECT_TRUE(Get<entries::HostDocIsSecured>()(reopened));
  const DocumentProtection protection = Host::Instance().ProtectionOf(reopened);
  EXPECT_EQ(protection.filter, "QueltRMS");
  EXPECT_TRUE(protection.throughSecurityHandler);
  EXPECT_EQ(protection.standardRevision, 0);
  EXPECT_EQ(protection.fileHandlerPlugin, "");
  EXPECT_FALSE(Get<entries::HostDocHasPermission>()(reopened, 0x8));
  EXPECT_TRUE(Get<entries::HostDocHasPermission>()(reopened, 0x4));
  EXPECT_TRUE(Get<entries::HostPdfDocIsRestricted>()(pdf));

  // Saved again, it stays protected through the document's own crypt handler.
  ASSERT_EQ(SaveAs(reopened, "resaved.pdf"), 0);
  const std::string resaved = ReadFile(Native("resaved.pdf"));
  EXPECT_EQ(resaved.find("PageMarker"), std::string::npos);
  EXPECT_EQ(resaved.find("SecretTitle"), std::string::npos);
  Get<entries::HostDocClose>()(reopened, 0, 0, 0);
  HostDocument third = Open("resaved.pdf");
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(Content(Get<entries::HostDocGetPdfDoc>()(third), 0), PageText(1));
  EXPECT_EQ(Host::Instance().Handles().errors.size(), errors_);
}

TEST_F(PdfLayerTest, MetadataStaysPlainWhenNotEncrypted) {
  // Registered before the loop, because each round opens its protected file again.
  Get<entries::HostAppRegisterSecurityHandler>()("QueltRMS", &g_securityHandler);
  MakeFixture(Native("plain.pdf"), Shape::kUncompressed, 1);
  for (bool encryptMetadata : {true, false}) {
    SCOPED_TRACE(encryptMetadata);
    HostDocument doc = Open("plain.pdf");
    ASSERT_NE(doc, nullptr);
    ASSERT_EQ(SaveProtected(doc, "protected.pdf", encryptMetadata), 0);
    Get<entries::HostDocClose>()(doc, 0, 0, 0);
    const std::string bytes = ReadFile(Native("protected.pdf"));
    // The two sides are compared as truth values: the marker must be readable exactly when the
    // metadata was left unencrypted. The page text must be hidden in both rounds.
    EXPECT_EQ(bytes.find("MetaMarker") != std::string::npos, !encryptMetadata);
    EXPECT_EQ(bytes.find("PageMarker"), std::string::npos);
    HostDocument reopened = Open("protected.pdf");
    ASSERT_NE(reopened, nullptr);
    PdfDict root = Get<entries::HostPdfDocGetRoot>()(Get<entries::HostDocGetPdfDoc>()(reopened));
    PdfStream metadata = Get<entries::HostPdfDictGetStream>()(root, "Metadata");
    PdfStreamAcc acc = Get<entries::HostPdfStreamAccNew>()();
    // ShEncryptsMetadata answers TRUE in both rounds, so in the second the plain stream must come
    // through unchanged although the handler says otherwise; the file's own EncryptMetadata entry
    // is what differs.
    ASSERT_TRUE(Get<entries::HostPdfStreamAccLoadAllData>()(acc, metadata, 0, 0, 0));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(Get<entries::HostPdfStreamAccGetData>()(acc)),
                          Get<entries::HostPdfStreamAccGetSize>()(acc)),
              "<?xpacket begin?><x:xmpmeta>MetaMarker</x:xmpmeta>");
    Get<entries::HostPdfStreamAccDestroy>()(acc);
    EXPECT_EQ(Content(Get<entries::HostDocGetPdfDoc>()(reopened), 0), PageText(1));
    Get<entries::HostDocClose>()(reopened, 0, 0, 0);
  }
}

TEST_F(PdfLayerTest, ForeignFilterWithObjectStreamsDecryptsObjectStreamsFirst) {
  // A protected file with object streams: made from a plain one by
  // encrypting its streams' stored bytes with the test keystream.
  g_crypt.commentFormat = false;
  MakeFixture(Native("objstm.pdf"), Shape::kObjectStreams);
  std::string bytes = ReadFile(Native("objstm.pdf"));
  QPDF source;
  source.processMemoryFile("objstm", bytes.data(), bytes.size());
  // Every stream's data, ciphered in place (the lengths stay).
  for (QPDFObjectHandle object : source.getAllObjects()) {
    // The cross-reference stream has to stay readable: a parser needs it to find the encryption
    // dictionary in the first place, and PDF leaves it unencrypted.
    if (!object.isStream() || object.getDict().getKey("/Type").isNameAndEquals("/XRef")) continue;
    // The stored bytes, still deflated, since encryption is the outermost layer in a PDF and is
    // undone before the filters.
    const std::shared_ptr<Buffer> raw = object.getRawStreamData();
    const std::string plain(reinterpret_cast<const char*>(raw->getBuffer()), raw->getSize());
    const size_t at = bytes.find(plain);
    ASSERT_NE(at, std::string::npos);
    const std::string cipher = Xor(static_cast<uint32_t>(object.getObjectID()), 0, plain);
    // `source` reads from this same buffer, so the replacement must keep its size, and each stream
    // is fetched before its own bytes are overwritten.
    bytes.replace(at, plain.size(), cipher);
  }
  // The encryption dictionary reaches the newest trailer either in an
  // appended update with a classic trailer, or inside the cross-reference
  // stream's own dictionary (the xref stream is the last object, so the
  // insertion moves no offset).
  std::string updated = bytes;
  // Taken from the untouched file on disk: in `bytes` the object streams are already enciphered,
  // and qpdf could not look up what lies inside them.
  UpdateBase base = ReadBase(ReadFile(Native("objstm.pdf")));
  AppendUpdate(&updated, &base, "<< /Filter /QueltRMS /V 4 >>", " /Encrypt %N 0 R");
  std::string inXrefStream = bytes;
  const size_t xrefOffset = std::strtoul(bytes.c_str() + bytes.rfind("startxref") + 9, nullptr, 10);
  // The offset leads to the object header of the cross-reference stream, so the first "<<" from
  // there opens its dictionary. The new key goes in right behind those two characters.
  const size_t open = inXrefStream.find("<<", xrefOffset);
  ASSERT_NE(open, std::string::npos);
  inXrefStream.insert(open + 2, " /Encrypt << /Filter /QueltRMS /V 4 >>");
  Get<entries::HostAppRegisterSecurityHandler>()("QueltRMS", &g_securityHandler);
  for (const std::string& variant : {updated, inXrefStream}) {
    WriteFile(Native("objstm-protected.pdf"), variant);
    // Status 4 in both variants: the parser finds the key in a classic trailer and in a
    // cross-reference stream's dictionary alike.
    EXPECT_EQ(Parse("objstm-protected.pdf"), 4);
    HostDocument doc = Open("objstm-protected.pdf");
    ASSERT_NE(doc, nullptr);
    HostPdfDoc pdf = Get<entries::HostDocGetPdfDoc>()(doc);
    EXPECT_EQ(Get<entries::HostPdfDocGetPageCount>()(pdf), 3);
    // The pages lie inside object streams, so reading a page's text needs the object stream
    // decrypted first and then the content stream, each under its own number.
    EXPECT_EQ(Content(pdf, 1), PageText(2));
    // The strings inside the object streams were not encrypted by this
    // fixture, so only the streams are compared after a round trip.
    ASSERT_EQ(SaveAs(doc, "objstm-resaved.pdf"), 0);
    Get<entries::HostDocClose>()(doc, 0, 0, 0);
    HostDocument again = Open("objstm-resaved.pdf");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(Content(Get<entries::HostDocGetPdfDoc>()(again), 2), PageText(3));
    Get<entries::HostDocClose>()(again, 0, 0, 0);
  }
}

TEST_F(PdfLayerTest, OnlyTheTrailersOwnEncryptKeyCounts) {
  // "/Encrypt" as a string, as a nested key and in an older trailer: the
  // file is plain and keeps every one of them.
  MakeFixture(Native("a.pdf"), Shape::kFlate, 1);
  std::string bytes = ReadFile(Native("a.pdf"));
  UpdateBase base = ReadBase(bytes);
  // This trailer does carry the key, but the next update supersedes it. The same UpdateBase serves
  // both calls, so the second object gets the next number.
  AppendUpdate(&bytes, &base, "<< /Filter /QueltRMS >>", " /Encrypt %N 0 R");
  // In the file the note reads (/Encrypt \) /Encrypt). The escaped parenthesis does not end the
  // string; a scan that stopped there would take the second /Encrypt for a key of the trailer. The
  // nested dictionary holds a real key one level too deep.
  AppendUpdate(&bytes, &base, "(/Encrypt)", " /Note (/Encrypt \\) /Encrypt) /Nested << /Encrypt %N 0 R >>");
  WriteFile(Native("lookalike.pdf"), bytes);
  EXPECT_EQ(Parse("lookalike.pdf"), 0);
  HostDocument doc = Open("lookalike.pdf");
  ASSERT_NE(doc, nullptr);
  PdfParser parser = Get<entries::HostDocGetParser>()(doc);
  PdfDict trailer = Get<entries::HostPdfParserGetTrailer>()(parser);
  EXPECT_FALSE(Get<entries::HostPdfDictKeyExist>()(trailer, "Encrypt"));
  EXPECT_EQ(Get<entries::HostPdfParserGetEncryptDict>()(parser), nullptr);
  EXPECT_TRUE(Get<entries::HostPdfDictKeyExist>()(Get<entries::HostPdfDictGetDict>()(trailer, "Nested"), "Encrypt"));
  BStr note = Get<entries::HostByteStringNew>()();
  EXPECT_TRUE(Get<entries::HostPdfDictGetString>()(trailer, "Note", note));
  // The backslash is gone once the string is read, and the parenthesis stays.
  EXPECT_STREQ(Get<entries::HostByteStringGetCStr>()(note), "/Encrypt ) /Encrypt");
  Get<entries::HostByteStringDestroy>()(note);
  EXPECT_EQ(Content(Get<entries::HostDocGetPdfDoc>()(doc), 0), PageText(1));
}

TEST_F(PdfLayerTest, FailedSavesLeaveTheTargetAsItWas) {
  MakeFixture(Native("a.pdf"), Shape::kUncompressed, 1);
  WriteFile(Native("target.pdf"), "previous content");
  HostDocument doc = Open("a.pdf");
  ASSERT_NE(doc, nullptr);
  // Makes TcEncryptBuffer and the chunk callbacks report failure, so the save breaks off after it
  // has begun its work.
  g_crypt.failEncrypt = true;
  EXPECT_NE(SaveProtected(doc, "target.pdf"), 0);
  EXPECT_EQ(ReadFile(Native("target.pdf")), "previous content");
  // SaveProtected has released its crypt handler by now; this save fails on the folder, which does
  // not exist.
  EXPECT_NE(SaveAs(doc, "missing-folder/target.pdf"), 0);
  size_t files = 0;
  for (const auto& item : std::filesystem::directory_iterator(folder_)) {
    (void)item;
    ++files;
  }
  // The two are a.pdf and target.pdf. The count comes after both failed saves, so a leftover of
  // either would show.
  EXPECT_EQ(files, 2u);  // no temporary file left behind

  // A stream that does not decrypt keeps the document closed; every stream
  // begun was ended.
  g_crypt.failEncrypt = false;
  // The same document is still open and can be saved after the earlier failures. The trailer's
  // Encrypt entry is set again, to a newly added dictionary.
  ASSERT_EQ(SaveProtected(doc, "protected.pdf"), 0);
  Get<entries::HostDocClose>()(doc, 0, 0, 0);
  Get<entries::HostAppRegisterSecurityHandler>()("QueltRMS", &g_securityHandler);
  g_crypt.failDecrypt = true;
  EXPECT_EQ(Open("protected.pdf"), nullptr);
  // Shows that the opening got as far as decrypting, so the empty stack on the next check means
  // that streams were closed and not that none was begun.
  EXPECT_FALSE(g_crypt.decrypted.empty());
  EXPECT_TRUE(g_crypt.stack.empty());
  std::filesystem::remove(Native("protected.pdf"));

  // Not a PDF, or a missing file: nothing opens.
  EXPECT_EQ(Open("target.pdf"), nullptr);
  EXPECT_EQ(Parse("target.pdf"), 1);
  EXPECT_EQ(Open("nothing.pdf"), nullptr);
}

TEST_F(PdfLayerTest, StandardSecurityIsReadByTheParserItself) {
  MakeFixture(Native("a.pdf"), Shape::kFlate, 1);
  QPDF pdf;
  const std::string source = Native("a.pdf");
  pdf.processFile(source.c_str());
  const std::string target = Native("standard.pdf");
  QPDFWriter writer(pdf, target.c_str());
  writer.setR6EncryptionParameters("", "owner", true, true, true, true, true, true, qpdf_r3p_full, true);
  writer.write();
  // Status 0, where a filter of a plug-in gives 4: the standard filter needs no registered
  // handler. No callback of this file takes part in the opening.
  EXPECT_EQ(Parse("standard.pdf"), 0);
  HostDocument doc = Open("standard.pdf");
  ASSERT_NE(doc, nullptr);
  EXPECT_TRUE(Get<entries::HostDocIsSecured>()(doc));
  EXPECT_EQ(Content(Get<entries::HostDocGetPdfDoc>()(doc), 0), PageText(1));
  const DocumentProtection protection = Host::Instance().ProtectionOf(doc);
  EXPECT_EQ(protection.filter, "Standard");
  // setR6EncryptionParameters writes revision 6 of the standard handler, and the host reports that
  // number. For a plug-in's filter it is 0.
  EXPECT_EQ(protection.standardRevision, 6);
  EXPECT_FALSE(protection.throughSecurityHandler);
  EXPECT_EQ(Host::Instance().ProtectionOf(nullptr).filter, "");
}

// A file the host cannot open says what it is instead, in a user's words.
TEST_F(PdfLayerTest, AFileThatDoesNotOpenSaysWhy) {
  MakeFixture(Native("a.pdf"), Shape::kFlate, 1);
  const std::string pdf = ReadFile(Native("a.pdf"));
  WriteFile(Native("notes.pdf"), "Meeting notes\n\tnot a PDF at all\n");
  WriteFile(Native("empty.pdf"), "");
  // The literal is split because a hex escape takes as many hex digits as follow, and the E would
  // become part of it. The length of 10 is given since the data holds zero bytes, where a plain C
  // string would end.
  WriteFile(Native("binary.pdf"), std::string("\x7f" "ELF\x02\x01\x01\0\0\0", 10));
  // Half of the file keeps the PDF header but loses the end marker, which is what sets this case
  // apart from a file that is no PDF.
  WriteFile(Native("truncated.pdf"), pdf.substr(0, pdf.size() / 2));
  // The end-of-file marker is there, the cross-reference table and trailer are not.
  WriteFile(Native("damaged.pdf"), "%PDF-1.7\n1 0 obj\n<< /Type /Catalog >>\nendobj\n%%EOF\n");
  // The test depends on a gzip program in the shell's path. The quotes keep a folder name with
  // spaces in one piece.
  ASSERT_EQ(std::system(("gzip -c '" + Native("a.pdf") + "' > '" + Native("a.pdf.gz") + "'").c_str()), 0);
  {
    QPDF source;
    const std::string path = Native("a.pdf");
    source.processFile(path.c_str());
    const std::string target = Native("password.pdf");
    QPDFWriter writer(source, target.c_str());
    writer.setR6EncryptionParameters("user", "owner", true, true, true, true, true, true, qpdf_r3p_full, true);
    writer.write();
  }
  std::filesystem::create_directory(Native("folder.pdf"));
  const struct {
    const char* name;
    std::string reason;
  } cases[] = {
      {"missing.pdf", "no such file"},
      {"folder.pdf", "a folder, not a file"},
      {"notes.pdf", "a text file, not a PDF"},
      {"empty.pdf", "an empty file, not a PDF"},
      {"binary.pdf", "not a PDF file"},
      {"a.pdf.gz", "a gzip-compressed file, not a PDF (decompress it first)"},
      {"truncated.pdf", "a truncated PDF file: it ends after " + std::to_string(pdf.size() / 2) +
                            " bytes without its end-of-file marker"},
      {"password.pdf", "protected with a password by the standard security handler: it opens only with its password"},
      {"damaged.pdf", "a damaged PDF file: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    EXPECT_EQ(Host::Instance().OpenDocumentFile(Win(c.name).c_str(), &why), nullptr);
    // Only the beginning is compared, as the damaged case goes on with the parser's own words. For
    // the other cases, text added behind the expected reason would go unnoticed here.
    EXPECT_EQ(why.substr(0, c.reason.size()), c.reason);
    if (std::string(c.name) == "damaged.pdf") {
      EXPECT_GT(why.size(), c.reason.size()) << "the parser's reason follows";
    }
  }
  // After nine refused files the host must not list a document, so a failed opening leaves no
  // half-opened entry behind.
  EXPECT_TRUE(Host::Instance().OpenDocuments().empty());
}

// Numbers of an outside file reach the plug-in as 32-bit integers only when
// they are whole and in range; anything else reads as an entry of the wrong
// type (0), never as a converted (or undefined) value.
TEST_F(PdfLayerTest, IntegerEntriesRefuseNumbersThatAreNotWhole32BitIntegers) {
  // `written` is the number as it stands in the file, `read` what the integer getter must return
  // for it.
  struct Case {
    const char* key;
    const char* written;
    int32_t read;
  };
  // The limits are -2147483648 and 2147483647. A real counts when it is whole and within them, so
  // 4.0 reads as 4 and -2147483648.0 as the minimum, while 4.5 and 2147483647.5 give 0. "/4" is a
  // name, not a number.
  const Case cases[] = {
      {"V", "3000000000.5", 0},      {"A", "3000000000", 0},           {"B", "-2147483648", INT32_MIN},
      {"C", "2147483647", INT32_MAX}, {"D", "4.0", 4},                  {"E", "4.5", 0},
      {"F", "-2147483649", 0},        {"G", "-2147483648.0", INT32_MIN}, {"H", "2147483647.5", 0},
      {"I", "/4", 0},                 {"J", "-0.0", 0},
  };
  std::string dict = "<< /Filter /QueltRMS";
  for (const Case& c : cases) dict += std::string(" /") + c.key + " " + c.written;
  dict += " >>";
  // The objects are numbered from 1 in the order of the list, so the references 2 0 R and 3 0 R
  // fit only while the pages stand second and the dictionary third.
  const std::string bytes =
      PdfFromObjects({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [] /Count 0 >>", dict}, "/Encrypt 3 0 R");

  PdfParser parser = Get<entries::HostPdfParserNew>()();
  // Status 4 is the expected result and not an error here: the parser stops for a handler, and the
  // encryption dictionary can be read all the same. `bytes` stays alive until the parser is
  // destroyed.
  ASSERT_EQ(Get<entries::HostPdfParserStartParseMemory>()(parser, reinterpret_cast<const uint8_t*>(bytes.data()),
                                                           static_cast<uint32_t>(bytes.size()), 0),
            4);
  PdfDict encrypt = Get<entries::HostPdfParserGetEncryptDict>()(parser);
  ASSERT_NE(encrypt, nullptr);
  for (const Case& c : cases) {
    EXPECT_EQ(Get<entries::HostPdfDictGetInteger>()(encrypt, c.key), c.read) << c.key << " " << c.written;
  }
  Get<entries::HostPdfParserDestroy>()(parser);
}

}  // namespace

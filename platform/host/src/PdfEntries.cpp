// The PDF layer's entries: parsers, documents, objects, dictionaries,
// arrays, streams and their accessors, and the writer.
#include <qpdf/Buffer.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include <cmath>
#include <type_traits>

#include "Handles.h"
#include "PdfModel.h"
#include "win32/paths.h"
#include "win32/text.h"

namespace qhost::pdf {
// Turns handles passed in by callers into qpdf objects, runs one operation on them and hands the
// result back as another handle or a plain value. Parser, document and writer handles are checked
// against a shared, mutex-guarded set of live parsers; object handles go through Get, and new ones
// come from Wrap. Dictionary reads and writes mostly meet in Entry and SetEntry, which normalise
// the key and find the dictionary. A document is reachable only once its parser has parsed
// something, and it dies with that parser. DefineEntries at the end binds the functions to the
// host's entry table.
void BinaryBufferAppend(BinaryBuffer buffer, const uint8_t* data, uint32_t size);

namespace {

// ---- Handle conversions.
Document* Doc(HostPdfDoc handle) { return reinterpret_cast<Document*>(handle); }
HostPdfDoc DocHandle(Document* doc) { return reinterpret_cast<HostPdfDoc>(doc); }
// The handle types for objects, dictionaries, arrays and streams all carry the same Object
// pointer, so this cast checks nothing. Callers test the kind of the qpdf handle before choosing
// which handle type to return.
template <class Handle>
Handle As(Object* object) {
  return reinterpret_cast<Handle>(object);
}

// Checks a document handle against the live parsers' documents.
std::mutex& ParsersMutex() {
  // Allocated once and not freed, so the mutex stays usable even while other static objects are
  // being torn down at exit. The set of parsers below is held the same way.
  static auto* mutex = new std::mutex;
  return *mutex;
}
// Hold ParsersMutex for any use of this set; the function itself takes no lock.
std::unordered_set<Parser*>& Parsers() {
  static auto* parsers = new std::unordered_set<Parser*>;
  return *parsers;
}

}  // namespace

// Has external linkage, unlike the helpers around it. Adding a parser twice or erasing an absent
// one changes nothing, since this is a set.
void TrackParser(Parser* parser, bool live) {
  std::lock_guard lock(ParsersMutex());
  if (live) {
    Parsers().insert(parser);
  } else {
    Parsers().erase(parser);
  }
}

// Finds the document by comparing addresses with those the live parsers own, so a stale handle is
// not dereferenced. A null handle gives nullptr without an error, while an unknown one is reported
// under the operation's name. The lock is gone on return, so the parser must not be destroyed
// while the result is in use.
Document* LiveDocument(HostPdfDoc handle, const char* operation) {
  if (!handle) return nullptr;
  {
    std::lock_guard lock(ParsersMutex());
    for (Parser* parser : Parsers()) {
      // A tracked parser that has not parsed yet has a null doc, which cannot match because a null
      // handle was turned away above.
      if (parser->doc.get() == Doc(handle)) return Doc(handle);
    }
  }
  // Reported after the block above has ended, so the error handler runs without ParsersMutex held.
  Host::Instance().HandleError(std::string(operation) + " on a dead HostPdfDoc");
  return nullptr;
}

namespace {

// Looks the pointer up in the live set before anything reads through it. Null is quiet and gives
// nullptr; a pointer that is not in the set is an error.
Parser* LiveParser(PdfParser handle, const char* operation) {
  auto* parser = reinterpret_cast<Parser*>(handle);
  if (!parser) return nullptr;
  std::lock_guard lock(ParsersMutex());
  if (Parsers().count(parser)) return parser;
  Host::Instance().HandleError(std::string(operation) + " on a dead PdfParser");
  return nullptr;
}

// Lets callers name a key with or without the slash that qpdf expects: "Type" and "/Type" both
// become "/Type". It serves for name values as well as for keys.
std::string Key(const char* key) {
  if (!key) return {};
  return key[0] == '/' ? std::string(key) : "/" + std::string(key);
}

// The dictionary behind a dictionary, stream or reference handle.
QPDFObjectHandle DictOf(Object* object) {
  if (!object) return QPDFObjectHandle();
  QPDFObjectHandle h = object->handle;
  // A stream is tested first and answers with its own dictionary, so the dictionary entries also
  // read and write a stream's entries. qpdf resolves an indirect handle during these type tests.
  if (h.isStream()) return h.getDict();
  if (h.isDictionary()) return h;
  return QPDFObjectHandle();
}

// An uninitialised QPDFObjectHandle is this code's sign for "nothing there". It differs from a PDF
// null, which is an initialised object.
bool Valid(QPDFObjectHandle h) { return h.isInitialized(); }

// Gives the value under a key, or an uninitialised handle when the object is not a dictionary or
// stream, the key is null or the entry is missing. Callers test the result with Valid before
// asking for its type.
QPDFObjectHandle Entry(PdfDict d, const char* key, const char* operation) {
  QPDFObjectHandle dict = DictOf(Get(d, operation));
  if (!Valid(dict) || !key) return QPDFObjectHandle();
  const std::string name = Key(key);
  // qpdf's hasKey treats a key whose value is null as absent, and getKey would return a null
  // object for a missing key. Asking hasKey first makes both cases read as uninitialised.
  return dict.hasKey(name) ? dict.getKey(name) : QPDFObjectHandle();
}

// Adds or overwrites the entry. Without a dictionary or a key it does nothing, and the caller gets
// no result to tell the two outcomes apart.
void SetEntry(PdfDict d, const char* key, QPDFObjectHandle value, const char* operation) {
  QPDFObjectHandle dict = DictOf(Get(d, operation));
  if (!Valid(dict) || !key) return;
  dict.replaceKey(Key(key), value);
}

// Callers supply only an object number, while qpdf needs the generation too. With an entry 12 3 in
// the cross-reference table, 12 gives (12, 3). A number not in the table, such as an object added
// since parsing, gets generation 0. The scan is linear in the size of the table.
QPDFObjGen ObjGenOf(Document* doc, uint32_t objNum) {
  for (const auto& [og, entry] : doc->qpdf->getXRefTable()) {
    if (og.getObj() == static_cast<int>(objNum)) return og;
  }
  return QPDFObjGen(static_cast<int>(objNum), 0);
}

WideStringObject* WideOut(WStr out, const char* operation) { return WideStrings().Get(out, operation); }
ByteStringObject* ByteOut(BStr out, const char* operation) { return ByteStrings().Get(out, operation); }

// ---- 91 parser
PdfParser ParserNew() {
  Parser* parser = NewParser();
  // Until it is tracked here, LiveParser would report the new handle as dead.
  TrackParser(parser, true);
  return reinterpret_cast<PdfParser>(parser);
}
void ParserDestroy(PdfParser p) {
  Parser* parser = LiveParser(p, "HostPdfParserDestroy");
  if (!parser) return;
  // The parser leaves the live set before it is destroyed, so that a lookup cannot walk into one
  // being torn down. From here on its document and writer handles count as dead too.
  TrackParser(parser, false);
  DestroyParser(parser);
}
int32_t ParserStartParse(PdfParser p, const WCHAR* path, int32_t) {
  Parser* parser = LiveParser(p, "HostPdfParserStartParse");
  if (!parser || !path) return kParseFailed;
  std::string native;
  // The path arrives in Windows form as wide characters and is converted before opening. Failure
  // to convert, failure to open and a dead parser all return the same kParseFailed; beyond that
  // the result is ParseSource's own.
  if (!qw::WinPathToNative(path, &native)) return kParseFailed;
  std::shared_ptr<FileSource> source = FileSource::Open(native);
  if (!source) return kParseFailed;
  return ParseSource(parser, std::move(source), native);
}
int32_t ParserStartParseMemory(PdfParser p, const uint8_t* data, uint32_t size, int32_t) {
  Parser* parser = LiveParser(p, "HostPdfParserStartParseMemory");
  if (!parser || !data) return kParseFailed;
  // The bytes are copied into a string that is handed to ParseBytes, so the caller's buffer need
  // not outlive this call.
  return ParseBytes(parser, std::string(reinterpret_cast<const char*>(data), size), "memory");
}
PdfDict ParserGetTrailer(PdfParser p) {
  Parser* parser = LiveParser(p, "HostPdfParserGetTrailer");
  if (!parser || !parser->doc) return nullptr;
  return As<PdfDict>(Wrap(parser->doc.get(), parser->doc->qpdf->getTrailer()));
}
HostPdfDoc ParserGetDocument(PdfParser p) {
  Parser* parser = LiveParser(p, "HostPdfParserGetDocument");
  return parser && parser->doc ? DocHandle(parser->doc.get()) : nullptr;
}
PdfDict ParserGetEncryptDict(PdfParser p) {
  Parser* parser = LiveParser(p, "HostPdfParserGetEncryptDict");
  // Null covers three cases: a dead parser, one that has parsed nothing and a document whose
  // encryptDict holds no dictionary.
  if (!parser || !parser->doc || !parser->doc->encryptDict.isDictionary()) return nullptr;
  return As<PdfDict>(Wrap(parser->doc.get(), parser->doc->encryptDict));
}
uint32_t ParserGetObjectCount(PdfParser p) {
  Parser* parser = LiveParser(p, "HostPdfParserGetObjectCount");
  if (!parser || !parser->doc) return 0;
  // qpdf describes this count as approximate, so it should not be taken as the exact number of
  // objects in use.
  return static_cast<uint32_t>(parser->doc->qpdf->getObjectCount());
}

// ---- 34 document
PdfDict DocGetRoot(HostPdfDoc d) {
  Document* doc = LiveDocument(d, "HostPdfDocGetRoot");
  if (!doc) return nullptr;
  // getKey on a missing entry yields a PDF null rather than failing, so the isDictionary test
  // below covers both an absent and a malformed root.
  QPDFObjectHandle root = doc->qpdf->getTrailer().getKey("/Root");
  return root.isDictionary() ? As<PdfDict>(Wrap(doc, root)) : nullptr;
}
PdfDict DocGetInfo(HostPdfDoc d) {
  Document* doc = LiveDocument(d, "HostPdfDocGetInfo");
  if (!doc) return nullptr;
  QPDFObjectHandle info = doc->qpdf->getTrailer().getKey("/Info");
  return info.isDictionary() ? As<PdfDict>(Wrap(doc, info)) : nullptr;
}
int32_t DocGetPageCount(HostPdfDoc d) {
  Document* doc = LiveDocument(d, "HostPdfDocGetPageCount");
  if (!doc) return 0;
  // Building the page list can throw on a damaged page tree. That is reported as zero pages, the
  // same answer as for a dead document.
  try {
    return static_cast<int32_t>(doc->qpdf->getAllPages().size());
  } catch (std::exception&) {
    return 0;
  }
}
PdfDict DocGetPage(HostPdfDoc d, int32_t index) {
  Document* doc = LiveDocument(d, "HostPdfDocGetPage");
  // Negative values must go before the cast to size_t below, which would turn them into huge
  // numbers. Indexes start at 0, so a document of 3 pages accepts 0 to 2.
  if (!doc || index < 0) return nullptr;
  try {
    const auto& pages = doc->qpdf->getAllPages();
    if (static_cast<size_t>(index) >= pages.size()) return nullptr;
    return As<PdfDict>(Wrap(doc, pages[static_cast<size_t>(index)]));
  } catch (std::exception&) {
    return nullptr;
  }
}
uint32_t DocAddObject(HostPdfDoc d, PdfObject o) {
  Document* doc = LiveDocument(d, "HostPdfDocAddObject");
  Object* object = Get(o, "HostPdfDocAddObject");
  if (!doc || !object) return 0;
  // An object that is already indirect keeps its number, so adding it twice does not create a
  // second one.
  if (object->handle.isIndirect()) return static_cast<uint32_t>(object->handle.getObjectID());
  // The wrapper is pointed at the new indirect object. Later stores through the same handle then
  // write a reference to it instead of embedding the value.
  object->handle = doc->qpdf->makeIndirectObject(object->handle);
  return static_cast<uint32_t>(object->handle.getObjectID());
}
// The object number is not freed: its content becomes null, so references that remain elsewhere in
// the document resolve to null instead of dangling.
void DocDeleteObject(HostPdfDoc d, uint32_t objNum) {
  Document* doc = LiveDocument(d, "HostPdfDocDeleteObject");
  if (!doc || objNum == 0) return;
  doc->qpdf->replaceObject(ObjGenOf(doc, objNum), QPDFObjectHandle::newNull());
}
PdfParser DocGetParser(HostPdfDoc d) {
  Document* doc = LiveDocument(d, "HostPdfDocGetParser");
  return doc ? reinterpret_cast<PdfParser>(doc->parser) : nullptr;
}
// Restricted: the standard handler forbids changes, or the security
// handler's permissions lack the modify bit.
BOOL DocIsRestricted(HostPdfDoc d) {
  Document* doc = LiveDocument(d, "HostPdfDocIsRestricted");
  if (!doc) return FALSE;
  // An attached security handler decides alone, and qpdf's own view of the encryption is used only
  // without one. A handler lacking getPermissions means not restricted. Permissions of 0x4 give
  // TRUE, as 0x4 & 0x8 is 0, while 0xC gives FALSE.
  if (doc->securityHandler) {
    const auto* handler = doc->securityHandler;
    return handler->getPermissions && !(handler->getPermissions(handler->clientData, doc->securityContext) & 0x8);
  }
  return doc->qpdf->isEncrypted() && !doc->qpdf->allowModifyAll();
}
BOOL DocIsPortfolio(HostPdfDoc d) {
  Document* doc = LiveDocument(d, "HostPdfDocIsPortfolio");
  if (!doc) return FALSE;
  QPDFObjectHandle root = doc->qpdf->getTrailer().getKey("/Root");
  return root.isDictionary() && root.getKey("/Collection").isDictionary();
}

// Custom properties: the Info dictionary's entries other than the standard ones.
bool IsStandardInfoKey(const std::string& key) {
  for (const char* name : {"/Title", "/Author", "/Subject", "/Keywords", "/Creator", "/Producer", "/CreationDate",
                           "/ModDate", "/Trapped"}) {
    if (key == name) return true;
  }
  return false;
}
// Finds another host entry at run time by its category and selector and casts it to the function
// type the Entry declares. The result is called directly by the code below, without a null test.
template <class Entry>
typename Entry::Fn HostEntry() {
  return reinterpret_cast<typename Entry::Fn>(Host::Instance().Resolve(Entry::category, Entry::selector, 0));
}
int32_t DocGetCustomPropertyNames(HostPdfDoc d, WStrArray names) {
  Document* doc = LiveDocument(d, "HostPdfDocGetCustomPropertyNames");
  if (!doc || !names) return 0;
  QPDFObjectHandle info = doc->qpdf->getTrailer().getKey("/Info");
  if (!info.isDictionary()) return 0;
  int32_t count = 0;
  for (const std::string& key : info.getKeys()) {
    // Removals still waiting for a commit are left out already, although the Info dictionary
    // itself still holds them.
    if (IsStandardInfoKey(key) || doc->removedProperties.count(key)) continue;
    // Keys come with their slash, and substr(1) drops it: "/Project" is listed as "Project".
    const std::u16string name = qw::Utf8ToWide(key.substr(1));
    WStr text = HostEntry<entries::HostWideStringNewFromText>()(name.c_str(), static_cast<int32_t>(name.size()));
    HostEntry<entries::HostWideStringArrayAdd>()(names, text);
    // Each pass creates a string and destroys it once it has been added, so none is left behind by
    // the loop.
    HostEntry<entries::HostWideStringDestroy>()(text);
    ++count;
  }
  return count;
}
// Removals wait for HostPdfDocCommitProperties.
void DocRemoveCustomProperty(HostPdfDoc d, WStr name) {
  Document* doc = LiveDocument(d, "HostPdfDocRemoveCustomProperty");
  auto* text = WideStrings().Get(name, "HostPdfDocRemoveCustomProperty");
  if (!doc || !text || text->text.empty()) return;
  // Must produce the same form as the keys in Info, with slash and in UTF-8, because the listing
  // and the commit compare by it. "Project" is stored as "/Project". Standard keys are ignored.
  const std::string key = "/" + qw::WideToUtf8(text->text);
  if (!IsStandardInfoKey(key)) doc->removedProperties.insert(key);
}
void DocCommitProperties(HostPdfDoc d) {
  Document* doc = LiveDocument(d, "HostPdfDocCommitProperties");
  if (!doc) return;
  QPDFObjectHandle info = doc->qpdf->getTrailer().getKey("/Info");
  if (info.isDictionary()) {
    for (const std::string& key : doc->removedProperties) info.removeKey(key);
  }
  // Cleared even when there was no Info dictionary, so a removal does not carry over to one
  // created later.
  doc->removedProperties.clear();
}

// ---- 61 objects
int32_t ObjectGetType(PdfObject o) {
  Object* object = Get(o, "HostPdfObjectGetType");
  if (!object) return 0;
  // A reference is reported as 9 whatever it points at, and only for wrappers marked as
  // references. An indirect object wrapped by value falls through to the type of its content.
  if (object->reference && object->handle.isIndirect()) return 9;
  switch (object->handle.getTypeCode()) {
    case ::ot_boolean: return 1;
    // PDF integers and reals share the single number code 2.
    case ::ot_integer:
    case ::ot_real: return 2;
    case ::ot_string: return 3;
    case ::ot_name: return 4;
    case ::ot_array: return 5;
    case ::ot_dictionary: return 6;
    case ::ot_stream: return 7;
    case ::ot_null: return 8;
    default: return 0;
  }
}
// A direct object has no number, and qpdf gives 0 for it, the same value as for a failed lookup.
uint32_t ObjectGetObjNum(PdfObject o) {
  Object* object = Get(o, "HostPdfObjectGetObjNum");
  return object ? static_cast<uint32_t>(object->handle.getObjectID()) : 0;
}
void ObjectRelease(PdfObject o) { ReleaseFree(o, "HostPdfObjectRelease"); }
PdfDict ObjectGetDict(PdfObject o) {
  Object* object = Get(o, "HostPdfObjectGetDict");
  QPDFObjectHandle dict = DictOf(object);
  // DictOf gives an uninitialised handle for a null object, so passing this test also means object
  // can be dereferenced below.
  if (!Valid(dict)) return nullptr;
  // A direct dictionary returns the very handle that came in, under another type; a stream or
  // reference gets a new wrapper. The caller may therefore hold one handle or two.
  if (!object->reference && object->handle.isDictionary()) return As<PdfDict>(object);
  return As<PdfDict>(Wrap(object->doc, dict));
}
PdfArray ObjectGetArray(PdfObject o) {
  Object* object = Get(o, "HostPdfObjectGetArray");
  if (!object || !object->handle.isArray()) return nullptr;
  // Follows the same rule as ObjectGetDict: only a reference gets a new wrapper.
  return object->reference ? As<PdfArray>(Wrap(object->doc, object->handle)) : As<PdfArray>(object);
}

// ---- 66 arrays
PdfArray ArrayNew() { return As<PdfArray>(Wrap(nullptr, QPDFObjectHandle::newArray())); }
QPDFObjectHandle ArrayOf(PdfArray a, const char* operation) {
  Object* object = Get(a, operation);
  return object && object->handle.isArray() ? object->handle : QPDFObjectHandle();
}
int32_t ArrayGetCount(PdfArray a) {
  QPDFObjectHandle array = ArrayOf(a, "HostPdfArrayGetCount");
  return Valid(array) ? array.getArrayNItems() : 0;
}
PdfObject ArrayGetElement(PdfArray a, int32_t index) {
  QPDFObjectHandle array = ArrayOf(a, "HostPdfArrayGetElement");
  if (!Valid(array) || index < 0 || index >= array.getArrayNItems()) return nullptr;
  QPDFObjectHandle item = array.getArrayItem(index);
  // The last argument keeps an indirect element visible as a reference, which ObjectGetType then
  // reports as 9.
  return As<PdfObject>(Wrap(Get(a, "HostPdfArrayGetElement")->doc, item, item.isIndirect()));
}
void ArrayGetString(PdfArray a, int32_t index, BStr out) {
  QPDFObjectHandle array = ArrayOf(a, "HostPdfArrayGetString");
  auto* text = ByteOut(out, "HostPdfArrayGetString");
  if (!text) return;
  // Emptied before the array and index are checked, so a failed call leaves no text from an
  // earlier one. Elements that are not strings, names among them, also leave it empty.
  text->bytes.clear();
  if (!Valid(array) || index < 0 || index >= array.getArrayNItems()) return;
  QPDFObjectHandle item = array.getArrayItem(index);
  if (item.isString()) text->bytes = item.getStringValue();
}
void ArrayAddReference(PdfArray a, HostPdfDoc d, uint32_t objNum) {
  QPDFObjectHandle array = ArrayOf(a, "HostPdfArrayAddReference");
  Document* doc = LiveDocument(d, "HostPdfArrayAddReference");
  if (!Valid(array) || !doc) return;
  // getObject returns an indirect handle, so the array stores a reference and not a copy of the
  // object.
  array.appendItem(doc->qpdf->getObject(ObjGenOf(doc, objNum)));
}

// ---- 67 dictionaries
PdfDict DictNew() { return As<PdfDict>(Wrap(nullptr, QPDFObjectHandle::newDictionary())); }
PdfObject DictGetElement(PdfDict d, const char* key) {
  QPDFObjectHandle value = Entry(d, key, "HostPdfDictGetElement");
  if (!Valid(value)) return nullptr;
  // Here an indirect value stays marked as a reference, whereas DictGetElementValue wraps the same
  // value without that mark. The handle has already passed Get inside Entry, so this lookup only
  // fetches the owning document.
  return As<PdfObject>(Wrap(Get(d, "")->doc, value, value.isIndirect()));
}
PdfObject DictGetElementValue(PdfDict d, const char* key) {
  QPDFObjectHandle value = Entry(d, key, "HostPdfDictGetElementValue");
  if (!Valid(value)) return nullptr;
  return As<PdfObject>(Wrap(Get(d, "")->doc, value));
}
BOOL DictGetString(PdfDict d, const char* key, BStr out) {
  QPDFObjectHandle value = Entry(d, key, "HostPdfDictGetString");
  auto* text = ByteOut(out, "HostPdfDictGetString");
  if (!text) return FALSE;
  // Cleared first, so that a FALSE result goes with an empty string.
  text->bytes.clear();
  if (!Valid(value)) return FALSE;
  // A name reads as its text without the "/": entries such as a filter or a
  // type are names in one writer's files and strings in another's.
  if (value.isName()) {
    text->bytes = value.getName().substr(1);
    return TRUE;
  }
  if (!value.isString()) return FALSE;
  text->bytes = value.getStringValue();
  return TRUE;
}
BOOL DictGetUnicodeText(PdfDict d, const char* key, WStr out) {
  QPDFObjectHandle value = Entry(d, key, "HostPdfDictGetUnicodeText");
  auto* text = WideOut(out, "HostPdfDictGetUnicodeText");
  if (!text) return FALSE;
  text->text.clear();
  if (!Valid(value) || !value.isString()) return FALSE;
  // getUTF8Value interprets the PDF text encoding of the string, unlike DictGetString, which hands
  // over the stored bytes. Names are not accepted here.
  text->text = qw::Utf8ToWide(value.getUTF8Value());
  return TRUE;
}
// A number that is not a whole 32-bit integer is an entry of the wrong type.
int32_t DictGetInteger(PdfDict d, const char* key) {
  QPDFObjectHandle value = Entry(d, key, "HostPdfDictGetInteger");
  if (!Valid(value)) return 0;
  if (value.isInteger()) {
    const long long number = value.getIntValue();
    // qpdf integers are 64 bits wide. A value outside the range is not clamped: 2147483648 gives
    // 0, just like a missing key.
    return number >= INT32_MIN && number <= INT32_MAX ? static_cast<int32_t>(number) : 0;
  }
  if (value.isReal()) {
    const double number = value.getNumericValue();
    // The range is tested before the cast, since converting an out-of-range double is undefined;
    // the negated form also turns away NaN. So 3.0 gives 3, while 3.5 gives 0.
    if (!(number >= INT32_MIN && number <= INT32_MAX) || number != std::trunc(number)) return 0;
    return static_cast<int32_t>(number);
  }
  return 0;
}
BOOL DictGetBoolean(PdfDict d, const char* key) {
  QPDFObjectHandle value = Entry(d, key, "HostPdfDictGetBoolean");
  // FALSE can mean a stored false, a missing key or a value of another type; DictKeyExist tells a
  // missing key from the others.
  return Valid(value) && value.isBool() && value.getBoolValue();
}
PdfDict DictGetDict(PdfDict d, const char* key) {
  QPDFObjectHandle value = Entry(d, key, "HostPdfDictGetDict");
  // A stream is not a dictionary to qpdf, so it gives nullptr here and has to be fetched with
  // DictGetStream.
  if (!Valid(value) || !value.isDictionary()) return nullptr;
  return As<PdfDict>(Wrap(Get(d, "")->doc, value));
}
PdfStream DictGetStream(PdfDict d, const char* key) {
  QPDFObjectHandle value = Entry(d, key, "HostPdfDictGetStream");
  if (!Valid(value) || !value.isStream()) return nullptr;
  return As<PdfStream>(Wrap(Get(d, "")->doc, value));
}
PdfArray DictGetArray(PdfDict d, const char* key) {
  QPDFObjectHandle value = Entry(d, key, "HostPdfDictGetArray");
  if (!Valid(value) || !value.isArray()) return nullptr;
  return As<PdfArray>(Wrap(Get(d, "")->doc, value));
}
BOOL DictKeyExist(PdfDict d, const char* key) { return Valid(Entry(d, key, "HostPdfDictKeyExist")); }
void DictSetAt(PdfDict d, const char* key, PdfObject value, HostPdfDoc) {
  Object* object = Get(value, "HostPdfDictSetAt");
  // A copied qpdf handle refers to the same object, so a direct container stays shared with the
  // caller's handle after the store. An indirect value is stored as a reference.
  if (object) SetEntry(d, key, object->handle, "HostPdfDictSetAt");
}
void DictSetAtName(PdfDict d, const char* key, const char* name) {
  // The value goes through Key as well, so "Page" and "/Page" store the same name.
  if (name) SetEntry(d, key, QPDFObjectHandle::newName(Key(name)), "HostPdfDictSetAtName");
}
void DictSetAtString(PdfDict d, const char* key, BStr value) {
  auto* text = ByteStrings().Get(value, "HostPdfDictSetAtString");
  // The bytes are stored as they are, with no text encoding applied.
  if (text) SetEntry(d, key, QPDFObjectHandle::newString(text->bytes), "HostPdfDictSetAtString");
}
void DictSetAtInteger(PdfDict d, const char* key, int32_t value) {
  SetEntry(d, key, QPDFObjectHandle::newInteger(value), "HostPdfDictSetAtInteger");
}
void DictSetAtReference(PdfDict d, const char* key, HostPdfDoc docHandle, uint32_t objNum) {
  Document* doc = LiveDocument(docHandle, "HostPdfDictSetAtReference");
  if (!doc || objNum == 0) return;
  SetEntry(d, key, doc->qpdf->getObject(ObjGenOf(doc, objNum)), "HostPdfDictSetAtReference");
}
void DictSetAtReferenceTo(PdfDict d, const char* key, HostPdfDoc docHandle, PdfDict target) {
  Document* doc = LiveDocument(docHandle, "HostPdfDictSetAtReferenceTo");
  Object* object = Get(target, "HostPdfDictSetAtReferenceTo");
  if (!doc || !object) return;
  // A direct target is first made an object of this document, and its wrapper is updated. A second
  // call with the same target then reuses the object instead of making another.
  if (!object->handle.isIndirect()) object->handle = doc->qpdf->makeIndirectObject(object->handle);
  SetEntry(d, key, object->handle, "HostPdfDictSetAtReferenceTo");
}
void DictSetAtRect(PdfDict d, const char* key, RectF rect) {
  QPDFObjectHandle array = QPDFObjectHandle::newArray();
  // PDF rectangles list the lower left corner and then the upper right one, hence this order. Each
  // number keeps up to 4 decimals with trailing zeros trimmed, so 72 is written as 72 and 10.5 as
  // 10.5.
  for (float value : {rect.left, rect.bottom, rect.right, rect.top}) {
    array.appendItem(QPDFObjectHandle::newReal(static_cast<double>(value), 4, true));
  }
  SetEntry(d, key, array, "HostPdfDictSetAtRect");
}
void DictSetAtBoolean(PdfDict d, const char* key, BOOL value) {
  SetEntry(d, key, QPDFObjectHandle::newBool(value != 0), "HostPdfDictSetAtBoolean");
}
void DictRemoveAt(PdfDict d, const char* key) {
  QPDFObjectHandle dict = DictOf(Get(d, "HostPdfDictRemoveAt"));
  if (Valid(dict) && key) dict.removeKey(Key(key));
}
void DictSetAtArray(PdfDict d, const char* key, PdfArray value) {
  Object* object = Get(value, "HostPdfDictSetAtArray");
  // Values that are not arrays are dropped, and an entry already under the key stays as it was.
  if (object && object->handle.isArray()) SetEntry(d, key, object->handle, "HostPdfDictSetAtArray");
}

// ---- 68 streams
uint32_t StreamGetRawSize(PdfStream s) {
  Object* object = Get(s, "HostPdfStreamGetRawSize");
  if (!object || !object->handle.isStream()) return 0;
  try {
    // Measures the stored bytes, before any filter is undone, by fetching the data rather than
    // trusting the /Length entry. A read that throws gives 0.
    return static_cast<uint32_t>(object->handle.getRawStreamData()->getSize());
  } catch (std::exception&) {
    return 0;
  }
}

// ---- 69 stream accessors: the stream's data with its filters undone.
struct StreamAccObject {
  std::string data;
};
HandleSet<StreamAccObject>& StreamAccs() {
  static auto* set = new HandleSet<StreamAccObject>("PdfStreamAcc");
  return *set;
}
PdfStreamAcc StreamAccNew() { return StreamAccs().Make<PdfStreamAcc>(); }
void StreamAccDestroy(PdfStreamAcc acc) { StreamAccs().Release(acc, "HostPdfStreamAccDestroy"); }
BOOL StreamAccLoadAllData(PdfStreamAcc acc, PdfStream s, int32_t, int32_t, int32_t) {
  auto* accessor = StreamAccs().Get(acc, "HostPdfStreamAccLoadAllData");
  Object* object = Get(s, "HostPdfStreamAccLoadAllData");
  if (!accessor) return FALSE;
  // Old data goes before the stream is checked, so after a failed load the accessor reports size
  // 0.
  accessor->data.clear();
  if (!object || !object->handle.isStream()) return FALSE;
  try {
    // This level undoes qpdf's general and specialised filters but not lossy ones such as
    // DCTDecode. qpdf throws when it cannot filter the data, so a JPEG image stream ends in FALSE.
    std::shared_ptr<Buffer> data = object->handle.getStreamData(qpdf_dl_specialized);
    accessor->data.assign(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
  } catch (std::exception&) {
    return FALSE;
  }
  return TRUE;
}
// The pointer leads into the accessor's own string. It holds until the next load on this accessor
// or its destruction, so callers must copy what they need for longer.
const uint8_t* StreamAccGetData(PdfStreamAcc acc) {
  auto* accessor = StreamAccs().Get(acc, "HostPdfStreamAccGetData");
  return accessor ? reinterpret_cast<const uint8_t*>(accessor->data.data()) : nullptr;
}
uint32_t StreamAccGetSize(PdfStreamAcc acc) {
  auto* accessor = StreamAccs().Get(acc, "HostPdfStreamAccGetSize");
  return accessor ? static_cast<uint32_t>(accessor->data.size()) : 0;
}

// ---- 73 pages: PageContent.cpp, with what is added to them.

// ---- 118 writer
// A writer lives inside its document; it is found among the live ones before
// it is touched.
Writer* WriterOf(PdfWriter w, const char* operation) {
  auto* writer = reinterpret_cast<Writer*>(w);
  if (!writer) return nullptr;
  {
    std::lock_guard lock(ParsersMutex());
    for (Parser* parser : Parsers()) {
      // Only the address of each live document's writer is compared, so a stale handle is not
      // read. The doc test skips parsers that have not parsed anything.
      if (parser->doc && &parser->doc->writer == writer) return writer;
    }
  }
  Host::Instance().HandleError(std::string(operation) + " on a dead PdfWriter");
  return nullptr;
}
void* WriterSetCryptHandler(PdfWriter w, PdfDict encryptDict, const CryptHandlerCallbacks* table,
                            BOOL encryptMetadata) {
  Writer* writer = WriterOf(w, "HostPdfWriterSetCryptHandler");
  if (!writer) return nullptr;
  if (!table || !encryptDict) {
    // Passing no table or no dictionary detaches the current handler. The handle count is left
    // alone here; it goes down when the holder releases its handle.
    writer->crypt.reset();
    return nullptr;
  }
  Object* dict = Get(encryptDict, "HostPdfWriterSetCryptHandler");
  // These failures return null but leave an earlier handler attached. The size test ensures the
  // caller's table is large enough to contain every callback this code knows.
  if (!dict || !dict->handle.isDictionary() || table->header.size < sizeof(CryptHandlerCallbacks)) return nullptr;
  auto crypt = std::make_unique<AttachedCrypt>();
  // Only the pointer is kept, so the table must stay alive as long as the handler is attached.
  crypt->table = table;
  crypt->encryptDict = dict->handle;
  crypt->encryptMetadata = encryptMetadata != 0;
  writer->crypt = std::move(crypt);
  Host::Instance().CountHandle("CryptHandler", +1);
  // The address serves as the handle that WriterReleaseCryptHandler compares. The writer keeps
  // ownership, so the caller must not free it.
  return writer->crypt.get();
}
void WriterReleaseCryptHandler(PdfWriter w, void* handle) {
  Writer* writer = WriterOf(w, "HostPdfWriterReleaseCryptHandler");
  if (!writer || !handle) return;
  // Counts down even if this handler has since been replaced. If A was attached and then B,
  // releasing A lowers the count but leaves B in place, because the addresses differ.
  Host::Instance().CountHandle("CryptHandler", -1);
  // The handler stays attached only while its handle is held.
  if (writer->crypt.get() == handle) writer->crypt.reset();
}
void WriterResetSecurity(PdfWriter w) {
  Writer* writer = WriterOf(w, "HostPdfWriterResetSecurity");
  // Only drops a flag on the writer; the document's objects are not touched by this call.
  if (writer) writer->keepStandardSecurity = false;
}
void WriterSetTempStreamProvider(PdfWriter w, const TempStreamProvider* provider) {
  // The provider is stored by pointer, so it must outlive its use by the writer. Passing null
  // clears it; the same goes for the copy provider below.
  if (Writer* writer = WriterOf(w, "HostPdfWriterSetTempStreamProvider")) writer->tempProvider = provider;
}
void WriterSetCopyStreamProvider(PdfWriter w, const TempStreamProvider* provider) {
  if (Writer* writer = WriterOf(w, "HostPdfWriterSetCopyStreamProvider")) writer->copyProvider = provider;
}

}  // namespace

// Ties each entry type to its function through Guarded, so the host calls the wrapper and not the
// bare function. A new entry is reachable only after it has a line here.
void DefineEntries(Host& host) {
  using namespace entries;
  host.Define<HostBinaryBufferAppend>(&Guarded<&BinaryBufferAppend>::Call);
  host.Define<HostPdfParserNew>(&Guarded<&ParserNew>::Call);
  host.Define<HostPdfParserDestroy>(&Guarded<&ParserDestroy>::Call);
  host.Define<HostPdfParserStartParse>(&Guarded<&ParserStartParse>::Call);
  host.Define<HostPdfParserStartParseMemory>(&Guarded<&ParserStartParseMemory>::Call);
  host.Define<HostPdfParserGetTrailer>(&Guarded<&ParserGetTrailer>::Call);
  host.Define<HostPdfParserGetDocument>(&Guarded<&ParserGetDocument>::Call);
  host.Define<HostPdfParserGetEncryptDict>(&Guarded<&ParserGetEncryptDict>::Call);
  host.Define<HostPdfParserGetObjectCount>(&Guarded<&ParserGetObjectCount>::Call);
  host.Define<HostPdfDocGetRoot>(&Guarded<&DocGetRoot>::Call);
  host.Define<HostPdfDocGetInfo>(&Guarded<&DocGetInfo>::Call);
  host.Define<HostPdfDocGetPageCount>(&Guarded<&DocGetPageCount>::Call);
  host.Define<HostPdfDocGetPage>(&Guarded<&DocGetPage>::Call);
  host.Define<HostPdfDocAddObject>(&Guarded<&DocAddObject>::Call);
  host.Define<HostPdfDocDeleteObject>(&Guarded<&DocDeleteObject>::Call);
  host.Define<HostPdfDocGetParser>(&Guarded<&DocGetParser>::Call);
  host.Define<HostPdfDocIsRestricted>(&Guarded<&DocIsRestricted>::Call);
  host.Define<HostPdfDocIsPortfolio>(&Guarded<&DocIsPortfolio>::Call);
  host.Define<HostPdfDocGetCustomPropertyNames>(&Guarded<&DocGetCustomPropertyNames>::Call);
  host.Define<HostPdfDocRemoveCustomProperty>(&Guarded<&DocRemoveCustomProperty>::Call);
  host.Define<HostPdfDocCommitProperties>(&Guarded<&DocCommitProperties>::Call);
  host.Define<HostPdfObjectGetType>(&Guarded<&ObjectGetType>::Call);
  host.Define<HostPdfObjectGetObjNum>(&Guarded<&ObjectGetObjNum>::Call);
  host.Define<HostPdfObjectRelease>(&Guarded<&ObjectRelease>::Call);
  host.Define<HostPdfObjectGetDict>(&Guarded<&ObjectGetDict>::Call);
  host.Define<HostPdfObjectGetArray>(&Guarded<&ObjectGetArray>::Call);
  host.Define<HostPdfArrayNew>(&Guarded<&ArrayNew>::Call);
  host.Define<HostPdfArrayGetCount>(&Guarded<&ArrayGetCount>::Call);
  host.Define<HostPdfArrayGetElement>(&Guarded<&ArrayGetElement>::Call);
  host.Define<HostPdfArrayGetString>(&Guarded<&ArrayGetString>::Call);
  host.Define<HostPdfArrayAddReference>(&Guarded<&ArrayAddReference>::Call);
  host.Define<HostPdfDictNew>(&Guarded<&DictNew>::Call);
  host.Define<HostPdfDictGetElement>(&Guarded<&DictGetElement>::Call);
  host.Define<HostPdfDictGetElementValue>(&Guarded<&DictGetElementValue>::Call);
  host.Define<HostPdfDictGetString>(&Guarded<&DictGetString>::Call);
  host.Define<HostPdfDictGetUnicodeText>(&Guarded<&DictGetUnicodeText>::Call);
  host.Define<HostPdfDictGetInteger>(&Guarded<&DictGetInteger>::Call);
  host.Define<HostPdfDictGetBoolean>(&Guarded<&DictGetBoolean>::Call);
  host.Define<HostPdfDictGetDict>(&Guarded<&DictGetDict>::Call);
  host.Define<HostPdfDictGetStream>(&Guarded<&DictGetStream>::Call);
  host.Define<HostPdfDictGetArray>(&Guarded<&DictGetArray>::Call);
  host.Define<HostPdfDictKeyExist>(&Guarded<&DictKeyExist>::Call);
  host.Define<HostPdfDictSetAt>(&Guarded<&DictSetAt>::Call);
  host.Define<HostPdfDictSetAtName>(&Guarded<&DictSetAtName>::Call);
  host.Define<HostPdfDictSetAtString>(&Guarded<&DictSetAtString>::Call);
  host.Define<HostPdfDictSetAtInteger>(&Guarded<&DictSetAtInteger>::Call);
  host.Define<HostPdfDictSetAtReference>(&Guarded<&DictSetAtReference>::Call);
  host.Define<HostPdfDictSetAtReferenceTo>(&Guarded<&DictSetAtReferenceTo>::Call);
  host.Define<HostPdfDictSetAtRect>(&Guarded<&DictSetAtRect>::Call);
  host.Define<HostPdfDictSetAtBoolean>(&Guarded<&DictSetAtBoolean>::Call);
  host.Define<HostPdfDictRemoveAt>(&Guarded<&DictRemoveAt>::Call);
  host.Define<HostPdfDictSetAtArray>(&Guarded<&DictSetAtArray>::Call);
  host.Define<HostPdfStreamGetRawSize>(&Guarded<&StreamGetRawSize>::Call);
  host.Define<HostPdfStreamAccNew>(&Guarded<&StreamAccNew>::Call);
  host.Define<HostPdfStreamAccDestroy>(&Guarded<&StreamAccDestroy>::Call);
  host.Define<HostPdfStreamAccLoadAllData>(&Guarded<&StreamAccLoadAllData>::Call);
  host.Define<HostPdfStreamAccGetData>(&Guarded<&StreamAccGetData>::Call);
  host.Define<HostPdfStreamAccGetSize>(&Guarded<&StreamAccGetSize>::Call);
  host.Define<HostPdfWriterSetCryptHandler>(&Guarded<&WriterSetCryptHandler>::Call);
  host.Define<HostPdfWriterReleaseCryptHandler>(&Guarded<&WriterReleaseCryptHandler>::Call);
  host.Define<HostPdfWriterResetSecurity>(&Guarded<&WriterResetSecurity>::Call);
  host.Define<HostPdfWriterSetTempStreamProvider>(&Guarded<&WriterSetTempStreamProvider>::Call);
  host.Define<HostPdfWriterSetCopyStreamProvider>(&Guarded<&WriterSetCopyStreamProvider>::Call);
}

}  // namespace qhost::pdf

namespace qhost {
// Gives code in the outer namespace one function to call, without needing the pdf namespace.
void DefinePdfEntries(Host& host) { pdf::DefineEntries(host); }
}  // namespace qhost

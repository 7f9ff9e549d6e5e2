// Files and readers for the cover tests: small PDFs written by hand, the
// entries a cover carries as read back with qpdf, and the objects drawn on
// a page.
#pragma once

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "HandWrittenPdf.h"
#include "StateDir.h"

namespace wrappertest {

// Turns /tmp/a.pdf into Z:\tmp\a.pdf. Each byte becomes one UTF-16 unit without UTF-8 decoding,
// and the step through unsigned char keeps a byte above 0x7F from being sign-extended.
inline std::u16string WinPath(const std::string& native) {
  std::u16string path = u"Z:";
  for (char c : native) path.push_back(c == '/' ? u'\\' : static_cast<char16_t>(static_cast<unsigned char>(c)));
  return path;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
inline std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Earlier content is dropped, and the stream closes on return, so a read straight afterwards sees
// the new bytes.
inline void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A PDF of `pages` pages with the box [left bottom left+width bottom+height],
// its Info dictionary holding `info` (text values), `marker` in its content.
inline std::string MakePdf(double width, double height, const std::map<std::string, std::string>& info = {},
                           int pages = 1, const std::string& marker = "payload", double left = 0,
                           double bottom = 0) {
  // The push order fixes the object numbers that the references use: 1 is the catalog, 2 the page
  // tree, 3 the Info dictionary, then a page and its content in turn. Two pages give kids 4 and 6
  // with contents 5 and 7. An object added before the pages would shift all of these.
  std::vector<std::string> objects;
  std::string kids;
  for (int i = 0; i < pages; ++i) kids += std::to_string(4 + 2 * i) + " 0 R ";
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
  std::string infoDict = "<< ";
  // Keys and values go in unescaped, so a value must not hold a backslash or an unbalanced
  // parenthesis.
  for (const auto& [key, value] : info) infoDict += "/" + key + " (" + value + ") ";
  objects.push_back(infoDict + ">>");
  char box[128];
  std::snprintf(box, sizeof box, "[%g %g %g %g]", left, bottom, left + width, bottom + height);
  for (int i = 0; i < pages; ++i) {
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox " + std::string(box) + " /Contents " +
                      std::to_string(5 + 2 * i) + " 0 R /Resources << >> >>");
    // The marker sits in a PDF comment, so it changes the file's bytes but not the drawing. It
    // must not contain a line break, which would end the comment and turn the rest into operators.
    const std::string content = "% " + marker + "\n0 0 1 rg 10 10 50 50 re f\n";
    objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream");
  }
  return qtest::PdfFromObjects(objects, "/Info 3 0 R");
}

// qpdf's check of a whole file: 0 when it finds nothing wrong.
inline std::string TextOf(QPDFObjectHandle h) {
  // qpdf returns names with their slash, which is dropped here so that tests compare plain words.
  // A missing key arrives as a null object and falls through to the empty string.
  if (h.isName()) return h.getName().substr(1);
  if (h.isString()) return h.getUTF8Value();
  return {};
}

// What a cover file says about itself.
struct CoverEntries {
  // To be checked before the other fields, which may be partly filled when reading stopped
  // halfway.
  bool parsed = false;
  // Classic form: the trailer's "Wrapper".
  bool classic = false;
  std::string type;
  // Stays -1 when the entry is missing or not an integer, as does the offset below.
  long long version = -1;
  long long wrapperOffset = -1;
  std::string application;
  std::string url;
  std::string description;
  // Embedded-payload form: the encrypted payload's filespec dictionary.
  bool embedded = false;
  std::string cryptFilter;
  std::string cryptFilterVersion;
  std::string fileName;
  std::string fileDescription;
  // The cover's first page.
  int pageCount = 0;
  std::vector<double> mediaBox;
  // One item for each annotation with an action dictionary, in page order; an action without a URI
  // adds an empty string.
  std::vector<std::string> linkUris;
  std::string title;
};

inline CoverEntries ReadCover(const std::string& path) {
  CoverEntries e;
  try {
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    pdf.processFile(path.c_str());
    e.parsed = true;
    QPDFObjectHandle wrapper = pdf.getTrailer().getKey("/Wrapper");
    if (wrapper.isDictionary()) {
      e.classic = true;
      e.type = TextOf(wrapper.getKey("/Type"));
      if (wrapper.getKey("/Version").isInteger()) e.version = wrapper.getKey("/Version").getIntValue();
      if (wrapper.getKey("/WrapperOffset").isInteger())
        e.wrapperOffset = wrapper.getKey("/WrapperOffset").getIntValue();
      e.application = TextOf(wrapper.getKey("/Application"));
      e.url = TextOf(wrapper.getKey("/URL"));
      e.description = TextOf(wrapper.getKey("/Description"));
    }
    // The filespec is found by its relationship name and not by a path from the catalog, so the
    // test does not depend on where the cover refers to it. If several match, the last one visited
    // fills the fields.
    for (QPDFObjectHandle object : pdf.getAllObjects()) {
      if (!object.isDictionary()) continue;
      QPDFObjectHandle relation = object.getKey("/AFRelationship");
      if (!relation.isName() || relation.getName() != "/EncryptedPayload") continue;
      e.embedded = true;
      QPDFObjectHandle ep = object.getKey("/EP");
      e.cryptFilter = TextOf(ep.getKey("/Subtype"));
      e.cryptFilterVersion = TextOf(ep.getKey("/Version"));
      e.fileName = TextOf(object.getKey("/UF"));
      e.fileDescription = TextOf(object.getKey("/Desc"));
    }
    QPDFObjectHandle info = pdf.getTrailer().getKey("/Info");
    if (info.isDictionary()) e.title = TextOf(info.getKey("/Title"));
    std::vector<QPDFPageObjectHelper> pages = QPDFPageDocumentHelper(pdf).getAllPages();
    e.pageCount = static_cast<int>(pages.size());
    if (!pages.empty()) {
      // Looks through the parent page nodes too, since a page may inherit its MediaBox.
      QPDFObjectHandle box = pages[0].getAttribute("/MediaBox", false);
      for (int i = 0; box.isArray() && i < box.getArrayNItems(); ++i)
        e.mediaBox.push_back(box.getArrayItem(i).getNumericValue());
      QPDFObjectHandle annots = pages[0].getObjectHandle().getKey("/Annots");
      for (int i = 0; annots.isArray() && i < annots.getArrayNItems(); ++i) {
        QPDFObjectHandle action = annots.getArrayItem(i).getKey("/A");
        if (action.isDictionary()) e.linkUris.push_back(TextOf(action.getKey("/URI")));
      }
    }
  } catch (std::exception&) {
    // An exception at any point marks the whole file as not parsed, even if qpdf had opened it.
    e.parsed = false;
  }
  return e;
}

// Searches raw bytes, zero bytes included, so text inside a compressed stream is not found.
inline bool Contains(const std::string& bytes, const std::string& needle) {
  return bytes.find(needle) != std::string::npos;
}

// The files a folder holds, by name.
inline std::vector<std::string> FilesIn(const std::string& folder) {
  // The order is whatever the file system gives; callers that compare lists have to sort.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  return names;
}

}  // namespace wrappertest

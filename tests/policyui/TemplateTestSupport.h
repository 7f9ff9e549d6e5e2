// Custom template texts and files for the template tests: XrML written by
// hand in the form the RMS client serialises templates, with every part
// replaceable so a case can drop or spoil one.
#pragma once

#include <filesystem>
#include <string>

#include "shell/Helpers.h"
#include "shell/HostHft.h"
#include "win32/files.h"
#include "win32/paths.h"
#include "win32/text.h"

namespace templatetest {

inline std::string Email(const std::string& address) {
  return "<PRINCIPAL><OBJECT><ID type=\"Email\">" + address + "</ID><NAME>" + address +
         "</NAME></OBJECT></PRINCIPAL>";
}
inline std::string Internal(const std::string& id) {
  return "<PRINCIPAL><OBJECT><ID type=\"Internal\">" + id + "</ID></OBJECT></PRINCIPAL>";
}
// A right element: `tag` is the element, or "RIGHT" with `name`.
inline std::string Right(const std::string& tag, const std::string& principals, const std::string& times = "",
                         const std::string& nameAttribute = "") {
  const std::string open = nameAttribute.empty() ? tag : tag + " " + nameAttribute;
  return "<" + open + "><CONDITIONLIST><ACCESS>" + principals + "</ACCESS>" + times + "</CONDITIONLIST></" + tag +
         ">";
}
inline std::string Range(const std::string& from, const std::string& until) {
  return "<RANGETIME><FROM>" + from + "</FROM><UNTIL>" + until + "</UNTIL></RANGETIME>";
}
inline std::string Names(const std::string& names) {
  return "<DESCRIPTOR><OBJECT><ID type=\"MS-GUID\">{5A1E0001-0000-4000-8000-000000000001}</ID><NAME>" + names +
         "</NAME></OBJECT></DESCRIPTOR>";
}

struct XrmlText {
  std::string type = "Microsoft Rights Template";
  std::string issued = "<ISSUEDTIME>2026-12-27T17:20:05.1234567Z</ISSUEDTIME>";
  std::string descriptor = Names("LCID 1033:NAME Confidential:DESCRIPTION Staff only;");
  std::string points;
  bool work = true;
  std::string preconditions;  // the content of PRECONDITIONLIST > TIME
  std::string rights = Right("VIEW", Email("alice@example.com"));
  std::string appData;

  std::string Text() const {
    std::string text = "<XrML version=\"1.2\"><BODY type=\"" + type + "\" version=\"3.0\">" + issued + descriptor +
                       "<ISSUER><OBJECT type=\"Group-Identity\"><NAME>Example</NAME></OBJECT></ISSUER>" + points;
    if (work) {
      text += "<WORK><OBJECT type=\"content\"><ID type=\"MS-GUID\"></ID></OBJECT>";
      if (!preconditions.empty()) text += "<PRECONDITIONLIST><TIME>" + preconditions + "</TIME></PRECONDITIONLIST>";
      text += "<RIGHTSGROUP name=\"Main-Rights\"><RIGHTSLIST>" + rights + "</RIGHTSLIST></RIGHTSGROUP></WORK>";
    }
    return text + appData + "</BODY></XrML>";
  }
  std::u16string Wide() const { return qw::Utf8ToWide(Text()); }
};

// A template named `name` for LCID 1033.
inline XrmlText Named(const std::string& name, const std::string& type = "Microsoft Rights Template") {
  XrmlText t;
  t.type = type;
  t.descriptor = Names("LCID 1033:NAME " + name + ":DESCRIPTION about " + name + ";");
  return t;
}

// Writes the text as the template files are kept: UTF-16LE, with or without
// the byte-order mark.
inline bool WriteTemplateFile(const std::u16string& path, const std::u16string& text, bool withBom = true) {
  return WriteWholeFile(path.c_str(), CREATE_ALWAYS, text.data(), static_cast<DWORD>(text.size() * sizeof(WCHAR)),
                        withBom ? TRUE : FALSE) == 0;
}

inline std::u16string TemplatesFolder() {
  std::u16string folder;
  GetUnofficialTemplatesFolder(folder);
  return folder;
}

inline std::string Native(const std::u16string& path) {
  std::string native;
  qw::WinPathToNative(path, &native);
  return native;
}

// Empties the unofficial-templates folder, subfolders included.
inline void ClearTemplatesFolder() {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(Native(TemplatesFolder()), error)) {
    std::filesystem::remove_all(entry.path(), error);
  }
}

inline std::u16string TextOf(WStr text) {
  const WCHAR* buffer = text ? HostWideStringGetBuffer(text) : nullptr;
  return buffer ? buffer : u"";
}

}  // namespace templatetest

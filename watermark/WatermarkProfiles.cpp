/*
 * Keeps watermark profiles as XML files in one folder and carries out the actions on them, from
 * creating and loading to import and export. Reading goes through ReadProfile, which turns a
 * file's bytes into text, parses it and fills a WatermarkProfile once the text has proved valid.
 * Saving and exporting write a temporary file and then move it over the target. New and import
 * read the file back from the folder, so the caller gets what is on disk. These two and export
 * show their own messages, while the other functions report by their return value alone.
 */
#include "watermark/WatermarkProfiles.h"

#include <algorithm>

#include "rms/CQSDataProcess.h"
#include "rms/LicenceAppData.h"
#include "shell/Helpers.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "shell/QIPCPlgApp.h"
#include "win32/files.h"
#include "win32/text.h"
#include "win32/window.h"

namespace {

constexpr UINT kStringNewProfileName = 1047;
constexpr UINT kStringNewProfileFailed = 1048;
constexpr UINT kStringImportFailed = 1052;
constexpr UINT kStringImportInvalid = 1053;
constexpr UINT kStringReplaceQuestion = 1055;
constexpr UINT kStringExportFailed = 1056;
constexpr UINT kStringExported = 1057;
constexpr UINT kIconError = 16;
constexpr UINT kYesNoQuestion = 36;
constexpr UINT kIconInformation = 64;

constexpr char kXmlDeclaration[] = "<?xml version=\"1.0\"?>";
constexpr WCHAR kTempSuffix[] = u".tmp";

// Has to be called straight after the failed call, before a clean-up such as DeleteFileW can
// change the last error. An error of 0 would become S_OK, so a write fault stands in for it and
// the result is a failure in any case.
HRESULT LastErrorResult() {
  const DWORD error = GetLastError();
  return HRESULT_FROM_WIN32(error ? error : ERROR_WRITE_FAULT);
}

std::u16string FileNameOf(const std::u16string& path) {
  const size_t slash = path.find_last_of(u'\\');
  return slash == std::u16string::npos ? path : path.substr(slash + 1);
}
// Keeps the final separator, so a file name can be appended directly: "C:\a\b.xml" gives "C:\a\".
// A path without a separator gives an empty folder.
std::u16string FolderOf(const std::u16string& path) {
  const size_t slash = path.find_last_of(u'\\');
  return slash == std::u16string::npos ? std::u16string() : path.substr(0, slash + 1);
}
// The name without its ".xml" (any letter case).
std::u16string WithoutProfileExtension(const std::u16string& fileName) {
  const size_t n = std::char_traits<char16_t>::length(kProfileExtension);
  // The name must be longer than the extension, so "Draft.XML" becomes "Draft" but a file called
  // just ".xml" keeps its name instead of ending up with none.
  if (fileName.size() > n && qw::EqualsNoCase(fileName.substr(fileName.size() - n), kProfileExtension)) {
    return fileName.substr(0, fileName.size() - n);
  }
  return fileName;
}
std::u16string InFolder(const std::u16string& folder, const std::u16string& name) {
  if (!folder.empty() && folder.back() == u'\\') return folder + name;
  return folder + u"\\" + name;
}

// Message boxes of the manager: owned by it, its title as caption.
int32_t ShowManagerMessage(HWND owner, UINT flags, const std::u16string& text) {
  // A title longer than 255 characters is cut to fit. Without an owner or a title the message box
  // gets a null caption.
  WCHAR caption[256] = {};
  if (owner) GetWindowTextW(owner, caption, 256);
  return ShowPluginMessageBox(text.c_str(), caption[0] ? caption : nullptr, flags, owner);
}
std::u16string Format(UINT id, const WCHAR* text) {
  CHostWideString format;
  LoadResString(id, format);
  return qw::FormatWide(format.Text() ? format.Text() : u"", text ? text : u"");
}
std::u16string FormatCode(UINT id, HRESULT code) {
  CHostWideString format;
  LoadResString(id, format);
  return qw::FormatWide(format.Text() ? format.Text() : u"", static_cast<uint32_t>(code));
}

// Writes the bytes beside the target and moves them over it only once they
// are complete, so a failed write leaves the target as it was.
HRESULT WriteReplacing(const std::u16string& path, const void* data, DWORD size, BOOL withBom) {
  // The temporary file lies in the target's own folder, so the move stays on one volume and is a
  // rename. CREATE_ALWAYS overwrites a temporary file left by an earlier run.
  const std::u16string temp = path + kTempSuffix;
  const HRESULT written = WriteWholeFile(temp.c_str(), CREATE_ALWAYS, data, size, withBom);
  if (FAILED(written)) {
    DeleteFileW(temp.c_str());
    return written;
  }
  if (!MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    // The error is fetched before the temporary file is deleted, since the deletion may set
    // another one.
    const HRESULT moved = LastErrorResult();
    DeleteFileW(temp.c_str());
    return moved;
  }
  return S_OK;
}
HRESULT CopyReplacing(const std::u16string& from, const std::u16string& to) {
  const std::u16string temp = to + kTempSuffix;
  if (!CopyFileW(from.c_str(), temp.c_str(), FALSE)) {
    const HRESULT copied = LastErrorResult();
    DeleteFileW(temp.c_str());
    return copied;
  }
  if (!MoveFileExW(temp.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    const HRESULT moved = LastErrorResult();
    DeleteFileW(temp.c_str());
    return moved;
  }
  return S_OK;
}

// The profile text of a file's bytes: UTF-16LE after the two bytes of the
// byte-order mark.
std::u16string ProfileText(const BYTE* bytes, DWORD size) {
  // Needs at least 2 bytes, or the subtraction wraps around. A trailing odd byte is dropped: 7
  // bytes give (7 - 2) / 2 = 2 characters. The bytes 41 00 join to 0x0041, low byte first.
  std::u16string text((size - 2) / 2, u'\0');
  for (size_t i = 0; i < text.size(); ++i) {
    text[i] = static_cast<char16_t>(bytes[2 + 2 * i] | (bytes[3 + 2 * i] << 8));
  }
  // The buffer's terminator is not part of the text; nor is a zero the file carries.
  const size_t end = text.find(u'\0');
  if (end != std::u16string::npos) text.resize(end);
  return text;
}

// Reads the file; 0 with its profile, or the read's error (S_FALSE for an
// empty or unusable text).
HRESULT ReadProfile(const std::u16string& path, WatermarkProfile* profile) {
  BYTE* bytes = nullptr;
  DWORD size = 0;
  const HRESULT read = ReadWholeFile(path.c_str(), &bytes, &size);
  if (FAILED(read)) return read;
  const bool usable = bytes && size >= 2;
  const std::u16string text = usable ? ProfileText(bytes, size) : std::u16string();
  // The text is a copy, so the buffer can go before the checks and the early return below has
  // nothing to free.
  delete[] bytes;
  if (!usable) return S_FALSE;
  auto markups = std::make_unique<CQSWatermarkMarkupParse>(text.c_str());
  if (!markups->IsValid()) return S_FALSE;
  // The caller's profile is changed from here on, after the checks, so a refused file leaves it
  // untouched.
  profile->path = path;
  profile->name = WithoutProfileExtension(FileNameOf(path));
  profile->markupNames.clear();
  for (int32_t i = 0; i < markups->GetMarkupCount(); ++i) {
    // GetName answers for the selected markup, so each one is selected in turn; the last markup
    // stays selected afterwards.
    markups->SelectMarkup(i);
    profile->markupNames.push_back(markups->GetName());
  }
  profile->markups = std::move(markups);
  return S_OK;
}

}  // namespace

// Refuses ".." anywhere in the name, even in "a..b", as well as control characters and the
// characters Windows forbids in file names. The colon is among them, so a name can give neither a
// drive nor a stream.
bool IsSafeProfileName(const std::u16string& name) {
  if (name.empty() || name == u"." || name.find(u"..") != std::u16string::npos) return false;
  for (char16_t ch : name) {
    if (ch < 0x20 || ch == 0x7F) return false;
    if (std::u16string_view(u"\\/:*?\"<>|").find(ch) != std::u16string_view::npos) return false;
  }
  // Windows drops a final dot or blank, so the file would carry another name.
  return name.back() != u'.' && name.back() != u' ';
}

HRESULT GetWatermarkFolder(std::u16string* folder) {
  CHostWideString path;
  const HRESULT result = theApp.GetWatermarkFolder(path);
  if (FAILED(result)) return result;
  *folder = path.Text() ? path.Text() : u"";
  return S_OK;
}

// The folder must end with its separator, because none is added here. With "Draft.xml" and
// "Draft(1).xml" present the result is "Draft(2).xml". The name is free only at the moment of the
// test, so callers create the file in a way that fails if it has appeared since.
std::u16string MakeUniqueProfilePath(const std::u16string& name, const std::u16string& folder) {
  std::u16string path = folder + name + kProfileExtension;
  for (int32_t n = 1; FileExists(path.c_str()); ++n) {
    path = folder + name + qw::FormatWide(u"(%d)", n) + kProfileExtension;
  }
  return path;
}

HRESULT CreateEmptyWatermarkProfile(std::u16string* fileName) {
  CHostWideString name;
  LoadResString(kStringNewProfileName, name);
  std::u16string folder;
  const HRESULT result = GetWatermarkFolder(&folder);
  if (FAILED(result)) return result;
  const std::u16string path = MakeUniqueProfilePath(name.Text() ? name.Text() : u"", folder);
  XmlElem root = HostXmlNewElement(kWatermarkRootTag);
  HostXmlSetAttrFloat(root, "version", 1.0f);
  CHostByteString serialized;
  HostXmlSerialize(root, serialized);
  HostXmlRelease(root);
  std::string utf8 = kXmlDeclaration;
  utf8.append(HostByteStringGetCStr(serialized), static_cast<size_t>(HostByteStringGetLength(serialized)));
  // The serialized bytes are read as UTF-8 and widened, because profile files hold UTF-16 text;
  // the TRUE below puts the byte-order mark in front.
  const std::u16string text = qw::Utf8ToWide(utf8);
  const HRESULT written = WriteWholeFile(path.c_str(), CREATE_NEW, text.data(),
                                         static_cast<DWORD>(text.size() * sizeof(char16_t)), TRUE);
  // The name is handed out even when the write failed, so callers have to go by the result.
  if (fileName) *fileName = FileNameOf(path);
  return written;
}

int32_t SaveWatermarkProfile(const WatermarkProfile& profile) {
  // A profile without a markup object or without settings text counts as saved, and its file is
  // not touched.
  if (!profile.markups) return 1;
  const std::u16string text = profile.markups->GetSettingsText();
  if (text.empty()) return 1;
  return WriteReplacing(profile.path, text.data(), static_cast<DWORD>(text.size() * sizeof(char16_t)), TRUE) == S_OK
             ? 1
             : 0;
}

// Appends to the caller's list without clearing it, and adds nothing when the folder cannot be
// had.
void ListProfileFiles(std::vector<std::u16string>* fileNames) {
  std::u16string folder;
  if (FAILED(GetWatermarkFolder(&folder))) return;
  for (const auto& path : ListFilesWithExtension(folder, kProfileExtension)) fileNames->push_back(FileNameOf(path));
}

std::vector<WatermarkProfile> LoadProfileTree() {
  std::vector<WatermarkProfile> profiles;
  std::u16string folder;
  if (FAILED(GetWatermarkFolder(&folder))) return profiles;
  std::vector<std::u16string> names;
  ListProfileFiles(&names);
  for (const auto& name : names) {
    WatermarkProfile profile;
    if (LoadProfile(folder + name, &profile)) profiles.push_back(std::move(profile));
  }
  return profiles;
}

bool LoadProfile(const std::u16string& path, WatermarkProfile* profile) { return ReadProfile(path, profile) == S_OK; }

int32_t RenameProfile(WatermarkProfile* profile, const WCHAR* newName) {
  const std::u16string name = newName ? newName : u"";
  if (!profile || name.find(u'&') != std::u16string::npos || !IsSafeProfileName(name)) return 0;
  const std::u16string path = FolderOf(profile->path) + name + kProfileExtension;
  // With no flags the move does not replace an existing file, so a name already taken makes the
  // rename fail. The profile's path and name change only after the move has succeeded, which keeps
  // them in step with the disk.
  if (!MoveFileExW(profile->path.c_str(), path.c_str(), 0)) return 0;
  profile->path = path;
  profile->name = name;
  return 1;
}

bool DeleteProfile(const WatermarkProfile& profile) { return DeleteFileW(profile.path.c_str()) != FALSE; }

int32_t NewWatermarkProfile(HWND owner, WatermarkProfile* profile) {
  std::u16string fileName;
  const HRESULT created = CreateEmptyWatermarkProfile(&fileName);
  if (FAILED(created)) {
    ShowManagerMessage(owner, kIconError, FormatCode(kStringNewProfileFailed, created));
    return 0;
  }
  std::u16string folder;
  GetWatermarkFolder(&folder);
  const HRESULT read = ReadProfile(folder + fileName, profile);
  // S_FALSE marks an unusable text and is no failure code, so a read fault is shown in its place.
  if (read != S_OK) {
    ShowManagerMessage(owner, kIconError,
                       FormatCode(kStringNewProfileFailed, FAILED(read) ? read : HRESULT_FROM_WIN32(ERROR_READ_FAULT)));
    return 0;
  }
  return 1;
}

int32_t ImportWatermarkProfile(HWND owner, const std::u16string& chosenFile, WatermarkProfile* profile) {
  const std::u16string chosenName = FileNameOf(chosenFile);
  const size_t dot = chosenName.find_last_of(u'.');
  // A file with another extension is ignored without a message, while the refusals further down do
  // show one.
  if (dot == std::u16string::npos || !qw::EqualsNoCase(chosenName.substr(dot + 1), u"xml")) return 0;
  const auto fail = [&](HRESULT code) {
    ShowManagerMessage(owner, kIconError, FormatCode(kStringImportFailed, code));
    return 0;
  };
  // Only the last extension is cut off: "Plan.v2.xml" is imported under the name "Plan.v2".
  const std::u16string name = chosenName.substr(0, dot);
  if (!IsSafeProfileName(name)) return fail(HRESULT_FROM_WIN32(kErrorInvalidName));
  std::u16string folder;
  const HRESULT located = GetWatermarkFolder(&folder);
  if (FAILED(located)) return fail(located);
  const std::u16string target = MakeUniqueProfilePath(name, folder);
  // TRUE makes the copy fail if the target has come into being since its name was chosen, so no
  // existing profile is overwritten.
  if (!CopyFileW(chosenFile.c_str(), target.c_str(), TRUE)) return fail(LastErrorResult());
  const HRESULT read = ReadProfile(target, profile);
  if (read == S_OK) return 1;
  // Nothing of a refused file stays in the folder.
  DeleteFileW(target.c_str());
  if (FAILED(read)) return fail(read);
  ShowManagerMessage(owner, kIconInformation, Format(kStringImportInvalid, nullptr));
  return 0;
}

std::u16string EncodeProfileExport(const std::u16string& name, const std::u16string& settings) {
  CHostWideString value;
  // The size is in bytes and counts the terminating zero: a text of 2 characters gives (2 + 1) * 2
  // = 6.
  CQSDataProcess::EncodeDataW(settings.c_str(), static_cast<uint32_t>((settings.size() + 1) * sizeof(char16_t)),
                              value);
  return std::u16string(u"Name:\r\n") + kDynamicWatermarkPrefix + name + u"\r\nValue:\r\n" +
         (value.Text() ? value.Text() : u"");
}

int32_t ExportWatermarkProfile(HWND owner, const WatermarkProfile& profile, int32_t choice,
                               const std::u16string& folder) {
  const auto fail = [&](HRESULT code) {
    ShowManagerMessage(owner, kIconError, FormatCode(kStringExportFailed, code));
    return 0;
  };
  if (!IsSafeProfileName(profile.name)) return fail(HRESULT_FROM_WIN32(kErrorInvalidName));
  std::u16string content;
  // The encoded export takes the settings from the markup object in memory, whereas the XML export
  // copies the file on disk and so leaves out changes that have not been saved.
  if (choice == 1) {
    content = profile.markups ? profile.markups->GetSettingsText() : std::u16string();
    if (content.empty()) return 0;
    content = EncodeProfileExport(profile.name, content);
  }
  const std::u16string destination =
      InFolder(folder, profile.name + (choice == 1 ? kEncodedExportExtension : kProfileExtension));
  // The question comes before anything is written, so any answer but Yes leaves the existing file
  // alone.
  if (FileExists(destination.c_str()) &&
      ShowManagerMessage(owner, kYesNoQuestion,
                         Format(kStringReplaceQuestion, destination.c_str())) != IDYES) {
    return 0;
  }
  const HRESULT written =
      choice == 1 ? WriteReplacing(destination, content.data(), static_cast<DWORD>(content.size() * sizeof(char16_t)), TRUE)
                  : CopyReplacing(profile.path, destination);
  if (FAILED(written)) return fail(written);
  ShowManagerMessage(owner, kIconInformation, Format(kStringExported, profile.name.c_str()));
  return 1;
}

/*
 * Gathers the plug-in's shared helpers for files, paths, text lists, the registry, system queries
 * and simple window work, wrapping Win32 and host calls behind plain results. Nearly all state is
 * local to a call: small scope classes own the file handles, registry keys and loaded libraries,
 * so early returns release them. The path helpers share one splitter, and the e-mail and token
 * lookups share one pair of list functions, so a change there reaches several callers. The two
 * scroll functions work as a pair: one sets the bar's range in text lines, and the other moves the
 * position and shifts the window by the same line height.
 */
#include "shell/Helpers.h"

#include <algorithm>
#include <filesystem>
#include <new>
#include <string_view>

#include "mfc/afxstate.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "shell/QIPCPlgApp.h"
#include "win32/files.h"
#include "win32/module.h"
#include "win32/paths.h"
#include "win32/registry.h"
#include "win32/scroll.h"
#include "win32/gdi.h"
#include "win32/system.h"
#include "win32/text.h"
#include "win32/window.h"

namespace {

// The HRESULT of the calling thread's last system error, or `fallback` when
// the system recorded none (a failure must never read as success).
HRESULT HResultFromLastError(HRESULT fallback) {
  // Callers clear the last error before the system call, so a code left by some earlier call is
  // not reported as theirs. Error 0 needs the fallback because HRESULT_FROM_WIN32(0) is S_OK.
  const DWORD error = GetLastError();
  return error != ERROR_SUCCESS ? HRESULT_FROM_WIN32(error) : fallback;
}

const HRESULT kReadFault = HRESULT_FROM_WIN32(ERROR_READ_FAULT);
const HRESULT kWriteFault = HRESULT_FROM_WIN32(ERROR_WRITE_FAULT);

// Closes a file handle when it leaves scope.
class FileHandle {
 public:
  explicit FileHandle(HANDLE handle) : handle_(handle) {}
  ~FileHandle() {
    if (valid()) CloseHandle(handle_);
  }
  // A copy would close the same handle twice.
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  // CreateFileW reports failure with INVALID_HANDLE_VALUE, while other calls use null, so both
  // count as no handle.
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

// Closes a registry key when it leaves scope.
class RegKey {
 public:
  RegKey() = default;
  ~RegKey() {
    if (key_) RegCloseKey(key_);
  }
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;
  // Meant for one open call per object: a second open through this pointer would overwrite the
  // first key, which would then stay open. After a failed open the key is still null and the
  // destructor does nothing.
  HKEY* out() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

// Writes all of `size` bytes; false with the system's error (or
// ERROR_WRITE_FAULT) recorded when it stops short.
bool WriteAll(HANDLE file, const BYTE* data, DWORD size) {
  // WriteFile may accept fewer bytes than asked, so the loop goes on from where it stopped: of 10
  // bytes with 4 written, the next round sends the remaining 6.
  while (size > 0) {
    DWORD written = 0;
    SetLastError(ERROR_SUCCESS);
    if (!WriteFile(file, data, size, &written, nullptr)) return false;
    // A successful call that wrote nothing would loop forever, and a count above `size` would wrap
    // the unsigned subtraction below.
    if (written == 0 || written > size) {
      SetLastError(ERROR_WRITE_FAULT);
      return false;
    }
    data += written;
    size -= written;
  }
  return true;
}

// The pieces of a path as the runtime's path splitter gives them: drive
// ("X:"), directory with its trailing separator, file name, extension with
// its dot.
struct PathParts {
  std::u16string drive;
  std::u16string directory;
  std::u16string name;
  std::u16string extension;
};

// Joining the four pieces in order gives the path back. "C:\v1.2\a.tar.gz" splits into "C:",
// "\v1.2\", "a.tar" and ".gz". A network path has no drive, so its server and share land in the
// directory.
PathParts SplitPathParts(std::u16string_view path) {
  PathParts parts;
  if (path.size() >= 2 && path[1] == u':') {
    parts.drive = path.substr(0, 2);
    path.remove_prefix(2);
  }
  const size_t lastSeparator = path.find_last_of(u"\\/");
  if (lastSeparator != std::u16string_view::npos) {
    parts.directory = path.substr(0, lastSeparator + 1);
    path.remove_prefix(lastSeparator + 1);
  }
  // The directory is already cut off here, so a dot in a folder name is not taken for the start of
  // an extension. A name such as ".cfg" becomes an empty name with the extension ".cfg".
  const size_t dot = path.rfind(u'.');
  if (dot != std::u16string_view::npos) {
    parts.name = path.substr(0, dot);
    parts.extension = path.substr(dot);
  } else {
    parts.name = path;
  }
  return parts;
}

// <parent of the host's application-data folder>\RMS, created when missing;
// false when the host reports no application-data folder.
bool GetRmsDataFolder(std::u16string* folder) {
  CHostWideString appData;
  if (!appData.Get() || !HostAppGetAppDataFolder(appData)) return false;
  // The trailing separators must go before the last one is searched, or the cut would remove just
  // the separator and not the folder. "C:\Data\Host\" becomes "C:\Data\Host", then "C:\Data", then
  // "C:\Data\RMS".
  std::u16string text(qw::TrimRight(appData.Text(), u"/\\"));
  const size_t cut = text.rfind(u'\\');
  // A folder without a parent gives no place for the plug-in's own folder.
  if (cut == std::u16string::npos) return false;
  text.resize(cut);
  text += u"\\RMS";
  // The result is not looked at, since the call also fails when the folder already exists. A true
  // return therefore means that the path could be built.
  CreateDirectoryW(text.c_str(), nullptr);
  *folder = std::move(text);
  return true;
}

bool IsBlank(WCHAR c) { return qw::IsWhiteSpace(c); }

// The list without its trailing blanks and ";" characters, followed by one ";".
std::u16string TerminatedList(std::u16string_view list) {
  // "a; b ;; " becomes "a; b;", keeping blanks and empty entries in the middle. An empty list
  // becomes ";", which TerminatedEntries reads as one empty entry.
  size_t end = list.size();
  while (end > 0 && (list[end - 1] == u';' || IsBlank(list[end - 1]))) --end;
  std::u16string text(list.substr(0, end));
  text += u';';
  return text;
}

// The texts between successive ";" of a terminated list.
std::vector<std::u16string_view> TerminatedEntries(std::u16string_view text) {
  // The views point into the caller's text, which must outlive them. "a;;b;" gives "a", an empty
  // entry and "b"; text after the last ";" is not returned.
  std::vector<std::u16string_view> entries;
  size_t start = 0;
  for (size_t pos = text.find(u';'); pos != std::u16string_view::npos; pos = text.find(u';', start)) {
    entries.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
  return entries;
}

// Lower case only: IsValidEmailAddress lowers its text before it asks.
bool IsAsciiLetter(WCHAR c) { return c >= u'a' && c <= u'z'; }
bool IsAsciiDigit(WCHAR c) { return c >= u'0' && c <= u'9'; }

// A count of bytes, not characters: the buffer in ReadRegistryString holds 130 two-byte
// characters.
constexpr DWORD kRegistryTextBytes = 260;
constexpr DWORD kSubKeyNameChars = 256;

// Localized language ids (the host's numbering) whose decimal separator is a comma.
constexpr int32_t kDecimalCommaLanguages[] = {49009, 49010, 49013, 49014, 49016, 49018, 49022,
                                              49023, 49024, 49025, 49027, 49030, 49039};

// `length` is the result of the formatting call that filled the buffer; zero means that it failed,
// and then `out` keeps its old text.
BOOL SetFormatted(WStr out, const std::vector<WCHAR>& buffer, int length) {
  if (length <= 0) return FALSE;
  HostWideStringSetText(out, buffer.data());
  return TRUE;
}

}  // namespace

// The extension is compared as a plain suffix without regard to case, so the caller passes its dot
// too. The search runs on the native form of the folder, but the results carry the folder as it
// was given. A folder that can't be opened gives an empty list.
std::vector<std::u16string> ListFilesWithExtension(const std::u16string& folder, const WCHAR* extension) {
  std::vector<std::u16string> paths;
  const std::u16string wanted = extension ? extension : u"";
  std::string native;
  if (!qw::WinPathToNative(folder, &native)) return paths;
  std::error_code error;
  std::filesystem::directory_iterator it(native, error);
  if (error) return paths;
  std::vector<std::u16string> names;
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) break;
    // An entry whose type can't be read is skipped; the next increment resets `error`, so one such
    // entry doesn't end the listing.
    if (!it->is_regular_file(error)) continue;
    const std::u16string name = qw::Utf8ToWide(it->path().filename().string());
    // The name must be longer than the suffix, which leaves out a file called just ".pdf" and
    // keeps the substring start from wrapping below zero.
    if (name.size() > wanted.size() && qw::EqualsNoCase(name.substr(name.size() - wanted.size()), wanted)) {
      names.push_back(name);
    }
  }
  // Directory iteration has no defined order, so sorting makes the result repeatable.
  std::sort(names.begin(), names.end());
  std::u16string prefix = folder;
  if (!prefix.empty() && prefix.back() != u'\\') prefix += u'\\';
  for (const auto& name : names) paths.push_back(prefix + name);
  return paths;
}

// ---- Files and paths

HRESULT ReadWholeFile(const WCHAR* path, BYTE** buffer, DWORD* size) {
  // On success the caller owns the array and frees it with delete[]; on failure neither output is
  // written. The two zero bytes behind the data let it be read as narrow or UTF-16 text, and
  // `size` does not count them.
  if (!path || !buffer || !size) return E_INVALIDARG;
  SetLastError(ERROR_SUCCESS);
  FileHandle file(CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return HResultFromLastError(E_FAIL);

  LARGE_INTEGER length{};
  SetLastError(ERROR_SUCCESS);
  if (!GetFileSizeEx(file.get(), &length)) return HResultFromLastError(kReadFault);
  // The array holds the size plus two terminating bytes in a 32-bit count.
  if (length.QuadPart < 0 || length.QuadPart > 0xFFFFFFFDLL) return HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE);
  // The check above makes this cast lossless: the largest accepted size, 0xFFFFFFFD, plus 2 is
  // 0xFFFFFFFF.
  const DWORD total = static_cast<DWORD>(length.QuadPart);

  BYTE* data = new (std::nothrow) BYTE[static_cast<size_t>(total) + 2];
  if (!data) return E_OUTOFMEMORY;
  data[total] = 0;
  data[total + 1] = 0;

  DWORD done = 0;
  // One ReadFile call may return less than asked. A successful read of zero bytes means that the
  // file ended before the size measured above, and is reported as a read fault.
  while (done < total) {
    DWORD got = 0;
    SetLastError(ERROR_SUCCESS);
    const BOOL ok = ReadFile(file.get(), data + done, total - done, &got, nullptr);
    if (!ok || got == 0 || got > total - done) {
      // A file that ends early or fails midway is not handed back as whole.
      const HRESULT hr = ok ? kReadFault : HResultFromLastError(kReadFault);
      delete[] data;
      return hr;
    }
    done += got;
  }
  *buffer = data;
  *size = total;
  return S_OK;
}

// CREATE_NEW fails when the file exists, while CREATE_ALWAYS empties it; other dispositions are
// refused, so old content can't remain behind shorter new data. A failed write leaves the file in
// place with whatever was written.
HRESULT WriteWholeFile(const WCHAR* path, DWORD disposition, const void* data, DWORD size,
                       BOOL withBom) {
  if (!path || (size > 0 && !data)) return E_INVALIDARG;
  if (disposition != CREATE_NEW && disposition != CREATE_ALWAYS) return E_INVALIDARG;
  SetLastError(ERROR_SUCCESS);
  FileHandle file(CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, disposition,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return HResultFromLastError(E_FAIL);

  // The UTF-16 little-endian byte order mark. With it and a `size` of 0 the file holds just these
  // two bytes.
  static const BYTE kBom[2] = {0xFF, 0xFE};
  if (withBom && !WriteAll(file.get(), kBom, sizeof kBom)) return HResultFromLastError(kWriteFault);
  if (size > 0 && !WriteAll(file.get(), static_cast<const BYTE*>(data), size)) {
    return HResultFromLastError(kWriteFault);
  }
  return S_OK;
}

// With a unique number of 0, GetTempFileNameW also creates the file, empty, and it is the caller's
// to delete. Writing to it through WriteWholeFile needs CREATE_ALWAYS, as CREATE_NEW would find it
// existing. An empty string means failure.
std::u16string MakeTempFileName() {
  WCHAR folder[MAX_PATH + 1] = {};
  const DWORD length = GetTempPathW(MAX_PATH + 1, folder);
  // A result above MAX_PATH is the size that would have been needed, not the length of a path that
  // was stored.
  if (length == 0 || length > MAX_PATH) return {};
  WCHAR file[MAX_PATH] = {};
  if (GetTempFileNameW(folder, u"qlt", 0, file) == 0) return {};
  return file;
}

// Folders count as well, because just the attributes are queried. A path whose attributes can't be
// read counts as absent.
BOOL FileExists(const WCHAR* path) {
  if (!path) return FALSE;
  return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
}

// A free path comes back unchanged, with its own extension. If "C:\a\r.docx" is taken, the
// candidates are "C:\a\r(1).pdf", then "C:\a\r(2).pdf", and so on. The base comes from the
// original path, so the numbers don't pile up as "(1)(2)". Nothing is created here.
BOOL CQIPCPlgApp::MakeUniquePdfPath(const WCHAR* path, WStr outPath) {
  if (!path || !*path || !outPath) return FALSE;
  const PathParts parts = SplitPathParts(path);
  const std::u16string base = parts.drive + parts.directory + parts.name;
  std::u16string result = path;
  for (int n = 1; FileExists(result.c_str()); ++n) {
    result = base + qw::FormatWide(u"(%d).pdf", n);
  }
  HostWideStringSetText(outPath, result.c_str());
  return TRUE;
}

std::u16string GetFileVersionString(const WCHAR* path) {
  static const std::u16string kNone = u"0.0.0.0";
  if (!path || !*path) return kNone;
  DWORD handle = 0;
  const DWORD blockSize = GetFileVersionInfoSizeW(path, &handle);
  if (blockSize == 0) return kNone;
  std::vector<BYTE> block(blockSize);
  if (!GetFileVersionInfoW(path, handle, blockSize, block.data())) return kNone;
  void* value = nullptr;
  UINT valueLength = 0;
  // "\" asks for the fixed version record. The returned pointer leads into `block`, which must
  // stay alive while `info` is used.
  if (!VerQueryValueW(block.data(), u"\\", &value, &valueLength) || !value ||
      valueLength < sizeof(VS_FIXEDFILEINFO)) {
    return kNone;
  }
  const auto* info = static_cast<const VS_FIXEDFILEINFO*>(value);
  return qw::FormatWide(u"%d.%d.%d.%d", static_cast<int>(info->dwFileVersionMS >> 16),
                        static_cast<int>(info->dwFileVersionMS & 0xFFFF),
                        static_cast<int>(info->dwFileVersionLS >> 16),
                        static_cast<int>(info->dwFileVersionLS & 0xFFFF));
}

void GetFileNameFromPath(const WCHAR* path, WStr name) {
  if (!path || !name) return;
  const PathParts parts = SplitPathParts(path);
  HostWideStringSetText(name, (parts.name + parts.extension).c_str());
}

// Outputs passed as null are skipped. "C:\a\b.pdf" gives root "C:\", folder "C:\a\", name "b" and
// extension "pdf" without its dot. Without a drive, or with a null path, the root is a lone "\".
void SplitPath(const WCHAR* path, std::u16string* root, std::u16string* folder,
               std::u16string* name, std::u16string* extension) {
  const PathParts parts = SplitPathParts(path ? std::u16string_view(path) : std::u16string_view());
  if (root) *root = parts.drive + u"\\";
  if (folder) *folder = parts.drive + parts.directory;
  if (name) *name = parts.name;
  if (extension) *extension = parts.extension.empty() ? std::u16string() : parts.extension.substr(1);
}

// Creates the folder but not the XML file, so the returned path may name a file that doesn't exist
// yet. Empty when there is no data folder.
std::u16string GetRMSSettingXmlPath() {
  std::u16string folder;
  if (!GetRmsDataFolder(&folder)) return {};
  folder += u"\\Configuration";
  CreateDirectoryW(folder.c_str(), nullptr);
  return folder + u"\\RMSSetting.xml";
}

// `folder` changes only on success.
BOOL GetUnofficialTemplatesFolder(std::u16string& folder) {
  std::u16string text;
  if (!GetRmsDataFolder(&text)) return FALSE;
  text += u"\\UnofficialTemplates";
  CreateDirectoryW(text.c_str(), nullptr);
  folder = std::move(text);
  return TRUE;
}

// ---- Texts

BOOL IsValidEmailAddress(const WCHAR* address) {
  if (!address) return FALSE;
  // Lowering first lets the letter tests below cover one case only.
  const std::u16string text = qw::ToLower(address);

  // Exactly one "@" is accepted, and it may not come first.
  const size_t at = text.find(u'@');
  if (at == std::u16string::npos || at == 0 || text.find(u'@', at + 1) != std::u16string::npos) {
    return FALSE;
  }
  static constexpr std::u16string_view kLocalForbidden = u"\"(),:;<>[]";
  for (size_t i = 0; i < at; ++i) {
    if (kLocalForbidden.find(text[i]) != std::u16string_view::npos) return FALSE;
  }

  const size_t firstDot = text.find(u'.', at);
  if (firstDot == std::u16string::npos || firstDot < at + 2 || firstDot == text.size() - 1) {
    return FALSE;
  }
  const WCHAR first = text[at + 1];
  if (!IsAsciiLetter(first) && !IsAsciiDigit(first) && first != u'_') return FALSE;

  const size_t lastDot = text.rfind(u'.');
  for (size_t i = firstDot + 1; i < lastDot; ++i) {
    const WCHAR c = text[i];
    if (!IsAsciiLetter(c) && !IsAsciiDigit(c) && c != u'-' && c != u'.' && c != u'_') return FALSE;
  }
  if (text.back() == u'.') return FALSE;
  for (size_t i = lastDot + 1; i < text.size(); ++i) {
    if (!IsAsciiLetter(text[i])) return FALSE;
  }
  return TRUE;
}

BOOL FindInvalidEmailAddress(const WCHAR* list, std::u16string& invalidEntry) {
  if (!list || !*list) return TRUE;
  const std::u16string text = TerminatedList(list);
  for (const std::u16string_view entry : TerminatedEntries(text)) {
    const std::u16string trimmed(qw::Trim(entry));
    if (!IsValidEmailAddress(trimmed.c_str())) {
      invalidEntry = trimmed;
      return FALSE;
    }
  }
  return TRUE;
}

// The index starts at 0 and counts empty entries, and tokens keep their blanks: in "a; b;;c",
// index 1 is " b" and index 2 is empty but still TRUE. `token` is untouched on FALSE.
BOOL GetSemicolonToken(const WCHAR* list, int index, std::u16string& token) {
  if (!list || !*list || index < 0) return FALSE;
  const std::u16string text = TerminatedList(list);
  const std::vector<std::u16string_view> entries = TerminatedEntries(text);
  if (static_cast<size_t>(index) >= entries.size()) return FALSE;
  token = entries[static_cast<size_t>(index)];
  return TRUE;
}

// Unlike GetSemicolonToken it trims entries and drops empty ones, so positions may differ between
// the two: " a ;; b" gives "a" and "b". Results are added behind what the vector already holds.
void SplitSemicolonList(const WCHAR* list, std::vector<std::u16string>& entries) {
  if (!list) return;
  const std::u16string_view text(list);
  size_t start = 0;
  // The last entry sets `end` to the text size, so `start` becomes one more than the size and ends
  // the loop.
  while (start <= text.size()) {
    size_t end = text.find(u';', start);
    if (end == std::u16string_view::npos) end = text.size();
    const std::u16string_view entry = qw::Trim(text.substr(start, end - start));
    if (!entry.empty()) entries.emplace_back(entry);
    start = end + 1;
  }
}

// On TRUE the caller frees the buffer with delete[]; on FALSE a non-null `buffer` receives null.
// The length -1 makes both conversion calls count the terminator, so an empty text needs one byte.
BOOL WideToAnsiBuffer(char** buffer, const WCHAR* text) {
  if (!buffer) return FALSE;
  *buffer = nullptr;
  if (!text) return FALSE;
  const int needed = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return FALSE;
  char* copy = new (std::nothrow) char[static_cast<size_t>(needed)];
  if (!copy) return FALSE;
  if (WideCharToMultiByte(CP_ACP, 0, text, -1, copy, needed, nullptr, nullptr) <= 0) {
    delete[] copy;
    return FALSE;
  }
  copy[needed - 1] = '\0';
  *buffer = copy;
  return TRUE;
}

BOOL UiLanguageUsesDecimalComma() {
  const int32_t language = HostLangGetUILanguage();
  return std::find(std::begin(kDecimalCommaLanguages), std::end(kDecimalCommaLanguages), language) !=
         std::end(kDecimalCommaLanguages);
}

// Points and commas are all replaced, so the text should be a number without grouping marks. Under
// a comma language "12.5" becomes "12,5"; with `forcePoint` "12,5" becomes "12.5" whatever the
// language.
void LocalizeDecimalSeparator(std::u16string& text, BOOL forcePoint) {
  const WCHAR separator = (!forcePoint && UiLanguageUsesDecimalComma()) ? u',' : u'.';
  for (WCHAR& c : text) {
    if (c == u'.' || c == u',') c = separator;
  }
}

// ---- Registry

std::u16string ReadRegistryString(HKEY root, const WCHAR* keyPath, const WCHAR* valueName) {
  // An empty result stands for a missing key, a missing value or a value larger than the fixed
  // buffer, which the query refuses rather than cuts.
  RegKey key;
  if (RegOpenKeyExW(root, keyPath, 0, KEY_QUERY_VALUE, key.out()) != ERROR_SUCCESS) return {};
  WCHAR buffer[kRegistryTextBytes / sizeof(WCHAR)] = {};
  DWORD size = kRegistryTextBytes;
  DWORD type = REG_NONE;
  if (RegQueryValueExW(key.get(), valueName, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) !=
      ERROR_SUCCESS) {
    return {};
  }
  // The text ends at its first zero or at the end of the buffer.
  const WCHAR* begin = buffer;
  return std::u16string(begin, std::find(begin, begin + std::size(buffer), u'\0'));
}

// 0 is returned for a missing or unfit value too, so a caller can't tell it from a stored 0.
DWORD ReadRegistryDword(HKEY root, const WCHAR* keyPath, const WCHAR* valueName) {
  RegKey key;
  if (RegOpenKeyExW(root, keyPath, 0, KEY_QUERY_VALUE, key.out()) != ERROR_SUCCESS) return 0;
  DWORD value = 0;
  DWORD size = sizeof value;
  DWORD type = REG_NONE;
  // A value of another type or size is refused, since its bytes would not form a valid number
  // here.
  if (RegQueryValueExW(key.get(), valueName, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) !=
          ERROR_SUCCESS ||
      type != REG_DWORD || size != sizeof value) {
    return 0;
  }
  return value;
}

// `size` goes in as the buffer's capacity and comes back as the byte count. With a null buffer the
// call succeeds and just reports the size needed.
BOOL ReadRegistryBinary(HKEY root, const WCHAR* keyPath, const WCHAR* valueName, DWORD* size,
                        BYTE* buffer) {
  if (!size) return FALSE;
  RegKey key;
  if (RegOpenKeyExW(root, keyPath, 0, KEY_QUERY_VALUE, key.out()) != ERROR_SUCCESS) return FALSE;
  return RegQueryValueExW(key.get(), valueName, nullptr, nullptr, buffer, size) == ERROR_SUCCESS;
}

BOOL WriteRegistryString(HKEY root, const WCHAR* keyPath, const WCHAR* valueName,
                         const WCHAR* text) {
  if (!text) return FALSE;
  RegKey key;
  if (RegCreateKeyExW(root, keyPath, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr,
                      key.out(), nullptr) != ERROR_SUCCESS) {
    return FALSE;
  }
  // The count is in bytes and includes the terminator: "abc" is stored as 8 bytes.
  const DWORD bytes = static_cast<DWORD>((qw::WideLen(text) + 1) * sizeof(WCHAR));
  return RegSetValueExW(key.get(), valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(text), bytes) ==
         ERROR_SUCCESS;
}

// Opens an existing key and doesn't create one, unlike WriteRegistryString, so a missing key gives
// FALSE.
BOOL WriteRegistryValue(HKEY root, const WCHAR* keyPath, const WCHAR* valueName, DWORD type,
                        const BYTE* data, DWORD size) {
  RegKey key;
  if (RegOpenKeyExW(root, keyPath, 0, KEY_ALL_ACCESS, key.out()) != ERROR_SUCCESS) return FALSE;
  return RegSetValueExW(key.get(), valueName, 0, type, data, size) == ERROR_SUCCESS;
}

// Names are added behind those already in the vector; the result counts just the ones added by
// this call.
int EnumRegistrySubKeys(HKEY root, const WCHAR* keyPath, std::vector<std::u16string>& names) {
  RegKey key;
  // Listing needs no more than read access, which every user has.
  if (RegOpenKeyExW(root, keyPath, 0, KEY_READ, key.out()) != ERROR_SUCCESS) return 0;
  int count = 0;
  for (DWORD index = 0;; ++index) {
    WCHAR name[kSubKeyNameChars + 1] = {};
    // The call overwrites `length` with the name's length, so the capacity must be set anew each
    // round or a longer name would no longer fit.
    DWORD length = kSubKeyNameChars + 1;
    const LONG status = RegEnumKeyExW(key.get(), index, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_MORE_DATA) continue;  // a name longer than we keep
    if (status != ERROR_SUCCESS) break;
    names.emplace_back(name, length);
    ++count;
  }
  return count;
}

// ---- System

void GetLocalIPv4Address(std::u16string& address) {
  // `address` keeps its old content when either lookup fails, so the caller should set it
  // beforehand.
  char hostName[260] = {};
  if (qw::GetHostName(hostName, sizeof hostName) != 0) return;
  char dotted[16] = {};
  if (!qw::ResolveIPv4(hostName, dotted, sizeof dotted)) return;
  address = qw::Utf8ToWide(dotted);
}

BOOL IsInternetConnected() {
  try {
    DWORD flags = 0;
    return InternetGetConnectedState(&flags, 0) ? TRUE : FALSE;
  } catch (...) {
    return FALSE;
  }
}

// The zone shift works on FILETIME values, hence the way there and back.
BOOL SystemTimeToLocal(const SYSTEMTIME* universal, SYSTEMTIME* local) {
  if (!universal || !local) return FALSE;
  FILETIME fileTime{};
  FILETIME localFileTime{};
  if (!SystemTimeToFileTime(universal, &fileTime)) return FALSE;
  if (!FileTimeToLocalFileTime(&fileTime, &localFileTime)) return FALSE;
  return FileTimeToSystemTime(&localFileTime, local);
}

BOOL GetLanguageName(LCID locale, WStr name) {
  if (locale == 0 || !name) return FALSE;
  // The first call has no buffer and returns the length needed, terminator included; the second
  // fills the buffer. FormatDate and FormatTime follow the same two steps.
  const int length = GetLocaleInfoW(locale, LOCALE_SLANGUAGE, nullptr, 0);
  if (length <= 0) return FALSE;
  std::vector<WCHAR> buffer(static_cast<size_t>(length) + 1, 0);
  return SetFormatted(name, buffer, GetLocaleInfoW(locale, LOCALE_SLANGUAGE, buffer.data(), length));
}

BOOL FormatDate(const SYSTEMTIME* time, WStr text) {
  if (!time || !text) return FALSE;
  // The locale's standard short date is used, ignoring changes the user made to the format. Both
  // calls must get the same flags, or the measured length might not fit.
  const DWORD flags = LOCALE_NOUSEROVERRIDE | DATE_SHORTDATE;
  const int length = GetDateFormatEx(LOCALE_NAME_USER_DEFAULT, flags, time, nullptr, nullptr, 0, nullptr);
  if (length <= 0) return FALSE;
  std::vector<WCHAR> buffer(static_cast<size_t>(length) + 1, 0);
  return SetFormatted(text, buffer,
                      GetDateFormatEx(LOCALE_NAME_USER_DEFAULT, flags, time, nullptr, buffer.data(), length, nullptr));
}

BOOL FormatTime(const SYSTEMTIME* time, WStr text) {
  if (!time || !text) return FALSE;
  const DWORD flags = LOCALE_NOUSEROVERRIDE;
  const int length = GetTimeFormatEx(LOCALE_NAME_USER_DEFAULT, flags, time, nullptr, nullptr, 0);
  if (length <= 0) return FALSE;
  std::vector<WCHAR> buffer(static_cast<size_t>(length) + 1, 0);
  return SetFormatted(text, buffer,
                      GetTimeFormatEx(LOCALE_NAME_USER_DEFAULT, flags, time, nullptr, buffer.data(), length));
}

BOOL IsSiblingPluginAvailable(const WCHAR* internalName, const WCHAR* fileName) {
  if (!internalName) return FALSE;
  // A result of 0 from HostPluginsIsInstalled counts as available here, so it must not be read as
  // a boolean. It is asked only when the plug-in isn't loaded.
  return HostPluginsIsLoadedW(internalName) || HostPluginsIsInstalled(fileName) == 0;
}

HINSTANCE GetPluginInstanceHandle() {
  // Switches MFC to this module's state until the function returns; otherwise the handle could be
  // that of the host's module.
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  return AfxGetInstanceHandle();
}

HostBitmap LoadPluginImage(UINT resourceId) {
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  return HostBitmapLoadResource(GetPluginInstanceHandle(), static_cast<int32_t>(resourceId));
}

BOOL CenterWindowOver(HWND reference, HWND window) {
  if (!reference || !window) return FALSE;
  RECT ref{};
  RECT own{};
  RECT desktop{};
  GetWindowRect(reference, &ref);
  GetWindowRect(window, &own);
  GetWindowRect(GetDesktopWindow(), &desktop);
  const LONG width = own.right - own.left;
  const LONG height = own.bottom - own.top;
  // Centre of the reference minus half the window: a reference from 100 to 500 and a window 200
  // wide give 500 - 200 - 100 = 200. The maximum keeps the left edge from passing the desktop's
  // left edge; the next line does the same for the top.
  const LONG x = std::max(ref.right - (ref.right - ref.left) / 2 - width / 2, desktop.left);
  const LONG y = std::max(ref.bottom - (ref.bottom - ref.top) / 2 - height / 2, desktop.top);
  SetWindowPos(window, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  return TRUE;
}

void GetDocumentFileName(HostDocument doc, WStr name) {
  if (!name) return;
  // Cleared first, so a null document or a missing path leaves an empty name rather than the old
  // one.
  HostWideStringSetText(name, u"");
  CHostWideString path;
  if (doc) HostDocGetFilePath(doc, path);
  GetFileNameFromPath(path.Text(), name);
}

// ---- Visual styles

namespace {

// A system library loaded through the host for the length of a scope.
class SystemLibrary {
 public:
  // Pointers obtained through Entry are valid only while this object lives, as the destructor
  // releases the library. When loading fails, Entry gives null, so callers test the pointers and
  // not the library.
  explicit SystemLibrary(const WCHAR* name) : module_(HostAppLoadSystemLibrary(name)) {}
  ~SystemLibrary() {
    if (module_) FreeLibrary(module_);
  }
  SystemLibrary(const SystemLibrary&) = delete;
  SystemLibrary& operator=(const SystemLibrary&) = delete;
  template <class Fn>
  Fn Entry(const char* name) const {
    return module_ ? reinterpret_cast<Fn>(GetProcAddress(module_, name)) : nullptr;
  }

 private:
  HMODULE module_;
};

// Passed straight to DllGetVersion, so field order and sizes must stay as they are, and cbSize
// must be set before the call.
struct DllVersionInfo {
  DWORD cbSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformID;
};

}  // namespace

BOOL IsVisualThemeActive() {
  SystemLibrary theme(u"UxTheme.dll");
  const auto isAppThemed = theme.Entry<BOOL (*)()>("IsAppThemed");
  const auto isThemeActive = theme.Entry<BOOL (*)()>("IsThemeActive");
  if (!isAppThemed || !isThemeActive || !isAppThemed() || !isThemeActive()) return FALSE;
  SystemLibrary controls(u"comctl32.dll");
  const auto getVersion = controls.Entry<HRESULT (*)(DllVersionInfo*)>("DllGetVersion");
  DllVersionInfo version{sizeof(DllVersionInfo), 0, 0, 0, 0};
  // Version 6 is the first of the common controls that draws with visual styles, so an active
  // theme alone isn't enough.
  return getVersion && SUCCEEDED(getVersion(&version)) && version.dwMajorVersion >= 6 ? TRUE : FALSE;
}

// Returns 1, which is S_FALSE, when theming is unavailable. SUCCEEDED accepts that value, so a
// caller who needs to know whether the theme was applied must compare with S_OK.
HRESULT ApplyListViewTheme(HWND window, const WCHAR* subAppName, const WCHAR* subIdList) {
  SystemLibrary theme(u"UxTheme.dll");
  const auto open = theme.Entry<void* (*)(HWND, const WCHAR*)>("OpenThemeData");
  const auto close = theme.Entry<HRESULT (*)(void*)>("CloseThemeData");
  const auto set = theme.Entry<HRESULT (*)(HWND, const WCHAR*, const WCHAR*)>("SetWindowTheme");
  if (!open || !close || !set) return 1;
  // Opened just as a probe: null means that no theme data matches the window. The handle isn't
  // used further and is closed at once.
  void* opened = open(window, u"ListView");
  if (!opened) return 1;
  close(opened);
  return set(window, subAppName, subIdList);
}

namespace {

// The height of a text line of the window's font.
int LineHeight(HWND window) {
  HDC dc = GetDC(window);
  // Null means that the window uses the system font; the device context's current font is then
  // measured as it is.
  HGDIOBJ font = reinterpret_cast<HGDIOBJ>(SendMessageW(window, WM_GETFONT, 0, 0));
  HGDIOBJ old = font ? SelectObject(dc, font) : nullptr;
  TEXTMETRICW metrics{};
  GetTextMetricsW(dc, &metrics);
  // The window's font must be out of the device context before the context is released.
  if (old) SelectObject(dc, old);
  ReleaseDC(window, dc);
  // A font without height still counts one pixel per line.
  return std::max<int>(1, metrics.tmHeight + metrics.tmExternalLeading);
}

}  // namespace

// Sizes are converted to lines. A window 1200 high with 20-pixel lines, a work area 1040 high and
// a caption of 23 give nMax 60 and nPage 1017 / 20 = 50. LineHeight is at least 1, so the
// divisions can't fail.
void FitVerticalScrollBar(HWND window) {
  if (!IsWindow(window)) return;
  const int line = LineHeight(window);
  RECT work{};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  RECT rect{};
  GetWindowRect(window, &rect);
  const int height = rect.bottom - rect.top;
  const int workHeight = work.bottom - work.top;
  if (height <= workHeight) {
    ShowScrollBar(window, SB_VERT, FALSE);
    return;
  }
  SCROLLINFO info{};
  info.cbSize = sizeof info;
  info.fMask = SIF_RANGE | SIF_PAGE | SIF_POS | SIF_DISABLENOSCROLL;
  info.nMin = 0;
  info.nMax = height / line;
  info.nPage = static_cast<UINT>(std::max(0, workHeight - GetSystemMetrics(SM_CYCAPTION)) / line);
  info.nPos = 0;
  SetScrollInfo(window, SB_VERT, &info, TRUE);
  ShowScrollBar(window, SB_VERT, TRUE);
}

// Moves by lines in the units FitVerticalScrollBar set; codes not listed in the switch leave the
// bar and window alone.
void ScrollByLines(HWND window, UINT code) {
  SCROLLINFO info{};
  info.cbSize = sizeof info;
  info.fMask = SIF_ALL;
  if (!GetScrollInfo(window, SB_VERT, &info)) return;
  const int page = static_cast<int>(info.nPage);
  int position = info.nPos;
  switch (code) {
    case SB_LINEUP: position -= 1; break;
    case SB_LINEDOWN: position += 1; break;
    case SB_PAGEUP: position -= page; break;
    case SB_PAGEDOWN: position += page; break;
    case SB_THUMBTRACK: position = info.nTrackPos; break;
    case SB_TOP: position = info.nMin; break;
    case SB_BOTTOM: position = info.nMax; break;
    default: return;
  }
  // The last position is the range less one page: 60 - 50 = 10. The inner maximum keeps the upper
  // bound from falling below nMin when a page exceeds the range, which std::clamp does not allow.
  position = std::clamp(position, info.nMin, std::max(info.nMin, info.nMax - page));
  if (position == info.nPos) return;
  const int old = info.nPos;
  // Writes back the position alone, leaving range and page as they were.
  info.fMask = SIF_POS;
  info.nPos = position;
  SetScrollInfo(window, SB_VERT, &info, TRUE);
  // Going down moves the content up: from position 2 to 5 with 20-pixel lines the shift is (2 - 5)
  // * 20 = -60. `old` was saved because info.nPos has been overwritten.
  ScrollWindow(window, 0, (old - position) * LineHeight(window), nullptr, nullptr);
}

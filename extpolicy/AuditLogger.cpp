/*
 * Sends usage records to a log server or, when that is not possible, collects them in an XML tree
 * in memory that is later flushed to a file and sent from there. A record enters through
 * LogAction, which tries the service for a known server and otherwise falls to AddLocalItem;
 * WriteLocalLogFile turns the tree into a new file, and the resend thread reads such files back
 * and puts their items through LogAction again. The logger and that thread share one
 * reference-counted Core, whose tree and paths each have a lock. The thread must be stopped before
 * the last flush, because it can add items to the tree itself.
 */
#include "extpolicy/AuditLogger.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <system_error>

#include "extpolicy/ServiceClient.h"
#include "mfc/afxwin.h"
#include "shell/Helpers.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "shell/QIPCPlgApp.h"
#include "win32/files.h"
#include "win32/paths.h"
#include "win32/registry.h"
#include "win32/sync.h"
#include "win32/system.h"
#include "win32/text.h"
#include "win32/window.h"

namespace {

constexpr char kDeclaration[] = "<?xml version=\"1.0\"?>";
// The longest application-data path that is accepted: 259 characters pass, 260 make
// ReadAppDataVariable fail.
constexpr size_t kAppDataCapacity = 259;

// Building a std::u16string from a null pointer is undefined, so optional texts go through here
// before they are stored in an entry.
const WCHAR* OrEmpty(const WCHAR* text) { return text ? text : u""; }

std::u16string LocalTimeText() {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  char text[64];
  // Zero padding keeps the fields at fixed places, so stamps with four-digit years sort as text in
  // the order of time.
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", static_cast<unsigned>(now.wYear),
                static_cast<unsigned>(now.wMonth), static_cast<unsigned>(now.wDay), static_cast<unsigned>(now.wHour),
                static_cast<unsigned>(now.wMinute), static_cast<unsigned>(now.wSecond));
  return qw::Utf8ToWide(text);
}

// A random GUID in registry form: braces, hyphens, upper-case digits.
std::u16string NewGuidText() {
  std::random_device source;
  uint8_t bytes[16];
  // One draw gives 32 bits, so four draws fill the 16 bytes.
  for (size_t i = 0; i < sizeof bytes; i += 4) {
    const uint32_t value = source();
    std::memcpy(bytes + i, &value, 4);
  }
  // These two lines set the version (4) and variant bits that mark a random GUID. A byte of 0xE7
  // becomes 0x47 at index 6, and 0xA7 at index 8; the other 122 bits stay random.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  static const char kHex[] = "0123456789ABCDEF";
  std::string text = "{";
  for (size_t i = 0; i < sizeof bytes; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the usual groups of 8-4-4-4-12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 0x0F];
  }
  text += '}';
  return qw::Utf8ToWide(text);
}

bool IsDirectory(const std::u16string& path) {
  if (path.empty()) return false;
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Creates one level only, so the parent must exist already. The second look at the path decides,
// not the result of the creation: a directory that another process made in the meantime counts as
// success.
bool EnsureDirectory(const std::u16string& path) {
  if (IsDirectory(path)) return true;
  CreateDirectoryW(path.c_str(), nullptr);
  return IsDirectory(path);
}

// The session's "appdata" variable. The process environment holds it when a
// caller set it (a native absolute path is taken in its Windows form);
// otherwise it is the profile's roaming folder, as a Windows session sets it.
bool ReadAppDataVariable(std::u16string& value) {
  const char* set = std::getenv("APPDATA");
  if (!set) set = std::getenv("appdata");
  if (set) {
    // A variable that is set but empty is a failure; it does not fall back to the roaming folder.
    if (!*set) return false;
    value = set[0] == '/' ? qw::NativePathToWin(set) : qw::Utf8ToWide(set);
  } else {
    value = qw::RoamingAppDataFolder();
  }
  if (value.size() > kAppDataCapacity) return false;
  return !value.empty();
}

// The tree as the file's text: the declaration, then the tree, in UTF-16.
bool LogFileText(XmlElem root, std::u16string& text) {
  CHostByteString utf8;
  HostXmlSerialize(root, utf8);
  std::string whole = kDeclaration;
  const char* body = HostByteStringGetCStr(utf8);
  if (!body) return false;
  whole.append(body, static_cast<size_t>(HostByteStringGetLength(utf8)));
  CHostWideString wide;
  HostWideStringFromUTF8(wide, whole.data(), static_cast<int32_t>(whole.size()));
  const WCHAR* buffer = HostWideStringGetBuffer(wide);
  if (!buffer) return false;
  text.assign(buffer, static_cast<size_t>(HostWideStringGetLength(wide)));
  return true;
}

// The callers take 0 as success. CREATE_NEW refuses a file that exists, as a flush needs;
// CREATE_ALWAYS replaces it, as a rewrite after a resend needs.
HRESULT WriteLogFile(XmlElem root, const WCHAR* path, DWORD disposition) {
  std::u16string text;
  if (!LogFileText(root, text)) return E_FAIL;
  return WriteWholeFile(path, disposition, text.data(), static_cast<DWORD>(text.size() * sizeof(WCHAR)), TRUE);
}

// A missing attribute reads as an empty text, the same as one that was stored empty.
std::u16string AttrText(XmlElem item, const char* name) {
  CHostWideString value;
  if (!HostXmlGetAttr(item, name, value)) return {};
  return OrEmpty(value.Text());
}

bool IsItem(XmlElem element) {
  CHostByteString tag;
  HostXmlGetTagName(element, 0, tag);
  return HostByteStringEqualEx(tag, "Item") != 0;
}

}  // namespace

// What the logger and its resend thread share; the thread holds it until it
// ends, so a thread that outlasts the shutdown wait never reaches freed state.
struct AuditLogger::Core {
  Core() {
    InitializeCriticalSection(&logLock);
    InitializeCriticalSection(&pathLock);
    // Manual reset: testing it must not consume the request.
    stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  // Runs when the last owner lets go, which may be the logger or the resend thread, so nothing
  // here may depend on the logger still existing.
  ~Core() {
    if (log) HostXmlRelease(log);
    if (stopEvent) CloseHandle(stopEvent);
    DeleteCriticalSection(&pathLock);
    DeleteCriticalSection(&logLock);
  }
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // `cancelEvent`: the resend thread's stop event, which ends a send in progress.
  int32_t LogAction(const UsageLogEntry& entry, HANDLE* cancelEvent = nullptr);
  int32_t AddLocalItem(const UsageLogEntry& entry);
  int32_t WriteLocalLogFile();
  BOOL ResolveFolder(std::u16string& folder);
  BOOL ResolveLogFilePath(std::u16string* path);
  BOOL ResendLogFile(const WCHAR* path);
  void Resend();
  // A wait of zero only tests the event. Without an event the answer is no, and the resend then
  // runs through all its files.
  BOOL IsStopRequested() const { return stopEvent && WaitForSingleObject(stopEvent, 0) == WAIT_OBJECT_0; }

  // When both locks are needed, logLock is taken first: WriteLocalLogFile holds it while the path
  // methods take pathLock. Taking them the other way round elsewhere could deadlock.
  CRITICAL_SECTION logLock;
  // Null means that nothing is waiting. AddLocalItem builds the tree on demand and
  // WriteLocalLogFile drops it after a successful write.
  XmlElem log = nullptr;  // under logLock
  CRITICAL_SECTION pathLock;
  // Empty until a folder has been resolved; after that it is reused, so a later change of the
  // policy has no effect on this logger.
  std::u16string folder;  // under pathLock
  std::u16string path;    // under pathLock
  // Nothing resets it, so once a stop has been requested, any further ResendLogFile call keeps its
  // items in the file.
  HANDLE stopEvent = nullptr;
};

// ---- the log policy

BOOL IsEditorHost() {
  CHostByteString name;
  HostAppGetProductName(name);
  return HostByteStringEqualEx(name, kEditorProductName) ? TRUE : FALSE;
}

std::u16string GetAuditPolicyKeyPathFor(BOOL editor) {
  std::u16string key = u"Software\\Policies\\";
  key += editor ? u"Quelt\\Norvik" : u"Quelt\\Vavuzo";
  key += u"\\RMS";
  key += u"\\AuditLog";
  return key;
}

std::u16string GetAuditPolicyKeyPath() { return GetAuditPolicyKeyPathFor(IsEditorHost()); }

std::u16string ReadLocalLogPathPolicy() {
  return ReadRegistryString(HKEY_LOCAL_MACHINE, GetAuditPolicyKeyPath().c_str(), kLocalLogPathValue);
}

// ---- log-server probes

int32_t TestLogServer(const WCHAR* serviceUrl) {
  if (!serviceUrl || !*serviceUrl) return 0;
  if (!CallGetLogInfoCount(serviceUrl)) return 0;
  // This must be asked before AddKnownLogServer below, which would make each server look known.
  // The flush is posted rather than sent, so the probing thread does not wait for the window to
  // handle it.
  if (!theApp.IsKnownLogServer(serviceUrl)) {
    HWND window = FindWindowW(nullptr, kMessageWindowName);
    if (window) PostMessageW(window, kFlushUsageLogMessage, 0, 0);
  }
  theApp.AddKnownLogServer(serviceUrl);
  return 1;
}

UINT LogServerProbeThreadProc(void* param) {
  auto* entry = static_cast<UsageLogEntry*>(param);
  if (!entry) return 0;
  const int32_t answered = TestLogServer(entry->serviceUrl.c_str());
  delete entry;
  return static_cast<UINT>(answered);
}

// ---- the shared core

int32_t AuditLogger::Core::LogAction(const UsageLogEntry& entry, HANDLE* cancelEvent) {
  const WCHAR* url = entry.serviceUrl.c_str();
  if (theApp.IsKnownLogServer(url)) {
    // The call returns 0 on success. An empty time stamp is passed as null.
    const int32_t failed = CallLogUserOperationCancellable(
        entry.user.c_str(), entry.action.c_str(), entry.fileName.c_str(), entry.printerName.c_str(),
        entry.printerRange.c_str(), entry.copies, entry.result.c_str(), url, entry.showErrors ? TRUE : FALSE,
        entry.dateTime.empty() ? nullptr : entry.dateTime.c_str(), cancelEvent);
    if (failed == 0) return 1;
    if (!entry.allowLocalFallback) return 0;
  }
  return AddLocalItem(entry);
}

int32_t AuditLogger::Core::AddLocalItem(const UsageLogEntry& entry) {
  // A stored time stamp stays with its record; only a new one is stamped now.
  const std::u16string stamp = entry.dateTime.empty() ? LocalTimeText() : entry.dateTime;
  SectionLock lock(&logLock);
  if (!log) {
    log = HostXmlNewElement("Body");
    if (!log) return 1;
    HostXmlAppendChild(log, HostXmlNewElement("Log"));
  }
  XmlElem logElement = HostXmlFindChild(log, nullptr, "Log");
  if (!logElement) {
    logElement = HostXmlNewElement("Log");
    if (!logElement) return 1;
    HostXmlAppendChild(log, logElement);
  }
  XmlElem item = HostXmlNewElement("Item");
  if (!item) return 1;
  // ResendLogFile reads the attributes back by these names, apart from Error, so a name changed
  // here must change there too, and files already on disk still carry the old one.
  HostXmlSetAttr(item, "Error", u"");
  HostXmlSetAttr(item, "User", entry.user.c_str());
  HostXmlSetAttr(item, "Action", entry.action.c_str());
  HostXmlSetAttr(item, "FileName", entry.fileName.c_str());
  HostXmlSetAttr(item, "DateTime", stamp.c_str());
  HostXmlSetAttr(item, "PrinterName", entry.printerName.c_str());
  HostXmlSetAttr(item, "PrinterRange", entry.printerRange.c_str());
  HostXmlSetAttr(item, "Result", entry.result.c_str());
  HostXmlSetAttr(item, "URL", entry.serviceUrl.c_str());
  HostXmlSetAttrInt(item, "Copies", entry.copies);
  HostXmlAppendChild(logElement, item);
  return 1;
}

// Takes the policy's folder only if it exists already, and does not create it. Otherwise it builds
// a folder under the application data, one level after another because EnsureDirectory cannot make
// missing parents. If no application data can be read, the candidate is still the rejected policy
// text and the check below returns FALSE.
BOOL AuditLogger::Core::ResolveFolder(std::u16string& out) {
  SectionLock lock(&pathLock);
  if (folder.empty()) {
    std::u16string candidate = ReadLocalLogPathPolicy();
    if (!IsDirectory(candidate)) {
      std::u16string appData;
      if (ReadAppDataVariable(appData)) {
        while (!appData.empty() && (appData.back() == u'\\' || appData.back() == u'/')) appData.pop_back();
        candidate = appData + u"\\Quelt Software";
        EnsureDirectory(candidate);
        candidate += u"\\RMS";
        EnsureDirectory(candidate);
        candidate += u"\\LogToServer\\";
        EnsureDirectory(candidate);
      }
      if (!IsDirectory(candidate)) return FALSE;
    }
    // Callers append a file name directly, so the folder must end with a separator. back() is
    // valid here, since IsDirectory has refused an empty candidate on either way to this line.
    if (candidate.back() != u'\\' && candidate.back() != u'/') candidate += u'\\';
    folder = candidate;
  }
  out = folder;
  return TRUE;
}

BOOL AuditLogger::Core::ResolveLogFilePath(std::u16string* out) {
  std::u16string resolved;
  if (!ResolveFolder(resolved)) return FALSE;
  // ResolveFolder has released this lock again by now; it is taken anew because GetLogFilePath may
  // read the path from another thread.
  SectionLock lock(&pathLock);
  // Every flush takes a name of its own, so no flush meets a file that a
  // resend has not emptied yet.
  path = resolved + kUsageLogFilePrefix + NewGuidText() + u".xml";
  if (out) *out = path;
  return TRUE;
}

int32_t AuditLogger::Core::WriteLocalLogFile() {
  // Held from the test to the release of the tree. An item added by another thread waits until
  // then and goes into a new tree; otherwise it could arrive after the write and be freed unsaved.
  SectionLock lock(&logLock);
  if (!log) return 0;
  std::u16string file;
  if (!ResolveLogFilePath(&file)) return 0;
  // Items that could not be written stay for the next flush.
  if (WriteLogFile(log, file.c_str(), CREATE_NEW) != 0) return 0;
  HostXmlRelease(log);
  log = nullptr;
  return 1;
}

// Reads the file back into a tree, offers each Item to LogAction and then deletes the file or
// rewrites it with what was kept. Where it returns FALSE, the file has not been changed.
BOOL AuditLogger::Core::ResendLogFile(const WCHAR* file) {
  // Share mode 0 keeps others from opening the file while its items are being sent, so two resends
  // cannot send the same items at once. A file that is in use elsewhere fails here and waits for a
  // later run.
  HANDLE handle = CreateFileW(file, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
  if (handle == INVALID_HANDLE_VALUE) return FALSE;
  LARGE_INTEGER size{};
  // The upper bound keeps the size within the DWORD that ReadFile takes and the int32_t lengths of
  // the host strings.
  if (!GetFileSizeEx(handle, &size) || size.QuadPart < 0 || size.QuadPart > 0x7FFFFFFF) {
    CloseHandle(handle);
    return FALSE;
  }
  std::string bytes(static_cast<size_t>(size.QuadPart), '\0');
  DWORD read = 0;
  if (!bytes.empty() && (!ReadFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr) ||
                         read != bytes.size())) {
    CloseHandle(handle);
    return FALSE;
  }
  XmlElem root = nullptr;
  XmlElem logElement = nullptr;
  if (bytes.size() >= 2) {
    // The first two bytes are the FF FE mark and are skipped without a test. A file of 10 bytes
    // gives (10 - 2) / 2 = 4 characters; an odd last byte is dropped.
    std::u16string wide((bytes.size() - 2) / 2, u'\0');
    if (!wide.empty()) std::memcpy(wide.data(), bytes.data() + 2, wide.size() * sizeof(WCHAR));
    CHostWideString text(wide.c_str(), static_cast<int32_t>(wide.size()));
    CHostByteString utf8;
    HostWideStringToUTF8(text, utf8);
    const char* data = HostByteStringGetCStr(utf8);
    if (data) root = HostXmlParse(data, static_cast<uint32_t>(HostByteStringGetLength(utf8)), 0, nullptr);
    if (root) logElement = HostXmlFindChild(root, nullptr, "Log");
  }
  if (!logElement) {
    if (root) HostXmlRelease(root);
    CloseHandle(handle);
    return FALSE;
  }
  int32_t kept = 0;
  // Goes backwards because handled items are removed by index: taking out item 2 leaves items 1
  // and 0 where they were. The newest item of a file is therefore tried first.
  for (int32_t i = HostXmlCountChildren(logElement) - 1; i >= 0; --i) {
    XmlElem item = HostXmlGetChild(logElement, i);
    // Other elements are not counted as kept, so they alone do not save a file from being deleted.
    if (!item || !IsItem(item)) continue;
    // A stop between items leaves the rest in the file for the next run.
    if (IsStopRequested()) {
      ++kept;
      continue;
    }
    UsageLogEntry entry;
    entry.user = AttrText(item, "User");
    entry.action = AttrText(item, "Action");
    entry.fileName = AttrText(item, "FileName");
    entry.dateTime = AttrText(item, "DateTime");
    entry.printerName = AttrText(item, "PrinterName");
    entry.printerRange = AttrText(item, "PrinterRange");
    entry.result = AttrText(item, "Result");
    entry.serviceUrl = AttrText(item, "URL");
    // Stays 0 when the attribute is missing or cannot be read.
    int32_t copies = 0;
    HostXmlGetAttrInt(item, "Copies", &copies);
    entry.copies = copies;
    entry.showErrors = 0;
    // With the fallback on, a failed send would copy the item into memory and return 1, and it
    // would be removed here. With it off, the failure returns 0 and the item stays in its file.
    entry.allowLocalFallback = 0;
    if (LogAction(entry, &stopEvent))
      HostXmlRemoveChild(logElement, i);
    else
      ++kept;
  }
  // The handle was opened without sharing, so it must be closed before the file can be deleted or
  // opened for writing.
  CloseHandle(handle);
  // Of five items with three handled, kept is 2 and the file is rewritten with those two. A log
  // without any Item is deleted as well.
  if (kept == 0)
    DeleteFileW(file);
  else
    WriteLogFile(root, file, CREATE_ALWAYS);
  HostXmlRelease(root);
  return TRUE;
}

void AuditLogger::Core::Resend() {
  std::u16string resolved;
  if (!ResolveFolder(resolved)) return;
  std::vector<std::u16string> files;
  // The list is complete before the first send, so files written during the run wait for the next
  // one. Any file with the xml extension is tried, whatever its prefix; one without a Log element
  // is left alone.
  AuditLogger::FindFilesByExtension(resolved, files);
  for (const std::u16string& file : files) {
    if (IsStopRequested()) break;
    ResendLogFile(file.c_str());
  }
}

// ---- the logger

AuditLogger::AuditLogger() : m_core(std::make_shared<Core>()) {}

AuditLogger::~AuditLogger() {
  // The thread can still put items into the tree through LogAction, so it has to end before the
  // final write, or they would be lost.
  StopResendThread();
  m_core->WriteLocalLogFile();
}

void AuditLogger::StopResendThread(DWORD patienceMs) {
  if (!m_resendThread) return;
  // The stop event is also the cancel event of the send in progress.
  if (m_core->stopEvent) SetEvent(m_core->stopEvent);
  // Past the patience the send has not seen its cancel yet: it ends when it
  // does, and must not be left to call into a transport that goes next.
  if (WaitForSingleObject(m_resendThread->m_hThread, patienceMs) == WAIT_TIMEOUT) {
    WaitForSingleObject(m_resendThread->m_hThread, INFINITE);
  }
  delete m_resendThread;
  m_resendThread = nullptr;
}

int32_t AuditLogger::LogAction(const WCHAR* user, const WCHAR* action, const WCHAR* fileName,
                               const WCHAR* printerName, const WCHAR* printerRange, int32_t copies,
                               const WCHAR* result, std::u16string serviceUrl, const WCHAR* dateTime,
                               uint8_t showErrors, int32_t allowLocalFallback) {
  UsageLogEntry entry;
  entry.user = OrEmpty(user);
  entry.action = OrEmpty(action);
  entry.fileName = OrEmpty(fileName);
  entry.printerName = OrEmpty(printerName);
  entry.printerRange = OrEmpty(printerRange);
  entry.copies = copies;
  entry.result = OrEmpty(result);
  entry.serviceUrl = std::move(serviceUrl);
  entry.dateTime = OrEmpty(dateTime);
  entry.showErrors = showErrors;
  entry.allowLocalFallback = allowLocalFallback;
  return m_core->LogAction(entry);
}

int32_t AuditLogger::LogAction(const UsageLogEntry& entry) { return m_core->LogAction(entry); }

int32_t AuditLogger::AddLocalItem(const WCHAR* user, const WCHAR* action, const WCHAR* fileName,
                                  const WCHAR* printerName, const WCHAR* printerRange, int32_t copies,
                                  const WCHAR* result, const WCHAR* serviceUrl, const WCHAR* dateTime) {
  UsageLogEntry entry;
  entry.user = OrEmpty(user);
  entry.action = OrEmpty(action);
  entry.fileName = OrEmpty(fileName);
  entry.printerName = OrEmpty(printerName);
  entry.printerRange = OrEmpty(printerRange);
  entry.copies = copies;
  entry.result = OrEmpty(result);
  entry.serviceUrl = OrEmpty(serviceUrl);
  entry.dateTime = OrEmpty(dateTime);
  return m_core->AddLocalItem(entry);
}

int32_t AuditLogger::WriteLocalLogFile() { return m_core->WriteLocalLogFile(); }

int32_t AuditLogger::RewriteLogFile(XmlElem root, const WCHAR* path) {
  return root && path && WriteLogFile(root, path, CREATE_ALWAYS) == 0 ? 1 : 0;
}

BOOL AuditLogger::ResolveLogFilePath() { return m_core->ResolveLogFilePath(nullptr); }

BOOL AuditLogger::GetLogFolder(std::u16string& folder) { return m_core->ResolveFolder(folder); }

// Gives the name made last, by a flush or by ResolveLogFilePath, and an empty text before the
// first. A name does not mean that the file exists, since the write may have failed.
std::u16string AuditLogger::GetLogFilePath() {
  SectionLock lock(&m_core->pathLock);
  return m_core->path;
}

void AuditLogger::StartResendThread() {
  if (m_resendThread) return;
  // The thread gets its own reference, on the heap because only a raw pointer can be passed.
  // ResendThreadProc deletes it; if no thread starts, it is deleted here.
  auto* shared = new std::shared_ptr<Core>(m_core);
  // Started suspended so that auto-delete can be turned off before the thread runs. Otherwise MFC
  // could free the object when a short run ends, and the later waits would use a dangling pointer.
  m_resendThread = AfxBeginThread(&AuditLogger::ResendThreadProc, shared, THREAD_PRIORITY_NORMAL, 0, CREATE_SUSPENDED);
  if (!m_resendThread) {
    delete shared;
    return;
  }
  m_resendThread->m_bAutoDelete = FALSE;
  m_resendThread->ResumeThread();
}

UINT AuditLogger::ResendThreadProc(void* param) {
  auto* shared = static_cast<std::shared_ptr<Core>*>(param);
  if (!shared) return 0;
  if (*shared) (*shared)->Resend();
  // This may be the last reference, in which case the Core is destroyed on this thread.
  delete shared;
  return 0;
}

BOOL AuditLogger::ResendLogFile(const WCHAR* path) { return path ? m_core->ResendLogFile(path) : FALSE; }

BOOL AuditLogger::IsStopRequested() { return m_core->IsStopRequested(); }

// Walks the folder by its native path but returns Windows paths, which ResendLogFile opens. The
// error_code overloads make a missing or unreadable folder an empty result rather than an
// exception.
void AuditLogger::FindFilesByExtension(const std::u16string& folder, std::vector<std::u16string>& paths) {
  std::string native;
  if (!qw::WinPathToNative(folder, &native)) return;
  std::error_code error;
  std::filesystem::directory_iterator it(native, error);
  if (error) return;
  std::u16string prefix = folder;
  // Both "C:\Logs" and "C:\Logs\" give "C:\Logs\a.XML" for a file a.XML, without a doubled
  // separator.
  if (!prefix.empty() && prefix.back() != u'\\' && prefix.back() != u'/') prefix += u'\\';
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) break;
    if (!it->is_regular_file(error)) continue;
    const std::u16string name = qw::Utf8ToWide(it->path().filename().string());
    const std::u16string full = prefix + name;
    if (qw::EqualsNoCase(GetFileExtension(full.c_str()), u"xml")) paths.push_back(full);
  }
}

std::u16string AuditLogger::GetFileExtension(const WCHAR* path) {
  std::u16string extension;
  if (path) SplitPath(path, nullptr, nullptr, nullptr, &extension);
  return extension;
}

int32_t AuditLogger::GetPendingItemCount() {
  SectionLock lock(&m_core->logLock);
  if (!m_core->log) return 0;
  XmlElem logElement = HostXmlFindChild(m_core->log, nullptr, "Log");
  return logElement ? HostXmlCountChildrenByTag(logElement, nullptr, "Item") : 0;
}

// Only waits: unlike StopResendThread, it requests no stop and keeps the thread object.
BOOL AuditLogger::WaitForResendThread(DWORD milliseconds) {
  if (!m_resendThread) return TRUE;
  return WaitForSingleObject(m_resendThread->m_hThread, milliseconds) == WAIT_OBJECT_0 ? TRUE : FALSE;
}

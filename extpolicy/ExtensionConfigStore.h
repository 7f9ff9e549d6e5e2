// The servers' extended configuration: how a server is addressed and how its
// configuration is asked for, and the store that keeps every server's answer
// in memory and in "RMSSetting.xml".
//
// "RMSSetting.xml" holds the UTF-16LE text of a "QXRMSSetting" document,
// preceded by FF FE, sealed for the current user with CryptProtectData. A
// file that begins with FF FE is an unprotected file of the earlier form: it
// is read as it is and written protected at once.
//
// Trust in a server's configuration. The service sends its public key with
// the signed configuration, so a signature under that key alone proves
// nothing. A configuration is taken only when its key is one of the
// administrator's trusted service keys:
//   HKEY_LOCAL_MACHINE "Software\Policies\Quelt\Vavuzo\RMS", value
//   "TrustedServiceKeys", REG_MULTI_SZ: one Base64 DER SubjectPublicKeyInfo
//   per string (blanks around it ignored).
// Without the value no configuration is trusted. An answer is checked before
// it is used or written (its key trusted, its signature over the element as
// it will be stored, its own "URL" equal to the address asked, ignoring
// case); a stored entry is checked the same way when the file is read.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "host/host_types.h"
#include "msipc/msipc.h"
#include "win32/sync.h"
#include "win32/types.h"

// Where the administrator lists the trusted service keys (HKEY_LOCAL_MACHINE).
inline constexpr const WCHAR* kTrustedServiceKeysKey = u"Software\\Policies\\Quelt\\Vavuzo\\RMS";
inline constexpr const WCHAR* kTrustedServiceKeysValue = u"TrustedServiceKeys";

// One server's extended configuration, keyed by its service address.
struct ExtensionServerConfig {
  std::u16string url;
  std::u16string name;
  bool status = false;  // the entry's "Status" is nonzero
  // False when an enabled entry has no children or its signature
  // information lacks the key or the signature.
  bool valid = true;
  bool dynamicRevocation = false;
  bool extendedRights = false;
  bool logStatus = false;
  // Built from the "LogSetting" values; holds the database password, so it
  // is only ever sent to the server's own service, never shown or logged.
  std::u16string logConnection;
  std::u16string logTable;
  bool printerLimit = false;
  std::vector<std::u16string> printers;
  std::u16string publicKey;  // Base64
  std::u16string signature;  // Base64
  bool wrapperStatus = false;
  std::u16string wrapperFileData;  // Base64 of the server's cover PDF
  // The UTF-8 serialisation of the element that the signature covers; empty
  // for a placeholder and for a record not read from a verified source.
  std::string signedContent;
};

// What the store asks of the application object. A null entry does nothing
// (and `isStopping` null means the plug-in is running).
struct ExtensionConfigAppLinks {
  BOOL (*isStopping)();
  void (*setExtendedRightsEnabled)(BOOL enabled);
  void (*addKnownLogServer)(const WCHAR* address);
  // Sets the flag that logging servers exist; returns whether it was set before.
  BOOL (*markLoggingServersPresent)();
  void (*startLogServerCheckTimer)();
  // Starts the probe thread of a server that logs.
  void (*startLogServerProbe)(const WCHAR* address, const WCHAR* name);
};

// The "GetExConfiguration" call as the store makes it (the client's
// CallGetExConfiguration by default).
using ExConfigurationCall = int32_t (*)(const WCHAR* request, const WCHAR* serviceUrl, BOOL showErrors,
                                        HANDLE* cancelEvent, WStr response);

class ExtensionConfigStore {
 public:
  ExtensionConfigStore();
  ~ExtensionConfigStore();
  ExtensionConfigStore(const ExtensionConfigStore&) = delete;
  ExtensionConfigStore& operator=(const ExtensionConfigStore&) = delete;

  // The service address of a template issuer: its intranet licensing URL, or
  // the extranet one when that is empty, cut before its last '/' and followed
  // by the service path. The same rule as the engine's for opened licences,
  // so both meet on one key. 0 only when no issuer is given.
  static BOOL BuildServiceUrl(const IPC_TEMPLATE_ISSUER* issuer, WStr address);

  // The "GetExConfiguration" request for a server as wide text; false, with
  // `text` unchanged, when the host fails.
  static BOOL BuildExConfigurationRequest(const WCHAR* serverName, const WCHAR* serviceUrl,
                                          WStr text);

  // The log connection text: "SERVER" U+FF1D server, then "DATABASE=",
  // "UID=", "PWD=" with ';' between. A value holding ';', '{' or '}', or
  // starting or ending with white space, is written in braces with every '}'
  // doubled, as connection strings quote, so no value can add a field.
  // Empty when the server, database or user name is empty.
  static std::u16string BuildLogConnection(const std::u16string& server, const std::u16string& database,
                                           const std::u16string& user, const std::u16string& password);

  // The links are copied; null clears them.
  void SetAppLinks(const ExtensionConfigAppLinks* links);
  // Null restores the client's call.
  void SetExConfigurationCall(ExConfigurationCall call);

  // Reads "RMSSetting.xml" into the store. 1, with an empty store when the
  // file is missing, unreadable or malformed; 0 when a stored entry fails
  // its check, after deleting the file (records read before it stay).
  BOOL Load();
  BOOL ConfigFileExists() const;

  int32_t GetServerCount();
  // False when the index is out of range; else the record, and true when
  // its URL is not empty.
  BOOL GetServerAt(int32_t index, ExtensionServerConfig** record);
  // The first record whose URL equals the address, ignoring case.
  BOOL FindServer(const WCHAR* address, ExtensionServerConfig** record);
  BOOL GetPrinterLimitStatus(const WCHAR* address);
  BOOL IsPrinterListed(const WCHAR* address, const WCHAR* printerName);

  // Asks the service for the server's configuration and stores the answer.
  // One refresh runs at a time: one running on another thread is waited
  // for, and when it left a record of this address nothing more is asked.
  // 1 when the service answered (whatever it said), the refresh waited for
  // left a record, or the refresh was skipped (plug-in stopping, a refresh
  // running on this thread); 0 for an empty address or a failed call, which
  // leaves a placeholder for an address without a record.
  BOOL RefreshServer(const WCHAR* serverName, const WCHAR* serviceUrl, HANDLE* cancelEvent);
  // The same for a template issuer, under its display name, except that it
  // is skipped (1) while any other refresh runs.
  BOOL RefreshIssuer(const IPC_TEMPLATE_ISSUER* issuer, HANDLE* cancelEvent);

  // Stores a "GetExConfiguration" answer for the address that was asked. An
  // answer that failed, is of another method, or does not pass the checks
  // above changes nothing. A configuration equal to the stored one (same
  // key, same signed content) is not written again.
  void StoreExConfiguration(const WCHAR* serverName, const WCHAR* serviceUrl, const WCHAR* response);
  // Adds one entry to the file: a placeholder for an empty plaintext, else
  // the element with its signature information. With `replace`, entries of
  // that address go first. False when nothing was written.
  BOOL WriteServer(const WCHAR* serverName, const WCHAR* serviceUrl, const WCHAR* plaintext,
                   const WCHAR* publicKey, const WCHAR* signature, BOOL replace);
  // Adds one record from a configuration element (a placeholder for an
  // empty plaintext); no signature is read or checked here.
  void AddServerFromPlaintext(const WCHAR* serviceUrl, const WCHAR* plaintext);
  BOOL RemoveServer(const WCHAR* address);

  // Readers of a record's fields hold the lock while they read them.
  void Lock();
  void Unlock();

 private:
  struct EntryCheck;

  enum class RefreshSlot { Skipped, Taken, TakenAfterWait };
  // Takes the one refresh slot; with `waitForOtherThread`, waits while a
  // refresh of another thread holds it. Skipped when stopping or busy.
  RefreshSlot BeginRefresh(bool waitForOtherThread);
  void EndRefresh();

  ExtensionServerConfig* ReadEntry(XmlElem entry, bool fromFile, EntryCheck* check);
  // What an accepted entry switches on in the application object.
  void ApplyEntryEffects(const ExtensionServerConfig& record, const EntryCheck& check, bool fromFile);
  void AddRecord(ExtensionServerConfig* record);
  ExtensionServerConfig* AddFromPlaintext(const WCHAR* serviceUrl, const WCHAR* plaintext);
  ExtensionServerConfig* FindLocked(const WCHAR* address);
  BOOL Refresh(const WCHAR* serverName, const WCHAR* serviceUrl, HANDLE* cancelEvent);
  BOOL WriteSettingText(const std::string& utf8);
  void UpdateExtendedRightsFlag();
  bool Stopping() const;

  PtrArray m_records;
  BStr m_cachedText;  // UTF-8, without byte-order mark
  std::atomic<bool> m_busy{false};  // a refresh runs
  std::atomic<std::thread::id> m_refreshingThread{};
  CRITICAL_SECTION m_lock;
  ExtensionConfigAppLinks m_links{};
  ExConfigurationCall m_call;
};

// RAII holder of the store's lock.
class ExtensionConfigLock {
 public:
  explicit ExtensionConfigLock(ExtensionConfigStore& store) : m_store(store) { m_store.Lock(); }
  ~ExtensionConfigLock() { m_store.Unlock(); }
  ExtensionConfigLock(const ExtensionConfigLock&) = delete;
  ExtensionConfigLock& operator=(const ExtensionConfigLock&) = delete;

 private:
  ExtensionConfigStore& m_store;
};

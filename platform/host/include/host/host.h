// The host application stand-in: loads plug-in modules through the real
// handshake and setup, serves its function table, and keeps models of what a
// user would see (message boxes, preferences) that a test or the command-line
// host can inspect and drive.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/entries.h"
#include "host/plugin_abi.h"

namespace qhost {

// One plug-in as the host knows it after its handshake and setup.
struct PluginRecord {
  int32_t id = 0;
  std::string source;           // native path of the module, or a label for built-in entries
  HMODULE module = nullptr;     // null for a plug-in linked into the program
  std::string internalName;
  std::u16string displayName;
  std::string sdkVersion;       // from QueltGetPluginSDKVersion, when exported
  int32_t offeredVersion = 0;   // what PlugInMain reported back
  uint32_t declaredVersion = 0;
  PluginSetupProc setup = nullptr;
  PluginTokenProc token = nullptr;
  PluginEntryProc exportHfts = nullptr;
  PluginEntryProc importHfts = nullptr;
  PluginEntryProc init = nullptr;
  PluginEntryProc unload = nullptr;
  bool hasLifecycle = false;
  std::array<void*, 10> lifecycle{};  // the host's copy of the 80-byte lifecycle table
  bool initialized = false;
  bool unloaded = false;  // its Unload ran: the host calls none of its code any more
  std::vector<std::string> publishedHfts;
};

// A callback table a plug-in registered. The host keeps the plug-in's
// pointer, never a copy; `size` is the header's size at registration.
struct TableRegistration {
  int32_t pluginId = 0;
  // "PreferencePage", "AppEventHandler", "DocEventHandler", "FileHandler",
  // "SecurityHandler", "PrintEventHandler", "SecurityMethod", "SaveAsType",
  // "CommandGate"
  std::string kind;
  std::string filterName;  // security handlers only
  const void* table = nullptr;
  uint32_t size = 0;
  bool active = true;
  bool unregistered = false;  // withdrawn by the plug-in itself, not by its unload
  void* handle = nullptr;     // command gates: what the plug-in withdraws it by
};

// Who protects an open document, as the host sees it.
struct DocumentProtection {
  // The encryption dictionary's filter ("Standard", or a plug-in's such as
  // "QueltRMS"); empty for a document without one.
  std::string filter;
  // A security handler registered for the filter decrypted it (not the
  // standard handler, which the host runs itself), and the plug-in (internal
  // name) that registered it.
  bool throughSecurityHandler = false;
  std::string securityHandlerPlugin;
  // The plug-in whose file handler took the file and served its bytes (a
  // cover, a file protected as a whole); empty when the host read the file.
  std::string fileHandlerPlugin;
  int standardRevision = 0;  // the standard handler's /R
  uint32_t permissions = 0;  // what the document allows (the PDF permission bits)
};

// A type the Save As dialog offers for a document, as its table gave it.
struct SaveAsTypeOffer {
  std::string name;          // 8-bit text
  std::u16string filter;     // "description|pattern"
  std::u16string extension;  // ".ext"
  bool operator==(const SaveAsTypeOffer&) const = default;
};

// A message box the plug-in asked for, with the answer it got.
struct MessageBoxRecord {
  std::u16string text;
  std::u16string caption;
  UINT flags = 0;
  HWND owner = nullptr;
  bool withCheck = false;
  std::u16string checkLabel;
  bool checked = false;  // the state handed back
  int32_t answer = 0;
  bool expected = true;  // false when no answer was queued
};

// What a person sees of one ribbon element (or tool-bar button).
struct RibbonElementInfo {
  std::string name;
  int32_t kind = 0;  // items: 0 button, 11 separator; the host's own elements 1
  std::u16string title;
  std::u16string tooltip;
  std::u16string description;
  std::u16string keyTip;
  bool visible = true;
  bool ownEnabled = true;  // the host's state, used without an enable procedure
  void* clientData = nullptr;
  bool hasEnabledProc = false;
  bool hasExecuteProc = false;
  bool hasMarkedProc = false;
  bool hasDropDownProc = false;
  bool addedByPlugin = false;
};

struct MessageBarButtonRecord {
  std::string name;
  std::u16string text;
  bool enabled = true;
  bool hasCallback = false;
};

// A message bar above a document's view, as the description gave it.
struct MessageBarRecord {
  std::string name;
  std::u16string text;
  std::u16string title;
  bool shown = false;
  std::vector<MessageBarButtonRecord> buttons;
  int64_t value104 = 0;
  int32_t value128 = 0;
};

// A usage event a plug-in reported (HostAppReportEvent).
struct UsageEventRecord {
  HostDocument document = nullptr;
  std::u16string documentPath;
  std::string group;
  std::string action;
  std::map<std::string, std::string> properties;  // UTF-8 values
};

// A progress window as the user sees it. One made with the flag 1 has a
// Cancel button; the user's press is seen by the plug-in at its next pump.
struct ProgressRecord {
  std::u16string text;
  bool open = true;
  bool cancellable = false;
  bool cancelled = false;
  int32_t low = 0;
  int32_t high = 0;
  int32_t position = 0;
  int32_t pumps = 0;  // how often the plug-in let the window process input
};

// A document a connector of the file dialog fetched from its store as a
// local copy, and how that copy was handed back.
struct ConnectorFileRecord {
  std::u16string connector;
  std::string storePath;       // the document in the connector's store (native)
  std::u16string localCopy;    // the copy the plug-in was given (Windows form)
  bool released = false;
  bool uploaded = false;       // the copy's content went back to the store
  int32_t kind = 0;
  std::u16string text;
};

// The user watching progress windows: called when a window's text, range
// or position changes and each time it processes input; answering true
// presses Cancel (a window without one ignores it).
using ProgressWatcher = std::function<bool(const ProgressRecord&)>;

// The host's answers about one open document that its file does not tell:
// what the viewer's own state, policies and tools would say.
struct DocumentState {
  bool readOnly = false;           // 26/101
  int32_t accessStatus = 0;        // 26/46; 1 = insufficient access
  bool canChangeSecurity = true;   // 26/47
  bool canReplaceSecurity = true;  // 26/48
  bool restoreAllowed = true;      // 26/50
  std::u16string securityMethod;   // 26/55, with 26/49 true when not empty
  bool locked = false;             // 26/59
  bool redactionMarks = false;     // 26/86
  bool redactedCopyFails = false;  // 26/87 answers false
  std::map<std::string, bool> features;  // 26/41: what the plug-in enabled or disabled
  uint32_t permissionMask = 0;     // 26/98: the viewer's own limit on the permissions; 0 = none
};

// What the user chose in the print dialog.
struct PrintJob {
  int32_t copies = 1;
  // A list of page numbers (from 1, in print order); empty: the dialog's
  // range choice below.
  std::vector<int32_t> pages;
  std::string rangeCode = "0";   // "0" all pages, "4" the current page
  std::string subsetCode = "0";  // with all pages: "0" every page, "1" odd, "2" even
  std::u16string printer = u"Quelt PDF Printer";  // a printer of the system
  int32_t dpi = 150;
};

// What the document security dialog shows of one registered security method.
struct SecurityMethodChoice {
  std::string name;        // slot 2
  std::u16string title;    // slot 3
  bool applies = false;    // slot 4, for the dialog's document
  bool canChange = false;  // slot 6
  bool owner = false;      // slot 13
  HWND pane = nullptr;     // slot 9's information pane, for the method that applies
};

// A themed static label of the host (166/9) as it was told to look.
struct HostLabelRecord {
  int32_t itemId = 0;
  int32_t kind = 0;
  int32_t points = 0;
  bool underline = false;
  COLORREF color = 0;
  UINT format = 0;
  std::u16string text;  // its dialog item's text
};

struct MessageBoxAnswer {
  int32_t button = 1;
  bool check = false;
};

// Work the host did for its callers so far, so tests can bound what an
// operation costs: entries resolved through the core table, and children of
// XML elements looked at while finding one by its index.
struct WorkStats {
  uint64_t entryCalls = 0;
  uint64_t xmlChildSteps = 0;
};

// Live-handle accounting per category, so tests catch leaks and double
// releases.
struct HandleStats {
  std::map<std::string, int64_t> live;
  std::vector<std::string> errors;  // releases of unknown or already released handles
};

class Host {
 public:
  static Host& Instance();

  // Starts the host: its main window, folders and entries. Idempotent.
  void Start();
  // Unloads every plug-in (Unload in reverse order of loading) and resets the
  // host to its state before Start, so a test can start again.
  void Shutdown();

  // Plug-in loading. The host offers `offeredVersion` to PlugInMain; the
  // default is its own interface version.
  struct LoadOptions {
    int32_t offeredVersion = kHostInterfaceVersion;
    bool runInit = true;  // export, import and Init right after setup
  };
  // Loads a module file (native path). Null with `error` on failure.
  PluginRecord* LoadPluginModule(const std::string& nativePath, std::string* error,
                                 const LoadOptions& options);
  PluginRecord* LoadPluginModule(const std::string& nativePath, std::string* error) {
    return LoadPluginModule(nativePath, error, LoadOptions{});
  }
  // Loads a plug-in linked into this program, from its PlugInMain.
  PluginRecord* LoadPluginEntry(PlugInMainProc plugInMain, const std::string& label,
                                std::string* error, const LoadOptions& options);
  PluginRecord* LoadPluginEntry(PlugInMainProc plugInMain, const std::string& label,
                                std::string* error) {
    return LoadPluginEntry(plugInMain, label, error, LoadOptions{});
  }
  // The export, import and Init steps of one plug-in (normally run by Load).
  bool InitPlugin(PluginRecord* plugin, std::string* error);
  // Runs the plug-in's Unload once (when it was initialised) and marks it
  // unloaded: its registrations become inactive and the host calls none of
  // its tables or lifecycle slots afterwards. False when already unloaded.
  bool UnloadPlugin(PluginRecord* plugin);
  // Loads <plugins folder>/<internal name>.qpi on request.
  bool LoadPluginByName(const std::string& internalName);
  const std::vector<std::unique_ptr<PluginRecord>>& Plugins() const { return plugins_; }
  PluginRecord* FindPlugin(const std::string& internalName);

  // Resolution through slot 1 of the core table.
  void* Resolve(int32_t category, int32_t selector, int32_t pluginId);
  Hft CoreHft();
  // Defines the host's implementation of an entry.
  template <class Entry>
  void Define(typename Entry::Fn fn) {
    entries_[Key(Entry::category, Entry::selector)] = reinterpret_cast<void*>(fn);
  }
  // Removes an entry, as an older host without it would; returns what it was.
  void* Undefine(int32_t category, int32_t selector) {
    std::lock_guard lock(mutex_);
    void* previous = Resolve(category, selector, 0);
    entries_.erase(Key(category, selector));
    return previous;
  }
  void DefineRaw(int32_t category, int32_t selector, void* entry) {
    std::lock_guard lock(mutex_);
    entries_[Key(category, selector)] = entry;
  }

  // What happened, in order: handshake and setup calls, loads, Init and
  // Unload, as short texts ("handshake.GetCoreHft", "plugins.Load <name>").
  std::vector<std::string> Journal();
  void Note(const std::string& event);
  void ClearJournal();

  // Callback tables registered by plug-ins (HostAppRegister...), in order.
  // The handle is non-null for a command gate.
  void* RegisterTable(const std::string& kind, const std::string& filterName, const void* table,
                      const char* operation);
  // Marks the caller's active registrations of that kind inactive: security
  // handlers by filter name, command gates by handle. False (recorded as a
  // handle error) when nothing matched.
  bool UnregisterTable(const std::string& kind, const std::string& filterName, const void* handle,
                       const char* operation);
  std::vector<TableRegistration> Registrations();
  // The internal name of the plug-in that registered `table`; empty when none did.
  std::string PluginOfTable(const void* table);
  // What the host's dispatch may call: the last active table registered for
  // that kind and filter name, else null. A table of an unloaded plug-in is
  // refused with a journal note.
  const void* CallableTable(const std::string& kind, const std::string& filterName = "");
  // Every active table of that kind, in registration order (file handlers
  // are asked in turn, events go to all); tables of unloaded plug-ins are
  // refused with a journal note.
  std::vector<const void*> CallableTables(const std::string& kind);
  // Calls slot 1..9 of the plug-in's lifecycle table (slots 5 and 8 take
  // `argument`). False, with a journal note, when the plug-in was unloaded or
  // the slot is empty.
  bool CallLifecycleSlot(PluginRecord* plugin, int slot, void* argument);

  // The host's open documents. A document is a PDF file the host parsed
  // (decrypted through the security handler of its filter when it is
  // protected by one); each has its own PDF document, parser and writer.
  // Before the host reads a file itself it asks the registered file
  // handlers in turn; the first that takes it serves the bytes to parse.
  // Document events (did-open, will-close, did-close, did-save) go to every
  // registered document event handler.
  HostDocument OpenDocumentFile(const WCHAR* path);  // HostDocOpen
  // The same; when it fails, `whyNot` says why as a user needs to hear it
  // ("no such file", "a folder, not a file", "a text file, not a PDF",
  // "a truncated PDF file: ...", "protected with a password by the standard
  // security handler: ...", the security handler's refusal).
  HostDocument OpenDocumentFile(const WCHAR* path, std::string* whyNot);
  // Who protects the document; all empty for one that is not open.
  DocumentProtection ProtectionOf(HostDocument document);
  // An empty one-page document under that path; no file needed.
  HostDocument OpenDocumentForTest(const std::u16string& path);
  // Writes the document to `path` (Windows form); it then lives under that
  // path. A document a file handler took is written through that handler.
  // False, with a journal note, when nothing was written.
  bool SaveDocument(HostDocument document, const std::u16string& path);
  // The same; `afterWrite` (HostDocSaveAs's post-save procedure) runs once
  // the file is in place, before the did-save event.
  bool SaveDocumentAs(HostDocument document, const std::u16string& path, const std::function<void()>& afterWrite);
  std::vector<HostDocument> OpenDocuments();
  HostDocument ActiveDocument();
  void SetActiveDocument(HostDocument document);
  bool CloseDocument(HostDocument document);
  // Empty for a document that is not open.
  std::u16string DocumentPath(HostDocument document);
  // What the plug-in last allowed of the document's JavaScript (26/51); true
  // until it says otherwise, false for a document that is not open.
  bool DocumentAllowsJavaScript(HostDocument document);
  // Null for a document that is not open.
  HostPdfDoc PdfDocumentOf(HostDocument document);
  // Every path HostDocOpen was asked for, opened or not.
  std::vector<std::u16string> OpenedPaths();
  // The header text the plug-in gave the document (26/67); empty until then
  // and for a document that is not open.
  std::u16string DocumentHeaderText(HostDocument document);

  // Save As: the registered types the dialog would offer for the document
  // (each type's slot 14 answers 1 for it), with their names, filters and
  // extensions, in registration order. Empty for a document that is not open.
  std::vector<SaveAsTypeOffer> SaveAsTypesFor(HostDocument document);
  // Saves the document as a type the dialog offers for it (a PDF save, kind
  // 0, to `path`). False, with a journal note, for a type not offered.
  bool SaveAsWithType(HostDocument document, const std::u16string& path, const std::string& typeName);

  // Commands: whether the host's command `name` may run now. Every active
  // command gate is asked (state -1, with the host's object for the command)
  // and may disable it; a disabled command is journaled
  // ("command.Disabled <name>").
  bool QueryCommandEnabled(const std::string& name);
  // Runs the command when the gates leave it enabled ("command.Run <name>");
  // false when it was disabled.
  bool RunCommand(const std::string& name);

  // Message boxes: answers are taken from the queue in order; a box with
  // no queued answer is recorded as unexpected and answered with Cancel (2).
  void QueueMessageBoxAnswer(MessageBoxAnswer answer);
  std::vector<MessageBoxRecord> MessageBoxes();
  void ClearMessageBoxes();
  int32_t ShowMessageBox(MessageBoxRecord record);
  // The command-line host prints boxes as they come.
  void SetMessageBoxObserver(std::function<void(const MessageBoxRecord&)> observer);
  // Answers the boxes no queued answer is left for (the command line's
  // user, who said beforehand how to answer); empty: such boxes are
  // unexpected and answered Cancel.
  void SetMessageBoxResponder(std::function<int32_t(const MessageBoxRecord&)> responder) {
    std::lock_guard lock(mutex_);
    boxResponder_ = std::move(responder);
  }

  // Folders and names of the application (Windows form).
  std::u16string Title() const { return u"Quelt PDF Vavuzo"; }
  std::u16string ProductName() const { return u"Quelt PDF Vavuzo"; }
  std::u16string VersionText() const { return u"2026.2.0.0"; }
  std::u16string AppDataFolder();   // ...\AppData\Roaming\Quelt\Quelt PDF Vavuzo
  std::u16string UserDataFolder();  // ...\AppData\Local\Quelt\Quelt PDF Vavuzo
  std::u16string ProgramFolder();   // the program's own folder
  std::u16string PluginsFolder();   // <program folder>\plugins
  std::string PluginsFolderNative();
  // Tests point the host at a plugins folder of their own (native path).
  void SetPluginsFolderNative(const std::string& folder) { pluginsFolderOverride_ = folder; }
  // Tests can take the application-data folder away.
  void SetAppDataAvailable(bool available) { appDataAvailable_ = available; }
  bool AppDataAvailable() const { return appDataAvailable_; }
  HWND MainWindow() const { return mainWindow_; }
  // The administrator's managed preferences: values under this machine key
  // (+ "\" + path), else attributes in the managed XML file
  // <root><section><element attribute="value"/></section></root>.
  static constexpr const WCHAR* kManagedRegistryRoot = u"SOFTWARE\\Policies\\Quelt\\Quelt PDF Vavuzo";
  static constexpr const WCHAR* kManagedSettingsXml = u"C:\\ProgramData\\Quelt\\Quelt PDF Vavuzo\\ManagedSettings.xml";
  static std::string ManagedSettingsXmlNative();
  int32_t UiLanguage() const { return uiLanguage_; }
  // The user chose another language: the application events' language slot.
  void SetUiLanguage(int32_t language);

  // ---- Application events (host/file_handlers.h, app_events).
  // Every plug-in is loaded: the did-start event.
  void AnnounceStarted();
  // The host begins to quit: the will-quit event; from then on no document
  // that closes may be reopened (HostDocQueryCloseState answers 0).
  void AnnounceQuitting();
  bool Quitting();
  // The document area fills the screen (true) or is back in its frame.
  void SetFullScreen(bool fullScreen);
  // A named request ("encryptpdf") arrives: HostAppHasRequest answers true
  // for it while the request event runs.
  void PostRequest(const std::string& name);
  bool HasRequest(const std::string& name);

  // ---- Tools: "Hand" (the first current), "Select", "Snapshot Tool".
  std::string ActiveToolName();
  // False for a tool the host does not have.
  bool SetActiveTool(const std::string& name);

  // ---- The user's edits and prints.
  // The user changed the document: it is modified and did-change is raised.
  void EditDocument(HostDocument document);
  // Prints the document as the print dialog's choices say into a PDF file
  // (native path, written beside it and moved over it when complete): each
  // page as the printer receives it, painted and drawn over by the print
  // handlers, once per copy. False with the reason when nothing was
  // written: a refusal of a print handler ("the print was refused"), a
  // document that is not open, a page it does not have, a file that cannot
  // be written. `progress` hears each page as it prints (printed, total).
  bool PrintDocument(HostDocument document, const PrintJob& job, const std::string& outPdf, std::string* whyNot,
                     const std::function<void(int, int)>& progress = {});

  // ---- The document security dialog (host/file_handlers.h,
  // security_method). Opening it makes the document active, lists the
  // available methods and creates the pane of the method that applies.
  std::vector<SecurityMethodChoice> OpenSecurityDialog(HostDocument document);
  // The user applies or changes the protection of the named method (slot 7
  // with the refresh flag 1); false when the dialog has no such method or
  // the slot failed; `result` gets the method's out result.
  bool ApplySecurityMethod(const std::string& method, int32_t* result);
  // The user removes the named method's protection (slot 8); its answer.
  bool RemoveSecurityMethod(const std::string& method);
  // Closes the dialog: the pane goes (slot 10).
  void CloseSecurityDialog();
  // The live themed labels made over items of `parent` (all with null), in
  // the order they were made.
  std::vector<HostLabelRecord> HostLabels(HWND parent);

  // Function tables published by plug-ins.
  Hft NewHft(int32_t entryCount);
  bool RegisterHft(const std::string& name, int32_t version, Hft table);
  Hft FindHft(const std::string& name, int32_t version);
  bool SetHftEntry(Hft table, int32_t index, void* entry);
  void* GetHftEntry(Hft table, int32_t index);

  // The key text of the token callback (the shared setting, else the default).
  static std::string TokenKey();
  // Applies the host's stream cipher in place; the same call undoes it.
  static bool StreamCipher(const uint8_t* key, size_t keyLength, uint8_t* data, size_t length);

  HandleStats Handles();
  void CountHandle(const char* kind, int delta);
  WorkStats Work() const { return {entryCalls_.load(), xmlChildSteps_.load()}; }
  void CountXmlChildSteps(uint64_t steps) { xmlChildSteps_.fetch_add(steps, std::memory_order_relaxed); }
  void HandleError(const std::string& error);

  // The plug-in whose entry is running, for entries that act per plug-in.
  int32_t CurrentPluginId() const { return currentPlugin_; }
  // Marks `id` as the running plug-in for the scope (calls into its code).
  class PluginScope {
   public:
    PluginScope(Host& host, int32_t id) : host_(host), saved_(host.currentPlugin_) { host.currentPlugin_ = id; }
    ~PluginScope() { host_.currentPlugin_ = saved_; }
    PluginScope(const PluginScope&) = delete;
    PluginScope& operator=(const PluginScope&) = delete;

   private:
    Host& host_;
    int32_t saved_;
  };
  // False for a plug-in the host unloaded (its code is not called any more).
  bool PluginCallable(int32_t id);

  // ---- Frame windows and their ribbons. The main window is the first
  // frame; each frame has its ribbon, built from the host's ribbon
  // definition when first asked for. A new frame is announced to every
  // initialised plug-in (lifecycle slot 5) while it is the frame being
  // built; a closed one with slot 8.
  HWND CreateFrameWindow();
  void CloseFrameWindow(HWND frame);
  std::vector<HWND> FrameWindows();
  HWND ActiveFrame();
  void SetActiveFrame(HWND frame);
  // Leaves parts of the host's ribbon definition out of ribbons built from
  // now on, by path ("Ribbon_Category_Protect/AD RMS Protect"); the ribbons
  // already built are dropped and built anew when next asked for.
  void SetRibbonOmissions(std::vector<std::string> paths);
  // An element by its path from the category ("Ribbon_Category_Protect/AD
  // RMS Protect/PE_RestrictAccess/subItem_noIssuer"), in `frame` (null: the
  // active frame); null when there is none.
  RibbonElement FindRibbonElement(HWND frame, const std::string& path);
  std::vector<RibbonElement> RibbonItems(RibbonElement element);
  std::optional<RibbonElementInfo> RibbonInfo(RibbonElement element);
  // The titles a person reads on a category and a panel.
  std::u16string RibbonTitle(HWND frame, const std::string& path);
  // What the ribbon shows as the user looks at it: the enable and marked
  // procedures' answers (the element's own state without one).
  bool IsRibbonElementEnabled(RibbonElement element);
  bool IsRibbonElementMarked(RibbonElement element);
  // The user opens a drop-down (its drop-down procedure runs) or chooses an
  // element (its execute procedure runs when it is visible and enabled);
  // false when nothing ran.
  bool OpenRibbonDropDown(RibbonElement element);
  bool ExecuteRibbonElement(RibbonElement element);
  // The host's own state of one of its elements (a document-management
  // server enables "Check Out", ...).
  void SetRibbonElementEnabled(RibbonElement element, bool enabled);
  // The classic tool bars: buttons by tool bar and name, enabled or not.
  void SetToolbarButton(const std::string& toolbar, const std::string& button, bool enabled);
  std::vector<std::string> ToolbarButtons(const std::string& toolbar);

  // ---- Message bars of the open documents (they go with the document).
  std::vector<MessageBarRecord> MessageBars(HostDocument document);
  // The user presses a shown, enabled button: its callback runs; false when nothing ran.
  bool PressMessageBarButton(HostDocument document, const std::string& bar, const std::string& button);

  // ---- Usage events, progress windows and the document properties dialog.
  std::vector<UsageEventRecord> UsageEvents();
  void ClearUsageEvents();
  std::vector<ProgressRecord> ProgressWindows();
  // ---- Document-management connectors: the user picks `storeFiles` in the
  // connector's store; the copies are what the file dialog then answers
  // (Windows paths), and HostAppFileDialogGetConnector names the connector.
  std::vector<std::u16string> FetchConnectorFiles(const std::u16string& connector,
                                                  const std::vector<std::string>& storeFiles);
  std::vector<ConnectorFileRecord> ConnectorFiles();

  // The user who watches progress windows (none: nobody cancels).
  void SetProgressWatcher(ProgressWatcher watcher);
  // The pages of the document properties dialog that were asked for.
  std::vector<std::string> DocPropertiesShown();

  // The host's "remove security" of a document: every registered security
  // method that applies to it (slot 4) is asked to remove its protection
  // (slot 8). True when no method applied or the one that applied did so.
  bool RemoveDocumentSecurity(HostDocument document);

  // ---- The host's own state of a document; a document that is not open
  // gives the defaults and is not changed.
  DocumentState GetDocumentState(HostDocument document);
  void SetDocumentState(HostDocument document, const DocumentState& state);

  // Why the last OpenDocumentFile failed (the parser's or the handler's
  // reason); empty after a successful open.
  std::string LastOpenError();

 private:
  Host() = default;
  static int64_t Key(int32_t category, int32_t selector) {
    return (static_cast<int64_t>(category) << 32) | static_cast<uint32_t>(selector);
  }
  PluginRecord* Bond(std::unique_ptr<PluginRecord> plugin, PlugInMainProc plugInMain,
                     std::string* error, const LoadOptions& options);
  void DefineEntries();
  HostDocument AddDocument(const std::u16string& path, const std::string& nativePath, void* parser);
  // Takes the document off the list and frees it, without any events.
  bool ForgetDocument(HostDocument document);
  void CloseAllDocuments();

  struct HftTable {
    std::vector<void*> entries;
  };

  std::recursive_mutex mutex_;
  std::atomic<uint64_t> entryCalls_{0};
  std::atomic<uint64_t> xmlChildSteps_{0};
  bool started_ = false;
  std::map<int64_t, void*> entries_;
  std::array<void*, 4> coreTable_{};
  std::vector<std::unique_ptr<PluginRecord>> plugins_;
  int32_t nextPluginId_ = 1;
  int32_t currentPlugin_ = 0;
  std::vector<std::string> journal_;
  std::deque<MessageBoxAnswer> answers_;
  std::vector<MessageBoxRecord> boxes_;
  std::function<void(const MessageBoxRecord&)> boxObserver_;
  std::function<int32_t(const MessageBoxRecord&)> boxResponder_;
  std::map<Hft, std::unique_ptr<HftTable>> hftTables_;
  std::map<std::pair<std::string, int32_t>, Hft> hftNames_;
  HandleStats handles_;
  HWND mainWindow_ = nullptr;
  bool appDataAvailable_ = true;
  std::string pluginsFolderOverride_;
  int32_t uiLanguage_ = 1033;
  // A deque keeps each record's address, which is a command gate's handle.
  std::deque<TableRegistration> registrations_;
  struct OpenDocument {
    HostDocument document;
    std::u16string path;
    std::string nativePath;
  };
  std::vector<OpenDocument> documents_;  // in order of opening
  HostDocument activeDocument_ = nullptr;
  std::vector<std::u16string> openedPaths_;
  std::string lastOpenError_;
  bool quitting_ = false;
  bool fullScreen_ = false;
  std::vector<std::string> requests_;
  std::string activeTool_ = "Hand";
  // The security dialog's document and the method whose pane it shows.
  HostDocument securityDialogDocument_ = nullptr;
  const void* securityDialogPaneTable_ = nullptr;
  // Raises activate for the active document when it is not the one last
  // announced (and deactivate for that one when it is still open).
  void AnnounceActiveDocument();
  HostDocument announcedActive_ = nullptr;
};

// Per-category entry definitions, each in its own source.
void DefineHftEntries(Host& host);
void DefineStringEntries(Host& host);
void DefineArrayEntries(Host& host);
void DefineAppEntries(Host& host);
void DefineLangEntries(Host& host);
void DefineUiEntries(Host& host);
void DefineCryptEntries(Host& host);
void DefineCodecEntries(Host& host);
void DefineBase64Entries(Host& host);
void DefineSignatureEntries(Host& host);
void DefineXmlEntries(Host& host);
void DefinePluginsEntries(Host& host);
void DefineExtEntries(Host& host);
void DefineRegistrationEntries(Host& host);
void DefineDocumentEntries(Host& host);
void DefinePdfEntries(Host& host);
void DefineFileEntries(Host& host);
void DefineCoverEntries(Host& host);
void DefinePageContentEntries(Host& host);
void DefineRibbonEntries(Host& host);
void DefineBarEntries(Host& host);
void DefineEventEntries(Host& host);
void DefineConvertEntries(Host& host);
void DefineConnectorEntries(Host& host);
void DefineLabelEntries(Host& host);

// Why the last HostAppConvertToPdf failed (empty after a success).
std::string LastConversionError();

}  // namespace qhost

/*
 * Runs the dialogs that protect a batch of files with an RMS template, from picking the files to
 * reporting the result. RunBatchEncryptCommand drives it: the add-files dialog builds one
 * BatchFileEntry per row, the template dialog yields a BatchTemplate, and both go to
 * RunBatchEncryption, whose errors fill the last dialog. Until OK a list row owns its entry, the
 * document opened for it and a connector's local copy; OnOK copies the entries to m_entries, and
 * from then on the command must hand them to FinishBatchEncryption on whichever way it leaves. An
 * empty output folder stands for "beside the source" throughout. The tooltip and list box classes
 * serve the output and template dialogs.
 */
#include "batch/BatchDialogs.h"

#include <algorithm>
#include <memory>

#include "policyui/TemplateStore.h"
#include "commands/RibbonManager.h"
#include "rms/RmsClientLoader.h"
#include "rms/TemplateLists.h"
#include "shell/Helpers.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "shell/QIPCPlgApp.h"
#include "win32/commctrl.h"
#include "win32/controls.h"
#include "win32/files.h"
#include "win32/gdi.h"
#include "win32/input.h"
#include "win32/shobjidl.h"
#include "win32/text.h"

namespace {

// Ids for LoadResText. Some of these texts are format strings for Format and FormatNumber, and two
// hold several pieces separated by '/', which the OnInitDialog methods cut apart, so an edited
// text must keep its placeholders and slashes.
constexpr UINT kSuccessString = 1008;
constexpr UINT kColumnsString = 1271;
constexpr UINT kCountString = 1272;
constexpr UINT kCaptionString = 1273;
constexpr UINT kDuplicateString = 1274;
constexpr UINT kAllFilesFilterString = 1275;
constexpr UINT kMoreFiltersString = 1276;
constexpr UINT kFolderTitleString = 1277;
constexpr UINT kNoPermissionString = 1278;
constexpr UINT kFormatErrorString = 1279;
constexpr UINT kOutputFolderTitleString = 1280;
constexpr UINT kAlreadyProtectedString = 1282;
constexpr UINT kErrorLabelsString = 1283;
constexpr UINT kFailedString = 1284;
constexpr UINT kEncryptingStepString = 1285;
constexpr UINT kConvertingStepString = 1286;
constexpr UINT kTooltipTitleString = 1287;
constexpr UINT kTooltipString = 1288;
constexpr UINT kReaderFilterString = 1289;
constexpr UINT kPortfolioString = 1290;
constexpr UINT kSignedString = 1295;

constexpr char kReaderProduct[] = "Quelt Vavuzo";
constexpr WCHAR kIncludeFilter[] =
    u"\t*.pdf;*.ppdf;*.txt;*.text;*.htm;*.html;*.shtml;\t*.bmp;*.dib;*.jpg;*.jpeg;*.jpe;*.gif;\t*.tif;*.tiff;*.png;"
    u"*.wps;*.doc;*.rtf;\t*.docx;*.dot;*.dotx;*.docm;*.dotm;*.ppt;\t*.pptx;*.pot;*.potx;*.pptm;*.ppsx;*.ppsm;\t*."
    u"potm;*.xls;*.xlt;*.xlsx;*.xltx;*.xlsm;\t*.xlsb;*.xltm;*.vsd;*.mpp;";
constexpr WCHAR kFolderExtensions[] =
    u"|.pdf|.txt|.text|.htm|.html|.shtml|.bmp|.dib|.jpg|.jpeg|.jpe|.gif|.tif|.tiff|.png|.wps|.doc|.rtf|.docx|.dot|"
    u".dotx|.docm|.dotm|.ppt|.pptx|.pot|.potx|.pptm|.ppsx|.ppsm|.potm|.xls|.xlt|.xlsx|.xltx|.xlsm|.xlsb|.xltm|.vsd|"
    u".ppdf | .mpp | ";
constexpr WCHAR kReaderFolderExtensions[] = u"|.pdf|.ppdf";
// Room for 65534 paths of 260 characters.
constexpr size_t kFileNameBufferLength = 17038840;
// The connector plug-ins the host's file dialog offers (the host's own).
constexpr const WCHAR* kConnectorPlugins[] = {
    u"ConnectorDocuShare", u"ConnectorSharePoint", u"ConnectorOpenText", u"ConnectorDocumentum", u"ConnectorWorksite",
    u"ConnectorFileNet",   u"ConnectorOneDrive",   u"ConnectorDropbox",  u"ConnectorBox"};
// Passed when the connectors are enabled, when dialog events are forwarded and when a downloaded
// copy is released.
constexpr int32_t kConnectorKind = 4;
constexpr UINT kSysKeyDown = 0x0104;
constexpr UINT kMiddleButtonDown = 0x0207;
constexpr UINT kMiddleButtonUp = 0x0208;
constexpr UINT kHidePrefix = 0x00100000;  // DT_HIDEPREFIX
constexpr DWORD kBackupSemantics = 0x02000000;  // FILE_FLAG_BACKUP_SEMANTICS
constexpr WPARAM kKeyUp = 0x26, kKeyDown = 0x28;

// The resource text itself is the format, so it needs exactly one placeholder, for a wide string;
// FormatNumber is the counterpart for an int.
std::u16string Format(UINT id, const std::u16string& value) {
  return qw::FormatWide(LoadResText(id).c_str(), value.c_str());
}

std::u16string FormatNumber(UINT id, int value) { return qw::FormatWide(LoadResText(id).c_str(), value); }

std::u16string FileNameOf(const std::u16string& path) {
  CHostWideString name;
  GetFileNameFromPath(path.c_str(), name);
  // A std::u16string must not be built from a null pointer, so a missing name becomes an empty
  // one.
  return name.Text() ? name.Text() : u"";
}

// The screen's logical pixels per inch over 96.
double ScreenScale() {
  HDC screen = GetDC(nullptr);
  // Without a screen DC the 96 here makes the scale 1.0. A display at 144 dots per inch gives 144
  // / 96.0 = 1.5.
  const int dpi = screen ? GetDeviceCaps(screen, LOGPIXELSX) : 96;
  if (screen) ReleaseDC(nullptr, screen);
  return dpi / 96.0;
}

// After the default creation, the batch dialogs are mirrored for a
// right-to-left language.
LRESULT MirrorForRightToLeft(CWnd& window, LRESULT created) {
  // Zero from WM_NCCREATE means that the window is not to be created, so it is passed back
  // untouched and no style is changed.
  if (!created) return created;
  // Set this early, the style is in place before the dialog's controls are created, and child
  // windows take over their parent's mirroring by default.
  if (HostAppIsRightToLeftUI() && !(window.GetExStyle() & WS_EX_LAYOUTRTL)) window.ModifyStyleEx(0, WS_EX_LAYOUTRTL);
  return created;
}

// Call after CDialog::OnInitDialog, when the window and its controls exist. The template id has to
// be the one the dialog was created from, since the translation is looked up by it.
void Prepare(CDialog& dialog, UINT templateId) {
  HostLangTranslateDialog(g_resourceProvider, dialog.m_hWnd, templateId);
  HostUIPrepareDialog(dialog.m_hWnd);
}

bool ProductIsReader() {
  CHostByteString product;
  HostAppGetProductName(product);
  return HostByteStringEqualEx(product, kReaderProduct) != FALSE;
}

// A null dictionary simply counts as "not RMS", so callers can pass on the result of a failed
// lookup without testing it.
bool TypeIsRms(PdfDict dict, const char* key) {
  if (!dict) return false;
  CHostByteString type;
  HostPdfDictGetString(dict, key, type);
  return HostByteStringEqualEx(type, "QueltRMS") || HostByteStringEqualEx(type, "QueltRMSV2") ||
         HostByteStringEqualEx(type, "MicrosoftIRMServices");
}

// Whether the file on disk carries an RMS protection: an encrypted payload
// of an RMS crypt filter, a classic RMS cover, or an RMS encryption filter.
bool IsRmsProtectedFile(const std::u16string& path) {
  // A file that cannot be parsed gives false, the same answer as an unprotected one, so false does
  // not prove that the file is readable.
  PdfParser parser = HostPdfParserNew();
  if (!parser) return false;
  bool result = false;
  HostPdfDoc document = HostPdfParserStartParse(parser, path.c_str(), 0) == 0 ? HostPdfParserGetDocument(parser) : nullptr;
  if (document) {
    int32_t kind = 0;
    CHostWideString filter;
    float version = 0;
    // The payload kind decides where the marker is looked up: kind 2 names its crypt filter, kind
    // 1 has a "Wrapper" dictionary in the trailer, and everything else is judged by the Filter of
    // the encryption dictionary.
    if (PayloadReader reader = HostPayloadReaderNew(document)) {
      kind = HostPayloadReaderGetKind(reader);
      if (kind == 2) HostPayloadReaderGetCryptFilter(reader, filter, &version);
      HostPayloadReaderDestroy(reader);
    }
    if (kind == 2) {
      const std::u16string name = filter.Text() ? filter.Text() : u"";
      result = name == u"MicrosoftIRMServices" || name == u"QueltRMS";
    } else if (kind == 1) {
      PdfDict trailer = HostPdfParserGetTrailer(parser);
      result = TypeIsRms(trailer ? HostPdfDictGetDict(trailer, "Wrapper") : nullptr, "Type");
    } else {
      PdfDict encrypt = HostPdfParserGetEncryptDict(parser);
      if (encrypt) {
        CHostByteString name;
        HostPdfDictGetString(encrypt, "Filter", name);
        result = HostByteStringEqualEx(name, "MicrosoftIRMServices") || HostByteStringEqualEx(name, "QueltRMS");
      }
    }
  }
  // The document and the dictionaries were obtained through the parser, so it is destroyed after
  // the last of them has been read.
  HostPdfParserDestroy(parser);
  return result;
}

// A path that ends in "PDF" or "PPDF", in any case.
bool LooksLikePdf(const std::u16string& path) {
  auto endsWith = [&](std::u16string_view tail) {
    // The length is tested first because path.size() - tail.size() is unsigned: for a path shorter
    // than the tail it would wrap to a huge offset and substr would throw.
    return path.size() >= tail.size() && qw::EqualsNoCase(std::u16string_view(path).substr(path.size() - tail.size()), tail);
  };
  return endsWith(u"PDF") || endsWith(u"PPDF");
}

// The planned output of a row: beside its source, or in the output folder;
// a converted input gets the extension "pdf".
std::u16string PlannedOutput(const BatchFileEntry& entry, const std::u16string& folder) {
  auto withPdfExtension = [](const std::u16string& name) {
    const size_t dot = name.find_last_of(u'.');
    return dot == std::u16string::npos ? std::u16string() : name.substr(0, dot + 1) + u"pdf";
  };
  // With no folder, "C:\in\a.docx" gives "C:\in\a.pdf", while an input that is already a PDF gives
  // an empty path, meaning that no separate output is planned.
  if (folder.empty()) return entry.needsConversion ? withPdfExtension(entry.sourcePath) : std::u16string();
  // With the folder "D:\out", "C:\in\a.docx" becomes "D:\out\a.pdf" and "C:\in\b.pdf" becomes
  // "D:\out\b.pdf"; the source's own folders are dropped.
  const size_t slash = entry.sourcePath.find_last_of(u'\\');
  std::u16string name = slash == std::u16string::npos ? entry.sourcePath : entry.sourcePath.substr(slash + 1);
  if (entry.needsConversion) {
    const size_t dot = name.find_last_of(u'.');
    if (dot != std::u16string::npos) name = name.substr(0, dot + 1) + u"pdf";
  }
  // back() needs a non-empty string, which the early return above ensures. A drive root such as
  // "D:\" already ends in a backslash and gets no second one.
  return folder + (folder.back() == u'\\' ? u"" : u"\\") + name;
}

// The folder the user picks in the system's folder browser; empty when
// cancelled.
std::u16string BrowseForFolder(HWND owner, UINT titleId) {
  // The structure below keeps a bare pointer to this text, so the string has to live until the
  // browser closes.
  const std::u16string title = LoadResText(titleId);
  WCHAR name[MAX_PATH] = {};
  BROWSEINFOW info{};
  info.hwndOwner = owner;
  info.pszDisplayName = name;
  info.lpszTitle = title.c_str();
  info.ulFlags = BIF_RETURNONLYFSDIRS | BIF_DONTGOBELOWDOMAIN;
  LPITEMIDLIST list = SHBrowseForFolderW(&info);
  if (!list) return u"";
  WCHAR path[MAX_PATH] = {};
  const BOOL got = SHGetPathFromIDListW(list, path);
  // The shell allocates the item list for the caller, who has to free it, and does so here whether
  // or not a path came out of it. An item without a file system path ends as an empty string, just
  // like cancelling.
  CoTaskMemFree(list);
  return got ? std::u16string(path) : std::u16string();
}

// Opens a directory, which CreateFileW allows only with the backup flag. Deletion is not shared,
// so while the handle is open the folder cannot be deleted or renamed. An empty name and a failed
// open give the same INVALID_HANDLE_VALUE, which CloseFolderHandle ignores.
HANDLE OpenFolderHandle(const std::u16string& folder) {
  if (folder.empty()) return INVALID_HANDLE_VALUE;
  return CreateFileW(folder.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                     kBackupSemantics, nullptr);
}

// Takes the handle by reference and resets it, so a second call does nothing. The output dialog
// relies on that: both its OnDestroy and its destructor come here.
void CloseFolderHandle(HANDLE& handle) {
  if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  handle = INVALID_HANDLE_VALUE;
}

}  // namespace

// ---- the file dialog

CBatchEncryptFileDialog::CBatchEncryptFileDialog(const WCHAR* filter, CWnd* parent)
    : CFileDialog(TRUE, nullptr, nullptr,
                  OFN_OVERWRITEPROMPT | OFN_HIDEREADONLY | OFN_ALLOWMULTISELECT | OFN_PATHMUSTEXIST |
                      OFN_FILEMUSTEXIST | OFN_EXPLORER | OFN_ENABLESIZING,
                  filter, parent) {
  // Done in the constructor, so the connectors are registered before the caller can reach DoModal.
  // The plug-ins are added first and then enabled together.
  for (const WCHAR* plugin : kConnectorPlugins) HostAppFileDialogAddConnector(this, plugin);
  HostAppFileDialogEnableConnectors(this, kConnectorKind);
}

void CBatchEncryptFileDialog::OnItemSelected(DWORD controlId, DWORD itemId) {
  // Nothing is decided here; the event goes on to the host with the kind that the constructor
  // enabled.
  HostAppFileDialogForwardEvent(u"", this, this, controlId, itemId, kConnectorKind, 0);
}

// ---- the add-files dialog

IMPLEMENT_DYNAMIC(CDlgBatchEncryptAddFiles, CDialog)

BEGIN_MESSAGE_MAP(CDlgBatchEncryptAddFiles, CDialog)
  ON_BN_CLICKED(kBatchAddButton, &CDlgBatchEncryptAddFiles::OnAddMenu)
  ON_COMMAND(kBatchAddFilesCommand, &CDlgBatchEncryptAddFiles::OnAddFiles)
  ON_COMMAND(kBatchAddFolderCommand, &CDlgBatchEncryptAddFiles::OnAddFolder)
  ON_BN_CLICKED(kBatchOutputOptions, &CDlgBatchEncryptAddFiles::OnOutputOptions)
  ON_BN_CLICKED(kBatchMoveUp, &CDlgBatchEncryptAddFiles::OnMoveUp)
  ON_BN_CLICKED(kBatchMoveDown, &CDlgBatchEncryptAddFiles::OnMoveDown)
  ON_BN_CLICKED(kBatchRemove, &CDlgBatchEncryptAddFiles::OnRemove)
  ON_NOTIFY(NM_SETFOCUS, kBatchFileList, &CDlgBatchEncryptAddFiles::OnListFocus)
  ON_NOTIFY(LVN_ITEMCHANGED, kBatchFileList, &CDlgBatchEncryptAddFiles::OnListChanged)
  ON_NOTIFY(LVN_DELETEITEM, kBatchFileList, &CDlgBatchEncryptAddFiles::OnDeleteRow)
  ON_MESSAGE(WM_NCCREATE, &CDlgBatchEncryptAddFiles::OnNcCreate)
END_MESSAGE_MAP()

CDlgBatchEncryptAddFiles::CDlgBatchEncryptAddFiles(CWnd* parent)
    : CDialog(kBatchAddFilesTemplate, parent), m_folderHandle(INVALID_HANDLE_VALUE) {}

CDlgBatchEncryptAddFiles::~CDlgBatchEncryptAddFiles() {
  // Lets go of the output folder that OnOutputOptions kept open. m_entries is not cleaned up here,
  // because after OK its documents are the command's to finish.
  CloseFolderHandle(m_folderHandle);
  // Non-null when PrepareEntry made an entry that AttachEntry did not take over into a row.
  delete m_pending;
}

void CDlgBatchEncryptAddFiles::DoDataExchange(CDataExchange* pDX) {
  CDialog::DoDataExchange(pDX);
  // Attaches m_fileList to the control. CDialog::OnInitDialog triggers this exchange, so the list
  // must not be used before that call has returned.
  DDX_Control(pDX, kBatchFileList, m_fileList);
}

LRESULT CDlgBatchEncryptAddFiles::OnNcCreate(WPARAM, LPARAM) { return MirrorForRightToLeft(*this, Default()); }

BOOL CDlgBatchEncryptAddFiles::OnInitDialog() {
  CDialog::OnInitDialog();
  Prepare(*this, kBatchAddFilesTemplate);
  m_fileList.SetExtendedStyle(m_fileList.GetExtendedStyle() | LVS_EX_GRIDLINES | LVS_EX_FULLROWSELECT);
  m_fileList.m_includeFilter = kIncludeFilter;
  m_fileList.m_excludeFilter.clear();
  m_fileList.m_uiLanguage = HostLangGetUILanguage();
  // The callbacks are plain functions without an object of their own, so they get the dialog as
  // their first argument. PrepareEntry can refuse a path; AttachEntry completes the row once it
  // exists.
  m_fileList.Owner_ = this;
  m_fileList.PreAddCallback = &CDlgBatchEncryptAddFiles::PrepareEntry;
  m_fileList.AfterAddCallback = &CDlgBatchEncryptAddFiles::AttachEntry;
  m_fileList.AfterDropCallback = [](CDlgBatchEncryptAddFiles*, int) {};

  // "Name/Location/Size/Modified/Date": every piece followed by a '/' is a
  // column, three times as wide as its title.
  const std::u16string titles = LoadResText(kColumnsString);
  CClientDC dc(&m_fileList);
  // A new DC starts with the system font, so the list's own font is selected to measure the titles
  // as they will be shown. The previous font goes back before the DC is released.
  CFont* font = m_fileList.GetFont();
  CFont* old = font ? dc.SelectObject(font) : nullptr;
  const double scale = ScreenScale();
  size_t start = 0;
  int column = 0;
  // With "Name/Size/" the slashes at 4 and 9 yield two columns; without the final slash "Size"
  // would get none. At scale 1.0 a title 40 pixels wide makes a column of 120.
  for (size_t slash = titles.find(u'/'); slash != std::u16string::npos; slash = titles.find(u'/', start)) {
    const std::u16string title = titles.substr(start, slash - start);
    const int width = static_cast<int>(3 * dc.GetTextExtent(title.c_str(), static_cast<int>(title.size())).cx * scale);
    m_fileList.InsertColumn(column++, title.c_str(), LVCFMT_LEFT, width);
    start = slash + 1;
  }
  if (old) dc.SelectObject(old);
  UpdateCount(0);
  return TRUE;
}

// The count is an argument and not read from the list, because OnDeleteRow runs while the row
// being deleted is still counted.
void CDlgBatchEncryptAddFiles::UpdateCount(int rows) {
  SetDlgItemTextW(m_hWnd, kBatchCountLabel, FormatNumber(kCountString, rows).c_str());
}

bool CDlgBatchEncryptAddFiles::ReaderEdition() { return ProductIsReader(); }

void CDlgBatchEncryptAddFiles::OnAddMenu() {
  CMenu menu;
  if (!menu.LoadMenu(kBatchAddMenu)) return;
  HostLangTranslateMenu(g_resourceProvider, menu.m_hMenu, kBatchAddMenu);
  CMenu* popup = menu.GetSubMenu(0);
  if (!popup) return;
  RECT button{};
  ::GetWindowRect(::GetDlgItem(m_hWnd, kBatchAddButton), &button);
  // GetWindowRect returns screen coordinates, which TrackPopupMenu expects, so the menu opens at
  // the button's lower left corner. The picked command then arrives through the message map in
  // OnAddFiles or OnAddFolder.
  popup->TrackPopupMenu(0, button.left, button.bottom, this);
}

// Takes the chosen paths through three gates: not a portfolio, not listed yet, and accepted by the
// list's AddFile, which leads to PrepareEntry. A path that came from a connector must end as a
// row, be the copy of a listed row, or be handed back.
void CDlgBatchEncryptAddFiles::OnAddFiles() {
  const std::u16string caption = LoadResText(kCaptionString);
  const std::u16string duplicate = LoadResText(kDuplicateString);
  const std::u16string portfolio = LoadResText(kPortfolioString);
  const std::u16string filter = ReaderEdition() ? LoadResText(kReaderFilterString)
                                                : LoadResText(kAllFilesFilterString) + LoadResText(kMoreFiltersString);
  CBatchEncryptFileDialog dialog(filter.c_str(), this);
  // With multiple selection the system dialog returns the chosen names in one buffer and fails if
  // they do not fit, so the size is set before DoModal.
  dialog.SetFileBufferLength(kFileNameBufferLength);
  if (dialog.DoModal() != IDOK) return;
  {
    CHostWideString connector;
    HostAppFileDialogGetConnector(&dialog, connector);
    // A state for this one call: AttachEntry stamps it on the rows and handBack tests it. It is
    // set after the cancel check, so a cancelled dialog leaves it alone.
    if (connector.Text() && *connector.Text()) m_fromConnector = 1;
  }
  std::vector<std::u16string> paths;
  for (POSITION at = dialog.GetStartPosition(); at;) paths.push_back(dialog.GetNextPathName(at));
  // A connector's copy that does not become a row goes back at once.
  auto handBack = [this](const std::u16string& path) {
    if (!m_fromConnector) return;
    // The host is told to let go of the copy before the file is deleted.
    HostAppConnectorReleaseFile(path.c_str(), u"", kConnectorKind, FALSE);
    DeleteFileW(path.c_str());
  };
  for (const std::u16string& path : paths) {
    if (path.empty()) continue;
    const int kind = CheckPortfolio(path);
    if (kind == 1) ShowPluginMessageBox(portfolio.c_str(), caption.c_str(), 0, m_hWnd);
    // Both refusals end here: 1, the portfolio, after its message, and -1, a document that could
    // not be opened, without one.
    if (kind != 0) {
      handBack(path);
      continue;
    }
    bool listed = false;
    for (int row = 0; row < m_fileList.GetItemCount() && !listed; ++row) {
      // AttachEntry stored the entry pointer as the row's item data. It can be null, hence the
      // test before the path is compared.
      const auto* entry = reinterpret_cast<const BatchFileEntry*>(m_fileList.GetItemData(row));
      listed = entry && entry->sourcePath == path;
    }
    if (listed) {
      // The same path is the listed row's own copy: it stays.
      ShowPluginMessageBox(duplicate.c_str(), caption.c_str(), 0, m_hWnd);
      continue;
    }
    // A negative result means that no row was made, for instance because PrepareEntry refused the
    // file, so nothing else would release a connector's copy.
    if (m_fileList.AddFile(path) < 0) handBack(path);
  }
  // Reset so that files added later from a folder are not taken for connector copies, which
  // ReleaseEntry would delete from the disk.
  m_fromConnector = 0;
  UpdateButtons();
}

void CDlgBatchEncryptAddFiles::OnAddFolder() {
  const std::u16string caption = LoadResText(kCaptionString);
  const std::u16string portfolio = LoadResText(kPortfolioString);
  const std::u16string folder = BrowseForFolder(m_hWnd, kFolderTitleString);
  if (folder.empty()) return;
  std::vector<std::u16string> paths;
  // The subfolders are searched as well, and the reader edition takes a shorter list of
  // extensions. Files found this way are the user's own, with m_fromConnector at 0, so a refused
  // one is just skipped.
  FindFilesRecursive(folder, ReaderEdition() ? kReaderFolderExtensions : kFolderExtensions, paths);
  for (const std::u16string& path : paths) {
    const int kind = CheckPortfolio(path);
    if (kind == 1) ShowPluginMessageBox(portfolio.c_str(), caption.c_str(), 0, m_hWnd);
    if (kind != 0) continue;
    m_fileList.AddFile(path);
  }
  if (m_fileList.GetItemCount() > 0) {
    ::EnableWindow(::GetDlgItem(m_hWnd, kBatchRemove), TRUE);
    ::EnableWindow(::GetDlgItem(m_hWnd, IDOK), TRUE);
  }
  UpdateButtons();
}

// The returned document belongs to the host and to the user who has it open. Callers may use it
// but must not close it, which is why they remember whether it came from here.
HostDocument CDlgBatchEncryptAddFiles::FindOpenDocument(const std::u16string& path) {
  for (int32_t i = HostAppCountDocs() - 1; i >= 0; --i) {
    HostDocument doc = HostAppGetDocByIndex(i);
    if (!doc) continue;
    CHostWideString docPath;
    HostDocGetFilePath(doc, docPath);
    if (HostWideStringCompareText(docPath, path.c_str()) == 0) return doc;
  }
  return nullptr;
}

// Returns 1 for a portfolio, 0 for another document or a name without ".pdf", and -1 when the
// document cannot be opened or has no PDF behind it. Callers go on only with 0.
int CDlgBatchEncryptAddFiles::CheckPortfolio(const std::u16string& path) {
  // Any letter case: "Report.PDF" is tested as "report.pdf" is.
  if (qw::ToLower(path).find(u".pdf") == std::u16string::npos) return 0;
  HostDocument open = FindOpenDocument(path);
  // A document the user already has open is reused; otherwise it is opened just for this test and
  // closed again below.
  HostDocument doc = open ? open : HostDocOpen(path.c_str(), nullptr, 0, 0);
  if (!doc) return -1;
  HostPdfDoc pdf = HostDocGetPdfDoc(doc);
  const int result = !pdf ? -1 : (HostPdfDocIsPortfolio(pdf) ? 1 : 0);
  if (!open) HostDocClose(doc, 0, 0, 0);
  return result;
}

// Returns a new entry that the caller owns, or null after a refusal. On success the document stays
// open in the entry; ReleaseEntry closes it if the row goes away before OK.
BatchFileEntry* CDlgBatchEncryptAddFiles::CheckPdfFile(const std::u16string& path) {
  HostDocument open = FindOpenDocument(path);
  HostDocument doc = open ? open : HostDocOpen(path.c_str(), nullptr, 0, 0);
  const std::u16string name = FileNameOf(path);
  auto inform = [&](const std::u16string& text) {
    ShowPluginMessageBox(text.c_str(), u"", MB_ICONINFORMATION, m_hWnd);
  };
  if (!doc) {
    // A file the host cannot open is examined directly on disk, so the user hears that it is
    // already protected. Other failures to open bring no message from here.
    if (IsRmsProtectedFile(path)) inform(Format(kAlreadyProtectedString, name));
    return nullptr;
  }
  HostPdfDoc pdf = HostDocGetPdfDoc(doc);
  // The first reason that applies wins, and the order matters: an empty document is reported as a
  // format error even if it is also restricted.
  UINT refusal = 0;
  if (pdf && HostPdfDocGetPageCount(pdf) == 0) {
    refusal = kFormatErrorString;
  } else if (HostDocGetAccessStatus(doc) == 1) {
    refusal = kNoPermissionString;
  } else if (HostDocIsSecured(doc)) {
    CHostWideString method;
    HostDocGetSecurityMethodName(doc, method);
    // A document secured by another method is not refused by this branch; the permission test
    // below still applies to it.
    if (method.Text() && std::u16string(method.Text()) == u"RMS Encryption") refusal = kAlreadyProtectedString;
  } else if (IsRmsProtectedFile(path)) {
    refusal = kAlreadyProtectedString;
  }
  // Tested last and only without an earlier reason, so that a more exact message is not replaced
  // by the general one.
  if (!refusal && !HostDocHasPermission(doc, 8)) refusal = kNoPermissionString;
  if (refusal) {
    // The "already protected" text has a placeholder for the file name; the other two are shown as
    // they are.
    inform(refusal == kAlreadyProtectedString ? Format(refusal, name) : LoadResText(refusal));
    if (!open) HostDocClose(doc, 0, 0, 0);
    return nullptr;
  }
  // Signatures present: protecting changes the file, so the user is told
  // (in its own words) and the file is still added.
  if (PdfDict root = pdf ? HostPdfDocGetRoot(pdf) : nullptr) {
    PdfDict form = HostPdfDictGetDict(root, "AcroForm");
    // A missing form or key counts as 0 and brings no message. In the PDF format the values 2 and
    // 3 are those with the append-only bit set.
    const int32_t flags = form && HostPdfDictKeyExist(form, "SigFlags") ? HostPdfDictGetInteger(form, "SigFlags") : 0;
    if (flags == 2 || flags == 3) inform(Format(kSignedString, name));
  }
  auto* entry = new BatchFileEntry;
  entry->sourcePath = path;
  entry->document = doc;
  // Records who opened the document: 1 means that the user had it open, so nobody here may close
  // it.
  entry->wasOpen = open ? 1 : 0;
  return entry;
}

// Called before a row is made; false keeps the file out. The row does not exist yet, so the entry
// waits in m_pending until AttachEntry gets the row number.
bool CDlgBatchEncryptAddFiles::PrepareEntry(CDlgBatchEncryptAddFiles* dialog, const std::u16string& path) {
  BatchFileEntry* entry = nullptr;
  if (LooksLikePdf(path)) {
    entry = dialog->CheckPdfFile(path);
    if (!entry) return false;
  } else {
    entry = new BatchFileEntry;
    entry->sourcePath = path;
    // A file that is not a PDF has no document, which stays null until conversion, and
    // PlannedOutput changes its extension to "pdf".
    entry->needsConversion = 1;
  }
  delete dialog->m_pending;
  // m_pending holds one entry at a time, so the two callbacks must run in turn for a file before
  // the next file is prepared.
  dialog->m_pending = entry;
  return true;
}

void CDlgBatchEncryptAddFiles::AttachEntry(CDlgBatchEncryptAddFiles* dialog, int row, const std::u16string&) {
  ::EnableWindow(::GetDlgItem(dialog->m_hWnd, IDOK), TRUE);
  // Neither PrepareEntry nor CheckPdfFile records where the file came from, so the mark is set
  // here, while OnAddFiles still holds its state.
  if (dialog->m_pending) dialog->m_pending->fromConnector = dialog->m_fromConnector;
  dialog->m_fileList.SetItemData(row, reinterpret_cast<DWORD_PTR>(dialog->m_pending));
  // From here on the row owns the entry and OnDeleteRow frees it. Without this reset the
  // destructor or the next PrepareEntry would delete it a second time.
  dialog->m_pending = nullptr;
  dialog->UpdateCount(dialog->m_fileList.GetItemCount());
}

// Moving works on one unbroken block. Of six rows, selecting 2, 3 and 4 enables both buttons, 0
// and 1 only "down", 4 and 5 only "up", and 2 and 4 neither.
void CDlgBatchEncryptAddFiles::SetMoveButtons() {
  const std::vector<int> selected = m_fileList.SelectedRows();
  bool consecutive = !selected.empty();
  for (size_t i = 1; i < selected.size(); ++i) consecutive = consecutive && selected[i] == selected[i - 1] + 1;
  // An empty selection makes consecutive false, so back() and front() are not reached on an empty
  // vector.
  const bool down = consecutive && selected.back() < m_fileList.GetItemCount() - 1;
  const bool up = consecutive && selected.front() != 0;
  ::EnableWindow(::GetDlgItem(m_hWnd, kBatchMoveDown), down ? TRUE : FALSE);
  ::EnableWindow(::GetDlgItem(m_hWnd, kBatchMoveUp), up ? TRUE : FALSE);
}

void CDlgBatchEncryptAddFiles::UpdateButtons() {
  // The focus goes back to the list after a button was used. This can raise NM_SETFOCUS, whose
  // handler sets the buttons itself and does not call this method again.
  if (::GetFocus() != m_fileList.m_hWnd) m_fileList.SetFocus();
  const bool any = !m_fileList.SelectedRows().empty();
  ::EnableWindow(::GetDlgItem(m_hWnd, kBatchRemove), any ? TRUE : FALSE);
  SetMoveButtons();
}

void CDlgBatchEncryptAddFiles::OnListFocus(NMHDR*, LRESULT* result) {
  // Giving the list the focus here would come back: only the buttons.
  const bool any = !m_fileList.SelectedRows().empty();
  ::EnableWindow(::GetDlgItem(m_hWnd, kBatchRemove), any ? TRUE : FALSE);
  SetMoveButtons();
  *result = -1;
}

void CDlgBatchEncryptAddFiles::OnListChanged(NMHDR*, LRESULT* result) {
  // Selecting a row by mouse, keyboard or code ends up here, so the buttons follow the selection
  // without each caller updating them.
  UpdateButtons();
  *result = -1;
}

void CDlgBatchEncryptAddFiles::OnMoveUp() {
  m_fileList.MoveSelectionUp();
  // The block keeps its rows selected but may now touch an end of the list, so the move buttons
  // are worked out again. Remove does not depend on the position.
  SetMoveButtons();
}

void CDlgBatchEncryptAddFiles::OnMoveDown() {
  m_fileList.MoveSelectionDown();
  SetMoveButtons();
}

void CDlgBatchEncryptAddFiles::OnRemove() {
  const std::vector<int> selected = m_fileList.SelectedRows();
  // From the bottom up, because deleting a row shifts those below it and would make the remaining
  // numbers wrong. Each deletion reaches OnDeleteRow, which frees the row's entry.
  for (auto it = selected.rbegin(); it != selected.rend(); ++it) m_fileList.DeleteItem(*it);
  m_fileList.Invalidate();
  if (!selected.empty()) {
    // The row above the first removed one gets selected: after removing 2 and 4 that is row 1,
    // after removing 0 it is the new row 0. In an emptied list there is nothing to select and the
    // call has no effect.
    const int select = selected.front() == 0 ? 0 : selected.front() - 1;
    m_fileList.SetItemState(select, LVIS_SELECTED, LVIS_SELECTED);
  }
  UpdateButtons();
}

// Gives back what an entry holds, but not the entry itself, which the caller deletes. The document
// is closed before a connector's copy is deleted, since an open file may resist deletion.
void CDlgBatchEncryptAddFiles::ReleaseEntry(BatchFileEntry& entry) {
  if (entry.document && !entry.wasOpen) HostDocClose(entry.document, 0, 0, 0);
  entry.document = nullptr;
  if (entry.fromConnector) {
    HostAppConnectorReleaseFile(entry.sourcePath.c_str(), u"", kConnectorKind, FALSE);
    DeleteFileW(entry.sourcePath.c_str());
  }
}

// The one place where a row's entry is freed, whether the user removes the row or the list is
// destroyed with the dialog.
void CDlgBatchEncryptAddFiles::OnDeleteRow(NMHDR* header, LRESULT* result) {
  const auto* row = reinterpret_cast<NMLISTVIEW*>(header);
  auto* entry = reinterpret_cast<BatchFileEntry*>(row->lParam);
  // Before OK the row's document and connector copy go with it; after OK
  // they belong to the batch.
  if (entry && m_entries.empty()) ReleaseEntry(*entry);
  // The notification arrives before the row is gone, so the list still counts it: with three rows
  // the label must show 2.
  const int left = m_fileList.GetItemCount() - 1;
  UpdateCount(left);
  if (left <= 0 && m_hWnd) ::EnableWindow(::GetDlgItem(m_hWnd, IDOK), FALSE);
  // Correct after OK too, because m_entries holds copies and not this pointer.
  delete entry;
  *result = 0;
}

void CDlgBatchEncryptAddFiles::OnOutputOptions() {
  CDlgBatchEncryptOutput options(this);
  // The current choice goes in so that the dialog opens with it. If the user cancels, both the
  // folder and the open handle stay as they were.
  options.m_folder = m_outputFolder;
  if (options.DoModal() != IDOK) return;
  m_outputFolder = options.m_folder;
  CloseFolderHandle(m_folderHandle);
  // The options dialog closes its own handle when it goes away, so this dialog opens another and
  // holds the folder until it is destroyed or the choice changes.
  m_folderHandle = OpenFolderHandle(m_outputFolder);
}

// Handles Tab on the Add button itself: the focus goes to the list and its focus mark to the first
// selected row, or to row 0. The selection is not changed. With an empty list the key is swallowed
// and the focus stays on the button.
BOOL CDlgBatchEncryptAddFiles::PreTranslateMessage(MSG* msg) {
  if (msg->message == WM_KEYDOWN && msg->wParam == VK_TAB && msg->hwnd == ::GetDlgItem(m_hWnd, kBatchAddButton)) {
    const int count = m_fileList.GetItemCount();
    if (count == 0) return TRUE;
    m_fileList.SetFocus();
    const std::vector<int> selected = m_fileList.SelectedRows();
    m_fileList.SetItemState(selected.empty() ? 0 : selected.front(), LVIS_FOCUSED, LVIS_FOCUSED);
    return TRUE;
  }
  return CDialog::PreTranslateMessage(msg);
}

void CDlgBatchEncryptAddFiles::OnOK() {
  std::vector<BatchFileEntry> entries;
  for (int row = 0; row < m_fileList.GetItemCount(); ++row) {
    const auto* entry = reinterpret_cast<const BatchFileEntry*>(m_fileList.GetItemData(row));
    if (!entry) continue;
    BatchFileEntry copy = *entry;
    // Worked out at this point and not when the row was added, because the output folder may have
    // been changed since.
    copy.outputPath = PlannedOutput(copy, m_outputFolder);
    copy.isProtected = 0;
    entries.push_back(std::move(copy));
  }
  // Must happen before the dialog ends: when the list is destroyed, OnDeleteRow finds m_entries
  // filled and leaves the documents open for the batch.
  m_entries = std::move(entries);
  EndDialog(IDOK);
}

// ---- the output options

IMPLEMENT_DYNAMIC(CDlgBatchEncryptOutput, CDialog)

BEGIN_MESSAGE_MAP(CDlgBatchEncryptOutput, CDialog)
  ON_BN_CLICKED(kOutputBrowse, &CDlgBatchEncryptOutput::OnBrowse)
  ON_BN_CLICKED(kOutputChosenFolder, &CDlgBatchEncryptOutput::OnChooseFolder)
  ON_BN_CLICKED(kOutputSameFolder, &CDlgBatchEncryptOutput::OnChooseSameFolder)
  ON_WM_DESTROY()
  ON_MESSAGE(WM_NCCREATE, &CDlgBatchEncryptOutput::OnNcCreate)
END_MESSAGE_MAP()

CDlgBatchEncryptOutput::CDlgBatchEncryptOutput(CWnd* parent)
    : CDialog(kBatchOutputTemplate, parent), m_folderHandle(INVALID_HANDLE_VALUE) {}

// OnDestroy has normally closed the handle already; this covers a dialog whose window was not
// created.
CDlgBatchEncryptOutput::~CDlgBatchEncryptOutput() { CloseFolderHandle(m_folderHandle); }

void CDlgBatchEncryptOutput::DoDataExchange(CDataExchange* pDX) { CDialog::DoDataExchange(pDX); }

LRESULT CDlgBatchEncryptOutput::OnNcCreate(WPARAM, LPARAM) { return MirrorForRightToLeft(*this, Default()); }

BOOL CDlgBatchEncryptOutput::OnInitDialog() {
  CDialog::OnInitDialog();
  Prepare(*this, kBatchOutputTemplate);
  // The caller's folder decides the starting state: empty selects "same folder" and disables
  // Browse, otherwise the folder is shown in the edit field.
  const bool chosen = !m_folder.empty();
  CheckDlgButton(m_hWnd, kOutputChosenFolder, chosen ? BST_CHECKED : BST_UNCHECKED);
  CheckDlgButton(m_hWnd, kOutputSameFolder, chosen ? BST_UNCHECKED : BST_CHECKED);
  if (chosen) SetDlgItemTextW(m_hWnd, kOutputFolderEdit, m_folder.c_str());
  ::EnableWindow(::GetDlgItem(m_hWnd, kOutputBrowse), chosen ? TRUE : FALSE);

  m_tooltip.Create(this, 0);
  const std::u16string title = LoadResText(kTooltipTitleString);
  m_tooltip.SendMessage(TTM_SETTITLEW, 0, reinterpret_cast<LPARAM>(title.c_str()));
  // Setting a maximum width also lets the tip wrap onto several lines. The delays below show it at
  // once and keep it up for 20 seconds, as the text takes a while to read.
  m_tooltip.SetMaxTipWidth(218);
  m_tooltip.SetDelayTime(TTDT_INITIAL, 0);
  m_tooltip.SetDelayTime(TTDT_AUTOPOP, 20000);
  m_tooltip.SetDelayTime(TTDT_RESHOW, 20000);
  m_tooltip.Activate(TRUE);

  // Each radio button as wide as its text; the icon right of the first.
  const double scale = ScreenScale();
  CRect first;
  for (int id : {kOutputSameFolder, kOutputChosenFolder}) {
    HWND radio = ::GetDlgItem(m_hWnd, id);
    if (!radio) continue;
    RECT r{};
    ::GetWindowRect(radio, &r);
    ::ScreenToClient(m_hWnd, reinterpret_cast<POINT*>(&r.left));
    ::ScreenToClient(m_hWnd, reinterpret_cast<POINT*>(&r.right));
    WCHAR text[256] = {};
    ::GetWindowTextW(radio, text, 256);
    HDC dc = ::GetDC(radio);
    // The text is measured with the button's own font, as a fresh DC would use another. A text of
    // 100 pixels at scale 1.5 gives 100 + 31 = 131, the fraction of 31.5 being cut off.
    HGDIOBJ oldFont = ::SelectObject(dc, reinterpret_cast<HGDIOBJ>(::SendMessageW(radio, WM_GETFONT, 0, 0)));
    SIZE size{};
    ::GetTextExtentPoint32W(dc, text, static_cast<int>(std::u16string(text).size()), &size);
    ::SelectObject(dc, oldFont);
    ::ReleaseDC(radio, dc);
    const int width = size.cx + static_cast<int>(21 * scale);
    ::SetWindowPos(radio, nullptr, r.left, r.top, width, r.bottom - r.top, SWP_NOZORDER);
    // The rectangle with the new width is kept, because the icon is placed relative to it.
    if (id == kOutputSameFolder) first = CRect(r.left, r.top, r.left + width, r.bottom);
  }
  // At scale 1.0 a button spanning 10 to 131 across and 20 to 36 down puts the icon at left 137.
  // Its right edge follows on the next line: 137 + 16 + 1 = 154.
  CRect icon(first.right + static_cast<int>(6 * scale), first.top, 0, first.bottom);
  icon.right = icon.left + first.Height() + 1;
  if (HWND iconWindow = ::GetDlgItem(m_hWnd, kOutputInfoIcon))
    ::SetWindowPos(iconWindow, nullptr, icon.left, icon.top, icon.Width(), icon.Height(), SWP_NOZORDER);
  // The tool is the dialog with the icon's rectangle as its hot area, not the icon's window, so
  // this has to come after the icon has been placed.
  m_tooltip.SetTool(this, LoadResText(kTooltipString).c_str(), icon, kOutputInfoIcon);
  return TRUE;
}

void CDlgBatchEncryptOutput::ReopenFolder() {
  CloseFolderHandle(m_folderHandle);
  m_folderHandle = OpenFolderHandle(m_folder);
}

void CDlgBatchEncryptOutput::OnBrowse() {
  const std::u16string folder = BrowseForFolder(m_hWnd, kOutputFolderTitleString);
  // Cancelling leaves the earlier folder, its handle and the edit field as they are.
  if (folder.empty()) return;
  m_folder = folder;
  // Holding the folder open keeps it from being deleted or renamed while the dialog is up.
  ReopenFolder();
  SetDlgItemTextW(m_hWnd, kOutputFolderEdit, m_folder.c_str());
  ::EnableWindow(::GetDlgItem(m_hWnd, IDOK), m_folder.empty() ? FALSE : TRUE);
}

void CDlgBatchEncryptOutput::OnChooseFolder() {
  CheckDlgButton(m_hWnd, kOutputChosenFolder, BST_CHECKED);
  CheckDlgButton(m_hWnd, kOutputSameFolder, BST_UNCHECKED);
  // The folder is read back from the edit field, because OnChooseSameFolder clears m_folder but
  // leaves the text. Switching away and back thus restores the earlier choice; with an empty field
  // OK stays disabled until a folder is picked.
  WCHAR text[MAX_PATH + 1] = {};
  ::GetDlgItemTextW(m_hWnd, kOutputFolderEdit, text, MAX_PATH + 1);
  m_folder = text;
  ::EnableWindow(::GetDlgItem(m_hWnd, kOutputBrowse), TRUE);
  ::EnableWindow(::GetDlgItem(m_hWnd, IDOK), m_folder.empty() ? FALSE : TRUE);
}

void CDlgBatchEncryptOutput::OnChooseSameFolder() {
  CheckDlgButton(m_hWnd, kOutputSameFolder, BST_CHECKED);
  CheckDlgButton(m_hWnd, kOutputChosenFolder, BST_UNCHECKED);
  // The empty string is what tells PlannedOutput to stay beside the source. No folder is needed
  // for that, so OK is enabled regardless.
  m_folder.clear();
  ::EnableWindow(::GetDlgItem(m_hWnd, kOutputBrowse), FALSE);
  ::EnableWindow(::GetDlgItem(m_hWnd, IDOK), TRUE);
}

void CDlgBatchEncryptOutput::OnDestroy() {
  CDialog::OnDestroy();
  // Only the handle goes; m_folder must survive the window, since OnOutputOptions reads it after
  // DoModal.
  CloseFolderHandle(m_folderHandle);
}

BOOL CDlgBatchEncryptOutput::PreTranslateMessage(MSG* msg) {
  switch (msg->message) {
    case WM_KEYDOWN:
    case kSysKeyDown:
    case WM_MOUSEMOVE:
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_RBUTTONDOWN:
    case WM_RBUTTONUP:
    case kMiddleButtonDown:
    case kMiddleButtonUp:
      // The tooltip learns of the mouse through these messages. It merely watches them: they go on
      // to the base class and are handled as usual.
      m_tooltip.RelayEvent(msg);
      break;
    default:
      break;
  }
  return CDialog::PreTranslateMessage(msg);
}

BOOL CQX_ToolTipCtrl::Create(CWnd* owner, DWORD style) {
  // RelayEvent needs the owner to convert coordinates, so this Create has to be used and not one
  // that bypasses it.
  m_owner = owner;
  return CToolTipCtrl::Create(owner, style);
}

// Keeps at most one entry per window, replacing an earlier one. That one is deleted with the id
// given now, so repeated calls for a window must use the same id. The pointers are not owned and
// must stay valid as long as the tooltip relays events.
void CQX_ToolTipCtrl::SetTool(CWnd* window, const WCHAR* text, const RECT& rect, UINT toolId) {
  auto it = std::find(m_tools.begin(), m_tools.end(), window);
  if (it != m_tools.end()) {
    m_tools.erase(it);
    DelTool(window, toolId);
  }
  m_tools.push_back(window);
  AddTool(window, text, &rect, toolId);
}

// Mouse moves that reach the owner are redirected to the first tool window under the pointer, in
// that window's coordinates; other messages, and moves over no tool, are relayed unchanged.
void CQX_ToolTipCtrl::RelayEvent(MSG* msg) {
  if (!m_hWnd || !msg) return;
  if (msg->message == WM_MOUSEMOVE && m_owner && msg->hwnd == m_owner->m_hWnd) {
    POINT at{GET_X_LPARAM(msg->lParam), GET_Y_LPARAM(msg->lParam)};
    for (CWnd* tool : m_tools) {
      RECT r{};
      ::GetWindowRect(tool->m_hWnd, &r);
      ::ScreenToClient(m_owner->m_hWnd, reinterpret_cast<POINT*>(&r.left));
      ::ScreenToClient(m_owner->m_hWnd, reinterpret_cast<POINT*>(&r.right));
      if (!::PtInRect(&r, at)) continue;
      MSG copy = *msg;
      copy.hwnd = tool->m_hWnd;
      POINT p = at;
      ::ClientToScreen(m_owner->m_hWnd, &p);
      ::ScreenToClient(tool->m_hWnd, &p);
      // With a tool window at (100, 50) in the owner, a move at (110, 60) is relayed as (10, 10).
      // In the output dialog the tool is the owner itself, so the point comes out as it went in.
      copy.lParam = MAKELPARAM(p.x, p.y);
      CToolTipCtrl::RelayEvent(&copy);
      // Stops after the first hit, so one move is relayed once.
      return;
    }
  }
  CToolTipCtrl::RelayEvent(msg);
}

// ---- the template choice

int CListBoxEx::AddString(const WCHAR* text) {
  // A list box does not work out its own horizontal scroll range, so the widest text so far is
  // tracked here and the range grows with it. Texts inserted by other means are not measured.
  const int row = CListBox::AddString(text);
  CClientDC dc(this);
  CFont* font = GetFont();
  CFont* old = font ? dc.SelectObject(font) : nullptr;
  TEXTMETRICW metrics{};
  ::GetTextMetricsW(dc.m_hDC, &metrics);
  const std::u16string value = text ? text : u"";
  const int width = dc.GetTextExtent(value.c_str(), static_cast<int>(value.size())).cx + metrics.tmAveCharWidth;
  if (old) dc.SelectObject(old);
  if (width > m_widestItem) {
    m_widestItem = width;
    // Computed once, while it is still 0: at scale 1.0 it is 16 + 6 + 3 = 25, so a widest item of
    // 200 gives a range of 225.
    if (m_itemMargin == 0) m_itemMargin = static_cast<int>(16 * ScreenScale() + 6 + 3);
    SendMessage(LB_SETHORIZONTALEXTENT, static_cast<WPARAM>(m_widestItem + m_itemMargin));
  }
  return row;
}

// An empty text marks the separator row, which is lower than the others: at scale 1.5 it is 7
// pixels high against 30, fractions being cut off.
int CListBoxEx::MeasureItem(int row) const {
  CString text;
  GetText(row, text);
  return static_cast<int>((text.GetLength() ? 20 : 5) * ScreenScale());
}

void CListBoxEx::DrawItem(LPDRAWITEMSTRUCT item) {
  // For an empty list the system may ask for item -1, which arrives as a large unsigned number;
  // the cast makes it negative again.
  if (static_cast<int>(item->itemID) < 0 || static_cast<int>(item->itemID) >= GetCount()) return;
  CDC* dc = CDC::FromHandle(item->hDC);
  const int oldMode = dc->SetBkMode(TRANSPARENT);
  CRect rect(item->rcItem);
  CString text;
  GetText(static_cast<int>(item->itemID), text);
  if (text.GetLength()) {
    const bool selected = (item->itemState & ODS_SELECTED) != 0;
    DrawItemBackground(dc, rect, selected);
    COLORREF oldColor = dc->GetTextColor();
    if (HostExtIsHighContrast()) {
      DWORD selText = 0, selBack = 0;
      HostExtGetHighContrastSelectionColors(&selText, &selBack);
      dc->SetTextColor(selected ? selText : HostExtGetHighContrastTextColor());
    }
    DrawItemText(dc, rect, text);
    dc->SetTextColor(oldColor);
  } else {
    // The separator is a line through the middle of the row: with top 40 and height 5 it lies at
    // 42. Its background is what EraseBackground painted.
    const int y = rect.top + rect.Height() / 2;
    ::MoveToEx(dc->m_hDC, rect.left, y, nullptr);
    ::LineTo(dc->m_hDC, rect.right, y);
  }
  // The DC is lent for this call, so the mode and the text colour are put back as they were found.
  dc->SetBkMode(oldMode);
}

void CListBoxEx::DrawItemBackground(CDC* dc, const CRect& rect, bool selected) {
  COLORREF back = RGB(255, 255, 255), selection = RGB(187, 215, 255);
  // High contrast replaces both colours before either is used, so the drawing below is the same in
  // both modes.
  if (HostExtIsHighContrast()) {
    DWORD selText = 0, selBack = 0;
    HostExtGetHighContrastSelectionColors(&selText, &selBack);
    back = HostExtGetHighContrastBackColor();
    selection = selBack;
  }
  if (selected) {
    dc->FillSolidRect(rect, selection);
    dc->Draw3dRect(rect, selection, selection);
  } else {
    dc->FillSolidRect(rect, back);
  }
}

void CListBoxEx::DrawItemText(CDC* dc, const CRect& rect, const WCHAR* text) {
  CRect inner = rect;
  inner.left += 8;
  dc->DrawText(text, -1, inner, DT_SINGLELINE | DT_VCENTER | kHidePrefix);
}

void CListBoxEx::EraseBackground(CDC* dc) {
  CRect client;
  GetClientRect(&client);
  // The same background as for unselected rows, so the area below the last row does not stand out
  // from them.
  dc->FillSolidRect(client, HostExtIsHighContrast() ? HostExtGetHighContrastBackColor() : RGB(255, 255, 255));
}

LRESULT CListBoxEx::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_ERASEBKGND) {
    EraseBackground(CDC::FromHandle(reinterpret_cast<HDC>(wParam)));
    // Tells Windows that the background is done, so the default brush does not paint over it.
    return TRUE;
  }
  return CListBox::WindowProc(message, wParam, lParam);
}

IMPLEMENT_DYNAMIC(CDlgBatchSelectTemplate, CDialog)

BEGIN_MESSAGE_MAP(CDlgBatchSelectTemplate, CDialog)
  ON_CONTROL(LBN_SELCHANGE, kChoiceIssuers, &CDlgBatchSelectTemplate::OnIssuerChanged)
  ON_CONTROL(LBN_SELCHANGE, kChoiceTemplates, &CDlgBatchSelectTemplate::OnTemplateChanged)
  ON_MESSAGE(WM_NCCREATE, &CDlgBatchSelectTemplate::OnNcCreate)
END_MESSAGE_MAP()

CDlgBatchSelectTemplate::CDlgBatchSelectTemplate(CWnd* parent) : CDialog(kBatchTemplateChoiceTemplate, parent) {}
CDlgBatchSelectTemplate::~CDlgBatchSelectTemplate() = default;

void CDlgBatchSelectTemplate::DoDataExchange(CDataExchange* pDX) {
  CDialog::DoDataExchange(pDX);
  DDX_Control(pDX, kChoiceIssuers, m_issuersList);
  DDX_Control(pDX, kChoiceTemplates, m_templatesList);
}

LRESULT CDlgBatchSelectTemplate::OnNcCreate(WPARAM, LPARAM) { return MirrorForRightToLeft(*this, Default()); }

void CDlgBatchSelectTemplate::LoadIssuers() {
  RmsTemplateIssuerList* list = GetSharedIssuerList();
  int32_t count = 0;
  if (!list || list->GetCount(&count) != 0) return;
  // Not read again, but it keeps the list alive: the issuer pointers obtained in the loop point
  // into it.
  const std::shared_ptr<const IPC_TEMPLATE_ISSUER_LIST> issuers = list->GetList();
  for (int32_t i = 0; i < count && !theApp.WorkersStopping(); ++i) {
    const IPC_TEMPLATE_ISSUER* issuer = nullptr;
    if (list->GetIssuer(i, &issuer) != 0 || !issuer) break;
    // The texts are copied, with null turned into empty, so that the dialog does not depend on the
    // shared list afterwards.
    TemplateIssuer entry;
    entry.name = issuer->displayName ? issuer->displayName : u"";
    entry.intranetUrl = issuer->connectionInfo.intranetUrl ? issuer->connectionInfo.intranetUrl : u"";
    entry.extranetUrl = issuer->connectionInfo.extranetUrl ? issuer->connectionInfo.extranetUrl : u"";
    m_issuers.push_back(std::move(entry));
  }
}

// Fills an issuer on first display: the official templates sorted by name, then, if there are
// custom ones, a separator and those. The resulting order is also the order of the list box rows.
void CDlgBatchSelectTemplate::LoadIssuerTemplates(TemplateIssuer& issuer) {
  if (issuer.loaded) return;
  // Set before the work, so an attempt that fails is not repeated; the issuer then keeps what was
  // loaded, possibly nothing, while the dialog is open.
  issuer.loaded = true;
  RmsTemplateIssuerList* list = GetSharedIssuerList();
  RmsTemplateList* templates = EnsureSharedTemplateList();
  int32_t count = 0;
  if (!list || !templates || list->GetCount(&count) != 0) return;
  // The issuer records live as long as the list held here.
  const std::shared_ptr<const IPC_TEMPLATE_ISSUER_LIST> issuers = list->GetList();
  const IPC_TEMPLATE_ISSUER* found = nullptr;
  for (int32_t i = 0; i < count && !theApp.WorkersStopping(); ++i) {
    const IPC_TEMPLATE_ISSUER* candidate = nullptr;
    if (list->GetIssuer(i, &candidate) != 0 || !candidate) break;
    // The dialog kept just copies of the texts, so the issuer's record is found again by name,
    // ignoring case. Its connection data is needed for the fetch.
    if (candidate->displayName && qw::EqualsNoCase(candidate->displayName, issuer.name)) {
      found = candidate;
      break;
    }
  }
  if (!found) return;
  {
    // The shared list is filled for one server at a time, so the lock is held from the fetch until
    // the rows are copied. Otherwise another thread could refill it in between.
    ScopedListLock<RmsTemplateList> lock(*templates);
    templates->FetchForServer(&found->connectionInfo);
    // The official templates, sorted by name.
    const std::shared_ptr<const IPC_TEMPLATE_LIST> held = templates->GetList();
    std::vector<const IPC_TEMPLATE_INFO*> official;
    int32_t n = 0;
    templates->GetCount(&n);
    for (int32_t i = n - 1; i >= 0; --i) {
      const IPC_TEMPLATE_INFO* info = nullptr;
      if (templates->GetTemplate(i, &info) == 0 && info) official.push_back(info);
    }
    if (official.size() >= 2) SortTemplatesByName(official.data(), static_cast<int32_t>(official.size()));
    for (const IPC_TEMPLATE_INFO* info : official) {
      BatchTemplate row;
      row.language = info->lcid;
      row.kind = kBatchOfficialTemplate;
      row.name = info->name ? info->name : u"";
      // For an official template the reference is its id, for a custom one below it is the path of
      // the file; kind tells which one it is.
      row.templateRef = info->templateId ? info->templateId : u"";
      issuer.templates.push_back(std::move(row));
    }
  }
  // In this mode the custom templates are not offered.
  if (theApp.GetRmsInteroperability()) return;
  TemplateStore store;
  store.Reload();
  int32_t customCount = 0;
  store.GetCount(&customCount);
  if (customCount == 0) return;
  // Added even when there are no official templates, so it can be row 0; ShowTemplates allows for
  // that.
  issuer.templates.push_back(BatchTemplate{});  // the separator
  for (int32_t i = 0; i < customCount; ++i) {
    TemplateRecord* record = nullptr;
    // A record that cannot be read is left out and the rest still follow.
    if (store.GetAt(i, &record) != 0 || !record) continue;
    BatchTemplate row;
    row.language = record->lcid;
    row.kind = kBatchCustomTemplate;
    row.name = HostWideStringGetBuffer(record->name);
    row.templateRef = HostWideStringGetBuffer(record->path);
    issuer.templates.push_back(std::move(row));
  }
}

void CDlgBatchSelectTemplate::ShowTemplates(TemplateIssuer& issuer) {
  LoadIssuerTemplates(issuer);
  m_templatesList.SendMessage(LB_RESETCONTENT);
  // Row numbers in the list box are used as indexes into issuer.templates by OnTemplateChanged and
  // OnOK, so the list box must keep this order and must not sort.
  for (const BatchTemplate& row : issuer.templates) m_templatesList.AddString(row.name.c_str());
  const bool any = !issuer.templates.empty();
  if (any) {
    // A list that starts with the separator (custom templates only) selects
    // the first template after it.
    const int first = issuer.templates[0].kind == kBatchSeparator && issuer.templates.size() > 1 ? 1 : 0;
    m_templatesList.SetCurSel(first);
    // SetCurSel sends no LBN_SELCHANGE, so OnTemplateChanged does not run and the row is
    // remembered by hand.
    m_lastTemplateRow = first;
  }
  ::EnableWindow(::GetDlgItem(m_hWnd, IDOK), any ? TRUE : FALSE);
}

BOOL CDlgBatchSelectTemplate::OnInitDialog() {
  CDialog::OnInitDialog();
  Prepare(*this, kBatchTemplateChoiceTemplate);
  m_issuersList.SendMessage(LB_RESETCONTENT);
  m_templatesList.SendMessage(LB_RESETCONTENT);
  LoadIssuers();
  for (const TemplateIssuer& issuer : m_issuers) m_issuersList.AddString(issuer.name.c_str());
  // Without an issuer there is nothing to choose, so the dialog can only be cancelled.
  if (m_issuers.empty()) {
    ::EnableWindow(::GetDlgItem(m_hWnd, IDOK), FALSE);
    return TRUE;
  }
  m_issuersList.SetCurSel(0);
  // Called directly because selecting in code does not notify OnIssuerChanged.
  ShowTemplates(m_issuers[0]);
  return TRUE;
}

void CDlgBatchSelectTemplate::OnIssuerChanged() {
  const int row = m_issuersList.GetCurSel();
  // GetCurSel gives a negative value when nothing is selected.
  if (row < 0 || row >= static_cast<int>(m_issuers.size())) return;
  ShowTemplates(m_issuers[static_cast<size_t>(row)]);
}

// Keeps the selection off the separator. With templates in rows 0 and 1, the separator in 2 and
// more in 3 and 4, Down from 1 lands on 2 and goes on to 3, and Up from 3 goes on to 1. A click on
// row 2 returns to the row selected before.
void CDlgBatchSelectTemplate::OnTemplateChanged() {
  const int issuerRow = m_issuersList.GetCurSel();
  int row = m_templatesList.GetCurSel();
  if (issuerRow < 0 || row < 0) return;
  const TemplateIssuer& issuer = m_issuers[static_cast<size_t>(issuerRow)];
  if (static_cast<size_t>(row) < issuer.templates.size() && issuer.templates[static_cast<size_t>(row)].kind == kBatchSeparator) {
    if (m_downPressed && row + 1 < m_templatesList.GetCount()) {
      row = row + 1;
    } else if (m_upPressed && row > 0) {
      row = row - 1;
    } else {
      m_templatesList.SetCurSel(m_lastTemplateRow);
      return;
    }
    m_templatesList.SetCurSel(row);
  }
  m_lastTemplateRow = row;
  // Cleared after use, so a later mouse click is not taken for an arrow key.
  m_upPressed = m_downPressed = FALSE;
}

// Sees the key before the list box does, so the direction is known by the time OnTemplateChanged
// runs. Another key, or one pressed in a different control, clears both marks.
BOOL CDlgBatchSelectTemplate::PreTranslateMessage(MSG* msg) {
  if (msg->message == WM_KEYDOWN) {
    m_upPressed = m_downPressed = FALSE;
    if (msg->hwnd == m_templatesList.m_hWnd) {
      if (msg->wParam == kKeyUp) m_upPressed = TRUE;
      if (msg->wParam == kKeyDown) m_downPressed = TRUE;
    }
  }
  return CDialog::PreTranslateMessage(msg);
}

void CDlgBatchSelectTemplate::OnOK() {
  const int issuerRow = m_issuersList.GetCurSel();
  const int row = m_templatesList.GetCurSel();
  if (issuerRow >= 0 && row >= 0 && issuerRow < static_cast<int>(m_issuers.size())) {
    const TemplateIssuer& issuer = m_issuers[static_cast<size_t>(issuerRow)];
    if (static_cast<size_t>(row) < issuer.templates.size()) {
      m_chosen = issuer.templates[static_cast<size_t>(row)];
      // The rows were built without their issuer, so its name and addresses are added to the
      // chosen copy. If no valid row is selected, m_chosen keeps its initial value.
      m_chosen.issuerName = issuer.name;
      m_chosen.issuerIntranetUrl = issuer.intranetUrl;
      m_chosen.issuerExtranetUrl = issuer.extranetUrl;
    }
  }
  EndDialog(IDOK);
}

// ---- the errors

IMPLEMENT_DYNAMIC(CDlgBatchEncrypt_Error, CDialog)

BEGIN_MESSAGE_MAP(CDlgBatchEncrypt_Error, CDialog)
  ON_MESSAGE(WM_NCCREATE, &CDlgBatchEncrypt_Error::OnNcCreate)
END_MESSAGE_MAP()

CDlgBatchEncrypt_Error::CDlgBatchEncrypt_Error(CWnd* parent) : CDialog(kBatchErrorsTemplate, parent) {}
CDlgBatchEncrypt_Error::~CDlgBatchEncrypt_Error() = default;

void CDlgBatchEncrypt_Error::DoDataExchange(CDataExchange* pDX) {
  CDialog::DoDataExchange(pDX);
  DDX_Control(pDX, kErrorsTree, m_tree);
}

LRESULT CDlgBatchEncrypt_Error::OnNcCreate(WPARAM, LPARAM) { return MirrorForRightToLeft(*this, Default()); }

INT_PTR CDlgBatchEncrypt_Error::ShowErrors(const std::vector<BatchError>& errors) {
  // Copied before DoModal, because OnInitDialog builds the tree from m_errors during that call.
  m_errors = errors;
  return DoModal();
}

BOOL CDlgBatchEncrypt_Error::OnInitDialog() {
  CDialog::OnInitDialog();
  Prepare(*this, kBatchErrorsTemplate);
  if (m_errors.empty()) return TRUE;
  m_tree.SetItemHeight(static_cast<short>(20 * ScreenScale()));
  const std::u16string labels = LoadResText(kErrorLabelsString);
  // One text carries three labels: "A/B/C" has slashes at 1 and 3 and splits into "A", "B" and
  // "C". Missing slashes leave the later labels empty and do not fail.
  const size_t first = labels.find(u'/');
  const size_t second = first == std::u16string::npos ? std::u16string::npos : labels.find(u'/', first + 1);
  const std::u16string documentLabel = labels.substr(0, first);
  const std::u16string commandLabel =
      first == std::u16string::npos ? u"" : labels.substr(first + 1, second == std::u16string::npos ? std::u16string::npos : second - first - 1);
  const std::u16string outputLabel = second == std::u16string::npos ? u"" : labels.substr(second + 1);
  const std::u16string failed = LoadResText(kFailedString);
  for (const BatchError& error : m_errors) {
    HTREEITEM top = m_tree.InsertItem(failed.c_str());
    m_tree.InsertItem((documentLabel + error.document).c_str(), top);
    // A stage other than conversion is described as the encrypting step.
    const UINT step = error.stage == kBatchStageConversion ? kConvertingStepString : kEncryptingStepString;
    m_tree.InsertItem((commandLabel + LoadResText(step)).c_str(), top);
    m_tree.InsertItem((outputLabel + error.output).c_str(), top);
    // Comes after the three children have been added, since an item without children cannot be
    // expanded.
    m_tree.Expand(top, TVE_EXPAND);
  }
  return TRUE;
}

// ---- the command

void RunBatchEncryptCommand() {
  // Must be matched by LeavePluginModuleState on every way out, so a new early return needs that
  // call too.
  theApp.EnterPluginModuleState();
  CDlgBatchEncryptAddFiles addFiles(nullptr);
  // After a cancel there is nothing to finish here: m_entries is empty, and the dialog's rows
  // released their own documents and copies.
  if (addFiles.DoModal() != IDOK) {
    theApp.LeavePluginModuleState();
    return;
  }
  // A reference into the dialog object, which therefore has to outlive the whole command.
  std::vector<BatchFileEntry>& entries = addFiles.m_entries;
  if (!theApp.m_templatesLoaded.load()) {
    // The templates are still loading and the wait blocks this thread, so the wait cursor is shown
    // and the old one put back afterwards.
    HCURSOR previous = ::SetCursor(LoadCursorW(nullptr, IDC_WAIT));
    WaitForTemplateLoader();
    ::SetCursor(previous);
  }
  if (FAILED(VerifyMSIPCClientForDialogParent())) {
    // From OK on the entries hold open documents and possibly connector copies, so every exit
    // below passes them to FinishBatchEncryption; 0 goes along when no batch was run.
    FinishBatchEncryption(entries, 0);
    theApp.LeavePluginModuleState();
    return;
  }
  CDlgBatchSelectTemplate choice(nullptr);
  if (choice.DoModal() != IDOK) {
    FinishBatchEncryption(entries, 0);
    theApp.LeavePluginModuleState();
    return;
  }
  std::vector<BatchError> errors;
  const int32_t result = RunBatchEncryption(choice.m_chosen, entries, errors);
  // Finished before the report, so the documents are dealt with before the user is shown a dialog
  // that may stay open for long.
  FinishBatchEncryption(entries, result);
  if (!errors.empty()) {
    CDlgBatchEncrypt_Error report(nullptr);
    report.ShowErrors(errors);
  } else {
    // Reached without a single error, so the number of entries is also the number of successes.
    const std::u16string text = FormatNumber(kSuccessString, static_cast<int>(entries.size()));
    ShowPluginMessageBox(text.c_str(), u"", MB_ICONINFORMATION, HostAppGetMainWindow());
  }
  theApp.LeavePluginModuleState();
}

/*
 * Edits the conditions a policy can carry beyond plain rights: a watermark, an address range, a
 * page range and limits on opening and printing. LoadFromTemplate takes them from named
 * application data entries, the handlers carry changes from the controls to the watermark fields
 * and m_values, and WriteToPolicy stores them as such entries again. The two addresses are read
 * from their controls in CheckValues alone, so it has to run before edited values are written.
 * Finishing the wizard and ApplyChecks both go through it.
 */
#include "policyui/ExtendPolicyEditPage.h"

#include "commands/RestrictPolicy.h"
#include "controls/BidiText.h"
#include "policyui/RestrictOptions.h"
#include "policyui/RightsTemplate.h"
#include "policyui/TemplateSheets.h"
#include "rms/CQSDataProcess.h"
#include "rms/RightsPolicy.h"
#include "shell/Helpers.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "shell/QIPCPlgApp.h"
#include "watermark/WatermarkMarkupParse.h"
#include "watermark/WatermarkProfiles.h"
#include "win32/text.h"

namespace {

constexpr int kWatermarkBox = 1064, kNameEdit = 1066, kSelect = 1013;
constexpr int kIpBox = 1067, kIpFrom = 1137, kIpTo = 1138, kIpDash = 1147;
constexpr int kPagesBox = 1140, kPagesEdit = 1075, kPagesSample = 1141;
constexpr int kAccessBox = 1085, kAccessEdit = 1069, kPrintBox = 22121, kPrintEdit = 1070;
constexpr UINT kNoWatermarkString = 1143;
constexpr UINT kInvalidPagesString = 1061;
constexpr int kStep = 4;
// LoadFromTemplate cuts this prefix off by its length, written there as 9, so the two have to
// change together.
constexpr char16_t kWatermarkPrefix[] = u"QXRMSDWM-";
constexpr char16_t kExtensionName[] = u"QXRMSExtension";
constexpr char16_t kDefaultProfile[] = u"Watermark Template";

// A null string or buffer becomes empty text, because building a std::u16string from a null
// pointer is undefined.
const WCHAR* Text(WStr text) {
  const WCHAR* buffer = text ? HostWideStringGetBuffer(text) : nullptr;
  return buffer ? buffer : u"";
}

std::u16string TextOf(const CWnd& window) {
  CString text;
  window.GetWindowText(text);
  return std::u16string(text.GetString());
}

std::u16string AddressText(const CIPAddressCtrl& control) {
  BYTE a = 0, b = 0, c = 0, d = 0;
  control.GetAddress(a, b, c, d);
  return qw::FormatWide(u"%u.%u.%u.%u", a, b, c, d);
}

void ShowAddress(CIPAddressCtrl& control, const std::u16string& text) {
  uint32_t address = 0;
  if (ParseIpv4(text, &address))
    control.SetAddress(address);
  else
    control.ClearAddress();
}

bool StartsWith(std::u16string_view text, std::u16string_view prefix) {
  return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

}  // namespace

IMPLEMENT_DYNAMIC(CExtendPolicyEditPage, CTemplateEditPage)

BEGIN_MESSAGE_MAP(CExtendPolicyEditPage, CTemplateEditPage)
ON_BN_CLICKED(kWatermarkBox, &CExtendPolicyEditPage::OnWatermarkClicked)
ON_BN_CLICKED(kSelect, &CExtendPolicyEditPage::OnSelectWatermark)
ON_BN_CLICKED(kIpBox, &CExtendPolicyEditPage::OnConditionClicked)
ON_BN_CLICKED(kPagesBox, &CExtendPolicyEditPage::OnConditionClicked)
ON_BN_CLICKED(kAccessBox, &CExtendPolicyEditPage::OnConditionClicked)
ON_BN_CLICKED(kPrintBox, &CExtendPolicyEditPage::OnConditionClicked)
ON_EN_CHANGE(kAccessEdit, &CExtendPolicyEditPage::OnCountChanged)
ON_EN_CHANGE(kPrintEdit, &CExtendPolicyEditPage::OnCountChanged)
END_MESSAGE_MAP()

CExtendPolicyEditPage::CExtendPolicyEditPage() : CTemplateEditPage(kExtendPolicyPageTemplate, kStep) {}

CExtendPolicyEditPage::~CExtendPolicyEditPage() = default;

void CExtendPolicyEditPage::PreloadDefaultWatermark() {
  std::u16string folder;
  // Each early return leaves the watermark fields as they were; they are set after the file has
  // been read, accepted by the parser and encoded.
  if (GetWatermarkFolder(&folder) != S_OK) return;
  // No separator is added, so the folder has to end with one.
  const std::u16string path = folder + kDefaultProfile + u".xml";
  if (!FileExists(path.c_str())) return;
  BYTE* bytes = nullptr;
  DWORD size = 0;
  if (ReadWholeFile(path.c_str(), &bytes, &size) != S_OK || !bytes) return;
  // The file's text after its byte-order mark, in whole characters.
  std::u16string text;
  // The mark takes 2 bytes and an odd last byte is dropped: 7 bytes give (7 - 2) / 2 = 2
  // characters.
  if (size >= 2) text.assign(reinterpret_cast<const WCHAR*>(bytes + 2), (size - 2) / 2);
  // Cutting at the first null makes the parser, which gets a plain pointer, and the encoder, which
  // gets a length, work on the same text.
  if (const size_t end = text.find(u'\0'); end != std::u16string::npos) text.resize(end);
  delete[] bytes;
  CQSWatermarkMarkupParse profile(text.c_str());
  if (!profile.IsValid()) return;
  CHostWideString encoded;
  CQSDataProcess::EncodeDataW(text.data(), static_cast<uint32_t>(text.size() * sizeof(WCHAR)), encoded);
  m_watermarkValue = Text(encoded);
  m_watermark = 1;
  m_watermarkName = kDefaultProfile;
}

void CExtendPolicyEditPage::LoadFromTemplate(const RightsTemplateRecord* tpl) {
  if (m_wizard || !tpl) return;
  int32_t count = 0;
  tpl->GetAppDataCount(&count);
  for (int32_t i = 0; i < count; ++i) {
    AppDataEntry* entry = nullptr;
    if (tpl->GetAppData(i, &entry) != 0 || !entry) continue;
    const std::u16string name = Text(entry->name);
    if (StartsWith(name, kWatermarkPrefix)) {
      m_watermark = 1;
      // What follows the prefix is the profile's name, less any _LCID_ part:
      // "QXRMSDWM-Draft_LCID_1033" gives "Draft". With several such entries the last one wins.
      std::u16string profile = name.substr(9);
      if (const size_t suffix = profile.find(u"_LCID_"); suffix != std::u16string::npos) profile.resize(suffix);
      m_watermarkName = profile;
      m_watermarkValue = Text(entry->value);
    } else if (StartsWith(name, kExtensionName)) {
      ExtendedPolicyValues values;
      // Reading into a separate object first means that an entry that cannot be read leaves
      // m_values as it was.
      if (ReadExtendedPolicyValue(Text(entry->value), &values)) m_values = values;
    }
  }
}

// The leading :: is needed because the member of the same name hides the free function.
std::u16string CExtendPolicyEditPage::BuildRightInfoText() const { return ::BuildRightInfoText(m_values, true); }

int32_t CExtendPolicyEditPage::WriteToPolicy(RightsPolicy* policy) const {
  if (!policy) return 0;
  if (m_watermark)
    policy->AddAppData((std::u16string(kWatermarkPrefix) + m_watermarkName).c_str(), m_watermarkValue.c_str(), 0);
  // Counts kept from the template stay, also where no server offers them.
  const std::u16string value = BuildExtendedPolicyValue(m_values, true);
  if (!value.empty()) policy->AddAppData(kExtensionName, value.c_str(), 0);
  return 1;
}

void CExtendPolicyEditPage::DoDataExchange(CDataExchange* pDX) {
  CTemplateEditPage::DoDataExchange(pDX);
  DDX_Control(pDX, kWatermarkBox, m_watermarkBox);
  DDX_Control(pDX, kSelect, m_select);
  DDX_Control(pDX, kNameEdit, m_nameEdit);
  DDX_Control(pDX, kIpFrom, m_ipFrom);
  DDX_Control(pDX, kIpTo, m_ipTo);
  DDX_Control(pDX, kPagesEdit, m_pagesEdit);
}

void CExtendPolicyEditPage::SetUpPage() {
  // Four characters keep a typed count at 9999 or less.
  SendDlgItemMessageW(m_hWnd, kAccessEdit, EM_LIMITTEXT, 4, 0);
  SendDlgItemMessageW(m_hWnd, kPrintEdit, EM_LIMITTEXT, 4, 0);
  UpdateControls();
  // The controls are hidden, not removed, so ReadControls still finds and reads them.
  if (!theApp.IsExtendedRightsEnabled()) {
    for (int id : {kAccessBox, kPrintBox, kAccessEdit, kPrintEdit})
      if (CWnd* control = GetDlgItem(id)) control->ShowWindow(SW_HIDE);
  }
  if (HostAppIsRightToLeftUI()) {
    if (CWnd* sample = GetDlgItem(kPagesSample)) {
      // The left-to-right mark keeps the sample's digits and signs in reading order within
      // right-to-left text.
      sample->SetWindowText(InsertLrmBefore(TextOf(*sample), u"1-3, 5, 9-*").c_str());
    }
  }
}

void CExtendPolicyEditPage::UpdateControls() {
  m_watermarkBox.SetCheck(m_watermark ? BST_CHECKED : BST_UNCHECKED);
  m_nameEdit.SetWindowText(m_watermark ? m_watermarkName.c_str() : u"");
  m_select.EnableWindow(m_watermark);
  m_nameEdit.EnableWindow(m_watermark);
  const auto show = [&](int box, int edit, int flag, const std::u16string& text) {
    CheckDlgButton(m_hWnd, box, flag ? BST_CHECKED : BST_UNCHECKED);
    if (CWnd* control = GetDlgItem(edit)) {
      control->EnableWindow(flag);
      // Text is written for a ticked condition alone; an unticked one has its edit disabled with
      // the text left as it is.
      if (flag) control->SetWindowText(text.c_str());
    }
  };
  show(kAccessBox, kAccessEdit, m_values.openCheck, m_values.openCount);
  show(kPrintBox, kPrintEdit, m_values.printCheck, m_values.printCount);
  show(kPagesBox, kPagesEdit, m_values.pageCheck, m_values.pages);
  CheckDlgButton(m_hWnd, kIpBox, m_values.ipCheck ? BST_CHECKED : BST_UNCHECKED);
  if (m_values.ipCheck) {
    ShowAddress(m_ipFrom, m_values.ipFrom);
    ShowAddress(m_ipTo, m_values.ipTo);
  } else {
    m_ipFrom.ClearAddress();
    m_ipTo.ClearAddress();
  }
  m_ipFrom.EnableWindow(m_values.ipCheck);
  m_ipTo.EnableWindow(m_values.ipCheck);
}

void CExtendPolicyEditPage::ReadControls() {
  m_values.openCheck = IsDlgButtonChecked(m_hWnd, kAccessBox) == BST_CHECKED;
  m_values.printCheck = IsDlgButtonChecked(m_hWnd, kPrintBox) == BST_CHECKED;
  m_values.pageCheck = IsDlgButtonChecked(m_hWnd, kPagesBox) == BST_CHECKED;
  m_values.ipCheck = IsDlgButtonChecked(m_hWnd, kIpBox) == BST_CHECKED;
  // The texts are read whether or not their boxes are ticked, so a flag has to be looked at before
  // its value.
  if (CWnd* edit = GetDlgItem(kAccessEdit)) m_values.openCount = TextOf(*edit);
  if (CWnd* edit = GetDlgItem(kPrintEdit)) m_values.printCount = TextOf(*edit);
  m_values.pages = TextOf(m_pagesEdit);
}

void CExtendPolicyEditPage::UpdateWizardButtons() { PostWizardButtons(PSWIZB_BACK | PSWIZB_FINISH | PSWIZB_CANCEL); }

bool CExtendPolicyEditPage::KeepsHorizontalPlace(int id) const {
  return id == kIpFrom || id == kIpTo || id == kIpDash;
}

void CExtendPolicyEditPage::OnWatermarkClicked() {
  // Name and value stay when the box is unticked, so ticking it again brings the same watermark
  // back; the flag decides whether it is written.
  m_watermark = !m_watermark;
  m_select.EnableWindow(m_watermark);
  m_nameEdit.EnableWindow(m_watermark);
  NoteChange();
}

void CExtendPolicyEditPage::OnSelectWatermark() {
  CHostWideString name, value;
  // A result other than 0 leaves the current watermark alone. Name and value are replaced together
  // because they are stored as one entry.
  if (ChooseWatermarkFromManager(name, value) != 0) return;
  m_watermarkName = Text(name);
  m_watermarkValue = Text(value);
  m_nameEdit.SetWindowText(m_watermarkName.c_str());
  NoteChange();
}

void CExtendPolicyEditPage::OnConditionClicked() {
  // One handler serves the four condition boxes, so it reads and applies all of them.
  ReadControls();
  if (CWnd* edit = GetDlgItem(kAccessEdit)) edit->EnableWindow(m_values.openCheck);
  if (CWnd* edit = GetDlgItem(kPrintEdit)) edit->EnableWindow(m_values.printCheck);
  m_pagesEdit.EnableWindow(m_values.pageCheck);
  m_ipFrom.EnableWindow(m_values.ipCheck);
  m_ipTo.EnableWindow(m_values.ipCheck);
  MarkChangedInEditor();
}

void CExtendPolicyEditPage::OnCountChanged() {
  ReadControls();
  // No access and no print at all is no limit: a count of 0 is not kept.
  bool rewrite = false;
  for (std::u16string* count : {&m_values.openCount, &m_values.printCount}) {
    // The test is for the exact text "0"; "05" stays as typed.
    if (*count == u"0") {
      count->clear();
      rewrite = true;
    }
  }
  if (rewrite) {
    // Setting the text can raise EN_CHANGE and so call this method again; that pass finds the
    // cleared count empty, so the repetition ends.
    SetDlgItemTextW(m_hWnd, kAccessEdit, m_values.openCount.c_str());
    SetDlgItemTextW(m_hWnd, kPrintEdit, m_values.printCount.c_str());
  }
  MarkChangedInEditor();
}

BOOL CExtendPolicyEditPage::CheckValues(bool editor) {
  ReadControls();
  m_values.ipFrom = AddressText(m_ipFrom);
  m_values.ipTo = AddressText(m_ipTo);
  if (m_watermark && m_watermarkName.empty()) {
    // In the editor another tab may be in front, so this page is brought forward before the
    // message appears.
    if (editor)
      if (CPropertySheet* sheet = Sheet()) sheet->SetActivePage(this);
    ShowPluginMessageBox(LoadResText(kNoWatermarkString).c_str(), nullptr, MB_ICONINFORMATION, m_hWnd);
    return FALSE;
  }
  // The extended policy dialog's rules: an address range whose start lies
  // after its end is refused as an invalid address.
  if (const UINT message = ValidateExtendedPolicy(m_values, 0)) {
    // The returned string id also tells where to send the user: the message about pages belongs to
    // this page and its edit is selected for retyping, while other messages belong to the main
    // window.
    const bool onPage = message == kInvalidPagesString;
    ShowPluginMessageBox(LoadResText(message).c_str(), nullptr, MB_ICONINFORMATION,
                         onPage ? m_hWnd : HostAppGetMainWindow());
    if (onPage) {
      m_pagesEdit.SetFocus();
      m_pagesEdit.SetSel(0, -1);
    }
    return FALSE;
  }
  return TRUE;
}

// FALSE keeps the wizard open, so the user can correct a refused value.
BOOL CExtendPolicyEditPage::OnWizardFinish() { return CheckValues(false); }

BOOL CExtendPolicyEditPage::ApplyChecks() { return CheckValues(true); }

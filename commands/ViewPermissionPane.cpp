/*
 * Shows, in a modeless child dialog, what the current user may do with a protected document.
 * CreateViewPermissionPane stores the security context before it creates the window, because the
 * dialog's initialisation reads the policy title, user name and request link from that context.
 * Adding and selecting the user's row then raises a list notification, which makes ShowRights work
 * out the rights and send one message per row back to the dialog to set its label. The pane owns
 * its policy, its two cached texts and its host labels, but only borrows the context, which must
 * stay valid while the pane can handle notifications.
 */
#include "commands/ViewPermissionPane.h"

#include <memory>

#include "commands/Predicates.h"
#include "policyui/RestrictOptions.h"
#include "rms/RightsPolicy.h"
#include "rms/RmsSecurityContext.h"
#include "shell/DialogLayout.h"
#include "shell/Helpers.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "shell/QIPCPlgApp.h"
#include "win32/system.h"
#include "win32/text.h"

namespace {

constexpr int kTitle = 1129, kIdentity = 1102, kUserList = 22103, kLink = 1106;
constexpr int kLicenceExpiry = 1130, kContentExpiry = 1131;
// The value labels in field order: rows 1, 2, 5, 6, 7, 8, 9, 10, 11, 12,
// then the two expirations.
constexpr int kValueIds[12] = {1087, 1088, 1090, 1092, 1093, 1097, 1094, 1095, 1096, 1104, 1130, 1131};
// The number of entries matters as well as the order: CreateHostLabels makes these first, so the
// link's label gets index 5, which OnLinkHotChanged computes as the size of this array.
constexpr int kHeadings[] = {1132, 1134, 1086, 1135, 1136};
// The expirations' names (1135, 1136) are headings.
constexpr int kLabels[] = {1129, 1102, 1076, 1088, 1083, 1087, 1078, 1090, 1099, 1094, 1080, 1097,
                           1082, 1096, 1081, 1095, 1079, 1093, 1098, 1092, 1084, 1104, 1130, 1131};
constexpr UINT kStringAllowed = 1033, kStringNotAllowed = 1034, kStringNever = 1027, kStringUnlimited = 1028;
constexpr UINT kStringFullControl = 1018, kStringRequestLink = 1074, kStringNoAddress = 1038;
constexpr UINT kStringRequestAt = 1404;
constexpr UINT kExclamation = 48, kInformation = 64;
constexpr int32_t kHostStaticKind = 9;
constexpr int32_t kHeadingPoints = 14, kLabelPoints = 12;
constexpr COLORREF kHeadingColor = 0x323232, kLinkColor = 0x895433, kLabelColor = 0x3C3C3C;
constexpr UINT kWordBreak = 16;
// PrepareRequestLink compares and strips exactly seven characters, the length of this text, so a
// change here must also change the literal 7 there.
constexpr char16_t kMailScheme[] = u"mailto:";

// The value label of a row; 0 for a row the pane does not show.
int ValueIdOfRow(int row) {
  // Rows 4 and 5 share label 1090, though ShowRights sends only row 5. Row 3 and any unlisted
  // number give 0, which OnSetRight ignores.
  switch (row) {
    case 1: return 1087;
    case 2: return 1088;
    case 4:
    case 5: return 1090;
    case 6: return 1092;
    case 7: return 1093;
    case 8: return 1097;
    case 9: return 1094;
    case 10: return 1095;
    case 11: return 1096;
    case 12: return 1104;
    default: return 0;
  }
}

std::u16string TextOf(WStr text) {
  const WCHAR* buffer = text ? HostWideStringGetBuffer(text) : nullptr;
  return buffer ? buffer : u"";
}

// Takes ownership of an array allocated with new[]: the text is copied first, then the array is
// freed, so the caller must not use the pointer again. A null pointer gives an empty string.
std::u16string TakeCopy(WCHAR* copy) {
  std::u16string text = copy ? std::u16string(copy) : std::u16string();
  delete[] copy;
  return text;
}

}  // namespace

BEGIN_MESSAGE_MAP(CViewPermSubDlg_Ribbon, CDialog)
  ON_MESSAGE(WM_VIEWPERM_SETRIGHT, &CViewPermSubDlg_Ribbon::OnSetRight)
  ON_MESSAGE(WM_LINK_HOTCHANGED, &CViewPermSubDlg_Ribbon::OnLinkHotChanged)
  ON_NOTIFY(LVN_ITEMCHANGED, kUserList, &CViewPermSubDlg_Ribbon::OnUserListItemChanged)
  ON_MESSAGE(WM_CREATE, &CViewPermSubDlg_Ribbon::OnCreateWindow)
  ON_MESSAGE(WM_NCCREATE, &CViewPermSubDlg_Ribbon::OnNcCreate)
END_MESSAGE_MAP()

CViewPermSubDlg_Ribbon::CViewPermSubDlg_Ribbon(CWnd* parent) : CDialog(kViewPermissionTemplate, parent) {
  m_allowedText = HostWideStringNew();
  m_notAllowedText = HostWideStringNew();
  LoadResString(kStringAllowed, m_allowedText);
  LoadResString(kStringNotAllowed, m_notAllowedText);
}

CViewPermSubDlg_Ribbon::~CViewPermSubDlg_Ribbon() {
  // Host labels are not MFC children held by value, so each handle has to be given back to the
  // host here; slots that were never filled are null and are skipped.
  for (HostControl& label : m_hostLabels) {
    if (label) HostStaticDestroy(label);
    label = nullptr;
  }
  delete m_policy;
  HostWideStringDestroy(m_allowedText);
  HostWideStringDestroy(m_notAllowedText);
}

// The base OnInitDialog triggers this exchange, which attaches the members to their windows. The
// title, list, values and link can therefore be used only after that call.
void CViewPermSubDlg_Ribbon::DoDataExchange(CDataExchange* pDX) {
  CDialog::DoDataExchange(pDX);
  DDX_Control(pDX, kTitle, m_title);
  DDX_Control(pDX, kUserList, m_userList);
  for (int i = 0; i < 12; ++i) DDX_Control(pDX, kValueIds[i], m_values[i]);
  DDX_Control(pDX, kLink, m_requestLink);
}

BOOL CViewPermSubDlg_Ribbon::OnInitDialog() {
  CDialog::OnInitDialog();
  HostLangTranslateDialog(g_resourceProvider, m_hWnd, kViewPermissionTemplate);
  HostUIPrepareDialog(m_hWnd);
  m_userList.m_dropDownEnabled = FALSE;
  m_userList.InsertUserColumns();
  m_userList.SetExtendedStyle(LVS_EX_FULLROWSELECT);
  RECT list{};
  m_userList.GetClientRect(&list);
  // Splits the width left after a scroll bar, an edge and one pixel. With a client width of 300, a
  // scroll bar of 17 and an edge of 2, the columns become 140 and 130; the ten pixels taken off
  // the second leave slack against horizontal scrolling.
  const int first = (list.right - list.left - GetSystemMetrics(SM_CXHSCROLL) - GetSystemMetrics(SM_CXEDGE) - 1) / 2;
  m_userList.SetColumnWidth(0, first);
  m_userList.SetColumnWidth(1, first - 10);
  const std::u16string never = LoadResText(kStringNever);
  SetDlgItemTextW(m_hWnd, kLicenceExpiry, never.c_str());
  SetDlgItemTextW(m_hWnd, kContentExpiry, never.c_str());
  FillPolicyInformation();
  PrepareRequestLink();
  // This runs inside Create, while CreateViewPermissionPane has the plug-in's module state
  // entered. The state is left only while the host makes its controls, then entered again so that
  // the caller's own leave stays balanced.
  theApp.LeavePluginModuleState();
  CreateHostLabels();
  theApp.EnterPluginModuleState();
  return TRUE;
}

void CViewPermSubDlg_Ribbon::FillPolicyInformation() {
  if (!m_securityContext) return;
  CHostByteString licence;
  m_securityContext->GetLicenseBytes(licence);
  IPC_KEY_HANDLE key = m_securityContext->GetKeyHandle();
  // Frees the policy of an earlier fill before replacing it; on the first fill the pointer is
  // expected to be null, which delete accepts.
  delete m_policy;
  m_policy = new RightsPolicy(licence, key, FALSE);
  m_policy->ReadDescriptor(licence, key);
  DescriptorEntry* descriptor = nullptr;
  // Looks for the descriptor in the system's default language. When none is found the title
  // control keeps the text it already has.
  if (m_policy->FindDescriptor(GetSystemDefaultLCID(), &descriptor) == 0 && descriptor) {
    std::u16string name = TextOf(descriptor->name);
    if (m_securityContext->IsCopy() && qw::EqualsNoCase(name, u"Restricted Access")) name = u"Restricted Access";
    const std::u16string title = name + u" - " + TextOf(descriptor->description);
    m_title.SetWindowText(title.c_str());
  }
  const std::u16string identity = TextOf(m_securityContext->GetUserName());
  SetDlgItemTextW(m_hWnd, kIdentity, identity.c_str());
  const int row = m_userList.AddUser(identity.c_str(), LoadResText(kStringFullControl).c_str());
  // Selecting the row is what fills the values: the list sends LVN_ITEMCHANGED, and
  // OnUserListItemChanged calls ShowRights once the row's name matches the context's user.
  if (row >= 0) m_userList.SetItemState(row, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
}

void CViewPermSubDlg_Ribbon::ResetValues() {
  // Indexes 0 to 9 are the rights and 10 and 11 the two expirations, following the order of
  // kValueIds.
  for (int i = 0; i < 10; ++i) m_values[i].SetWindowText(TextOf(m_notAllowedText).c_str());
  const std::u16string never = LoadResText(kStringNever);
  m_values[10].SetWindowText(never.c_str());
  m_values[11].SetWindowText(never.c_str());
}

void CViewPermSubDlg_Ribbon::OnUserListItemChanged(NMHDR* header, LRESULT* result) {
  if (result) *result = 0;
  if (m_userList.GetNextItem(-1, LVNI_SELECTED) < 0) {
    ResetValues();
    return;
  }
  const auto* change = reinterpret_cast<const NMLISTVIEW*>(header);
  if (!change || !m_securityContext) return;
  // One click can raise several notifications, including those for a row losing its state. Only a
  // row that gains selection or focus goes on to the name comparison.
  if (!(change->uNewState & (LVIS_SELECTED | LVIS_FOCUSED))) return;
  const std::u16string name = m_userList.GetItemText(change->iItem, 0).GetString();
  if (HostWideStringCompareTextEx(m_securityContext->GetUserName(), name.c_str()) == 0) ShowRights();
}

void CViewPermSubDlg_Ribbon::ShowRights() {
  auto has = [this](const WCHAR* right) { return m_securityContext->HasRight(right); };
  const bool owner = has(u"OWNER");
  // Everything but full control starts as granted, so an owner skips the individual queries; for
  // anyone else each of these flags is recomputed below.
  bool full = owner, print = true, copy = true, accessCopy = true, javaScript = true;
  bool comment = true, modify = true, assemble = true, fill = true;
  if (!owner) {
    print = has(u"PRINT") || has(u"PRINTHIGH") || has(u"PRINTLOW");
    copy = has(u"EXTRACT");
    accessCopy = has(u"EXTRACTACCESS") || copy;
    javaScript = has(u"RUNJAVASCRIPT") || has(u"OBJMODEL");
    comment = has(u"ANNOTATE") || has(u"COMMENT");
    modify = has(u"MODIFY");
    assemble = has(u"ASSEMBLE") || modify;
    fill = has(u"FILLFORM") || comment || modify;
    // An edit right without LIMITEDEDIT overrides the single queries. For example, a user with
    // only DOCEDIT gets fill, assemble, comment and modify, while print and copy stay denied.
    if ((has(u"EDIT") || has(u"DOCEDIT")) && !has(u"LIMITEDEDIT")) fill = assemble = comment = modify = true;
  }
  HostDocument doc = HostAppGetActiveDoc();
  // A locked document withdraws modifying, assembling and filling even from an owner, but leaves
  // commenting and the full-control row as they were.
  if (doc && IsDocumentLocked(doc)) modify = assemble = fill = false;
  uint32_t mask = 0;
  // A non-zero mask can only narrow rights, never add them, and always clears full control. With
  // mask 0x28 an owner keeps modify (0x8) and comment (0x20) but loses assemble (0x400) and fill
  // (0x100). Print, copy and accessibility copy are not tested against it.
  if (doc && HostDocGetPermissionMask(doc, &mask) && mask != 0) {
    full = false;
    modify = modify && (mask & 0x8);
    assemble = assemble && (mask & 0x400);
    fill = fill && (mask & 0x100);
    comment = comment && (mask & 0x20);
  }
  const std::pair<int, bool> rows[] = {{1, true},   {2, full},     {5, print},       {6, fill},
                                       {7, comment}, {8, assemble}, {9, modify},      {10, accessCopy},
                                       {11, copy},   {12, javaScript}};
  // The low word carries the answer and the high word the row, as OnSetRight unpacks them: a
  // granted fill is sent as (1, 6) and puts the allowed text in label 1092.
  for (const auto& [row, allowed] : rows)
    SendMessage(WM_VIEWPERM_SETRIGHT, MAKEWPARAM(allowed ? 1 : 0, row), 0);
  // Tests the flag after the mask has been applied, so an owner limited by a mask sees the
  // context's own expiration texts instead of "unlimited".
  if (full) {
    const std::u16string unlimited = LoadResText(kStringUnlimited);
    m_values[10].SetWindowText(unlimited.c_str());
    m_values[11].SetWindowText(unlimited.c_str());
  } else {
    m_values[10].SetWindowText(TextOf(m_securityContext->GetLicenseIntervalText()).c_str());
    m_values[11].SetWindowText(TextOf(m_securityContext->GetContentExpirationText()).c_str());
  }
}

LRESULT CViewPermSubDlg_Ribbon::OnSetRight(WPARAM wParam, LPARAM) {
  const int id = ValueIdOfRow(HIWORD(wParam));
  if (id) SetDlgItemTextW(m_hWnd, id, TextOf(LOWORD(wParam) ? m_allowedText : m_notAllowedText).c_str());
  return 0;
}

void CViewPermSubDlg_Ribbon::PrepareRequestLink() {
  m_requestLink.ModifyStyle(0, SS_NOTIFY | SS_OWNERDRAW);
  m_requestLink.SetThemeMode(HostAppIsRibbonUI());
  m_requestLink.SetInPopupPane(TRUE);
  if (!m_securityContext) return;
  m_requestLink.SetText(LoadResText(kStringRequestLink).c_str());
  CHostByteString licence;
  m_securityContext->GetLicenseBytes(licence);
  std::u16string target;
  bool ownerTarget = false;
  if (!HostByteStringIsEmpty(licence)) {
    auto policy = std::make_unique<RightsPolicy>(licence, nullptr, FALSE);
    policy->ReadReferralUrl(licence, nullptr);
    policy->ReadOwner(licence, nullptr);
    WCHAR* referral = nullptr;
    if (policy->GetReferralUrl(&referral) == 0) target = TakeCopy(referral);
    // The owner serves only as a fallback when the licence yields no referral address. The flag
    // records this, because an owner identifier is used as a mail address without the scheme and
    // format tests below.
    if (target.empty()) {
      WCHAR* ownerId = nullptr;
      int32_t ownerType = 0;
      if (policy->GetOwner(&ownerType, &ownerId) == 0) target = TakeCopy(ownerId);
      ownerTarget = !target.empty();
    }
  }
  // Both callbacks are plain functions that receive only this value; ShowRequestAddress casts it
  // back to the pane to reach the stored address.
  m_requestLink.SetCallbackParam(reinterpret_cast<LONG_PTR>(this));
  // The order of the tests decides the action. A referral of "MAILTO:desk" matches regardless of
  // case and becomes mail to "desk"; a bare address is tried next, then a web page, and whatever
  // remains is only displayed.
  if (target.empty()) {
    m_requestLink.SetAction(CLink::kCallback, u"", &CViewPermSubDlg_Ribbon::ExplainNoAddress);
  } else if (!ownerTarget && target.size() >= 7 && qw::EqualsNoCase(target.substr(0, 7), kMailScheme)) {
    m_requestLink.SetAction(CLink::kMail, target.substr(7).c_str(), nullptr);
  } else if (ownerTarget || IsValidEmailAddress(target.c_str())) {
    m_requestLink.SetAction(CLink::kMail, target.c_str(), nullptr);
  } else if (IsWebAddress(target)) {
    m_requestLink.SetAction(CLink::kOpen, target.c_str(), nullptr);
  } else {
    // Neither mail nor a web page (a program, a file): shown, never run.
    m_requestAddress = target;
    m_requestLink.SetAction(CLink::kCallback, u"", &CViewPermSubDlg_Ribbon::ShowRequestAddress);
  }
}

void CViewPermSubDlg_Ribbon::ExplainNoAddress(LONG_PTR) {
  ShowPluginMessageBoxById(kStringNoAddress, kExclamation, HostAppGetMainWindow(), FALSE);
}

void CViewPermSubDlg_Ribbon::ShowRequestAddress(LONG_PTR pane) {
  auto* self = reinterpret_cast<CViewPermSubDlg_Ribbon*>(pane);
  if (!self) return;
  const std::u16string text = qw::FormatWide(LoadResText(kStringRequestAt).c_str(), self->m_requestAddress.c_str());
  ShowPluginMessageBox(text.c_str(), nullptr, kInformation, HostAppGetMainWindow());
}

void CViewPermSubDlg_Ribbon::CreateHostLabels() {
  size_t next = 0;
  auto make = [&](int id, int32_t points, COLORREF color, bool wordBreak) {
    // The index advances only after a successful creation, so the filled slots stay contiguous
    // from the front, and requests beyond the array's size are dropped.
    if (next >= std::size(m_hostLabels)) return;
    HostControl label = HostControlCreate(kHostStaticKind, id, m_hWnd);
    if (!label) return;
    HostStaticSetFont(label, points, 0, 0, FALSE, 0);
    HostStaticSetTextColor(label, color);
    if (wordBreak) HostStaticSetTextFormat(label, kWordBreak);
    m_hostLabels[next++] = label;
  };
  for (int id : kHeadings) make(id, kHeadingPoints, kHeadingColor, false);
  // Must stay directly after the headings, since OnLinkHotChanged finds this label by position and
  // not by its control number.
  make(kLink, kLabelPoints, kLinkColor, false);
  for (int id : kLabels) make(id, kLabelPoints, kLabelColor, true);
}

LRESULT CViewPermSubDlg_Ribbon::OnLinkHotChanged(WPARAM, LPARAM) {
  // The link's host label is the sixth made (after the five headings).
  if (HostControl label = m_hostLabels[std::size(kHeadings)])
    HostStaticSetFont(label, kLabelPoints, 0, 0, m_requestLink.IsHot(), 0);
  RECT rect{};
  m_requestLink.GetWindowRect(&rect);
  // The rectangle arrives in screen coordinates, while InvalidateRect expects the pane's client
  // coordinates.
  ScreenToClient(&rect);
  ::InvalidateRect(m_hWnd, &rect, TRUE);
  return 0;
}

LRESULT CViewPermSubDlg_Ribbon::OnCreateWindow(WPARAM, LPARAM) {
  const LRESULT created = Default();
  // Default processing must succeed first; -1 means creation failed, and it is passed on
  // unchanged. Clipping children keeps the pane's own painting from drawing over its controls.
  if (created != -1) ModifyStyle(0, WS_CLIPCHILDREN);
  return created;
}

LRESULT CViewPermSubDlg_Ribbon::OnNcCreate(WPARAM, LPARAM) { return MirrorForRightToLeft(*this, Default()); }

CViewPermSubDlg_Ribbon* CreateViewPermissionPane(RmsSecurityContext* context, HWND parent) {
  theApp.EnterPluginModuleState();
  auto* pane = new CViewPermSubDlg_Ribbon(CWnd::FromHandle(parent));
  // Has to precede Create: initialisation runs within that call, and without a context it would
  // skip both the policy information and the link's text and action.
  pane->m_securityContext = context;
  if (!pane->Create(kViewPermissionTemplate, CWnd::FromHandle(parent))) {
    delete pane;
    pane = nullptr;
  }
  theApp.LeavePluginModuleState();
  return pane;
}

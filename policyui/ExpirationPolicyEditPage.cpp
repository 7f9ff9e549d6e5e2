/*
 * Edits when content expires and after how many days permissions are verified again, and carries
 * both between a template and a policy. LoadFromTemplate fills the fields, SetUpPage shows them,
 * the control handlers write input back, and WriteToPolicy turns them into validity minutes and an
 * interval. Loading touches no control, so it has to come before the page is set up. The chosen
 * date is handled as local time and tested against the clock before the wizard moves on.
 */
#include "policyui/ExpirationPolicyEditPage.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "policyui/RightsTemplate.h"
#include "rms/RightsPolicy.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "win32/system.h"
#include "win32/text.h"
#include "win32/updown.h"

namespace {

constexpr int kIntroStatic = 1065, kReverifyBox = 1060;
constexpr int kNeverRadio = 1054, kDateRadio = 1002, kDaysRadio = 1056;
constexpr int kDatePicker = 1055, kTimePicker = 1128;
constexpr int kDaysEdit = 1058, kDaysSpin = 1059, kReverifyEdit = 1061, kReverifySpin = 1062;
constexpr UINT kIntroString = 1064;
constexpr UINT kDateInvalidString = 1080;
constexpr int kStep = 3;
constexpr int kMaxDays = 9999;
constexpr long long kTicksPerSecond = 10000000;

// Local times compared and subtracted as the file times of their fields.
long long Ticks(const SYSTEMTIME& time) {
  // An invalid date, such as the all-zero one m_date starts with, gives 0 and so counts as past.
  FILETIME file{};
  if (!SystemTimeToFileTime(&time, &file)) return 0;
  return static_cast<long long>((static_cast<unsigned long long>(file.dwHighDateTime) << 32) | file.dwLowDateTime);
}

SYSTEMTIME FromTicks(long long ticks) {
  FILETIME file{static_cast<DWORD>(ticks & 0xFFFFFFFF), static_cast<DWORD>(static_cast<unsigned long long>(ticks) >> 32)};
  SYSTEMTIME time{};
  FileTimeToSystemTime(&file, &time);
  return time;
}

SYSTEMTIME Now() {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  return now;
}

bool SameMinute(const SYSTEMTIME& a, const SYSTEMTIME& b) {
  return a.wYear == b.wYear && a.wMonth == b.wMonth && a.wDay == b.wDay && a.wHour == b.wHour && a.wMinute == b.wMinute;
}

// Past, or in the present minute.
bool NotAhead(const SYSTEMTIME& moment) {
  const SYSTEMTIME now = Now();
  // The minute test also refuses a moment that is ahead by seconds alone: at 10:15:20, 10:15:50 is
  // refused and 10:16:00 accepted.
  return Ticks(moment) < Ticks(now) || SameMinute(moment, now);
}

std::u16string Number(int value) { return qw::FormatWide(u"%u", static_cast<unsigned>(value)); }

// The edit's text as an unsigned number; text that is none reads as 0.
unsigned long long ReadNumber(const CEdit& edit, bool* empty) {
  CString text;
  edit.GetWindowText(text);
  const std::string digits = qw::WideToUtf8(text.GetString());
  *empty = digits.empty();
  char* end = nullptr;
  const unsigned long long value = std::strtoull(digits.c_str(), &end, 10);
  // Text with something after the digits, such as "12x", reads as 0. A number too large for the
  // type comes back as the type's largest value, so the callers' upper limit still catches it.
  return end && *end == '\0' ? value : 0;
}

}  // namespace

IMPLEMENT_DYNAMIC(CExpirationPolicyEditPage, CTemplateEditPage)

BEGIN_MESSAGE_MAP(CExpirationPolicyEditPage, CTemplateEditPage)
ON_BN_CLICKED(kNeverRadio, &CExpirationPolicyEditPage::OnModeClicked)
ON_BN_CLICKED(kDateRadio, &CExpirationPolicyEditPage::OnModeClicked)
ON_BN_CLICKED(kDaysRadio, &CExpirationPolicyEditPage::OnModeClicked)
ON_BN_CLICKED(kReverifyBox, &CExpirationPolicyEditPage::OnReverifyClicked)
ON_NOTIFY(UDN_DELTAPOS, kDaysSpin, &CExpirationPolicyEditPage::OnDaysSpin)
ON_NOTIFY(UDN_DELTAPOS, kReverifySpin, &CExpirationPolicyEditPage::OnReverifySpin)
ON_CONTROL(EN_UPDATE, kDaysEdit, &CExpirationPolicyEditPage::OnDaysUpdate)
ON_CONTROL(EN_UPDATE, kReverifyEdit, &CExpirationPolicyEditPage::OnReverifyUpdate)
ON_NOTIFY(DTN_DATETIMECHANGE, kDatePicker, &CExpirationPolicyEditPage::OnDateChanged)
ON_NOTIFY(DTN_DATETIMECHANGE, kTimePicker, &CExpirationPolicyEditPage::OnTimeChanged)
END_MESSAGE_MAP()

CExpirationPolicyEditPage::CExpirationPolicyEditPage() : CTemplateEditPage(kExpirationPolicyPageTemplate, kStep) {}

CExpirationPolicyEditPage::~CExpirationPolicyEditPage() = default;

BOOL CExpirationPolicyEditPage::IsExpirationDateValid() const {
  return m_mode != kExpiresOnDate || !NotAhead(m_date);
}

void CExpirationPolicyEditPage::LoadFromTemplate(const RightsTemplateRecord* tpl) {
  if (m_wizard || !tpl) return;
  int32_t days = 0;
  tpl->GetIntervalDays(&days);
  SYSTEMTIME from{}, until{};
  // A day count wins over a date when a template holds both, and one above 9999 is cut to 9999.
  if (days > 0) {
    m_days = days > kMaxDays ? kMaxDays : days;
    m_mode = kExpiresAfterDays;
  } else if (tpl->GetValidity(&from, &until) == 0) {
    m_date = until;
    m_mode = kExpiresOnDate;
  }
  // -1 is set beforehand to stand for no value, since 0 is a usable number of days here.
  int32_t licenceDays = -1;
  tpl->GetUsageLicenseDays(&licenceDays);
  if (licenceDays != -1) {
    m_reverifyDays = licenceDays;
    m_reverify = 1;
    return;
  }
  int32_t count = 0;
  tpl->GetAppDataCount(&count);
  // Without a day count, an entry NOLICCACHE with the value "1" also turns the check on, with 0
  // days. One match decides, so the direction of the search does not affect the result.
  for (int32_t i = count - 1; i >= 0; --i) {
    AppDataEntry* entry = nullptr;
    if (tpl->GetAppData(i, &entry) != 0 || !entry) continue;
    if (HostWideStringCompareText(entry->name, u"NOLICCACHE") == 0 &&
        HostWideStringCompareText(entry->value, u"1") == 0) {
      m_reverifyDays = 0;
      m_reverify = 1;
      return;
    }
  }
}

int32_t CExpirationPolicyEditPage::WriteToPolicy(RightsPolicy* policy) const {
  if (!policy) return 0;
  if (m_mode == kExpiresOnDate) {
    const long long seconds = (Ticks(m_date) - Ticks(Now())) / kTicksPerSecond;
    // A started minute counts in full: 90 seconds give 1 + 1 = 2 minutes. A moment already past
    // gives no positive number, and then no validity is set.
    const long long minutes = seconds / 60 + (seconds % 60 > 0 ? 1 : 0);
    if (minutes > 0) policy->SetValidityMinutes(static_cast<uint32_t>(minutes));
  } else if (m_mode == kExpiresAfterDays) {
    // 7 days give 10080 minutes; the largest count, 9999, gives 14398560, which fits in 32 bits.
    policy->SetValidityMinutes(static_cast<uint32_t>(m_days) * 1440u);
  }
  if (m_reverify) policy->SetIntervalTime(m_reverifyDays);
  return 1;
}

void CExpirationPolicyEditPage::DoDataExchange(CDataExchange* pDX) {
  CTemplateEditPage::DoDataExchange(pDX);
  DDX_Control(pDX, kDatePicker, m_datePicker);
  DDX_Control(pDX, kTimePicker, m_timePicker);
  DDX_Control(pDX, kDaysEdit, m_daysEdit);
  DDX_Control(pDX, kReverifyEdit, m_reverifyEdit);
}

void CExpirationPolicyEditPage::SetUpPage() {
  SetDlgItemTextW(m_hWnd, kIntroStatic, LoadResText(kIntroString).c_str());
  InitControls();
}

void CExpirationPolicyEditPage::EnableMode(int mode, BOOL enable) {
  // kNeverExpires has no controls of its own and matches neither test, so callers can pass
  // whichever mode is set.
  if (mode == kExpiresOnDate) {
    m_datePicker.EnableWindow(enable);
    m_timePicker.EnableWindow(enable);
  } else if (mode == kExpiresAfterDays) {
    m_daysEdit.EnableWindow(enable);
    ::EnableWindow(::GetDlgItem(m_hWnd, kDaysSpin), enable);
  }
}

void CExpirationPolicyEditPage::InitControls() {
  // The page keeps the numbers; the spins only tell it the steps.
  for (const auto& [spin, edit] : {std::pair{kDaysSpin, kDaysEdit}, std::pair{kReverifySpin, kReverifyEdit}}) {
    // With UDS_SETBUDDYINT the up-down would write its own position into the edit, over the number
    // that OnDaysSpin or OnReverifySpin puts there.
    HWND control = ::GetDlgItem(m_hWnd, spin);
    ::SetWindowLongPtrW(control, GWL_STYLE, ::GetWindowLongPtrW(control, GWL_STYLE) & ~static_cast<LONG_PTR>(UDS_SETBUDDYINT));
    ::SendMessageW(control, UDM_SETBUDDY, reinterpret_cast<WPARAM>(::GetDlgItem(m_hWnd, edit)), 0);
  }
  m_daysEdit.SetWindowText(Number(m_days).c_str());
  m_daysEdit.EnableWindow(FALSE);
  m_datePicker.EnableWindow(FALSE);
  const SYSTEMTIME now = Now();
  SYSTEMTIME later = now;
  later.wYear = static_cast<WORD>(later.wYear + 50);
  // 50 years after a leap year is not a leap year, so the date would not exist: 29 February 2024
  // becomes 28 February 2074.
  if (later.wMonth == 2 && later.wDay == 29) later.wDay = 28;
  m_datePicker.SetRange(&now, &later);
  m_timePicker.SetFormat(u"HH:mm");
  m_timePicker.EnableWindow(FALSE);
  ::EnableWindow(::GetDlgItem(m_hWnd, kDaysSpin), FALSE);
  m_reverifyEdit.SetWindowText(Number(m_reverifyDays).c_str());
  m_reverifyEdit.EnableWindow(FALSE);
  ::EnableWindow(::GetDlgItem(m_hWnd, kReverifySpin), FALSE);
  if (m_mode != kExpiresOnDate) {
    // Outside date mode m_date is set one day ahead, so a user who turns to the date option does
    // not start from a moment already past. A date loaded from a template is left alone.
    m_date = FromTicks(Ticks(now) + 86400 * kTicksPerSecond);
    m_datePicker.SetTime(&m_date);
  }
  const int radio = m_mode == kExpiresOnDate ? kDateRadio : m_mode == kExpiresAfterDays ? kDaysRadio : kNeverRadio;
  CheckDlgButton(m_hWnd, radio, BST_CHECKED);
  if (m_mode == kExpiresOnDate) {
    m_datePicker.SetTime(&m_date);
    m_timePicker.SetTime(&m_date);
  }
  EnableMode(m_mode, TRUE);
  if (m_reverify) {
    CheckDlgButton(m_hWnd, kReverifyBox, BST_CHECKED);
    m_reverifyEdit.EnableWindow(TRUE);
    ::EnableWindow(::GetDlgItem(m_hWnd, kReverifySpin), TRUE);
  }
  if (m_mode == kExpiresAfterDays) m_daysEdit.SetWindowText(Number(m_days).c_str());
  if (m_reverify) m_reverifyEdit.SetWindowText(Number(m_reverifyDays).c_str());
}

void CExpirationPolicyEditPage::UpdateWizardButtons() { PostWizardButtons(PSWIZB_BACK | PSWIZB_NEXT | PSWIZB_CANCEL); }

void CExpirationPolicyEditPage::OnModeClicked() {
  int chosen = m_mode;
  // One handler serves the three radio buttons, so it looks up which is checked. A click on the
  // current mode returns before the page is marked as changed.
  if (IsDlgButtonChecked(m_hWnd, kNeverRadio) == BST_CHECKED) chosen = kNeverExpires;
  if (IsDlgButtonChecked(m_hWnd, kDateRadio) == BST_CHECKED) chosen = kExpiresOnDate;
  if (IsDlgButtonChecked(m_hWnd, kDaysRadio) == BST_CHECKED) chosen = kExpiresAfterDays;
  if (chosen == m_mode) return;
  EnableMode(m_mode, FALSE);
  m_mode = chosen;
  EnableMode(m_mode, TRUE);
  MarkChangedInEditor();
}

void CExpirationPolicyEditPage::OnReverifyClicked() {
  // The flag is flipped, not read from the box; the two agree because InitControls checks the box
  // from the same flag.
  m_reverify = !m_reverify;
  m_reverifyEdit.EnableWindow(m_reverify);
  ::EnableWindow(::GetDlgItem(m_hWnd, kReverifySpin), m_reverify);
  MarkChangedInEditor();
}

void CExpirationPolicyEditPage::OnDaysSpin(NMHDR* pNMHDR, LRESULT* pResult) {
  const auto* step = reinterpret_cast<const NMUPDOWN*>(pNMHDR);
  // The delta is subtracted: from 5 days, a delta of -1 gives 6 and one of 1 gives 4. At 1 or 9999
  // the clamp stops a step further out.
  m_days = std::clamp(m_days - step->iDelta, 1, kMaxDays);
  m_daysEdit.SetWindowText(Number(m_days).c_str());
  m_daysEdit.SetSel(0, -1);
  MarkChangedInEditor();
  *pResult = 0;
}

void CExpirationPolicyEditPage::OnReverifySpin(NMHDR* pNMHDR, LRESULT* pResult) {
  const auto* step = reinterpret_cast<const NMUPDOWN*>(pNMHDR);
  // Unlike the days until expiry, this number may go down to 0.
  m_reverifyDays = std::clamp(m_reverifyDays - step->iDelta, 0, kMaxDays);
  m_reverifyEdit.SetWindowText(Number(m_reverifyDays).c_str());
  m_reverifyEdit.SetSel(0, -1);
  MarkChangedInEditor();
  *pResult = 0;
}

void CExpirationPolicyEditPage::OnDaysUpdate() {
  bool empty = false;
  const unsigned long long value = ReadNumber(m_daysEdit, &empty);
  if (empty || value == 0) {
    // An emptied edit goes back to 1, selected so that the next digit replaces it. Setting the
    // text can raise EN_UPDATE again; that pass reads 1, takes the last branch and ends there.
    m_days = 1;
    m_daysEdit.SetWindowText(u"1");
    m_daysEdit.SetSel(0, -1);
  } else if (value > kMaxDays) {
    m_days = kMaxDays;
    m_daysEdit.SetWindowText(Number(kMaxDays).c_str());
  } else {
    m_days = static_cast<int>(value);
  }
}

void CExpirationPolicyEditPage::OnReverifyUpdate() {
  bool empty = false;
  const unsigned long long value = ReadNumber(m_reverifyEdit, &empty);
  if (empty) {
    m_reverifyDays = 0;
    m_reverifyEdit.SetWindowText(u"0");
    m_reverifyEdit.SetSel(0, -1);
  } else if (value == 0) {
    m_reverifyDays = 0;
    // No text is written here. The branch above sets "0", which can raise EN_UPDATE once more;
    // that pass lands here and stops because it changes nothing.
    m_reverifyEdit.SetSel(0, -1);
  } else if (value > kMaxDays) {
    m_reverifyDays = kMaxDays;
    m_reverifyEdit.SetWindowText(Number(kMaxDays).c_str());
  } else {
    m_reverifyDays = static_cast<int>(value);
  }
}

SYSTEMTIME CExpirationPolicyEditPage::ChosenMoment() const {
  SYSTEMTIME day{}, time{};
  m_datePicker.GetTime(&day);
  m_timePicker.GetTime(&time);
  // Both pickers return a full date and time, so the time of day is copied over from the second
  // one.
  day.wHour = time.wHour;
  day.wMinute = time.wMinute;
  day.wSecond = time.wSecond;
  day.wMilliseconds = 0;
  return day;
}

void CExpirationPolicyEditPage::OnDateChanged(NMHDR*, LRESULT* pResult) {
  m_date = ChosenMoment();
  MarkChangedInEditor();
  *pResult = 0;
}

void CExpirationPolicyEditPage::OnTimeChanged(NMHDR*, LRESULT* pResult) {
  m_date = ChosenMoment();
  MarkChangedInEditor();
  *pResult = 0;
}

LRESULT CExpirationPolicyEditPage::OnWizardNext() {
  if (m_mode != kExpiresOnDate) return 0;
  // The pickers and the clock are read afresh, so a moment that was ahead when chosen but has
  // passed since is refused. -1 keeps the wizard on this page; 0 lets it go on.
  if (!NotAhead(ChosenMoment())) return 0;
  ShowPluginMessageBox(LoadResText(kDateInvalidString).c_str(), nullptr, MB_ICONINFORMATION, m_hWnd);
  return -1;
}

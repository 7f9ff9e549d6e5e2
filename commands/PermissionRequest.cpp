/*
 * Finds out whom to ask for access to a document and, if the user agrees, starts a mail or opens a
 * web page. The licence's referral address is tried first and the owner's address second; where
 * the address came from decides how it is used. RequestPermissionFromAuthorHook offers the same
 * path to a caller that expects no result.
 */
#include "commands/PermissionRequest.h"

#include <memory>
#include <string>

#include "policyui/MapiMail.h"
#include "policyui/RestrictOptions.h"
#include "rms/RightsPolicy.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "win32/shell.h"
#include "win32/text.h"

namespace {

constexpr UINT kStringNoAddressToAsk = 1038;
constexpr UINT kStringAskAddress = 1041;
constexpr UINT kWarningIcon = 48;
constexpr UINT kYesNoQuestion = 36;
constexpr int32_t kAnswerYes = 6;
constexpr char16_t kMailScheme[] = u"mailto:";
constexpr size_t kMailSchemeLength = 7;

// Takes over an array allocated with new[] and frees it after copying; null gives an empty text.
// The caller must not use the pointer again.
std::u16string TakeCopy(WCHAR* copy) {
  std::u16string text = copy ? std::u16string(copy) : std::u16string();
  delete[] copy;
  return text;
}


}  // namespace

int32_t RequestPermissionFromAuthor(BStr licence, int32_t redaction, int32_t* outFlag) {
  if (!licence || HostByteStringGetLength(licence) == 0) return 1;
  try {
    // Only the two properties asked for are read, without a content key.
    auto policy = std::make_unique<RightsPolicy>(licence, nullptr, FALSE);
    // The Get calls below return what these two reads have stored, so the reads come first.
    policy->ReadReferralUrl(licence, nullptr);
    policy->ReadOwner(licence, nullptr);

    WCHAR* referralCopy = nullptr;
    const std::u16string referral = policy->GetReferralUrl(&referralCopy) == 0 ? TakeCopy(referralCopy) : u"";
    std::u16string address = referral;
    bool ownerAddress = false;
    if (address.empty()) {
      WCHAR* ownerCopy = nullptr;
      int32_t ownerType = 0;
      if (policy->GetOwner(&ownerType, &ownerCopy) == 0) address = TakeCopy(ownerCopy);
      // Remembers the source, since an owner address is mailed to as it stands, with no scheme
      // needed.
      ownerAddress = !address.empty();
    }

    if (address.empty()) {
      ShowPluginMessageBoxById(kStringNoAddressToAsk, kWarningIcon, GetDialogParentWindow(), FALSE);
      return 1;
    }

    // A scheme is a scheme in any letter case.
    auto startsWith = [&address](const char16_t* scheme, size_t length) {
      return address.size() >= length && qw::EqualsNoCase(address.substr(0, length), scheme);
    };
    const bool mailReferral = !ownerAddress && startsWith(kMailScheme, kMailSchemeLength);
    // Drops the seven characters of "mailto:", so the question and the mail both use the bare
    // address.
    const std::u16string shown = mailReferral ? address.substr(kMailSchemeLength) : address;
    CHostWideString format;
    LoadResString(kStringAskAddress, format);
    const std::u16string question = qw::FormatWide(format.Text() ? format.Text() : u"", shown.c_str());
    const int32_t answer = ShowPluginMessageBox(question.c_str(), nullptr, kYesNoQuestion, GetDialogParentWindow());
    if (answer == kAnswerYes) {
      if (ownerAddress || mailReferral) {
        SendMailWithMapi(shown.c_str());
      } else if (IsWebAddress(address)) {
        // A web page: the shell opens it; its result is not used. Anything
        // else the licence names (a program, a file) is not run.
        ShellExecuteW(nullptr, u"open", address.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
      }
    }
    // Set after the question, for a yes and a no alike. A licence without an address, or an
    // exception, leaves the flag untouched.
    if (redaction && outFlag) *outFlag = 1;
    return 0;
  } catch (...) {
    // An exception from reading the licence or building the texts ends here as an ordinary
    // failure, so none reaches the caller.
    return 1;
  }
}

// The result is dropped, so the caller learns the outcome only through `*outFlag`.
void RequestPermissionFromAuthorHook(BStr licence, BOOL redaction, int32_t* outFlag) {
  RequestPermissionFromAuthor(licence, redaction ? 1 : 0, outFlag);
}

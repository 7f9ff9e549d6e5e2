/*
 * Opens the mail program's message window through Simple MAPI with the recipients filled in,
 * leaving the rest to the user. The library is loaded for this one call and released on each path
 * after loading.
 */
#include "policyui/MapiMail.h"

#include <string>
#include <vector>

#include "com/mapi.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "win32/module.h"

namespace {

constexpr UINT kStringSendMailFailed = 1076;
constexpr UINT kWarningIcon = 0x30;

}  // namespace

int32_t SendMailWithMapi(const WCHAR* recipients) {
  if (!recipients) return 0;
  // MAPISendMail takes 8-bit strings, so the list is converted before it is cut.
  CHostByteString bytes;
  HostByteStringFromWideText(bytes, recipients);
  const char* text = HostByteStringGetCStr(bytes);
  const std::string eightBit = text ? text : "";

  HMODULE library = HostAppLoadSystemLibrary(u"MAPI32.dll");
  if (!library) return 0;
  auto send = reinterpret_cast<LPMAPISENDMAIL>(GetProcAddress(library, "MAPISendMail"));
  if (!send) {
    FreeLibrary(library);
    return 0;
  }

  // One recipient per non-empty piece, blanks kept: the mail program
  // resolves the names as the user wrote them.
  std::vector<std::string> pieces;
  // "a;;b" gives "a", skips the empty piece at 2 and gives "b"; start then becomes 5, past the
  // size of 4, and the loop ends.
  for (size_t start = 0; start <= eightBit.size();) {
    size_t end = eightBit.find(';', start);
    if (end == std::string::npos) end = eightBit.size();
    if (end > start) pieces.push_back(eightBit.substr(start, end - start));
    start = end + 1;
  }
  // The descriptors point into the strings, so pieces must not change until the call returns.
  std::vector<MapiRecipDesc> recips(pieces.size());
  for (size_t i = 0; i < pieces.size(); ++i) {
    recips[i] = MapiRecipDesc{};
    recips[i].ulRecipClass = MAPI_TO;
    recips[i].lpszName = pieces[i].data();
  }
  MapiMessage message{};
  message.nRecipCount = static_cast<ULONG>(recips.size());
  message.lpRecips = recips.empty() ? nullptr : recips.data();

  const ULONG result = send(0, 0, &message, MAPI_LOGON_UI | MAPI_DIALOG, 0);
  // A cancelled message or login needs no error message.
  if (result != SUCCESS_SUCCESS && result != MAPI_USER_ABORT && result != MAPI_E_LOGIN_FAILURE)
    ShowPluginMessageBoxById(kStringSendMailFailed, kWarningIcon, nullptr, FALSE);
  FreeLibrary(library);
  return 1;
}

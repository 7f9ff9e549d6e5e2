// The system's "MAPI32.dll": Simple MAPI's MAPISendMail, served by the mail
// program (its address book, compose window and outbox). Texts arrive in the
// 8-bit form the host makes, which is UTF-8 here.
#include <string>
#include <vector>

#include "com/mail_program.h"
#include "com/mapi.h"
#include "win32/text.h"

extern "C" QW_API ULONG MAPISendMail(LHANDLE, ULONG_PTR, lpMapiMessage message, FLAGS flags, ULONG) {
  if (!message || (message->nRecipCount > 0 && !message->lpRecips)) return MAPI_E_FAILURE;
  std::vector<std::u16string> names;
  for (ULONG i = 0; i < message->nRecipCount; ++i) {
    const MapiRecipDesc& recipient = message->lpRecips[i];
    if (recipient.ulRecipClass == MAPI_ORIG) continue;
    const char* text = recipient.lpszAddress && *recipient.lpszAddress ? recipient.lpszAddress : recipient.lpszName;
    if (!text) return MAPI_E_INVALID_RECIPS;
    std::string address(text);
    // "SMTP:" is how a program names the transport of an address.
    if (address.rfind("SMTP:", 0) == 0 || address.rfind("smtp:", 0) == 0) address.erase(0, 5);
    names.push_back(qw::Utf8ToWide(address));
  }
  const std::u16string subject = message->lpszSubject ? qw::Utf8ToWide(message->lpszSubject) : u"";
  const std::u16string body = message->lpszNoteText ? qw::Utf8ToWide(message->lpszNoteText) : u"";
  return qcom::SendFromComposeWindow(names, subject, body, (flags & MAPI_DIALOG) != 0);
}

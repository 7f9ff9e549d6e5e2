/*
 * Sends mail as a compose window would, with the window's user replaced by queued answers or a
 * setting. SendFromComposeWindow resolves the names through the address book, takes an answer if a
 * dialog is wanted, writes the message to the outbox and adds a record of the outcome, failures
 * included. Answers and records share one mutex, and readers get copies.
 */
#include "com/mail_program.h"

#include <cstdio>
#include <deque>
#include <mutex>

#include "com/address_book.h"
#include "com/mapi.h"
#include "com/outbox.h"
#include "win32/settings.h"
#include "win32/system.h"
#include "win32/text.h"

namespace qcom {
namespace {

struct ComposeState {
  std::mutex mu;
  std::deque<ComposeAnswer> answers;
  std::vector<ComposeRecord> records;
};
ComposeState& State() {
  // Allocated once and never deleted, so it stays usable while other static objects are destroyed
  // at exit.
  static auto* state = new ComposeState;
  return *state;
}

std::u16string UserText(int format) {
  WCHAR buffer[256];
  ULONG size = 256;
  // The size goes in as the buffer's capacity and comes back, on success, as the length without
  // the terminator.
  return GetUserNameExW(format, buffer, &size) ? std::u16string(buffer, size) : std::u16string();
}

bool LooksLikeAddress(std::u16string_view text) {
  const size_t at = text.find(u'@');
  // Accepts a@b, but not @b, a@ or "a @b".
  return at != std::u16string_view::npos && at > 0 && at + 1 < text.size() && text.find(u' ') == std::u16string_view::npos;
}

}  // namespace

void QueueComposeAnswer(ComposeAnswer answer) {
  std::lock_guard lock(State().mu);
  State().answers.push_back(std::move(answer));
}

std::vector<ComposeRecord> ComposeRecords() {
  std::lock_guard lock(State().mu);
  return State().records;
}

void ClearComposeRecords() {
  std::lock_guard lock(State().mu);
  State().records.clear();
  State().answers.clear();
}

unsigned long SendFromComposeWindow(const std::vector<std::u16string>& names, const std::u16string& subject,
                                    const std::u16string& body, bool showDialog) {
  ComposeRecord record;
  const AddressBook book = LoadAddressBook();
  for (const std::u16string& raw : names) {
    const std::u16string name(qw::Trim(raw));
    // Checked before the lookup, because a name that looks like an address goes into the To header
    // as typed.
    if (!IsSafeHeaderText(name)) {
      record.result = MAPI_E_INVALID_RECIPS;
      break;
    }
    const LookupResult found = book.Lookup(name);
    // A resolved entry without an address falls through, and ends as an unknown recipient unless
    // the typed name is itself an address.
    if (found.resolution == Resolution::kResolved && !found.entry->smtpAddress.empty()) {
      record.to.push_back(found.entry->displayName + u" <" + found.entry->smtpAddress + u">");
    } else if (LooksLikeAddress(name)) {
      record.to.push_back(name);
    } else {
      record.result = found.resolution == Resolution::kAmbiguous ? MAPI_E_AMBIGUOUS_RECIPIENT : MAPI_E_UNKNOWN_RECIPIENT;
      break;
    }
  }
  ComposeAnswer answer;
  // The lock covers only the taking of an answer, not the file work below. An answer is used up
  // even when a recipient has already failed, and calls without a dialog leave the queue alone.
  if (showDialog) {
    std::lock_guard lock(State().mu);
    if (!State().answers.empty()) {
      answer = std::move(State().answers.front());
      State().answers.pop_front();
    } else {
      answer.send = qw::GetSetting("MAIL_COMPOSE", "send") != "cancel";
    }
  }
  if (record.result == SUCCESS_SUCCESS) {
    if (!answer.send) {
      record.result = MAPI_USER_ABORT;
    } else if (record.to.empty()) {
      // The window sends nothing without a recipient; its user closes it.
      record.result = MAPI_USER_ABORT;
    } else {
      MailMessage message;
      // The sender is the signed-in user, named as the address book names them.
      const std::u16string address = UserText(NameUserPrincipal);
      // Without a user principal name the address is empty and matches no entry, so the sender
      // stays empty and FormatMessage omits the From header.
      const AddressEntry* self = book.FindByAddress(address);
      message.from = self ? self->displayName + u" <" + address + u">" : address;
      message.to = record.to;
      // An empty field in the answer means "unchanged", so an answer cannot blank the subject or
      // body.
      message.subject = answer.subject.empty() ? subject : answer.subject;
      message.body = answer.body.empty() ? body : answer.body;
      std::string error;
      if (WriteToOutbox(message, &record.path, &error)) {
        record.sent = true;
      } else {
        fprintf(stderr, "mail program: %s\n", error.c_str());
        record.result = MAPI_E_FAILURE;
      }
    }
  }
  std::lock_guard lock(State().mu);
  State().records.push_back(record);
  return record.result;
}

}  // namespace qcom

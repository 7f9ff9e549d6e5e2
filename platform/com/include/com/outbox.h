// The mail program's outbox: each message it sends is written as one
// RFC 5322 message (UTF-8, ".eml") into a folder a person can read.
#pragma once

#include <string>
#include <vector>

namespace qcom {

struct MailMessage {
  std::u16string from;               // "Name <address>" or an address
  std::vector<std::u16string> to;    // each "Name <address>" or an address
  std::u16string subject;
  std::u16string body;
};

// The folder: the setting MAIL_OUTBOX, default <state>/mail/outbox.
std::string OutboxFolder();

// True when the text may stand in a header: no CR, LF or other control
// characters that could end the header or start another.
bool IsSafeHeaderText(std::u16string_view text);

// The message's bytes: Date, From, To, Subject (an encoded word when it is
// not ASCII), Message-ID, MIME headers, then the body with CR LF line ends.
// False with `error` when a header text is unsafe or there is no recipient.
bool FormatMessage(const MailMessage& message, std::string* bytes, std::string* error);

// Writes the message into the outbox, complete or not at all (a temporary
// name, then a rename); the file's native path into `path`.
bool WriteToOutbox(const MailMessage& message, std::string* path, std::string* error);

// The messages in the outbox, oldest first (native paths).
std::vector<std::string> OutboxMessages();

}  // namespace qcom

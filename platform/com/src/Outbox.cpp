/*
 * Formats a message as mail text and delivers it as a file in the outbox folder. WriteToOutbox has
 * FormatMessage check and build the bytes, writes them to a hidden temporary file, and only then
 * links that file under its final name. OutboxMessages skips hidden names, so it lists finished
 * messages only.
 */
#include "com/outbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>

#include "win32/settings.h"
#include "win32/system.h"
#include "win32/text.h"

namespace qcom {
namespace {

// Packs three bytes into 24 bits and reads them as four groups of six. A short last group is
// padded: "Hi" is 0x48 0x69, so n is 0x486900, the groups are 18, 6 and 36, and the result is
// "SGk=".
std::string Base64(const std::string& bytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    // Without the cast, a byte from 0x80 up could be sign-extended and spoil the higher bits of n.
    uint32_t n = static_cast<uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<uint8_t>(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

bool IsAscii(const std::string& text) {
  // Where char is signed, such bytes are negative and would pass as ASCII without the cast.
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// A header's free text: as it is when ASCII, else one encoded word.
std::string HeaderText(const std::u16string& text) {
  const std::string utf8 = qw::WideToUtf8(text);
  return IsAscii(utf8) ? utf8 : "=?UTF-8?B?" + Base64(utf8) + "?=";
}

// "Name <address>" or "address" as a header's mailbox, the name quoted or
// encoded as it needs.
std::string Mailbox(const std::u16string& text) {
  const std::u16string trimmed(qw::Trim(text));
  // The last '<' is used, so the name may contain one. Text without a closing '>' is treated as a
  // bare address, and empty text stops at the npos test before back() is called.
  const size_t open = trimmed.rfind(u'<');
  if (open == std::u16string::npos || trimmed.back() != u'>') return qw::WideToUtf8(trimmed);
  const std::u16string name(qw::Trim(std::u16string_view(trimmed).substr(0, open)));
  const std::string address = qw::WideToUtf8(trimmed.substr(open));
  if (name.empty()) return address;
  const std::string utf8 = qw::WideToUtf8(name);
  if (!IsAscii(utf8)) return HeaderText(name) + " " + address;
  // Quoting keeps a comma in a name such as "Lee, Ann" from splitting it into two recipients.
  std::string quoted = "\"";
  for (char c : utf8) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\" " + address;
}

std::string DateHeader(const SYSTEMTIME& t) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char text[64];
  // The remainders keep both indexes inside their tables: month 1 gives 12 % 12 = 0, "Jan", and
  // month 12 gives 23 % 12 = 11, "Dec". The fixed +0000 relies on the caller passing UTC, as
  // GetSystemTime returns.
  snprintf(text, sizeof text, "%s, %02u %s %04u %02u:%02u:%02u +0000", kDays[t.wDayOfWeek % 7], t.wDay,
           kMonths[(t.wMonth + 11) % 12], t.wYear, t.wHour, t.wMinute, t.wSecond);
  return text;
}

std::string RandomHex(size_t bytes) {
  std::random_device device;
  std::string out;
  static const char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < bytes; ++i) {
    const unsigned v = device() & 0xFF;
    out += kHex[v >> 4];
    out += kHex[v & 15];
  }
  return out;
}

bool MakeFolders(const std::string& folder) {
  // The search starts at 1 to step over a leading slash. "/a/b" creates "/a" and then "/a/b",
  // where slash is npos and substr takes the whole path. Folders that already exist are accepted.
  for (size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
    const std::string part = folder.substr(0, slash);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) return true;
  }
}

}  // namespace

std::string OutboxFolder() { return qw::GetSetting("MAIL_OUTBOX", qw::UserStateDir() + "/mail/outbox"); }

bool IsSafeHeaderText(std::u16string_view text) {
  // Refusing CR and LF keeps a text from starting a header line of its own. Tabs are refused as
  // well, while non-ASCII characters pass and are encoded later.
  return std::none_of(text.begin(), text.end(), [](char16_t c) { return c < 0x20 || c == 0x7F; });
}

bool FormatMessage(const MailMessage& message, std::string* bytes, std::string* error) {
  auto refuse = [error](const std::string& reason) {
    if (error) *error = reason;
    return false;
  };
  // All checks come before any output, so a refused message leaves *bytes untouched.
  if (message.to.empty()) return refuse("the message has no recipient");
  if (!IsSafeHeaderText(message.from)) return refuse("the sender holds a line break or control character");
  for (const auto& to : message.to)
    if (!IsSafeHeaderText(to) || qw::Trim(to).empty())
      return refuse("a recipient is empty or holds a line break or control character");
  if (!IsSafeHeaderText(message.subject)) return refuse("the subject holds a line break or control character");

  SYSTEMTIME now{};
  GetSystemTime(&now);
  std::string out;
  out += "Date: " + DateHeader(now) + "\r\n";
  if (!message.from.empty()) out += "From: " + Mailbox(message.from) + "\r\n";
  out += "To: ";
  // Each further recipient goes on a new line that begins with a blank, which marks it as a
  // continuation of the To header.
  for (size_t i = 0; i < message.to.size(); ++i) out += (i ? ",\r\n " : "") + Mailbox(message.to[i]);
  out += "\r\n";
  out += "Subject: " + HeaderText(message.subject) + "\r\n";
  out += "Message-ID: <" + RandomHex(16) + "@outbox.invalid>\r\n";
  out += "MIME-Version: 1.0\r\n";
  out += "Content-Type: text/plain; charset=UTF-8\r\n";
  out += "Content-Transfer-Encoding: 8bit\r\n\r\n";
  const std::string body = qw::WideToUtf8(message.body);
  // Each kind of line ending becomes CRLF: "a\rb\r\nc\n" turns into "a\r\nb\r\nc\r\n".
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\r') {
      if (i + 1 < body.size() && body[i + 1] == '\n') ++i;
      out += "\r\n";
    } else if (body[i] == '\n') {
      out += "\r\n";
    } else {
      out += body[i];
    }
  }
  if (!body.empty() && out.compare(out.size() - 2, 2, "\r\n") != 0) out += "\r\n";
  *bytes = std::move(out);
  return true;
}

bool WriteToOutbox(const MailMessage& message, std::string* path, std::string* error) {
  std::string bytes;
  if (!FormatMessage(message, &bytes, error)) return false;
  const std::string folder = OutboxFolder();
  if (!MakeFolders(folder)) {
    if (error) *error = folder + ": " + strerror(errno);
    return false;
  }
  // The leading dot hides the file from OutboxMessages, and sharing the folder keeps both names on
  // one file system, which link requires.
  const std::string temp = folder + "/.sending-" + RandomHex(8);
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  bool ok = fd >= 0;
  // A write may take only part of the bytes, so the loop goes on from done; an interrupted call is
  // simply repeated.
  for (size_t done = 0; ok && done < bytes.size();) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (fd >= 0 && close(fd) != 0) ok = false;
  // Saved now because unlink may change errno before the message is built.
  const int failure = errno;
  if (!ok) {
    unlink(temp.c_str());
    if (error) *error = temp + ": " + strerror(failure);
    return false;
  }
  // Named by the time it left, so a listing reads in order; never over an
  // earlier message.
  SYSTEMTIME now{};
  GetSystemTime(&now);
  char stamp[32];
  snprintf(stamp, sizeof stamp, "%04u%02u%02u-%02u%02u%02u", now.wYear, now.wMonth, now.wDay, now.wHour,
           now.wMinute, now.wSecond);
  // Shared by all calls in the process, so messages sent within one second get different numbers.
  // If another process already holds a name, the next attempt tries the next number.
  static std::atomic<unsigned> sequence{0};
  for (int attempt = 0; attempt < 1000; ++attempt) {
    char name[64];
    snprintf(name, sizeof name, "/%s-%03u.eml", stamp, sequence++ % 1000);
    const std::string target = folder + name;
    // Unlike rename, link fails with EEXIST instead of replacing an existing file; any other error
    // ends the attempts.
    if (link(temp.c_str(), target.c_str()) == 0) {
      unlink(temp.c_str());
      if (path) *path = target;
      return true;
    }
    if (errno != EEXIST) break;
  }
  const int linkFailure = errno;
  unlink(temp.c_str());
  if (error) *error = folder + ": " + strerror(linkFailure);
  return false;
}

std::vector<std::string> OutboxMessages() {
  std::vector<std::string> names;
  const std::string folder = OutboxFolder();
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name.size() > 4 && name[0] != '.' && name.compare(name.size() - 4, 4, ".eml") == 0)
        names.push_back(folder + "/" + name);
    }
    closedir(dir);
  }
  // readdir promises no order; the time stamp at the start of each name makes this sort
  // chronological to the second.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace qcom

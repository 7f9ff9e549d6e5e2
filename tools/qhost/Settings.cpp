// qhost settings: the registry values the plug-in reads, by name, so that
// an administrator sets them without writing the registry by hand. The
// machine values need the machine hive writable: this command acts as the
// machine's administrator.
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "Cli.h"
#include "extpolicy/AuditLogger.h"
#include "extpolicy/ExtensionConfigStore.h"
#include "extpolicy/ServiceClient.h"
#include "host/plugin_abi.h"
#include "rms/EncryptionDict.h"
#include "rms/RmsClientLoader.h"
#include "rms/WrapperFile.h"
#include "win32/paths.h"
#include "win32/registry.h"
#include "win32/settings.h"
#include "win32/text.h"

namespace qhost::cli {
namespace {

// Reads, writes and describes a fixed table of registry values under HKEY_LOCAL_MACHINE.
// RunSettings checks the verb, finds the table row by name and goes on to List, Read with Shown,
// Write or Change. The row's kind steers the rest: it selects the registry type, whether several
// strings are allowed, whether the value may be displayed and whether a path is converted. Change
// validates each string with the row's check before anything is written, and Write opens the
// machine hive for writing only while it works.
enum class Kind { kText, kTexts, kSecret, kFolder };

// One row of the table. Adding a setting means adding a row with a fitting kind and check; the
// commands need no other change. The raw pointers must refer to text that lasts as long as the
// program.
struct Setting {
  const char* name;
  std::u16string key;  // under HKEY_LOCAL_MACHINE
  const WCHAR* value;
  Kind kind;
  const char* what;
  // Empty when the value is acceptable, else why not.
  std::string (*check)(const std::u16string& value);
  // When this is given, set, add and unset are refused and point to that command, while get and
  // list still work.
  const char* setBy = nullptr;  // another command sets it
};

// Accepts whatever is not empty, for values whose form is not checked here.
std::string AnyText(const std::u16string& value) { return value.empty() ? "empty" : ""; }

// Counts UTF-16 units: 129 pass, 130 are refused.
std::string AtMost129(const std::u16string& value) {
  if (value.empty()) return "empty";
  return value.size() > 129 ? "longer than 129 characters" : "";
}

// Looks at the characters only, not at the length or the place of the padding. A space or a line
// break inside the key is refused.
std::string Base64Key(const std::u16string& value) {
  if (value.empty()) return "empty";
  for (char16_t c : value) {
    const bool ok = (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'+' ||
                    c == u'/' || c == u'=';
    if (!ok) return "not Base64 (the first line `quelt_extservice public-key` prints)";
  }
  return "";
}

// The length must be exactly 24 UTF-16 units, so an empty value is refused with "not 0".
std::string RequestKey(const std::u16string& value) {
  return value.size() == 24 ? "" : "a request key has exactly 24 characters, not " + std::to_string(value.size());
}

// The length is tested first, so the letter loop runs only for 13 characters.
std::string WatermarkKey(const std::u16string& value) {
  if (value.size() != 13) return "a watermark key has exactly 13 letters";
  for (char16_t c : value) {
    if (!((c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'))) return "a watermark key has only ASCII letters";
  }
  return "";
}

std::string WebAddress(const std::u16string& value) {
  const std::string text = qw::WideToUtf8(value);
  return text.rfind("https://", 0) == 0 || text.rfind("http://", 0) == 0 ? "" : "not an http or https address";
}

// Built on the first call and never changed afterwards, so the pointers that Find returns stay
// valid. `list` prints the rows in this order.
const std::vector<Setting>& Settings() {
  static const std::vector<Setting> settings = {
      {"TrustedServiceKeys", kTrustedServiceKeysKey, kTrustedServiceKeysValue, Kind::kTexts,
       "public keys (Base64 DER) of the extended-policy services whose signed configuration the plug-in takes",
       &Base64Key},
      {"ServiceRequestKey", kServiceKeyRegistryPath, kServiceKeyValueName, Kind::kSecret,
       "the 24-character key of requests to the extended-policy service (unset: the built-in key)", &RequestKey},
      {"ClientId", kAppIdentityRegistryKey, kAppIdentityClientIdValue, Kind::kText,
       "the application identity registered with the RMS client (unset: none is registered)", &AtMost129},
      {"RedirectUri", kAppIdentityRegistryKey, kAppIdentityRedirectValue, Kind::kText,
       "the redirect address of that identity", &AtMost129},
      {"DynamicWatermarkKey", kWatermarkKeyRegistryPath, kWatermarkKeyValueName, Kind::kSecret,
       "the 13-letter key of dynamic watermark values (unset: the plug-in's own)", &WatermarkKey},
      {"ProductPageUrl", kProductPageKey, kProductPageValue, Kind::kText,
       "the product page a cover names when the host names no website", &WebAddress},
      // The viewer's audit policy; the editor's is under "Quelt\Norvik".
      {"LocalLogPath", std::u16string(kServiceKeyRegistryPath) + u"\\AuditLog", kLocalLogPathValue, Kind::kFolder,
       "the folder of the local usage log", &AnyText},
      {"TokenKey", kTokenKeyRegistryPath, kTokenKeyValueName, Kind::kSecret,
       "the key of the host's challenge to its plug-ins (unset: the built-in key)", &AnyText},
      {"InstallLocation", kMsipcRegistryKey, kMsipcInstallLocationValue, Kind::kText,
       "the RMS client's folder", &AnyText, "msipcadmin register"},
  };
  return settings;
}

// Ignores case, so "clientid" finds ClientId. Null when there is no such name.
const Setting* Find(const std::string& name) {
  for (const auto& setting : Settings()) {
    if (qw::EqualsNoCase(qw::Utf8ToWide(name), qw::Utf8ToWide(setting.name))) return &setting;
  }
  return nullptr;
}

// The place as people write it: the key's path, a space, then the value's name.
std::string Where(const Setting& setting) {
  return "HKLM\\" + qw::WideToUtf8(setting.key) + " " + qw::WideToUtf8(setting.value);
}

// The strings of the value; nullopt when it is not set.
std::optional<std::vector<std::u16string>> Read(const Setting& setting) {
  HKEY key = nullptr;
  // A key that cannot be opened is reported the same way as a value that is not set.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, setting.key.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  DWORD type = 0;
  DWORD size = 0;
  std::vector<BYTE> data;
  // The first call has no buffer and asks only for the size in bytes; the second one fills the
  // buffer.
  LONG status = RegQueryValueExW(key, setting.value, nullptr, &type, nullptr, &size);
  if (status == ERROR_SUCCESS) {
    data.resize(size);
    status = RegQueryValueExW(key, setting.value, nullptr, &type, data.data(), &size);
  }
  RegCloseKey(key);
  // A value of another type counts as not set, as the code below can only split strings.
  if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_MULTI_SZ)) return std::nullopt;
  std::u16string text(data.size() / 2, u'\0');
  // Registry text is UTF-16 with the low byte first: the bytes 41 00 give 0x0041, 'A'. Dividing
  // the size by two above drops an odd last byte.
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char16_t>(data[2 * i] | data[2 * i + 1] << 8);
  std::vector<std::u16string> strings;
  std::u16string current;
  // Each NUL ends a string. The data a NUL b NUL NUL gives "a" and "b"; the closing NUL finds
  // nothing collected and adds no empty string.
  for (char16_t c : text) {
    if (c != 0) {
      current += c;
    } else if (!current.empty()) {
      strings.push_back(current);
      current.clear();
    } else if (type == REG_SZ) {
      break;
    }
  }
  // Keeps the last string when the stored data has no NUL at its end.
  if (!current.empty()) strings.push_back(current);
  // An empty REG_SZ comes back as one empty string, so that callers can tell it from a value that
  // is not set.
  if (type == REG_SZ && strings.empty()) strings.push_back(u"");
  return strings;
}

// Writes the value (REG_MULTI_SZ for several texts, else REG_SZ), or
// deletes it when `strings` is null. False with the reason.
bool Write(const Setting& setting, const std::vector<std::u16string>* strings, std::string* error) {
  // The setting is switched on only for this write and put back at the end. Nothing between
  // returns early; keep it so, or the hive would stay writable for the rest of the process.
  const std::string writable = qw::GetSetting("MACHINE_WRITABLE");
  qw::SetSetting("MACHINE_WRITABLE", "1");
  HKEY key = nullptr;
  LONG status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, setting.key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                                nullptr);
  if (status == ERROR_SUCCESS && !strings) {
    status = RegDeleteValueW(key, setting.value);
    // Deleting a value that is not there counts as done, so unset can be repeated.
    if (status == ERROR_FILE_NOT_FOUND) status = ERROR_SUCCESS;
  } else if (status == ERROR_SUCCESS) {
    std::u16string data;
    // Each string takes its NUL along, and several strings need one more NUL as the end of the
    // list: "a" and "b" become five units, 10 bytes.
    for (const auto& text : *strings) data += text + u'\0';
    if (setting.kind == Kind::kTexts) data += u'\0';
    // The size is given in bytes and includes the NULs, hence twice the number of units.
    status = RegSetValueExW(key, setting.value, 0, setting.kind == Kind::kTexts ? REG_MULTI_SZ : REG_SZ,
                            reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size() * 2));
  }
  // The key is null when it could not be opened, and then there is nothing to close.
  if (key) RegCloseKey(key);
  qw::SetSetting("MACHINE_WRITABLE", writable);
  if (status != ERROR_SUCCESS) *error = "cannot write the machine registry in " + qw::MachineStateDir();
  return status == ERROR_SUCCESS;
}

// What list and get show: secrets only as set or not.
std::vector<std::string> Shown(const Setting& setting, const std::vector<std::u16string>& strings) {
  // One line for each string. For a secret only the number of characters is put in the line, so
  // callers can print the result as it is.
  std::vector<std::string> lines;
  for (const auto& text : strings) {
    if (setting.kind == Kind::kSecret) {
      lines.push_back("(set: " + std::to_string(text.size()) + " characters, not shown)");
    } else if (setting.kind == Kind::kFolder) {
      std::string native;
      // Adds the machine's own path in brackets when the Windows path can be mapped to one.
      lines.push_back(qw::WideToUtf8(text) + (qw::WinPathToNative(text, &native) ? " (" + native + ")" : ""));
    } else {
      lines.push_back(qw::WideToUtf8(text));
    }
  }
  return lines;
}

constexpr const char* kUsage =
    "usage: qhost settings list\n"
    "       qhost settings get NAME\n"
    "       qhost settings set NAME VALUE...    (several VALUEs: one string each, for TrustedServiceKeys)\n"
    "       qhost settings set NAME --stdin     (the value from standard input, one string a line;\n"
    "                                           the only way for a secret)\n"
    "       qhost settings add NAME VALUE       (another string of TrustedServiceKeys)\n"
    "       qhost settings unset NAME           (the plug-in's default again)\n"
    "\n"
    "The registry values the plug-in reads, under HKEY_LOCAL_MACHINE of the\n"
    "machine folder (setting MACHINE_DIR); `list` shows them all with where\n"
    "they are. Secrets are never shown.\n";

// A setting that is not set is no error here, unlike in get; the exit status is always the one for
// done.
int List() {
  for (const auto& setting : Settings()) {
    std::printf("%s\n  %s\n  %s\n", setting.name, setting.what, Where(setting).c_str());
    const auto strings = Read(setting);
    if (!strings) {
      // The temporary string lives until the printf call has finished, so its c_str stays valid
      // here.
      std::printf("  not set%s\n", setting.setBy ? (std::string(" (set by `") + setting.setBy + "`)").c_str() : "");
    } else {
      for (const auto& line : Shown(setting, *strings)) std::printf("  = %s\n", line.c_str());
    }
  }
  return kExitDone;
}

// Reads to the end of the input. A carriage return at the end of a line is cut off and empty lines
// are dropped, so a file with Windows line ends gives the same strings.
std::vector<std::string> ReadLines(std::istream& in) {
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// Carries out set and add. The operands are taken by value because --stdin replaces them with the
// lines read. The checks come before the write, so a refused value leaves the registry as it was.
int Change(const std::string& verb, const Setting& setting, std::vector<std::string> operands) {
  if (setting.setBy) return Failed(setting.name, std::string("set by `") + setting.setBy + "`, not here");
  // Recognised only as the sole operand; next to other operands it is treated as a value like
  // them.
  const bool fromStdin = operands.size() == 1 && operands[0] == "--stdin";
  if (fromStdin) operands = ReadLines(std::cin);
  if (setting.kind == Kind::kSecret && !fromStdin) {
    return UsageError(setting.name, "a secret is read from standard input (--stdin), never from the command line",
                      "settings");
  }
  // Also catches standard input that was empty or had only blank lines.
  if (operands.empty()) return UsageError(setting.name, verb + " needs a value", "settings");
  // Applies to standard input as well: two lines for a setting that holds one value are refused.
  if (operands.size() > 1 && setting.kind != Kind::kTexts) {
    return UsageError(setting.name, "takes one value", "settings");
  }
  std::vector<std::u16string> strings;
  for (const auto& operand : operands) {
    // A folder is given as the user writes paths and stored in the host's form; the check then
    // sees the converted text.
    const std::u16string text = setting.kind == Kind::kFolder ? UserPathToHost(operand) : qw::Utf8ToWide(operand);
    if (const std::string why = setting.check(text); !why.empty()) {
      // A secret's value is never repeated in an error.
      return UsageError(setting.kind == Kind::kSecret ? std::string(setting.name) : operand, why, "settings");
    }
    strings.push_back(text);
  }
  // The write replaces the whole value, so add first reads what is there and appends only new
  // strings, keeping the order: K1, K2 stored and K2, K3 given makes K1, K2, K3. A value that is
  // not set starts as an empty list.
  if (verb == "add") {
    if (setting.kind != Kind::kTexts) return UsageError(setting.name, "holds one value: use set", "settings");
    std::vector<std::u16string> all = Read(setting).value_or(std::vector<std::u16string>{});
    for (const auto& text : strings) {
      bool present = false;
      for (const auto& old : all) present = present || old == text;
      if (!present) all.push_back(text);
    }
    strings = all;
  }
  std::string error;
  if (!Write(setting, &strings, &error)) return Failed(setting.name, error);
  // Counts the strings now stored, so after add the old ones are included.
  std::printf("%s: %zu value%s in %s\n", setting.name, strings.size(), strings.size() == 1 ? "" : "s",
              Where(setting).c_str());
  return kExitDone;
}

// Checks from the outside in: help, the verb, the NAME, then the operands, so the error names the
// first thing that is wrong. Without arguments the usage goes to the error stream as a misuse;
// when asked for, it goes to standard output.
int RunSettings(const std::vector<std::string>& args) {
  if (args.empty()) {
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }
  if (args[0] == "help" || AsksForHelp(args)) {
    std::fputs(kUsage, stdout);
    return kExitDone;
  }
  const std::string& verb = args[0];
  if (verb == "list") {
    if (args.size() != 1) return UsageError(args[1], "list takes no operands", "settings");
    return List();
  }
  if (verb != "get" && verb != "set" && verb != "add" && verb != "unset") {
    return UsageError(verb, "unknown settings command", "settings");
  }
  if (args.size() < 2) return UsageError(verb, "needs a NAME", "settings");
  const Setting* setting = Find(args[1]);
  if (!setting) return UsageError(args[1], "no such setting (`qhost settings list` names them)", "settings");
  // At least two arguments are certain here, so the range is valid; it is empty when only a NAME
  // was given.
  std::vector<std::string> operands(args.begin() + 2, args.end());
  if (verb == "get") {
    if (!operands.empty()) return UsageError(operands[0], "get takes only a NAME", "settings");
    const auto strings = Read(*setting);
    // Here a value that is not set is a failure, so a script can tell it by the exit status.
    if (!strings) return Failed(setting->name, "not set (the plug-in uses its default)");
    for (const auto& line : Shown(*setting, *strings)) std::printf("%s\n", line.c_str());
    return kExitDone;
  }
  if (verb == "unset") {
    if (!operands.empty()) return UsageError(operands[0], "unset takes only a NAME", "settings");
    if (setting->setBy) return Failed(setting->name, std::string("set by `") + setting->setBy + "`, not here");
    std::string error;
    // The null list tells Write to delete the value instead of storing an empty one.
    if (!Write(*setting, nullptr, &error)) return Failed(setting->name, error);
    std::printf("%s: not set\n", setting->name);
    return kExitDone;
  }
  // Only set and add get this far; the other verbs have returned above.
  return Change(verb, *setting, operands);
}

}  // namespace

QHOST_SUBCOMMAND(settings, "get, set and list the plug-in's settings (trusted service keys, ...)", RunSettings);

}  // namespace qhost::cli

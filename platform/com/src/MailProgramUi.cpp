// The mail program's windows as its scripted user sees them, the test seam of
// its process, and its installation in the registry.
#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <sys/stat.h>

#include "com/mail_program.h"
#include "win32/com.h"
#include "win32/paths.h"
#include "win32/registry.h"
#include "win32/text.h"

namespace qcom {
namespace {

// Each kind of window has a queue of scripts, used from the front, and a list of the views as they
// stood when the window closed. The mutex guards the queues and the lists.
struct UiState {
  std::mutex mu;
  std::deque<std::function<void(SelectNamesView&)>> selectNames;
  std::vector<SelectNamesView> selectNamesRecords;
  std::deque<std::function<void(PickerView&)>> picker;
  std::vector<PickerView> pickerRecords;
};
UiState& Ui() {
  static auto* state = new UiState;
  return *state;
}
// Kept outside UiState as an atomic, so it can be read and set without the lock.
std::atomic<bool> g_running{true};

constexpr char16_t kProgId[] = u"Outlook.Application";
constexpr char16_t kClassKey[] = u"CLSID\\{0006F03A-0000-0000-C000-000000000046}";
constexpr char16_t kProfileKey[] = u"Software\\Microsoft\\Office\\16.0\\Outlook\\Profiles\\Outlook";
constexpr char16_t kProfilesKey[] = u"Software\\Microsoft\\Office\\16.0\\Outlook\\Profiles";
constexpr char16_t kAppPathKey[] = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\OUTLOOK.EXE";

// Creates the key if needed and writes one string value; a null name writes the key's default
// value.
bool WriteDefault(HKEY root, const std::u16string& key, const WCHAR* name, const std::u16string& value) {
  HKEY opened = nullptr;
  if (RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &opened, nullptr) != ERROR_SUCCESS)
    return false;
  // The size is in bytes and includes the terminator: "Outlook" takes (7 + 1) * 2 = 16.
  const LONG status = RegSetValueExW(opened, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                     static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR)));
  RegCloseKey(opened);
  return status == ERROR_SUCCESS;
}

template <class View>
bool Run(std::deque<std::function<void(View&)>>& scripts, std::vector<View>& records, View& view) {
  // The script is moved out under the lock but runs without it. The mutex is not recursive, so a
  // script that queues another script or reads the records would otherwise block on its own
  // thread.
  std::function<void(View&)> script;
  {
    std::lock_guard lock(Ui().mu);
    if (!scripts.empty()) {
      script = std::move(scripts.front());
      scripts.pop_front();
    }
  }
  if (script) {
    script(view);
  } else {
    // Nobody there to answer: recorded, and the window is cancelled.
    view.unexpected = true;
    view.confirm = false;
  }
  std::lock_guard lock(Ui().mu);
  // Copied after the script has run, so the record holds the user's choices as well as what was
  // offered.
  records.push_back(view);
  return view.confirm;
}

}  // namespace

namespace internal {
// Only references are formed here without the lock; Run touches the contents while holding it.
bool RunSelectNamesScript(SelectNamesView& view) { return Run(Ui().selectNames, Ui().selectNamesRecords, view); }
bool RunPickerScript(PickerView& view) { return Run(Ui().picker, Ui().pickerRecords, view); }
}  // namespace internal

void QueueSelectNamesScript(std::function<void(SelectNamesView&)> script) {
  std::lock_guard lock(Ui().mu);
  Ui().selectNames.push_back(std::move(script));
}
std::vector<SelectNamesView> SelectNamesRecords() {
  std::lock_guard lock(Ui().mu);
  return Ui().selectNamesRecords;
}
void QueuePickerScript(std::function<void(PickerView&)> script) {
  std::lock_guard lock(Ui().mu);
  Ui().picker.push_back(std::move(script));
}
std::vector<PickerView> PickerRecords() {
  std::lock_guard lock(Ui().mu);
  return Ui().pickerRecords;
}

void SetMailProgramRunning(bool running) { g_running = running; }
bool IsMailProgramRunning() { return g_running; }

void ResetMailProgram() {
  {
    std::lock_guard lock(Ui().mu);
    Ui().selectNames.clear();
    Ui().selectNamesRecords.clear();
    Ui().picker.clear();
    Ui().pickerRecords.clear();
  }
  // The compose state has its own mutex, and the block above has already released this one, so the
  // two are never held together here.
  ClearComposeRecords();
  g_running = true;
}

bool InstallMailProgram(const std::string& serverPath) {
  // The slash splits off the folder for the App Paths entry, so a bare file name is refused, as is
  // a path that stat cannot find.
  const size_t slash = serverPath.rfind('/');
  if (slash == std::string::npos) return false;
  struct stat info{};
  if (stat(serverPath.c_str(), &info) != 0) return false;
  const std::u16string server = qw::NativePathToWin(serverPath);
  const std::u16string folder = qw::NativePathToWin(serverPath.substr(0, slash)) + u"\\";
  // The chain stops at the first write that fails and leaves the earlier keys in place;
  // UninstallMailProgram can remove them.
  return WriteDefault(HKEY_CLASSES_ROOT, std::u16string(kProgId) + u"\\CLSID", nullptr,
                      u"{0006F03A-0000-0000-C000-000000000046}") &&
         WriteDefault(HKEY_CLASSES_ROOT, std::u16string(kClassKey) + u"\\LocalServer32", nullptr, server) &&
         WriteDefault(HKEY_LOCAL_MACHINE, kAppPathKey, u"Path", folder) &&
         WriteDefault(HKEY_CURRENT_USER, kProfileKey, u"Name", u"Outlook");
}

void UninstallMailProgram() {
  // Results are ignored, so this also works when only some of the keys exist.
  RegDeleteTreeW(HKEY_CLASSES_ROOT, kProgId);
  RegDeleteTreeW(HKEY_CLASSES_ROOT, kClassKey);
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, kAppPathKey);
  // This is the parent of the key written at installation, so every profile below it goes too.
  RegDeleteTreeW(HKEY_CURRENT_USER, kProfilesKey);
}

}  // namespace qcom

/*
 * Translates between the drive-letter paths that callers use and native paths. C: is a folder tree
 * below the user's state folder and Z: is the native root, so a native path becomes a C: path when
 * it lies in that tree and a Z: path otherwise. A caller's path is first made absolute and cleaned
 * lexically, then mapped, and names on C: are matched against the disk. The known-folder functions
 * build C: paths and create them through the same mapping. Relative paths depend on the process's
 * current folder, so their result changes with it.
 */
#include "win32/paths.h"

#include <dirent.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "last_error.h"
#include "path_internal.h"
#include "win32/settings.h"
#include "win32/text.h"

namespace qw {
namespace {

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

bool IsDriveLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

// Splits on both separators and resolves "." and ".." lexically; ".." at
// the root stays at the root.
std::vector<std::u16string> NormalizeComponents(std::u16string_view text,
                                                std::vector<std::u16string> parts = {}) {
  size_t i = 0;
  // Empty parts are dropped, so "a\\b/" gives a and b. Parts passed in are the base that ".." can
  // climb: {x, y} with "..\z" gives {x, z}.
  while (i <= text.size()) {
    size_t j = i;
    while (j < text.size() && !IsSeparator(text[j])) ++j;
    const std::u16string_view part = text.substr(i, j - i);
    if (part.empty() || part == u".") {
      // nothing
    } else if (part == u"..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.emplace_back(part);
    }
    i = j + 1;
  }
  return parts;
}

std::string DriveCRoot() { return UserStateDir() + "/drive_c"; }

std::string CurrentNativeFolder() {
  std::vector<char> buffer(4096);
  // ERANGE means the buffer is too small, so it doubles and tries again; any other failure falls
  // back to the root.
  while (!getcwd(buffer.data(), buffer.size())) {
    if (errno != ERANGE) return "/";
    buffer.resize(buffer.size() * 2);
  }
  return buffer.data();
}

// Native names: only "/" separates (a backslash is an ordinary character).
std::vector<std::u16string> SplitNative(std::string_view native, std::vector<std::u16string> parts = {}) {
  size_t i = 0;
  while (i <= native.size()) {
    size_t j = native.find('/', i);
    if (j == std::string_view::npos) j = native.size();
    const std::string_view part = native.substr(i, j - i);
    if (part.empty() || part == ".") {
      // nothing
    } else if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(Utf8ToWide(part));
    }
    i = j + 1;
  }
  return parts;
}

std::u16string CurrentFolderWin() { return NativePathToWin(CurrentNativeFolder()); }

// Within the C: tree names are matched without case, as on Windows: an
// existing entry that differs only in case is the one meant.
std::string ResolveCaseInsensitive(const std::string& base, const std::vector<std::u16string>& parts) {
  std::string current = base;
  // Turns false once a folder cannot be opened. The remaining names are then appended as given,
  // without disk lookups, so a path that does not exist yet still resolves.
  bool parentExists = true;
  for (const auto& part : parts) {
    const std::string name = WideToUtf8(part);
    std::string candidate = current + "/" + name;
    struct stat st;
    // An exact match wins and the folder is scanned only without one. lstat makes a dangling link
    // count as an existing entry.
    if (parentExists && ::lstat(candidate.c_str(), &st) != 0) {
      DIR* dir = opendir(current.c_str());
      if (!dir) {
        parentExists = false;
      } else {
        while (dirent* entry = readdir(dir)) {
          const std::string entryName = entry->d_name;
          if (entryName == "." || entryName == "..") continue;
          if (EqualsNoCase(Utf8ToWide(entryName), part)) {
            candidate = current + "/" + entryName;
            break;
          }
        }
        closedir(dir);
      }
    }
    current = std::move(candidate);
  }
  return current;
}

std::string LoginName() {
  std::string name = GetSetting("USER_NAME");
  if (name.empty()) {
    struct passwd pwd;
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwuid_r(getuid(), &pwd, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_name && *found->pw_name) {
      name = found->pw_name;
    } else if (const char* user = getenv("USER")) {
      name = user;
    }
  }
  // The name is one folder below C:\users, whatever the setting holds.
  for (char& c : name) {
    if (c == '/' || c == '\\' || c == ':') c = '_';
  }
  if (name.empty() || name == "." || name == "..") name = "user";
  return name;
}

std::u16string EnsureFolder(std::u16string winPath) {
  std::string native;
  if (WinPathToNative(winPath, &native)) {
    std::string current;
    // Searching from pos + 1 skips the leading slash: "/a/b" makes "/a", then "/a/b". The last
    // round has pos at npos, which takes the whole string.
    size_t pos = 0;
    // mkdir -p; failures show up when the folder is used.
    while (pos != std::string::npos) {
      pos = native.find('/', pos + 1);
      current = native.substr(0, pos);
      if (!current.empty()) ::mkdir(current.c_str(), 0777);
    }
  }
  return winPath;
}

}  // namespace

bool WinPathToNative(std::u16string_view winPath, std::string* nativePath) {
  if (winPath.size() < 2 || winPath[1] != u':' || !IsDriveLetter(winPath[0])) return false;
  const std::u16string_view rest = winPath.substr(2);
  if (rest.empty() || !IsSeparator(rest[0])) return false;  // drive-relative
  // A native call would end the name at an embedded null and reach a different file.
  if (rest.find(u'\0') != std::u16string_view::npos) return false;
  const char16_t drive = FoldCase(winPath[0]);
  if (drive != u'c' && drive != u'z') return false;
  const auto parts = NormalizeComponents(rest);
  // A null output only asks whether the path can be mapped, and is answered before any disk
  // lookup.
  if (!nativePath) return true;
  if (drive == u'z') {
    std::string native;
    for (const auto& part : parts) native += "/" + WideToUtf8(part);
    *nativePath = native.empty() ? "/" : native;
  } else {
    *nativePath = ResolveCaseInsensitive(DriveCRoot(), parts);
  }
  return true;
}

std::u16string NativePathToWin(std::string_view nativePath) {
  std::vector<std::u16string> parts;
  // The current folder goes in first so that ".." in a relative path can climb out of it.
  if (nativePath.empty() || nativePath[0] != '/') parts = SplitNative(CurrentNativeFolder());
  parts = SplitNative(nativePath, std::move(parts));
  // Under the C: tree (as configured, or its real location) it is a C: path.
  auto under = [&parts](const std::string& rootNative, size_t* count) {
    // Whole components are compared, so "/x/drive_c2" is not taken to be under "/x/drive_c".
    const auto root = SplitNative(rootNative);
    if (root.size() > parts.size()) return false;
    for (size_t k = 0; k < root.size(); ++k) {
      if (root[k] != parts[k]) return false;
    }
    *count = root.size();
    return true;
  };
  size_t skip = 0;
  const std::string driveC = DriveCRoot();
  bool onC = under(driveC, &skip);
  if (!onC) {
    // getcwd reports resolved locations, so a tree reached through a symbolic link matches only by
    // its real path. realpath allocates the string, hence the free.
    if (char* real = realpath(driveC.c_str(), nullptr)) {
      onC = under(real, &skip);
      free(real);
    }
  }
  if (!onC) skip = 0;
  std::u16string result = onC ? u"C:" : u"Z:";
  for (size_t k = skip; k < parts.size(); ++k) result += u"\\" + parts[k];
  // A bare "C:" would mean the current folder on that drive, not its root.
  if (result.size() == 2) result += u"\\";
  return result;
}

std::u16string ProfileFolder() { return EnsureFolder(u"C:\\users\\" + Utf8ToWide(LoginName())); }

std::u16string RoamingAppDataFolder() { return EnsureFolder(ProfileFolder() + u"\\AppData\\Roaming"); }

std::u16string LocalAppDataFolder() { return EnsureFolder(ProfileFolder() + u"\\AppData\\Local"); }

std::u16string TempFolder() { return EnsureFolder(LocalAppDataFolder() + u"\\Temp") + u"\\"; }

std::u16string ProgramFilesFolder() { return EnsureFolder(u"C:\\Program Files"); }

namespace detail {

bool FullWinPath(std::u16string_view path, std::u16string* full) {
  if (path.empty()) return false;
  std::u16string root;
  std::vector<std::u16string> parts;
  std::u16string_view rest;
  const bool trailing = IsSeparator(path.back());
  if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
    // \\server\share\...: the share is the root.
    const auto names = NormalizeComponents(path.substr(2));
    root = u"\\\\";
    size_t k = 0;
    for (; k < names.size() && k < 2; ++k) root += (k ? u"\\" : u"") + names[k];
    parts.assign(names.begin() + k, names.end());
  } else if (path.size() >= 2 && path[1] == u':' && IsDriveLetter(path[0])) {
    root = std::u16string(path.substr(0, 2));
    rest = path.substr(2);
    if (rest.empty() || !IsSeparator(rest[0])) {
      // Drive-relative: from the current folder when it is on that drive.
      const std::u16string cwd = CurrentFolderWin();
      // In C:\work, "C:notes" becomes C:\work\notes; with the current folder on Z: it becomes
      // C:\notes.
      if (FoldCase(cwd[0]) == FoldCase(path[0])) parts = NormalizeComponents(std::u16string_view(cwd).substr(2));
    }
    parts = NormalizeComponents(rest, std::move(parts));
  } else {
    const std::u16string cwd = CurrentFolderWin();
    root = cwd.substr(0, 2);
    // A path with a leading separator takes only the drive from the current folder.
    if (!IsSeparator(path[0])) parts = NormalizeComponents(std::u16string_view(cwd).substr(2));
    parts = NormalizeComponents(path, std::move(parts));
  }
  std::u16string out = root;
  for (const auto& part : parts) out += u"\\" + part;
  if ((parts.empty() && root.size() == 2) || trailing) out += u"\\";
  if (full) *full = std::move(out);
  return true;
}

bool ResolveNative(LPCWSTR path, std::string* native) {
  if (!path) return Fail(ERROR_INVALID_PARAMETER);
  std::u16string full;
  // A \\server\share path passes the first call but has no drive letter, so the second refuses it
  // and the caller gets ERROR_PATH_NOT_FOUND.
  if (!FullWinPath(path, &full) || !WinPathToNative(full, native)) return Fail(ERROR_PATH_NOT_FOUND);
  return true;
}

}  // namespace detail
}  // namespace qw

/*
 * Implements the registry calls on two in-memory trees, one per hive, each mirrored in a text
 * file. A call that works on a key takes the process-wide mutex and turns the handle into a hive
 * and a path, then looks the node up anew; handles hold names and not node pointers, so they
 * outlive a reload of the tree. Reads pass through Refresh, which parses the file again when its
 * identity differs from the cached one. Changes pass through Modify, which locks the file,
 * refreshes, edits the tree and saves it. The internal helpers take no mutex themselves and expect
 * the caller to hold it.
 */
#include "win32/registry.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "last_error.h"
#include "win32/diagnostics.h"
#include "win32/files.h"
#include "win32/settings.h"
#include "win32/text.h"

// Each hive is one text file, rewritten whole (temporary file, then rename)
// after every change, so readers in other processes always see a complete
// tree. Changes run under an exclusive flock on "<file>.lock" and start from
// the file's current content; a process notices another's change by the
// file's identity (inode, size, times) and reloads before its next access.
//
// File format (UTF-8 lines, fields separated by tabs, names %-escaped):
//   quelt-registry 1
//   K <key path> <last write, 100 ns since 1601>
//   V <value name> <type> <data in hex>
// "V" lines belong to the "K" line before them; the root key has an empty path.

struct QwKey {
  int hive;                           // index into the hives
  std::vector<std::u16string> path;   // names as stored (original case)
  // Already expanded by MapGeneric, so the calls can test specific bits such as KEY_QUERY_VALUE.
  REGSAM access;
};

namespace {

constexpr char kHeader[] = "quelt-registry 1";
// The rights that AccessAllowed refuses on the machine hive while it is not writable; one of these
// bits in a request is enough to deny it.
constexpr REGSAM kWriteAccess = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE_ACCESS |
                                0x00040000u /*WRITE_DAC*/ | 0x00080000u /*WRITE_OWNER*/;
constexpr REGSAM kGenericRead = 0x80000000u;
constexpr REGSAM kGenericWrite = 0x40000000u;
constexpr REGSAM kGenericExecute = 0x20000000u;
constexpr REGSAM kGenericAll = 0x10000000u;
constexpr REGSAM kMaximumAllowed = 0x02000000u;

// The first two values index g_hives, and the last gives its size.
enum { kUserHive = 0, kMachineHive = 1, kHiveCount = 2 };

struct Value {
  std::u16string name;
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

// A node owns its children, so erasing one destroys its whole subtree. Pointers to nodes last only
// until such an erase or until Refresh rebuilds the tree.
struct Node {
  std::u16string name;
  std::vector<std::unique_ptr<Node>> children;  // sorted without case, as Windows enumerates
  std::vector<Value> values;                    // in creation order
  uint64_t lastWrite = 0;

  Node* Child(std::u16string_view childName) const {
    for (const auto& child : children) {
      if (qw::EqualsNoCase(child->name, childName)) return child.get();
    }
    return nullptr;
  }
  // Does not look for an existing child of that name; callers try Child first, since a duplicate
  // would be out of reach of Child.
  Node* AddChild(std::u16string_view childName) {
    auto child = std::make_unique<Node>();
    child->name = std::u16string(childName);
    Node* raw = child.get();
    const std::u16string upper = qw::ToUpper(childName);
    // Finds the first sibling that sorts after the new name. Adding "Beta" to "Alpha" and "gamma"
    // compares BETA with ALPHA and GAMMA and inserts at index 1. The returned pointer survives
    // later insertions, because the vector moves the owning pointers and not the nodes.
    auto at = std::find_if(children.begin(), children.end(),
                           [&upper](const auto& c) { return qw::ToUpper(c->name) > upper; });
    children.insert(at, std::move(child));
    return raw;
  }
  // The pointer leads into the vector, so adding or erasing a value makes it stale. An empty name
  // is the key's default value.
  Value* FindValue(std::u16string_view valueName) {
    for (auto& value : values) {
      if (qw::EqualsNoCase(value.name, valueName)) return &value;
    }
    return nullptr;
  }
};

// Two missing files compare equal, since the defaults match; a hive without a file therefore stays
// cached until one appears.
struct FileIdentity {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime = 0;
  int64_t ctime = 0;
  bool operator==(const FileIdentity&) const = default;
};

FileIdentity IdentityOf(const struct stat& st) {
  return FileIdentity{true,
                      st.st_dev,
                      st.st_ino,
                      st.st_size,
                      st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec,
                      st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec};
}

struct Hive {
  std::string file;       // the file the cache was loaded from
  bool loaded = false;
  // The file was read but did not parse. Its identity is kept, so Refresh answers ERROR_BADDB
  // without parsing again until the file changes.
  bool corrupt = false;
  FileIdentity identity;  // of the file when the cache was loaded or saved
  Node root;
};

// One mutex for the whole registry: key handles, hives and their files.
std::mutex g_mutex;
Hive g_hives[kHiveCount];
// The handles now open. A pointer is looked up here before it is followed, so a closed or foreign
// handle is rejected without touching its memory.
std::set<const QwKey*> g_keys;

// Counts 100 ns steps since 1601, as FILETIME does; 11644473600 is the number of seconds from 1601
// to 1970. One second and 500 ns after the Unix epoch gives 11644473601 * 10000000 + 5.
uint64_t Now() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (static_cast<uint64_t>(ts.tv_sec) + 11644473600ULL) * 10000000ULL + ts.tv_nsec / 100;
}

// Worked out at each use, so Refresh can notice that the state folder has moved.
std::string HiveFile(int hive) {
  return hive == kUserHive ? qw::UserStateDir() + "/user.reg" : qw::MachineStateDir() + "/machine.reg";
}

bool MachineWritable() { return qw::GetSetting("MACHINE_WRITABLE") == "1"; }

// --- serialisation ---

std::string Escape(std::u16string_view name) {
  const std::string utf8 = qw::WideToUtf8(name);
  std::string out;
  // The bytes must be unsigned: with a signed char, those from 0x80 up would be negative and be
  // escaped as control characters.
  for (unsigned char c : utf8) {
    // Tabs and newlines would break the line format, and a bare '%' would read as an escape. A
    // name made of a, tab, b and '%' is written as "a%09b%25".
    if (c < 0x20 || c == '%' || c == 0x7F) {
      char buffer[4];
      snprintf(buffer, sizeof(buffer), "%%%02X", c);
      out += buffer;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool Unescape(const std::string& text, std::u16string* name) {
  std::string utf8;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      utf8.push_back(text[i]);
      continue;
    }
    // Two digits must follow the '%'. In "a%25" the index is 1 and 1 + 2 is below the size 4, but
    // in "%2" 0 + 2 reaches the size 2 and the text is refused.
    if (i + 2 >= text.size()) return false;
    const int hi = HexDigit(text[i + 1]);
    const int lo = HexDigit(text[i + 2]);
    if (hi < 0 || lo < 0) return false;
    utf8.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  *name = qw::Utf8ToWide(utf8);
  return true;
}

// Keeps empty fields, which the root key's line needs: "K", tab, tab, "5" splits into "K", "" and
// "5". The result has at least one field even for an empty line, so Parse can read the first
// without a test.
std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

// Writes a key, its values and then its subkeys, so the "V" lines follow their own "K" line before
// the next key begins.
void Serialise(const Node& node, const std::u16string& path, std::string& out) {
  out += "K\t" + Escape(path) + "\t" + std::to_string(node.lastWrite) + "\n";
  static const char kHex[] = "0123456789abcdef";
  for (const auto& value : node.values) {
    out += "V\t" + Escape(value.name) + "\t" + std::to_string(value.type) + "\t";
    for (BYTE b : value.data) {
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
    out += "\n";
  }
  for (const auto& child : node.children) {
    // The root's children get no leading backslash, because Parse refuses empty names in a path.
    Serialise(*child, path.empty() ? child->name : path + u"\\" + child->name, out);
  }
}

// Builds the tree under an empty root and refuses the whole text at the first malformed line. The
// root may be partly filled on failure, so the caller has to discard it.
bool Parse(const std::string& text, Node* root) {
  size_t pos = 0;
  auto nextLine = [&text, &pos](std::string* line) {
    if (pos >= text.size()) return false;
    const size_t end = text.find('\n', pos);
    // An unfinished last line stops the reading with pos short of the end, and the final
    // comparison then reports a cut-off file as unreadable.
    if (end == std::string::npos) return false;  // every line ends with a newline
    *line = text.substr(pos, end - pos);
    pos = end + 1;
    return true;
  };
  std::string line;
  if (!nextLine(&line) || line != kHeader) return false;
  Node* current = nullptr;
  while (nextLine(&line)) {
    const auto fields = SplitTabs(line);
    if (fields[0] == "K" && fields.size() == 3) {
      std::u16string path;
      if (!Unescape(fields[1], &path)) return false;
      current = root;
      size_t start = 0;
      // For "A\B" (size 3) the passes start at 0 and 2, and the next start, 4, ends the loop. For
      // "A\" the second pass starts at 2, finds an empty name and fails. The root's empty path
      // skips the loop.
      while (!path.empty() && start <= path.size()) {
        size_t sep = path.find(u'\\', start);
        if (sep == std::u16string::npos) sep = path.size();
        const std::u16string name = path.substr(start, sep - start);
        if (name.empty()) return false;
        Node* child = current->Child(name);
        // Parents without a line of their own are made on the way, with a last write of 0 unless a
        // later line sets it.
        current = child ? child : current->AddChild(name);
        start = sep + 1;
      }
      current->lastWrite = strtoull(fields[2].c_str(), nullptr, 10);
    } else if (fields[0] == "V" && fields.size() == 4 && current) {
      Value value;
      if (!Unescape(fields[1], &value.name)) return false;
      value.type = static_cast<DWORD>(strtoul(fields[2].c_str(), nullptr, 10));
      const std::string& hex = fields[3];
      if (hex.size() % 2) return false;
      value.data.reserve(hex.size() / 2);
      for (size_t i = 0; i < hex.size(); i += 2) {
        const int hi = HexDigit(hex[i]);
        const int lo = HexDigit(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        value.data.push_back(static_cast<BYTE>(hi * 16 + lo));
      }
      // Names are compared without case, so a second value differing only in case makes the file
      // unreadable.
      if (current->FindValue(value.name)) return false;
      current->values.push_back(std::move(value));
    } else {
      return false;
    }
  }
  return pos == text.size();
}

void MakeFolders(const std::string& file) {
  // The search starts at index 1, past a leading slash: "/a/b/user.reg" makes "/a" and then
  // "/a/b". The results of mkdir are ignored, as folders that exist already fail too; a folder
  // that is really missing shows up when HiveLock opens its file.
  size_t pos = 0;
  while ((pos = file.find('/', pos + 1)) != std::string::npos) ::mkdir(file.substr(0, pos).c_str(), 0777);
}

// Brings the cache in line with the file. Returns ERROR_SUCCESS, or
// ERROR_BADDB for a file that cannot be read as a hive (which is then left
// untouched: every change is refused rather than overwriting it).
LONG Refresh(int index) {
  Hive& hive = g_hives[index];
  const std::string file = HiveFile(index);
  // A cache loaded from another path is dropped whole, so two files never mix.
  if (hive.loaded && hive.file != file) hive = Hive{};
  hive.file = file;
  struct stat st;
  FileIdentity current;
  if (::stat(file.c_str(), &st) == 0) current = IdentityOf(st);
  // The usual way out: nothing changed on disk, so the cached tree and node pointers stay valid.
  // Past this line the tree is rebuilt.
  if (hive.loaded && current == hive.identity) return hive.corrupt ? ERROR_BADDB : ERROR_SUCCESS;
  hive.root = Node{};
  hive.corrupt = false;
  hive.loaded = true;
  hive.identity = FileIdentity{};
  // A missing file is an empty hive and no error; the first Save creates it.
  if (!current.exists) return ERROR_SUCCESS;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Leaves the hive unloaded so that the next access tries again and does not serve the emptied
    // tree.
    hive.loaded = false;
    return static_cast<LONG>(qw::detail::WinErrorFromErrno(errno));
  }
  // Another process may have renamed a new file into place since the stat above. Taking the
  // identity from the open descriptor ties it to the content that is read.
  if (::fstat(fd, &st) == 0) current = IdentityOf(st);
  std::string text;
  char buffer[65536];
  ssize_t n;
  // A read interrupted by a signal is repeated; other errors and the end of the file leave the
  // loop.
  while ((n = ::read(fd, buffer, sizeof(buffer))) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) text.append(buffer, n);
  }
  // Saved before close, which may overwrite errno.
  const int readError = n < 0 ? errno : 0;
  ::close(fd);
  if (readError) {
    hive.loaded = false;
    return static_cast<LONG>(qw::detail::WinErrorFromErrno(readError));
  }
  hive.identity = current;
  if (!Parse(text, &hive.root)) {
    fprintf(stderr, "registry: %s is not a readable hive; it is left unchanged and changes are refused\n",
            file.c_str());
    // Drops whatever Parse had built before it failed.
    hive.root = Node{};
    hive.corrupt = true;
    return ERROR_BADDB;
  }
  return ERROR_SUCCESS;
}

// Writes the tree to a temporary file beside the hive and renames it into place. The caller must
// hold the file lock and have run Refresh, which sets hive.file; on failure the old file stays and
// the temporary one is removed.
LONG Save(int index) {
  Hive& hive = g_hives[index];
  std::string text = std::string(kHeader) + "\n";
  Serialise(hive.root, u"", text);
  // The process id keeps the temporary files of different processes apart; within one process the
  // mutex does that.
  const std::string temp = hive.file + ".tmp" + std::to_string(getpid());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return static_cast<LONG>(qw::detail::WinErrorFromErrno(errno));
  size_t done = 0;
  int error = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that makes no progress counts as a full disk, so the loop cannot spin.
      error = n < 0 ? errno : ENOSPC;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the hive's name
  // on incomplete content.
  if (!error && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && !error) error = errno;
  if (!error && ::rename(temp.c_str(), hive.file.c_str()) != 0) error = errno;
  if (error) {
    ::unlink(temp.c_str());
    return static_cast<LONG>(qw::detail::WinErrorFromErrno(error));
  }
  struct stat st;
  // Records the file just written, so the next Refresh does not take this process's own save for a
  // foreign change. If stat fails, the empty identity makes the next access reload.
  hive.identity = ::stat(hive.file.c_str(), &st) == 0 ? IdentityOf(st) : FileIdentity{};
  return ERROR_SUCCESS;
}

// Holds the hive's file lock for one load-change-save.
class HiveLock {
 public:
  explicit HiveLock(int index) {
    const std::string file = HiveFile(index);
    MakeFolders(file);
    // The lock has a file of its own because Save replaces the hive file: a lock on that would
    // stay with the old inode while another process locked the new one. The constructor cannot
    // return a failure, so callers must test error().
    fd_ = ::open((file + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      error_ = static_cast<LONG>(qw::detail::WinErrorFromErrno(errno));
      return;
    }
    // flock waits for other holders and can be interrupted by a signal, in which case it is tried
    // again.
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        error_ = static_cast<LONG>(qw::detail::WinErrorFromErrno(errno));
        return;
      }
    }
  }
  ~HiveLock() {
    if (fd_ >= 0) ::close(fd_);  // releases the lock
  }
  LONG error() const { return error_; }

 private:
  int fd_ = -1;
  LONG error_ = ERROR_SUCCESS;
};

// Runs a change of one hive under its file lock: fresh content first, then
// the change, then the save. A failed save drops the cache, so memory never
// holds what the file does not.
template <class Change>
LONG Modify(int index, Change change) {
  // Taken before Refresh and held until after Save, so no other process using this lock can write
  // between the read and the rename.
  HiveLock lock(index);
  if (lock.error() != ERROR_SUCCESS) return lock.error();
  LONG result = Refresh(index);
  if (result != ERROR_SUCCESS) return result;
  bool changed = false;
  result = change(&changed);
  // An error or an unset flag skips the save, so a change must not edit the tree before it returns
  // an error; the cache would then differ from the file.
  if (result != ERROR_SUCCESS || !changed) return result;
  const LONG saved = Save(index);
  if (saved != ERROR_SUCCESS) g_hives[index].loaded = false;
  return saved;
}

// --- key handles ---

struct Target {
  int hive = kUserHive;
  std::vector<std::u16string> path;
  REGSAM access = 0;  // of the handle the path was reached from
  // Tells NodeOf how to report a missing node: a predefined key may simply not exist yet, while an
  // opened one must have been deleted.
  bool predefined = false;
};

bool IsPredefined(HKEY key) {
  return key == HKEY_CLASSES_ROOT || key == HKEY_CURRENT_USER || key == HKEY_LOCAL_MACHINE;
}

REGSAM RootAccess(int hive) { return hive == kMachineHive && !MachineWritable() ? KEY_READ : KEY_ALL_ACCESS; }

// The hive and path a handle stands for; false for a handle that is not open.
bool ResolveHandle(HKEY key, Target* target) {
  // The predefined handles are compared first because they are constants and do not point to a
  // QwKey. HKEY_CLASSES_ROOT becomes Software\Classes in the user hive, so both routes reach the
  // same nodes.
  if (key == HKEY_CURRENT_USER) {
    *target = Target{kUserHive, {}, RootAccess(kUserHive), true};
  } else if (key == HKEY_CLASSES_ROOT) {
    *target = Target{kUserHive, {u"Software", u"Classes"}, RootAccess(kUserHive), true};
  } else if (key == HKEY_LOCAL_MACHINE) {
    *target = Target{kMachineHive, {}, RootAccess(kMachineHive), true};
  } else if (key && g_keys.count(key)) {
    *target = Target{key->hive, key->path, key->access, false};
  } else {
    return false;
  }
  return true;
}

// Drops empty parts, so "\A\\B\" gives A and B. Null and "" give no parts, which the callers take
// as the key itself.
std::vector<std::u16string> SplitSubKey(LPCWSTR subKey) {
  std::vector<std::u16string> parts;
  if (!subKey) return parts;
  const std::u16string_view text(subKey);
  size_t start = 0;
  while (start <= text.size()) {
    size_t sep = text.find(u'\\', start);
    if (sep == std::u16string_view::npos) sep = text.size();
    if (sep > start) parts.emplace_back(text.substr(start, sep - start));
    start = sep + 1;
  }
  return parts;
}

// Searches the cached tree without refreshing it, so Refresh or NodeOf must have run under the
// same mutex hold. An empty path gives the root.
Node* FindNode(int hive, const std::vector<std::u16string>& path) {
  Node* node = &g_hives[hive].root;
  for (const auto& name : path) {
    node = node->Child(name);
    if (!node) return nullptr;
  }
  return node;
}

// The node of an open key; ERROR_KEY_DELETED when another handle or
// process deleted it meanwhile, ERROR_BADDB for an unreadable hive file.
LONG NodeOf(const Target& target, Node** node) {
  *node = nullptr;
  // This may rebuild the tree, so node pointers obtained before the call must not be used after
  // it.
  const LONG refreshed = Refresh(target.hive);
  if (refreshed != ERROR_SUCCESS) return refreshed;
  *node = FindNode(target.hive, target.path);
  if (*node) return ERROR_SUCCESS;
  // A missing HKEY_CLASSES_ROOT reads as empty.
  return target.predefined ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
}

// Replaces the generic bits by the specific rights they stand for and then removes them:
// kGenericRead | kGenericWrite becomes KEY_READ | KEY_WRITE. kMaximumAllowed depends on the hive,
// so the handle has to be resolved first.
REGSAM MapGeneric(REGSAM access, int hive) {
  access &= ~(KEY_WOW64_32KEY | KEY_WOW64_64KEY);
  if (access & kGenericRead) access |= KEY_READ;
  if (access & kGenericWrite) access |= KEY_WRITE;
  if (access & kGenericExecute) access |= KEY_READ;
  if (access & kGenericAll) access |= KEY_ALL_ACCESS;
  if (access & kMaximumAllowed) access |= RootAccess(hive);
  return access & ~(kGenericRead | kGenericWrite | kGenericExecute | kGenericAll | kMaximumAllowed);
}

// The machine hive refuses every write-type access to a user.
bool AccessAllowed(int hive, REGSAM access) {
  return !(hive == kMachineHive && (access & kWriteAccess) && !MachineWritable());
}

// The new key belongs to g_keys until RegCloseKey removes and deletes it.
HKEY NewKey(int hive, std::vector<std::u16string> path, REGSAM access) {
  QwKey* key = new QwKey{hive, std::move(path), access};
  g_keys.insert(key);
  return key;
}

// The stored names along a path that exists.
std::vector<std::u16string> StoredPath(int hive, const std::vector<std::u16string>& path) {
  std::vector<std::u16string> stored;
  Node* node = &g_hives[hive].root;
  // Child's result is used without a test, so the path must have been found by FindNode just
  // before. If "Software" is stored, a request for "software" yields "Software".
  for (const auto& name : path) {
    node = node->Child(name);
    stored.push_back(node->name);
  }
  return stored;
}

// On entry the length counts the buffer with its terminator, on success the characters without it.
// "Run" needs at least 4 and reports 3. A short buffer leaves both the buffer and the length
// unchanged.
LONG CopyName(const std::u16string& name, LPWSTR buffer, LPDWORD length) {
  if (name.size() >= *length) return ERROR_MORE_DATA;
  std::copy(name.begin(), name.end(), buffer);
  buffer[name.size()] = 0;
  *length = static_cast<DWORD>(name.size());
  return ERROR_SUCCESS;
}

// Windows data rules: null data reports the size; a short buffer gets
// ERROR_MORE_DATA with the needed size.
LONG CopyData(const Value& value, LPDWORD type, LPBYTE data, LPDWORD size) {
  // Set before the size is tested, so a caller learns the type even from ERROR_MORE_DATA.
  if (type) *type = value.type;
  const DWORD needed = static_cast<DWORD>(value.data.size());
  if (!data) {
    if (size) *size = needed;
    return ERROR_SUCCESS;
  }
  // Follows size without a test; the callers have already refused data without a size.
  if (*size < needed) {
    *size = needed;
    return ERROR_MORE_DATA;
  }
  std::copy(value.data.begin(), value.data.end(), data);
  *size = needed;
  return ERROR_SUCCESS;
}

}  // namespace

extern "C" {

LONG RegOpenKeyExW(HKEY root, LPCWSTR subKey, DWORD, REGSAM access, HKEY* result) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  std::lock_guard<std::mutex> lock(g_mutex);
  Target target;
  if (!ResolveHandle(root, &target)) return ERROR_INVALID_HANDLE;
  access = MapGeneric(access, target.hive);
  Node* base = nullptr;
  const LONG status = NodeOf(target, &base);
  if (status != ERROR_SUCCESS) return status;
  for (auto& part : SplitSubKey(subKey)) target.path.push_back(std::move(part));
  // Existence is tested before access, so a missing key in the machine hive gives
  // ERROR_FILE_NOT_FOUND even when write access was asked for.
  if (!FindNode(target.hive, target.path)) return ERROR_FILE_NOT_FOUND;
  if (!AccessAllowed(target.hive, access)) return ERROR_ACCESS_DENIED;
  *result = NewKey(target.hive, StoredPath(target.hive, target.path), access);
  return ERROR_SUCCESS;
}

LONG RegCreateKeyExW(HKEY root, LPCWSTR subKey, DWORD, LPWSTR, DWORD, REGSAM access, SECURITY_ATTRIBUTES*,
                     HKEY* result, LPDWORD disposition) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  std::lock_guard<std::mutex> lock(g_mutex);
  Target target;
  if (!ResolveHandle(root, &target)) return ERROR_INVALID_HANDLE;
  access = MapGeneric(access, target.hive);
  Node* parent = nullptr;
  LONG status = NodeOf(target, &parent);
  if (status == ERROR_FILE_NOT_FOUND) status = ERROR_SUCCESS;  // a root made on first use
  if (status != ERROR_SUCCESS) return status;
  const REGSAM parentAccess = target.access;
  for (auto& part : SplitSubKey(subKey)) target.path.push_back(std::move(part));
  // An existing key is opened without taking the file lock or saving.
  if (FindNode(target.hive, target.path)) {
    if (!AccessAllowed(target.hive, access)) return ERROR_ACCESS_DENIED;
    if (disposition) *disposition = REG_OPENED_EXISTING_KEY;
    *result = NewKey(target.hive, StoredPath(target.hive, target.path), access);
    return ERROR_SUCCESS;
  }
  // Creating needs the hive to accept writes and the handle the path starts from to hold
  // KEY_CREATE_SUB_KEY.
  if (!AccessAllowed(target.hive, access | KEY_CREATE_SUB_KEY) || !(parentAccess & KEY_CREATE_SUB_KEY)) {
    return ERROR_ACCESS_DENIED;
  }
  // Starts as "opened" because another process may create the key before Modify gets the lock; the
  // loop then finds the whole path and nothing is saved.
  DWORD made = REG_OPENED_EXISTING_KEY;
  status = Modify(target.hive, [&](bool* changed) -> LONG {
    Node* node = &g_hives[target.hive].root;
    const uint64_t now = Now();
    // Makes the missing keys along the path, not just the last one. Each new key and its parent
    // get the same time.
    for (const auto& name : target.path) {
      Node* child = node->Child(name);
      if (!child) {
        child = node->AddChild(name);
        child->lastWrite = now;
        node->lastWrite = now;
        made = REG_CREATED_NEW_KEY;
        *changed = true;
      }
      node = child;
    }
    return ERROR_SUCCESS;
  });
  if (status != ERROR_SUCCESS) return status;
  Node* node = FindNode(target.hive, target.path);
  if (!node) return ERROR_KEY_DELETED;
  if (disposition) *disposition = made;
  *result = NewKey(target.hive, StoredPath(target.hive, target.path), access);
  return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY key) {
  // The predefined keys are not in g_keys; closing them succeeds and changes nothing.
  if (IsPredefined(key)) return ERROR_SUCCESS;
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_keys.find(key);
  if (it == g_keys.end()) return ERROR_INVALID_HANDLE;
  g_keys.erase(it);
  delete key;
  return ERROR_SUCCESS;
}

LONG RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                      LPDWORD dataSize) {
  if (reserved || (data && !dataSize)) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> lock(g_mutex);
  Target target;
  if (!ResolveHandle(key, &target)) return ERROR_INVALID_HANDLE;
  if (!(target.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  Node* node = nullptr;
  const LONG status = NodeOf(target, &node);
  if (status != ERROR_SUCCESS) return status;
  // A null name means the default value, stored under the empty name.
  const Value* value = node->FindValue(valueName ? valueName : u"");
  if (!value) return ERROR_FILE_NOT_FOUND;
  return CopyData(*value, type, data, dataSize);
}

LONG RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD, DWORD type, const BYTE* data, DWORD dataSize) {
  if (!data && dataSize > 0) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> lock(g_mutex);
  Target target;
  if (!ResolveHandle(key, &target)) return ERROR_INVALID_HANDLE;
  // The handle's rights were fixed when it was opened, while the machine hive's setting is asked
  // again now, so a handle opened earlier can still be refused.
  if (!(target.access & KEY_SET_VALUE) || !AccessAllowed(target.hive, KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  const std::u16string name = valueName ? valueName : u"";
  return Modify(target.hive, [&](bool* changed) -> LONG {
    // Looked up inside the change, after Modify has refreshed the tree, so a key deleted by
    // another process is noticed here.
    Node* node = FindNode(target.hive, target.path);
    if (!node) {
      if (!target.predefined) return ERROR_KEY_DELETED;
      // HKEY_CLASSES_ROOT's folder is made on first use.
      node = &g_hives[target.hive].root;
      for (const auto& part : target.path) {
        Node* child = node->Child(part);
        node = child ? child : node->AddChild(part);
      }
    }
    Value* value = node->FindValue(name);
    if (!value) {
      node->values.push_back(Value{name, REG_NONE, {}});
      // Taken only after push_back, which may move the vector's elements.
      value = &node->values.back();
    }
    value->type = type;
    value->data.assign(data, data + dataSize);
    node->lastWrite = Now();
    *changed = true;
    return ERROR_SUCCESS;
  });
}

// The index counts the subkeys in sorted order, so adding or deleting a subkey between calls
// shifts the ones after it.
LONG RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameLength, LPDWORD reserved, LPWSTR className,
                   LPDWORD classLength, FILETIME* lastWrite) {
  if (!name || !nameLength || reserved) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> lock(g_mutex);
  Target target;
  if (!ResolveHandle(key, &target)) return ERROR_INVALID_HANDLE;
  if (!(target.access & KEY_ENUMERATE_SUB_KEYS)) return ERROR_ACCESS_DENIED;
  Node* node = nullptr;
  const LONG status = NodeOf(target, &node);
  if (status == ERROR_FILE_NOT_FOUND) return ERROR_NO_MORE_ITEMS;
  if (status != ERROR_SUCCESS) return status;
  if (index >= node->children.size()) return ERROR_NO_MORE_ITEMS;
  const Node& child = *node->children[index];
  const LONG copied = CopyName(child.name, name, nameLength);
  if (copied != ERROR_SUCCESS) return copied;
  if (className && classLength) {
    // Key classes are not stored, so the class is reported as empty.
    if (*classLength > 0) className[0] = 0;
    *classLength = 0;
  }
  if (lastWrite) {
    // FILETIME holds the 64-bit time in two halves: 0x01D0000012345678 gives 0x12345678 low and
    // 0x01D00000 high.
    lastWrite->dwLowDateTime = static_cast<DWORD>(child.lastWrite & 0xFFFFFFFFu);
    lastWrite->dwHighDateTime = static_cast<DWORD>(child.lastWrite >> 32);
  }
  return ERROR_SUCCESS;
}

LONG RegEnumValueW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameLength, LPDWORD reserved, LPDWORD type,
                   LPBYTE data, LPDWORD dataSize) {
  if (!name || !nameLength || reserved || (data && !dataSize)) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> lock(g_mutex);
  Target target;
  if (!ResolveHandle(key, &target)) return ERROR_INVALID_HANDLE;
  if (!(target.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  Node* node = nullptr;
  const LONG status = NodeOf(target, &node);
  if (status == ERROR_FILE_NOT_FOUND) return ERROR_NO_MORE_ITEMS;
  if (status != ERROR_SUCCESS) return status;
  if (index >= node->values.size()) return ERROR_NO_MORE_ITEMS;
  const Value& value = node->values[index];
  // The name is copied before the data, so ERROR_MORE_DATA for a short data buffer comes with
  // nameLength already reduced. After reading "Run" it holds 3, too small for a second try unless
  // the caller resets it.
  const LONG copied = CopyName(value.name, name, nameLength);
  if (copied != ERROR_SUCCESS) return copied;
  return CopyData(value, type, data, dataSize);
}

LONG RegDeleteValueW(HKEY key, LPCWSTR valueName) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Target target;
  if (!ResolveHandle(key, &target)) return ERROR_INVALID_HANDLE;
  if (!(target.access & KEY_SET_VALUE) || !AccessAllowed(target.hive, KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  const std::u16string name = valueName ? valueName : u"";
  return Modify(target.hive, [&](bool* changed) -> LONG {
    Node* node = FindNode(target.hive, target.path);
    if (!node) return target.predefined ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
    for (auto it = node->values.begin(); it != node->values.end(); ++it) {
      if (qw::EqualsNoCase(it->name, name)) {
        // The erase invalidates the iterator, so the function returns straight after it.
        node->values.erase(it);
        node->lastWrite = Now();
        *changed = true;
        return ERROR_SUCCESS;
      }
    }
    return ERROR_FILE_NOT_FOUND;
  });
}

// With a subkey it removes that key and everything below; without one it empties the key behind
// the handle but keeps the key itself.
LONG RegDeleteTreeW(HKEY root, LPCWSTR subKey) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Target target;
  if (!ResolveHandle(root, &target)) return ERROR_INVALID_HANDLE;
  const auto parts = SplitSubKey(subKey);
  if (parts.empty()) {
    // Emptying a key through its own handle needs the rights to do it; a
    // whole hive is never emptied this way.
    const REGSAM needed = DELETE_ACCESS | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE | KEY_SET_VALUE;
    if (target.predefined || (target.access & needed) != needed) return ERROR_ACCESS_DENIED;
  }
  // In a hive that refuses writes, the lookup alone decides between "denied" and "not found",
  // without touching the lock file.
  if (!AccessAllowed(target.hive, DELETE_ACCESS)) {
    Node* node = nullptr;
    const LONG status = NodeOf(target, &node);
    if (status != ERROR_SUCCESS) return status;
    std::vector<std::u16string> path = target.path;
    path.insert(path.end(), parts.begin(), parts.end());
    return FindNode(target.hive, path) ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
  }
  return Modify(target.hive, [&](bool* changed) -> LONG {
    Node* parent = FindNode(target.hive, target.path);
    if (!parent) return target.predefined ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
    if (parts.empty()) {
      parent->children.clear();
      parent->values.clear();
      parent->lastWrite = Now();
      *changed = true;
      return ERROR_SUCCESS;
    }
    // Stops at the parent of the last name: for A, B and C it walks to A\B, and the loop below
    // erases C from its children.
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      parent = parent->Child(parts[i]);
      if (!parent) return ERROR_FILE_NOT_FOUND;
    }
    for (auto it = parent->children.begin(); it != parent->children.end(); ++it) {
      if (qw::EqualsNoCase((*it)->name, parts.back())) {
        // Destroys the whole subtree. Handles open inside it stay in g_keys and get
        // ERROR_KEY_DELETED on later use, unless the path is created again.
        parent->children.erase(it);
        parent->lastWrite = Now();
        *changed = true;
        return ERROR_SUCCESS;
      }
    }
    return ERROR_FILE_NOT_FOUND;
  });
}

}  // extern "C"

namespace qw {

// Counts the handles opened and not yet closed; predefined keys are not among them.
size_t OpenRegistryKeyCount() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_keys.size();
}

void DropRegistryCaches() {
  std::lock_guard<std::mutex> lock(g_mutex);
  // The files stay as they are and the next access loads them again. Open handles keep working,
  // since they hold paths.
  for (auto& hive : g_hives) hive = Hive{};
}

}  // namespace qw

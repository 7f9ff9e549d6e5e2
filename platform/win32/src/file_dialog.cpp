/*
 * Answers the open and save file dialogs from a queue instead of showing a window. Answers are
 * queued beforehand, and each accepted dialog call takes the oldest one, fills the caller's
 * structure as the system dialog would, and stores a record of the request. A call that finds the
 * queue empty is treated as cancelled and marked unexpected. One mutex guards the shared state,
 * but checks and observers run outside it, so they may call back into these functions.
 */
#include "win32/file_dialog.h"

#include <deque>
#include <mutex>


namespace {

// A path means the user confirmed; no path means the dialog was cancelled.
struct Answer {
  std::optional<std::u16string> path;
  std::vector<std::u16string> more;  // further files of one folder, when several may be chosen
  std::function<void(const qw::FileDialogRecord&)> check;
};

struct State {
  std::mutex mutex;
  std::deque<Answer> answers;
  std::vector<qw::FileDialogRecord> records;
  std::function<void(const qw::FileDialogRecord&)> observer;
};

State& TheState() {
  static State* state = new State;
  return *state;
}

// Splits a list of zero-terminated strings that ends with an empty one: "Text\0*.txt\0\0" gives
// "Text" and "*.txt". Each step skips the string just read plus its terminator.
std::vector<std::u16string> SplitFilter(LPCWSTR filter) {
  std::vector<std::u16string> parts;
  if (!filter) return parts;
  for (const WCHAR* at = filter; *at; at += parts.back().size() + 1) parts.emplace_back(at);
  return parts;
}

BOOL Show(OPENFILENAMEW* ofn, bool save) {
  // A call turned away here uses up no answer and leaves no record.
  if (!ofn || ofn->lStructSize != sizeof(OPENFILENAMEW)) return FALSE;
  qw::FileDialogRecord record;
  record.save = save;
  record.structSize = ofn->lStructSize;
  // Must be read before the result is written, since lpstrFile serves as both input and output.
  if (ofn->lpstrFile) record.initialName = ofn->lpstrFile;
  record.filter = SplitFilter(ofn->lpstrFilter);
  if (ofn->lpstrDefExt) record.defaultExtension = ofn->lpstrDefExt;
  record.flags = ofn->Flags;
  std::optional<Answer> answer;
  State& state = TheState();
  {
    std::lock_guard lock(state.mutex);
    if (!state.answers.empty()) {
      answer = std::move(state.answers.front());
      state.answers.pop_front();
    }
  }
  record.unexpected = !answer;
  if (answer) {
    // The check sees the request before the answer is entered in the record and before the
    // caller's buffer changes.
    if (answer->check) answer->check(record);
    record.answer = answer->path;
  }
  bool confirmed = record.answer.has_value();
  // Without OFN_ALLOWMULTISELECT the further files are ignored and only the first is returned.
  if (confirmed && answer && !answer->more.empty() && (ofn->Flags & OFN_ALLOWMULTISELECT)) {
    // Several files: the folder, then each name, each ending in 0, and one more 0.
    const std::u16string& first = *record.answer;
    const size_t slash = first.find_last_of(u'\\');
    const std::u16string folder = slash == std::u16string::npos ? u"" : first.substr(0, slash);
    // For C:\d\a.txt and b.txt the list is "C:\d", "a.txt", "b.txt" and an end mark: 5 + 6 + 6 + 1
    // = 18 units, with nFileOffset 5. With no backslash, slash + 1 wraps to 0 and the whole name
    // is kept.
    std::u16string list = folder + u'\0' + first.substr(slash + 1) + u'\0';
    for (const std::u16string& path : answer->more) {
      const size_t at = path.find_last_of(u'\\');
      list += path.substr(at == std::u16string::npos ? 0 : at + 1) + u'\0';
      record.more.push_back(path);
    }
    list += u'\0';
    // The list's size already counts its terminators, so an exact fit is enough. The single path
    // below needs one unit more, hence its <=.
    if (!ofn->lpstrFile || ofn->nMaxFile < list.size()) {
      confirmed = false;
    } else {
      list.copy(ofn->lpstrFile, list.size());
      ofn->nFileOffset = static_cast<WORD>(folder.size() + 1);
      ofn->nFileExtension = 0;
    }
  } else if (confirmed) {
    const std::u16string& path = *record.answer;
    if (!ofn->lpstrFile || ofn->nMaxFile <= path.size()) {
      confirmed = false;
    } else {
      path.copy(ofn->lpstrFile, path.size());
      ofn->lpstrFile[path.size()] = 0;
      const size_t slash = path.find_last_of(u"\\/");
      ofn->nFileOffset = static_cast<WORD>(slash == std::u16string::npos ? 0 : slash + 1);
      const size_t dot = path.find_last_of(u'.');
      // A dot inside a folder name is no extension: in C:\a.b\file the dot at 4 lies before the
      // offset 7, so the result is 11, the terminator's position.
      ofn->nFileExtension =
          static_cast<WORD>(dot == std::u16string::npos || dot < ofn->nFileOffset ? path.size() : dot + 1);
    }
  }
  std::function<void(const qw::FileDialogRecord&)> observer;
  {
    std::lock_guard lock(state.mutex);
    // Stored before the observer is called, so FileDialogRecords already includes this dialog.
    state.records.push_back(record);
    observer = state.observer;
  }
  if (observer) observer(record);
  return confirmed ? TRUE : FALSE;
}

}  // namespace

// Both dialogs share one queue; the flag only affects the record.
BOOL GetSaveFileNameW(OPENFILENAMEW* ofn) { return Show(ofn, true); }
BOOL GetOpenFileNameW(OPENFILENAMEW* ofn) { return Show(ofn, false); }

namespace qw {

void QueueFileDialogAnswer(std::optional<std::u16string> path, std::function<void(const FileDialogRecord&)> check) {
  State& state = TheState();
  std::lock_guard lock(state.mutex);
  state.answers.push_back({std::move(path), {}, std::move(check)});
}

void QueueFileDialogAnswers(std::vector<std::u16string> paths, std::function<void(const FileDialogRecord&)> check) {
  // An empty list stands for a cancelled dialog.
  if (paths.empty()) return QueueFileDialogAnswer(std::nullopt, std::move(check));
  State& state = TheState();
  std::lock_guard lock(state.mutex);
  Answer answer{paths.front(), {}, std::move(check)};
  answer.more.assign(paths.begin() + 1, paths.end());
  state.answers.push_back(std::move(answer));
}

size_t PendingFileDialogAnswers() {
  State& state = TheState();
  std::lock_guard lock(state.mutex);
  return state.answers.size();
}

std::vector<FileDialogRecord> FileDialogRecords() {
  State& state = TheState();
  std::lock_guard lock(state.mutex);
  return state.records;
}

// Removes pending answers and records but keeps the observer.
void ClearFileDialogs() {
  State& state = TheState();
  std::lock_guard lock(state.mutex);
  state.answers.clear();
  state.records.clear();
}

void SetFileDialogObserver(std::function<void(const FileDialogRecord&)> observer) {
  State& state = TheState();
  std::lock_guard lock(state.mutex);
  state.observer = std::move(observer);
}

}  // namespace qw

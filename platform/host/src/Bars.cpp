// Message bars above documents, the property bags and usage events plug-ins
// report, and progress windows: models that record what a plug-in showed
// and let a test or the command line press a bar's button.
#include <map>
#include <mutex>

#include "Handles.h"
#include "UiModel.h"
#include "win32/text.h"

namespace qhost {
namespace {

// Records what plug-ins do with message bars, property bags and progress windows, and plays the
// user's side back to them. Plug-ins enter through the functions bound in DefineBarEntries, which
// write into one Model guarded by one mutex; the Host methods hand out copies of it. Property bags
// and progress windows are reached through handles, bars by document and name. A bar has to be
// added and then shown before PressMessageBarButton will press it. Both calls out of the model, a
// button's callback and the progress watcher, work on copies taken under the lock and run after it
// is released.
struct Button {
  MessageBarButtonRecord record;
  MessageBarButtonProc callback = nullptr;
};

// The button list inside `record` stays empty here. The buttons live in `buttons` beside their
// callbacks, and Host::MessageBars joins the two in the copies it returns.
struct Bar {
  MessageBarRecord record;
  std::vector<Button> buttons;
  // One pointer for the whole bar, passed unread to whichever button's callback is pressed.
  void* buttonClientData = nullptr;
  // Id of the plug-in that was current when the bar was added; a press is refused when that
  // plug-in is not callable.
  int32_t owner = 0;
};

struct PropertyBagObject {
  std::map<std::string, std::string> values;
};

struct ProgressObject {
  // An index and not a pointer, because a growing vector moves its records. Destroying a window
  // leaves its record in place, so the indexes of later windows do not shift.
  size_t index = 0;  // into the model's records
};

struct Model {
  // Recursive, so a thread that already holds it can enter another function here that locks it
  // too.
  std::recursive_mutex mutex;
  std::map<HostDocument, std::vector<Bar>> bars;
  std::vector<UsageEventRecord> events;
  std::vector<ProgressRecord> progress;
};

Model& TheModel() {
  static Model* model = new Model;
  return *model;
}

HandleSet<PropertyBagObject>& Bags() {
  static auto* set = new HandleSet<PropertyBagObject>("PropertyBag");
  return *set;
}
HandleSet<ProgressObject>& Progresses() {
  static auto* set = new HandleSet<ProgressObject>("Progress");
  return *set;
}

// A null document is refused silently; a non-null one missing from the open documents is also
// reported as an error under the operation's name.
bool IsOpenDocument(HostDocument document, const char* operation) {
  if (!document) return false;
  for (HostDocument open : Host::Instance().OpenDocuments()) {
    if (open == document) return true;
  }
  Host::Instance().HandleError(std::string(operation) + " on a dead HostDocument");
  return false;
}

// The caller must hold the model's mutex, and the pointer is good only until the document's bar
// list changes. A null name finds nothing.
Bar* FindBar(Model& m, HostDocument document, const char* name) {
  if (!name) return nullptr;
  auto it = m.bars.find(document);
  if (it == m.bars.end()) return nullptr;
  for (auto& bar : it->second) {
    if (bar.record.name == name) return &bar;
  }
  return nullptr;
}

// Null becomes the empty string; building a u16string straight from a null pointer would be
// undefined.
std::u16string Text(const WCHAR* text) { return text ? std::u16string(text) : std::u16string(); }

// Another category's entry, as a plug-in would reach it.
template <class Entry, class... Args>
auto CallHostEntryDirect(Args... args) {
  // The resolved address is cast to the function type the entry declares, so the arguments must
  // fit that type. An entry that does not resolve yields a value-initialised result, such as a
  // null string handle, which callers test like any other null.
  auto fn = reinterpret_cast<typename Entry::Fn>(Host::Instance().Resolve(Entry::category, Entry::selector, 0));
  return fn ? fn(args...) : decltype(fn(args...)){};
}

// ---- message bars

void BarAdd(HostDocument document, const MessageBarDesc* desc) {
  // Builds the complete bar before taking the lock, so the string-array entries are called without
  // it. Names and texts are copied, while the client data and callbacks are kept as pointers.
  if (!IsOpenDocument(document, "HostMessageBarAdd")) return;
  if (!desc || desc->size != sizeof(MessageBarDesc) || !desc->barName) {
    Host::Instance().HandleError("HostMessageBarAdd with a description that is not 144 bytes or has no name");
    return;
  }
  Bar bar;
  bar.record.name = desc->barName;
  bar.record.text = Text(desc->text);
  bar.record.title = Text(desc->title);
  bar.record.value104 = desc->value104;
  bar.record.value128 = desc->value128;
  bar.buttonClientData = desc->buttonClientData;
  bar.owner = Host::Instance().CurrentPluginId();
  // A zero or negative count simply gives a bar without buttons.
  for (int32_t i = 0; i < desc->buttonCount; ++i) {
    Button button;
    // Each of the three arrays may be null on its own; the button then keeps an empty name, an
    // empty text or no callback. A button without a callback is still listed but cannot be
    // pressed.
    if (desc->buttonNames) {
      if (BStr name = CallHostEntryDirect<entries::HostByteStringArrayGetAt>(desc->buttonNames, i)) {
        if (auto* text = ByteStrings().Get(name, "HostMessageBarAdd button name")) button.record.name = text->bytes;
      }
    }
    if (desc->buttonTexts) {
      if (WStr text = CallHostEntryDirect<entries::HostWideStringArrayGetAt>(desc->buttonTexts, i)) {
        if (auto* object = WideStrings().Get(text, "HostMessageBarAdd button text")) button.record.text = object->text;
      }
    }
    // Read by plain indexing, so a non-null callback array must hold at least buttonCount entries.
    if (desc->buttonCallbacks) button.callback = desc->buttonCallbacks[i];
    button.record.hasCallback = button.callback != nullptr;
    bar.buttons.push_back(std::move(button));
  }
  Model& m = TheModel();
  std::lock_guard lock(m.mutex);
  auto& list = m.bars[document];
  // Adding a name again replaces the old bar at its old position. The whole record is new, so an
  // earlier show, enable or button text change does not carry over.
  for (auto& existing : list) {
    if (existing.record.name == bar.record.name) {
      existing = std::move(bar);
      return;
    }
  }
  // Noted before the push, because the move empties the bar this name is read from.
  Host::Instance().Note("messagebar.Add " + bar.record.name);
  list.push_back(std::move(bar));
}

void BarShow(HostDocument document, const char* name, BOOL show) {
  if (!IsOpenDocument(document, "HostMessageBarShow")) return;
  Model& m = TheModel();
  std::lock_guard lock(m.mutex);
  // An unknown bar is ignored without a note. FindBar also rejects a null name, which keeps the
  // string building below from ever seeing one.
  if (Bar* bar = FindBar(m, document, name)) {
    bar->record.shown = show != 0;
    Host::Instance().Note(std::string("messagebar.") + (show ? "Show " : "Hide ") + name);
  }
}

void BarEnableButton(HostDocument document, const char* name, const char* buttonName, BOOL enable) {
  if (!IsOpenDocument(document, "HostMessageBarEnableButton") || !buttonName) return;
  Model& m = TheModel();
  std::lock_guard lock(m.mutex);
  if (Bar* bar = FindBar(m, document, name)) {
    // No break at the first match: buttons sharing a name are all changed.
    for (auto& button : bar->buttons) {
      if (button.record.name == buttonName) button.record.enabled = enable != 0;
    }
  }
}

BOOL BarExists(HostDocument document, const char* name) {
  if (!IsOpenDocument(document, "HostMessageBarExists")) return FALSE;
  Model& m = TheModel();
  std::lock_guard lock(m.mutex);
  // A hidden bar exists too; only adding it counts here.
  return FindBar(m, document, name) ? TRUE : FALSE;
}

void BarSetButtonText(HostDocument document, const char* name, const char* buttonName, const WCHAR* text) {
  if (!IsOpenDocument(document, "HostMessageBarSetButtonText") || !buttonName) return;
  Model& m = TheModel();
  std::lock_guard lock(m.mutex);
  if (Bar* bar = FindBar(m, document, name)) {
    for (auto& button : bar->buttons) {
      if (button.record.name == buttonName) button.record.text = Text(text);
    }
  }
}

// ---- property bags and usage events

PropertyBag BagNew(int32_t) { return Bags().Make<PropertyBag>(); }
void BagDestroy(PropertyBag bag) { Bags().Release(bag, "HostPropertyBagDestroy"); }
void BagSetString(PropertyBag bag, const char* name, BStr value) {
  auto* object = Bags().Get(bag, "HostPropertyBagSetString");
  auto* bytes = ByteStrings().Get(value, "HostPropertyBagSetString");
  if (!object || !bytes || !name) return;
  // The bytes are copied under the name, replacing an earlier value, so the caller's string can
  // change or go away afterwards.
  object->values[name] = bytes->bytes;
}
void BagRemoveAll(PropertyBag bag) {
  if (auto* object = Bags().Get(bag, "HostPropertyBagRemoveAll")) object->values.clear();
}

void ReportEvent(HostDocument document, const char* group, const char* action, PropertyBag bag) {
  UsageEventRecord record;
  record.document = document;
  // A dead document does not stop the event: it is recorded with its handle and an empty path.
  if (document && IsOpenDocument(document, "HostAppReportEvent")) record.documentPath = Host::Instance().DocumentPath(document);
  record.group = group ? group : "";
  record.action = action ? action : "";
  if (bag) {
    // Copies the properties, so clearing or destroying the bag later leaves the recorded event as
    // it was.
    if (auto* object = Bags().Get(bag, "HostAppReportEvent")) record.properties = object->values;
  }
  Host::Instance().Note("app.ReportEvent " + record.group + " " + record.action);
  Model& m = TheModel();
  std::lock_guard lock(m.mutex);
  m.events.push_back(std::move(record));
}

// ---- progress windows

ProgressWatcher& Watcher() {
  // Shares the model's mutex: Update copies the watcher and SetProgressWatcher replaces it, both
  // with the lock held.
  static auto* watcher = new ProgressWatcher;
  return *watcher;
}

// Shows the window's new state to the watching user, outside the model's
// lock (the watcher may ask the host anything); true when they cancelled.
template <typename Change>
void Update(HostProgress progress, const char* operation, bool pump, Change change) {
  auto* object = Progresses().Get(progress, operation);
  if (!object) return;
  Model& m = TheModel();
  ProgressRecord shown;
  ProgressWatcher watcher;
  {
    std::lock_guard lock(m.mutex);
    // The reference is valid only inside this locked block, since creating another window may move
    // the records. The watcher therefore gets the copy.
    ProgressRecord& record = m.progress[object->index];
    change(record);
    if (pump) ++record.pumps;
    shown = record;
    watcher = Watcher();
  }
  // A cancel answer counts only for a window created as cancellable.
  if (!watcher || !watcher(shown) || !shown.cancellable) return;
  std::lock_guard lock(m.mutex);
  // The flag is looked up again under the new lock, so the cancel is noted once even if the
  // watcher keeps answering true.
  if (!m.progress[object->index].cancelled) {
    m.progress[object->index].cancelled = true;
    Host::Instance().Note("progress.Cancel");
  }
}

HostProgress ProgressCreate(HWND, int32_t flag) {
  Model& m = TheModel();
  std::lock_guard lock(m.mutex);
  ProgressRecord record;
  // Only the value 1 makes the window cancellable; 0 or 2 does not.
  record.cancellable = flag == 1;
  m.progress.push_back(record);
  Host::Instance().Note("progress.Create");
  // Still under the lock, so that size() - 1 is the record just pushed and not one from another
  // thread.
  return Progresses().Make<HostProgress>(m.progress.size() - 1);
}
void ProgressSetText(HostProgress progress, const WCHAR* text) {
  Update(progress, "HostProgressSetText", false, [&](ProgressRecord& r) { r.text = Text(text); });
}
void ProgressSetRange(HostProgress progress, int32_t low, int32_t high) {
  Update(progress, "HostProgressSetRange", false, [&](ProgressRecord& r) {
    r.low = low;
    r.high = high;
  });
}
void ProgressSetPos(HostProgress progress, int32_t position) {
  Update(progress, "HostProgressSetPos", false, [&](ProgressRecord& r) { r.position = position; });
}
void ProgressPump(HostProgress progress) {
  // Changes no field but the pump count, yet gives the watcher another chance to cancel.
  Update(progress, "HostProgressPump", true, [](ProgressRecord&) {});
}
BOOL ProgressIsCancelled(HostProgress progress) {
  auto* object = Progresses().Get(progress, "HostProgressIsCancelled");
  if (!object) return FALSE;
  Model& m = TheModel();
  std::lock_guard lock(m.mutex);
  return m.progress[object->index].cancelled ? TRUE : FALSE;
}
void ProgressDestroy(HostProgress progress) {
  auto* object = Progresses().Get(progress, "HostProgressDestroy");
  if (!object) return;
  {
    Model& m = TheModel();
    std::lock_guard lock(m.mutex);
    // The record stays, marked closed, so ProgressWindows can still report it after the handle is
    // gone.
    m.progress[object->index].open = false;
  }
  Host::Instance().Note("progress.Destroy");
  Progresses().Release(progress, "HostProgressDestroy");
}

}  // namespace

namespace ui {

void ForgetDocumentBars(HostDocument document) {
  Model& m = TheModel();
  std::lock_guard lock(m.mutex);
  m.bars.erase(document);
}

void ShutdownBars() {
  Model& m = TheModel();
  std::lock_guard lock(m.mutex);
  m.bars.clear();
  m.events.clear();
  m.progress.clear();
}

}  // namespace ui

std::vector<MessageBarRecord> Host::MessageBars(HostDocument document) {
  Model& m = TheModel();
  std::lock_guard lock(m.mutex);
  std::vector<MessageBarRecord> records;
  auto it = m.bars.find(document);
  if (it == m.bars.end()) return records;
  for (const auto& bar : it->second) {
    MessageBarRecord record = bar.record;
    for (const auto& button : bar.buttons) record.buttons.push_back(button.record);
    records.push_back(std::move(record));
  }
  return records;
}

// True means the callback was run. A missing or hidden bar, a missing or disabled button, a null
// callback and an owner that cannot be called all give false.
bool Host::PressMessageBarButton(HostDocument document, const std::string& name, const std::string& buttonName) {
  MessageBarButtonProc callback = nullptr;
  void* data = nullptr;
  int32_t owner = 0;
  {
    Model& m = TheModel();
    std::lock_guard lock(m.mutex);
    Bar* bar = FindBar(m, document, name.c_str());
    if (!bar || !bar->record.shown) return false;
    for (const auto& button : bar->buttons) {
      // Among enabled buttons of the same name, the last one wins.
      if (button.record.name == buttonName && button.record.enabled) callback = button.callback;
    }
    data = bar->buttonClientData;
    owner = bar->owner;
  }
  if (!callback || !PluginCallable(owner)) return false;
  Note("messagebar.Press " + name + " " + buttonName);
  PluginScope scope(*this, owner);
  // Runs without the lock and from local copies, so the callback may replace or hide its own bar.
  // The scope above lasts until the return and so covers the whole call.
  callback(data);
  return true;
}

std::vector<UsageEventRecord> Host::UsageEvents() {
  Model& m = TheModel();
  std::lock_guard lock(m.mutex);
  return m.events;
}

void Host::ClearUsageEvents() {
  Model& m = TheModel();
  std::lock_guard lock(m.mutex);
  m.events.clear();
}

void Host::SetProgressWatcher(ProgressWatcher watcher) {
  Model& m = TheModel();
  std::lock_guard lock(m.mutex);
  // An empty watcher turns watching off. An Update already under way finishes with the copy it
  // took.
  Watcher() = std::move(watcher);
}

std::vector<ProgressRecord> Host::ProgressWindows() {
  Model& m = TheModel();
  std::lock_guard lock(m.mutex);
  return m.progress;
}

void DefineBarEntries(Host& host) {
  using namespace entries;
  host.Define<HostMessageBarAdd>(&BarAdd);
  host.Define<HostMessageBarShow>(&BarShow);
  host.Define<HostMessageBarEnableButton>(&BarEnableButton);
  host.Define<HostMessageBarExists>(&BarExists);
  host.Define<HostMessageBarSetButtonText>(&BarSetButtonText);
  host.Define<HostPropertyBagNew>(&BagNew);
  host.Define<HostPropertyBagDestroy>(&BagDestroy);
  host.Define<HostPropertyBagSetString>(&BagSetString);
  host.Define<HostPropertyBagRemoveAll>(&BagRemoveAll);
  host.Define<HostAppReportEvent>(&ReportEvent);
  host.Define<HostProgressCreate>(&ProgressCreate);
  host.Define<HostProgressSetText>(&ProgressSetText);
  host.Define<HostProgressSetRange>(&ProgressSetRange);
  host.Define<HostProgressSetPos>(&ProgressSetPos);
  host.Define<HostProgressPump>(&ProgressPump);
  host.Define<HostProgressDestroy>(&ProgressDestroy);
  host.Define<HostProgressIsCancelled>(&ProgressIsCancelled);
}

}  // namespace qhost

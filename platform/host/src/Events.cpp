// The host's application events, its tools and requests, and its document
// security dialog: what the user does with the application as a whole, and
// how each of it reaches the plug-ins' tables.
#include <algorithm>

#include "Tables.h"
#include "host/entries.h"
#include "host/file_handlers.h"
#include "win32/settings.h"
#include "win32/text.h"

namespace qhost {
namespace {

constexpr const char* kAppEventKind = "AppEventHandler";
constexpr const char* kSecurityMethodKind = "SecurityMethod";

void RaiseAppEvent(int slot) { RaiseEvent<app_events::EventProc>(kAppEventKind, slot); }

// The host's tools; a Tool handle is the address of its name here.
const char* const kTools[] = {"Hand", "Select", "Snapshot Tool"};

// The handle is the address of the array element, not of the characters, so the loop must bind by
// reference; a copy would hand out the address of a local. The same name therefore gives the same
// handle on each call. Names compare exactly, so "hand" finds nothing and gives null.
Tool ToolNamed(const std::string& name) {
  for (const char* const& tool : kTools) {
    if (name == tool) return reinterpret_cast<Tool>(const_cast<const char**>(&tool));
  }
  return nullptr;
}
// Compares the handle with the known addresses and does not read through it, so a stale or made-up
// handle from a plug-in is simply not found.
const char* NameOfTool(Tool tool) {
  for (const char* const& known : kTools) {
    if (reinterpret_cast<Tool>(const_cast<const char**>(&known)) == tool) return known;
  }
  return nullptr;
}

Tool GetActiveTool() { return ToolNamed(Host::Instance().ActiveToolName()); }
Tool GetToolByName(const char* name) { return name ? ToolNamed(name) : nullptr; }
// The second argument is ignored. A name found here comes from kTools, so the lookup inside
// Host::SetActiveTool succeeds as well.
void SetActiveTool(Tool tool, BOOL) {
  const char* name = NameOfTool(tool);
  if (!name) {
    Host::Instance().HandleError("HostAppSetActiveTool of an unknown Tool");
    return;
  }
  Host::Instance().SetActiveTool(name);
}
// The returned text has static storage, so a plug-in may keep the pointer and must not free it.
const char* ToolGetName(Tool tool) {
  const char* name = NameOfTool(tool);
  if (!name) Host::Instance().HandleError("HostToolGetName of an unknown Tool");
  return name;
}

BOOL HasRequest(const char* name) { return name && Host::Instance().HasRequest(name); }
// The host's security dialog offers plug-ins' methods unless turned off.
int32_t SecurityMethodsOffered() { return qw::GetSetting("HOST_SECURITY_METHODS", "1") == "1" ? 1 : 0; }

// The active security-method tables (the dialog lists them in that order).
std::vector<const void*> SecurityMethodTables() { return Host::Instance().CallableTables(kSecurityMethodKind); }

// Asks each active table for its name anew on every call. Tables without a name callback, or whose
// callback returns null, are passed over, and if two plug-ins report the same name the first in
// table order wins.
const void* MethodNamed(const std::string& name) {
  for (const void* table : SecurityMethodTables()) {
    auto getName = SlotIn<security_method::GetNameProc>(table, security_method::kGetName);
    const char* own = getName ? getName(ClientData(table)) : nullptr;
    if (own && name == own) return table;
  }
  return nullptr;
}

}  // namespace

// The lock covers only the assignment. Event handlers run plug-in code that may call back into the
// host, for example HostAppHasRequest, which takes the same mutex. Setting the language it already
// has still raises the event, unlike SetFullScreen.
void Host::SetUiLanguage(int32_t language) {
  {
    std::lock_guard lock(mutex_);
    uiLanguage_ = language;
  }
  Note("app.LanguageChanged " + std::to_string(language));
  RaiseAppEvent(app_events::kLanguageChanged);
}

void Host::AnnounceStarted() {
  Note("app.DidStart");
  RaiseAppEvent(app_events::kDidStart);
}

void Host::AnnounceQuitting() {
  {
    std::lock_guard lock(mutex_);
    // Test and set happen under one lock, so of two threads that announce quitting only one raises
    // the event. The flag is already set when the handlers run, so Quitting() answers true to
    // them.
    if (quitting_) return;
    quitting_ = true;
  }
  Note("app.WillQuit");
  RaiseAppEvent(app_events::kWillQuit);
}

bool Host::Quitting() {
  std::lock_guard lock(mutex_);
  return quitting_;
}

void Host::SetFullScreen(bool fullScreen) {
  {
    std::lock_guard lock(mutex_);
    // Only a real change goes on to the note and the event; a repeated call with the same state is
    // silent.
    if (fullScreen_ == fullScreen) return;
    fullScreen_ = fullScreen;
  }
  Note(fullScreen ? "app.EnterFullScreen" : "app.LeaveFullScreen");
  RaiseAppEvent(fullScreen ? app_events::kEnterFullScreen : app_events::kLeaveFullScreen);
}

// The name is listed before the event is raised and removed after it, so a handler can learn which
// request it is being told about by asking HasRequest for the names it knows.
void Host::PostRequest(const std::string& name) {
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(name);
  }
  Note("app.Request " + name);
  RaiseAppEvent(app_events::kRequest);
  std::lock_guard lock(mutex_);
  // Searches again instead of keeping a position from before the event, because handlers may have
  // posted requests meanwhile. Only one entry is erased: if a handler posts the same name again,
  // the list holds it twice, and the inner call's removal leaves the outer one still listed.
  auto it = std::find(requests_.begin(), requests_.end(), name);
  if (it != requests_.end()) requests_.erase(it);
}

bool Host::HasRequest(const std::string& name) {
  std::lock_guard lock(mutex_);
  return std::find(requests_.begin(), requests_.end(), name) != requests_.end();
}

std::string Host::ActiveToolName() {
  std::lock_guard lock(mutex_);
  return activeTool_;
}

// An unknown name is refused before anything changes, so the active tool stays as it was. A change
// is noted, but no application event is raised for it.
bool Host::SetActiveTool(const std::string& name) {
  if (!ToolNamed(name)) return false;
  {
    std::lock_guard lock(mutex_);
    activeTool_ = name;
  }
  Note("app.Tool " + name);
  return true;
}

std::vector<SecurityMethodChoice> Host::OpenSecurityDialog(HostDocument document) {
  std::vector<SecurityMethodChoice> choices;
  if (!document) return choices;
  // The pane and document of an earlier opening must go first. A pane table left over from it
  // would make the loop below treat a pane as already shown and create none.
  CloseSecurityDialog();
  SetActiveDocument(document);
  // Activation may not take effect. The dialog's document is then left unset by the close above,
  // so ApplySecurityMethod and RemoveSecurityMethod find no method to call.
  if (ActiveDocument() != document) return choices;
  {
    std::lock_guard lock(mutex_);
    securityDialogDocument_ = document;
  }
  Note("app.SecurityDialog " + qw::WideToUtf8(DocumentPath(document)));
  if (!SecurityMethodsOffered()) return choices;
  for (const void* table : SecurityMethodTables()) {
    void* client = ClientData(table);
    auto available = SlotIn<security_method::QueryProc>(table, security_method::kIsAvailable);
    // A table without this callback counts as available; only an explicit 0 drops the method from
    // the list.
    if (available && available(client) == 0) continue;
    SecurityMethodChoice choice;
    if (auto getName = SlotIn<security_method::GetNameProc>(table, security_method::kGetName)) {
      if (const char* name = getName(client)) choice.name = name;
    }
    // The name is what ApplySecurityMethod and RemoveSecurityMethod look a method up by, so one
    // without a name could not be chosen. A missing title does not drop it.
    if (choice.name.empty()) continue;
    if (auto getTitle = SlotIn<security_method::GetTitleProc>(table, security_method::kGetTitle)) {
      if (const WCHAR* title = getTitle(client)) choice.title = title;
    }
    auto applies = SlotIn<security_method::IsApplicableProc>(table, security_method::kIsApplicable);
    // Must be exactly 1, whereas the two queries below take any nonzero answer as yes. A missing
    // callback means no in all three.
    choice.applies = applies && applies(client, document) == 1;
    auto canChange = SlotIn<security_method::QueryProc>(table, security_method::kCanChange);
    choice.canChange = canChange && canChange(client) != 0;
    auto owner = SlotIn<security_method::QueryProc>(table, security_method::kIsOwner);
    choice.owner = owner && owner(client) != 0;
    bool paneShown = false;
    {
      std::lock_guard lock(mutex_);
      paneShown = securityDialogPaneTable_ != nullptr;
    }
    // The dialog holds one pane at a time. With two methods that apply and can create a pane, the
    // first in table order gets it and the second is listed without one.
    if (choice.applies && !paneShown) {
      if (auto create = SlotIn<security_method::CreatePaneProc>(table, security_method::kCreatePane)) {
        choice.pane = create(client, MainWindow());
        // The dialog shows the pane on its security page.
        if (choice.pane) ShowWindow(choice.pane, SW_SHOW);
        std::lock_guard lock(mutex_);
        securityDialogPaneTable_ = table;
      }
    }
    choices.push_back(std::move(choice));
  }
  return choices;
}

// Works on the document that OpenSecurityDialog recorded, and looks the method up again by name,
// so only a table that is still active gets called. The callback's return value decides the result
// here, while its out value goes to *result, which stays untouched when no method is found.
bool Host::ApplySecurityMethod(const std::string& method, int32_t* result) {
  HostDocument document = nullptr;
  {
    std::lock_guard lock(mutex_);
    document = securityDialogDocument_;
  }
  const void* table = document ? MethodNamed(method) : nullptr;
  auto apply = table ? SlotIn<security_method::ApplyProc>(table, security_method::kApply) : nullptr;
  if (!apply) {
    Note("app.SecurityDialog.NoMethod " + method);
    return false;
  }
  int32_t out = 0;
  const int32_t done = apply(ClientData(table), 1, &out);
  if (result) *result = out;
  Note("app.SecurityDialog.Apply " + method + " " + std::to_string(done) + " " + std::to_string(out));
  return done != 0;
}

bool Host::RemoveSecurityMethod(const std::string& method) {
  HostDocument document = nullptr;
  {
    std::lock_guard lock(mutex_);
    document = securityDialogDocument_;
  }
  const void* table = document ? MethodNamed(method) : nullptr;
  auto remove = table ? SlotIn<security_method::RemoveProc>(table, security_method::kRemove) : nullptr;
  if (!remove) {
    Note("app.SecurityDialog.NoMethod " + method);
    return false;
  }
  // Only 1 counts as removed; any other answer is noted as refused.
  const bool removed = remove(ClientData(table)) == 1;
  Note(std::string("app.SecurityDialog.Remove ") + method + (removed ? " done" : " refused"));
  return removed;
}

void Host::CloseSecurityDialog() {
  const void* table = nullptr;
  {
    std::lock_guard lock(mutex_);
    table = securityDialogPaneTable_;
    // Table and document are taken and cleared together under the lock, before the plug-in is
    // called. A second close, or one made from inside the destroy callback, then finds nothing to
    // do.
    securityDialogPaneTable_ = nullptr;
    securityDialogDocument_ = nullptr;
  }
  if (!table) return;
  const auto callable = SecurityMethodTables();
  // The table may have stopped being active since the pane was made. Its address is looked for
  // among the active ones before any slot of it is read.
  if (std::find(callable.begin(), callable.end(), table) == callable.end()) return;
  if (auto destroy = SlotIn<security_method::DestroyPaneProc>(table, security_method::kDestroyPane)) {
    destroy(ClientData(table));
  }
}

void DefineEventEntries(Host& host) {
  using namespace entries;
  host.Define<HostAppGetActiveTool>(&GetActiveTool);
  host.Define<HostAppGetToolByName>(&GetToolByName);
  host.Define<HostAppSetActiveTool>(&SetActiveTool);
  host.Define<HostToolGetName>(&ToolGetName);
  host.Define<HostAppHasRequest>(&HasRequest);
  host.Define<HostAppQuery92>(&SecurityMethodsOffered);
}

}  // namespace qhost

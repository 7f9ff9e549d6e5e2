// The ribbons of the host's frame windows and its classic tool bars. Each
// frame gets its ribbon from the host's ribbon definition (categories,
// panels, static elements with their first texts); plug-ins find the parts
// by name, attach procedures and client data, and add items to elements.
// What they attach belongs to them: their client data is freed through its
// free procedure when the element goes or the plug-in is unloaded, and an
// unloaded plug-in's procedures are never called.
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>

#include "Handles.h"
#include "Tables.h"
#include "UiModel.h"
#include "host/file_handlers.h"
#include "win32/module.h"
#include "win32/text.h"
#include "win32/window.h"

namespace qhost {
namespace {

// Holds the ribbons and tool bars as trees of Node objects and runs the procedures that plug-ins
// attach to them. The handles given out are node addresses; Live checks each against the model's
// live set and its level before it is used. All state sits in one Model under its mutex, while
// plug-in procedures are called after this code has released that lock. A frame's tree is built
// from kDefinition when first asked for. Client data of deleted nodes is gathered as PendingFree
// entries and released by RunFrees, so deleting and freeing are separate steps.
enum class Level { kBar, kCategory, kPanel, kElement, kToolbarSet, kToolbar };

// The host's own elements are kind 1 (a button or a drop-down of the definition).
constexpr int32_t kDefinedElement = 1;

// One type serves every level from bar to button, so removal, lookup by name and the live set work
// alike for ribbons and tool bars.
struct Node {
  Level level = Level::kElement;
  std::string name;
  int32_t kind = kDefinedElement;
  std::u16string title;
  std::u16string tooltip;
  std::u16string description;
  std::u16string keyTip;
  bool visible = true;
  bool enabled = true;
  // Null for a ribbon bar and for the tool bar set, the roots of their trees.
  Node* parent = nullptr;
  std::vector<Node*> children;  // owned
  RibbonStateProc enabledProc = nullptr;
  RibbonStateProc markedProc = nullptr;
  RibbonCommandProc executeProc = nullptr;
  RibbonCommandProc dropDownProc = nullptr;
  // One owner covers all four procedures; SetProc stores the current plug-in here each time it
  // sets one of them.
  int32_t procOwner = 0;
  void* clientData = nullptr;
  RibbonFreeProc freeProc = nullptr;
  // The plug-in in whose scope freeProc runs, kept apart from procOwner because data and
  // procedures can come from different plug-ins.
  int32_t dataOwner = 0;
  // Lets ReleasePluginRibbon find a plug-in's own items when it goes.
  int32_t addedBy = -1;  // -1: the host's definition
};

// One frame window: its ribbon bar, built when first asked for.
struct Frame {
  HWND window = nullptr;
  Node* bar = nullptr;
  bool owned = false;  // the host made the window for this frame
};

struct Model {
  // Recursive, so a thread that already holds it can call helpers that take it again.
  std::recursive_mutex mutex;
  // Every node that exists, as its address. A handle is looked up here before it is dereferenced.
  std::set<Node*> live;
  std::vector<Frame> frames;  // in order of creation; the first is the main window
  HWND activeFrame = nullptr;
  // Set while plug-ins are being told of a new frame, so that a null frame in their calls means
  // that one.
  HWND buildingFrame = nullptr;
  // Definition paths to leave out; BuildBar reads them, so they affect bars built after they were
  // set.
  std::vector<std::string> omissions;
  Node* toolbars = nullptr;
  std::vector<std::string> propertiesShown;
};

Model& TheModel() {
  // Never deleted, so the model is still usable while static objects are being destroyed at exit.
  static Model* model = new Model;
  return *model;
}

// The caller holds the model's lock. With a parent the node is appended as its last child; with
// null the caller makes the link itself, as ElementAddItem does to insert at an index.
Node* NewNode(Model& m, Level level, const std::string& name, const std::u16string& title, Node* parent) {
  auto* node = new Node;
  node->level = level;
  node->name = name;
  node->title = title;
  node->parent = parent;
  if (parent) parent->children.push_back(node);
  m.live.insert(node);
  return node;
}

// Carries all that is needed to free client data once its node is gone.
struct PendingFree {
  RibbonFreeProc proc;
  void* data;
  int32_t owner;
};

// Takes the node and its children out of the live set; collects the client
// data to be freed (the caller frees it without the lock).
void DeleteNode(Model& m, Node* node, std::vector<PendingFree>* frees) {
  // Children go first, so their data is also freed before their parent's. The node is not taken
  // out of its own parent's list; RemoveNode does that beforehand, and for roots there is none.
  for (Node* child : node->children) DeleteNode(m, child, frees);
  if (node->clientData && node->freeProc) frees->push_back({node->freeProc, node->clientData, node->dataOwner});
  m.live.erase(node);
  delete node;
}

// To be called without the model's lock, since the free procedures are plug-in code that may call
// ribbon entries.
void RunFrees(const std::vector<PendingFree>& frees) {
  Host& host = Host::Instance();
  for (const auto& free : frees) {
    // The data of an unloaded plug-in is left alone, because its free procedure can no longer be
    // called.
    if (!host.PluginCallable(free.owner)) continue;
    Host::PluginScope scope(host, free.owner);
    free.proc(free.data);
  }
}

// The host's ribbon definition.
struct Defined {
  const char* path;  // parent path / name
  const char16_t* title;
  bool enabled;
};
// A parent must stand before its children: BuildBar goes through the table once and skips an entry
// whose parent it cannot find. The number of path parts sets the level: one is a category, two a
// panel, three or more an element.
constexpr Defined kDefinition[] = {
    {"Ribbon_Category_Protect", u"Protect", true},
    {"Ribbon_Category_Protect/AD RMS Protect", u"AD RMS Protect", true},
    {"Ribbon_Category_Protect/AD RMS Protect/PE_RestrictAccess", u"Restricted Access", true},
    {"Ribbon_Category_Protect/AD RMS Protect/PE_RestrictAccess/subItem_unRestrictAccess", u"Unrestricted Access", true},
    {"Ribbon_Category_Protect/AD RMS Protect/PE_RestrictAccess/subItem_noIssuer",
     u"Connect to Digital Right Management Servers and Get Templates", true},
    {"Ribbon_Category_Protect/AD RMS Protect/PE_BatchEncrypt", u"Batch Encrypt", true},
    {"Ribbon_Category_Protect/AD RMS Protect/PE_Management", u"Settings", true},
    {"Ribbon_Category_Protect/AD RMS Protect/PE_Management/subItem_templateMana", u"Custom Templates", true},
    {"Ribbon_Category_Protect/AD RMS Protect/PE_Management/subItem_watermarkMana", u"Security Watermark", true},
    {"Ribbon_Category_Protect/Protect_Panel_Redaction", u"Redaction", true},
    {"Ribbon_Category_Protect/Protect_Panel_Redaction/PE_ProtectRedation", u"Protect Redactions", true},
    {"Ribbon_Category_Protect/Protect_Panel_Redaction/PE_ProtectRedation/subItem_unProtectRedation",
     u"Unprotect Redaction", true},
    {"Ribbon_Category_Protect/Protect_Panel_Redaction/PE_ProtectRedation/subItem_noIssuerRedaction",
     u"Connect to Digital Right Management Servers and Get Templates", true},
    // A document-management server enables its actions here.
    {"Ribbon_Category_Share", u"Share", true},
    {"Ribbon_Category_Share/SPServer Panel", u"Server", true},
    {"Ribbon_Category_Share/SPServer Panel/Check Out", u"Check Out", false},
    {"Ribbon_Category_Share/SPServer Panel/Check In", u"Check In", false},
    {"Ribbon_Category_Share/SPServer Panel/Discard Check Out", u"Discard Check Out", false},
    {"Ribbon_Category_Share/SPServer Panel/Prepare Doc Properties", u"Prepare Doc Properties", false},
};

// "A/B" gives {"A", "B"}; an empty path gives no parts, so a walk over them stays at its starting
// node.
std::vector<std::string> SplitPath(const std::string& path) {
  std::vector<std::string> parts;
  std::stringstream in(path);
  std::string part;
  while (std::getline(in, part, '/')) parts.push_back(part);
  return parts;
}

Node* ChildNamed(Node* node, const std::string& name) {
  // Passing null through lets callers walk a whole path and test the result once at the end.
  if (!node) return nullptr;
  for (Node* child : node->children) {
    if (child->name == name) return child;
  }
  return nullptr;
}

bool Omitted(const Model& m, const std::string& path) {
  for (const auto& omitted : m.omissions) {
    // Omitting a path omits everything beneath it. The added slash keeps "A/B" from also hiding
    // "A/Bc", and rfind with position 0 matches only at the start.
    if (path == omitted || path.rfind(omitted + "/", 0) == 0) return true;
  }
  return false;
}

Node* BuildBar(Model& m) {
  Node* bar = NewNode(m, Level::kBar, "", u"", nullptr);
  for (const auto& defined : kDefinition) {
    if (Omitted(m, defined.path)) continue;
    const auto parts = SplitPath(defined.path);
    Node* parent = bar;
    // Walks all parts but the last. For "Ribbon_Category_Protect/AD RMS
    // Protect/PE_Management/subItem_templateMana" it takes three steps and ends at PE_Management,
    // where the new element is attached.
    for (size_t i = 0; i + 1 < parts.size() && parent; ++i) parent = ChildNamed(parent, parts[i]);
    if (!parent) continue;
    const Level level = parts.size() == 1 ? Level::kCategory : parts.size() == 2 ? Level::kPanel : Level::kElement;
    Node* node = NewNode(m, level, parts.back(), defined.title, parent);
    node->enabled = defined.enabled;
  }
  return bar;
}

// The pointer leads into m.frames, so it is good only under the lock and until that vector
// changes.
Frame* FindFrame(Model& m, HWND window) {
  for (auto& frame : m.frames) {
    if (frame.window == window) return &frame;
  }
  return nullptr;
}

Node* BarOf(Model& m, HWND window) {
  Frame* frame = FindFrame(m, window);
  if (!frame) return nullptr;
  // Built on the first request, so omissions set before then are already taken into account. A
  // window that is not a known frame gets no bar.
  if (!frame->bar) frame->bar = BuildBar(m);
  return frame->bar;
}

// Resolves a null frame in order: the frame being built, the active one, then the first. A plug-in
// that passes null while a frame is being created thus reaches the new frame, although it is not
// active yet.
HWND FrameFor(Model& m, HWND frame) {
  if (frame) return frame;
  if (m.buildingFrame) return m.buildingFrame;
  if (m.activeFrame) return m.activeFrame;
  return m.frames.empty() ? nullptr : m.frames.front().window;
}

// Turns a handle into a node, or reports an error and returns null. Membership in the live set is
// tested before the level is read, so a handle to a deleted node is never dereferenced here. The
// level test stops, say, a panel handle from being used as an element.
template <class Handle>
Node* Live(Handle handle, Level level, const char* operation) {
  Model& m = TheModel();
  auto* node = reinterpret_cast<Node*>(handle);
  std::lock_guard lock(m.mutex);
  if (!node || !m.live.count(node) || node->level != level) {
    Host::Instance().HandleError(std::string(operation) + " on a " + (node ? "dead or wrong " : "null ") +
                                 "ribbon part");
    return nullptr;
  }
  return node;
}
Node* LiveElement(RibbonElement element, const char* operation) { return Live(element, Level::kElement, operation); }

// Null text becomes empty, so setting a null title or tooltip clears it.
std::u16string Text(const WCHAR* text) { return text ? std::u16string(text) : std::u16string(); }

// ---- entries

RibbonBar GetRibbonBar(HWND frame) {
  Model& m = TheModel();
  std::lock_guard lock(m.mutex);
  return reinterpret_cast<RibbonBar>(BarOf(m, FrameFor(m, frame)));
}

RibbonCategory BarGetCategory(RibbonBar bar, const char* name) {
  Node* node = Live(bar, Level::kBar, "HostRibbonBarGetCategory");
  if (!node || !name) return nullptr;
  std::lock_guard lock(TheModel().mutex);
  return reinterpret_cast<RibbonCategory>(ChildNamed(node, name));
}

void BarUpdate(RibbonBar bar) {
  // Changes nothing in the model; setters take effect at once, and this only notes the request.
  if (Live(bar, Level::kBar, "HostRibbonBarUpdate")) Host::Instance().Note("ribbon.Update");
}

void CategorySetTitle(RibbonCategory category, const WCHAR* title) {
  if (Node* node = Live(category, Level::kCategory, "HostRibbonCategorySetTitle")) node->title = Text(title);
}

RibbonPanel CategoryGetPanel(RibbonCategory category, const char* name) {
  Node* node = Live(category, Level::kCategory, "HostRibbonCategoryGetPanel");
  if (!node || !name) return nullptr;
  std::lock_guard lock(TheModel().mutex);
  return reinterpret_cast<RibbonPanel>(ChildNamed(node, name));
}

void PanelSetTitle(RibbonPanel panel, const WCHAR* title) {
  if (Node* node = Live(panel, Level::kPanel, "HostRibbonPanelSetTitle")) node->title = Text(title);
}

RibbonElement PanelGetElement(RibbonPanel panel, const char* name) {
  Node* node = Live(panel, Level::kPanel, "HostRibbonPanelGetElement");
  if (!node || !name) return nullptr;
  std::lock_guard lock(TheModel().mutex);
  return reinterpret_cast<RibbonElement>(ChildNamed(node, name));
}

RibbonItem ElementAddItem(RibbonElement parent, int32_t kind, const char* name, const WCHAR* title, int32_t index,
                          BOOL, int32_t, int32_t) {
  Node* node = LiveElement(parent, "HostRibbonElementAddItem");
  if (!node || !name) return nullptr;
  Model& m = TheModel();
  std::lock_guard lock(m.mutex);
  // An index equal to the number of children is allowed and appends: with two children, 0 to 2 are
  // accepted and 3 is refused. The refusal is only noted, not reported as an error.
  if (index < 0 || static_cast<size_t>(index) > node->children.size()) {
    Host::Instance().Note("ribbon.AddItemRefused " + std::string(name) + " at " + std::to_string(index));
    return nullptr;
  }
  // Given no parent, so that NewNode does not append it; the insertion below puts it at the
  // requested index.
  Node* item = NewNode(m, Level::kElement, name, Text(title), nullptr);
  item->parent = node;
  item->kind = kind;
  // Marks the item as the plug-in's, so that ReleasePluginRibbon removes it on unload.
  item->addedBy = Host::Instance().CurrentPluginId();
  node->children.insert(node->children.begin() + index, item);
  return reinterpret_cast<RibbonItem>(item);
}

// Items and elements are the same nodes; only the handle's type changes.
RibbonElement ItemGetElement(RibbonItem item) {
  Node* node = Live(item, Level::kElement, "HostRibbonItemGetElement");
  return reinterpret_cast<RibbonElement>(node);
}

// The member pointer picks the procedure's slot, so the four setters share the handle check and
// the ownership rule.
template <class Proc>
void SetProc(RibbonElement element, Proc proc, Proc Node::*slot, const char* operation) {
  Node* node = LiveElement(element, operation);
  if (!node) return;
  // A null procedure empties the slot; AskState then falls back to the stored state and
  // RunElementCommand does nothing.
  node->*slot = proc;
  node->procOwner = Host::Instance().CurrentPluginId();
}
void SetExecuteProc(RibbonElement e, RibbonCommandProc p) {
  SetProc(e, p, &Node::executeProc, "HostRibbonElementSetExecuteProc");
}
void SetEnabledProc(RibbonElement e, RibbonStateProc p) {
  SetProc(e, p, &Node::enabledProc, "HostRibbonElementSetEnabledProc");
}
void SetMarkedProc(RibbonElement e, RibbonStateProc p) {
  SetProc(e, p, &Node::markedProc, "HostRibbonElementSetMarkedProc");
}
void SetDropDownProc(RibbonElement e, RibbonCommandProc p) {
  SetProc(e, p, &Node::dropDownProc, "HostRibbonElementSetDropDownProc");
}

// Calls a state procedure of the element's owner, without the model's lock.
bool AskState(Node* node, RibbonStateProc Node::*slot, bool fallback) {
  // Copied under the lock and called after it is released, so other threads can use the ribbon
  // while the procedure runs.
  RibbonStateProc proc = nullptr;
  void* data = nullptr;
  int32_t owner = 0;
  {
    std::lock_guard lock(TheModel().mutex);
    proc = node->*slot;
    data = node->clientData;
    owner = node->procOwner;
  }
  Host& host = Host::Instance();
  if (!proc) return fallback;
  // An unloaded owner answers false even if the fallback is true: an element whose procedure is
  // gone counts as disabled and unmarked.
  if (!host.PluginCallable(owner)) return false;
  Host::PluginScope scope(host, owner);
  return proc(data) != 0;
}

BOOL ElementIsEnabled(RibbonElement element) {
  Node* node = LiveElement(element, "HostRibbonElementIsEnabled");
  // An attached procedure overrides the stored flag, which counts only without one.
  return node && AskState(node, &Node::enabledProc, node->enabled) ? TRUE : FALSE;
}

void ElementSetClientData(RibbonElement element, void* data, RibbonFreeProc freeProc) {
  Node* node = LiveElement(element, "HostRibbonElementSetClientData");
  if (!node) return;
  std::vector<PendingFree> frees;
  {
    std::lock_guard lock(TheModel().mutex);
    // Old data is freed only if the pointer really changes. Setting the same pointer again keeps
    // the data alive and just replaces its free procedure and owner. Setting null releases the old
    // data.
    if (node->clientData && node->clientData != data && node->freeProc)
      frees.push_back({node->freeProc, node->clientData, node->dataOwner});
    node->clientData = data;
    node->freeProc = freeProc;
    node->dataOwner = Host::Instance().CurrentPluginId();
  }
  // Runs after the lock is released and the new data is in place, so a free procedure that reads
  // the element does not see the old pointer.
  RunFrees(frees);
}

void* ElementGetClientData(RibbonElement element) {
  Node* node = LiveElement(element, "HostRibbonElementGetClientData");
  return node ? node->clientData : nullptr;
}

void ElementSetKeyTip(RibbonElement e, const WCHAR* t) {
  if (Node* node = LiveElement(e, "HostRibbonElementSetKeyTip")) node->keyTip = Text(t);
}
void ElementSetDescription(RibbonElement e, const WCHAR* t) {
  if (Node* node = LiveElement(e, "HostRibbonElementSetDescription")) node->description = Text(t);
}
void ElementSetTooltip(RibbonElement e, const WCHAR* t) {
  if (Node* node = LiveElement(e, "HostRibbonElementSetTooltip")) node->tooltip = Text(t);
}
void ElementSetTitle(RibbonElement e, const WCHAR* t) {
  if (Node* node = LiveElement(e, "HostRibbonElementSetTitle")) node->title = Text(t);
}
void ElementSetVisible(RibbonElement e, BOOL visible) {
  if (Node* node = LiveElement(e, "HostRibbonElementSetVisible")) node->visible = visible != 0;
}

void RemoveNode(Node* node) {
  Model& m = TheModel();
  std::vector<PendingFree> frees;
  {
    std::lock_guard lock(m.mutex);
    if (node->parent) {
      auto& siblings = node->parent->children;
      // DeleteNode does not touch the parent's list, so without this the parent would keep a
      // pointer to a deleted node.
      siblings.erase(std::remove(siblings.begin(), siblings.end(), node), siblings.end());
    }
    // Has to come before the deletion, which destroys the name.
    Host::Instance().Note("ribbon.Remove " + node->name);
    DeleteNode(m, node, &frees);
  }
  RunFrees(frees);
}

void ElementRemove(RibbonElement element) {
  if (Node* node = LiveElement(element, "HostRibbonElementRemove")) RemoveNode(node);
}

int32_t ElementCountItems(RibbonElement element) {
  Node* node = LiveElement(element, "HostRibbonElementCountItems");
  if (!node) return 0;
  std::lock_guard lock(TheModel().mutex);
  return static_cast<int32_t>(node->children.size());
}

RibbonElement ElementGetItem(RibbonElement element, int32_t index) {
  Node* node = LiveElement(element, "HostRibbonElementGetItem");
  if (!node) return nullptr;
  std::lock_guard lock(TheModel().mutex);
  // Unlike in ElementAddItem, an index equal to the count is out of range here.
  if (index < 0 || static_cast<size_t>(index) >= node->children.size()) return nullptr;
  return reinterpret_cast<RibbonElement>(node->children[index]);
}

RibbonElement ElementFindItem(RibbonElement parent, const char* name) {
  Node* node = LiveElement(parent, "HostRibbonElementFindItem");
  if (!node || !name) return nullptr;
  std::lock_guard lock(TheModel().mutex);
  // Looks at direct children only; items further down need a search of their own.
  return reinterpret_cast<RibbonElement>(ChildNamed(node, name));
}

// ---- classic tool bars: one set for the application.

Node* Toolbars(Model& m) {
  // Built on first use, with the four server buttons disabled until SetToolbarButton enables them.
  // Their titles are simply their names.
  if (!m.toolbars) {
    m.toolbars = NewNode(m, Level::kToolbarSet, "", u"", nullptr);
    Node* server = NewNode(m, Level::kToolbar, "SPServer", u"", m.toolbars);
    for (const char* name : {"OpenOnlineAccount", "SavetoOnlineAccount", "CheckOut", "CheckIn"}) {
      Node* button = NewNode(m, Level::kElement, name, qw::Utf8ToWide(name), server);
      button->enabled = false;
    }
  }
  return m.toolbars;
}

ToolbarSet GetToolbars() {
  Model& m = TheModel();
  std::lock_guard lock(m.mutex);
  return reinterpret_cast<ToolbarSet>(Toolbars(m));
}

Toolbar ToolbarSetGetToolbar(ToolbarSet set, const char* name) {
  Node* node = Live(set, Level::kToolbarSet, "HostToolbarSetGetToolbar");
  if (!node || !name) return nullptr;
  std::lock_guard lock(TheModel().mutex);
  return reinterpret_cast<Toolbar>(ChildNamed(node, name));
}

ToolbarButton ToolbarGetButton(Toolbar toolbar, int32_t index) {
  Node* node = Live(toolbar, Level::kToolbar, "HostToolbarGetButton");
  if (!node) return nullptr;
  std::lock_guard lock(TheModel().mutex);
  if (index < 0 || static_cast<size_t>(index) >= node->children.size()) return nullptr;
  return reinterpret_cast<ToolbarButton>(node->children[index]);
}

int32_t ToolbarCountButtons(Toolbar toolbar) {
  Node* node = Live(toolbar, Level::kToolbar, "HostToolbarCountButtons");
  if (!node) return 0;
  std::lock_guard lock(TheModel().mutex);
  return static_cast<int32_t>(node->children.size());
}

void ToolbarButtonRemove(ToolbarButton button) {
  // Shares RemoveNode with the ribbon, so client data attached to the button is freed in the same
  // way.
  if (Node* node = Live(button, Level::kElement, "HostToolbarButtonRemove")) RemoveNode(node);
}

const char* ToolbarButtonGetName(ToolbarButton button) {
  Node* node = Live(button, Level::kElement, "HostToolbarButtonGetName");
  // Points into the node's own string, so it is valid only until the button is removed.
  return node ? node->name.c_str() : nullptr;
}

BOOL ToolbarButtonIsEnabled(ToolbarButton button) {
  Node* node = Live(button, Level::kElement, "HostToolbarButtonIsEnabled");
  // Reads the stored flag alone; unlike ElementIsEnabled it asks no enabled procedure.
  return node && node->enabled ? TRUE : FALSE;
}

void ShowDocProperties(const char* pageName) {
  const std::string page = pageName ? pageName : "";
  {
    Model& m = TheModel();
    std::lock_guard lock(m.mutex);
    // The request is only remembered, for DocPropertiesShown to report; a null page name is kept
    // as an empty one.
    m.propertiesShown.push_back(page);
  }
  Host::Instance().Note("app.ShowDocProperties " + page);
}

}  // namespace

// ---- the host's side

namespace ui {

void StartFrames(HWND mainWindow) {
  Model& m = TheModel();
  std::lock_guard lock(m.mutex);
  // Marked as not owned, so ShutdownFrames leaves this window alone and CloseFrameWindow refuses
  // to close it.
  m.frames.push_back({mainWindow, nullptr, false});
  m.activeFrame = mainWindow;
}

// Removes what a plug-in added, then detaches what it set on nodes that remain. It has to run
// while the plug-in still counts as callable, since RunFrees skips the free procedures of unloaded
// ones.
void ReleasePluginRibbon(int32_t pluginId) {
  Model& m = TheModel();
  std::vector<PendingFree> frees;
  // Collected first and removed afterwards, because RemoveNode erases from the live set that the
  // loop is walking.
  std::vector<Node*> added;
  {
    std::lock_guard lock(m.mutex);
    for (Node* node : m.live) {
      if (node->addedBy == pluginId) {
        // Only the outermost of the plug-in's items: their own items go with them.
        bool outer = true;
        // If the plug-in's item A holds its item B, the walk up from B meets A and B is left out.
        // Deleting A deletes B as well, so removing B separately would use a dead node.
        for (Node* up = node->parent; up; up = up->parent) outer = outer && up->addedBy != pluginId;
        if (outer) added.push_back(node);
      }
    }
  }
  for (Node* node : added) RemoveNode(node);
  {
    std::lock_guard lock(m.mutex);
    for (Node* node : m.live) {
      if (node->clientData && node->dataOwner == pluginId) {
        if (node->freeProc) frees.push_back({node->freeProc, node->clientData, pluginId});
        // Cleared before the free runs, so that deleting the node later does not release the same
        // data again.
        node->clientData = nullptr;
        node->freeProc = nullptr;
      }
      if (node->procOwner == pluginId) {
        node->enabledProc = node->markedProc = nullptr;
        node->executeProc = node->dropDownProc = nullptr;
      }
    }
  }
  RunFrees(frees);
}

// Takes the trees apart under the lock, then frees client data, and destroys windows last, so the
// free procedures still run with the host's windows in place.
void ShutdownFrames() {
  Model& m = TheModel();
  std::vector<PendingFree> frees;
  std::vector<HWND> owned;
  {
    std::lock_guard lock(m.mutex);
    for (auto& frame : m.frames) {
      if (frame.bar) DeleteNode(m, frame.bar, &frees);
      if (frame.owned) owned.push_back(frame.window);
    }
    if (m.toolbars) DeleteNode(m, m.toolbars, &frees);
    // With this null, a later request builds a fresh set instead of using deleted nodes.
    m.toolbars = nullptr;
    m.frames.clear();
    m.activeFrame = m.buildingFrame = nullptr;
    m.omissions.clear();
    m.propertiesShown.clear();
  }
  // Plug-ins linked into the program are still there to free their data.
  RunFrees(frees);
  for (HWND window : owned) DestroyWindow(window);
}

}  // namespace ui

// RunFrees, AskState and RunElementCommand ask this before each call into a plug-in.
bool Host::PluginCallable(int32_t id) {
  std::lock_guard lock(mutex_);
  for (const auto& plugin : plugins_) {
    if (plugin->id == id) return !plugin->unloaded;
  }
  // Code of no loaded plug-in (a test calling the plug-in linked into it).
  return true;
}

HWND Host::CreateFrameWindow() {
  Start();
  HWND window = CreateWindowExW(0, u"QueltHostFrame", Title().c_str(), WS_OVERLAPPED | WS_VISIBLE, 0, 0, 1280, 800,
                                nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  Model& m = TheModel();
  {
    std::lock_guard lock(m.mutex);
    // Registered before the plug-ins are told, since BarOf builds a bar only for windows in this
    // list. Setting buildingFrame lets their calls with a null frame find it too.
    m.frames.push_back({window, nullptr, true});
    m.buildingFrame = window;
  }
  Note("frame.Create");
  std::vector<PluginRecord*> plugins;
  {
    // The list is copied and the lock released before the calls: a plug-in may register tables
    // from its slot, and RegisterTable takes mutex_.
    std::lock_guard lock(mutex_);
    for (auto& plugin : plugins_) {
      if (plugin->initialized) plugins.push_back(plugin.get());
    }
  }
  for (PluginRecord* plugin : plugins) CallLifecycleSlot(plugin, 5, window);
  std::lock_guard lock(m.mutex);
  // The new frame becomes active only after the plug-ins have set it up, in the same locked step
  // that ends the building state.
  m.buildingFrame = nullptr;
  m.activeFrame = window;
  return window;
}

void Host::CloseFrameWindow(HWND frame) {
  Model& m = TheModel();
  {
    std::lock_guard lock(m.mutex);
    Frame* found = FindFrame(m, frame);
    // Refuses unknown windows and the main window, which was given to the host rather than made by
    // it.
    if (!found || !found->owned) {
      HandleError("CloseFrameWindow of a frame the host did not make");
      return;
    }
  }
  std::vector<PluginRecord*> plugins;
  {
    std::lock_guard lock(mutex_);
    for (auto& plugin : plugins_) {
      if (plugin->initialized) plugins.push_back(plugin.get());
    }
  }
  // Called while the frame and its bar still exist, so plug-ins can reach their elements one last
  // time.
  for (PluginRecord* plugin : plugins) CallLifecycleSlot(plugin, 8, frame);
  std::vector<PendingFree> frees;
  {
    std::lock_guard lock(m.mutex);
    // Searched again, because the lock was released during the plug-in calls and the earlier
    // pointer into the vector may no longer hold.
    auto it = std::find_if(m.frames.begin(), m.frames.end(), [frame](const Frame& f) { return f.window == frame; });
    if (it->bar) DeleteNode(m, it->bar, &frees);
    m.frames.erase(it);
    // Closing the active frame hands activity to the oldest remaining one; closing another leaves
    // it unchanged.
    if (m.activeFrame == frame) m.activeFrame = m.frames.empty() ? nullptr : m.frames.front().window;
  }
  RunFrees(frees);
  DestroyWindow(frame);
  Note("frame.Close");
}

std::vector<HWND> Host::FrameWindows() {
  Model& m = TheModel();
  std::lock_guard lock(m.mutex);
  std::vector<HWND> windows;
  for (const auto& frame : m.frames) windows.push_back(frame.window);
  return windows;
}

// While a frame is being built this returns that frame, since FrameFor prefers it to the active
// one.
HWND Host::ActiveFrame() {
  Model& m = TheModel();
  std::lock_guard lock(m.mutex);
  return FrameFor(m, nullptr);
}

void Host::SetActiveFrame(HWND frame) {
  Model& m = TheModel();
  {
    std::lock_guard lock(m.mutex);
    // An unknown window or the frame already active changes nothing and raises no event.
    if (!FindFrame(m, frame) || m.activeFrame == frame) return;
    m.activeFrame = frame;
  }
  // Raised after the lock is released, as the handlers are plug-in code.
  RaiseEvent<app_events::EventProc>("AppEventHandler", app_events::kFrameActivated);
}

// Discards the bars already built so that each is rebuilt with the new omissions when next asked
// for. Element handles from the old bars die, and items and procedures that plug-ins attached to
// them are not carried over.
void Host::SetRibbonOmissions(std::vector<std::string> paths) {
  Model& m = TheModel();
  std::vector<PendingFree> frees;
  {
    std::lock_guard lock(m.mutex);
    m.omissions = std::move(paths);
    for (auto& frame : m.frames) {
      if (frame.bar) DeleteNode(m, frame.bar, &frees);
      // BarOf rebuilds only when this is null; otherwise it would return the deleted bar.
      frame.bar = nullptr;
    }
  }
  RunFrees(frees);
}

RibbonElement Host::FindRibbonElement(HWND frame, const std::string& path) {
  Model& m = TheModel();
  std::lock_guard lock(m.mutex);
  Node* node = BarOf(m, FrameFor(m, frame));
  for (const auto& part : SplitPath(path)) node = ChildNamed(node, part);
  // Only elements are returned: "Ribbon_Category_Share/SPServer Panel/Check Out" gives a handle,
  // while the path of its panel gives null. RibbonTitle takes the same kind of path but answers
  // for any level.
  return node && node->level == Level::kElement ? reinterpret_cast<RibbonElement>(node) : nullptr;
}

std::u16string Host::RibbonTitle(HWND frame, const std::string& path) {
  Model& m = TheModel();
  std::lock_guard lock(m.mutex);
  Node* node = BarOf(m, FrameFor(m, frame));
  for (const auto& part : SplitPath(path)) node = ChildNamed(node, part);
  return node ? node->title : std::u16string();
}

std::vector<RibbonElement> Host::RibbonItems(RibbonElement element) {
  std::vector<RibbonElement> items;
  Node* node = LiveElement(element, "RibbonItems");
  if (!node) return items;
  std::lock_guard lock(TheModel().mutex);
  for (Node* child : node->children) items.push_back(reinterpret_cast<RibbonElement>(child));
  return items;
}

std::optional<RibbonElementInfo> Host::RibbonInfo(RibbonElement element) {
  Node* node = LiveElement(element, "RibbonInfo");
  if (!node) return std::nullopt;
  std::lock_guard lock(TheModel().mutex);
  // Copies the fields, so the result stays readable after the element is removed; clientData is
  // still the plug-in's pointer.
  RibbonElementInfo info;
  info.name = node->name;
  info.kind = node->kind;
  info.title = node->title;
  info.tooltip = node->tooltip;
  info.description = node->description;
  info.keyTip = node->keyTip;
  info.visible = node->visible;
  // The stored flag, not the effective state; IsRibbonElementEnabled also asks the enabled
  // procedure.
  info.ownEnabled = node->enabled;
  info.clientData = node->clientData;
  info.hasEnabledProc = node->enabledProc != nullptr;
  info.hasExecuteProc = node->executeProc != nullptr;
  info.hasMarkedProc = node->markedProc != nullptr;
  info.hasDropDownProc = node->dropDownProc != nullptr;
  info.addedByPlugin = node->addedBy != -1;
  return info;
}

bool Host::IsRibbonElementEnabled(RibbonElement element) { return ElementIsEnabled(element) != 0; }

bool Host::IsRibbonElementMarked(RibbonElement element) {
  Node* node = LiveElement(element, "IsRibbonElementMarked");
  // There is no stored marked flag, so an element without a marked procedure is unmarked.
  return node && AskState(node, &Node::markedProc, false);
}

namespace {
// Returns whether the procedure was called, not what it achieved. As in AskState, the values are
// copied under the lock and the call is made without it.
bool RunElementCommand(Node* node, RibbonCommandProc Node::*slot, const char* what) {
  RibbonCommandProc proc = nullptr;
  void* data = nullptr;
  int32_t owner = 0;
  {
    std::lock_guard lock(TheModel().mutex);
    proc = node->*slot;
    data = node->clientData;
    owner = node->procOwner;
  }
  Host& host = Host::Instance();
  if (!proc || !host.PluginCallable(owner)) return false;
  // Noted before the call, because the procedure may remove the element and with it the name.
  host.Note(std::string("ribbon.") + what + " " + node->name);
  Host::PluginScope scope(host, owner);
  proc(data);
  return true;
}
}  // namespace

bool Host::OpenRibbonDropDown(RibbonElement element) {
  Node* node = LiveElement(element, "OpenRibbonDropDown");
  return node && RunElementCommand(node, &Node::dropDownProc, "DropDown");
}

bool Host::ExecuteRibbonElement(RibbonElement element) {
  Node* node = LiveElement(element, "ExecuteRibbonElement");
  // A hidden element cannot be run, and the enabled state is asked for at this moment rather than
  // taken from an earlier query.
  if (!node || !node->visible || !AskState(node, &Node::enabledProc, node->enabled)) return false;
  return RunElementCommand(node, &Node::executeProc, "Execute");
}

void Host::SetRibbonElementEnabled(RibbonElement element, bool enabled) {
  // Has a visible effect only while no enabled procedure is attached, since AskState prefers the
  // procedure's answer.
  if (Node* node = LiveElement(element, "SetRibbonElementEnabled")) node->enabled = enabled;
}

void Host::SetToolbarButton(const std::string& toolbar, const std::string& button, bool enabled) {
  Model& m = TheModel();
  std::lock_guard lock(m.mutex);
  Node* bar = ChildNamed(Toolbars(m), toolbar);
  // Creates a missing tool bar, and below a missing button, at the end of its list, so callers
  // need not set them up first.
  if (!bar) bar = NewNode(m, Level::kToolbar, toolbar, u"", Toolbars(m));
  Node* node = ChildNamed(bar, button);
  if (!node) node = NewNode(m, Level::kElement, button, qw::Utf8ToWide(button), bar);
  node->enabled = enabled;
}

std::vector<std::string> Host::ToolbarButtons(const std::string& toolbar) {
  Model& m = TheModel();
  std::lock_guard lock(m.mutex);
  std::vector<std::string> names;
  // An unknown tool bar gives an empty list and, unlike in SetToolbarButton, is not created.
  if (Node* bar = ChildNamed(Toolbars(m), toolbar)) {
    for (Node* child : bar->children) names.push_back(child->name);
  }
  return names;
}

std::vector<std::string> Host::DocPropertiesShown() {
  Model& m = TheModel();
  std::lock_guard lock(m.mutex);
  return m.propertiesShown;
}

void DefineRibbonEntries(Host& host) {
  using namespace entries;
  host.Define<HostAppGetRibbonBar>(&GetRibbonBar);
  host.Define<HostRibbonBarGetCategory>(&BarGetCategory);
  host.Define<HostRibbonBarUpdate>(&BarUpdate);
  host.Define<HostRibbonCategorySetTitle>(&CategorySetTitle);
  host.Define<HostRibbonCategoryGetPanel>(&CategoryGetPanel);
  host.Define<HostRibbonPanelSetTitle>(&PanelSetTitle);
  host.Define<HostRibbonPanelGetElement>(&PanelGetElement);
  host.Define<HostRibbonElementAddItem>(&ElementAddItem);
  host.Define<HostRibbonElementSetExecuteProc>(&SetExecuteProc);
  host.Define<HostRibbonElementSetEnabledProc>(&SetEnabledProc);
  host.Define<HostRibbonElementSetMarkedProc>(&SetMarkedProc);
  host.Define<HostRibbonElementIsEnabled>(&ElementIsEnabled);
  host.Define<HostRibbonElementSetClientData>(&ElementSetClientData);
  host.Define<HostRibbonElementGetClientData>(&ElementGetClientData);
  host.Define<HostRibbonElementSetKeyTip>(&ElementSetKeyTip);
  host.Define<HostRibbonElementSetDescription>(&ElementSetDescription);
  host.Define<HostRibbonElementSetTooltip>(&ElementSetTooltip);
  host.Define<HostRibbonElementSetTitle>(&ElementSetTitle);
  host.Define<HostRibbonElementSetVisible>(&ElementSetVisible);
  host.Define<HostRibbonElementRemove>(&ElementRemove);
  host.Define<HostRibbonElementCountItems>(&ElementCountItems);
  host.Define<HostRibbonElementGetItem>(&ElementGetItem);
  host.Define<HostRibbonElementFindItem>(&ElementFindItem);
  host.Define<HostRibbonElementSetDropDownProc>(&SetDropDownProc);
  // The one entry that accepts the item handle ElementAddItem returns; a plug-in goes through it
  // to reach the element setters.
  host.Define<HostRibbonItemGetElement>(&ItemGetElement);
  host.Define<HostAppGetToolbars>(&GetToolbars);
  host.Define<HostToolbarSetGetToolbar>(&ToolbarSetGetToolbar);
  host.Define<HostToolbarGetButton>(&ToolbarGetButton);
  host.Define<HostToolbarCountButtons>(&ToolbarCountButtons);
  host.Define<HostToolbarButtonRemove>(&ToolbarButtonRemove);
  host.Define<HostToolbarButtonGetName>(&ToolbarButtonGetName);
  host.Define<HostToolbarButtonIsEnabled>(&ToolbarButtonIsEnabled);
  host.Define<HostAppShowDocProperties>(&ShowDocProperties);
}

}  // namespace qhost

// The host's themed static labels (166/9 and 169/x): a label is made over
// a dialog item, whose text it shows in its own font, colour and format.
// The stand-in keeps what each label was told, for tests and the command
// line to read; the item keeps its text and painting.

#include <mutex>
#include <vector>

#include "Handles.h"
#include "win32/window.h"

namespace qhost {
namespace {

struct LabelObject {
  HWND parent = nullptr;
  int32_t itemId = 0;
  int32_t kind = 0;
  int32_t points = 0;
  bool underline = false;
  COLORREF color = 0;
  UINT format = 0;
};

HandleSet<LabelObject>& Labels() {
  static auto* labels = new HandleSet<LabelObject>("HostControl");
  return *labels;
}

// The live labels in the order they were made.
std::mutex g_orderMutex;
std::vector<LabelObject*>& Order() {
  static auto* order = new std::vector<LabelObject*>;
  return *order;
}

HostControl Create(int32_t kind, int32_t itemId, HWND parent) {
  if (!parent || !IsWindow(parent) || !GetDlgItem(parent, itemId)) return nullptr;
  HostControl label = Labels().Make<HostControl>(LabelObject{parent, itemId, kind});
  std::lock_guard lock(g_orderMutex);
  Order().push_back(reinterpret_cast<LabelObject*>(label));
  return label;
}

void SetFont(HostControl label, int32_t points, int32_t, int32_t, BOOL underline, int32_t) {
  if (auto* l = Labels().Get(label, "HostStaticSetFont")) {
    l->points = points;
    l->underline = underline != 0;
  }
}

void SetTextColor(HostControl label, COLORREF color) {
  if (auto* l = Labels().Get(label, "HostStaticSetTextColor")) l->color = color;
}

void SetTextFormat(HostControl label, UINT format) {
  if (auto* l = Labels().Get(label, "HostStaticSetTextFormat")) l->format = format;
}

void Destroy(HostControl label) {
  {
    std::lock_guard lock(g_orderMutex);
    auto& order = Order();
    for (auto it = order.begin(); it != order.end(); ++it) {
      if (*it == reinterpret_cast<LabelObject*>(label)) {
        order.erase(it);
        break;
      }
    }
  }
  Labels().Release(label, "HostStaticDestroy");
}

}  // namespace

std::vector<HostLabelRecord> Host::HostLabels(HWND parent) {
  std::vector<HostLabelRecord> records;
  std::lock_guard lock(g_orderMutex);
  for (const LabelObject* l : Order()) {
    if (parent && l->parent != parent) continue;
    HostLabelRecord record;
    record.itemId = l->itemId;
    record.kind = l->kind;
    record.points = l->points;
    record.underline = l->underline;
    record.color = l->color;
    record.format = l->format;
    if (HWND item = GetDlgItem(l->parent, l->itemId)) {
      WCHAR text[512] = {};
      GetWindowTextW(item, text, 512);
      record.text = text;
    }
    records.push_back(std::move(record));
  }
  return records;
}

void DefineLabelEntries(Host& host) {
  using namespace entries;
  host.Define<HostControlCreate>(&Create);
  host.Define<HostStaticSetFont>(&SetFont);
  host.Define<HostStaticSetTextColor>(&SetTextColor);
  host.Define<HostStaticSetTextFormat>(&SetTextFormat);
  host.Define<HostStaticDestroy>(&Destroy);
}

}  // namespace qhost

/*
 * Implements the pointer, integer, byte string and wide string arrays that plug-ins hold as opaque
 * handles. Each kind has its own process-wide handle set, and every operation first resolves the
 * handle there, falling back to a neutral result or doing nothing when that fails. ArrayOps
 * supplies the operations common to the kinds, and separate functions add what depends on the
 * element type. Pointer and integer arrays store bare values, while string arrays store handles to
 * copies they own.
 */
#include <vector>

#include "Handles.h"

namespace qhost {
namespace {

// Destroying this frees only the list; whatever a stored pointer refers to remains the business of
// the code that added it.
template <class T>
struct ArrayObject {
  std::vector<T> items;
};
using PtrArrayObject = ArrayObject<void*>;
using IntArrayObject = ArrayObject<int32_t>;

// String arrays own host strings of their own, handed out as borrowed
// elements and released with the array.
template <class Handle, class Set>
struct StringArrayObject {
  std::vector<Handle> items;
  // Copying this object would leave two destructors releasing the same element handles, so it has
  // to stay a single instance.
  ~StringArrayObject() {
    for (Handle item : items) Set::Strings().Release(item, "string array element");
  }
};
struct WideSet {
  static HandleSet<WideStringObject>& Strings() { return WideStrings(); }
};
struct ByteSet {
  static HandleSet<ByteStringObject>& Strings() { return ByteStrings(); }
};
using WStrArrayObject = StringArrayObject<WStr, WideSet>;
using BStrArrayObject = StringArrayObject<BStr, ByteSet>;

// Created on first use and never deleted, like the three sets below, so no set is torn down during
// static destruction while another still needs it.
HandleSet<PtrArrayObject>& Ptrs() {
  static auto* set = new HandleSet<PtrArrayObject>("PtrArray");
  return *set;
}
HandleSet<IntArrayObject>& Ints() {
  static auto* set = new HandleSet<IntArrayObject>("IntArray");
  return *set;
}
HandleSet<BStrArrayObject>& BStrs() {
  static auto* set = new HandleSet<BStrArrayObject>("BStrArray");
  return *set;
}
HandleSet<WStrArrayObject>& WStrs() {
  static auto* set = new HandleSet<WStrArrayObject>("WStrArray");
  return *set;
}

template <class T>
bool InRange(const std::vector<T>& items, int32_t index) {
  return index >= 0 && static_cast<size_t>(index) < items.size();
}

// What every array kind shares, over its handle set.
template <class Object, class Handle, HandleSet<Object>& (*Set)()>
struct ArrayOps {
  // The set is a function parameter of the template, so it is looked up at call time and not
  // during static initialization.
  static Handle New() { return Set().template Make<Handle>(); }
  static void Destroy(Handle array) { Set().Release(array, "array destroy"); }
  static int32_t Size(Handle array) {
    auto* a = Set().Get(array, "array size");
    // An unresolved handle reports 0, the same as an empty array.
    return a ? static_cast<int32_t>(a->items.size()) : 0;
  }
  static auto GetAt(Handle array, int32_t index) {
    using Item = typename decltype(Object::items)::value_type;
    auto* a = Set().Get(array, "array get");
    // A bad index or handle gives a null pointer, a null string handle or 0. For integer arrays
    // that 0 looks like a stored 0, so callers should check the size first.
    return a && InRange(a->items, index) ? a->items[static_cast<size_t>(index)] : Item{};
  }
};

using PtrOps = ArrayOps<PtrArrayObject, PtrArray, &Ptrs>;
using IntOps = ArrayOps<IntArrayObject, IntArray, &Ints>;
using BStrOps = ArrayOps<BStrArrayObject, BStrArray, &BStrs>;
using WStrOps = ArrayOps<WStrArrayObject, WStrArray, &WStrs>;

void PtrRemoveAll(PtrArray array) {
  if (auto* a = Ptrs().Get(array, "HostPtrArrayRemoveAll")) a->items.clear();
}
void* PtrGetAt(PtrArray array, int32_t index) { return PtrOps::GetAt(array, index); }
int32_t PtrAdd(PtrArray array, void* element) {
  auto* a = Ptrs().Get(array, "HostPtrArrayAdd");
  if (!a) return -1;
  a->items.push_back(element);
  // The result is the new element's index, so the third addition returns 2; -1 means the handle
  // was not resolved.
  return static_cast<int32_t>(a->items.size() - 1);
}
void PtrRemoveAt(PtrArray array, int32_t index, int32_t count) {
  auto* a = Ptrs().Get(array, "HostPtrArrayRemoveAt");
  if (!a || !InRange(a->items, index) || count <= 0) return;
  // The range is cut off at the end of the array: with 5 items, index 3 and count 10, the end is
  // min(5, 13) = 5 and items 3 and 4 go. Later elements otherwise move down to fill the gap.
  const size_t end = std::min(a->items.size(), static_cast<size_t>(index) + static_cast<size_t>(count));
  a->items.erase(a->items.begin() + index, a->items.begin() + static_cast<std::ptrdiff_t>(end));
}

int32_t IntAdd(IntArray array, int32_t value) {
  auto* a = Ints().Get(array, "HostIntArrayAdd");
  if (!a) return -1;
  a->items.push_back(value);
  return static_cast<int32_t>(a->items.size() - 1);
}
int32_t IntGetAt(IntArray array, int32_t index) { return IntOps::GetAt(array, index); }

// The returned handle is borrowed from the array and must not be released by the caller.
BStr BStrGetAt(BStrArray array, int32_t index) { return BStrOps::GetAt(array, index); }
void BStrAdd(BStrArray array, const char* text, int32_t length) {
  auto* a = BStrs().Get(array, "HostByteStringArrayAdd");
  if (!a) return;
  std::string bytes;
  // A negative length means the text ends at its first zero byte; otherwise exactly that many
  // bytes are read, embedded zeros included. Null text still appends an element, an empty string.
  if (text) bytes = length < 0 ? std::string(text) : std::string(text, static_cast<size_t>(length));
  a->items.push_back(ByteStrings().Make<BStr>(std::move(bytes)));
}

WStr WStrGetAt(WStrArray array, int32_t index) { return WStrOps::GetAt(array, index); }
void WStrRemoveAll(WStrArray array) {
  auto* a = WStrs().Get(array, "HostWideStringArrayRemoveAll");
  if (!a) return;
  for (WStr item : a->items) WideStrings().Release(item, "HostWideStringArrayRemoveAll");
  // Clearing must follow the releases, or the array's destructor would release the same handles
  // again. Handles obtained earlier from WStrGetAt end here too.
  a->items.clear();
}
void WStrAdd(WStrArray array, WStr text) {
  auto* a = WStrs().Get(array, "HostWideStringArrayAdd");
  auto* t = WideStrings().Get(text, "HostWideStringArrayAdd");
  // Stores a new string with the same text, so the caller keeps its own handle and later changes
  // to it do not reach the array. If either handle is unresolved, nothing is added.
  if (a && t) a->items.push_back(WideStrings().Make<WStr>(t->text));
}

}  // namespace

// New, Destroy and Size are registered straight from ArrayOps; element access goes through the
// named functions above.
void DefineArrayEntries(Host& host) {
  using namespace entries;
  host.Define<HostPtrArrayNew>(&PtrOps::New);
  host.Define<HostPtrArrayDestroy>(&PtrOps::Destroy);
  host.Define<HostPtrArrayGetSize>(&PtrOps::Size);
  host.Define<HostPtrArrayRemoveAll>(&PtrRemoveAll);
  host.Define<HostPtrArrayGetAt>(&PtrGetAt);
  host.Define<HostPtrArrayAdd>(&PtrAdd);
  host.Define<HostPtrArrayRemoveAt>(&PtrRemoveAt);
  host.Define<HostIntArrayNew>(&IntOps::New);
  host.Define<HostIntArrayDestroy>(&IntOps::Destroy);
  host.Define<HostIntArrayGetSize>(&IntOps::Size);
  host.Define<HostIntArrayAdd>(&IntAdd);
  host.Define<HostIntArrayGetAt>(&IntGetAt);
  host.Define<HostByteStringArrayNew>(&BStrOps::New);
  host.Define<HostByteStringArrayDestroy>(&BStrOps::Destroy);
  host.Define<HostByteStringArrayGetSize>(&BStrOps::Size);
  host.Define<HostByteStringArrayGetAt>(&BStrGetAt);
  host.Define<HostByteStringArrayAdd>(&BStrAdd);
  host.Define<HostWideStringArrayNew>(&WStrOps::New);
  host.Define<HostWideStringArrayDestroy>(&WStrOps::Destroy);
  host.Define<HostWideStringArrayGetAt>(&WStrGetAt);
  host.Define<HostWideStringArrayGetSize>(&WStrOps::Size);
  host.Define<HostWideStringArrayRemoveAll>(&WStrRemoveAll);
  host.Define<HostWideStringArrayAdd>(&WStrAdd);
}

}  // namespace qhost

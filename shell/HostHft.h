// The host's function table as the plug-in sees it: one typed wrapper per
// host entry, named as the entry. Every call resolves its entry anew through
// slot 1 of the core table; an entry the host does not have is a failure
// (a zero or null result), never a call through null.
#pragma once

#include <type_traits>
#include <utility>

#include "host/entries.h"
#include "host/plugin_abi.h"

// Set once by the handshake.
extern Hft g_coreHft;
extern int32_t g_pluginId;

// The entry point of (category, selector), or null.
void* ResolveHostEntry(int32_t category, int32_t selector);

template <class Entry, class... Args>
inline auto CallHostEntry(Args&&... args) {
  using Fn = typename Entry::Fn;
  using Result = std::invoke_result_t<Fn, Args...>;
  auto fn = reinterpret_cast<Fn>(ResolveHostEntry(Entry::category, Entry::selector));
  if (!fn) {
    if constexpr (std::is_void_v<Result>) {
      return;
    } else {
      return Result{};
    }
  }
  return fn(std::forward<Args>(args)...);
}

#define QHOST_ENTRY(cat, sel, name, ret, params, args) \
  inline ret name params { return CallHostEntry<qhost::entries::name> args; }
#include "host/host_entries.def"
#undef QHOST_ENTRY

// Entry `index` of a function table another plug-in published.
inline void* HftEntry(Hft table, int32_t index) {
  return table ? reinterpret_cast<void* const*>(table)[index] : nullptr;
}

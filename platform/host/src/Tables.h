// Reading the callback tables plug-ins registered: their slots and client
// data, and the events the host raises through them.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "host/host.h"

namespace qhost {

// Slot n of a callback table, or null when it is empty or lies beyond the
// size the table declares.
template <class Proc>
Proc SlotIn(const void* table, int n) {
  HostCallbackTableHeader header;
  std::memcpy(&header, table, sizeof header);
  if (static_cast<uint64_t>(n + 1) * sizeof(void*) > header.size) return nullptr;
  return reinterpret_cast<Proc>(static_cast<void* const*>(table)[n]);
}
inline void* ClientData(const void* table) { return static_cast<void* const*>(table)[1]; }

// Calls slot n of every active table of the kind that has it.
template <class Proc, class... Args>
void RaiseEvent(const std::string& kind, int n, Args... args) {
  for (const void* table : Host::Instance().CallableTables(kind)) {
    if (auto proc = SlotIn<Proc>(table, n)) proc(ClientData(table), args...);
  }
}

}  // namespace qhost

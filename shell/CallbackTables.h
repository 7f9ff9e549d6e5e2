// Callback tables handed to the host: field 0 holds the table's size in bytes
// (32-bit, then 4 zero bytes), field 1 the client data handed back to the
// host's calls, then pointer-sized slots; slot n is field n. Tables are
// allocated zero-filled and a slot nobody filled stays null.
#pragma once

#include <cstddef>

#include "host/host_types.h"
#include "host/pdf_handlers.h"
#include "host/plugin_abi.h"

typedef void (*LifecycleProc)();
typedef void (*LifecycleFrameProc)(void* frame);

// The application lifecycle table has no client-data field: slot 1 is
// already an operation. Slots 5 and 8 take the host's frame.
struct AppLifecycleCallbacks {
  HostCallbackTableHeader header;
  void* slots[9];  // slots 1 to 9
};
static_assert(sizeof(AppLifecycleCallbacks) == 80);
static_assert(offsetof(AppLifecycleCallbacks, slots) == 8);

// A table whose slots are filled by the handlers of its kind.
template <size_t Bytes>
struct HostCallbackTable {
  static constexpr size_t kBytes = Bytes;
  static constexpr int kFirstSlot = 2;
  static constexpr int kLastSlot = static_cast<int>(Bytes / sizeof(void*)) - 1;

  HostCallbackTableHeader header;
  void* clientData;
  void* slots[Bytes / sizeof(void*) - 2];  // slots 2 and up

  void*& Slot(int n) { return slots[n - kFirstSlot]; }
};

struct AppEventCallbacks : HostCallbackTable<456> {};
struct FileHandlerCallbacks : HostCallbackTable<232> {};
struct DocEventCallbacks : HostCallbackTable<784> {};
struct SecurityMethodCallbacks : HostCallbackTable<144> {};
struct PrintEventCallbacks : HostCallbackTable<96> {};
struct SaveAsTypeCallbacks : HostCallbackTable<256> {};
struct CommandGateCallbacks : HostCallbackTable<48> {};

static_assert(sizeof(AppEventCallbacks) == 456);
static_assert(sizeof(FileHandlerCallbacks) == 232);
static_assert(sizeof(CryptHandlerCallbacks) == 104);
static_assert(sizeof(DocEventCallbacks) == 784);
static_assert(sizeof(SecurityHandlerCallbacks) == 80);
static_assert(sizeof(SecurityMethodCallbacks) == 144);
static_assert(sizeof(PrintEventCallbacks) == 96);
static_assert(sizeof(SaveAsTypeCallbacks) == 256);
static_assert(sizeof(CommandGateCallbacks) == 48);
static_assert(offsetof(AppEventCallbacks, clientData) == 8);
static_assert(offsetof(AppEventCallbacks, slots) == 16);

// The crypt and security handler tables are the host's own layouts
// (host/pdf_handlers.h), typed slot by slot. Field n of any table:
template <class Table>
void*& CallbackSlot(Table* table, int n) {
  return reinterpret_cast<void**>(table)[n];
}

// The client record of the security-method table: its title first.
struct SecurityMethodClientData {
  WStr title;
  void* reserved[2];
};
static_assert(sizeof(SecurityMethodClientData) == 24);

// Callback tables handed to the host: field 0 holds the table's size in bytes
// (32-bit, then 4 zero bytes), then pointer-sized slots.
#pragma once

#include <cstddef>

#include "host/plugin_abi.h"

typedef void (*LifecycleProc)();

// The application lifecycle table has no client-data field: slot 1 is
// already an operation.
struct AppLifecycleCallbacks {
  HostCallbackTableHeader header;
  LifecycleProc slots[9];  // slots 1 to 9
};
static_assert(sizeof(AppLifecycleCallbacks) == 80);
static_assert(offsetof(AppLifecycleCallbacks, slots) == 8);

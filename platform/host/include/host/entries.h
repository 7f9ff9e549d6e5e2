// One type per host entry, generated from the declarations file: its
// category, selector, name and function type. The host defines its entries
// against these types and the plug-in calls through them, so both sides
// agree on every signature at compile time.
#pragma once

#include <cstdint>

#include "host/host_types.h"

namespace qhost::entries {

#define QHOST_ENTRY(cat, sel, name, ret, params, args) \
  struct name {                                        \
    static constexpr int32_t category = cat;           \
    static constexpr int32_t selector = sel;           \
    static constexpr const char* text = #name;         \
    using Fn = ret(*) params;                          \
  };
#include "host/host_entries.def"
#undef QHOST_ENTRY

}  // namespace qhost::entries

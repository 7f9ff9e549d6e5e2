#include "RmsClientApi.h"

#include <type_traits>

// Constant-initialised (all entries null), so calls made before any binding,
// even from other static initialisers, fail cleanly.
constinit RmsClientApi g_rmsClientApi;

// A wrapper whose signature drifted from the client's would still compile
// through the implicit conversions of detail::Call; refuse that here.
#define RMS_CLIENT_API_CHECK(name)                                                \
  static_assert(std::is_same_v<decltype(&rmsclient::name), PFN_##name>,           \
                "rmsclient::" #name " must have the client's signature");
RMS_CLIENT_API_FUNCTIONS(RMS_CLIENT_API_CHECK)
#undef RMS_CLIENT_API_CHECK

namespace {

#define RMS_CLIENT_API_NAME(name) #name,
constexpr const char* kExportNames[] = {RMS_CLIENT_API_FUNCTIONS(RMS_CLIENT_API_NAME)};
#undef RMS_CLIENT_API_NAME

template <typename Pfn>
bool BindEntry(std::atomic<Pfn>& entry, RmsClientResolver resolve, const char* name) {
  void* const address = resolve ? resolve(name) : nullptr;
  entry.store(reinterpret_cast<Pfn>(address), std::memory_order_release);
  return address != nullptr;
}

}  // namespace

size_t BindRmsClientApi(RmsClientResolver resolve) {
  size_t bound = 0;
#define RMS_CLIENT_API_BIND(name) bound += BindEntry(g_rmsClientApi.name, resolve, #name) ? 1 : 0;
  RMS_CLIENT_API_FUNCTIONS(RMS_CLIENT_API_BIND)
#undef RMS_CLIENT_API_BIND
  return bound;
}

void UnbindRmsClientApi() {
  BindRmsClientApi(nullptr);
}

std::span<const char* const> RmsClientExportNames() {
  return kExportNames;
}

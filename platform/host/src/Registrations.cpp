// Callback tables plug-ins register with the host, and the host's refusal to
// call into a plug-in once it was unloaded.
#include <cstring>

#include "Handles.h"
#include "host/file_handlers.h"

namespace qhost {
namespace {

// Keeps the tables that plug-ins hand to the host and decides which of them may still be called.
// The entry functions below fix a kind for RegisterTable or UnregisterTable, which append to or
// flag records in registrations_ under mutex_. CallableTable and CallableTables read the same list
// and pass over records whose plug-in is marked unloaded. QueryCommandEnabled builds on them: it
// lets the command gates switch a CommandObject on or off, and RunCommand goes ahead only if the
// object ends up enabled.
std::string Describe(const std::string& kind, const std::string& filterName) {
  return filterName.empty() ? kind : kind + " " + filterName;
}

// The host's object for a command while the gates are asked about it.
class CommandObject final : public HostCommand {
 public:
  // Each call overwrites the one before, so with several gates the last one to call decides.
  void SetEnabled(int32_t enabled) override { enabled_ = enabled != 0; }
  bool enabled() const { return enabled_; }

 private:
  // Starts enabled: without gates, or when no gate calls SetEnabled, the command stays available.
  bool enabled_ = true;
};

void RegisterPreferencePage(const void* table) {
  Host::Instance().RegisterTable("PreferencePage", "", table, "HostAppRegisterPreferencePage");
}
void RegisterAppEventHandler(const void* table) {
  Host::Instance().RegisterTable("AppEventHandler", "", table, "HostAppRegisterAppEventHandler");
}
void RegisterDocEventHandler(const void* table) {
  Host::Instance().RegisterTable("DocEventHandler", "", table, "HostAppRegisterDocEventHandler");
}
void RegisterFileHandler(const void* table) {
  Host::Instance().RegisterTable("FileHandler", "", table, "HostAppRegisterFileHandler");
}
void RegisterPrintEventHandler(const void* table) {
  Host::Instance().RegisterTable("PrintEventHandler", "", table, "HostAppRegisterPrintEventHandler");
}
void RegisterSecurityMethod(const void* table) {
  Host::Instance().RegisterTable("SecurityMethod", "", table, "HostAppRegisterSecurityMethod");
}
void RegisterSaveAsType(const void* table) {
  Host::Instance().RegisterTable("SaveAsType", "", table, "HostAppRegisterSaveAsType");
}
void RegisterSecurityHandler(const char* filterName, const void* table) {
  // Tested before the pointer is turned into a std::string, which must not be built from null.
  if (!filterName || !*filterName) {
    Host::Instance().HandleError("HostAppRegisterSecurityHandler without a filter name");
    return;
  }
  Host::Instance().RegisterTable("SecurityHandler", filterName, table, "HostAppRegisterSecurityHandler");
}
void UnregisterSecurityHandler(const char* filterName) {
  if (!filterName || !*filterName) {
    Host::Instance().HandleError("HostAppUnregisterSecurityHandler without a filter name");
    return;
  }
  // The null handle tells UnregisterTable to match by filter name instead.
  Host::Instance().UnregisterTable("SecurityHandler", filterName, nullptr, "HostAppUnregisterSecurityHandler");
}
void* RegisterCommandGate(const void* table) {
  return Host::Instance().RegisterTable("CommandGate", "", table, "HostAppRegisterCommandGate");
}
void UnregisterCommandGate(void* handle) {
  // A null handle would make UnregisterTable match by filter name. Gates are registered with an
  // empty one, so the call would withdraw every active gate of the caller.
  if (!handle) {
    Host::Instance().HandleError("HostAppUnregisterCommandGate of a null handle");
    return;
  }
  Host::Instance().UnregisterTable("CommandGate", "", handle, "HostAppUnregisterCommandGate");
}

}  // namespace

void* Host::RegisterTable(const std::string& kind, const std::string& filterName, const void* table,
                          const char* operation) {
  if (!table) {
    HandleError(std::string(operation) + " with a null table");
    return nullptr;
  }
  HostCallbackTableHeader header;
  // Only the header is copied out. The record keeps the plug-in's own pointer, so the table has to
  // stay in place for as long as lookups can return it.
  std::memcpy(&header, table, sizeof header);
  void* handle = nullptr;
  {
    std::lock_guard lock(mutex_);
    TableRegistration& record = registrations_.emplace_back();
    record.pluginId = currentPlugin_;
    record.kind = kind;
    record.filterName = filterName;
    record.table = table;
    record.size = header.size;
    // The record's own address serves as the handle, so registrations_ must not move its elements
    // when it grows.
    if (kind == "CommandGate") record.handle = &record;
    handle = record.handle;
  }
  Note("register " + Describe(kind, filterName));
  return handle;
}

// Withdraws every active record that matches, not just the first: if a plug-in registered two
// tables under one filter name, a single call deactivates both. The result is true if at least one
// was withdrawn.
bool Host::UnregisterTable(const std::string& kind, const std::string& filterName, const void* handle,
                           const char* operation) {
  bool found = false;
  {
    std::lock_guard lock(mutex_);
    const int32_t caller = currentPlugin_;
    for (auto& record : registrations_) {
      if (!record.active || record.kind != kind) continue;
      if (handle ? record.handle != handle : record.filterName != filterName) continue;
      // A plug-in withdraws only its own tables; outside any plug-in's entry
      // the host itself acts.
      if (caller != 0 && record.pluginId != caller) continue;
      // The record stays in the list, so Registrations() still reports it, while the lookups skip
      // it once active is false.
      record.active = false;
      record.unregistered = true;
      found = true;
    }
  }
  if (!found) {
    HandleError(std::string(operation) + " of an unknown " +
                (handle ? std::string("handle") : "filter " + filterName));
    return false;
  }
  Note("unregister " + Describe(kind, filterName));
  return true;
}

std::vector<TableRegistration> Host::Registrations() {
  std::lock_guard lock(mutex_);
  // Returns a copy, which the caller can read without the lock. The table pointers in it still
  // lead to the plug-ins' memory.
  return {registrations_.begin(), registrations_.end()};
}

// Searches from the newest record back, so a later registration hides an earlier one. If A and
// then B are registered under one name, B is returned; once B is withdrawn or its plug-in is
// unloaded, A is returned again.
const void* Host::CallableTable(const std::string& kind, const std::string& filterName) {
  bool refused = false;
  {
    std::lock_guard lock(mutex_);
    // An id that matches no plug-in counts as not unloaded, so its tables stay callable.
    auto unloaded = [this](int32_t pluginId) {
      for (const auto& plugin : plugins_) {
        if (plugin->id == pluginId) return plugin->unloaded;
      }
      return false;
    };
    for (auto it = registrations_.rbegin(); it != registrations_.rend(); ++it) {
      if (it->kind != kind || it->filterName != filterName) continue;
      if (unloaded(it->pluginId)) {
        refused = true;
        continue;
      }
      if (it->active) return it->table;
    }
  }
  // Reached only when no callable table was found; an older table that takes over returns from the
  // loop without this note.
  if (refused) Note("refused " + Describe(kind, filterName) + " after unload");
  return nullptr;
}

// Collects the active tables of a kind in registration order, whatever their filter name. Unlike
// CallableTable it notes a refusal even when other tables are returned.
std::vector<const void*> Host::CallableTables(const std::string& kind) {
  std::vector<const void*> tables;
  bool refused = false;
  {
    std::lock_guard lock(mutex_);
    auto unloaded = [this](int32_t pluginId) {
      for (const auto& plugin : plugins_) {
        if (plugin->id == pluginId) return plugin->unloaded;
      }
      return false;
    };
    for (const auto& record : registrations_) {
      if (record.kind != kind) continue;
      if (unloaded(record.pluginId)) {
        refused = true;
        continue;
      }
      if (record.active) tables.push_back(record.table);
    }
  }
  if (refused) Note("refused " + kind + " after unload");
  return tables;
}

bool Host::QueryCommandEnabled(const std::string& name) {
  CommandObject command;
  // CallableTables has released mutex_ by the time the gates run, so a gate can itself call
  // entries that take it.
  for (const void* table : CallableTables("CommandGate")) {
    HostCallbackTableHeader header;
    std::memcpy(&header, table, sizeof header);
    // A slot beyond the size the table declares is not there.
    if (header.size < (command_gate::kGate + 1) * sizeof(void*)) continue;
    // The table is read as an array of pointer-sized slots. Slot 1 is the client pointer, handed
    // back to the gate as its first argument.
    auto gate = reinterpret_cast<command_gate::GateProc>(static_cast<void* const*>(table)[command_gate::kGate]);
    void* client = static_cast<void* const*>(table)[1];
    // The command object lives on this stack frame, so its address is good only during the call.
    if (gate) gate(client, name.c_str(), command_gate::kQueryState, &command);
  }
  if (!command.enabled()) Note("command.Disabled " + name);
  return command.enabled();
}

bool Host::RunCommand(const std::string& name) {
  // The gates are asked anew on each run, so an earlier answer is not relied on.
  if (!QueryCommandEnabled(name)) return false;
  Note("command.Run " + name);
  return true;
}

void DefineRegistrationEntries(Host& host) {
  using namespace entries;
  host.Define<HostAppRegisterPreferencePage>(&RegisterPreferencePage);
  host.Define<HostAppRegisterAppEventHandler>(&RegisterAppEventHandler);
  host.Define<HostAppRegisterDocEventHandler>(&RegisterDocEventHandler);
  host.Define<HostAppRegisterSecurityHandler>(&RegisterSecurityHandler);
  host.Define<HostAppRegisterFileHandler>(&RegisterFileHandler);
  host.Define<HostAppRegisterPrintEventHandler>(&RegisterPrintEventHandler);
  host.Define<HostAppRegisterSecurityMethod>(&RegisterSecurityMethod);
  host.Define<HostAppRegisterSaveAsType>(&RegisterSaveAsType);
  host.Define<HostAppRegisterCommandGate>(&RegisterCommandGate);
  // Only command gates and security handlers have an unregister entry. Tables of the other kinds
  // drop out of the lookups when their plug-in is marked unloaded.
  host.Define<HostAppUnregisterCommandGate>(&UnregisterCommandGate);
  host.Define<HostAppUnregisterSecurityHandler>(&UnregisterSecurityHandler);
}

}  // namespace qhost

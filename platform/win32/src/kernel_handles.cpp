/*
 * Maps numeric handles to shared kernel objects in one process-wide table under a mutex. Inserting
 * stores a reference, looking up copies it out, and removing takes it from the table and then runs
 * the object's close hook.
 */
#include "kernel_handles.h"

#include <mutex>
#include <unordered_map>

#include "win32/diagnostics.h"

namespace qw::detail {
namespace {

struct Table {
  std::mutex mutex;
  std::unordered_map<uintptr_t, std::shared_ptr<KernelObject>> objects;
  uintptr_t next = 0x1000;
};

Table& GetTable() {
  static Table* table = new Table;  // outlives static destructors that close handles
  return *table;
}

}  // namespace

HANDLE InsertHandle(std::shared_ptr<KernelObject> object) {
  Table& table = GetTable();
  std::lock_guard<std::mutex> lock(table.mutex);
  const uintptr_t value = table.next;
  // Values go up by 4 (0x1000, 0x1004, ...) and are not handed out again after a close, so a stale
  // handle cannot reach a newer object.
  table.next += 4;
  table.objects.emplace(value, std::move(object));
  return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE handle) {
  Table& table = GetTable();
  std::lock_guard<std::mutex> lock(table.mutex);
  auto it = table.objects.find(reinterpret_cast<uintptr_t>(handle));
  return it == table.objects.end() ? nullptr : it->second;
}

std::shared_ptr<KernelObject> RemoveHandle(HANDLE handle) {
  std::shared_ptr<KernelObject> object;
  {
    Table& table = GetTable();
    std::lock_guard<std::mutex> lock(table.mutex);
    auto it = table.objects.find(reinterpret_cast<uintptr_t>(handle));
    if (it == table.objects.end()) return nullptr;
    object = std::move(it->second);
    table.objects.erase(it);
  }
  // Runs without the lock, so the hook may use the table itself. Of two racing closes only one
  // finds the entry.
  object->OnClose();
  return object;
}

size_t HandleCount() {
  Table& table = GetTable();
  std::lock_guard<std::mutex> lock(table.mutex);
  return table.objects.size();
}

}  // namespace qw::detail

namespace qw {
size_t OpenHandleCount() { return detail::HandleCount(); }
}  // namespace qw

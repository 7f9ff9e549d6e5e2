// The table of kernel-object handles (files, find handles, ...). A HANDLE is
// a number into the table, never a pointer, so a stale or foreign handle is
// reported as ERROR_INVALID_HANDLE instead of being dereferenced, and an
// object stays alive while another thread still uses it.
#pragma once

#include <memory>

#include "win32/types.h"

namespace qw::detail {

class KernelObject {
 public:
  virtual ~KernelObject() = default;
  // Whether CloseHandle may close it (find handles need FindClose).
  virtual bool ClosedByCloseHandle() const { return true; }
  // Runs once when the handle is closed, before the last reference goes.
  virtual void OnClose() {}
};

HANDLE InsertHandle(std::shared_ptr<KernelObject> object);
std::shared_ptr<KernelObject> LookupHandle(HANDLE handle);
// Removes the handle and runs OnClose; null when the handle is not open.
std::shared_ptr<KernelObject> RemoveHandle(HANDLE handle);
size_t HandleCount();

template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE handle) {
  return std::dynamic_pointer_cast<T>(LookupHandle(handle));
}

}  // namespace qw::detail

// Live handle sets: every handle the host gives out is a real object, and a
// release of a handle that is not live is recorded instead of crashing, so
// tests catch leaks and double releases.
#pragma once

#include <mutex>
#include <string>
#include <unordered_set>

#include "host/host.h"

namespace qhost {

template <class Object>
class HandleSet {
 public:
  explicit HandleSet(const char* kind) : kind_(kind) {}

  template <class Handle, class... Args>
  Handle Make(Args&&... args) {
    auto* object = new Object{std::forward<Args>(args)...};
    {
      std::lock_guard lock(mutex_);
      live_.insert(object);
    }
    Host::Instance().CountHandle(kind_, +1);
    return reinterpret_cast<Handle>(object);
  }

  // The object behind a handle, or null (recorded) when it is not live.
  template <class Handle>
  Object* Get(Handle handle, const char* operation) {
    auto* object = reinterpret_cast<Object*>(handle);
    std::lock_guard lock(mutex_);
    if (!object || !live_.count(object)) {
      Host::Instance().HandleError(std::string(operation) + " on a " + (object ? "dead " : "null ") + kind_);
      return nullptr;
    }
    return object;
  }

  template <class Handle>
  void Release(Handle handle, const char* operation) {
    auto* object = reinterpret_cast<Object*>(handle);
    {
      std::lock_guard lock(mutex_);
      if (!object || !live_.erase(object)) {
        Host::Instance().HandleError(std::string(operation) + " of a " + (object ? "dead " : "null ") + kind_);
        return;
      }
    }
    Host::Instance().CountHandle(kind_, -1);
    delete object;
  }

 private:
  const char* kind_;
  std::mutex mutex_;
  std::unordered_set<Object*> live_;
};

// Shared with other categories that hand strings over.
struct WideStringObject {
  std::u16string text;
};
struct ByteStringObject {
  std::string bytes;
};
HandleSet<WideStringObject>& WideStrings();
HandleSet<ByteStringObject>& ByteStrings();

}  // namespace qhost

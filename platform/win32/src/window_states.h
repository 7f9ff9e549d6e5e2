// The state a window class keeps for each of its windows: one table keyed
// by window, under a lock that is never held while a message is sent (the
// function given to With runs under it, so it must send nothing).
#pragma once

#include <map>
#include <mutex>
#include <utility>

#include "win32/window.h"

namespace qw::detail {

template <class State>
class WindowStates {
 public:
  // Runs `f` on the window's state; `fallback` when the window has none.
  template <class R, class F>
  R With(HWND hwnd, R fallback, F f) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = states_.find(hwnd);
    return it == states_.end() ? fallback : f(it->second);
  }
  // A window's state from its WM_NCCREATE to its WM_NCDESTROY.
  void Create(HWND hwnd, State initial = State{}) {
    std::lock_guard<std::mutex> lock(mu_);
    states_[hwnd] = std::move(initial);
  }
  void Drop(HWND hwnd) {
    std::lock_guard<std::mutex> lock(mu_);
    states_.erase(hwnd);
  }
  // Runs `f` (window, state) on each window's state until it answers true.
  template <class F>
  void ForEach(F f) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [hwnd, state] : states_)
      if (f(hwnd, state)) return;
  }

 private:
  std::mutex mu_;
  std::map<HWND, State> states_;
};

// The one table of `State`s, made on first use and never destroyed, so it
// outlives every static destructor.
template <class State>
WindowStates<State>& StatesOf() {
  static auto* table = new WindowStates<State>;
  return *table;
}

}  // namespace qw::detail

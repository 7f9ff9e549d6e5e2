// What the library's sources share: window creation binding and the
// message filter of this module.
#pragma once

class CWnd;

namespace qmfc {

// The next window this thread creates is bound to `wnd` before its first
// message. UnhookWindowCreate ends that; false when no window took it.
void HookWindowCreate(CWnd* wnd);
bool UnhookWindowCreate();

// While at least one holder exists on the thread, the messages of modal
// loops are offered to this module's PreTranslateMessage.
void AcquireMessageFilter();
void ReleaseMessageFilter();

// The message filter for the length of a modal loop.
class MessageFilterScope {
 public:
  MessageFilterScope() { AcquireMessageFilter(); }
  ~MessageFilterScope() { ReleaseMessageFilter(); }
  MessageFilterScope(const MessageFilterScope&) = delete;
  MessageFilterScope& operator=(const MessageFilterScope&) = delete;
};

// Frees the temporary window objects (when the module is unloaded).
void ReleaseTemporaryWindows();

}  // namespace qmfc

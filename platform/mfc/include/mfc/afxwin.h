// The MFC stand-in: run-time classes, command targets with message maps,
// windows bound to the window core (CWnd, CView), dialogs (modal and
// modeless) with data exchange, the controls the plug-in uses, worker
// threads and the application object. Headless: what a user would see is
// the window core's state, and a modal dialog's user is the scripted user
// (win32/dialog_user.h).
//
// Message-map entries name handlers as pointers to members:
// ON_MESSAGE(WM_X, &CMyWnd::OnX), ON_BN_CLICKED(1006, &CMyDlg::OnClick).
#pragma once

#include <cstddef>

#include "mfc/afxstate.h"
#include "mfc/afxstr.h"
#include "win32/controls.h"
#include "win32/dialog.h"
#include "win32/gdi.h"
#include "win32/input.h"
#include "win32/sync.h"
#include "win32/window.h"

class CObject;
class CWnd;
class CDC;
class CCreateContext;
class CDataExchange;

#define afx_msg

// ---- run-time classes ----

struct CRuntimeClass {
  LPCSTR m_lpszClassName;
  int m_nObjectSize;
  CObject* (*m_pfnCreateObject)();        // null: not dynamically creatable
  CRuntimeClass* (*m_pfnGetBaseClass)();  // null for CObject
  // A new object of the class, or null when it cannot be created.
  CObject* CreateObject() const;
  BOOL IsDerivedFrom(const CRuntimeClass* base) const;
};

class CObject {
 public:
  virtual CRuntimeClass* GetRuntimeClass() const;
  virtual ~CObject() = default;
  CObject(const CObject&) = delete;
  CObject& operator=(const CObject&) = delete;
  BOOL IsKindOf(const CRuntimeClass* runtimeClass) const;
  static CRuntimeClass* GetThisClass();

 protected:
  CObject() = default;
};

#define RUNTIME_CLASS(class_name) (class_name::GetThisClass())
#define DECLARE_DYNAMIC(class_name) \
 public:                            \
  static CRuntimeClass* GetThisClass(); \
  CRuntimeClass* GetRuntimeClass() const override;
#define DECLARE_DYNCREATE(class_name) \
  DECLARE_DYNAMIC(class_name)         \
  static CObject* CreateObject();
#define QMFC_IMPLEMENT_RUNTIMECLASS(class_name, base_class_name, create)                          \
  CRuntimeClass* class_name::GetThisClass() {                                                     \
    static CRuntimeClass runtimeClass = {#class_name, static_cast<int>(sizeof(class_name)), create, \
                                         &base_class_name::GetThisClass};                         \
    return &runtimeClass;                                                                         \
  }                                                                                               \
  CRuntimeClass* class_name::GetRuntimeClass() const { return class_name::GetThisClass(); }
#define IMPLEMENT_DYNAMIC(class_name, base_class_name) \
  QMFC_IMPLEMENT_RUNTIMECLASS(class_name, base_class_name, nullptr)
#define IMPLEMENT_DYNCREATE(class_name, base_class_name)           \
  CObject* class_name::CreateObject() { return new class_name; } \
  QMFC_IMPLEMENT_RUNTIMECLASS(class_name, base_class_name, &class_name::CreateObject)

// ---- message maps ----

class CCmdTarget;
// Calls one handler with the message's parameters; its result is the message's.
typedef LRESULT (*AFX_PMSG_THUNK)(CCmdTarget* target, WPARAM wParam, LPARAM lParam);

struct AFX_MSGMAP_ENTRY {
  UINT nMessage;  // WM_COMMAND entries match on code and id range too
  UINT nCode;
  UINT nID;
  UINT nLastID;
  AFX_PMSG_THUNK pfn;  // null ends the table
};

struct AFX_MSGMAP {
  const AFX_MSGMAP* (*pfnGetBaseMap)();  // null for the root
  const AFX_MSGMAP_ENTRY* lpEntries;
};

#define DECLARE_MESSAGE_MAP()                  \
 protected:                                    \
  static const AFX_MSGMAP* GetThisMessageMap(); \
  const AFX_MSGMAP* GetMessageMap() const override;

#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                   \
  const AFX_MSGMAP* theClass::GetMessageMap() const { return GetThisMessageMap(); } \
  const AFX_MSGMAP* theClass::GetThisMessageMap() {                              \
    using ThisClass [[maybe_unused]] = theClass;                                 \
    using TheBaseClass = baseClass;                                              \
    static const AFX_MSGMAP_ENTRY messageEntries[] = {
#define END_MESSAGE_MAP()                                                                   \
  { 0, 0, 0, 0, nullptr }                                                                   \
  }                                                                                         \
  ;                                                                                         \
  static const AFX_MSGMAP messageMap = {&TheBaseClass::GetThisMessageMap, &messageEntries[0]}; \
  return &messageMap;                                                                       \
  }

// LRESULT handler(WPARAM, LPARAM)
#define ON_MESSAGE(message, memberFxn)                                                     \
  {static_cast<UINT>(message), 0, 0, 0, [](CCmdTarget* target, WPARAM w, LPARAM l) -> LRESULT { \
     return (static_cast<ThisClass*>(target)->*(memberFxn))(w, l);                         \
   }},
// void handler() for WM_COMMAND with code `code` from control `id`.
#define ON_CONTROL(code, id, memberFxn)                                                                      \
  {WM_COMMAND, static_cast<UINT>(code), static_cast<UINT>(id), static_cast<UINT>(id),                        \
   [](CCmdTarget* target, WPARAM, LPARAM) -> LRESULT {                                                       \
     (static_cast<ThisClass*>(target)->*(memberFxn))();                                                     \
     return 0;                                                                                               \
   }},
// Menu and accelerator commands, and button clicks (both have code 0).
#define ON_COMMAND(id, memberFxn) ON_CONTROL(0, id, memberFxn)
#define ON_BN_CLICKED(id, memberFxn) ON_CONTROL(BN_CLICKED, id, memberFxn)
#define ON_CBN_SELCHANGE(id, memberFxn) ON_CONTROL(CBN_SELCHANGE, id, memberFxn)
#define ON_EN_CHANGE(id, memberFxn) ON_CONTROL(EN_CHANGE, id, memberFxn)
// Notifications (WM_NOTIFY) and reflected messages. Reflected messages are
// what a control's parent receives about it, handed first to the control's
// own object (OnChildNotify): its map's _REFLECT entries.
#define WM_REFLECT_BASE 0xBC00u
// What a notify thunk receives in lParam.
struct AFX_NOTIFY {
  LRESULT* pResult;
  NMHDR* pNMHDR;
};
// void handler(NMHDR*, LRESULT*) for notification `code` from control `id`.
#define ON_NOTIFY(code, id, memberFxn)                                                                  \
  {WM_NOTIFY, static_cast<UINT>(code), static_cast<UINT>(id), static_cast<UINT>(id),                    \
   [](CCmdTarget* target, WPARAM, LPARAM l) -> LRESULT {                                                \
     auto* n = reinterpret_cast<AFX_NOTIFY*>(l);                                                        \
     (static_cast<ThisClass*>(target)->*(memberFxn))(n->pNMHDR, n->pResult);                            \
     return TRUE;                                                                                       \
   }},
// BOOL handler(UINT id, NMHDR*, LRESULT*) for ids id..idLast; FALSE passes it on.
#define ON_NOTIFY_EX_RANGE(code, id, idLast, memberFxn)                                                 \
  {WM_NOTIFY, static_cast<UINT>(code), static_cast<UINT>(id), static_cast<UINT>(idLast),                \
   [](CCmdTarget* target, WPARAM, LPARAM l) -> LRESULT {                                                \
     auto* n = reinterpret_cast<AFX_NOTIFY*>(l);                                                        \
     return (static_cast<ThisClass*>(target)->*(memberFxn))(static_cast<UINT>(n->pNMHDR->idFrom),       \
                                                            n->pNMHDR, n->pResult);                     \
   }},
// void handler(NMHDR*, LRESULT*) for a notification the control itself sent.
#define ON_NOTIFY_REFLECT(code, memberFxn)                                                              \
  {WM_REFLECT_BASE + WM_NOTIFY, static_cast<UINT>(code), 0, 0xFFFFu,                                    \
   [](CCmdTarget* target, WPARAM, LPARAM l) -> LRESULT {                                                \
     auto* n = reinterpret_cast<AFX_NOTIFY*>(l);                                                        \
     (static_cast<ThisClass*>(target)->*(memberFxn))(n->pNMHDR, n->pResult);                            \
     return TRUE;                                                                                       \
   }},
// void handler() for WM_COMMAND code `code` the control itself sent; the
// parent does not see it.
#define ON_CONTROL_REFLECT(code, memberFxn)                                                              \
  {WM_REFLECT_BASE + WM_COMMAND, static_cast<UINT>(code), 0, 0xFFFFu,                                    \
   [](CCmdTarget* target, WPARAM, LPARAM) -> LRESULT {                                                   \
     (static_cast<ThisClass*>(target)->*(memberFxn))();                                                 \
     return TRUE;                                                                                        \
   }},
// BOOL handler(): FALSE lets the parent see the command too.
#define ON_CONTROL_REFLECT_EX(code, memberFxn)                                                           \
  {WM_REFLECT_BASE + WM_COMMAND, static_cast<UINT>(code), 0, 0xFFFFu,                                    \
   [](CCmdTarget* target, WPARAM, LPARAM) -> LRESULT {                                                   \
     return (static_cast<ThisClass*>(target)->*(memberFxn))();                                          \
   }},
#define ON_BN_CLICKED_REFLECT(memberFxn) ON_CONTROL_REFLECT(BN_CLICKED, memberFxn)
#define ON_STN_CLICKED_REFLECT(memberFxn) ON_CONTROL_REFLECT(STN_CLICKED, memberFxn)
#define ON_CBN_DROPDOWN_REFLECT(memberFxn) ON_CONTROL_REFLECT(CBN_DROPDOWN, memberFxn)
#define ON_CBN_DROPDOWN(id, memberFxn) ON_CONTROL(CBN_DROPDOWN, id, memberFxn)
#define ON_STN_CLICKED(id, memberFxn) ON_CONTROL(STN_CLICKED, id, memberFxn)
// The standard handlers, by their fixed names.
#define ON_WM_CHAR()                                                                                      \
  {WM_CHAR, 0, 0, 0, [](CCmdTarget* target, WPARAM w, LPARAM l) -> LRESULT {                              \
     static_cast<ThisClass*>(target)->OnChar(static_cast<UINT>(w), LOWORD(l), HIWORD(l));                  \
     return 0;                                                                                             \
   }},
#define QMFC_ON_MOUSE(message, handler)                                                                   \
  {message, 0, 0, 0, [](CCmdTarget* target, WPARAM w, LPARAM l) -> LRESULT {                              \
     static_cast<ThisClass*>(target)->handler(static_cast<UINT>(w), CPoint(GET_X_LPARAM(l), GET_Y_LPARAM(l))); \
     return 0;                                                                                             \
   }},
#define ON_WM_MOUSEMOVE() QMFC_ON_MOUSE(WM_MOUSEMOVE, OnMouseMove)
#define QMFC_ON_KEY(message, handler)                                                                     \
  {message, 0, 0, 0, [](CCmdTarget* target, WPARAM w, LPARAM l) -> LRESULT {                              \
     static_cast<ThisClass*>(target)->handler(static_cast<UINT>(w), LOWORD(l), HIWORD(l));                 \
     return 0;                                                                                             \
   }},
#define ON_WM_KEYDOWN() QMFC_ON_KEY(WM_KEYDOWN, OnKeyDown)
#define ON_WM_KEYUP() QMFC_ON_KEY(WM_KEYUP, OnKeyUp)
#define ON_WM_LBUTTONDOWN() QMFC_ON_MOUSE(WM_LBUTTONDOWN, OnLButtonDown)
#define ON_WM_LBUTTONUP() QMFC_ON_MOUSE(WM_LBUTTONUP, OnLButtonUp)
#define ON_WM_LBUTTONDBLCLK() QMFC_ON_MOUSE(WM_LBUTTONDBLCLK, OnLButtonDblClk)
#define ON_WM_RBUTTONDOWN() QMFC_ON_MOUSE(WM_RBUTTONDOWN, OnRButtonDown)
#define ON_WM_RBUTTONUP() QMFC_ON_MOUSE(WM_RBUTTONUP, OnRButtonUp)
#define ON_WM_MOUSEHOVER() QMFC_ON_MOUSE(WM_MOUSEHOVER, OnMouseHover)
#define ON_WM_MOUSELEAVE()                                                         \
  {WM_MOUSELEAVE, 0, 0, 0, [](CCmdTarget* target, WPARAM, LPARAM) -> LRESULT {     \
     static_cast<ThisClass*>(target)->OnMouseLeave();                              \
     return 0;                                                                     \
   }},
#define ON_WM_NCHITTEST()                                                                          \
  {WM_NCHITTEST, 0, 0, 0, [](CCmdTarget* target, WPARAM, LPARAM l) -> LRESULT {                    \
     return static_cast<ThisClass*>(target)->OnNcHitTest(CPoint(GET_X_LPARAM(l), GET_Y_LPARAM(l))); \
   }},
#define ON_WM_SETCURSOR()                                                                                   \
  {WM_SETCURSOR, 0, 0, 0, [](CCmdTarget* target, WPARAM w, LPARAM l) -> LRESULT {                           \
     return static_cast<ThisClass*>(target)->OnSetCursor(CWnd::FromHandle(reinterpret_cast<HWND>(w)), LOWORD(l), \
                                                        HIWORD(l));                                         \
   }},
#define ON_WM_MOUSEWHEEL()                                                                                \
  {WM_MOUSEWHEEL, 0, 0, 0, [](CCmdTarget* target, WPARAM w, LPARAM l) -> LRESULT {                        \
     return static_cast<ThisClass*>(target)->OnMouseWheel(LOWORD(w), static_cast<short>(HIWORD(w)),        \
                                                         CPoint(GET_X_LPARAM(l), GET_Y_LPARAM(l)));       \
   }},
// HBRUSH OnCtlColor(CDC*, CWnd*, UINT nCtlColor) for every WM_CTLCOLOR* message.
#define WM_CTLCOLOR 0x0019u
#define CTLCOLOR_MSGBOX 0
#define CTLCOLOR_EDIT 1
#define CTLCOLOR_LISTBOX 2
#define CTLCOLOR_BTN 3
#define CTLCOLOR_DLG 4
#define CTLCOLOR_SCROLLBAR 5
#define CTLCOLOR_STATIC 6
#define ON_WM_CTLCOLOR()                                                                                     \
  {WM_CTLCOLOR, 0, 0, 0, [](CCmdTarget* target, WPARAM w, LPARAM l) -> LRESULT {                             \
     const auto* c = reinterpret_cast<const AFX_CTLCOLOR*>(l);                                               \
     (void)w;                                                                                                \
     return reinterpret_cast<LRESULT>(static_cast<ThisClass*>(target)->OnCtlColor(                           \
         CDC::FromHandle(c->hDC), CWnd::FromHandle(c->hWnd), c->nCtlType));                                  \
   }},
#define ON_WM_TIMER()                                                             \
  {WM_TIMER, 0, 0, 0, [](CCmdTarget* target, WPARAM w, LPARAM) -> LRESULT {       \
     static_cast<ThisClass*>(target)->OnTimer(static_cast<UINT_PTR>(w));         \
     return 0;                                                                    \
   }},
#define ON_WM_CREATE()                                                                              \
  {WM_CREATE, 0, 0, 0, [](CCmdTarget* target, WPARAM, LPARAM l) -> LRESULT {                        \
     return static_cast<LRESULT>(static_cast<ThisClass*>(target)->OnCreate(reinterpret_cast<LPCREATESTRUCTW>(l))); \
   }},
#define ON_WM_DESTROY()                                                      \
  {WM_DESTROY, 0, 0, 0, [](CCmdTarget* target, WPARAM, LPARAM) -> LRESULT { \
     static_cast<ThisClass*>(target)->OnDestroy();                           \
     return 0;                                                               \
   }},
#define ON_WM_PAINT()                                                      \
  {WM_PAINT, 0, 0, 0, [](CCmdTarget* target, WPARAM, LPARAM) -> LRESULT { \
     static_cast<ThisClass*>(target)->OnPaint();                           \
     return 0;                                                             \
   }},
#define ON_WM_SIZE()                                                                        \
  {WM_SIZE, 0, 0, 0, [](CCmdTarget* target, WPARAM w, LPARAM l) -> LRESULT {               \
     static_cast<ThisClass*>(target)->OnSize(static_cast<UINT>(w), LOWORD(l), HIWORD(l)); \
     return 0;                                                                             \
   }},

class CCmdTarget : public CObject {
  DECLARE_DYNAMIC(CCmdTarget)

 public:
  // Runs the handler of WM_COMMAND (code, id) from the message map; FALSE
  // when there is none.
  virtual BOOL OnCmdMsg(UINT nID, int nCode, WPARAM wParam, LPARAM lParam);

 protected:
  CCmdTarget() = default;
  static const AFX_MSGMAP* GetThisMessageMap();
  virtual const AFX_MSGMAP* GetMessageMap() const;
  // The first entry for the message (for WM_COMMAND: with that code and an
  // id range holding `id`), searching this class's map, then its bases'.
  const AFX_MSGMAP_ENTRY* FindMessageEntry(UINT message, UINT code, UINT id) const;
};

// ---- small value types ----

struct CPoint : POINT {
  CPoint() : POINT{0, 0} {}
  CPoint(int x, int y) : POINT{x, y} {}
};

struct CSize : SIZE {
  CSize() : SIZE{0, 0} {}
  CSize(int x, int y) : SIZE{x, y} {}
  CSize(SIZE s) : SIZE(s) {}  // NOLINT
};

struct CRect : RECT {
  CRect() : RECT{0, 0, 0, 0} {}
  CRect(int l, int t, int r, int b) : RECT{l, t, r, b} {}
  CRect(const RECT& r) : RECT(r) {}  // NOLINT
  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
  CPoint TopLeft() const { return CPoint(left, top); }
  void DeflateRect(int x, int y) { ::InflateRect(this, -x, -y); }
  void DeflateRect(int l, int t, int r, int b) {
    left += l;
    top += t;
    right -= r;
    bottom -= b;
  }
  void InflateRect(int x, int y) { ::InflateRect(this, x, y); }
  void OffsetRect(int x, int y) { ::OffsetRect(this, x, y); }
  BOOL PtInRect(POINT p) const { return ::PtInRect(this, p); }
  BOOL IsRectEmpty() const { return ::IsRectEmpty(this); }
  operator LPRECT() { return this; }
  operator LPCRECT() const { return this; }
};

// What an ON_WM_CTLCOLOR thunk receives in lParam.
struct AFX_CTLCOLOR {
  HWND hWnd;
  HDC hDC;
  UINT nCtlType;
};

// ---- drawing objects ----

class CGdiObject : public CObject {
  DECLARE_DYNAMIC(CGdiObject)

 public:
  CGdiObject() = default;
  // Deletes the object it still holds.
  ~CGdiObject() override;
  HGDIOBJ m_hObject = nullptr;
  HGDIOBJ GetSafeHandle() const { return m_hObject; }
  BOOL Attach(HGDIOBJ object);
  HGDIOBJ Detach();
  BOOL DeleteObject();
  int GetObject(int size, LPVOID buffer) const { return ::GetObjectW(m_hObject, size, buffer); }
};

class CPen : public CGdiObject {
  DECLARE_DYNAMIC(CPen)

 public:
  CPen() = default;
  CPen(int style, int width, COLORREF color) { Attach(::CreatePen(style, width, color)); }
  operator HPEN() const { return static_cast<HPEN>(m_hObject); }
};

class CBrush : public CGdiObject {
  DECLARE_DYNAMIC(CBrush)

 public:
  CBrush() = default;
  explicit CBrush(COLORREF color) { CreateSolidBrush(color); }
  BOOL CreateSolidBrush(COLORREF color) { return Attach(::CreateSolidBrush(color)); }
  operator HBRUSH() const { return static_cast<HBRUSH>(m_hObject); }
  static CBrush* FromHandle(HBRUSH brush);
};

class CFont : public CGdiObject {
  DECLARE_DYNAMIC(CFont)

 public:
  BOOL CreateFontIndirect(const LOGFONTW* font) { return Attach(::CreateFontIndirectW(font)); }
  int GetLogFont(LOGFONTW* font) const { return GetObject(sizeof(LOGFONTW), font); }
  operator HFONT() const { return static_cast<HFONT>(m_hObject); }
  static CFont* FromHandle(HFONT font);
};

class CBitmap : public CGdiObject {
  DECLARE_DYNAMIC(CBitmap)

 public:
  BOOL CreateBitmap(int width, int height, UINT planes, UINT bitsPerPixel, const void* bits) {
    return Attach(::CreateBitmap(width, height, planes, bitsPerPixel, bits));
  }
  int GetBitmap(BITMAP* bitmap) const { return GetObject(sizeof(BITMAP), bitmap); }
  operator HBITMAP() const { return static_cast<HBITMAP>(m_hObject); }
};

class CRgn : public CGdiObject {
  DECLARE_DYNAMIC(CRgn)

 public:
  BOOL CreatePolygonRgn(const POINT* points, int count, int mode) {
    return Attach(::CreatePolygonRgn(points, count, mode));
  }
  operator HRGN() const { return static_cast<HRGN>(m_hObject); }
};

// A device context. A CDC made by FromHandle is temporary (freed once the
// context is gone); the others delete or release what they made.
class CDC : public CObject {
  DECLARE_DYNAMIC(CDC)

 public:
  CDC() = default;
  ~CDC() override;
  HDC m_hDC = nullptr;
  operator HDC() const { return m_hDC; }
  HDC GetSafeHdc() const { return m_hDC; }
  static CDC* FromHandle(HDC dc);
  BOOL Attach(HDC dc);
  HDC Detach();
  BOOL CreateCompatibleDC(CDC* dc);
  BOOL DeleteDC();

  int GetDeviceCaps(int index) const { return ::GetDeviceCaps(m_hDC, index); }
  int SaveDC() { return ::SaveDC(m_hDC); }
  BOOL RestoreDC(int saved) { return ::RestoreDC(m_hDC, saved); }
  CGdiObject* SelectStockObject(int index);
  HGDIOBJ SelectObject(HGDIOBJ object) { return ::SelectObject(m_hDC, object); }
  CFont* SelectObject(CFont* font);
  CBrush* SelectObject(CBrush* brush);
  CPen* SelectObject(CPen* pen);
  CBitmap* SelectObject(CBitmap* bitmap);
  COLORREF SetTextColor(COLORREF color) { return ::SetTextColor(m_hDC, color); }
  COLORREF GetTextColor() const { return ::GetTextColor(m_hDC); }
  COLORREF SetBkColor(COLORREF color) { return ::SetBkColor(m_hDC, color); }
  COLORREF GetBkColor() const { return ::GetBkColor(m_hDC); }
  int SetBkMode(int mode) { return ::SetBkMode(m_hDC, mode); }
  int GetBkMode() const { return ::GetBkMode(m_hDC); }
  DWORD SetLayout(DWORD layout) { return ::SetLayout(m_hDC, layout); }
  DWORD GetLayout() const { return ::GetLayout(m_hDC); }

  void FillRect(LPCRECT rect, CBrush* brush) { ::FillRect(m_hDC, rect, brush ? static_cast<HBRUSH>(*brush) : nullptr); }
  void FillSolidRect(LPCRECT rect, COLORREF color);
  void FillSolidRect(int x, int y, int cx, int cy, COLORREF color);
  void FrameRect(LPCRECT rect, CBrush* brush) { ::FrameRect(m_hDC, rect, brush ? static_cast<HBRUSH>(*brush) : nullptr); }
  // One-pixel bands: left and top in `topLeft`, right and bottom in `bottomRight`.
  void Draw3dRect(LPCRECT rect, COLORREF topLeft, COLORREF bottomRight);
  void DrawFocusRect(LPCRECT rect) { ::DrawFocusRect(m_hDC, rect); }
  BOOL DrawEdge(LPRECT rect, UINT edge, UINT flags) { return ::DrawEdge(m_hDC, rect, edge, flags); }
  BOOL Polygon(const POINT* points, int count) { return ::Polygon(m_hDC, points, count); }
  BOOL FillRgn(CRgn* region, CBrush* brush);
  BOOL BitBlt(int x, int y, int w, int h, CDC* source, int sx, int sy, DWORD rop) {
    return ::BitBlt(m_hDC, x, y, w, h, source ? source->m_hDC : nullptr, sx, sy, rop);
  }
  int DrawText(LPCWSTR text, int length, LPRECT rect, UINT format) {
    return ::DrawTextW(m_hDC, text, length, rect, format);
  }
  int DrawText(const CString& text, LPRECT rect, UINT format) {
    return ::DrawTextW(m_hDC, text, text.GetLength(), rect, format);
  }
  CSize GetTextExtent(LPCWSTR text, int length) const;
  CSize GetTextExtent(const CString& text) const { return GetTextExtent(text, text.GetLength()); }
  BOOL GetTextMetrics(TEXTMETRICW* metrics) const { return ::GetTextMetricsW(m_hDC, metrics); }

 private:
  bool m_temporary = false;
  friend class CClientDC;
};

class CClientDC : public CDC {
 public:
  explicit CClientDC(CWnd* wnd);
  ~CClientDC() override;

 protected:
  HWND m_hWnd;
};

class CWindowDC : public CDC {
 public:
  explicit CWindowDC(CWnd* wnd);
  ~CWindowDC() override;

 protected:
  HWND m_hWnd;
};

class CPaintDC : public CDC {
 public:
  explicit CPaintDC(CWnd* wnd);
  ~CPaintDC() override;
  PAINTSTRUCT m_ps{};

 protected:
  HWND m_hWnd;
};

// ---- windows ----

// A CWnd is bound to a window of the window core. Windows it creates (and
// windows it subclasses) send their messages through the message map; what
// no entry handles goes to the window's previous procedure. Objects for
// windows this module did not bind (FromHandle, GetDlgItem) are temporary:
// they are freed once their window is gone.
class CWnd : public CCmdTarget {
  DECLARE_DYNAMIC(CWnd)

 public:
  CWnd();
  // Destroys a window still bound to the object.
  ~CWnd() override;

  HWND m_hWnd = nullptr;
  operator HWND() const { return m_hWnd; }
  HWND GetSafeHwnd() const { return m_hWnd; }

  // The object bound to the window, else a temporary one; null for null.
  static CWnd* FromHandle(HWND hWnd);
  // The object bound to the window, or null.
  static CWnd* FromHandlePermanent(HWND hWnd);
  static CWnd* GetDesktopWindow();

  // Binds the object to a window without routing its messages; FALSE when
  // the object or the window is bound already.
  BOOL Attach(HWND hWndNew);
  HWND Detach();
  // Binds and routes the window's messages through this object.
  BOOL SubclassWindow(HWND hWnd);
  BOOL SubclassDlgItem(UINT nID, CWnd* pParent);
  HWND UnsubclassWindow();

  // Adds WS_CHILD (a view's or a control's creation).
  virtual BOOL Create(LPCWSTR lpszClassName, LPCWSTR lpszWindowName, DWORD dwStyle, const RECT& rect,
                      CWnd* pParentWnd, UINT nID, CCreateContext* pContext = nullptr);
  // Creates the window bound to this object from WM_NCCREATE on. A class
  // name of null is the plain window class.
  virtual BOOL CreateEx(DWORD dwExStyle, LPCWSTR lpszClassName, LPCWSTR lpszWindowName, DWORD dwStyle, int x, int y,
                        int nWidth, int nHeight, HWND hWndParent, HMENU nIDorHMenu, LPVOID lpParam = nullptr);
  BOOL CreateEx(DWORD dwExStyle, LPCWSTR lpszClassName, LPCWSTR lpszWindowName, DWORD dwStyle, const RECT& rect,
                CWnd* pParentWnd, UINT nID, LPVOID lpParam = nullptr);
  virtual BOOL DestroyWindow();

  virtual BOOL PreCreateWindow(CREATESTRUCTW& cs);
  virtual void PreSubclassWindow();
  // Offered every message of a modal loop (and of a modeless dialog's) for
  // this window or a window below it before it is handled; TRUE keeps it
  // from being handled further.
  virtual BOOL PreTranslateMessage(MSG* pMsg);
  virtual ULONG GetGestureStatus(CPoint ptTouch);

  CWnd* GetDlgItem(int nID) const;
  int GetDlgCtrlID() const;
  CWnd* GetParent() const;
  void SetWindowText(LPCWSTR lpszString);
  int GetWindowText(LPWSTR lpszStringBuf, int nMaxCount) const;
  int GetWindowTextLength() const;
  BOOL EnableWindow(BOOL bEnable = TRUE);
  BOOL IsWindowEnabled() const;
  BOOL ShowWindow(int nCmdShow);
  BOOL IsWindowVisible() const;
  DWORD GetStyle() const;
  DWORD GetExStyle() const;
  BOOL ModifyStyle(DWORD dwRemove, DWORD dwAdd, UINT nFlags = 0);
  BOOL ModifyStyleEx(DWORD dwRemove, DWORD dwAdd, UINT nFlags = 0);
  BOOL SetWindowPos(const CWnd* pWndInsertAfter, int x, int y, int cx, int cy, UINT nFlags);
  void GetWindowRect(LPRECT lpRect) const;
  LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const;
  BOOL PostMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const;
  UINT_PTR SetTimer(UINT_PTR nIDEvent, UINT nElapse, TIMERPROC lpfnTimer = nullptr);
  BOOL KillTimer(UINT_PTR nIDEvent);
  // Runs DoDataExchange: controls to members when saving, else members to
  // controls. FALSE when a control it names is missing.
  BOOL UpdateData(BOOL bSaveAndValidate = TRUE);

  // Drawing and the mouse.
  CDC* GetDC();
  CDC* GetWindowDC();
  int ReleaseDC(CDC* dc);
  void Invalidate(BOOL bErase = TRUE);
  void InvalidateRect(LPCRECT rect, BOOL bErase = TRUE);
  void UpdateWindow();
  BOOL RedrawWindow(LPCRECT update = nullptr, CRgn* region = nullptr,
                    UINT flags = RDW_INVALIDATE | RDW_UPDATENOW | RDW_ERASE);
  void GetClientRect(LPRECT lpRect) const;
  void ClientToScreen(LPPOINT point) const;
  void ClientToScreen(LPRECT rect) const;
  void ScreenToClient(LPPOINT point) const;
  void ScreenToClient(LPRECT rect) const;
  void MoveWindow(int x, int y, int width, int height, BOOL repaint = TRUE);
  void MoveWindow(LPCRECT rect, BOOL repaint = TRUE);
  void SetFont(CFont* font, BOOL redraw = TRUE);
  CFont* GetFont() const;
  CWnd* SetCapture();
  CWnd* SetFocus();
  CWnd* GetTopLevelParent() const;
  void GetWindowText(CString& text) const;
  HICON SetIcon(HICON icon, BOOL big);
  LONG_PTR GetWindowLongPtr(int index) const { return ::GetWindowLongPtrW(m_hWnd, index); }

  // Tooltips of the window's parts: with them enabled, each mouse move over
  // the window asks OnToolHitTest which tool the point is in; a new tool
  // goes to the thread's tooltip control, which asks the tool's window for
  // a callback text (TTN_GETDISPINFOW).
  BOOL EnableToolTips(BOOL bEnable = TRUE);
  virtual INT_PTR OnToolHitTest(CPoint point, TOOLINFOW* pTI) const;

  // A message the window sent its parent about itself (WM_COMMAND,
  // WM_NOTIFY, WM_DRAWITEM, WM_CTLCOLOR*), offered to the window's own
  // object first: its map's reflected entries. TRUE when it handled it.
  virtual BOOL OnChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult);

  // SetWindowPos's z-order arguments.
  static const CWnd wndTop;
  static const CWnd wndBottom;
  static const CWnd wndTopMost;
  static const CWnd wndNoTopMost;

  // Routes a message to the object (the message map, else DefWindowProc).
  virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);

 protected:
  virtual BOOL OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult);
  virtual BOOL OnCommand(WPARAM wParam, LPARAM lParam);
  // WM_NOTIFY: the notifying control's reflected entries, then the map's
  // ON_NOTIFY entries; FALSE when none handled it.
  virtual BOOL OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* pResult);
  // The window's previous procedure (or DefWindowProcW).
  virtual LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam);
  // DefWindowProc for the message being handled.
  LRESULT Default();
  // After the window's last message (WM_NCDESTROY), once the object is
  // unbound. Views delete themselves here.
  virtual void PostNcDestroy();
  virtual void DoDataExchange(CDataExchange* pDX);

  afx_msg int OnCreate(LPCREATESTRUCTW lpCreateStruct);
  afx_msg void OnDestroy();
  afx_msg void OnTimer(UINT_PTR nIDEvent);
  afx_msg void OnPaint();
  afx_msg void OnSize(UINT nType, int cx, int cy);
  afx_msg void OnChar(UINT nChar, UINT nRepCnt, UINT nFlags);
  afx_msg void OnMouseMove(UINT nFlags, CPoint point);
  afx_msg void OnLButtonDown(UINT nFlags, CPoint point);
  afx_msg void OnLButtonUp(UINT nFlags, CPoint point);
  afx_msg void OnLButtonDblClk(UINT nFlags, CPoint point);
  afx_msg void OnKeyDown(UINT nChar, UINT nRepCnt, UINT nFlags);
  afx_msg void OnKeyUp(UINT nChar, UINT nRepCnt, UINT nFlags);
  afx_msg void OnRButtonDown(UINT nFlags, CPoint point);
  afx_msg void OnRButtonUp(UINT nFlags, CPoint point);
  afx_msg void OnMouseHover(UINT nFlags, CPoint point);
  afx_msg void OnMouseLeave();
  afx_msg LRESULT OnNcHitTest(CPoint point);
  afx_msg BOOL OnSetCursor(CWnd* pWnd, UINT nHitTest, UINT message);
  afx_msg BOOL OnMouseWheel(UINT nFlags, short zDelta, CPoint point);
  afx_msg HBRUSH OnCtlColor(CDC* pDC, CWnd* pWnd, UINT nCtlColor);
  // The reflected entries of this object's map for a message about itself.
  BOOL ReflectChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult);
  // Runs the window's tooltip filter for a message of a modal loop.
  void FilterToolTipMessage(MSG* pMsg);

  WNDPROC m_pfnSuper = nullptr;

 private:
  explicit CWnd(HWND special);  // the z-order constants
  friend LRESULT AfxWndProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam);
  friend LRESULT AfxCbtFilterHook(int code, WPARAM wParam, LPARAM lParam);
  friend class CDialog;

  bool m_bToolTips = false;       // EnableToolTips
  INT_PTR m_lastToolHit = -1;     // the tool the pointer was last in
  friend bool QmfcFilterToolTips(MSG* msg);
  bool m_bConstant = false;       // a z-order constant, never bound
  bool m_bTemporary = false;      // made by FromHandle for a window bound elsewhere
  bool m_bHoldsMsgFilter = false;  // a modeless dialog's share of the thread's message filter
};

// A window class of the given look (registered once per look), whose name
// stays valid for the module's life.
LPCWSTR AfxRegisterWndClass(UINT classStyle, HCURSOR cursor = nullptr, HBRUSH background = nullptr,
                            HICON icon = nullptr);

// The procedure of every window bound through this module's CWnd objects.
LRESULT AfxWndProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam);

// A view: a child window used as a message target. Heap objects only: it
// deletes itself after its window is destroyed.
class CView : public CWnd {
  DECLARE_DYNAMIC(CView)

 public:
  ~CView() override = default;
  BOOL Create(LPCWSTR lpszClassName, LPCWSTR lpszWindowName, DWORD dwStyle, const RECT& rect, CWnd* pParentWnd,
              UINT nID, CCreateContext* pContext = nullptr) override;

 protected:
  CView() = default;
  virtual void OnDraw(CDC* pDC) = 0;
  BOOL PreCreateWindow(CREATESTRUCTW& cs) override;
  void PostNcDestroy() override;
};

// ---- dialogs ----

class CDialog : public CWnd {
  DECLARE_DYNAMIC(CDialog)

 public:
  CDialog() = default;
  explicit CDialog(UINT nIDTemplate, CWnd* pParentWnd = nullptr);
  ~CDialog() override;

  // Runs the dialog on template m_nIDTemplate of the current module state's
  // resources, owned by the parent; the result of EndDialog, or -1 when the
  // dialog cannot be made.
  virtual INT_PTR DoModal();
  // A modeless dialog (a page) on the template, as a child of or owned by
  // the parent. While it exists, its PreTranslateMessage sees the messages
  // of modal loops on this thread.
  virtual BOOL Create(UINT nIDTemplate, CWnd* pParentWnd = nullptr);
  // UpdateData(FALSE); TRUE.
  virtual BOOL OnInitDialog();
  void EndDialog(int nResult);

  UINT m_nIDTemplate = 0;
  CWnd* m_pParentWnd = nullptr;

 protected:
  // UpdateData(TRUE), then EndDialog(IDOK) when that succeeded.
  virtual void OnOK();
  // EndDialog(IDCANCEL).
  virtual void OnCancel();
  LRESULT HandleInitDialog(WPARAM wParam, LPARAM lParam);

  DECLARE_MESSAGE_MAP()
};

// ---- controls ----

// Owner-drawn buttons and statics draw in DrawItem, called from the
// parent's WM_DRAWITEM (reflected).
class CButton : public CWnd {
  DECLARE_DYNAMIC(CButton)

 public:
  BOOL Create(LPCWSTR lpszCaption, DWORD dwStyle, const RECT& rect, CWnd* pParentWnd, UINT nID);
  int GetCheck() const;
  void SetCheck(int nCheck);
  UINT GetState() const { return static_cast<UINT>(SendMessage(BM_GETSTATE)); }
  void SetState(BOOL bHighlight) { SendMessage(BM_SETSTATE, static_cast<WPARAM>(bHighlight)); }
  virtual void DrawItem(LPDRAWITEMSTRUCT lpDrawItemStruct);
  BOOL OnChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult) override;
};

class CComboBox : public CWnd {
  DECLARE_DYNAMIC(CComboBox)

 public:
  BOOL Create(DWORD dwStyle, const RECT& rect, CWnd* pParentWnd, UINT nID);
  int AddString(LPCWSTR lpszString);
  int InsertString(int nIndex, LPCWSTR lpszString);
  int DeleteString(UINT nIndex);
  void ResetContent();
  int GetCount() const;
  int GetCurSel() const;
  int SetCurSel(int nSelect);
  DWORD_PTR GetItemData(int nIndex) const;
  int SetItemData(int nIndex, DWORD_PTR dwItemData);
  int FindStringExact(int nIndexStart, LPCWSTR lpszFind) const;
  int GetLBTextLen(int nIndex) const;
  // The buffer holds GetLBTextLen + 1 characters.
  int GetLBText(int nIndex, LPWSTR lpszText) const;
  void GetLBText(int nIndex, CString& text) const;
  int SetDroppedWidth(UINT width) { return static_cast<int>(SendMessage(CB_SETDROPPEDWIDTH, width)); }
  int GetDroppedWidth() const { return static_cast<int>(SendMessage(CB_GETDROPPEDWIDTH)); }
  BOOL GetDroppedState() const { return static_cast<BOOL>(SendMessage(CB_GETDROPPEDSTATE)); }
  void ShowDropDown(BOOL bShow = TRUE) { SendMessage(CB_SHOWDROPDOWN, static_cast<WPARAM>(bShow)); }
  BOOL GetComboBoxInfo(COMBOBOXINFO* info) const { return ::GetComboBoxInfo(m_hWnd, info); }
};

class CStatic : public CWnd {
  DECLARE_DYNAMIC(CStatic)

 public:
  BOOL Create(LPCWSTR lpszText, DWORD dwStyle, const RECT& rect, CWnd* pParentWnd, UINT nID);
  HICON SetIcon(HICON hIcon);
  HICON GetIcon() const;
  virtual void DrawItem(LPDRAWITEMSTRUCT lpDrawItemStruct);
  BOOL OnChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult) override;
};

class CEdit : public CWnd {
  DECLARE_DYNAMIC(CEdit)

 public:
  BOOL Create(DWORD dwStyle, const RECT& rect, CWnd* pParentWnd, UINT nID);
  void GetSel(int& start, int& end) const;
  void SetSel(int start, int end) { SendMessage(EM_SETSEL, static_cast<WPARAM>(start), end); }
  void SetLimitText(UINT limit) { SendMessage(EM_LIMITTEXT, limit); }
};

class CListBox : public CWnd {
  DECLARE_DYNAMIC(CListBox)

 public:
  BOOL Create(DWORD dwStyle, const RECT& rect, CWnd* pParentWnd, UINT nID);
  int AddString(LPCWSTR text) { return static_cast<int>(SendMessage(LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text))); }
  int DeleteString(UINT index) { return static_cast<int>(SendMessage(LB_DELETESTRING, index)); }
  int GetCount() const { return static_cast<int>(SendMessage(LB_GETCOUNT)); }
  int GetCurSel() const { return static_cast<int>(SendMessage(LB_GETCURSEL)); }
  int SetCurSel(int index) { return static_cast<int>(SendMessage(LB_SETCURSEL, static_cast<WPARAM>(index))); }
  void GetText(int index, CString& text) const;
  int GetTextLen(int index) const { return static_cast<int>(SendMessage(LB_GETTEXTLEN, static_cast<WPARAM>(index))); }
  DWORD_PTR GetItemData(int index) const {
    return static_cast<DWORD_PTR>(SendMessage(LB_GETITEMDATA, static_cast<WPARAM>(index)));
  }
  int SetItemData(int index, DWORD_PTR data) {
    return static_cast<int>(SendMessage(LB_SETITEMDATA, static_cast<WPARAM>(index), static_cast<LPARAM>(data)));
  }
  int GetItemRect(int index, LPRECT rect) const {
    return static_cast<int>(SendMessage(LB_GETITEMRECT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(rect)));
  }
  // The nearest item; `outside` is set when the point lies outside every item.
  UINT ItemFromPoint(CPoint point, BOOL& outside) const;
  int GetItemHeight(int) const { return static_cast<int>(SendMessage(LB_GETITEMHEIGHT)); }
  virtual void DrawItem(LPDRAWITEMSTRUCT lpDrawItemStruct);
  BOOL OnChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult) override;
};

class CToolTipCtrl : public CWnd {
  DECLARE_DYNAMIC(CToolTipCtrl)

 public:
  // A tooltip popup owned by the parent.
  BOOL Create(CWnd* pParentWnd, DWORD dwStyle = 0);
  // A tool for the window itself (nIDTool 0: the tool is the window), with
  // a text or a string of the current module state's resources.
  BOOL AddTool(CWnd* pWnd, LPCWSTR lpszText, LPCRECT lpRectTool = nullptr, UINT_PTR nIDTool = 0);
  BOOL AddTool(CWnd* pWnd, UINT nIDText, LPCRECT lpRectTool = nullptr, UINT_PTR nIDTool = 0);
  void DelTool(CWnd* pWnd, UINT_PTR nIDTool = 0);
  int GetToolCount() const;
  int SetMaxTipWidth(int iWidth);
  int GetMaxTipWidth() const;
  // TTDT_AUTOMATIC: all three delays from one.
  void SetDelayTime(UINT nDelay);
  void SetDelayTime(DWORD dwDuration, int iTime);
  int GetDelayTime(DWORD dwDuration) const;
  void Activate(BOOL bActivate);
  void RelayEvent(LPMSG lpMsg);
};

// ---- dialog data exchange ----

class CDataExchange {
 public:
  CDataExchange(CWnd* pDlgWnd, BOOL bSaveAndValidate) : m_bSaveAndValidate(bSaveAndValidate), m_pDlgWnd(pDlgWnd) {}
  // The dialog's control `nIDC`; null (and the exchange failed) when missing.
  HWND PrepareCtrl(int nIDC);

  BOOL m_bSaveAndValidate;
  CWnd* m_pDlgWnd;
  BOOL m_bFailed = FALSE;
};

void DDX_Check(CDataExchange* pDX, int nIDC, int& value);
void DDX_CBIndex(CDataExchange* pDX, int nIDC, int& index);
// Binds `rControl` to the dialog's control (subclassing it) once.
void DDX_Control(CDataExchange* pDX, int nIDC, CWnd& rControl);

// ---- threads and the application ----

typedef UINT (*AFX_THREADPROC)(LPVOID pParam);

#ifndef THREAD_PRIORITY_NORMAL
#define THREAD_PRIORITY_NORMAL 0
#endif

// A worker thread. As in MFC, the object deletes itself (closing m_hThread)
// when its procedure returns while m_bAutoDelete is TRUE, the default: the
// creator must not touch it after it may have ended. An owner that waits on
// m_hThread and deletes the object itself starts it suspended, clears
// m_bAutoDelete and then resumes it. The thread starts with the module state
// that was current where it was created.
class CWinThread : public CCmdTarget {
  DECLARE_DYNAMIC(CWinThread)

 public:
  CWinThread() = default;
  CWinThread(AFX_THREADPROC pfnThreadProc, LPVOID pParam)
      : m_pfnThreadProc(pfnThreadProc), m_pThreadParams(pParam) {}
  ~CWinThread() override;

  // Starts m_pfnThreadProc (suspended with CREATE_SUSPENDED). FALSE without
  // a procedure or when it runs already.
  BOOL CreateThread(DWORD dwCreateFlags = 0, UINT nStackSize = 0, SECURITY_ATTRIBUTES* lpSecurityAttrs = nullptr);
  DWORD ResumeThread();
  operator HANDLE() const { return m_hThread; }

  virtual BOOL InitInstance();
  virtual int ExitInstance();
  // Runs when the procedure has returned: deletes the object when
  // m_bAutoDelete is set.
  virtual void Delete();

  HANDLE m_hThread = nullptr;
  DWORD m_nThreadID = 0;
  BOOL m_bAutoDelete = TRUE;
  CWnd* m_pMainWnd = nullptr;
  AFX_THREADPROC m_pfnThreadProc = nullptr;
  LPVOID m_pThreadParams = nullptr;
};

// A new CWinThread running `pfnThreadProc(pParam)`; suspended with
// CREATE_SUSPENDED. The priority is not modelled. Null when it cannot start.
// Unless m_bAutoDelete is cleared before it ends, the object goes with the
// thread.
CWinThread* AfxBeginThread(AFX_THREADPROC pfnThreadProc, LPVOID pParam, int nPriority = THREAD_PRIORITY_NORMAL,
                           UINT nStackSize = 0, DWORD dwCreateFlags = 0,
                           SECURITY_ATTRIBUTES* lpSecurityAttrs = nullptr);

// The module's one application object, constructed with the module's static
// objects. When the module is loaded (LoadLibraryW; for the program,
// qw::RunProgramModuleEntries) InitInstance runs with the module's state
// selected, and its FALSE fails the load; ExitInstance runs when the module
// is unloaded.
class CWinApp : public CWinThread {
  DECLARE_DYNAMIC(CWinApp)

 public:
  explicit CWinApp(LPCWSTR lpszAppName = nullptr);
  ~CWinApp() override;
  BOOL InitInstance() override;
  int ExitInstance() override;

  LPCWSTR m_pszAppName = nullptr;
  HINSTANCE m_hInstance = nullptr;
};

// The application object of the current module state; null when none.
CWinApp* AfxGetApp();
// The rich-edit control needs no library here: TRUE.
BOOL AfxInitRichEdit2();

// Drawing objects and device contexts over the window core's GDI.

#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "mfc/afxwin.h"

IMPLEMENT_DYNAMIC(CGdiObject, CObject)
IMPLEMENT_DYNAMIC(CPen, CGdiObject)
IMPLEMENT_DYNAMIC(CBrush, CGdiObject)
IMPLEMENT_DYNAMIC(CFont, CGdiObject)
IMPLEMENT_DYNAMIC(CBitmap, CGdiObject)
IMPLEMENT_DYNAMIC(CRgn, CGdiObject)
IMPLEMENT_DYNAMIC(CDC, CObject)

namespace {

// Temporary wrappers (FromHandle) of objects owned elsewhere: they never
// delete what they wrap, and live until the module goes.
template <class T, class H>
T* Temporary(H handle) {
  static std::mutex mu;
  // A plug-in module links this library: its wrappers go with the module
  // when it is unloaded, not leaked past it.
  static std::unordered_map<H, std::unique_ptr<T>> table;
  auto* objects = &table;
  if (!handle) return nullptr;
  std::lock_guard<std::mutex> lock(mu);
  // Handles are never reused: wrappers of objects that are gone can go.
  if (objects->size() > 64) {
    for (auto it = objects->begin(); it != objects->end();) {
      if (it->first != handle && ::GetObjectType(it->first) == 0)
        it = objects->erase(it);
      else
        ++it;
    }
  }
  std::unique_ptr<T>& slot = (*objects)[handle];
  if (!slot) {
    slot = std::make_unique<T>();
    slot->TemporaryOf(handle);
  }
  return slot.get();
}

}  // namespace

// ---- objects

CGdiObject::~CGdiObject() { DeleteObject(); }

BOOL CGdiObject::Attach(HGDIOBJ object) {
  if (!object || m_hObject) return FALSE;
  m_hObject = object;
  return TRUE;
}

HGDIOBJ CGdiObject::Detach() {
  HGDIOBJ object = m_hObject;
  m_hObject = nullptr;
  return object;
}

BOOL CGdiObject::DeleteObject() {
  if (!m_hObject) return FALSE;
  return ::DeleteObject(Detach());
}

namespace {

// Wrappers that do not own their handle.
class TemporaryBrush : public CBrush {
 public:
  ~TemporaryBrush() override { Detach(); }
  void TemporaryOf(HBRUSH brush) { Attach(brush); }
};
class TemporaryFont : public CFont {
 public:
  ~TemporaryFont() override { Detach(); }
  void TemporaryOf(HFONT font) { Attach(font); }
};
class TemporaryGdiObject : public CGdiObject {
 public:
  ~TemporaryGdiObject() override { Detach(); }
  void TemporaryOf(HGDIOBJ object) { Attach(object); }
};
class TemporaryDC : public CDC {
 public:
  ~TemporaryDC() override { Detach(); }
  void TemporaryOf(HDC dc) { Attach(dc); }
};

}  // namespace

CBrush* CBrush::FromHandle(HBRUSH brush) { return Temporary<TemporaryBrush>(brush); }
CFont* CFont::FromHandle(HFONT font) { return Temporary<TemporaryFont>(font); }

// ---- device contexts

CDC::~CDC() {
  if (m_hDC && !m_temporary) ::DeleteDC(m_hDC);
}

CDC* CDC::FromHandle(HDC dc) {
  // Contexts come and go quickly: the wrapper is rebound each time.
  CDC* wrapper = Temporary<TemporaryDC>(dc);
  if (wrapper) wrapper->m_temporary = true;
  return wrapper;
}

BOOL CDC::Attach(HDC dc) {
  if (!dc || m_hDC) return FALSE;
  m_hDC = dc;
  return TRUE;
}

HDC CDC::Detach() {
  HDC dc = m_hDC;
  m_hDC = nullptr;
  return dc;
}

BOOL CDC::CreateCompatibleDC(CDC* dc) { return Attach(::CreateCompatibleDC(dc ? dc->m_hDC : nullptr)); }

BOOL CDC::DeleteDC() {
  if (!m_hDC) return FALSE;
  return ::DeleteDC(Detach());
}

CGdiObject* CDC::SelectStockObject(int index) {
  return Temporary<TemporaryGdiObject>(::SelectObject(m_hDC, ::GetStockObject(index)));
}

CFont* CDC::SelectObject(CFont* font) {
  if (!font) return nullptr;
  return CFont::FromHandle(static_cast<HFONT>(::SelectObject(m_hDC, font->m_hObject)));
}

CBrush* CDC::SelectObject(CBrush* brush) {
  if (!brush) return nullptr;
  return CBrush::FromHandle(static_cast<HBRUSH>(::SelectObject(m_hDC, brush->m_hObject)));
}

CPen* CDC::SelectObject(CPen* pen) {
  if (!pen) return nullptr;
  ::SelectObject(m_hDC, pen->m_hObject);
  return nullptr;  // the previous pen is not wrapped: nothing here puts one back through it
}

CBitmap* CDC::SelectObject(CBitmap* bitmap) {
  if (!bitmap) return nullptr;
  ::SelectObject(m_hDC, bitmap->m_hObject);
  return nullptr;
}

void CDC::FillSolidRect(LPCRECT rect, COLORREF color) {
  HBRUSH brush = ::CreateSolidBrush(color);
  ::FillRect(m_hDC, rect, brush);
  ::DeleteObject(brush);
}

void CDC::FillSolidRect(int x, int y, int cx, int cy, COLORREF color) {
  // A negative extent reaches back from the corner (Draw3dRect's right and bottom bands).
  const RECT r{std::min(x, x + cx), std::min(y, y + cy), std::max(x, x + cx), std::max(y, y + cy)};
  FillSolidRect(&r, color);
}

void CDC::Draw3dRect(LPCRECT rect, COLORREF topLeft, COLORREF bottomRight) {
  const int x = rect->left, y = rect->top, cx = rect->right - rect->left, cy = rect->bottom - rect->top;
  FillSolidRect(x, y, cx - 1, 1, topLeft);
  FillSolidRect(x, y, 1, cy - 1, topLeft);
  FillSolidRect(x + cx, y, -1, cy, bottomRight);
  FillSolidRect(x, y + cy, cx, -1, bottomRight);
}

BOOL CDC::FillRgn(CRgn* region, CBrush* brush) {
  return region && brush ? ::FillRgn(m_hDC, *region, *brush) : FALSE;
}

CSize CDC::GetTextExtent(LPCWSTR text, int length) const {
  SIZE size{0, 0};
  ::GetTextExtentPoint32W(m_hDC, text, length, &size);
  return CSize(size);
}

CClientDC::CClientDC(CWnd* wnd) : m_hWnd(wnd ? wnd->m_hWnd : nullptr) { Attach(::GetDC(m_hWnd)); }
CClientDC::~CClientDC() { ::ReleaseDC(m_hWnd, Detach()); }

CWindowDC::CWindowDC(CWnd* wnd) : m_hWnd(wnd ? wnd->m_hWnd : nullptr) { Attach(::GetWindowDC(m_hWnd)); }
CWindowDC::~CWindowDC() { ::ReleaseDC(m_hWnd, Detach()); }

CPaintDC::CPaintDC(CWnd* wnd) : m_hWnd(wnd ? wnd->m_hWnd : nullptr) { Attach(::BeginPaint(m_hWnd, &m_ps)); }
CPaintDC::~CPaintDC() {
  Detach();
  ::EndPaint(m_hWnd, &m_ps);
}

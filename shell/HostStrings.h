// Host strings, resource strings and message boxes.
#pragma once

#include <string>

#include "host/host_types.h"

// Owns one host wide-string handle; releases it when destroyed.
class CHostWideString {
 public:
  CHostWideString();
  // length in characters, -1 meaning up to the terminating zero.
  CHostWideString(const WCHAR* text, int32_t length);
  ~CHostWideString();
  CHostWideString(const CHostWideString&) = delete;
  CHostWideString& operator=(const CHostWideString&) = delete;

  WStr Get() const { return m_handle; }
  operator WStr() const { return m_handle; }
  const WCHAR* Text() const;

 private:
  WStr m_handle;
};

// Owns one host byte-string handle; releases it when destroyed.
class CHostByteString {
 public:
  CHostByteString();
  // length -1 meaning up to the terminating zero.
  CHostByteString(const char* text, int32_t length);
  CHostByteString(const uint8_t* data, uint32_t count);
  ~CHostByteString();
  CHostByteString(const CHostByteString&) = delete;
  CHostByteString& operator=(const CHostByteString&) = delete;

  BStr Get() const { return m_handle; }
  operator BStr() const { return m_handle; }

 private:
  BStr m_handle;
};

// The translator Init made for the plug-in module; string loading and the
// message boxes do nothing without it.
extern HostTranslator g_resourceProvider;

BOOL LoadResString(UINT id, WStr text);
// The string-table text, empty when it is missing.
std::u16string LoadResText(UINT id);
// The button pressed; 2 when nothing was shown. With `ownerCaption` the
// owner window's text is the caption, and an owner without text shows nothing.
int32_t ShowPluginMessageBoxById(UINT id, UINT flags, HWND owner, BOOL ownerCaption);
// A null caption means the host's title.
int32_t ShowPluginMessageBox(const WCHAR* text, const WCHAR* caption, UINT flags, HWND owner);
void GetAppTitle(WStr text);
// Asks before the security of an already protected document changes; the
// user can tick the box to stop being asked.
BOOL ConfirmChangeSecurity();
HWND GetDialogParentWindow();

// The binary interface between the host and its plug-in modules: the
// exported entry, the handshake and setup records, the core function table
// and the layout of callback tables. Both sides include this file.
#pragma once

#include <cstdint>

#include "host/host_types.h"

// Interface version the host offers and the plug-in accepts.
inline constexpr int32_t kHostInterfaceVersion = 0x10000;

struct HostHandshake;
struct HostSetup;

typedef int32_t (*PluginHandshakeProc)(int32_t version, HostHandshake* handshake);
typedef int32_t (*PluginSetupProc)(int32_t version, HostSetup* setup);
// The token callback: the host proves the plug-in's origin by having it
// transform a buffer with the host's stream cipher under the agreed key.
typedef int32_t (*PluginTokenProc)(const uint8_t* source, uint8_t* destination, uint32_t count);
typedef int32_t (*PluginEntryProc)();

// Exported by every plug-in module under this name.
typedef int32_t (*PlugInMainProc)(int32_t* version, PluginHandshakeProc* entry);
inline constexpr const char* kPlugInMainName = "PlugInMain";
inline constexpr const char* kSdkVersionName = "QueltGetPluginSDKVersion";
typedef const char* (*GetPluginSdkVersionProc)();

// Handed to the handshake entry. Two leading fields the plug-in does not
// read, then five entries each taking the record itself first.
struct HostHandshake {
  void* hostData;
  uintptr_t reserved;
  void (*RegisterSetup)(HostHandshake* self, PluginSetupProc setup);
  Hft (*GetCoreHft)(HostHandshake* self);
  int32_t (*GetPluginId)(HostHandshake* self);
  void (*DeclareVersion)(HostHandshake* self, uint32_t value);
  void (*RegisterTokenCallback)(HostHandshake* self, PluginTokenProc callback);
};
static_assert(sizeof(HostHandshake) == 7 * sizeof(void*));

// Handed to the setup entry. Three leading fields the plug-in does not read,
// then six entries each taking the record itself first.
struct HostSetup {
  void* hostData;
  uintptr_t reserved1;
  uintptr_t reserved2;
  void (*SetNames)(HostSetup* self, const char* internalName, const WCHAR* displayName);
  void (*RegisterExportHfts)(HostSetup* self, PluginEntryProc entry);
  void (*RegisterImportHfts)(HostSetup* self, PluginEntryProc entry);
  void (*RegisterInit)(HostSetup* self, PluginEntryProc entry);
  // The host copies the table during the call.
  void (*RegisterLifecycleCallbacks)(HostSetup* self, const void* table);
  void (*RegisterUnload)(HostSetup* self, PluginEntryProc entry);
};
static_assert(sizeof(HostSetup) == 9 * sizeof(void*));

// The core function table: slot 1 resolves (category, selector, plug-in id)
// to an entry point, or null when the host has no such entry.
typedef void* (*HostResolveProc)(int32_t category, int32_t selector, int32_t pluginId);
inline constexpr int kCoreHftResolveSlot = 1;

// Every callback table begins with its size in bytes (32-bit, then 4 zero
// bytes) in field 0; the fields after it are pointer-sized.
struct HostCallbackTableHeader {
  uint32_t size;
  uint32_t reserved;
};
static_assert(sizeof(HostCallbackTableHeader) == sizeof(void*));

// The default key text of the token callback; both sides read the setting
// HKLM "SOFTWARE\Quelt\PluginHost" value "TokenKey" first.
inline constexpr const char* kDefaultTokenKey = "Quelt-Plugin-Token-2026";
inline constexpr const WCHAR* kTokenKeyRegistryPath = u"SOFTWARE\\Quelt\\PluginHost";
inline constexpr const WCHAR* kTokenKeyValueName = u"TokenKey";

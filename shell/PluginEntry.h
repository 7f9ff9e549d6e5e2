// The plug-in's entry points, for the host's loader and for tests that bond
// the plug-in in-process.
#pragma once

#include <string>

#include "host/plugin_abi.h"
#include "shell/CallbackTables.h"

extern "C" int32_t PlugInMain(int32_t* version, PluginHandshakeProc* entry);
extern "C" const char* QueltGetPluginSDKVersion();

int32_t PluginHandshake(int32_t version, HostHandshake* handshake);
int32_t PluginTokenCallback(const uint8_t* source, uint8_t* destination, uint32_t count);
// The token key: the shared setting, else the built-in default.
std::string PluginTokenKey();
void BuildAppLifecycleCallbacks(AppLifecycleCallbacks* table);

// Init and Unload; Init returns 1 when the plug-in is ready, and a failed
// Init leaves nothing running.
int32_t PluginInit();
int32_t PluginUnload();
// Lifecycle slots 2 and 4, 5, 8.
void OnAppStopWorkers();
void OnFrameCreated(void* frame);
void OnFrameDestroyed(void* frame);

// The one procedure of the plug-in's three thread-less timers.
#pragma once

#include "win32/window.h"

// Tells the timers apart by the id the system assigned at their start; an id
// that is none of them is ignored.
void PluginTimerProc(HWND window, UINT message, UINT_PTR id, DWORD time);

// The host's user-interface models (ribbons of its frame windows, tool bars,
// message bars, usage events, progress windows) and how the rest of the
// host tells them of its own life: the main window, a plug-in's unload, a
// document's close and the host's shutdown.
#pragma once

#include <cstdint>

#include "host/host.h"

namespace qhost::ui {

// Frames: the main window is the first one.
void StartFrames(HWND mainWindow);
// Runs the free procedures of the client data the plug-in set, takes away
// the items it added and its procedures.
void ReleasePluginRibbon(int32_t pluginId);
// Frees every ribbon (remaining client data is freed through its procedure).
void ShutdownFrames();

// Message bars go with their document.
void ForgetDocumentBars(HostDocument document);
void ShutdownBars();

}  // namespace qhost::ui

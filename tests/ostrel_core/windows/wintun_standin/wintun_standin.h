#pragma once

// The stand-in wintun.dll's exports beyond Wintun's own: what it tells a test about the
// core's use of it (WintunStandinGetState), and WintunStandinCutWire, which ends every
// open adapter's wire as a removed adapter would.
#include <windows.h>

struct WintunStandinState {
    LONG adaptersCreated;  // every WintunCreateAdapter that succeeded
    LONG adaptersOpen;     // created and not yet closed
    LONG sessionsOpen;     // started and not yet ended
    DWORD lastCapacity;    // the ring capacity of the last session
    WCHAR lastName[128];
    WCHAR lastTunnelType[128];
};

using WintunStandinGetStateFunction = void(WINAPI *)(WintunStandinState *state);
using WintunStandinCutWireFunction = void(WINAPI *)();

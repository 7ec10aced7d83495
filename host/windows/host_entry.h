#pragma once

#include "engine_embedding.h"

#include "common/platform_services.h"

#include <memory>

namespace nimbra::host::win {

inline constexpr wchar_t kWindowTitle[] = L"Nimbra VPN";
inline constexpr int kWindowX = 10;
inline constexpr int kWindowY = 10;
inline constexpr int kWindowWidth = 932;
inline constexpr int kWindowHeight = 685;

// The host program's entry once the engine is chosen: console, COM, the project, the
// hidden main window and the message loop. Writes to the process's native log, whose
// path the caller sets. Returns the exit code: 0 after the message loop, 1 when the
// window cannot be created.
int runHost(EngineEmbedding &engine, std::shared_ptr<PlatformServices> services);

}  // namespace nimbra::host::win

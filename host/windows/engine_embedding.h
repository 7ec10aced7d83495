#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbra::host::win {

// The application's project: the "data" folder beside the executable and the process's
// command-line arguments without the program name, as UTF-8.
struct EngineProject {
    std::wstring dataFolder;
    std::vector<std::string> arguments;
};

// "data" beside this process's executable and its arguments.
EngineProject engineProjectForProcess();

// Named channels of bytes between the host and the application.
class EngineMessenger {
public:
    // Delivers the reply to one message; called exactly once per message.
    using Reply = std::function<void(const std::vector<std::uint8_t> &reply)>;
    using MessageHandler = std::function<void(const std::uint8_t *data, std::size_t size, const Reply &reply)>;

    virtual ~EngineMessenger() = default;
    virtual void setMessageHandler(const std::string &channel, MessageHandler handler) = 0;
};

// One view of the UI engine inside a host window, with the engine that draws it. The
// host reaches the engine only through this; the engine's side implements it.
class EngineViewController {
public:
    virtual ~EngineViewController() = default;

    // False when the engine could not be started.
    virtual bool hasEngine() const = 0;
    // The view's window (to become the host window's child), or null when there is none.
    virtual HWND viewWindow() const = 0;
    // The messenger of the named plug-in's registrar. Asking for a registrar by name
    // registers the engine's own plug-in of that name, if it has one.
    virtual EngineMessenger &registrarForPlugin(std::string_view name) = 0;
    // A one-time callback after the next rendered frame.
    virtual void setNextFrameCallback(std::function<void()> callback) = 0;
    virtual void reloadSystemFonts() = 0;
    virtual void forceRedraw() = 0;
    // Top-level window messages go to the engine first; a value means it handled the
    // message and that is the result.
    virtual std::optional<LRESULT> handleTopLevelWindowProc(HWND window, UINT message, WPARAM wparam,
                                                             LPARAM lparam) = 0;
};

// Creates view controllers: the engine for a project, in a view of a pixel size whose
// window is created as a child of `parent` (the host's top-level window).
class EngineEmbedding {
public:
    virtual ~EngineEmbedding() = default;
    virtual std::unique_ptr<EngineViewController> createViewController(int width, int height,
                                                                       const EngineProject &project,
                                                                       HWND parent) = 0;
    // Runs the thread's message loop until the window is destroyed or the engine quits;
    // returns the exit code. The default is the plain Win32 loop.
    virtual int runMessageLoop();
};

// The embedding the program's entry runs: defined by the engine's Windows side (the
// host's tests link a stand-in).
std::unique_ptr<EngineEmbedding> createEngineEmbedding();

}  // namespace nimbra::host::win

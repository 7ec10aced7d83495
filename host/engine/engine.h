#pragma once

#include "binary_messenger.h"
#include "engine_abi.h"

#include <QLibrary>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace nimbra::host {

// The application's project: the "data" folder beside the executable (absolute) and the
// command-line arguments without the program name.
struct EngineProject {
    QString dataDir;
    QStringList arguments;

    // "data" beside the running executable and this process's arguments.
    static EngineProject forExecutable();
    // The application library inside the project, by absolute path: never looked up by
    // the loader's search path, so a library of the same name elsewhere is never taken.
    QString appLibraryPath() const;
};

class Engine;

// A plug-in's handle on the engine: its name and the messenger.
class PluginRegistrar {
public:
    PluginRegistrar(Engine *engine, QString name) : engine_(engine), name_(std::move(name)) {}
    const QString &name() const { return name_; }
    BinaryMessenger *messenger() const;
    QWidget *view() const;

private:
    Engine *engine_;
    QString name_;
};

// Runs the application library inside the host: loads it from the project by absolute
// path, hands it the messenger and the view through the C boundary, and renders frames
// when it asks for them.
class Engine final : public QObject {
public:
    Engine(EngineProject project, QWidget *view);
    ~Engine() override;

    BinaryMessenger *messenger() { return &messenger_; }
    QWidget *view() const { return view_; }
    const EngineProject &project() const { return project_; }

    // Loads the library and schedules its entry on the event loop (so plug-ins registered
    // right after this call are in place before the application sends anything). False
    // with an error text when the library or its entry is missing.
    bool run(QString *error);
    // Set when the application's entry reported a failure.
    std::function<void(int code)> onEntryFailed;
    // The native handle of the top-level window that holds the view, asked when the
    // application starts; unset, the view's own top-level widget.
    std::function<std::uintptr_t()> topLevelWindow;

    std::unique_ptr<PluginRegistrar> registrarForPlugin(const QString &name) {
        registered_.push_back(name);
        return std::make_unique<PluginRegistrar>(this, name);
    }
    const QStringList &registeredPlugins() const { return registered_; }

    // A one-time callback after the next rendered frame.
    void setNextFrameCallback(std::function<void()> callback);
    // Renders a frame of the view (also while the window is hidden) on the next turn of
    // the event loop, then runs the next-frame callbacks.
    void scheduleFrame();
    void forceRedraw();
    void reloadSystemFonts();
    int framesRendered() const { return frames_; }

private:
    void renderFrame();

    EngineProject project_;
    QWidget *view_;
    BinaryMessenger messenger_;
    QLibrary library_;
    NimbraEngineAbi abi_{};
    QByteArray projectPathUtf8_;
    std::vector<QByteArray> argvStorage_;
    std::vector<const char *> argv_;
    std::vector<std::function<void()>> nextFrame_;
    QStringList registered_;
    bool framePending_ = false;
    int frames_ = 0;
};

// A view of a given size for a project: the widget the application draws into, and the
// engine that runs the application in it.
class ViewController {
public:
    ViewController(int width, int height, EngineProject project);

    Engine *engine() const { return engine_.get(); }
    QWidget *view() const { return view_; }
    // The view's native window handle (created on demand).
    WId nativeWindow() const;

private:
    QWidget *view_;  // owned by the window it becomes a child of, or by the engine
    std::unique_ptr<Engine> engine_;
};

}  // namespace nimbra::host

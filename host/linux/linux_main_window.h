#pragma once

#include "common/platform_services.h"
#include "engine/engine.h"

#include <QTimer>
#include <QWidget>

#include <memory>

namespace nimbra::host {

class NimbraPlatformHandler;
class MethodChannel;

// The host's top-level window on Linux: created hidden, holds the engine's view as its
// content and serves the platform channel. The application shows it; if it has not 45
// seconds after the first frame, the window shows itself.
class LinuxMainWindow final : public QWidget {
public:
    static constexpr int kShowFallbackMs = 45000;

    LinuxMainWindow(EngineProject project, std::shared_ptr<PlatformServices> services);
    ~LinuxMainWindow() override;

    // Creates the content (engine, plug-ins, channel, first-frame hook) in a hidden window
    // of the given logical size; false when the engine cannot start, with the cause in
    // creationError().
    bool create(const QString &title, const QPoint &origin, const QSize &size);
    const QString &creationError() const { return creationError_; }

    Engine *engine() const { return controller_ ? controller_->engine() : nullptr; }
    bool showFallbackArmed() const { return fallback_.isActive(); }
    // What the fallback timer runs.
    void showFallback();

protected:
    void changeEvent(QEvent *event) override;

private:
    bool onCreate();

    EngineProject project_;
    std::shared_ptr<PlatformServices> services_;
    std::unique_ptr<ViewController> controller_;
    std::unique_ptr<NimbraPlatformHandler> handler_;
    std::unique_ptr<MethodChannel> channel_;
    QTimer fallback_;
    QString creationError_;
};

// The plug-ins the host registers, in order.
const QStringList &hostPluginNames();

}  // namespace nimbra::host

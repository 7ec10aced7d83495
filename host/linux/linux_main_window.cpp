/*
 * Builds the window's content: a ViewController sized to the widget, a started engine, the host
 * plug-ins, and the platform channel answered by NimbraPlatformHandler, with the engine's view
 * filling the window. The window stays hidden. The engine's first frame starts the single-shot
 * fallback timer, and showFallback shows the window if the application has not done so by then.
 * Font changes are passed to the engine.
 */
#include "linux/linux_main_window.h"

#include "common/native_log.h"
#include "common/nimbra_platform_handler.h"

#include <QEvent>
#include <QVBoxLayout>

namespace nimbra::host {

// Built once on first call; registration follows this order.
const QStringList &hostPluginNames() {
    static const QStringList names{
        QStringLiteral("deep_links"), QStringLiteral("connectivity"),
        QStringLiteral("firebase_core"), QStringLiteral("native_alerts"),
        QStringLiteral("secure_storage"), QStringLiteral("permissions"),
        QStringLiteral("screen_info"), QStringLiteral("sharing"),
        QStringLiteral("url_launcher"), QStringLiteral("window_manager"),
    };
    return names;
}

LinuxMainWindow::LinuxMainWindow(EngineProject project, std::shared_ptr<PlatformServices> services)
    : project_(std::move(project)), services_(std::move(services)) {
    fallback_.setSingleShot(true);
    fallback_.setInterval(kShowFallbackMs);
    connect(&fallback_, &QTimer::timeout, this, [this] { showFallback(); });
}

LinuxMainWindow::~LinuxMainWindow() = default;

bool LinuxMainWindow::create(const QString &title, const QPoint &origin, const QSize &size) {
    setWindowTitle(title);
    // Qt scales logical sizes by the screen's DPI itself.
    move(origin);
    resize(size);
    setAttribute(Qt::WA_DontShowOnScreen, false);
    return onCreate();
}

bool LinuxMainWindow::onCreate() {
    // Made after create() has resized the widget, so the view starts at the requested size.
    controller_ = std::make_unique<ViewController>(width(), height(), project_);
    creationError_.clear();
    if (!controller_->engine() || !controller_->view()) {
        creationError_ = QStringLiteral("the engine has no view");
        NativeLog::process().appendLine("engine: controller setup failed");
        return false;
    }
    // run() writes its own cause into creationError_ when it fails.
    if (!controller_->engine()->run(&creationError_)) {
        NativeLog::process().appendLine("engine: controller setup failed (" + creationError_.toStdString() + ")");
        return false;
    }
    Engine *engine = controller_->engine();
    // A registrar is requested for each host plug-in name; the returned value is not kept.
    for (const QString &name : hostPluginNames()) engine->registrarForPlugin(name);

    auto registrar = engine->registrarForPlugin(QStringLiteral("NimbraPlatformHandler"));
    handler_ = std::make_unique<NimbraPlatformHandler>(services_);
    channel_ = std::make_unique<MethodChannel>(registrar->messenger(), kPlatformChannel);
    // The lambda holds a raw pointer. channel_ is declared after handler_, so it is destroyed
    // first and never calls a destroyed handler.
    channel_->setMethodCallHandler([handler = handler_.get()](const MethodCall &call) { return handler->handle(call); });

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(controller_->view());
    controller_->view()->setFocus();

    // The timer starts only once something has been drawn.
    engine->setNextFrameCallback([this] {
        NativeLog::process().appendLine("engine: first frame, waiting for the application to show the window");
        fallback_.start();
    });
    // Asks for a frame so the first-frame callback can fire.
    engine->forceRedraw();
    return true;
}

void LinuxMainWindow::showFallback() {
    // Stopping covers direct calls, so a pending timeout cannot run it a second time.
    fallback_.stop();
    if (isVisible()) return;
    NativeLog::process().appendLine("engine: show fallback fired, the application never showed the window");
    show();
}

void LinuxMainWindow::changeEvent(QEvent *event) {
    // engine() is null until onCreate has made the controller, so early font changes are ignored.
    if (event->type() == QEvent::FontChange && engine()) engine()->reloadSystemFonts();
    QWidget::changeEvent(event);
}

}  // namespace nimbra::host

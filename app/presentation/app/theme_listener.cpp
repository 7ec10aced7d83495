#include "presentation/app/theme_listener.h"

#include <QEvent>
#include <QGuiApplication>

namespace nimbra {

ThemeListener::ThemeListener(std::function<bool()> isAuto, std::function<void(bool)> select,
                             std::function<bool()> systemIsDark, QObject *parent)
    : QObject(parent), isAuto_(std::move(isAuto)), select_(std::move(select)), systemIsDark_(std::move(systemIsDark)) {
    if (qApp) qApp->installEventFilter(this);
    systemThemeChanged();
}

void ThemeListener::systemThemeChanged() {
    if (isAuto_ && isAuto_()) select_(systemIsDark_ ? systemIsDark_() : true);
}

bool ThemeListener::eventFilter(QObject *watched, QEvent *event) {
    // Only the application's own notice: every widget gets a copy of it too.
    // (Not the palette change: the client's own theme sets the application palette.)
    if (watched == qApp && event->type() == QEvent::ThemeChange)
        systemThemeChanged();
    return QObject::eventFilter(watched, event);
}

AppLifecycleObserver::AppLifecycleObserver(std::function<void()> onResume, std::function<void()> onPause,
                                           QObject *parent)
    : QObject(parent), onResume_(std::move(onResume)), onPause_(std::move(onPause)) {
    if (auto *gui = qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        connect(gui, &QGuiApplication::applicationStateChanged, this,
                [this](Qt::ApplicationState state) { stateChanged(state); });
}

void AppLifecycleObserver::stateChanged(Qt::ApplicationState state) {
    if (state == Qt::ApplicationActive && onResume_) onResume_();
    if (state == Qt::ApplicationSuspended && onPause_) onPause_();
}

}  // namespace nimbra

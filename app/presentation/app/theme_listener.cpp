/*
 * Adapts Qt notifications to plain callbacks: ThemeListener forwards system dark-mode changes to
 * select while the theme is automatic, and AppLifecycleObserver maps application state changes to
 * resume and pause.
 */
#include "presentation/app/theme_listener.h"

#include "presentation/app/system_color_scheme.h"

#include <QGuiApplication>

namespace nimbra {

ThemeListener::ThemeListener(std::function<bool()> isAuto, std::function<void(bool)> select,
                             SystemColorScheme &scheme, QObject *parent)
    : QObject(parent), isAuto_(std::move(isAuto)), select_(std::move(select)), scheme_(scheme) {
    connect(&scheme_, &SystemColorScheme::changed, this, [this] { systemThemeChanged(); });
    // Run once here, so an automatic theme matches the system at once.
    systemThemeChanged();
}

void ThemeListener::systemThemeChanged() {
    // isAuto is asked on each change, so leaving automatic stops updates without disconnecting; an
    // empty isAuto means never.
    if (isAuto_ && isAuto_()) select_(scheme_.isDark());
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

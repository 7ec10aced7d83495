#include "presentation/app/window_manager.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <algorithm>

namespace nimbra {

namespace {
bool anyWindowVisible() {
    const auto windows = QApplication::topLevelWidgets();
    return std::any_of(windows.begin(), windows.end(), [](const QWidget *window) { return window->isVisible(); });
}
}  // namespace

QtWindowManager::QtWindowManager(QWidget *window, QObject *parent) : AbstractWindowManager(parent), window_(window) {
    if (window_) window_->installEventFilter(this);
}

bool QtWindowManager::isVisible() const { return window_ && window_->isVisible(); }

void QtWindowManager::show() {
    if (window_) window_->show();
}

void QtWindowManager::focus() {
    if (!window_) return;
    window_->raise();
    window_->activateWindow();
}

void QtWindowManager::maximize() {
    if (window_) window_->showMaximized();
}

bool QtWindowManager::isMaximized() const { return window_ && window_->isMaximized(); }
bool QtWindowManager::isMinimized() const { return window_ && window_->isMinimized(); }
bool QtWindowManager::isFullScreen() const { return window_ && window_->isFullScreen(); }

QRectF QtWindowManager::bounds() const {
    if (!window_) return {};
    // The frame's top-left and the client size, as the window was placed.
    return QRectF(window_->pos(), window_->size());
}

void QtWindowManager::setBounds(const QRectF &bounds) {
    if (!window_) return;
    window_->resize(bounds.size().toSize());
    window_->move(bounds.topLeft().toPoint());
}

void QtWindowManager::setMinimumSize(const QSizeF &size) {
    if (window_) window_->setMinimumSize(size.toSize());
}

void QtWindowManager::centre(const QSizeF &size) {
    if (!window_) return;
    window_->resize(size.toSize());
    QScreen *screen = window_->screen() ? window_->screen() : QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect area = screen->availableGeometry();
    window_->move(area.center() - QPoint(window_->width() / 2, window_->height() / 2));
}

void QtWindowManager::setTitle(const QString &title) {
    if (window_) window_->setWindowTitle(title);
}

void QtWindowManager::setPreventClose(bool prevent) { preventClose_ = prevent; }

void QtWindowManager::hide() {
    if (window_) window_->hide();
}

void QtWindowManager::destroy() {
    if (!window_) return;
    destroying_ = true;
    // Asked from within the close event that raised the request: that event goes
    // through, as Qt ignores a close nested in another.
    if (inCloseRequest_) return;
    const bool wasVisible = window_->isVisible();
    window_->close();
    // A window hidden first (closing with the VPN on) does not count as the last one
    // closing, and the loop would run on with no window: end it as that would have.
    if (!wasVisible && QGuiApplication::quitOnLastWindowClosed() && !anyWindowVisible()) QCoreApplication::quit();
}

bool QtWindowManager::eventFilter(QObject *watched, QEvent *event) {
    if (watched == window_) {
        switch (event->type()) {
        case QEvent::Move: Q_EMIT moved(); break;
        case QEvent::Resize:
        case QEvent::WindowStateChange:
        case QEvent::ScreenChangeInternal: Q_EMIT metricsChanged(); break;
        case QEvent::Close:
            if (preventClose_ && !destroying_) {
                inCloseRequest_ = true;
                Q_EMIT closeRequested();
                inCloseRequest_ = false;
                if (destroying_) break;  // destroyed at once: this close is the one
                event->ignore();
                return true;
            }
            break;
        default: break;
        }
    }
    return AbstractWindowManager::eventFilter(watched, event);
}

}  // namespace nimbra

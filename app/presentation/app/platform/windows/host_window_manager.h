#pragma once

#include "presentation/app/window_manager.h"

#include <QString>

#include <cstdint>

namespace nimbra {

// The window manager of the host's own top-level Win32 window, which holds the
// application's view as a child: shown, placed, titled and closed through Win32, with
// the close request caught before the host's window procedure sees it.
class HostWindowManager final : public AbstractWindowManager {
    Q_OBJECT
public:
    HostWindowManager(std::uintptr_t window, QObject *parent = nullptr);
    ~HostWindowManager() override;

    bool isVisible() const override;
    void show() override;
    void focus() override;
    void maximize() override;
    bool isMaximized() const override;
    bool isMinimized() const override;
    bool isFullScreen() const override;
    QRectF bounds() const override;
    void setBounds(const QRectF &bounds) override;
    void setMinimumSize(const QSizeF &size) override;
    void centre(const QSizeF &size) override;
    void setPreventClose(bool prevent) override;
    void hide() override;
    void destroy() override;
    void setTitle(const QString &title) override;

    // The subclass procedure's share of the host window's messages; true with `result`
    // set when the message is consumed here.
    bool handleMessage(unsigned message, std::uintptr_t wparam, std::intptr_t lparam, std::intptr_t *result);

private:
    double scale() const;

    std::uintptr_t window_;
    QSizeF minimumSize_;
    bool preventClose_ = false;
    bool destroying_ = false;
    bool inCloseRequest_ = false;
    bool subclassed_ = false;
};

}  // namespace nimbra

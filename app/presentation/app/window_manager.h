#pragma once

#include <QObject>
#include <QPointer>
#include <QRectF>
#include <QSizeF>
#include <QString>

class QWidget;

namespace nimbra {

// The main window as the application sees it: shown, moved and closed through here.
// Geometry is in logical pixels. Signals: a move, changed metrics (size, screen, state),
// and a close request while closing is prevented.
class AbstractWindowManager : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~AbstractWindowManager() override = default;

    virtual bool isVisible() const = 0;
    virtual void show() = 0;
    virtual void focus() = 0;
    virtual void maximize() = 0;
    virtual bool isMaximized() const = 0;
    virtual bool isMinimized() const = 0;
    virtual bool isFullScreen() const = 0;
    virtual QRectF bounds() const = 0;
    virtual void setBounds(const QRectF &bounds) = 0;
    virtual void setMinimumSize(const QSizeF &size) = 0;
    // Sizes the window and centres it on its screen's work area.
    virtual void centre(const QSizeF &size) = 0;
    virtual void setPreventClose(bool prevent) = 0;
    virtual void hide() = 0;
    // Closes the window for good; the process ends with it.
    virtual void destroy() = 0;
    virtual void setTitle(const QString &title) = 0;

Q_SIGNALS:
    void moved();
    void metricsChanged();
    void closeRequested();
};

// The window manager of a real top-level widget (the host's main window).
class QtWindowManager final : public AbstractWindowManager {
    Q_OBJECT
public:
    explicit QtWindowManager(QWidget *window, QObject *parent = nullptr);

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

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QPointer<QWidget> window_;
    bool preventClose_ = false;
    bool destroying_ = false;
    // While a close request is being raised from the window's close event.
    bool inCloseRequest_ = false;
};

}  // namespace nimbra

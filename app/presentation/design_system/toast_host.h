#pragma once

#include "presentation/design_system/motion.h"

#include <QPointer>
#include <QWidget>

#include <deque>
#include <optional>

namespace nimbra {

class TextLabel;

enum class ToastKind { info, success, error };

struct Toast {
    ToastKind kind = ToastKind::info;
    QString title;
    QString text;
    Milliseconds duration{3000};
    bool operator==(const Toast &) const = default;
};

// Floating messages at the top of a window, one at a time: each slides down, stays for
// its duration (on uiScheduler, so tests move time by hand), slides away, and the next
// queued one follows. A click dismisses the one shown.
class ToastHost final : public QWidget {
    Q_OBJECT
public:
    // The host of `window`'s top-level window, made on first use.
    static ToastHost *forWindow(QWidget *window);
    explicit ToastHost(QWidget *window);

    // Queues a toast behind the one shown.
    void post(const Toast &toast);
    // Drops the queue and puts `toast` in place of the one shown, at once.
    void postReplacing(const Toast &toast);
    // Starts the shown toast's exit now.
    void dismiss();

    // The toast on screen (until its exit has finished) and the number waiting.
    std::optional<Toast> current() const { return current_; }
    int queued() const { return int(queue_.size()); }

Q_SIGNALS:
    void toastShown(const nimbra::Toast &toast);
    void toastHidden(const nimbra::Toast &toast);

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void present(const Toast &toast);
    void showNext();
    void relayout();

    QPointer<QWidget> window_;
    std::deque<Toast> queue_;
    std::optional<Toast> current_;
    TimerHandle timeout_;
    Animation slide_;
    bool leaving_ = false;
    TextLabel *title_;
    TextLabel *text_;
};

}  // namespace nimbra

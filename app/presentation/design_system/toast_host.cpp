/*
 * Shows toasts one at a time as a floating card centred near the top of a top-level window. post
 * queues a toast, and showNext pops the front one into present. present fills the labels, starts
 * the slide-in and arms a uiScheduler timeout that calls dismiss. dismiss animates the slide back
 * to 0, and the animation's finished handler clears current_, emits toastHidden and moves on to
 * the next toast. relayout ties position and opacity to the slide value and runs again when the
 * watched window is resized.
 */
#include "presentation/design_system/toast_host.h"

#include "presentation/design_system/design_tokens.h"
#include "presentation/design_system/icons.h"
#include "presentation/design_system/painting.h"
#include "presentation/design_system/text_label.h"
#include "presentation/theme/theme_controller.h"

#include <QGraphicsOpacityEffect>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

#include <cmath>

namespace nimbra {

namespace {
// Transparent margin kept around the card for its soft shadow; the layout margins and the painted
// card's inset are both derived from it.
constexpr int shadow = 14;
constexpr int iconSide = 24;
constexpr int padding = 16;
// Dynamic property on the top-level widget under which forWindow keeps that window's host.
constexpr const char *hostProperty = "nimbraToastHost";

QColor kindColor(ToastKind kind, const AppColors &c) {
    switch (kind) {
    case ToastKind::info: return c.info;
    case ToastKind::success: return c.success;
    case ToastKind::error: return c.danger;
    }
    return c.info;
}

Icon kindIcon(ToastKind kind) {
    switch (kind) {
    case ToastKind::info: return Icon::infoFilled;
    case ToastKind::success: return Icon::checkCircleFilled;
    case ToastKind::error: return Icon::errorFilled;
    }
    return Icon::infoFilled;
}
}  // namespace

ToastHost *ToastHost::forWindow(QWidget *window) {
    QWidget *top = window->window();
    // A host already stored on the window is reused, so every caller for that window shares one
    // queue.
    if (auto *existing = top->property(hostProperty).value<ToastHost *>()) return existing;
    auto *host = new ToastHost(top);
    top->setProperty(hostProperty, QVariant::fromValue(host));
    return host;
}

ToastHost::ToastHost(QWidget *window) : QWidget(window ? window->window() : nullptr), window_(window ? window->window() : nullptr),
                                        slide_(motion::normal) {
    setCursor(Qt::PointingHandCursor);
    auto *column = new QVBoxLayout(this);
    // The left margin clears the shadow, the padding, the icon and a 12 px gap: 14 + 16 + 24 + 12
    // = 66 px; the right margin is 30 px and the top and bottom are 28 px each.
    column->setContentsMargins(shadow + padding + iconSide + 12, shadow + 14, shadow + padding, shadow + 14);
    column->setSpacing(2);
    title_ = new TextLabel(QString(), TextStyle::label, TextTone::primary, this);
    title_->setWordWrap(true);
    text_ = new TextLabel(QString(), TextStyle::caption, TextTone::secondary, this);
    text_->setTextStyle(TextStyle::caption, QFont::Normal);
    text_->setWordWrap(true);
    column->addWidget(title_);
    column->addWidget(text_);
    repaintOnThemeChange(this);
    // Resizes of the window reach eventFilter, which re-centres a shown toast.
    if (window_) window_->installEventFilter(this);
    QWidget::hide();
    connect(&slide_, &Animation::valueChanged, this, [this] { relayout(); });
    // finished fires at the end of both the entry and the exit; leaving_ tells them apart, so only
    // an exit clears the toast and advances the queue.
    connect(&slide_, &Animation::finished, this, [this] {
        if (!leaving_) return;
        // A copy is taken before the reset so that the signal still carries the toast.
        const Toast gone = *current_;
        current_.reset();
        leaving_ = false;
        QWidget::hide();
        Q_EMIT toastHidden(gone);
        showNext();
    });
}

void ToastHost::post(const Toast &toast) {
    queue_.push_back(toast);
    if (!current_) showNext();
}

void ToastHost::postReplacing(const Toast &toast) {
    queue_.clear();
    if (current_) {
        const Toast replaced = *current_;
        // The replaced toast is reported as hidden at once, without an exit animation; clearing
        // leaving_ makes the finished handler treat the running animation as an entry.
        Q_EMIT toastHidden(replaced);
        leaving_ = false;
    }
    present(toast);
}

void ToastHost::dismiss() {
    // Does nothing when no toast is shown or an exit is already running, so repeated clicks do not
    // restart the exit.
    if (!current_ || leaving_) return;
    timeout_.cancel();
    leaving_ = true;
    slide_.animateTo(0);
}

void ToastHost::showNext() {
    if (queue_.empty()) return;
    const Toast next = queue_.front();
    queue_.pop_front();
    present(next);
}

void ToastHost::present(const Toast &toast) {
    current_ = toast;
    leaving_ = false;
    title_->setText(toast.title);
    title_->setVisible(!toast.title.isEmpty());
    text_->setText(toast.text);
    text_->setVisible(!toast.text.isEmpty());
    setAccessibleName(toast.title.isEmpty() ? toast.text : toast.title + QStringLiteral(". ") + toast.text);
    QWidget::show();
    raise();
    // From a fully hidden state the entry starts at 0; a toast caught partway through an exit
    // slides back in from where it is.
    if (slide_.value() <= 0) slide_.jumpTo(0);
    slide_.animateTo(1);
    relayout();
    // The handle is kept so that dismiss can cancel it; each toast stays for its own duration.
    timeout_ = uiScheduler().singleShot(toast.duration, [this] { dismiss(); });
    update();
    Q_EMIT toastShown(toast);
}

void ToastHost::relayout() {
    if (!window_) return;
    // The window keeps 16 px on each side, and the widget adds the shadow on both sides: a 400 px
    // window gives min(toastMaxWidth, 368) + 28.
    const int available = window_->width() - 2 * 16;
    const int w = std::min(tokens::toastMaxWidth, available) + 2 * shadow;
    // Height-for-width lets wrapped title and text lines add height at this width.
    const int h = layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(w) : layout()->totalSizeHint().height();
    const double p = slide_.value();
    // At p = 1 the card's top edge sits at toastTopMargin; lower values raise it by up to 60 % of
    // the height. For example, h = 100 and p = 0.5 lift it by 30 px.
    const int top = tokens::toastTopMargin - shadow - int(std::lround((1.0 - p) * (h * 0.6)));
    setGeometry((window_->width() - w) / 2, top, w, h);
    // The opacity effect exists only while the slide is partial and is removed at p = 1, so a
    // toast at rest paints without it.
    if (p < 1.0) {
        auto *effect = qobject_cast<QGraphicsOpacityEffect *>(graphicsEffect());
        if (!effect) {
            effect = new QGraphicsOpacityEffect(this);
            setGraphicsEffect(effect);
        }
        effect->setOpacity(std::clamp(p, 0.0, 1.0));
    } else if (graphicsEffect()) {
        setGraphicsEffect(nullptr);
    }
}

void ToastHost::paintEvent(QPaintEvent *) {
    if (!current_) return;
    const AppColors &c = themeColors();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF shape = QRectF(rect()).adjusted(shadow, shadow, -shadow, -shadow);
    paintSoftShadow(painter, shape, 16, c.shadow, shadow * 0.8, QPointF(0, 4));
    // Dark themes get a faint white edge at 7 % alpha, and light themes get the outline colour.
    painter.setPen(c.isDark ? QPen(withAlpha(QColor(255, 255, 255), 0.07), 1) : QPen(c.outline, 1));
    painter.setBrush(c.elevated);
    painter.drawRoundedRect(shape.adjusted(0.5, 0.5, -0.5, -0.5), 16, 16);
    const QColor accent = kindColor(current_->kind, c);
    // The icon sits at the card's padding from the left and 15 px from the top, one pixel below
    // the layout's 14 px top margin.
    const QRectF icon(shape.left() + padding, shape.top() + 14 + 1, iconSide, iconSide);
    paintIcon(painter, kindIcon(current_->kind), icon, accent);
}

void ToastHost::mousePressEvent(QMouseEvent *event) {
    // The click is accepted so that it does not reach the widgets underneath.
    event->accept();
    dismiss();
}

bool ToastHost::eventFilter(QObject *watched, QEvent *event) {
    if (watched == window_ && event->type() == QEvent::Resize && current_) relayout();
    return QWidget::eventFilter(watched, event);
}

}  // namespace nimbra

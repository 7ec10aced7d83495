/*
 * Builds a centred dialog card on top of the Overlay base: a SurfacePanel holding an icon tile, a
 * wrapping title and message, a nested layout for extra content and a row of buttons. Each
 * button's click goes to finish with that button's result, which stores it, emits finished at most
 * once and closes the overlay; dismiss takes the same path with `rejected`. layoutPanel, the
 * Overlay hook, sizes the panel from the window width, flips the button row to a stack on narrow
 * windows, and applies the rise and fade driven by progress(). confirmation and information are
 * ready-made dialogs built from these calls.
 */
#include "presentation/design_system/dialog_frame.h"

#include "presentation/design_system/design_tokens.h"
#include "presentation/design_system/painting.h"
#include "presentation/design_system/text_label.h"
#include "presentation/theme/theme_controller.h"

#include <QBoxLayout>
#include <QGraphicsOpacityEffect>
#include <QPainter>

#include <cmath>

namespace nimbra {

namespace {
// Room the SurfacePanel keeps around its visible card for its shadow; the panel's geometry
// includes it on every side, so the layout margins, the panel width and panelArea all add or
// remove it.
constexpr int shadow = 18;
constexpr int stackBelowWidth = 340;  // panel widths below this stack the buttons
}  // namespace

// A round tinted tile with an icon, above the dialog's title.
class DialogFrame::IconBadge final : public QWidget {
public:
    // Hidden until set() supplies an icon, so a dialog without one leaves no empty slot in the
    // column.
    explicit IconBadge(QWidget *parent) : QWidget(parent) {
        setFixedSize(52, 52);
        repaintOnThemeChange(this);
        hide();
    }
    void set(Icon icon, TextTone tone) {
        icon_ = icon;
        tone_ = tone;
        show();
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override {
        const AppColors &c = themeColors();
        // Any tone other than danger, success or warning falls back to the accent colour.
        const QColor color = tone_ == TextTone::danger ? c.danger : tone_ == TextTone::success ? c.success
                             : tone_ == TextTone::warning ? c.warning : c.accent;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(withAlpha(color, 0.14));
        painter.drawEllipse(QRectF(rect()));
        // The tile is the colour at 14 % opacity; a 14-pixel inset leaves a 24-pixel icon square
        // in the 52-pixel tile.
        paintIcon(painter, icon_, QRectF(rect()).adjusted(14, 14, -14, -14), color);
    }

private:
    Icon icon_ = Icon::info;
    TextTone tone_ = TextTone::accent;
};

DialogFrame::DialogFrame(QWidget *host, const QString &title, const QString &message)
    : Overlay(host, motion::normal) {
    panel_ = new SurfacePanel(this);
    panel_->setCorners(tokens::radiusLarge, SurfacePanel::allCorners);
    panel_->setShadowMargin(shadow);
    auto *column = new QVBoxLayout(panel_);
    // Margins include the shadow so the content sits inside the visible card: 18 + 24 = 42 on the
    // sides and top, 38 at the bottom.
    column->setContentsMargins(shadow + 24, shadow + 24, shadow + 24, shadow + 20);
    column->setSpacing(8);

    icon_ = new IconBadge(panel_);
    column->addWidget(icon_, 0, Qt::AlignLeft);
    title_ = new TextLabel(title, TextStyle::title, TextTone::primary, panel_);
    title_->setWordWrap(true);
    column->addWidget(title_);
    message_ = new TextLabel(message, TextStyle::body, TextTone::secondary, panel_);
    message_->setWordWrap(true);
    // An empty message is hidden so the column does not keep a blank line and its spacing.
    message_->setVisible(!message.isEmpty());
    column->addWidget(message_);
    // Returned by contentLayout so callers can put fields or notes between the message and the
    // buttons.
    extra_ = new QVBoxLayout();
    extra_->setSpacing(8);
    column->addLayout(extra_);
    column->addSpacing(12);
    // A plain QBoxLayout rather than a row layout, because layoutPanel changes its direction when
    // the dialog gets narrow.
    buttons_ = new QBoxLayout(QBoxLayout::LeftToRight);
    buttons_->setSpacing(4);
    column->addLayout(buttons_);
    setAccessibleName(title);
}

AppButton *DialogFrame::addButton(const QString &text, ButtonVariant variant, int result) {
    auto *button = new AppButton(text, variant, panel_);
    // Expanding with stretch 1, so all buttons in a row share its width equally.
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Each button carries its own result; the dialog is the connection's context, so the lambda
    // never outlives it.
    connect(button, &QAbstractButton::clicked, this, [this, result] { finish(result); });
    buttons_->addWidget(button, 1);
    buttonList_.append(button);
    return button;
}

void DialogFrame::setIcon(std::optional<Icon> icon, TextTone tone) {
    if (icon) icon_->set(*icon, tone);
    else icon_->hide();
}

void DialogFrame::finish(int result) {
    // A second click or a late dismiss while the dialog closes would otherwise emit finished again
    // with another result.
    if (finished_) return;
    finished_ = true;
    // Stored before the signal so a slot that calls result() already sees it.
    result_ = result;
    Q_EMIT finished(result);
    close();
}

void DialogFrame::dismiss() {
    // Listeners get dismissed first, then finished(rejected).
    if (!isOpen()) return;
    Q_EMIT dismissed();
    finish(rejected);
}

void DialogFrame::layoutPanel() {
    // Visible width is at most 400 and keeps 16 pixels free on each side, plus the shadow on both
    // sides. Example: a 360-wide window gives min(400, 328) = 328, so w = 364.
    const int w = std::min(tokens::dialogMaxWidth, width() - 32) + 2 * shadow;
    // Narrow dialogs stack their buttons, the main action on top.
    const bool stack = w - 2 * shadow < stackBelowWidth && buttonList_.size() > 1;
    // BottomToTop puts the last button added, the main action, on top.
    buttons_->setDirection(stack ? QBoxLayout::BottomToTop : QBoxLayout::LeftToRight);
    QLayout *layout = panel_->layout();
    // Uses height-for-width when the layout offers it, so wrapped title and message lines are
    // counted at this width; the result is capped at the window height.
    const int h = std::min(layout->hasHeightForWidth() ? layout->totalHeightForWidth(w) : layout->totalSizeHint().height(),
                           height());
    // Rises a few pixels and fades in with the scrim.
    const double p = progress();
    // At progress 0 the panel sits 16 pixels low, at 0.5 it is 8 pixels low, and at 1 it is
    // centred.
    const int lift = int(std::lround((1.0 - p) * 16));
    panel_->setGeometry((width() - w) / 2, (height() - h) / 2 + lift, w, h);
    // Fades with the scrim; the effect goes once open so the text is drawn directly.
    if (p < 1.0) {
        auto *effect = qobject_cast<QGraphicsOpacityEffect *>(panel_->graphicsEffect());
        if (!effect) {
            effect = new QGraphicsOpacityEffect(panel_);
            panel_->setGraphicsEffect(effect);
        }
        effect->setOpacity(p);
    } else if (panel_->graphicsEffect()) {
        panel_->setGraphicsEffect(nullptr);
    }
}

// The visible card: the panel's geometry without its shadow margin on each side.
QRect DialogFrame::panelArea() const { return panel_->geometry().adjusted(shadow, shadow, -shadow, -shadow); }

// Focus starts on the main action, the last button added; with no buttons there is no initial
// focus.
QWidget *DialogFrame::initialFocus() const { return buttonList_.isEmpty() ? nullptr : buttonList_.last(); }

DialogFrame *DialogFrame::confirmation(QWidget *host, const QString &title, const QString &message,
                                       const QString &cancelText, const QString &confirmText, bool destructive) {
    auto *dialog = new DialogFrame(host, title, message);
    // Cancel is added first and the confirming button last, so the confirming button is the main
    // action, takes initial focus and sits on top when stacked.
    dialog->addButton(cancelText, ButtonVariant::secondary, 0);
    dialog->addButton(confirmText, destructive ? ButtonVariant::destructive : ButtonVariant::primary, 1);
    // Only destructive confirmations get an icon: the trash glyph in the danger tone.
    if (destructive) dialog->setIcon(Icon::trash, TextTone::danger);
    return dialog;
}

DialogFrame *DialogFrame::information(QWidget *host, const QString &title, const QString &message, const QString &okText) {
    auto *dialog = new DialogFrame(host, title, message);
    // One primary button with result 1 and no icon.
    dialog->addButton(okText, ButtonVariant::primary, 1);
    return dialog;
}

}  // namespace nimbra

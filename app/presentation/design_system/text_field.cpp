/*
 * Builds the application's text field: a painted Frame holding a QLineEdit with an accent cursor,
 * optional paste and clear buttons, and an error label below. The field forwards the edit's
 * signals as its own and shows a button based on the text. Frame reads the field's edit focus,
 * error, icon and keyboardFocus_ directly while painting, so each setter that changes them calls
 * frame_->update(). An event filter on the edit records whether focus came from the keyboard,
 * which decides whether the focus ring shows.
 */
#include "presentation/design_system/text_field.h"

#include "presentation/design_system/app_button.h"
#include "presentation/design_system/design_tokens.h"
#include "presentation/design_system/icon_button.h"
#include "presentation/design_system/motion.h"
#include "presentation/design_system/painting.h"
#include "presentation/design_system/typography.h"
#include "presentation/theme/theme_controller.h"

#include <QApplication>
#include <QClipboard>
#include <QFocusEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QProxyStyle>
#include <QStyleHints>
#include <QVBoxLayout>

namespace nimbra {

namespace {
constexpr int innerPadding = 16;
constexpr int iconSide = 20;
constexpr int iconGap = 10;

// Qt draws a line edit's cursor in the text colour; ours is the accent. The style hides
// Qt's cursor and the edit paints its own, blinking at the system's rate.
class NoCursorStyle final : public QProxyStyle {
public:
    int pixelMetric(PixelMetric metric, const QStyleOption *option, const QWidget *widget) const override {
        // A width of 0 hides Qt's cursor, while cursorRect still reports its position for the
        // painted one.
        if (metric == PM_TextCursorWidth) return 0;
        return QProxyStyle::pixelMetric(metric, option, widget);
    }
};

class AccentCursorEdit final : public QLineEdit {
public:
    explicit AccentCursorEdit(QWidget *parent) : QLineEdit(parent) {
        // A single function-static style instance serves every edit.
        static QProxyStyle *style = new NoCursorStyle();
        setStyle(style);
        // Moving the cursor or typing shows it solid and restarts the blink.
        connect(this, &QLineEdit::cursorPositionChanged, this, [this] { restartBlink(); });
        connect(this, &QLineEdit::textChanged, this, [this] { restartBlink(); });
    }
    // The cursor is hidden while text is selected, so it does not sit over the selection.
    bool cursorShown() const { return hasFocus() && cursorOn_ && !hasSelectedText(); }

protected:
    void paintEvent(QPaintEvent *event) override {
        QLineEdit::paintEvent(event);
        if (!cursorShown()) return;
        QPainter painter(this);
        const QRect r = cursorRect();
        const int height = fontMetrics().height();
        // A 2 pixel bar centred on Qt's cursor rect, as tall as the font's line height.
        painter.fillRect(QRectF(r.center().x() - 0.5, r.center().y() - height / 2.0, 2, height), themeColors().accent);
    }
    void focusInEvent(QFocusEvent *event) override {
        QLineEdit::focusInEvent(event);
        restartBlink();
    }
    void focusOutEvent(QFocusEvent *event) override {
        QLineEdit::focusOutEvent(event);
        // Cancelling stops the toggling once focus leaves.
        blink_.cancel();
        update();
    }

private:
    void restartBlink() {
        cursorOn_ = true;
        update();
        // Each toggle waits half the flash time; a flash time of 1000 ms toggles every 500 ms.
        const int flash = QGuiApplication::styleHints()->cursorFlashTime();
        // A flash time of zero or less means no blinking, and the cursor stays on.
        if (!hasFocus() || flash <= 0) {
            blink_.cancel();
            return;
        }
        blink_ = uiScheduler().periodic(Milliseconds(flash / 2), [this] {
            cursorOn_ = !cursorOn_;
            update();
        });
    }

    bool cursorOn_ = true;
    TimerHandle blink_;
};

}  // namespace

// The painted box around the line edit; it follows the field's focus and error state.
class AppTextField::Frame final : public QWidget {
public:
    explicit Frame(AppTextField *field) : QWidget(field), field_(field) {
        // The height leaves focusMargin on each side of the box, room for the focus ring.
        setFixedHeight(tokens::fieldHeight + 2 * tokens::focusMargin);
        setCursor(Qt::IBeamCursor);
    }

protected:
    void paintEvent(QPaintEvent *) override {
        const AppColors &c = themeColors();
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const double m = tokens::focusMargin;
        const QRectF box = QRectF(rect()).adjusted(m, m, -m, -m);
        const bool focused = field_->edit_->hasFocus();
        // Any non-empty error takes precedence over focus for the border colour.
        const bool error = !field_->error_.isEmpty();
        const bool enabled = field_->isEnabled();
        QColor border = error ? c.danger : focused ? c.accent : c.outline;
        // Disabled overrides both error and focus.
        if (!enabled) border = c.disabledFill;
        // The border is 2 pixels for focus or error. The box is inset by half the width so the
        // stroke stays inside it.
        const double width = (focused || error) ? 2.0 : 1.0;
        painter.setBrush(enabled ? c.fieldFill : withAlpha(c.fieldFill, 0.6));
        painter.setPen(QPen(border, width));
        painter.drawRoundedRect(box.adjusted(width / 2, width / 2, -width / 2, -width / 2), tokens::radiusMedium,
                                tokens::radiusMedium);
        if (field_->icon_) {
            const QRectF iconRect(box.left() + innerPadding, box.center().y() - iconSide / 2.0, iconSide, iconSide);
            // The icon brightens while the edit has focus.
            paintIcon(painter, *field_->icon_, iconRect, focused ? c.textPrimary : c.textSecondary);
        }
        // The ring marks keyboard focus only; a click shows the accent border alone.
        if (focused && field_->keyboardFocus_) {
            paintFocusRing(painter, box, tokens::radiusMedium, withAlpha(c.focusRing, 0.45));
        }
    }

    // A click anywhere on the frame, padding and icon included, focuses the edit with a mouse
    // reason, so no ring appears.
    void mousePressEvent(QMouseEvent *) override { field_->edit_->setFocus(Qt::MouseFocusReason); }

private:
    AppTextField *field_;
};

AppTextField::AppTextField(QWidget *parent) : QWidget(parent) {
    frame_ = new Frame(this);
    // The edit is a child of the frame so the frame's layout positions it over the painted box.
    edit_ = new AccentCursorEdit(frame_);
    // The frame paints the border, so the edit's own frame and the macOS focus rect are turned
    // off.
    edit_->setFrame(false);
    edit_->setFont(Typography::font(TextStyle::body));
    edit_->setAttribute(Qt::WA_MacShowFocusRect, false);
    // The filter lets the field see the edit's focus events and set keyboardFocus_.
    edit_->installEventFilter(this);
    edit_->setClearButtonEnabled(false);

    paste_ = new AppButton(QString(), ButtonVariant::text, frame_);
    paste_->setCompact(true);
    paste_->setLeadingIcon(Icon::paste);
    // With Tab focus only, clicking these buttons does not give them focus.
    paste_->setFocusPolicy(Qt::TabFocus);
    // Both buttons start hidden; updateControls decides which, if either, to show.
    paste_->hide();

    clear_ = new IconButton(Icon::clear, tr("Clear"), frame_);
    clear_->setButtonSize(36);
    clear_->setFocusPolicy(Qt::TabFocus);
    clear_->hide();

    auto *row = new QHBoxLayout(frame_);
    // The left margin matches setLeadingIcon's no-icon value; the right side is 8 pixels wider
    // than the margin, for the buttons.
    row->setContentsMargins(tokens::focusMargin + innerPadding, tokens::focusMargin, tokens::focusMargin + 8, tokens::focusMargin);
    row->setSpacing(6);
    row->addWidget(edit_, 1);
    row->addWidget(paste_, 0, Qt::AlignVCenter);
    row->addWidget(clear_, 0, Qt::AlignVCenter);

    errorLabel_ = new QLabel(this);
    errorLabel_->setFont(Typography::font(TextStyle::caption));
    errorLabel_->setWordWrap(true);
    errorLabel_->setContentsMargins(tokens::focusMargin + 4, 0, tokens::focusMargin, 0);
    errorLabel_->hide();

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    column->addWidget(frame_);
    column->addWidget(errorLabel_);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Focus given to the field goes to the edit.
    setFocusProxy(edit_);

    connect(edit_, &QLineEdit::textChanged, this, [this](const QString &text) {
        updateControls();
        Q_EMIT textChanged(text);
    });
    connect(edit_, &QLineEdit::returnPressed, this, [this] { Q_EMIT submitted(edit_->text()); });
    connect(paste_, &QAbstractButton::clicked, this, [this] {
        edit_->clearFocus();
        // pasteRequested fires either way, so the owner can paste by itself when clipboard pasting
        // is off.
        if (pastesFromClipboard_) pasteFromClipboard();
        Q_EMIT pasteRequested();
    });
    connect(clear_, &QAbstractButton::clicked, this, [this] {
        edit_->clear();
        // clear emits textChanged first, so textChanged and updateControls run before cleared.
        Q_EMIT cleared();
    });
    connect(&ThemeController::current(), &ThemeController::colorsChanged, this, [this] { applyColors(); });
    // Applying once sets the initial colours; the connection handles later theme changes.
    applyColors();
    updateControls();
}

QString AppTextField::text() const { return edit_->text(); }

void AppTextField::setText(const QString &text) {
    // Equal text returns early, so no textChanged is emitted.
    if (edit_->text() == text) return;
    edit_->setText(text);
    // Puts the cursor at the end without selecting.
    edit_->end(false);
}

void AppTextField::setPlaceholder(const QString &placeholder) {
    edit_->setPlaceholderText(placeholder);
    // The placeholder also serves as the accessible name.
    edit_->setAccessibleName(placeholder);
}

void AppTextField::setLeadingIcon(std::optional<Icon> icon) {
    icon_ = icon;
    auto *row = static_cast<QHBoxLayout *>(frame_->layout());
    // With an icon, the margin grows by 30 (20 icon plus 10 gap). This keeps the text clear of the
    // icon, which Frame paints from box.left() + innerPadding.
    const int left = tokens::focusMargin + innerPadding + (icon_ ? iconSide + iconGap : 0);
    row->setContentsMargins(left, tokens::focusMargin, tokens::focusMargin + 8, tokens::focusMargin);
    frame_->update();
}

void AppTextField::setPasteText(const QString &label) {
    paste_->setText(label);
    paste_->setAccessibleName(label);
    updateControls();
}

void AppTextField::setPastesFromClipboard(bool on) { pastesFromClipboard_ = on; }

void AppTextField::setClearable(bool clearable) {
    clearable_ = clearable;
    updateControls();
}

void AppTextField::setErrorText(const QString &message) {
    error_ = message;
    errorLabel_->setText(message);
    // An empty message hides the label and, through error_, clears the danger border.
    errorLabel_->setVisible(!message.isEmpty());
    edit_->setAccessibleDescription(message);
    frame_->update();
}

void AppTextField::setPassword(bool password) {
    edit_->setEchoMode(password ? QLineEdit::Password : QLineEdit::Normal);
}

void AppTextField::updateControls() {
    const bool empty = edit_->text().isEmpty();
    // Paste shows only for an empty field with a label; clear shows only when there is text and
    // clearing is allowed. The two never show together.
    paste_->setVisible(empty && !paste_->text().isEmpty());
    clear_->setVisible(!empty && clearable_);
}

void AppTextField::pasteFromClipboard() {
    const QClipboard *clipboard = QGuiApplication::clipboard();
    // Guards against a missing clipboard.
    if (!clipboard) return;
    const QString text = clipboard->text().trimmed();
    // Blank or whitespace-only clipboard text leaves the field as it is; otherwise setText emits
    // textChanged.
    if (!text.isEmpty()) setText(text);
}

void AppTextField::applyColors() {
    const AppColors &c = themeColors();
    QPalette editPalette = edit_->palette();
    // A transparent base lets the frame's fill show through the edit.
    editPalette.setColor(QPalette::Base, Qt::transparent);
    editPalette.setColor(QPalette::Text, c.textPrimary);
    editPalette.setColor(QPalette::PlaceholderText, c.textSecondary);
    editPalette.setColor(QPalette::Highlight, withAlpha(c.accent, 0.35));
    editPalette.setColor(QPalette::HighlightedText, c.textPrimary);
    edit_->setPalette(editPalette);
    QPalette errorPalette = errorLabel_->palette();
    errorPalette.setColor(QPalette::WindowText, c.danger);
    errorLabel_->setPalette(errorPalette);
    clear_->setIconColor(c.textSecondary);
    frame_->update();
}

bool AppTextField::eventFilter(QObject *watched, QEvent *event) {
    if (watched == edit_) {
        if (event->type() == QEvent::FocusIn) {
            const auto reason = static_cast<QFocusEvent *>(event)->reason();
            // Only Tab, Backtab and shortcuts count as keyboard focus. Unlike rememberFocusReason,
            // any other reason, including a return to the window, clears the flag.
            keyboardFocus_ = reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason || reason == Qt::ShortcutFocusReason;
            frame_->update();
        } else if (event->type() == QEvent::FocusOut) {
            // The repaint returns the border and ring to the unfocused look.
            frame_->update();
        }
    }
    // The event is never consumed, so the edit still handles focus as usual.
    return QWidget::eventFilter(watched, event);
}

void AppTextField::changeEvent(QEvent *event) {
    // The frame reads isEnabled while painting, so an enabled change needs a repaint.
    if (event->type() == QEvent::EnabledChange) frame_->update();
    QWidget::changeEvent(event);
}

}  // namespace nimbra

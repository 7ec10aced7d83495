/*
 * Shows one step of the tour on top of Overlay: a SurfacePanel bubble holding the step dots, a
 * title, a description and Skip/Next buttons, placed beside a cut-out around the target widget.
 * setStep swaps the watched target and the texts. layoutPanel then places the bubble from
 * highlightRect, and paintScrim draws the dim layer with the hole, its outline and an arrow on the
 * side (below_) that the layout chose. Moves, resizes, shows and hides of the target rerun the
 * layout through the event filter. The buttons only emit signals; their receiver moves the tour
 * on.
 */
#include "presentation/design_system/onboarding_overlay.h"

#include "presentation/design_system/app_button.h"
#include "presentation/design_system/painting.h"
#include "presentation/design_system/text_label.h"
#include "presentation/theme/theme_controller.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <cmath>

namespace nimbra {

namespace {
// The bubble's geometry includes this margin on every side, so visible positions add or subtract
// it.
constexpr int shadow = 14;
constexpr int arrow = 10;       // the arrow's height
constexpr int holePadding = 8;  // room around the target inside the cut-out
constexpr int gap = 6;          // between the cut-out and the arrow's tip
constexpr int sideMargin = 16;
constexpr int maxBubbleWidth = 340;
}  // namespace

// Small dots telling which step of the tour this is.
class OnboardingOverlay::StepDots final : public QWidget {
public:
    explicit StepDots(QWidget *parent) : QWidget(parent) {
        setFixedHeight(8);
        repaintOnThemeChange(this);
    }
    void set(int index, int count) {
        index_ = index;
        count_ = count;
        // The dots are 8 wide with 6 between them, plus 10 because the current dot is 18 wide. For
        // 4 steps: 32 + 18 + 10 = 60.
        setFixedWidth(std::max(0, count * 8 + (count - 1) * 6 + 10));
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override {
        const AppColors &c = themeColors();
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        double x = 0;
        for (int i = 0; i < count_; ++i) {
            const bool current = i == index_;
            const double w = current ? 18 : 8;
            painter.setBrush(current ? c.accent : c.outline);
            painter.drawRoundedRect(QRectF(x, 0, w, 8), 4, 4);
            x += w + 6;
        }
    }

private:
    int index_ = 0;
    int count_ = 0;
};

OnboardingOverlay::OnboardingOverlay(QWidget *host) : Overlay(host, motion::normal) {
    setDismissible(true);
    bubble_ = new SurfacePanel(this);
    bubble_->setCorners(16, SurfacePanel::allCorners);
    bubble_->setShadowMargin(shadow);
    auto *column = new QVBoxLayout(bubble_);
    // Each margin includes the shadow margin, so the content sits inside the visible shape.
    column->setContentsMargins(shadow + 18, shadow + 16, shadow + 14, shadow + 12);
    column->setSpacing(6);
    dots_ = new StepDots(bubble_);
    column->addWidget(dots_);
    column->addSpacing(4);
    title_ = new TextLabel(QString(), TextStyle::label, TextTone::primary, bubble_);
    title_->setTextStyle(TextStyle::body, QFont::DemiBold);
    title_->setWordWrap(true);
    column->addWidget(title_);
    description_ = new TextLabel(QString(), TextStyle::caption, TextTone::secondary, bubble_);
    description_->setTextStyle(TextStyle::caption, QFont::Normal);
    description_->setWordWrap(true);
    column->addWidget(description_);
    column->addSpacing(4);
    auto *row = new QHBoxLayout();
    row->setSpacing(4);
    skip_ = new AppButton(tr("Skip"), ButtonVariant::text, bubble_);
    skip_->setCompact(true);
    next_ = new AppButton(tr("Next"), ButtonVariant::primary, bubble_);
    next_->setCompact(true);
    row->addWidget(skip_);
    row->addStretch(1);
    row->addWidget(next_);
    column->addLayout(row);
    // The buttons are forwarded as signals; the overlay does not close or advance by itself.
    connect(next_, &QAbstractButton::clicked, this, &OnboardingOverlay::nextRequested);
    connect(skip_, &QAbstractButton::clicked, this, &OnboardingOverlay::skipRequested);
}

void OnboardingOverlay::setStep(QWidget *target, const QString &title, const QString &description,
                                TooltipAlignment alignment, int index, int count) {
    // The filter moves from the old target to the new one, so only the current target triggers
    // relayouts. QPointer clears target_ if the widget is destroyed.
    if (target_) target_->removeEventFilter(this);
    target_ = target;
    if (target_) target_->installEventFilter(this);
    alignment_ = alignment;
    title_->setText(title);
    description_->setText(description);
    dots_->set(index, count);
    setAccessibleName(title);
    layoutPanel();
    update();
}

void OnboardingOverlay::setActionTexts(const QString &next, const QString &skip) {
    next_->setText(next);
    skip_->setText(skip);
    next_->updateGeometry();
    skip_->updateGeometry();
    layoutPanel();
}

QRectF OnboardingOverlay::highlightRect() const {
    if (!target_ || !target_->isVisible()) return {};
    // The target's origin is mapped through window coordinates because the target is not a child
    // of the overlay; both sit in the same window. A missing or hidden target gives an empty rect,
    // which means a centred bubble and no cut-out.
    const QPoint topLeft = target_->mapTo(window(), QPoint(0, 0));
    const QPoint local = mapFrom(window(), topLeft);
    // For example, a 100 by 40 target gives a 116 by 56 hole.
    return QRectF(QRect(local, target_->size())).adjusted(-holePadding, -holePadding, holePadding, holePadding);
}

QRect OnboardingOverlay::bubbleRect() const { return bubble_->geometry().adjusted(shadow, shadow, -shadow, -shadow); }

void OnboardingOverlay::layoutPanel() {
    const QRectF hole = highlightRect();
    // The visible width is at most 340 and leaves 16 on each side, with the shadow added on both
    // sides. A 300-wide window gives min(340, 268) = 268, so the geometry is 296 wide.
    const int w = std::min(maxBubbleWidth, width() - 2 * sideMargin) + 2 * shadow;
    QLayout *layout = bubble_->layout();
    // The height is taken for this width so the wrapped description fits.
    const int h = layout->hasHeightForWidth() ? layout->totalHeightForWidth(w) : layout->totalSizeHint().height();
    const int visibleH = h - 2 * shadow;
    if (hole.isEmpty()) {
        bubble_->setGeometry((width() - w) / 2, (height() - h) / 2, w, h);
        return;
    }
    // Below the target when it fits, otherwise above it.
    below_ = hole.bottom() + gap + arrow + visibleH + sideMargin <= height() || hole.top() < height() / 2.0;
    // center centres the visible bubble on the hole; start lines up the left edges. The clamp then
    // keeps it inside the side margins.
    double left = alignment_ == TooltipAlignment::center ? hole.center().x() - (w - 2 * shadow) / 2.0 : hole.left();
    left = std::clamp(left, double(sideMargin), double(width() - sideMargin - (w - 2 * shadow)));
    const double top = below_ ? hole.bottom() + gap + arrow : hole.top() - gap - arrow - visibleH;
    // The bubble drifts a little towards its place as it fades in.
    const double drift = (1.0 - progress()) * 8 * (below_ ? 1 : -1);
    bubble_->setGeometry(int(std::lround(left)) - shadow, int(std::lround(top + drift)) - shadow, w, h);
}

// The whole overlay counts as the panel, so Overlay::mousePressEvent never dismisses on a click,
// though it still swallows it.
QRect OnboardingOverlay::panelArea() const { return rect(); }  // the dimmed part takes no clicks

QWidget *OnboardingOverlay::initialFocus() const { return next_; }

// Esc arrives here through closeTopmostIn and emits skipRequested instead of closing; the signal's
// receiver decides what follows.
void OnboardingOverlay::dismiss() { Q_EMIT skipRequested(); }

void OnboardingOverlay::paintScrim(QPainter &painter) {
    const AppColors &c = themeColors();
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF hole = highlightRect();
    const double p = progress();
    QPainterPath dim;
    dim.addRect(QRectF(rect()));
    if (!hole.isEmpty()) {
        // Half the height, capped at 22: short targets get pill-shaped holes.
        const double radius = std::min(hole.height() / 2, 22.0);
        QPainterPath cut;
        cut.addRoundedRect(hole, radius, radius);
        dim = dim.subtracted(cut);
        // The scrim's alpha is 1.25 times the progress, above the plain scrim's alpha, when a hole
        // is shown.
        painter.fillPath(dim, withAlpha(c.scrim, p * 1.25));
        painter.setPen(QPen(withAlpha(c.onAccent, 0.85 * p), 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(hole, radius, radius);

        // The arrow from the bubble's edge to the cut-out.
        const QRect bubble = bubbleRect();
        // The tip follows the hole's centre but stays 24 inside the bubble's edges, so the base,
        // 10 on each side of the tip, stays on the straight part of the 16-radius edge.
        const double tipX = std::clamp(hole.center().x(), bubble.left() + 24.0, bubble.right() - 24.0);
        const double baseY = below_ ? bubble.top() + 1 : bubble.bottom();
        // The tip reaches the arrow's height beyond the edge, leaving the gap of 6 before the
        // hole. Below, the base is pulled 1 into the bubble and the tip 1 further out.
        const double tipY = below_ ? baseY - arrow - 1 : baseY + arrow;
        QPainterPath triangle;
        triangle.moveTo(tipX - arrow, baseY);
        triangle.lineTo(tipX, tipY);
        triangle.lineTo(tipX + arrow, baseY);
        triangle.closeSubpath();
        painter.setPen(Qt::NoPen);
        // Filled with the bubble's elevated colour so the arrow reads as part of the bubble.
        painter.setBrush(withAlpha(c.elevated, p));
        painter.drawPath(triangle);
    } else {
        painter.fillPath(dim, withAlpha(c.scrim, p));
    }
}

bool OnboardingOverlay::eventFilter(QObject *watched, QEvent *event) {
    if (watched == target_ && (event->type() == QEvent::Move || event->type() == QEvent::Resize ||
                               event->type() == QEvent::Show || event->type() == QEvent::Hide)) {
        layoutPanel();
        update();
    }
    // Overlay's own filter still follows the window's resizes.
    return Overlay::eventFilter(watched, event);
}

}  // namespace nimbra

/*
 * Paints each server row as a rounded card holding a flag, a title and description, a delay cell
 * and a heart, and turns left clicks on the card into row, delay or favourite signals. partsOf
 * divides the card into rectangles, and paint and editorEvent both call it with the same rect and
 * direction, so what is drawn matches what is hit. Flags are rendered once for each code, size,
 * pixel ratio and theme.
 */
#include "presentation/modules/servers/server_row_delegate.h"

#include "features/servers/server_list_operations.h"
#include "presentation/design_system/design_tokens.h"
#include "presentation/design_system/icons.h"
#include "presentation/design_system/ping_formatter.h"
#include "presentation/design_system/rounded_flag.h"
#include "presentation/design_system/spinner.h"
#include "presentation/design_system/typography.h"
#include "presentation/modules/servers/servers_list_model.h"
#include "presentation/theme/theme_controller.h"

#include <QAbstractItemView>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>

namespace nimbra {

namespace {

constexpr int kFlagSize = 36;
constexpr int kDelayWidth = 68;
constexpr int kHeartSize = 40;
const QColor kSelectedBorder(0xED, 0x04, 0x00);

// The cache is static, so every delegate and every list share one cache; it empties only through
// clearFlagCache.
QHash<QString, QPixmap> &flagCache() {
    static QHash<QString, QPixmap> cache;
    return cache;
}

// Lays `text` out in at most `maxLines` lines of `width`, the last one elided.
QStringList wrapped(const QString &text, const QFont &font, double width, int maxLines) {
    QStringList lines;
    QTextLayout layout(text, font);
    layout.beginLayout();
    while (true) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(width);
        // On the last allowed line, all the remaining text, with its whitespace collapsed, is
        // elided to the width instead of wrapping further. With maxLines 2 and a title that needs
        // three lines, the second line holds the remainder and ends in an ellipsis.
        if (lines.size() == maxLines - 1) {
            lines << QFontMetricsF(font).elidedText(text.mid(line.textStart()).simplified(), Qt::ElideRight, width);
            break;
        }
        lines << text.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    return lines;
}

}  // namespace

ServerRowDelegate::ServerRowDelegate(std::function<QString(int)> groupCaption, QObject *parent)
    : QStyledItemDelegate(parent), groupCaption_(std::move(groupCaption)) {}

QSize ServerRowDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &) const {
    // Every row has the same height whatever its text, which is why titles are cut to a fixed
    // number of lines.
    return {option.rect.width(), kRowHeight};
}

ServerRowDelegate::Parts ServerRowDelegate::partsOf(const QRect &rect, bool rightToLeft) {
    Parts parts;
    // The card is inset by space16 at the sides and by space4 above and below. The inner area adds
    // 14 on the left and 6 on the right for the flag and the heart.
    parts.card = QRectF(rect).adjusted(tokens::space16, tokens::space4, -tokens::space16, -tokens::space4);
    const QRectF inner = parts.card.adjusted(14, 0, -6, 0);
    const double middle = inner.center().y();
    parts.flag = QRectF(inner.left(), middle - kFlagSize / 2.0, kFlagSize, kFlagSize);
    parts.heart = QRectF(inner.right() - kHeartSize, middle - kHeartSize / 2.0, kHeartSize, kHeartSize);
    // The delay cell ends where the heart begins and takes the card's full height. The text fills
    // the space between the flag and the cell, 8 in from the top and the bottom.
    parts.delay = QRectF(parts.heart.left() - kDelayWidth, parts.card.top(), kDelayWidth, parts.card.height());
    parts.text = QRectF(parts.flag.right() + tokens::space12, parts.card.top() + 8,
                        parts.delay.left() - parts.flag.right() - tokens::space12 - tokens::space4,
                        parts.card.height() - 16);
    if (rightToLeft) {
        // Mirror every part around the card's centre line.
        const double axis = parts.card.center().x() * 2;
        for (QRectF *part : {&parts.flag, &parts.heart, &parts.delay, &parts.text}) {
            part->moveLeft(axis - part->right());
        }
    }
    return parts;
}

void ServerRowDelegate::clearFlagCache() { flagCache().clear(); }
int ServerRowDelegate::flagCacheSize() { return static_cast<int>(flagCache().size()); }

QPixmap ServerRowDelegate::flagPixmap(const QString &countryCode, int size, double dpr, bool dark) const {
    // Trimming and lowercasing let codes that differ only in case or spaces share one entry. The
    // theme is part of the key because the flag is painted with the light or dark colours.
    const QString key = QStringLiteral("%1|%2|%3|%4").arg(countryCode.trimmed().toLower()).arg(size).arg(dpr).arg(dark);
    auto &cache = flagCache();
    const auto found = cache.constFind(key);
    if (found != cache.cend()) return *found;
    // The pixmap holds the size times the ratio in device pixels and draws at the logical size: 36
    // at ratio 2 is 72 pixels shown as 36.
    QPixmap pixmap(QSize(size, size) * dpr);
    pixmap.setDevicePixelRatio(dpr);
    pixmap.fill(Qt::transparent);
    {
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        paintRoundedFlag(painter, QRectF(0, 0, size, size), resolveFlag(countryCode),
                         dark ? AppColors::dark() : AppColors::light());
    }
    cache.insert(key, pixmap);
    return pixmap;
}

void ServerRowDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const {
    const auto *model = qobject_cast<const ServersListModel *>(index.model());
    // Under any model other than ServersListModel, nothing is painted.
    if (!model) return;
    const PingedVpnConfiguration &row = model->row(index.row());
    const UserVpnConfiguration &user = row.configuration.user;
    const AppColors &colors = themeColors();
    const bool rtl = option.direction == Qt::RightToLeft;
    const Parts parts = partsOf(option.rect, rtl);
    // An empty selected id marks no row, so a row whose ip is also empty is never shown as
    // selected.
    const bool selected = !model->selectedId().isEmpty() && user.ip == model->selectedId();
    const bool hovered = option.state.testFlag(QStyle::State_MouseOver);
    const bool focused = option.state.testFlag(QStyle::State_HasFocus) && option.state.testFlag(QStyle::State_Selected);

    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);

    // The card.
    QPainterPath card;
    card.addRoundedRect(parts.card, tokens::radiusMedium, tokens::radiusMedium);
    painter->fillPath(card, hovered ? colors.surfaceHover : colors.surface);
    if (selected) {
        painter->setPen(QPen(kSelectedBorder, 2));
        painter->drawPath(card);
    } else {
        painter->setPen(QPen(colors.outline, 1));
        painter->drawPath(card);
    }
    if (focused) {
        QPainterPath ring;
        const double gap = tokens::focusRingGap;
        // The ring grows by the gap on each side and its radius grows by the same gap, so it stays
        // concentric with the card.
        ring.addRoundedRect(parts.card.adjusted(-gap, -gap, gap, gap), tokens::radiusMedium + gap,
                            tokens::radiusMedium + gap);
        painter->setPen(QPen(colors.focusRing, tokens::focusRingWidth));
        painter->drawPath(ring);
    }

    // The flag.
    const double dpr = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    painter->drawPixmap(parts.flag.topLeft(), flagPixmap(user.region.countryCode, kFlagSize, dpr, colors.isDark));

    // Title and description (or, for a group, its member count).
    QString secondary = user.description;
    const QStringList members = server_list::groupMembersOf(row.configuration);
    // A group with no description of its own shows the caption for its member count, or nothing if
    // there is no caption function.
    if (secondary.isEmpty() && !members.isEmpty() && groupCaption_) secondary = groupCaption_(members.size());
    const QFont titleFont = Typography::font(TextStyle::body, QFont::DemiBold);
    const QFont captionFont = Typography::font(TextStyle::caption);
    const QFontMetricsF titleMetrics(titleFont);
    const QFontMetricsF captionMetrics(captionFont);
    // Three title lines fill the uniform row without a description.
    const QStringList titleLines = wrapped(user.title, titleFont, parts.text.width(), secondary.isEmpty() ? 3 : 2);
    const double titleHeight = titleLines.size() * titleMetrics.lineSpacing();
    // Example: two title lines at a spacing of 20, plus a caption spacing of 16, give 40 + 16 + 2
    // = 58. The block therefore starts 29 above the text area's centre.
    const double blockHeight = titleHeight + (secondary.isEmpty() ? 0 : captionMetrics.lineSpacing() + 2);
    double y = parts.text.center().y() - blockHeight / 2;
    const Qt::Alignment align = (rtl ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter;
    painter->setFont(titleFont);
    painter->setPen(colors.textPrimary);
    for (const QString &line : titleLines) {
        painter->drawText(QRectF(parts.text.left(), y, parts.text.width(), titleMetrics.lineSpacing()), align, line);
        y += titleMetrics.lineSpacing();
    }
    if (!secondary.isEmpty()) {
        painter->setFont(captionFont);
        painter->setPen(colors.textSecondary);
        const QString elided = captionMetrics.elidedText(secondary.simplified(), Qt::ElideRight, parts.text.width());
        painter->drawText(QRectF(parts.text.left(), y + 2, parts.text.width(), captionMetrics.lineSpacing()), align,
                          elided);
    }

    // The delay cell.
    const QString delayText = PingFormatter::cellText(row.ping);
    const bool testing = model->isTesting(index.row());
    const QRectF cell = parts.delay;
    // A readable delay becomes a pill, a test in progress becomes a spinner, and a dashed or
    // missing ping shows the reload icon. An empty text for a row that has a ping and is not being
    // tested leaves the cell blank.
    if (!delayText.isEmpty() && delayText != QStringLiteral("---")) {
        const PingLevel level = PingFormatter::levelOf(row.ping);
        const QColor tone = PingFormatter::colorOf(level, colors);
        painter->setFont(Typography::font(TextStyle::caption, QFont::DemiBold));
        const QFontMetricsF metrics(painter->font());
        // The pill is the text width plus 8 on each side, but never wider than the cell minus 4.
        // In a 68-wide cell, a 40-wide text gives 56 and a 60-wide text gives 64.
        const double pillWidth = std::min(cell.width() - 4, metrics.horizontalAdvance(delayText) + 16);
        const QRectF pill(cell.center().x() - pillWidth / 2, cell.center().y() - 12, pillWidth, 24);
        QColor fill = tone;
        fill.setAlphaF(colors.isDark ? 0.18 : 0.12);
        painter->setPen(Qt::NoPen);
        painter->setBrush(fill);
        painter->drawRoundedRect(pill, 12, 12);
        painter->setPen(tone);
        painter->drawText(pill, Qt::AlignCenter, delayText);
    } else if (testing) {
        paintSpinner(*painter, QRectF(cell.center().x() - 9, cell.center().y() - 9, 18, 18), colors.accent);
    } else if (delayText == QStringLiteral("---") || !row.ping) {
        // Not measured: the reload control, with the dashes a finished test leaves.
        paintIcon(*painter, Icon::refresh, QRectF(cell.center().x() - 10, cell.center().y() - 10, 20, 20),
                  colors.textSecondary);
    }

    // The heart.
    const bool favorite = user.isFavorite;
    // The 40-square heart area is inset by 10 on each side, so the icon is drawn 20 square.
    paintIcon(*painter, favorite ? Icon::heartFilled : Icon::heart, parts.heart.adjusted(10, 10, -10, -10),
              favorite ? colors.accent : colors.textDisabled);
    painter->restore();
}

bool ServerRowDelegate::editorEvent(QEvent *event, QAbstractItemModel *model, const QStyleOptionViewItem &option,
                                    const QModelIndex &index) {
    // Only releases are handled here; presses and moves go to the base class.
    if (event->type() != QEvent::MouseButtonRelease) return QStyledItemDelegate::editorEvent(event, model, option, index);
    const auto *mouse = static_cast<QMouseEvent *>(event);
    if (mouse->button() != Qt::LeftButton) return false;
    const Parts parts = partsOf(option.rect, option.direction == Qt::RightToLeft);
    const QPointF at = mouse->position();
    // Clicks in the margins around the card return false, so the view handles them as usual.
    if (!parts.card.contains(at)) return false;
    // The heart is checked before the delay cell, which borders it; anywhere else on the card
    // counts as a row click.
    if (parts.heart.contains(at)) {
        Q_EMIT favoriteClicked(index.row());
    } else if (parts.delay.contains(at)) {
        Q_EMIT delayClicked(index.row());
    } else {
        Q_EMIT rowClicked(index.row());
    }
    return true;
}

}  // namespace nimbra

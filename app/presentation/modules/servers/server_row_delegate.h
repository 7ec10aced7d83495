#pragma once

#include <QHash>
#include <QPixmap>
#include <QStyledItemDelegate>

#include <functional>

namespace nimbra {

class ServersListModel;

// Paints a server row (`ServerItem`) as a card: the rounded flag, the title and one line
// of description, the delay cell and the heart; the selected server has a red border.
// Only rows in view are painted, and each flag is drawn once per size and theme.
class ServerRowDelegate final : public QStyledItemDelegate {
    Q_OBJECT
public:
    static constexpr int kRowHeight = 76;

    // `groupCaption` gives the caption of a group row from its member count.
    ServerRowDelegate(std::function<QString(int members)> groupCaption, QObject *parent = nullptr);

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;

    // The parts of a row at `rect` that take clicks of their own.
    struct Parts {
        QRectF card, flag, text, delay, heart;
    };
    static Parts partsOf(const QRect &rect, bool rightToLeft);

    static void clearFlagCache();
    static int flagCacheSize();

Q_SIGNALS:
    void rowClicked(int row);
    void favoriteClicked(int row);
    void delayClicked(int row);

protected:
    bool editorEvent(QEvent *event, QAbstractItemModel *model, const QStyleOptionViewItem &option,
                     const QModelIndex &index) override;

private:
    QPixmap flagPixmap(const QString &countryCode, int size, double dpr, bool dark) const;

    std::function<QString(int)> groupCaption_;
};

}  // namespace nimbra

#pragma once

#include "domain/vpn_configuration.h"

#include <QAbstractListModel>
#include <QHash>
#include <QSet>

namespace nimbra {

// The rows of one servers tab. A new list with the same servers in the same order only
// reports the rows whose content changed (a batch of delays repaints a few rows, not
// the list); any other change resets the model.
class ServersListModel final : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role {
        IdentifierRole = Qt::UserRole + 1,
        DelayRole,
        FavoriteRole,
        SelectedRole,
    };

    explicit ServersListModel(QObject *parent = nullptr);

    void setRows(const QList<PingedVpnConfiguration> &rows);
    const QList<PingedVpnConfiguration> &rows() const { return rows_; }
    const PingedVpnConfiguration &row(int index) const { return rows_.at(index); }

    // The application's selected server (its row gets the red border).
    void setSelectedId(const QString &id);
    const QString &selectedId() const { return selectedId_; }
    // Servers whose own test runs, and whether the whole list is being tested.
    void setTesting(const QSet<QString> &ids, bool wholeList);
    bool isTesting(int index) const;
    bool isWholeListTesting() const { return wholeList_; }

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;

    // The favourite rows, in order.
    static QList<PingedVpnConfiguration> favoritesOf(const QList<PingedVpnConfiguration> &rows);
    // By title, plain case-sensitive comparison; equal titles keep their order.
    static QList<PingedVpnConfiguration> sortedByTitle(const QList<PingedVpnConfiguration> &rows);

private:
    void rowsChanged(const QList<int> &changed);
    int indexOf(const QString &id) const;

    QList<PingedVpnConfiguration> rows_;
    QHash<QString, int> indexById_;
    QString selectedId_;
    QSet<QString> testing_;
    bool wholeList_ = false;
};

}  // namespace nimbra

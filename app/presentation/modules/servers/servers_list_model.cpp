/*
 * Holds the rows of one servers list and answers the roles the row delegate reads. setRows
 * compares server ids position by position. A different sequence of ids resets the model and
 * rebuilds indexById_. The same sequence emits dataChanged only for rows whose content differs.
 * setSelectedId and setTesting map their changes to row numbers through indexById_ and hand them
 * to rowsChanged.
 */
#include "presentation/modules/servers/servers_list_model.h"

#include <algorithm>

namespace nimbra {

ServersListModel::ServersListModel(QObject *parent) : QAbstractListModel(parent) {}

int ServersListModel::rowCount(const QModelIndex &parent) const {
    // A flat list has no children, so any valid parent reports 0 rows.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant ServersListModel::data(const QModelIndex &index, int role) const {
    if (!index.isValid() || index.row() >= rows_.size()) return {};
    const PingedVpnConfiguration &row = rows_.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole: return row.configuration.user.title;
    case Qt::AccessibleDescriptionRole: return row.configuration.user.description;
    case IdentifierRole: return row.configuration.ip();
    // A server without a delay yields an empty QVariant rather than 0.
    case DelayRole: return row.ping ? QVariant(*row.ping) : QVariant();
    case FavoriteRole: return row.configuration.user.isFavorite;
    // An empty selected id matches no row, not even one whose ip is empty.
    case SelectedRole: return !selectedId_.isEmpty() && row.configuration.ip() == selectedId_;
    default: return {};
    }
}

void ServersListModel::setRows(const QList<PingedVpnConfiguration> &rows) {
    // For example, old ids [a, b] and new ids [b, a] have the same size but differ at position 0,
    // so the model resets.
    bool sameServers = rows.size() == rows_.size();
    for (qsizetype i = 0; sameServers && i < rows.size(); ++i) {
        sameServers = rows[i].configuration.ip() == rows_[i].configuration.ip();
    }
    if (!sameServers) {
        beginResetModel();
        rows_ = rows;
        indexById_.clear();
        indexById_.reserve(rows_.size());
        // If two rows share an id, insert keeps the later row's index.
        for (int i = 0; i < rows_.size(); ++i) indexById_.insert(rows_[i].configuration.ip(), i);
        endResetModel();
        return;
    }
    QList<int> changed;
    for (int i = 0; i < rows.size(); ++i) {
        if (!(rows[i] == rows_[i])) changed.append(i);
    }
    // indexById_ stays valid here because the ids and their order are unchanged.
    rows_ = rows;
    rowsChanged(changed);
}

void ServersListModel::rowsChanged(const QList<int> &changed) {
    // Neighbouring rows go out as one range.
    for (qsizetype i = 0; i < changed.size();) {
        qsizetype j = i;
        while (j + 1 < changed.size() && changed[j + 1] == changed[j] + 1) ++j;
        Q_EMIT dataChanged(index(changed[i]), index(changed[j]));
        i = j + 1;
    }
}

int ServersListModel::indexOf(const QString &id) const { return indexById_.value(id, -1); }

void ServersListModel::setSelectedId(const QString &id) {
    if (id == selectedId_) return;
    QList<int> changed;
    // Repaints the row losing the border and the row gaining it; ids with no row here are skipped.
    for (const int index : {indexOf(selectedId_), indexOf(id)}) {
        if (index >= 0) changed.append(index);
    }
    selectedId_ = id;
    std::sort(changed.begin(), changed.end());
    rowsChanged(changed);
}

void ServersListModel::setTesting(const QSet<QString> &ids, bool wholeList) {
    if (ids == testing_ && wholeList == wholeList_) return;
    // Switching whole-list mode changes isTesting for every row, so every row repaints.
    if (wholeList != wholeList_) {
        testing_ = ids;
        wholeList_ = wholeList;
        if (!rows_.isEmpty()) Q_EMIT dataChanged(index(0), index(static_cast<int>(rows_.size()) - 1));
        return;
    }
    QList<int> changed;
    // Only ids that entered or left the testing set produce row updates.
    for (const QString &id : ids) {
        if (!testing_.contains(id) && indexOf(id) >= 0) changed.append(indexOf(id));
    }
    for (const QString &id : testing_) {
        if (!ids.contains(id) && indexOf(id) >= 0) changed.append(indexOf(id));
    }
    testing_ = ids;
    std::sort(changed.begin(), changed.end());
    rowsChanged(changed);
}

bool ServersListModel::isTesting(int index) const {
    // During a whole-list test this returns true for every index, including out-of-range ones.
    return wholeList_ || (index >= 0 && index < rows_.size() && testing_.contains(rows_[index].configuration.ip()));
}

QList<PingedVpnConfiguration> ServersListModel::favoritesOf(const QList<PingedVpnConfiguration> &rows) {
    QList<PingedVpnConfiguration> favorites;
    for (const auto &row : rows) {
        if (row.configuration.user.isFavorite) favorites.append(row);
    }
    return favorites;
}

QList<PingedVpnConfiguration> ServersListModel::sortedByTitle(const QList<PingedVpnConfiguration> &rows) {
    // Sorting positions and placing each row once is far cheaper than moving rows.
    std::vector<qsizetype> order(rows.size());
    for (qsizetype i = 0; i < rows.size(); ++i) order[i] = i;
    // A case-sensitive compare orders by UTF-16 code unit, so the titles "b", "A", "a" sort as
    // "A", "a", "b".
    std::stable_sort(order.begin(), order.end(), [&rows](qsizetype a, qsizetype b) {
        return QString::compare(rows[a].configuration.user.title, rows[b].configuration.user.title, Qt::CaseSensitive) < 0;
    });
    QList<PingedVpnConfiguration> sorted;
    sorted.reserve(rows.size());
    for (qsizetype i : order) sorted.append(rows[i]);
    return sorted;
}

}  // namespace nimbra

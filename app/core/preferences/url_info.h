#pragma once

#include "domain/json.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <functional>
#include <initializer_list>

namespace nimbra {

// A domain entry of the split-tunnelling and block lists. Two entries are equal when
// their urls are equal: name and flags do not count, so a set holds each URL once.
struct UrlInfo {
    QString url;
    QString name;
    bool isUsersUrl = false;
    bool isActive = false;

    bool operator==(const UrlInfo &other) const { return url == other.url; }
    // Equality of every field, for when the flags matter.
    bool sameFields(const UrlInfo &other) const {
        return url == other.url && name == other.name && isUsersUrl == other.isUsersUrl && isActive == other.isActive;
    }

    Json toJson() const;  // {"url", "name", "isUsersUrl", "isActive"}
    // "url" and "name" are required, the flags default to false; throws nimbra::Error
    // (code jsonDecode) for anything else.
    static UrlInfo fromJson(const Json &json);
};

inline size_t qHash(const UrlInfo &info, size_t seed = 0) { return qHash(info.url, seed); }

// An insertion-ordered set of UrlInfo, unique by url: the lists are shown to users in
// the order their entries were added, and inserting a known url keeps the first entry.
class UrlInfoSet {
public:
    UrlInfoSet() = default;
    UrlInfoSet(std::initializer_list<UrlInfo> values);
    explicit UrlInfoSet(const QList<UrlInfo> &values);

    // False, and nothing changes, when an entry with the same url is held already.
    bool insert(const UrlInfo &info);
    bool contains(const QString &url) const { return urls_.contains(url); }
    qsizetype removeIf(const std::function<bool(const UrlInfo &)> &predicate);

    const QList<UrlInfo> &values() const { return values_; }
    qsizetype size() const { return values_.size(); }
    bool isEmpty() const { return values_.isEmpty(); }
    QList<UrlInfo>::const_iterator begin() const { return values_.cbegin(); }
    QList<UrlInfo>::const_iterator end() const { return values_.cend(); }
    // Same urls in the same order.
    bool operator==(const UrlInfoSet &other) const { return values_ == other.values_; }

    Json toJson() const;
    // A JSON array of UrlInfo objects; throws nimbra::Error on any other shape.
    static UrlInfoSet fromJson(const Json &json);

private:
    QList<UrlInfo> values_;
    QSet<QString> urls_;
};

}  // namespace nimbra

template <>
struct std::hash<nimbra::UrlInfo> {
    size_t operator()(const nimbra::UrlInfo &info) const noexcept { return qHash(info.url); }
};

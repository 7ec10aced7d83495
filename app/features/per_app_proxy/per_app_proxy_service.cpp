/*
 * Keeps the excluded program paths in Preferences and merges them with the user's programs and the
 * host's programs into one list. Each addition or removal hands `updateExcludePerProxyApps` a
 * function of the stored list, so the edit applies to the list as it is stored at that moment.
 * `getApps` awaits three sources one after another and keeps only the first entry for each
 * lower-cased package name.
 */
#include "features/per_app_proxy/per_app_proxy_service.h"

#include "core/preferences/preferences.h"
#include "features/per_app_proxy/apps_repository.h"

#include <QSet>

namespace nimbra {

PerAppProxyService::PerAppProxyService(std::shared_ptr<Preferences> preferences,
                                       std::shared_ptr<AbstractAppsRepository> apps)
    : preferences_(std::move(preferences)), apps_(std::move(apps)) {}

QCoro::Task<QStringList> PerAppProxyService::currentApps() { return preferences_->excludePerProxyApps(); }

QCoro::Task<> PerAppProxyService::addExcludeApps(QStringList paths) {
    auto update = preferences_->updateExcludePerProxyApps([paths](const QStringList &stored) {
        QStringList updated = stored;
        // Paths already stored, or repeated within `paths`, are added once, in the order they
        // first appear; the comparison is case-sensitive.
        for (const QString &path : paths) {
            if (!updated.contains(path)) updated.append(path);
        }
        return updated;
    });
    co_await std::move(update);
}

QCoro::Task<> PerAppProxyService::removeExcludeApps(QStringList paths) {
    // A set for quick lookups. The stored order is kept, and every copy of a removed path is
    // dropped.
    const QSet<QString> removed(paths.begin(), paths.end());
    auto update = preferences_->updateExcludePerProxyApps([removed](const QStringList &stored) {
        QStringList updated;
        for (const QString &path : stored) {
            if (!removed.contains(path)) updated.append(path);
        }
        return updated;
    });
    co_await std::move(update);
}

QString PerAppProxyService::executableName(const QString &path) {
    // Takes the later of the last backslash and the last slash; with neither, `cut` is -1 and
    // mid(0) keeps the whole path. For example, "C:\Tools\App.EXE" gives "App".
    const qsizetype cut = std::max(path.lastIndexOf(QLatin1Char('\\')), path.lastIndexOf(QLatin1Char('/')));
    QString name = path.mid(cut + 1);
    if (name.endsWith(QLatin1String(".exe"), Qt::CaseInsensitive)) name.chop(4);
    return name;
}

QCoro::Task<QList<InstalledPackageInfo>> PerAppProxyService::getApps() {
    // The pointers are copied before the first await, so the services stay alive while the
    // coroutine is suspended.
    auto preferences = preferences_;
    auto apps = apps_;
    QList<InstalledPackageInfo> result;
    QSet<QString> seen;
    const auto add = [&](InstalledPackageInfo info) {
        // The key is lower-cased, so entries whose package names differ only in case count as one.
        const QString key = info.packageName.toLower();
        if (seen.contains(key)) return;
        seen.insert(key);
        result.append(std::move(info));
    };
    const QList<InstalledPackageInfo> user = co_await preferences->userSplitTunnelingApps();
    const QList<InstalledPackageInfo> installed = co_await apps->getApps();
    const QStringList listed = co_await preferences->excludePerProxyApps();
    // The order sets precedence: the user's entries win over the host's, and stored paths are
    // added only when neither source already had them.
    for (const auto &info : user) add(info);
    for (const auto &info : installed) add(info);
    for (const QString &path : listed) {
        add(InstalledPackageInfo{path, executableName(path), false, false});
    }
    co_return result;
}

}  // namespace nimbra

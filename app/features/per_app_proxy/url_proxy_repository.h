#pragma once

#include "core/preferences/routing_settings.h"
#include "core/preferences/url_info.h"
#include "core/utils/app_assets.h"

#include <QCoro/QCoroTask>
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>

namespace nimbra {

class Preferences;

// The URL list of split tunnelling and its mode.
class AbstractUrlProxyRepository {
public:
    virtual ~AbstractUrlProxyRepository() = default;
    virtual QCoro::Task<UrlInfoSet> getUserUrls() = 0;
    // The built-in catalogue, then the user's, with the switches of the URL list.
    virtual QCoro::Task<UrlInfoSet> getUrls() = 0;
    // Switches the given URLs on; the URL list then holds the whole catalogue.
    virtual QCoro::Task<> addExcludeUrls(QStringList urls) = 0;
    // Switches the given URLs off in the URL list.
    virtual QCoro::Task<> removeExcludeUrls(QStringList urls) = 0;
    virtual QCoro::Task<PerAppProxyMode> currentMode() = 0;
    virtual QCoro::Task<QStringList> currentSplitTunnelingHosts() = 0;
    virtual QCoro::Task<QStringList> currentExcludeUrls() = 0;
};

class UrlProxyRepository final : public AbstractUrlProxyRepository {
public:
    UrlProxyRepository(std::shared_ptr<Preferences> preferences, AppAssets assets);

    QCoro::Task<UrlInfoSet> getUserUrls() override;
    QCoro::Task<UrlInfoSet> getUrls() override;
    QCoro::Task<> addExcludeUrls(QStringList urls) override;
    QCoro::Task<> removeExcludeUrls(QStringList urls) override;
    QCoro::Task<PerAppProxyMode> currentMode() override;
    QCoro::Task<QStringList> currentSplitTunnelingHosts() override;
    QCoro::Task<QStringList> currentExcludeUrls() override;

private:
    std::shared_ptr<Preferences> preferences_;
    AppAssets assets_;
};

}  // namespace nimbra

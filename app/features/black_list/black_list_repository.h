#pragma once

#include "core/preferences/url_info.h"
#include "core/utils/app_assets.h"

#include <QCoro/QCoroTask>
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>

namespace nimbra {

class Preferences;

// The block list: the built-in catalogue plus the user's entries, each with a switch.
class AbstractBlackListRepository {
public:
    virtual ~AbstractBlackListRepository() = default;
    virtual QCoro::Task<UrlInfoSet> getUrls() = 0;
    virtual QCoro::Task<> addBlockedUrls(QStringList urls) = 0;
    virtual QCoro::Task<> removeBlockedUrls(QStringList urls) = 0;
    virtual QCoro::Task<QStringList> currentBlockedUrls() = 0;
    // Empty while the block list is switched off.
    virtual QCoro::Task<QStringList> currentBlockedHosts() = 0;
};

class BlackListRepository final : public AbstractBlackListRepository {
public:
    BlackListRepository(std::shared_ptr<Preferences> preferences, AppAssets assets);

    QCoro::Task<UrlInfoSet> getUrls() override;
    QCoro::Task<> addBlockedUrls(QStringList urls) override;
    QCoro::Task<> removeBlockedUrls(QStringList urls) override;
    QCoro::Task<QStringList> currentBlockedUrls() override;
    QCoro::Task<QStringList> currentBlockedHosts() override;

private:
    std::shared_ptr<Preferences> preferences_;
    AppAssets assets_;
};

}  // namespace nimbra

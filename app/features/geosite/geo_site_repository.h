#pragma once

#include "core/utils/app_assets.h"
#include "core/utils/subscription.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace nimbra {

class EventBus;
class Preferences;

// A site category of the split-tunnelling screen.
struct GeoSiteCategory {
    QString id;
    QString title;
    std::optional<QString> domain;
    bool hasMetadata = false;

    bool operator==(const GeoSiteCategory &) const = default;
};

class AbstractGeoSiteRepository {
public:
    virtual ~AbstractGeoSiteRepository() = default;
    // The installed categories sorted by id; throws nimbra::Error when neither the
    // installed nor the shipped index, or the shipped metadata, can be decoded.
    virtual QCoro::Task<QList<GeoSiteCategory>> getCategories() = 0;
    // The selected identifiers, in the order they were first selected.
    virtual QCoro::Task<QStringList> getSelected() = 0;
    virtual QCoro::Task<> setSelected(QString id, bool selected) = 0;
};

class GeoSiteRepository final : public AbstractGeoSiteRepository {
public:
    GeoSiteRepository(std::shared_ptr<Preferences> preferences, std::shared_ptr<EventBus> eventBus, AppAssets assets);

    QCoro::Task<QList<GeoSiteCategory>> getCategories() override;
    QCoro::Task<QStringList> getSelected() override;
    QCoro::Task<> setSelected(QString id, bool selected) override;

private:
    std::shared_ptr<Preferences> preferences_;
    AppAssets assets_;
    // Shared with the event listener, which may outlive a running call.
    std::shared_ptr<std::optional<QList<GeoSiteCategory>>> cache_ =
        std::make_shared<std::optional<QList<GeoSiteCategory>>>();
    Subscription indexUpdated_;
};

}  // namespace nimbra

#pragma once

#include "core/async/workers.h"
#include "core/utils/app_assets.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <memory>

namespace nimbra {

class Logger;

class AbstractSrsFilesService {
public:
    virtual ~AbstractSrsFilesService() = default;
    // Installs the shipped rule-set files under `base` once per marker version (a failed
    // copy is logged) and returns the rule-set directory, base + "/srs". Throws for an
    // empty base, which would name the root of the file system.
    virtual QCoro::Task<QString> ensureSrsFiles(QString base) = 0;
};

class SrsFilesService final : public AbstractSrsFilesService {
public:
    SrsFilesService(std::shared_ptr<Logger> logger, AppAssets assets);

    QCoro::Task<QString> ensureSrsFiles(QString base) override;

private:
    std::shared_ptr<Logger> logger_;
    AppAssets assets_;
    // One installer at a time: a second caller waits and then finds the marker.
    std::shared_ptr<SerialWorker> worker_ = std::make_shared<SerialWorker>();
};

}  // namespace nimbra

/*
 * Builds SerialWorker's single-thread pool and, on destruction or in waitForIdle, blocks until
 * every queued call has finished.
 */
#include "core/async/workers.h"

namespace nimbra {

SerialWorker::SerialWorker() : pool_(std::make_unique<QThreadPool>()) {
    pool_->setMaxThreadCount(1);
    pool_->setExpiryTimeout(5000);
}

SerialWorker::~SerialWorker() { pool_->waitForDone(); }

void SerialWorker::waitForIdle() { pool_->waitForDone(); }

}  // namespace nimbra

#include "presentation/app/close_request_handler.h"

#include "core/async/timeout.h"
#include "core/error.h"
#include "core/logger/logger.h"
#include "features/vpn_connection/vpn_manager.h"
#include "presentation/app/window_bounds_keeper.h"
#include "presentation/app/window_manager.h"

namespace nimbra {

CloseRequestHandler::CloseRequestHandler(Dependencies d) : d_(std::move(d)) {}

CloseRequestHandler::~CloseRequestHandler() { *alive_ = false; }

QCoro::Task<bool> CloseRequestHandler::closedWithoutConnection() {
    const auto alive = alive_;
    if (d_.bounds) {
        auto saving = d_.bounds->saveNow();
        co_await std::move(saving);
        if (!*alive) co_return true;
    }
    const ConnectionStatus status = d_.vpn->currentStatus();
    if (status != ConnectionStatus::Connected && status != ConnectionStatus::Connecting) {
        d_.window->destroy();
        co_return true;
    }
    co_return false;
}

QCoro::Task<> CloseRequestHandler::handleCloseRequest() {
    const auto alive = alive_;
    auto settling = closedWithoutConnection();
    const bool done = co_await std::move(settling);
    if (done) co_return;
    if (dialogShowing_) co_return;
    dialogShowing_ = true;
    auto asking = d_.confirm();
    const bool yes = co_await std::move(asking);
    // The answer only counts while the root view still exists.
    if (!*alive) co_return;
    dialogShowing_ = false;
    // A termination that came while the dialog was up has already taken over.
    if (!yes || terminating_) co_return;
    terminating_ = true;
    auto closing = turnOffAndClose();
    co_await std::move(closing);
}

QCoro::Task<> CloseRequestHandler::handleTerminationRequest() {
    if (terminating_) co_return;
    terminating_ = true;
    d_.logger->info(QStringLiteral("Termination requested, closing"));
    auto settling = closedWithoutConnection();
    const bool done = co_await std::move(settling);
    if (done) co_return;
    auto closing = turnOffAndClose();
    co_await std::move(closing);
}

QCoro::Task<> CloseRequestHandler::turnOffAndClose() {
    const auto alive = alive_;
    d_.window->hide();
    try {
        auto disabling = d_.vpn->disableVpn();
        auto bounded = awaitWithin(std::move(disabling), *d_.scheduler, kDisconnectLimit);
        co_await std::move(bounded);
    } catch (const std::exception &) {
        d_.logger->error(QStringLiteral("Failed to stop VPN on exit"), describeException(std::current_exception()));
    }
    if (!*alive) co_return;
    d_.window->destroy();
}

}  // namespace nimbra

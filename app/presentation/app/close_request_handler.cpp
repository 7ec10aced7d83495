/*
 * Turns a window close request or a process termination signal into an orderly shutdown. Both
 * paths first save the bounds through closedWithoutConnection and finish there when the VPN is
 * neither connected nor connecting. Otherwise a close request asks through d_.confirm and a
 * termination does not, and both then go through turnOffAndClose. The flags dialogShowing_ and
 * terminating_ are shared by the two paths, so a termination that arrives during the dialog or the
 * disconnect is not run twice.
 */
#include "presentation/app/close_request_handler.h"

#include "core/async/task_utils.h"
#include "core/async/timeout.h"
#include "domain/error.h"
#include "core/logger/logger.h"
#include "features/vpn_connection/vpn_manager.h"
#include "presentation/app/termination_signals.h"
#include "presentation/app/window_bounds_keeper.h"
#include "presentation/app/window_manager.h"

namespace nimbra {

CloseRequestHandler::CloseRequestHandler(Dependencies d) : d_(std::move(d)) {}

// Ending the lifetime invalidates the token every guarded wait holds, so no pending step resumes
// into a destroyed handler.
CloseRequestHandler::~CloseRequestHandler() { lifetime_.end(); }

void CloseRequestHandler::listen(QObject *context) {
    // Both connections are tied to `context` and so drop with it; spawn starts each request as a
    // task nobody awaits.
    QObject::connect(d_.window, &AbstractWindowManager::closeRequested, context, [this] { spawn(handleCloseRequest()); });
    QObject::connect(&TerminationSignals::instance(), &TerminationSignals::requested, context,
                     [this] { spawn(handleTerminationRequest()); });
}

void CloseRequestHandler::closeWindow() {
    d_.window->destroy();
    // A session's end that Windows holds for this close may go on now.
    TerminationSignals::instance().settle();
}

QCoro::Task<> CloseRequestHandler::handleCloseRequest() { return endsQuietly(closeOnRequest()); }

QCoro::Task<> CloseRequestHandler::handleTerminationRequest() { return endsQuietly(closeOnTermination()); }

QCoro::Task<bool> CloseRequestHandler::closedWithoutConnection() {
    if (d_.bounds) {
        // Bounds that cannot be written (a damaged preferences file) are lost, nothing more.
        try {
            // Guarded like every wait here, so a handler destroyed during the save does not reach
            // the status check below.
            auto saving = guard(lifetime_.token(), d_.bounds->saveNow());
            co_await std::move(saving);
        } catch (const std::exception &) {
            d_.logger->error(QStringLiteral("Failed to save the window bounds on exit"),
                             describeException(std::current_exception()));
        }
    }
    // Read only after the save has finished, because the connection may have changed during that
    // wait.
    const ConnectionStatus status = d_.vpn->currentStatus();
    if (status != ConnectionStatus::Connected && status != ConnectionStatus::Connecting) {
        closeWindow();
        co_return true;
    }
    co_return false;
}

QCoro::Task<> CloseRequestHandler::closeOnRequest() {
    auto settling = closedWithoutConnection();
    const bool done = co_await std::move(settling);
    if (done) co_return;
    // A repeated close request while the question is up still saves the bounds again, but never
    // opens a second dialog.
    if (dialogShowing_) co_return;
    dialogShowing_ = true;
    // A question that cannot be asked does not keep the window: the user asked to close.
    bool yes = true;
    try {
        // The answer only counts while the root view still exists.
        auto asking = guard(lifetime_.token(), d_.confirm());
        yes = co_await std::move(asking);
    } catch (const std::exception &) {
        d_.logger->error(QStringLiteral("Failed to ask before closing"), describeException(std::current_exception()));
    }
    dialogShowing_ = false;
    // A termination that came while the dialog was up has already taken over.
    if (!yes || terminating_) co_return;
    // Set before the disconnect starts, so a termination signal arriving now returns at once
    // instead of disabling the VPN a second time.
    terminating_ = true;
    auto closing = turnOffAndClose();
    co_await std::move(closing);
}

QCoro::Task<> CloseRequestHandler::closeOnTermination() {
    // Ignores a second termination signal, and one arriving after a confirmed close request has
    // begun its own disconnect.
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
    // Hidden first, so the user does not watch the window wait for up to kDisconnectLimit.
    d_.window->hide();
    try {
        auto disabling = d_.vpn->disableVpn();
        // The disable is bounded by kDisconnectLimit on the scheduler and guarded by the lifetime
        // token.
        auto bounded = guard(lifetime_.token(), awaitWithin(std::move(disabling), *d_.scheduler, kDisconnectLimit));
        co_await std::move(bounded);
    } catch (const std::exception &) {
        d_.logger->error(QStringLiteral("Failed to stop VPN on exit"), describeException(std::current_exception()));
    }
    // Reached whether the disable finished or threw, so the window closes even when the VPN could
    // not be stopped.
    closeWindow();
}

}  // namespace nimbra

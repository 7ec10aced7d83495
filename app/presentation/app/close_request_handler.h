#pragma once

#include "core/async/lifetime.h"
#include "core/async/scheduler.h"

#include <QCoro/QCoroTask>

#include <QObject>

#include <functional>
#include <memory>

namespace nimbra {

class AbstractVpnManager;
class AbstractWindowManager;
class Logger;
class WindowBoundsKeeper;

// What the close button does while closing is prevented: save the bounds, and close at
// once unless the VPN is connected or connecting; then ask first (one dialog at a time),
// and on yes hide the window, turn the VPN off within 5 seconds and close. A step that
// fails is logged and the close goes on: nothing may keep the process or the tunnel up.
class CloseRequestHandler {
public:
    static constexpr Milliseconds kDisconnectLimit{5000};
    // Shows the confirmation; true only when the user chose to close.
    using Confirm = std::function<QCoro::Task<bool>()>;

    struct Dependencies {
        AbstractWindowManager *window = nullptr;
        WindowBoundsKeeper *bounds = nullptr;
        std::shared_ptr<AbstractVpnManager> vpn;
        std::shared_ptr<Logger> logger;
        std::shared_ptr<Scheduler> scheduler;
        Confirm confirm;
    };

    explicit CloseRequestHandler(Dependencies d);
    ~CloseRequestHandler();

    // Answers the window's close requests and the process's termination signals from
    // now on, for as long as `context` lives (which must not outlive this handler).
    void listen(QObject *context);

    QCoro::Task<> handleCloseRequest();
    // The system asks the process to end (a signal, the session ending): no question;
    // the VPN is turned off within the same 5 seconds and the window closes.
    QCoro::Task<> handleTerminationRequest();
    bool dialogShowing() const { return dialogShowing_; }
    bool terminating() const { return terminating_; }

private:
    // The steps of the two requests. After each wait they go on only while this handler
    // lives; the public requests end quietly when it is gone.
    QCoro::Task<> closeOnRequest();
    QCoro::Task<> closeOnTermination();
    // Saves the bounds, then closes at once when no connection needs ending; true when
    // closed.
    QCoro::Task<bool> closedWithoutConnection();
    QCoro::Task<> turnOffAndClose();
    // Closes the window and settles the termination request a system may be holding.
    void closeWindow();

    Dependencies d_;
    bool dialogShowing_ = false;
    bool terminating_ = false;
    Lifetime lifetime_;
};

}  // namespace nimbra

#pragma once

#include "domain/error.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <memory>

namespace nimbra {

// The operating system's notification facility: the desktop's notification service over
// D-Bus on Linux, a notification-area balloon on Windows. A call the facility refuses or
// cannot take throws SystemNotificationError.
class AbstractSystemNotifications {
public:
    virtual ~AbstractSystemNotifications() = default;
    // Prepares the facility without waiting on it; again after a failure.
    virtual QCoro::Task<> initialize() = 0;
    // A desktop asks no permission: this proves that the facility is there to show one.
    virtual QCoro::Task<> requestPermission() = 0;
    // Opens the system's settings of notifications.
    virtual QCoro::Task<> openSettings() = 0;
    virtual QCoro::Task<> show(QString title, QString body) = 0;
};

// The facility's refusal: the platform's own code (a D-Bus error name, a Win32 error)
// is the detail.
class SystemNotificationError : public Error {
public:
    SystemNotificationError(QString message, QString platformCode)
        : Error(std::move(message), ErrorCode::hostFailure, std::move(platformCode)) {}
};

// The facility of the platform the client was built for; `iconFile` is the client's icon
// for a facility that takes one from a file (Windows takes the program's own).
std::shared_ptr<AbstractSystemNotifications> makeSystemNotifications(QString iconFile);

}  // namespace nimbra

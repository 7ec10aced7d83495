#pragma once

#include <QDateTime>
#include <QtGlobal>

namespace nimbra {

// Every "now" of the application goes through a Clock so that tests control time.
class Clock {
public:
    virtual ~Clock() = default;
    virtual qint64 nowMs() const = 0;
    QDateTime now() const { return QDateTime::fromMSecsSinceEpoch(nowMs()); }
};

class SystemClock final : public Clock {
public:
    qint64 nowMs() const override { return QDateTime::currentMSecsSinceEpoch(); }
};

}  // namespace nimbra

#pragma once

#include <QString>

#include <exception>
#include <memory>

namespace nimbra {

class Logger;

// What every controller shares, whatever its event and state types.
class BlocBase {
public:
    virtual ~BlocBase() = default;
    // The controller's class name, for logs.
    QString name() const;
    virtual bool isClosed() const = 0;
};

// Sees the life of every controller. One global instance is installed at start-up.
class BlocObserver {
public:
    virtual ~BlocObserver() = default;
    virtual void onCreate(const BlocBase &) {}
    virtual void onEvent(const BlocBase &) {}
    virtual void onChange(const BlocBase &) {}
    virtual void onError(const BlocBase &, std::exception_ptr) {}
    virtual void onClose(const BlocBase &) {}

    static void setGlobal(std::shared_ptr<BlocObserver> observer);
    static std::shared_ptr<BlocObserver> global();
};

// The application's observer: logs controller errors and nothing else.
class LoggingBlocObserver final : public BlocObserver {
public:
    explicit LoggingBlocObserver(std::shared_ptr<Logger> logger);
    void onError(const BlocBase &bloc, std::exception_ptr error) override;

private:
    std::shared_ptr<Logger> logger_;
};

}  // namespace nimbra

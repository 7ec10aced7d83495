#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <memory>

namespace nimbra {

class Preferences;

enum class LaunchType { first, second, normal };
QString launchTypeName(LaunchType type);  // "first", "second", "normal"

// Counts the client's launches.
class AbstractLaunchUseCase {
public:
    virtual ~AbstractLaunchUseCase() = default;
    // The type of this launch; counts it.
    virtual QCoro::Task<LaunchType> handle() = 0;
};

class LaunchUseCaseImpl final : public AbstractLaunchUseCase {
public:
    explicit LaunchUseCaseImpl(std::shared_ptr<Preferences> preferences);

    // "launchCount" 0 gives first, 1 second, anything else normal; the count grows by one.
    QCoro::Task<LaunchType> handle() override;

private:
    std::shared_ptr<Preferences> preferences_;
};

}  // namespace nimbra

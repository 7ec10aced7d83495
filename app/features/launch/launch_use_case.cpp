/*
 * Classifies each launch from a stored counter. It reads the launch count from Preferences, maps
 * it to first, second or normal, and then writes the count plus one before returning that type.
 */
#include "features/launch/launch_use_case.h"

#include "core/preferences/preferences.h"

namespace nimbra {

QString launchTypeName(LaunchType type) {
    switch (type) {
    case LaunchType::first: return QStringLiteral("first");
    case LaunchType::second: return QStringLiteral("second");
    case LaunchType::normal: return QStringLiteral("normal");
    }
    return {};
}

LaunchUseCaseImpl::LaunchUseCaseImpl(std::shared_ptr<Preferences> preferences) : preferences_(std::move(preferences)) {}

QCoro::Task<LaunchType> LaunchUseCaseImpl::handle() {
    const std::shared_ptr<Preferences> preferences = preferences_;  // the frame keeps the store alive
    auto readTask = preferences->launchCount();
    const qint64 count = co_await std::move(readTask);
    // A stored count of 1 gives second and writes 2. Any count of 2 or more, or a negative one,
    // gives normal.
    const LaunchType type = count == 0 ? LaunchType::first : count == 1 ? LaunchType::second : LaunchType::normal;
    // The write is built only after the read has finished, so it stores the value this launch read
    // plus one.
    auto writeTask = preferences->setLaunchCount(count + 1);
    co_await std::move(writeTask);
    co_return type;
}

}  // namespace nimbra

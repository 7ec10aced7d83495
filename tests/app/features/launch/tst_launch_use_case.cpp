/*
 * Checks that the launch use case turns the stored launch count into a launch type and then stores
 * that count plus one. A count of 0 gives first, 1 gives second, and anything from 2 up gives
 * normal.
 */
#include "core/async/scheduler.h"
#include "core/preferences/preferences.h"
#include "features/launch/launch_use_case.h"
#include "preferences_fixture.h"
#include "test_support.h"

using namespace nimbra;

TEST(LaunchUseCase, TheStoredCountGivesTheLaunchTypeAndGrowsByOne) {
    const std::pair<qint64, LaunchType> cases[] = {
        {0, LaunchType::first}, {1, LaunchType::second}, {2, LaunchType::normal}, {41, LaunchType::normal}};
    // Each case gets its own temporary directory and manual scheduler, so no count carries over
    // between cases.
    for (const auto &[count, type] : cases) {
        QTemporaryDir dir;
        auto prefs = test::makePreferences(dir.path(), std::make_shared<ManualScheduler>());
        // A count of 0 is left unwritten, so the fresh store's default is what the use case reads;
        // the later check expects 1, which shows that default is 0.
        if (count > 0) test::await(prefs->setLaunchCount(count));
        LaunchUseCaseImpl useCase(prefs);
        EXPECT_EQ(launchTypeName(test::await(useCase.handle())), launchTypeName(type)) << count;
        EXPECT_EQ(test::await(prefs->launchCount()), count + 1);
    }
}

TEST(LaunchUseCase, ConsecutiveLaunchesOnAFreshInstall) {
    QTemporaryDir dir;
    auto prefs = test::makePreferences(dir.path(), std::make_shared<ManualScheduler>());
    QStringList types;
    // A new use case is built on each turn over the same preferences, so each launch reads the
    // count the previous one wrote: 0, 1, 2, 3.
    for (int i = 0; i < 4; ++i) types << launchTypeName(test::await(LaunchUseCaseImpl(prefs).handle()));
    EXPECT_EQ(types, (QStringList{"first", "second", "normal", "normal"}));
}

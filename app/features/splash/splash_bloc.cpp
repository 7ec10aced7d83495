#include "features/splash/splash_bloc.h"

#include "core/constants/build_settings.h"
#include "domain/error.h"
#include "core/event_bus/event_bus.h"
#include "domain/server_events.h"
#include "features/splash/splash_events.h"
#include "features/auth/auth_services.h"
#include "features/launch/launch_use_case.h"
#include "features/remote_config/remote_config_use_case.h"
#include "features/servers/servers_repository.h"
#include "features/subscription/subscription_repository.h"
#include "features/subscription/subscription_use_case.h"

namespace nimbra {

namespace {

struct SplashResult {
    bool subscribed = false;
    bool urlSaved = false;
    MainAppConfig config;
    std::optional<VpnConfiguration> server;
};

QCoro::Task<bool> hasSavedUrl(std::shared_ptr<AbstractSubscriptionRepository> repository) {
    const std::optional<QString> url = co_await repository->getSubscriptionUrl();
    co_return url.has_value() && !url->isEmpty();
}

// The start-up work, away from the controller: the frame holds its own references to
// every service, so a splash screen left mid-way never leaves a step running on freed
// objects. The three loading steps run together and all of them are awaited before
// the first failure, if any, is rethrown.
QCoro::Task<SplashResult> load(SplashBloc::Dependencies deps) {
    co_await deps.authUseCase->initializeUserWithBackend();

    auto launch = deps.launchUseCase->handle();
    auto prepare = deps.serversRepository->prepare();
    std::exception_ptr failure;
    SplashResult result;
    try {
        result.config = deps.remoteConfigUseCase->getMainConfig();
    } catch (const std::exception &) {
        failure = std::current_exception();
    }
    try {
        co_await std::move(launch);
    } catch (const std::exception &) {
        if (!failure) failure = std::current_exception();
    }
    try {
        result.server = co_await std::move(prepare);
    } catch (const std::exception &) {
        if (!failure) failure = std::current_exception();
    }
    if (failure) std::rethrow_exception(failure);

    result.subscribed = co_await deps.subscriptionUseCase->isSubscribed();
    auto urlRead = hasSavedUrl(deps.subscriptionRepository);
    result.urlSaved = co_await std::move(urlRead);
    co_return result;
}

// After a failure: whether a linked account can still go home on cached data. A URL
// that cannot even be read counts as none.
QCoro::Task<bool> savedUrlAfterFailure(std::shared_ptr<AbstractSubscriptionRepository> repository) {
    bool saved = false;
    try {
        auto read = hasSavedUrl(repository);
        saved = co_await std::move(read);
    } catch (const std::exception &) {
        saved = false;
    }
    co_return saved;
}

}  // namespace

SplashBloc::SplashBloc(Dependencies dependencies) : Bloc(SplashState{}), deps_(std::move(dependencies)) {
    on(&SplashBloc::onInitial, EventTransformer::droppable);
    on(&SplashBloc::onContactSupport);
    add(InitialSplashEvent{});
}

QCoro::Task<> SplashBloc::onInitial(InitialSplashEvent, Context ctx) {
    sendAnalyticsEvent(AnalyticsEventNames::navigationSplashScreenOpened);
    std::exception_ptr failure;
    SplashResult result;
    try {
        auto loading = ctx.guard(load(deps_));
        result = co_await std::move(loading);
    } catch (const std::exception &) {
        failure = std::current_exception();
    }

    if (failure) {
        onError(failure);
        auto urlRead = ctx.guard(savedUrlAfterFailure(deps_.subscriptionRepository));
        const bool urlSaved = co_await std::move(urlRead);
        if (urlSaved) emitSideEffect(NavigateToHome{});
        else emitSideEffect(ShowErrorDialog{});
        co_return;
    }

    deps_.eventBus->fire(
        OnAppConfigLoad(result.subscribed, std::make_shared<const MainAppConfig>(std::move(result.config))));
    deps_.eventBus->fire(OnCurrentServerUpdated(
        result.server ? std::make_shared<const VpnConfiguration>(std::move(*result.server)) : nullptr));
    if (result.urlSaved) emitSideEffect(NavigateToHome{});
    else emitSideEffect(NavigateToCodeEntry{});
}

QCoro::Task<> SplashBloc::onContactSupport(ContactSupportTappedEvent, Context) {
    emitSideEffect(OpenTelegramSupport{buildSetting(BuildSetting::supportChatUrl)});
    co_return;
}

}  // namespace nimbra

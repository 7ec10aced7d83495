#pragma once

#include "core/bloc/bloc.h"
#include "core/managers/analytics_manager.h"
// NavigateToHome and NavigateToCodeEntry: the same route replacements activation uses.
#include "features/auth/activation_bloc.h"

#include <memory>
#include <variant>

namespace nimbra {

class AbstractAuthUserUseCase;
class AbstractLaunchUseCase;
class AbstractRemoteConfigUseCase;
class AbstractServersRepository;
class AbstractSubscriptionRepository;
class AbstractSubscriptionUseCase;
class EventBus;

struct SplashState {
    bool operator==(const SplashState &) const = default;
};

struct InitialSplashEvent {};
struct ContactSupportTappedEvent {};
using SplashEvent = std::variant<InitialSplashEvent, ContactSupportTappedEvent>;

struct ShowErrorDialog {
    bool operator==(const ShowErrorDialog &) const = default;
};
struct OpenTelegramSupport {
    QString url;
    bool operator==(const OpenTelegramSupport &) const = default;
};
using SplashSideEffect = std::variant<NavigateToHome, NavigateToCodeEntry, ShowErrorDialog, OpenTelegramSupport>;

// Prepares the server list and the account status at start and decides where the user
// goes: home when an account is linked (even offline, on the cached list), code entry
// for a new user, or the error dialog when a new user cannot reach the service.
class SplashBloc final : public Bloc<SplashEvent, SplashState, SplashSideEffect>, private AnalyticsEventSender {
public:
    struct Dependencies {
        std::shared_ptr<AbstractAnalyticsManager> analytics;
        std::shared_ptr<AbstractAuthUserUseCase> authUseCase;
        std::shared_ptr<EventBus> eventBus;
        std::shared_ptr<AbstractLaunchUseCase> launchUseCase;
        std::shared_ptr<AbstractRemoteConfigUseCase> remoteConfigUseCase;
        std::shared_ptr<AbstractServersRepository> serversRepository;
        std::shared_ptr<AbstractSubscriptionRepository> subscriptionRepository;
        std::shared_ptr<AbstractSubscriptionUseCase> subscriptionUseCase;
    };

    explicit SplashBloc(Dependencies dependencies);

protected:
    std::shared_ptr<AbstractAnalyticsManager> analyticsManager() const override { return deps_.analytics; }

private:
    QCoro::Task<> onInitial(InitialSplashEvent event, Context ctx);
    QCoro::Task<> onContactSupport(ContactSupportTappedEvent event, Context ctx);

    Dependencies deps_;
};

}  // namespace nimbra

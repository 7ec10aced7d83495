#pragma once

#include "core/async/scheduler.h"
#include "core/bloc/bloc.h"
#include "core/event_bus/event_bus.h"
#include "core/managers/analytics_manager.h"

#include <memory>
#include <variant>

namespace nimbra {

class AbstractSubscriptionRepository;
class AbstractSubscriptionUseCase;
class Logger;

enum class ActivationStatus { loading, success, error };

struct ActivationState {
    ActivationStatus status = ActivationStatus::loading;
    double progress = 0.0;
    QString code;
    bool operator==(const ActivationState &) const = default;
};

struct StartActivationEvent {};
struct RetryActivationEvent {};
struct GoToWebsiteEvent {};
using ActivationEvent = std::variant<StartActivationEvent, RetryActivationEvent, GoToWebsiteEvent>;

struct NavigateToHome {
    bool operator==(const NavigateToHome &) const = default;
};
struct NavigateToCodeEntry {
    bool operator==(const NavigateToCodeEntry &) const = default;
};
struct OpenWebsite {
    QString url;
    bool operator==(const OpenWebsite &) const = default;
};
using ActivationSideEffect = std::variant<NavigateToHome, NavigateToCodeEntry, OpenWebsite>;

// Turns an access code (or a pasted subscription URL) into the saved subscription URL,
// checks the subscription at once and reports progress while it does.
class ActivationBloc final : public Bloc<ActivationEvent, ActivationState, ActivationSideEffect>,
                             private AnalyticsEventSender {
public:
    // The lower-case word every accepted subscription host contains.
    static constexpr char kRequiredDomainWord[] = "nimbra";

    ActivationBloc(std::shared_ptr<AbstractAnalyticsManager> analytics, QString code, std::shared_ptr<EventBus> eventBus,
                   std::shared_ptr<Logger> logger, std::shared_ptr<AbstractSubscriptionRepository> subscriptionRepository,
                   std::shared_ptr<AbstractSubscriptionUseCase> subscriptionUseCase,
                   std::shared_ptr<Scheduler> scheduler);

    // A code becomes the authentication endpoint base + "/" + code; a URL stays as it is.
    static QString buildSubscriptionUrl(const QString &code);
    // Codes are always valid; a URL only when its host contains the domain word.
    static bool isValidSubscriptionInput(const QString &code);

    // The saving steps without the screen: store the URL, check the subscription afresh,
    // tell the application. Gives whether the subscription is active.
    static QCoro::Task<bool> saveSubscriptionAndNotify(QString code, std::shared_ptr<Logger> logger,
                                                       std::shared_ptr<AbstractSubscriptionRepository> repository,
                                                       std::shared_ptr<AbstractSubscriptionUseCase> useCase,
                                                       std::shared_ptr<EventBus> eventBus);

protected:
    std::shared_ptr<AbstractAnalyticsManager> analyticsManager() const override { return analytics_; }

private:
    QCoro::Task<> onStart(StartActivationEvent event, Context ctx);
    QCoro::Task<> onRetry(RetryActivationEvent event, Context ctx);
    QCoro::Task<> onGoToWebsite(GoToWebsiteEvent event, Context ctx);
    QCoro::Task<> animateProgress(Context ctx, Milliseconds interval, double from, double to, double step = 0.02);

    std::shared_ptr<AbstractAnalyticsManager> analytics_;
    std::shared_ptr<EventBus> eventBus_;
    std::shared_ptr<Logger> logger_;
    std::shared_ptr<AbstractSubscriptionRepository> repository_;
    std::shared_ptr<AbstractSubscriptionUseCase> useCase_;
    std::shared_ptr<Scheduler> scheduler_;
};

}  // namespace nimbra

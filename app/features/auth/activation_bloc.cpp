/*
 * Drives the activation screen. The constructor queues a start event, and that event animates the
 * progress bar, saves the code as the subscription URL, checks the subscription and then shows
 * success or error. The static helpers turn the input into a URL and validate it.
 * saveSubscriptionAndNotify does the storing and the status broadcast without touching the screen
 * state, so the two progress animations wrap around it. Retry and website events only emit
 * navigation side effects, and any failed or inactive result clears the stored URL before the
 * error state is shown.
 */
#include "features/auth/activation_bloc.h"

#include "core/constants/build_settings.h"
#include "domain/error.h"
#include "features/auth/auth_events.h"
#include "core/logger/log_masking.h"
#include "core/logger/logger.h"
#include "core/utils/uri.h"
#include "features/subscription/subscription_repository.h"
#include "features/subscription/subscription_use_case.h"

#include <algorithm>

namespace nimbra {

using namespace std::chrono_literals;

namespace {
// Only these two prefixes count as a URL. Any other text, a bare host included, is treated as an
// access code.
bool isUrl(const QString &text) {
    return text.startsWith(QLatin1String("http://")) || text.startsWith(QLatin1String("https://"));
}
}  // namespace

// The initial state is already loading with zero progress and holds the given code, so the loader
// shows before the queued start event runs.
ActivationBloc::ActivationBloc(std::shared_ptr<AbstractAnalyticsManager> analytics, QString code,
                               std::shared_ptr<EventBus> eventBus, std::shared_ptr<Logger> logger,
                               std::shared_ptr<AbstractSubscriptionRepository> subscriptionRepository,
                               std::shared_ptr<AbstractSubscriptionUseCase> subscriptionUseCase,
                               std::shared_ptr<Scheduler> scheduler)
    : Bloc(ActivationState{ActivationStatus::loading, 0.0, code}),
      analytics_(std::move(analytics)),
      eventBus_(std::move(eventBus)),
      logger_(std::move(logger)),
      repository_(std::move(subscriptionRepository)),
      useCase_(std::move(subscriptionUseCase)),
      scheduler_(std::move(scheduler)) {
    on(&ActivationBloc::onStart, EventTransformer::droppable);
    on(&ActivationBloc::onRetry);
    on(&ActivationBloc::onGoToWebsite);
    add(StartActivationEvent{});
}

QString ActivationBloc::buildSubscriptionUrl(const QString &code) {
    const QString trimmed = code.trimmed();
    if (isUrl(trimmed)) return trimmed;
    return buildSetting(BuildSetting::authBaseUrl) + QLatin1Char('/') + trimmed;
}

bool ActivationBloc::isValidSubscriptionInput(const QString &code) {
    const QString trimmed = code.trimmed();
    // A plain code skips the host check entirely. A URL that Uri::parse rejects gets an empty
    // host, which cannot contain the word, so it is refused.
    if (!isUrl(trimmed)) return true;
    const std::optional<Uri> uri = Uri::parse(trimmed);
    const QString host = uri ? uri->host.toLower() : QString();
    return host.contains(QLatin1String(kRequiredDomainWord));
}

QCoro::Task<bool> ActivationBloc::saveSubscriptionAndNotify(QString code, std::shared_ptr<Logger> logger,
                                                            std::shared_ptr<AbstractSubscriptionRepository> repository,
                                                            std::shared_ptr<AbstractSubscriptionUseCase> useCase,
                                                            std::shared_ptr<EventBus> eventBus) {
    // The URL is built before validation only so the warning can log its masked form. A refused
    // input stores nothing and returns false, just like an inactive subscription.
    const QString url = buildSubscriptionUrl(code);
    if (!isValidSubscriptionInput(code)) {
        logger->warning(QStringLiteral("Subscription URL rejected: domain does not contain \"nimbra\": ") + maskUrl(url));
        co_return false;
    }
    co_await repository->setSubscriptionUrl(url);
    logger->info(QStringLiteral("Subscription URL saved: ") + maskUrl(url));
    // The cache is cleared after the new URL is stored, so isSubscribed does not answer from a
    // status cached before the URL changed.
    useCase->clearCache();
    const bool active = co_await useCase->isSubscribed();
    // The event bus may be null; the result is still returned to the caller.
    if (eventBus) eventBus->fire(OnSubscriptionStatusChanged(active));
    co_return active;
}

QCoro::Task<> ActivationBloc::animateProgress(Context ctx, Milliseconds interval, double from, double to,
                                              double step) {
    // Plain accumulation on purpose: 0.0 + 35 × 0.02 lands just above 0.7, so the first
    // run ends at 68 % and the second one at 95 % before success shows 100 %.
    for (double value = from; value <= to; value += step) {
        ActivationState next = ctx.state();
        next.progress = std::clamp(value, 0.0, 1.0);
        ctx.emit(next);
        co_await ctx.guard(scheduler_->delay(interval));
    }
}

QCoro::Task<> ActivationBloc::onStart(StartActivationEvent, Context ctx) {
    const QString code = ctx.state().code;
    // Progress resets to zero before the first animation, which runs 35 ticks of 50 ms (about 1.75
    // s) before any saving starts.
    ctx.emit(ActivationState{ActivationStatus::loading, 0.0, code});
    co_await animateProgress(ctx, 50ms, 0.0, 0.7);

    logger_->info(QStringLiteral("Activating subscription with provided code"));
    sendAnalyticsEvent(AnalyticsEventNames::authOtpSent);

    // The exception is kept and handled after the catch block because a co_await may not appear
    // inside a handler, and the error path must await clearing the URL.
    std::exception_ptr failure;
    bool active = false;
    try {
        // The closing animation runs only when saving returned, whether or not the subscription is
        // active. An exception in either step takes the failure path.
        active = co_await ctx.guard(saveSubscriptionAndNotify(code, logger_, repository_, useCase_, eventBus_));
        co_await animateProgress(ctx, 30ms, 0.7, 1.0, 0.05);
    } catch (const std::exception &) {
        failure = std::current_exception();
    }

    if (failure) {
        logger_->error(QStringLiteral("Activation failed"), describeException(failure));
        // Both error paths wipe the stored URL, so a code that failed does not stay saved as the
        // subscription.
        co_await ctx.guard(repository_->setSubscriptionUrl(QString()));
        ctx.emit(ActivationState{ActivationStatus::error, 1.0, code});
        co_return;
    }
    // A URL refused by isValidSubscriptionInput also ends here, because saveSubscriptionAndNotify
    // returns false for it.
    if (!active) {
        logger_->warning(QStringLiteral("Subscription is not active after activation"));
        co_await ctx.guard(repository_->setSubscriptionUrl(QString()));
        ctx.emit(ActivationState{ActivationStatus::error, 1.0, code});
        co_return;
    }
    ctx.emit(ActivationState{ActivationStatus::success, 1.0, code});
    sendAnalyticsEvent(AnalyticsEventNames::authOtpVerified);
    // The success state stays on screen for two seconds before the home navigation is emitted.
    co_await ctx.guard(scheduler_->delay(2s));
    emitSideEffect(NavigateToHome{});
}

QCoro::Task<> ActivationBloc::onRetry(RetryActivationEvent, Context) {
    emitSideEffect(NavigateToCodeEntry{});
    co_return;
}

QCoro::Task<> ActivationBloc::onGoToWebsite(GoToWebsiteEvent, Context) {
    emitSideEffect(OpenWebsite{buildSetting(BuildSetting::websiteUrl)});
    co_return;
}

}  // namespace nimbra

/*
 * Drives the feedback screen. Each field edit copies the current state, changes one field and
 * recomputes isFormValid, and the initial event fills an empty name and address from preferences.
 * A send checks the form, marks loading, resolves the use case, sends, stores the name and
 * address, and ends with a toast or an error dialog. Every awaited task goes through ctx.guard,
 * and every handler reads ctx.state() afresh before emitting. Both messenger taps open the one
 * support chat link.
 */
#include "features/user_feedback/feedback_bloc.h"

#include "core/preferences/preferences.h"
#include "core/utils/utils.h"
#include "features/user_feedback/user_feedback_use_case.h"

namespace nimbra {

using namespace feedback_bloc;

namespace {

// Wraps an already made use case in a task, so that a fixed one fits the asynchronous
// UseCaseSource.
QCoro::Task<std::shared_ptr<AbstractUserFeedbackUseCase>> giveUseCase(std::shared_ptr<AbstractUserFeedbackUseCase> useCase) {
    co_return useCase;
}

FeedbackState validated(FeedbackState state) {
    // Only emptiness is checked here, so a filled but malformed address still makes the form
    // valid; the address's format is checked when the user sends.
    state.isFormValid = !state.email.isEmpty() && !state.name.isEmpty() && !state.message.isEmpty();
    return state;
}

// The send's end, whatever happened: the button answers again.
void stopLoading(const HandlerContext<FeedbackState> &ctx) {
    if (ctx.isDone()) return;
    FeedbackState next = ctx.state();
    next.isLoading = false;
    ctx.emit(std::move(next));
}

}  // namespace

FeedbackBloc::UseCaseSource FeedbackBloc::fixedUseCase(std::shared_ptr<AbstractUserFeedbackUseCase> useCase) {
    // The lambda holds its own copy of the shared pointer, so every call gives the same use case
    // and keeps it alive as long as the source exists.
    return [useCase] { return giveUseCase(useCase); };
}

FeedbackBloc::FeedbackBloc(Dependencies dependencies, LinkOpener openLink)
    : Bloc(FeedbackState{}), d_(std::move(dependencies)), openLink_(std::move(openLink)) {
    on(&FeedbackBloc::onInitial);
    on(&FeedbackBloc::onNameChanged);
    on(&FeedbackBloc::onEmailChanged);
    on(&FeedbackBloc::onMessageChanged);
    // A second press (Enter twice, say) while one message is on its way sends nothing more.
    on(&FeedbackBloc::onSend, EventTransformer::droppable);
    on(&FeedbackBloc::onTelegramTapped);
    on(&FeedbackBloc::onWhatsAppTapped);
    on(&FeedbackBloc::onNavigateBack);
    // Queued from the constructor, so the stored name and address start loading as soon as the
    // bloc exists.
    add(InitialEvent{});
}

QCoro::Task<> FeedbackBloc::onInitial(InitialEvent, Context ctx) {
    auto readingName = d_.preferences->userName();
    const std::optional<QString> name = co_await ctx.guard(std::move(readingName));
    auto readingEmail = d_.preferences->userEmail();
    const std::optional<QString> email = co_await ctx.guard(std::move(readingEmail));
    // Whatever the user typed while the stored values were read stays.
    FeedbackState next = ctx.state();
    if (next.name.isEmpty()) next.name = name.value_or(QString());
    if (next.email.isEmpty()) next.email = email.value_or(QString());
    ctx.emit(validated(std::move(next)));
}

QCoro::Task<> FeedbackBloc::onNameChanged(NameChangedEvent event, Context ctx) {
    FeedbackState next = ctx.state();
    next.name = std::move(event.name);
    ctx.emit(validated(std::move(next)));
    co_return;
}

QCoro::Task<> FeedbackBloc::onEmailChanged(EmailChangedEvent event, Context ctx) {
    FeedbackState next = ctx.state();
    next.email = std::move(event.email);
    // A new address clears the mark left by a failed format check; only the next send can set it
    // again.
    next.errorEmail = false;
    ctx.emit(validated(std::move(next)));
    co_return;
}

QCoro::Task<> FeedbackBloc::onMessageChanged(MessageChangedEvent event, Context ctx) {
    FeedbackState next = ctx.state();
    next.message = std::move(event.message);
    ctx.emit(validated(std::move(next)));
    co_return;
}

QCoro::Task<> FeedbackBloc::onSend(SendFeedbackEvent, Context ctx) {
    // The form is copied once, so the values sent and stored are the ones present at the press,
    // even if the user types during the send.
    const FeedbackState form = ctx.state();
    // An empty field is told before a malformed address.
    if (!form.isFormValid) {
        emitSideEffect(ShowInvalidFormDialog{});
        co_return;
    }
    if (!Utils::isEmailValid(form.email)) {
        FeedbackState next = form;
        next.errorEmail = true;
        next.isLoading = false;
        ctx.emit(std::move(next));
        co_return;
    }
    {
        FeedbackState next = form;
        next.isLoading = true;
        ctx.emit(std::move(next));
    }

    std::exception_ptr failure;
    try {
        // The use case is resolved only at a send that passed both checks, never at construction.
        auto resolving = d_.useCase();
        const std::shared_ptr<AbstractUserFeedbackUseCase> useCase = co_await ctx.guard(std::move(resolving));
        auto sending = useCase->sendUserFeedback(form.email, form.message, form.name);
        co_await ctx.guard(std::move(sending));
        // The name and address are stored only after the send succeeded, so a failed send leaves
        // the remembered values as they were.
        auto storingName = d_.preferences->setUserName(form.name);
        co_await ctx.guard(std::move(storingName));
        auto storingEmail = d_.preferences->setUserEmail(form.email);
        co_await ctx.guard(std::move(storingEmail));
        sendAnalyticsEvent(AnalyticsEventNames::feedbackSent);
        emitSideEffect(ShowFeedbackSendSuccessToast{});
        emitSideEffect(ClearTextFields{});
    } catch (const std::exception &) {
        failure = std::current_exception();
    } catch (...) {
        // Not an ordinary failure (the screen went away, say): it goes on up.
        stopLoading(ctx);
        throw;
    }
    // An ordinary failure is reported only after the try block, followed by the error dialog; the
    // loading mark is then cleared just as after a success.
    if (failure) {
        onError(failure);
        emitSideEffect(ShowFeedbackSendErrorDialog{});
    }
    stopLoading(ctx);
}

void FeedbackBloc::openSupportChat() {
    const QString link = d_.supportChatUrl;
    // Without an opener, nothing opens, but the analytics event is still sent.
    if (openLink_) openLink_(QUrl(link));
    // The reported messenger value is the link's host, so both taps report the same value, because
    // they share one link.
    sendAnalyticsEvent(AnalyticsEventNames::feedbackMessengerTapped,
                       asAnalyticsParam(Utils::extractHost(link), AnalyticsKeyValueParam::messenger));
}

QCoro::Task<> FeedbackBloc::onTelegramTapped(TelegramTappedEvent, Context) {
    openSupportChat();
    co_return;
}

QCoro::Task<> FeedbackBloc::onWhatsAppTapped(WhatsAppTappedEvent, Context) {
    openSupportChat();
    co_return;
}

QCoro::Task<> FeedbackBloc::onNavigateBack(NavigateBackEvent, Context) {
    emitSideEffect(NavigateBack{});
    co_return;
}

}  // namespace nimbra

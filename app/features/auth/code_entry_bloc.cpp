/*
 * Keeps the entered code in state and turns a submit into either navigation to activation or an
 * invalid-code notice. Typing, pasting, clipboard reads and codes arriving on the event bus all
 * end up in the state through the change or paste handlers, and a bus code is followed by a
 * submit. When preferences are given, a storage-reset check is queued at construction. Its notice
 * shows at most once, because reading the notice consumes it.
 */
#include "features/auth/code_entry_bloc.h"

#include "domain/error.h"
#include "features/auth/auth_events.h"
#include "core/logger/log_masking.h"
#include "core/logger/logger.h"
#include "core/preferences/preferences.h"

namespace nimbra {

CodeEntryBloc::CodeEntryBloc(std::shared_ptr<EventBus> eventBus, std::shared_ptr<Logger> logger,
                             ClipboardReader clipboard, std::shared_ptr<Preferences> preferences)
    : Bloc(CodeEntryState{}),
      logger_(std::move(logger)),
      clipboard_(std::move(clipboard)),
      preferences_(std::move(preferences)) {
    on(&CodeEntryBloc::onCodeChanged);
    on(&CodeEntryBloc::onPasteCode);
    on(&CodeEntryBloc::onGetClipboard);
    on(&CodeEntryBloc::onSubmitCode);
    on(&CodeEntryBloc::onCheckStorageReset);
    // Without preferences the reset check is never queued, since its handler dereferences them.
    if (preferences_) add(CheckStorageResetEvent{});
    // A code delivered from outside fills the field and is submitted at once.
    own(eventBus->on<OnAuthCodeReceived>([this](const OnAuthCodeReceived &event) {
        logger_->info(QStringLiteral("Auth code received from deep link: ") + maskSecret(event.code));
        // The paste is added before the submit so the submit handler finds the received code in
        // the state.
        add(PasteCodeEvent{event.code});
        add(SubmitCodeEvent{});
    }));
}

QCoro::Task<> CodeEntryBloc::onCodeChanged(CodeChangedEvent event, Context ctx) {
    ctx.emit(CodeEntryState{event.code, false});
    co_return;
}

QCoro::Task<> CodeEntryBloc::onPasteCode(PasteCodeEvent event, Context ctx) {
    ctx.emit(CodeEntryState{event.code, false});
    co_return;
}

QCoro::Task<> CodeEntryBloc::onGetClipboard(GetClipboardEvent, Context) {
    const std::optional<QString> text = clipboard_ ? clipboard_() : std::nullopt;
    // Whitespace-only text is ignored, other text is pasted trimmed, and a missing reader counts
    // as an empty clipboard.
    if (text && !text->isEmpty() && !text->trimmed().isEmpty()) add(PasteCodeEvent{text->trimmed()});
    co_return;
}

QCoro::Task<> CodeEntryBloc::onSubmitCode(SubmitCodeEvent, Context ctx) {
    // The code is trimmed here because typed text reaches the state untrimmed.
    const QString code = ctx.state().code.trimmed();
    if (!code.isEmpty()) {
        logger_->info(QStringLiteral("Navigating to activation screen with code"));
        emitSideEffect(NavigateToActivation{code});
    } else {
        logger_->warning(QStringLiteral("Telegram code is empty"));
        emitSideEffect(ShowInvalidCodeNotificationSideEffect{});
    }
    co_return;
}

// A lost account lands here; taking the notice makes it the only time it is told.
QCoro::Task<> CodeEntryBloc::onCheckStorageReset(CheckStorageResetEvent, Context ctx) {
    // Local copies keep both objects alive across the await, independently of the members.
    auto preferences = preferences_;
    auto logger = logger_;
    std::optional<QString> movedTo;
    try {
        movedTo = co_await preferences->takeSecureStorageResetNotice();
    } catch (const std::exception &) {
        logger->warning(QStringLiteral("Cannot check the secure storage for a reset notice"),
                        describeException(std::current_exception()));
        co_return;
    }
    // When there is no notice, or the bloc finished while waiting, the handler ends quietly. In
    // the second case the notice was already taken, so it will not be shown later either.
    if (!movedTo || ctx.isDone()) co_return;
    logger->warning(QStringLiteral("The secure storage could not be read and started afresh; the old file is kept as ") +
                    *movedTo);
    emitSideEffect(ShowStorageResetNotice{});
}

}  // namespace nimbra

#include "features/auth/code_entry_bloc.h"

#include "core/event_bus_events/app_events.h"
#include "core/logger/log_masking.h"
#include "core/logger/logger.h"

namespace nimbra {

CodeEntryBloc::CodeEntryBloc(std::shared_ptr<EventBus> eventBus, std::shared_ptr<Logger> logger,
                             ClipboardReader clipboard)
    : Bloc(CodeEntryState{}), logger_(std::move(logger)), clipboard_(std::move(clipboard)) {
    on(&CodeEntryBloc::onCodeChanged);
    on(&CodeEntryBloc::onPasteCode);
    on(&CodeEntryBloc::onGetClipboard);
    on(&CodeEntryBloc::onSubmitCode);
    // A code delivered from outside fills the field and is submitted at once.
    own(eventBus->on<OnAuthCodeReceived>([this](const OnAuthCodeReceived &event) {
        logger_->info(QStringLiteral("Auth code received from deep link: ") + maskSecret(event.code));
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
    if (text && !text->isEmpty() && !text->trimmed().isEmpty()) add(PasteCodeEvent{text->trimmed()});
    co_return;
}

QCoro::Task<> CodeEntryBloc::onSubmitCode(SubmitCodeEvent, Context ctx) {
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

}  // namespace nimbra

#pragma once

#include "core/bloc/bloc.h"
#include "core/event_bus/event_bus.h"

#include <functional>
#include <memory>
#include <optional>
#include <variant>

namespace nimbra {

class Logger;
class Preferences;

struct CodeEntryState {
    QString code;
    bool isSubmitting = false;
    bool isSubmitEnabled() const { return !code.trimmed().isEmpty(); }
    bool operator==(const CodeEntryState &) const = default;
};

struct CodeChangedEvent { QString code; };
struct PasteCodeEvent { QString code; };
struct GetClipboardEvent {};
struct SubmitCodeEvent {};
struct CheckStorageResetEvent {};
using CodeEntryEvent =
    std::variant<CodeChangedEvent, PasteCodeEvent, GetClipboardEvent, SubmitCodeEvent, CheckStorageResetEvent>;

struct NavigateToActivation {
    QString code;
    bool operator==(const NavigateToActivation &) const = default;
};
struct ShowInvalidCodeNotificationSideEffect {
    bool operator==(const ShowInvalidCodeNotificationSideEffect &) const = default;
};
// The secure storage could not be read and started afresh: the account must be linked again.
struct ShowStorageResetNotice {
    bool operator==(const ShowStorageResetNotice &) const = default;
};
using CodeEntrySideEffect =
    std::variant<NavigateToActivation, ShowInvalidCodeNotificationSideEffect, ShowStorageResetNotice>;

// Collects the access code (typed, pasted, or delivered from outside) and hands it to
// the activation screen. With preferences, it first tells the user, once, when the secure
// storage had to start afresh and the account was lost with it.
class CodeEntryBloc final : public Bloc<CodeEntryEvent, CodeEntryState, CodeEntrySideEffect> {
public:
    // The system clipboard's text, when it holds text.
    using ClipboardReader = std::function<std::optional<QString>()>;

    CodeEntryBloc(std::shared_ptr<EventBus> eventBus, std::shared_ptr<Logger> logger, ClipboardReader clipboard,
                  std::shared_ptr<Preferences> preferences = nullptr);

private:
    QCoro::Task<> onCodeChanged(CodeChangedEvent event, Context ctx);
    QCoro::Task<> onPasteCode(PasteCodeEvent event, Context ctx);
    QCoro::Task<> onGetClipboard(GetClipboardEvent event, Context ctx);
    QCoro::Task<> onSubmitCode(SubmitCodeEvent event, Context ctx);
    QCoro::Task<> onCheckStorageReset(CheckStorageResetEvent event, Context ctx);

    std::shared_ptr<Logger> logger_;
    ClipboardReader clipboard_;
    std::shared_ptr<Preferences> preferences_;
};

}  // namespace nimbra

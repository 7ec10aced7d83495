#pragma once

#include "core/bloc/bloc.h"
#include "core/event_bus/event_bus.h"

#include <functional>
#include <memory>
#include <optional>
#include <variant>

namespace nimbra {

class Logger;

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
using CodeEntryEvent = std::variant<CodeChangedEvent, PasteCodeEvent, GetClipboardEvent, SubmitCodeEvent>;

struct NavigateToActivation {
    QString code;
    bool operator==(const NavigateToActivation &) const = default;
};
struct ShowInvalidCodeNotificationSideEffect {
    bool operator==(const ShowInvalidCodeNotificationSideEffect &) const = default;
};
using CodeEntrySideEffect = std::variant<NavigateToActivation, ShowInvalidCodeNotificationSideEffect>;

// Collects the access code (typed, pasted, or delivered from outside) and hands it to
// the activation screen.
class CodeEntryBloc final : public Bloc<CodeEntryEvent, CodeEntryState, CodeEntrySideEffect> {
public:
    // The system clipboard's text, when it holds text.
    using ClipboardReader = std::function<std::optional<QString>()>;

    CodeEntryBloc(std::shared_ptr<EventBus> eventBus, std::shared_ptr<Logger> logger, ClipboardReader clipboard);

private:
    QCoro::Task<> onCodeChanged(CodeChangedEvent event, Context ctx);
    QCoro::Task<> onPasteCode(PasteCodeEvent event, Context ctx);
    QCoro::Task<> onGetClipboard(GetClipboardEvent event, Context ctx);
    QCoro::Task<> onSubmitCode(SubmitCodeEvent event, Context ctx);

    std::shared_ptr<Logger> logger_;
    ClipboardReader clipboard_;
};

}  // namespace nimbra

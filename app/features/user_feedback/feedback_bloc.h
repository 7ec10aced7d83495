#pragma once

#include "core/bloc/bloc.h"
#include "core/managers/analytics_manager.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <variant>

namespace nimbra {

class AbstractUserFeedbackUseCase;
class Preferences;

struct FeedbackState {
    QString name;
    QString email;
    QString message;
    bool isLoading = false;
    bool isFormValid = false;
    bool errorEmail = false;
    bool operator==(const FeedbackState &) const = default;
};

// The feedback screen's events and side effects; their own namespace keeps the common
// names free.
namespace feedback_bloc {
struct InitialEvent {};
struct NameChangedEvent { QString name; };
struct EmailChangedEvent { QString email; };
struct MessageChangedEvent { QString message; };
struct SendFeedbackEvent {};
struct TelegramTappedEvent {};
struct WhatsAppTappedEvent {};
struct NavigateBackEvent {};

struct ShowInvalidFormDialog { bool operator==(const ShowInvalidFormDialog &) const = default; };
struct ShowFeedbackSendSuccessToast { bool operator==(const ShowFeedbackSendSuccessToast &) const = default; };
struct ShowFeedbackSendErrorDialog { bool operator==(const ShowFeedbackSendErrorDialog &) const = default; };
struct ClearTextFields { bool operator==(const ClearTextFields &) const = default; };
struct NavigateBack { bool operator==(const NavigateBack &) const = default; };
}  // namespace feedback_bloc

using FeedbackEvent =
    std::variant<feedback_bloc::InitialEvent, feedback_bloc::NameChangedEvent, feedback_bloc::EmailChangedEvent,
                 feedback_bloc::MessageChangedEvent, feedback_bloc::SendFeedbackEvent, feedback_bloc::TelegramTappedEvent,
                 feedback_bloc::WhatsAppTappedEvent, feedback_bloc::NavigateBackEvent>;
using FeedbackSideEffect =
    std::variant<feedback_bloc::ShowInvalidFormDialog, feedback_bloc::ShowFeedbackSendSuccessToast,
                 feedback_bloc::ShowFeedbackSendErrorDialog, feedback_bloc::ClearTextFields, feedback_bloc::NavigateBack>;

// The feedback form: name, e-mail and message go to the support e-mail (with the logs) once
// all three are filled and the address is well formed; the name and address are remembered
// for the next time. The messenger items open the support chat instead.
class FeedbackBloc final : public Bloc<FeedbackEvent, FeedbackState, FeedbackSideEffect>, private AnalyticsEventSender {
public:
    // The system browser's opener (the view's URL launcher), so that tests open nothing.
    using LinkOpener = std::function<bool(const QUrl &)>;
    // The use case, resolved when a message is sent: the registry builds it asynchronously.
    using UseCaseSource = std::function<QCoro::Task<std::shared_ptr<AbstractUserFeedbackUseCase>>()>;

    struct Dependencies {
        UseCaseSource useCase;
        std::shared_ptr<Preferences> preferences;
        std::shared_ptr<AbstractAnalyticsManager> analytics;
        QString supportChatUrl;
    };

    // A source that always gives `useCase`.
    static UseCaseSource fixedUseCase(std::shared_ptr<AbstractUserFeedbackUseCase> useCase);

    FeedbackBloc(Dependencies dependencies, LinkOpener openLink);

protected:
    std::shared_ptr<AbstractAnalyticsManager> analyticsManager() const override { return d_.analytics; }

private:
    QCoro::Task<> onInitial(feedback_bloc::InitialEvent event, Context ctx);
    QCoro::Task<> onNameChanged(feedback_bloc::NameChangedEvent event, Context ctx);
    QCoro::Task<> onEmailChanged(feedback_bloc::EmailChangedEvent event, Context ctx);
    QCoro::Task<> onMessageChanged(feedback_bloc::MessageChangedEvent event, Context ctx);
    QCoro::Task<> onSend(feedback_bloc::SendFeedbackEvent event, Context ctx);
    QCoro::Task<> onTelegramTapped(feedback_bloc::TelegramTappedEvent event, Context ctx);
    QCoro::Task<> onWhatsAppTapped(feedback_bloc::WhatsAppTappedEvent event, Context ctx);
    QCoro::Task<> onNavigateBack(feedback_bloc::NavigateBackEvent event, Context ctx);

    void openSupportChat();

    Dependencies d_;
    LinkOpener openLink_;
};

}  // namespace nimbra

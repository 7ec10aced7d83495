#pragma once

#include "core/utils/subscription.h"
#include "presentation/app/app_context.h"

#include <QWidget>

#include <memory>
#include <optional>

class QVBoxLayout;

namespace nimbra {

class AppButton;
class AppLocalization;
class AppTextField;
class ChevronRow;
class FeedbackBloc;
class OrDivider;
struct FeedbackState;
struct MainAppConfig;

// "/feedback": name, e-mail and message for the support e-mail (sent with the logs), and
// the messengers the configuration lists as the other way to reach support.
class FeedbackView final : public QWidget {
    Q_OBJECT
public:
    FeedbackView(std::unique_ptr<FeedbackBloc> bloc, const AppContext &context, QWidget *parent = nullptr);
    ~FeedbackView() override;

    FeedbackBloc &bloc() const { return *bloc_; }
    AppTextField *nameField() const { return name_; }
    AppTextField *emailField() const { return email_; }
    AppTextField *messageField() const { return message_; }
    AppButton *sendButton() const { return send_; }
    // Shown only when the configuration lists the messenger.
    ChevronRow *telegramItem() const { return telegram_; }
    ChevronRow *whatsAppItem() const { return whatsApp_; }
    OrDivider *orDivider() const { return or_; }

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void render(const FeedbackState &state);
    void showMessengers(const std::optional<MainAppConfig> &config);
    void showAlert(const QString &titleKey, const QString &textKey);
    void clearFields();
    void send();
    QString text(const char *key) const;

    std::shared_ptr<AppLocalization> localization_;
    std::unique_ptr<FeedbackBloc> bloc_;
    Subscription states_;
    Subscription effects_;
    Subscription appStates_;
    QVBoxLayout *pageColumn_ = nullptr;
    AppTextField *name_ = nullptr;
    AppTextField *email_ = nullptr;
    AppTextField *message_ = nullptr;
    AppButton *send_ = nullptr;
    OrDivider *or_ = nullptr;
    QWidget *messengers_ = nullptr;
    ChevronRow *whatsApp_ = nullptr;
    ChevronRow *telegram_ = nullptr;
    // A field the user has typed in keeps its text; the others follow the controller (the
    // remembered name and address arrive after the screen opens).
    bool nameTyped_ = false;
    bool emailTyped_ = false;
    bool messageTyped_ = false;
    bool filling_ = false;
    bool showsEmailError_ = false;
};

}  // namespace nimbra

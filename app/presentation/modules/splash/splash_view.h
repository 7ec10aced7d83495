#pragma once

#include "core/utils/subscription.h"
#include "presentation/app/app_context.h"

#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include <memory>



namespace nimbra {

class AppLocalization;
class SplashBloc;

// "/splash": the application icon on the background while the splash controller loads,
// then the next screen, or a native alert when a new user cannot reach the service.
class SplashView final : public QWidget {
    Q_OBJECT
public:
    SplashView(std::unique_ptr<SplashBloc> bloc, const AppContext &context, QWidget *parent = nullptr);
    ~SplashView() override;

    // The error alert while it is open (tests).
    QMessageBox *errorDialog() const { return dialog_; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void showErrorDialog();

    std::shared_ptr<AppLocalization> localization_;
    std::unique_ptr<SplashBloc> bloc_;
    Subscription effects_;
    QPointer<QMessageBox> dialog_;
};

}  // namespace nimbra

#pragma once

#include "core/utils/subscription.h"
#include "presentation/app/app_context.h"

#include <QWidget>

#include <memory>

namespace nimbra {

class ActivationBloc;
struct ActivationState;
class AppButton;
class AppLocalization;
class Card;
class ProgressBar;
class TextLabel;

// "/activation" (argument: the code): the progress of turning the code into a working
// subscription, then home, or an error with the website and a way back to code entry.
class ActivationView final : public QWidget {
    Q_OBJECT
public:
    // The controller comes with the code the route was opened with.
    ActivationView(std::unique_ptr<ActivationBloc> bloc, const AppContext &context, QWidget *parent = nullptr);
    ~ActivationView() override;

    // The percentage shown for a progress of 0..1: rounded, so the accumulated steps
    // read 2, 4, 6 ... rather than their floating-point shadows (0.22 → 21).
    static int percentFor(double progress);

    ActivationBloc &bloc() const { return *bloc_; }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void render(const ActivationState &state);

    std::shared_ptr<AppLocalization> localization_;
    std::unique_ptr<ActivationBloc> bloc_;
    Subscription states_;
    Subscription effects_;
    Card *block_ = nullptr;
    TextLabel *title_ = nullptr;
    TextLabel *subtitle_ = nullptr;
    QWidget *check_ = nullptr;
    TextLabel *percent_ = nullptr;
    ProgressBar *progress_ = nullptr;
    AppButton *website_ = nullptr;
    AppButton *retry_ = nullptr;
};

}  // namespace nimbra

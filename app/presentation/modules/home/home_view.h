#pragma once

#include "core/async/lifetime.h"
#include "core/utils/signal.h"
#include "core/utils/subscription.h"
#include "domain/error_code.h"
#include "features/app/app_state.h"
#include "features/home/home_bloc.h"
#include "presentation/app/app_context.h"
#include "presentation/design_system/dialog_frame.h"
#include "presentation/design_system/onboarding_overlay.h"
#include "presentation/design_system/side_drawer.h"
#include "presentation/design_system/toast_host.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QBoxLayout;
class QHBoxLayout;
class QVBoxLayout;

namespace nimbra {

class AppIcon;
class AppLocalization;
class Card;
class ConnectButton;
class DelayBadge;
class DockHandle;
class GlyphIcon;
class HomeDock;
class HomeSideMenu;
class IconButton;
class Preferences;
class RoundedFlag;
class TextLabel;

// "/home": the connection time and status, the connect button, the account card and the
// selected server with its delay; the side menu; and, on windows at least 801 pixels
// wide, the server list docked at the left behind a draggable divider.
class HomeView final : public QWidget {
    Q_OBJECT
public:
    static constexpr Milliseconds kExitToastDuration{2000};

    // What the route supplies besides the controller and the context.
    struct Hooks {
        // Builds the docked server list when the window first gets wide enough.
        std::function<QWidget *(QWidget *parent)> makeDockedList;
        // Opens a link in the browser; none uses the system's.
        std::function<void(const QUrl &)> openUrl;
    };

    HomeView(std::unique_ptr<HomeBloc> bloc, const AppContext &context, Hooks hooks = {}, QWidget *parent = nullptr);
    ~HomeView() override;

    // The application controller's state, with the request to turn the tunnel off. A
    // context with the application's state is followed from the start.
    void followAppState(const AppState &current, Signal<AppState> &changes, std::function<void()> turnOff);
    void setAppState(const AppState &state);

    HomeBloc &bloc() { return *bloc_; }
    bool isDocked() const;
    double dockFraction() const;
    QWidget *dockedList() const;
    DockHandle *dockHandle() const;
    ConnectButton *connectButton() const { return connect_; }
    DelayBadge *delayBadge() const { return badge_; }
    Card *serverCard() const { return serverCard_; }
    IconButton *favoritesButton() const { return favorites_; }
    TextLabel *timerLabel() const { return timer_; }
    TextLabel *statusLabel() const { return status_; }
    TextLabel *expiryValue() const { return expiryValue_; }
    TextLabel *trafficValue() const { return trafficValue_; }
    TextLabel *announceLabel() const { return announce_; }
    TextLabel *serverNameLabel() const { return serverName_; }
    TextLabel *serverDescriptionLabel() const { return serverDescription_; }
    double contentScale() const { return scale_; }
    SideDrawer *openSideMenu();
    SideDrawer *sideMenu() const;
    OnboardingOverlay *onboarding() const { return onboarding_; }
    DialogFrame *startErrorDialog() const { return startError_; }
    DialogFrame *tunRightsDialog() const { return tunRights_; }

protected:
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void changeEvent(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void build();
    QWidget *buildTopBar();
    QWidget *buildCentre();
    QWidget *buildBottom();
    void render(const HomeState &state);
    void renderAppState();
    void renderServer();
    void renderOnboarding();
    void retranslate();
    void handleSideEffect(const HomeSideEffect &effect);
    void onConnectTapped();
    void showStartError(ErrorCode code);
    void askForTunRights(bool systemProxyHelps);
    void showToast(const QString &key, Milliseconds duration, ToastKind kind = ToastKind::info);
    void push(const QString &route, QVariant arguments = {});
    void openUrl(const QUrl &url);
    void applyScale();
    void placeBadge();
    QString text(const QString &key) const;
    // The region's own flag picture over the country's; "" shows the country's alone.
    void showFlagImage(const QString &url);
    QCoro::Task<> loadFlagImage(QString url);

    std::unique_ptr<HomeBloc> bloc_;
    std::shared_ptr<AppLocalization> texts_;
    std::shared_ptr<Preferences> preferences_;
    std::function<QWidget *(QWidget *)> makeDockedList_;
    std::function<void(const QUrl &)> openUrl_;
    std::function<void()> turnOff_;
    std::function<void()> closeApp_;
    std::unique_ptr<HomeSideMenu> sideMenu_;
    Subscription states_;
    Subscription effects_;
    Subscription appStates_;
    Subscription locale_;
    AppState appState_;
    HomeState state_;
    // A connect tap waits for the status to move before the button answers again.
    bool connectPending_ = false;

    double scale_ = 1.0;
    std::optional<int> measuredFixedHeight_;
    QString flagUrl_;  // the flag picture's address shown or being fetched

    QWidget *content_ = nullptr;
    QWidget *topBar_ = nullptr;
    QWidget *bottom_ = nullptr;
    HomeDock *dock_ = nullptr;
    AppIcon *appIcon_ = nullptr;
    TextLabel *title_ = nullptr;
    IconButton *menu_ = nullptr;
    TextLabel *timer_ = nullptr;
    GlyphIcon *statusIcon_ = nullptr;
    TextLabel *status_ = nullptr;
    ConnectButton *connect_ = nullptr;
    TextLabel *hint_ = nullptr;
    Card *infoCard_ = nullptr;
    TextLabel *announce_ = nullptr;
    QWidget *announceDivider_ = nullptr;
    TextLabel *expiryTitle_ = nullptr;
    TextLabel *expiryValue_ = nullptr;
    TextLabel *trafficTitle_ = nullptr;
    TextLabel *trafficValue_ = nullptr;
    Card *serverCard_ = nullptr;
    RoundedFlag *flag_ = nullptr;
    TextLabel *serverName_ = nullptr;
    TextLabel *serverDescription_ = nullptr;
    GlyphIcon *chevron_ = nullptr;
    IconButton *favorites_ = nullptr;
    DelayBadge *badge_ = nullptr;
    QPointer<OnboardingOverlay> onboarding_;
    QPointer<DialogFrame> startError_;
    QPointer<DialogFrame> tunRights_;
    Lifetime lifetime_;
};

}  // namespace nimbra

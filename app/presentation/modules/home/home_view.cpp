#include "presentation/modules/home/home_view.h"

#include "core/async/task_utils.h"
#include "core/constants/build_settings.h"
#include "core/event_bus/event_bus.h"
#include "core/localization/app_localization.h"
#include "core/logger/logger.h"
#include "core/managers/analytics_manager.h"
#include "core/preferences/preferences.h"
#include "di/service_registry.h"
#include "features/app/app_bloc.h"
#include "features/servers/servers_repository.h"
#include "features/subscription/subscription_repository.h"
#include "features/subscription/subscription_use_case.h"
#include "features/vpn_connection/vpn_manager.h"
#include "presentation/app/app.h"
#include "presentation/design_system/app_icon.h"
#include "presentation/design_system/card.h"
#include "presentation/design_system/chevron_row.h"
#include "presentation/design_system/connect_button.h"
#include "presentation/design_system/delay_badge.h"
#include "presentation/design_system/design_tokens.h"
#include "presentation/design_system/dialog_frame.h"
#include "presentation/design_system/gradient_background.h"
#include "presentation/design_system/icon_button.h"
#include "presentation/design_system/motion.h"
#include "presentation/design_system/onboarding_overlay.h"
#include "presentation/design_system/rounded_flag.h"
#include "presentation/design_system/side_drawer.h"
#include "presentation/design_system/text_label.h"
#include "presentation/design_system/toast_host.h"
#include "presentation/design_system/typography.h"
#include "presentation/modules/home/flag_image_fetcher.h"
#include "presentation/modules/home/home_formatting.h"
#include "presentation/modules/home/home_widgets.h"
#include "presentation/modules/servers/servers_panel.h"
#include "presentation/route/app_navigator.h"
#include "presentation/theme/theme_controller.h"
#include "presentation/theme/width_range.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>

namespace nimbra {

using namespace home_bloc;

namespace {

constexpr int kColumnMaxWidth = 520;
constexpr double kTimerPixelSize = 32;
constexpr double kStatusPixelSize = 16;
constexpr int kFlagSize = 40;
constexpr int kStatusIconSize = 18;

template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

HomeView::Dependencies dependenciesFrom(ServiceRegistry &registry) {
    auto vpn = registry.get<AbstractVpnManager>();
    HomeBloc::Dependencies d;
    d.analytics = registry.get<AbstractAnalyticsManager>();
    d.eventBus = registry.get<EventBus>();
    d.logger = registry.get<Logger>();
    d.preferences = registry.get<Preferences>();
    d.serversRepository = registry.get<AbstractServersRepository>();
    d.subscriptionRepository = registry.get<AbstractSubscriptionRepository>();
    d.subscriptionUseCase = registry.get<AbstractSubscriptionUseCase>();
    d.vpnManager = vpn;
    d.scheduler = registry.get<Scheduler>();
    HomeView::Dependencies dependencies;
    // The status now is the application controller's too: both follow the manager.
    dependencies.bloc = std::make_unique<HomeBloc>(std::move(d), vpn->currentStatus());
    dependencies.texts = registry.get<AppLocalization>();
    dependencies.preferences = registry.get<Preferences>();
    dependencies.makeDockedList = [&registry](QWidget *parent) -> QWidget * {
        return ServersPanel::create(registry, false, parent);
    };
    return dependencies;
}

QWidget *hairline(QWidget *parent) {
    auto *line = new QWidget(parent);
    line->setFixedHeight(1);
    line->setAutoFillBackground(false);
    line->setObjectName(QStringLiteral("hairline"));
    return line;
}

}  // namespace

HomeView::HomeView(ServiceRegistry &registry, const RouteSettings &, QWidget *parent)
    : HomeView(dependenciesFrom(registry), parent) {}

HomeView::HomeView(Dependencies dependencies, QWidget *parent)
    : QWidget(parent), bloc_(std::move(dependencies.bloc)), texts_(std::move(dependencies.texts)),
      preferences_(std::move(dependencies.preferences)), makeDockedList_(std::move(dependencies.makeDockedList)),
      openUrl_(std::move(dependencies.openUrl)) {
    setObjectName(QStringLiteral("homeView"));
    setFocusPolicy(Qt::StrongFocus);
    build();
    states_ = bloc_->stateChanges().listen([this](const HomeState &state) { render(state); });
    effects_ = bloc_->sideEffects().listen([this](const HomeSideEffect &effect) { handleSideEffect(effect); });
    if (texts_) locale_ = texts_->localeChanges().listen([this](const QString &) { retranslate(); });
    connect(&ThemeController::current(), &ThemeController::colorsChanged, this, [this] {
        renderAppState();
        update();
    });
    render(bloc_->state());
    renderAppState();
    retranslate();
    if (preferences_) spawn(loadFraction(QPointer<HomeView>(this), preferences_));
}

HomeView::~HomeView() {
    // Overlays live on the window; they must not call back into a view that is gone.
    if (onboarding_) onboarding_->deleteLater();
    states_.cancel();
    effects_.cancel();
    appStates_.cancel();
    locale_.cancel();
    bloc_->close();
}

QCoro::Task<> HomeView::loadFraction(QPointer<HomeView> view, std::shared_ptr<Preferences> preferences) {
    auto reading = preferences->dockedServerListFraction();
    const std::optional<double> fraction = co_await std::move(reading);
    if (view && fraction && *fraction > 0 && *fraction < 1) view->setFraction(*fraction, false);
}

QString HomeView::text(const QString &key) const { return texts_ ? texts_->tr(key) : key; }

// ---- Building ----------------------------------------------------------------------

void HomeView::build() {
    content_ = new GradientBackground(Backdrop::plain, this);
    content_->setObjectName(QStringLiteral("homeContent"));
    auto *outer = new QVBoxLayout(content_);
    outer->setContentsMargins(tokens::space20, tokens::space12, tokens::space20, tokens::space20);
    outer->setSpacing(0);
    topBar_ = buildTopBar();
    outer->addWidget(topBar_);

    // The centre and the bottom share one column, centred and kept readable on wide windows.
    auto *columnRow = new QHBoxLayout();
    columnRow->setContentsMargins(0, 0, 0, 0);
    auto *column = new QWidget(content_);
    column->setMaximumWidth(kColumnMaxWidth);
    auto *columnLayout = new QVBoxLayout(column);
    columnLayout->setContentsMargins(0, 0, 0, 0);
    columnLayout->setSpacing(0);
    columnLayout->addWidget(buildCentre(), 1);
    bottom_ = buildBottom();
    columnLayout->addWidget(bottom_);
    columnRow->addStretch(0);
    columnRow->addWidget(column, 1);
    columnRow->addStretch(0);
    outer->addLayout(columnRow, 1);

    badge_ = new DelayBadge(content_);
    badge_->setObjectName(QStringLiteral("delayBadge"));
    connect(badge_, &QAbstractButton::clicked, this, [this] {
        if (!state_.isSelectedServerPingLoading) bloc_->add(PingSelectedServerTappedEvent{});
    });

    handle_ = new DockHandle(this);
    handle_->hide();
    connect(handle_, &DockHandle::dragStarted, this, [this] { dragStartWidth_ = dock_ ? dock_->width() : 0; });
    connect(handle_, &DockHandle::dragged, this, [this](int distance) {
        const int w = width();
        const int listWidth = std::clamp(dragStartWidth_ + distance, kDockMinWidth, std::max(kDockMinWidth, w - kContentMinWidth));
        setFraction(double(listWidth) / double(w), false);
    });
    connect(handle_, &DockHandle::dragFinished, this, [this] { setFraction(fraction_, true); });

    setTabOrder(menu_, connect_);
    setTabOrder(connect_, badge_);
    setTabOrder(badge_, serverCard_);
    setTabOrder(serverCard_, favorites_);
}

QWidget *HomeView::buildTopBar() {
    auto *bar = new QWidget(content_);
    bar->setObjectName(QStringLiteral("homeTopBar"));
    auto *row = new QHBoxLayout(bar);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(tokens::space12);
    appIcon_ = new AppIcon(32, bar);
    title_ = new TextLabel(QString(), TextStyle::title, TextTone::primary, bar);
    menu_ = new IconButton(Icon::menu, QString(), bar);
    menu_->setObjectName(QStringLiteral("homeMenuButton"));
    connect(menu_, &QAbstractButton::clicked, this, [this] { openSideMenu(); });
    row->addWidget(appIcon_);
    row->addWidget(title_);
    row->addStretch(1);
    row->addWidget(menu_);
    return bar;
}

QWidget *HomeView::buildCentre() {
    auto *centre = new QWidget(content_);
    auto *column = new QVBoxLayout(centre);
    column->setContentsMargins(0, tokens::space8, 0, tokens::space16);
    column->setSpacing(tokens::space8);
    column->addStretch(1);

    timer_ = new TextLabel(QString(), TextStyle::display, TextTone::primary, centre);
    timer_->setObjectName(QStringLiteral("homeTimer"));
    timer_->setAlignment(Qt::AlignHCenter);
    column->addWidget(timer_, 0, Qt::AlignHCenter);

    auto *statusRow = new QHBoxLayout();
    statusRow->setSpacing(tokens::space8);
    statusIcon_ = new GlyphIcon(Icon::shield, kStatusIconSize, centre);
    status_ = new TextLabel(QString(), TextStyle::label, TextTone::secondary, centre);
    status_->setObjectName(QStringLiteral("homeStatus"));
    statusRow->addStretch(1);
    statusRow->addWidget(statusIcon_, 0, Qt::AlignVCenter);
    statusRow->addWidget(status_, 0, Qt::AlignVCenter);
    statusRow->addStretch(1);
    column->addLayout(statusRow);
    column->addSpacing(tokens::space16);

    connect_ = new ConnectButton(centre);
    connect_->setObjectName(QStringLiteral("connectButton"));
    connect(connect_, &QAbstractButton::clicked, this, [this] { onConnectTapped(); });
    column->addWidget(connect_, 0, Qt::AlignHCenter);

    hint_ = new TextLabel(QString(), TextStyle::caption, TextTone::secondary, centre);
    hint_->setAlignment(Qt::AlignHCenter);
    column->addSpacing(tokens::space8);
    column->addWidget(hint_, 0, Qt::AlignHCenter);
    column->addStretch(1);
    return centre;
}

QWidget *HomeView::buildBottom() {
    auto *bottom = new QWidget(content_);
    bottom->setObjectName(QStringLiteral("homeBottom"));
    auto *column = new QVBoxLayout(bottom);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(tokens::space12);

    infoCard_ = new Card(bottom, CardStyle::surface);
    infoCard_->setObjectName(QStringLiteral("infoCard"));
    auto *info = new QVBoxLayout(infoCard_);
    infoCard_->setContentsMargins(tokens::space16, tokens::space12, tokens::space16, tokens::space12);
    info->setContentsMargins(0, 0, 0, 0);
    info->setSpacing(tokens::space8);
    announce_ = new TextLabel(QString(), TextStyle::body, TextTone::primary, infoCard_);
    announce_->setWordWrap(true);
    announceDivider_ = hairline(infoCard_);
    info->addWidget(announce_);
    info->addWidget(announceDivider_);
    auto addRow = [&](TextLabel *&title, TextLabel *&value) {
        auto *row = new QHBoxLayout();
        title = new TextLabel(QString(), TextStyle::caption, TextTone::secondary, infoCard_);
        value = new TextLabel(QString(), TextStyle::label, TextTone::primary, infoCard_);
        value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        row->addWidget(title, 1);
        row->addWidget(value, 0);
        info->addLayout(row);
    };
    addRow(expiryTitle_, expiryValue_);
    addRow(trafficTitle_, trafficValue_);
    expiryValue_->setObjectName(QStringLiteral("expiryValue"));
    trafficValue_->setObjectName(QStringLiteral("trafficValue"));
    column->addWidget(infoCard_);

    auto *serverRow = new QHBoxLayout();
    serverRow->setSpacing(tokens::space12);
    serverCard_ = new Card(bottom, CardStyle::surface);
    serverCard_->setObjectName(QStringLiteral("serverCard"));
    serverCard_->setClickable(true);
    connect(serverCard_, &Card::clicked, this, [this] { bloc_->add(ServersTappedEvent{}); });
    auto *card = new QHBoxLayout(serverCard_);
    serverCard_->setContentsMargins(tokens::space16, tokens::space12, tokens::space12, tokens::space12);
    card->setContentsMargins(0, 0, 0, 0);
    card->setSpacing(tokens::space12);
    flag_ = new RoundedFlag(kFlagSize, serverCard_);
    auto *names = new QVBoxLayout();
    names->setSpacing(tokens::space2);
    serverName_ = new TextLabel(QString(), TextStyle::body, TextTone::primary, serverCard_);
    serverName_->setTextStyle(TextStyle::body, QFont::DemiBold);
    serverName_->setWordWrap(true);
    serverName_->setObjectName(QStringLiteral("serverName"));
    serverDescription_ = new TextLabel(QString(), TextStyle::caption, TextTone::secondary, serverCard_);
    serverDescription_->setElided(true);  // one line; a long one must not widen the card
    names->addWidget(serverName_);
    names->addWidget(serverDescription_);
    chevron_ = new GlyphIcon(Icon::chevronRight, 20, serverCard_);
    card->addWidget(flag_, 0, Qt::AlignVCenter);
    card->addLayout(names, 1);
    card->addWidget(chevron_, 0, Qt::AlignVCenter);
    serverRow->addWidget(serverCard_, 1);

    favorites_ = new IconButton(Icon::heart, QString(), bottom);
    favorites_->setObjectName(QStringLiteral("favoritesButton"));
    favorites_->setButtonSize(52);
    connect(favorites_, &QAbstractButton::clicked, this, [this] { bloc_->add(FavoriteServersTappedEvent{}); });
    serverRow->addWidget(favorites_, 0, Qt::AlignVCenter);
    column->addLayout(serverRow);
    return bottom;
}

void HomeView::retranslate() {
    title_->setText(text(QStringLiteral("appTitle")));
    menu_->setAccessibleName(text(QStringLiteral("menu")));
    favorites_->setAccessibleName(text(QStringLiteral("favorite_servers")));
    hint_->setText(text(QStringLiteral("tap_to_connect")));
    expiryTitle_->setText(text(QStringLiteral("subscription_card_title")));
    trafficTitle_->setText(text(QStringLiteral("traffic_card_title")));
    connect_->setAccessibleName(text(QStringLiteral("connect_button")));
    renderAppState();
    renderServer();
    renderOnboarding();
}

// ---- Rendering ---------------------------------------------------------------------

void HomeView::render(const HomeState &state) {
    const bool stepChanged = state.onboardingStep != state_.onboardingStep || state.showOnboarding != state_.showOnboarding;
    state_ = state;
    timer_->setText(state.timerValue);
    badge_->setTesting(state.isSelectedServerPingLoading);
    badge_->setDelay(state.selectedServerPing);
    renderServer();
    if (stepChanged) renderOnboarding();
}

void HomeView::renderServer() {
    const std::optional<VpnConfiguration> &server = state_.selectedServer ? state_.selectedServer : appState_.selectedServer;
    const bool hasConfiguration = server && !server->user.configurations.isEmpty();
    badge_->setVisible(hasConfiguration);
    if (!server) {
        flag_->setCountryCode(QString());
        showFlagImage(QString());
        serverName_->setText(state_.isServerLoading ? QString() : text(QStringLiteral("earth")));
        serverDescription_->hide();
        return;
    }
    // The country's picture, chosen as the server list chooses it, shows until the
    // region's own picture arrives.
    flag_->setCountryCode(server->user.region.countryCode);
    showFlagImage(server->user.region.flagImage.trimmed());
    serverName_->setText(HomeFormatting::serverName(*server, [this](const QString &key) { return text(key); },
                                                    texts_ ? texts_->locale() : AppLocalization::fallbackLocale()));
    const QString description = server->user.description.trimmed();
    serverDescription_->setVisible(!description.isEmpty());
    serverDescription_->setText(description);
    // The name takes at most 2 lines under a description, 4 otherwise.
    const QFontMetrics metrics(serverName_->font());
    serverName_->setMaximumHeight(metrics.lineSpacing() * (description.isEmpty() ? 4 : 2) + 2);
    placeBadge();
}

void HomeView::showFlagImage(const QString &url) {
    // Rendered on every state change (the timer ticks each second): fetch only when
    // the address changes.
    if (url == flagUrl_) return;
    flagUrl_ = url;
    flag_->setImage(QImage());
    if (!url.isEmpty()) spawn(loadFlagImage(QPointer<HomeView>(this), url));
}

QCoro::Task<> HomeView::loadFlagImage(QPointer<HomeView> view, QString url) {
    auto fetch = FlagImageFetcher::fetch(QUrl(url));
    const QImage image = co_await std::move(fetch);
    // A later server's address wins over a late answer.
    if (view && view->flagUrl_ == url) view->flag_->setImage(image);
}

void HomeView::renderAppState() {
    const ConnectionStatus status = appState_.connectionStatus;
    QString key;
    ConnectPicture picture = ConnectPicture::off;
    switch (status) {
    case ConnectionStatus::Connected:
        key = QStringLiteral("connected");
        picture = ConnectPicture::on;
        break;
    case ConnectionStatus::Connecting:
        key = QStringLiteral("connecting");
        picture = ConnectPicture::busy;
        break;
    case ConnectionStatus::Disconnecting:
        key = QStringLiteral("disconnecting");
        picture = ConnectPicture::busy;
        break;
    case ConnectionStatus::Disconnected: key = QStringLiteral("disconnected"); break;
    }
    status_->setText(text(key));
    const bool connected = status == ConnectionStatus::Connected;
    status_->setTone(connected ? TextTone::success : TextTone::secondary);
    statusIcon_->setVisible(connected || status == ConnectionStatus::Disconnected);
    statusIcon_->setIcon(connected ? Icon::shield : Icon::power);
    statusIcon_->setTone(connected ? GlyphIcon::Tone::success : GlyphIcon::Tone::secondary);
    connect_->setPicture(picture);
    hint_->setVisible(status == ConnectionStatus::Disconnected);

    const QString announce = appState_.subscriptionAnnounce.value_or(QString()).trimmed();
    announce_->setVisible(!announce.isEmpty());
    announceDivider_->setVisible(!announce.isEmpty());
    announce_->setText(announce);
    QPalette palette = announceDivider_->palette();
    palette.setColor(QPalette::Window, themeColors().divider);
    announceDivider_->setPalette(palette);
    announceDivider_->setAutoFillBackground(true);

    const Translate tr = [this](const QString &key) { return text(key); };
    expiryValue_->setText(HomeFormatting::expiryText(appState_.subscriptionExpireDate, tr));
    trafficValue_->setText(HomeFormatting::trafficText(appState_.trafficUsedBytes, appState_.trafficLimitBytes));
    trafficValue_->setTone(HomeFormatting::trafficExhausted(appState_.trafficUsedBytes, appState_.trafficLimitBytes)
                               ? TextTone::warning
                               : TextTone::primary);
    renderServer();
}

void HomeView::renderOnboarding() {
    if (!state_.showOnboarding || state_.onboardingStep < 0) {
        if (onboarding_) onboarding_->close();
        return;
    }
    if (!isVisible() || !window()) return;
    if (!onboarding_) {
        onboarding_ = new OnboardingOverlay(window());
        onboarding_->setObjectName(QStringLiteral("homeOnboarding"));
        connect(onboarding_, &OnboardingOverlay::nextRequested, this, [this] { bloc_->add(OnboardingNextStepEvent{}); });
        connect(onboarding_, &OnboardingOverlay::skipRequested, this, [this] { bloc_->add(OnboardingSkipEvent{}); });
        onboarding_->open();
    }
    onboarding_->setActionTexts(text(QStringLiteral("onboarding_next")), text(QStringLiteral("onboarding_skip")));
    if (state_.onboardingStep == 0) {
        onboarding_->setStep(serverCard_, text(QStringLiteral("onboarding_select_location_title")),
                             text(QStringLiteral("onboarding_select_location_description")), TooltipAlignment::start, 0,
                             HomeBloc::kOnboardingSteps);
    } else {
        onboarding_->setStep(connect_, text(QStringLiteral("onboarding_turn_on_vpn_title")),
                             text(QStringLiteral("onboarding_turn_on_vpn_description")), TooltipAlignment::center, 1,
                             HomeBloc::kOnboardingSteps);
    }
}

// ---- Application state -------------------------------------------------------------

void HomeView::followAppState(const AppState &current, Signal<AppState> &changes, std::function<void()> turnOff) {
    followsAppState_ = true;
    turnOff_ = std::move(turnOff);
    appStates_ = changes.listen([this](const AppState &state) { setAppState(state); });
    setAppState(current);
}

void HomeView::setAppState(const AppState &state) {
    if (state.connectionStatus != appState_.connectionStatus) connectPending_ = false;
    appState_ = state;
    renderAppState();
}

void HomeView::onConnectTapped() {
    const ConnectionStatus status = appState_.connectionStatus;
    if (connectPending_ || status == ConnectionStatus::Connecting || status == ConnectionStatus::Disconnecting) return;
    if (status == ConnectionStatus::Connected) {
        if (turnOff_) turnOff_();
        return;
    }
    connectPending_ = true;
    bloc_->add(ConnectVpnTappedEvent{});
}

// ---- Side effects ------------------------------------------------------------------

void HomeView::handleSideEffect(const HomeSideEffect &effect) {
    std::visit(Overloaded{
                   [this](const ShowVpnStartFailedMessage &e) {
                       connectPending_ = false;
                       showStartError(e.code);
                   },
                   [this](const OpenSubscriptionUrl &e) { openUrl(QUrl(e.url)); },
                   [this](const SubscriptionDeleted &) {
                       if (auto *navigator = AppNavigator::of(this))
                           navigator->pushNamedAndRemoveAll(QStringLiteral("/code_entry"));
                   },
                   [this](const ShowExitToast &) { showToast(QStringLiteral("press_back_again_to_exit"), kExitToastDuration); },
                   // Closing the window goes through the root view's close handling,
                   // which turns the tunnel off before the process ends.
                   [this](const ExitApp &) { window()->close(); },
                   [this](const NavigateToServers &) {
                       if (!docked_) push(QStringLiteral("/servers"));
                   },
                   [this](const NavigateToFavoriteServers &) {
                       push(QStringLiteral("/servers"), QStringLiteral("openFavorites"));
                   },
                   [this](const NavigateToSettings &) { push(QStringLiteral("/settings")); },
                   [this](const NavigateToSplitTunneling &) { push(QStringLiteral("/routing_profiles")); },
                   [this](const NavigateToFeedback &) { openUrl(QUrl(buildSetting(BuildSetting::supportChatUrl))); },
                   [this](const NavigateToDns &) { push(QStringLiteral("/dns")); },
                   [this](const NavigateToBlackList &) { push(QStringLiteral("/black_list")); },
               },
               effect);
}

std::optional<VpnStartErrorKind> HomeView::startErrorKindOf(const QString &code) {
    if (code == QLatin1String("VPN_ALWAYS_ON_BLOCKED")) return VpnStartErrorKind::alwaysOnBlocked;
    if (code == QLatin1String("VPN_CONSENT_AUTO_DENIED")) return VpnStartErrorKind::consentAutoDenied;
    if (code == QLatin1String("VPN_PERMISSION_DENIED")) return VpnStartErrorKind::consentDenied;
    if (code == QLatin1String("SERVICE_BLOCKED")) return VpnStartErrorKind::serviceBlocked;
    if (code == QLatin1String("TUN_UNAVAILABLE")) return VpnStartErrorKind::tunUnavailable;
    if (code == QLatin1String("TUNNEL_LOST")) return VpnStartErrorKind::tunnelLost;
    if (code == QLatin1String("COMMAND_PORT_TAKEN")) return VpnStartErrorKind::commandPortTaken;
    return std::nullopt;
}

void HomeView::showStartError(const QString &code) {
    const std::optional<VpnStartErrorKind> kind = startErrorKindOf(code);
    if (!kind) {
        showToast(QStringLiteral("vpn_start_failed"), Milliseconds(3000));
        return;
    }
    QString title, message;
    switch (*kind) {
    case VpnStartErrorKind::alwaysOnBlocked:
        title = QStringLiteral("vpn_always_on_title");
        message = QStringLiteral("vpn_always_on_message");
        break;
    case VpnStartErrorKind::consentAutoDenied:
        title = QStringLiteral("vpn_consent_auto_denied_title");
        message = QStringLiteral("vpn_consent_auto_denied_message");
        break;
    case VpnStartErrorKind::consentDenied:
        title = QStringLiteral("vpn_consent_denied_title");
        message = QStringLiteral("vpn_consent_denied_message");
        break;
    case VpnStartErrorKind::serviceBlocked:
        title = QStringLiteral("vpn_start_blocked_title");
        message = QStringLiteral("vpn_start_blocked");
        break;
    case VpnStartErrorKind::tunUnavailable:
        title = QStringLiteral("vpn_tun_unavailable_title");
        message = QStringLiteral("vpn_tun_unavailable_message");
        break;
    case VpnStartErrorKind::tunnelLost:
        title = QStringLiteral("vpn_tunnel_lost_title");
        message = QStringLiteral("vpn_tunnel_lost_message");
        break;
    case VpnStartErrorKind::commandPortTaken:
        title = QStringLiteral("vpn_command_port_taken_title");
        message = QStringLiteral("vpn_command_port_taken_message");
        break;
    }
    if (startError_) startError_->close();
    auto *dialog = new DialogFrame(window(), text(title), text(message));
    dialog->setObjectName(QStringLiteral("vpnStartErrorDialog"));
    dialog->setIcon(Icon::errorFilled, TextTone::danger);
    const bool lost = *kind == VpnStartErrorKind::tunnelLost;
    dialog->addButton(text(lost ? QStringLiteral("close") : QStringLiteral("cancel")), ButtonVariant::secondary, 0);
    if (lost) {
        dialog->addButton(text(QStringLiteral("reconnect")), ButtonVariant::primary, 1);
    } else if (*kind == VpnStartErrorKind::consentDenied || *kind == VpnStartErrorKind::tunUnavailable) {
        dialog->addButton(text(QStringLiteral("retry")), ButtonVariant::primary, 1);
    } else {
        const QString action = *kind == VpnStartErrorKind::serviceBlocked ? QStringLiteral("allow_background_work")
                                                                           : QStringLiteral("open_settings");
        dialog->addButton(text(action), ButtonVariant::primary, 2);
    }
    connect(dialog, &DialogFrame::finished, this, [this](int result) {
        if (result == 1) bloc_->add(ConnectVpnTappedEvent{});
    });
    startError_ = dialog;
    dialog->open();
}

void HomeView::showToast(const QString &key, Milliseconds duration) {
    Toast toast;
    toast.kind = key == QLatin1String("vpn_start_failed") ? ToastKind::error : ToastKind::info;
    toast.text = text(key);
    toast.duration = duration;
    ToastHost::forWindow(window())->postReplacing(toast);
}

void HomeView::push(const QString &route, QVariant arguments) {
    if (auto *navigator = AppNavigator::of(this)) navigator->pushNamed(route, std::move(arguments));
}

void HomeView::openUrl(const QUrl &url) {
    if (url.isEmpty()) return;
    if (openUrl_) openUrl_(url);
    else QDesktopServices::openUrl(url);
}

// ---- Side menu ---------------------------------------------------------------------

SideDrawer *HomeView::openSideMenu() {
    if (drawer_) return drawer_;
    auto *drawer = new SideDrawer(window());
    drawer->setObjectName(QStringLiteral("homeSideMenu"));
    QVBoxLayout *layout = drawer->contentLayout();
    auto *header = new QHBoxLayout();
    header->setContentsMargins(tokens::space8, 0, 0, tokens::space8);
    auto *heading = new TextLabel(text(QStringLiteral("appTitle")), TextStyle::title, TextTone::primary, drawer->panel());
    auto *close = new IconButton(Icon::close, text(QStringLiteral("close")), drawer->panel());
    connect(close, &QAbstractButton::clicked, drawer, &Overlay::close);
    header->addWidget(heading, 1);
    header->addWidget(close);
    layout->addLayout(header);

    QPointer<SideDrawer> guard(drawer);
    auto addItem = [&](const char *key, Icon icon, std::function<void()> action, bool chevron = true,
                       RowTone tone = RowTone::normal) {
        auto *row = new ChevronRow(text(QString::fromLatin1(key)), drawer->panel());
        row->setObjectName(QStringLiteral("menu_") + QString::fromLatin1(key));
        row->setLeadingIcon(icon);
        row->setShowsChevron(chevron);
        row->setTone(tone);
        connect(row, &QAbstractButton::clicked, this, [guard, action = std::move(action)] {
            // Every item closes the menu first.
            if (guard) guard->close();
            action();
        });
        layout->addWidget(row);
    };
    if (!docked_) addItem("server_list", Icon::list, [this] { bloc_->add(ServersTappedEvent{}); });
    addItem("split_tunneling", Icon::split, [this] { bloc_->add(SidebarSplitTunnelingTappedEvent{}); });
    addItem("black_list", Icon::block, [this] { bloc_->add(BlackListTappedEvent{}); });
    addItem("dns_servers", Icon::dns, [this] { bloc_->add(DnsTappedEvent{}); });
    addItem("support", Icon::support, [this] { bloc_->add(SidebarFeedbackTappedEvent{}); }, false);
    addItem("settings", Icon::settings, [this] { bloc_->add(SidebarSettingsTappedEvent{}); });
    addItem("subscription_management", Icon::subscription, [this] { bloc_->add(SidebarManagePlansTappedEvent{}); },
            false);
    addItem("delete_subscription", Icon::trash, [this] {
        // The dialog opens once the menu has slid away.
        deleteDialogTimer_ = uiScheduler().singleShot(kDeleteDialogDelay, [this] {
            auto *dialog = DialogFrame::confirmation(window(), text(QStringLiteral("delete_subscription")),
                                                     text(QStringLiteral("delete_subscription_dialog_message")),
                                                     text(QStringLiteral("cancel")), text(QStringLiteral("delete")),
                                                     true);
            dialog->setObjectName(QStringLiteral("deleteSubscriptionDialog"));
            connect(dialog, &DialogFrame::finished, this, [this](int result) {
                if (result == 1) bloc_->add(DeleteSubscriptionConfirmedEvent{});
            });
            dialog->open();
        });
    }, false, RowTone::danger);
    layout->addStretch(1);
    drawer_ = drawer;
    drawer->open();
    return drawer;
}

// ---- Layout ------------------------------------------------------------------------

int HomeView::dockedListWidth(int windowWidth, double fraction) {
    const int width = qRound(fraction * windowWidth);
    return std::clamp(width, kDockMinWidth, std::max(kDockMinWidth, windowWidth - kContentMinWidth));
}

double HomeView::scaleFor(int availableHeight, int fixedHeight) {
    return std::clamp(double(availableHeight) / double(fixedHeight + kCentreReserve), 0.0, 1.0);
}

void HomeView::setFraction(double fraction, bool store) {
    fraction_ = fraction;
    relayout();
    if (store && preferences_) spawn(preferences_->setDockedServerListFraction(fraction_));
}

void HomeView::relayout() {
    const int w = width();
    const int h = height();
    const bool docked = widthRangeFor(w) == WidthRange::desktop;
    if (docked != docked_) {
        docked_ = docked;
        favorites_->setVisible(!docked_);
        chevron_->setVisible(!docked_);
        serverCard_->setClickable(!docked_);
        if (drawer_) drawer_->close();
    }
    if (docked_) {
        if (!dock_ && makeDockedList_) {
            dock_ = makeDockedList_(this);
            if (dock_) dock_->setObjectName(QStringLiteral("dockedServerList"));
        }
        const int listWidth = dockedListWidth(w, fraction_);
        if (dock_) {
            dock_->setGeometry(0, 0, listWidth, h);
            dock_->show();
        }
        handle_->setGeometry(listWidth - kHandleWidth / 2, 0, kHandleWidth, h);
        handle_->show();
        handle_->raise();
        content_->setGeometry(listWidth + 1, 0, std::max(0, w - listWidth - 1), h);
    } else {
        if (dock_) dock_->hide();
        handle_->hide();
        content_->setGeometry(0, 0, w, h);
    }
    applyScale();
}

void HomeView::applyScale() {
    if (!measuredFixedHeight_ && isVisible() && content_->layout()) {
        content_->layout()->activate();
        const QMargins margins = content_->layout()->contentsMargins();
        measuredFixedHeight_ = topBar_->sizeHint().height() + bottom_->sizeHint().height() + margins.top() + margins.bottom();
    }
    const double scale = scaleFor(content_->height(), measuredFixedHeight_.value_or(kUnmeasuredFixedHeight));
    if (!qFuzzyCompare(scale, scale_) || !timer_->font().pixelSize()) {
        scale_ = scale;
        QFont timerFont = Typography::font(TextStyle::display);
        timerFont.setPixelSize(std::max(1, qRound(kTimerPixelSize * scale_)));
        timer_->setFont(timerFont);
        QFont statusFont = Typography::font(TextStyle::label);
        statusFont.setPixelSize(std::max(1, qRound(kStatusPixelSize * scale_)));
        status_->setFont(statusFont);
        statusIcon_->setGlyphSize(std::max(8, qRound(kStatusIconSize * scale_)));
        connect_->setScale(scale_);
        badge_->setScale(scale_);
        flag_->setFlagSize(std::max(24, qRound(kFlagSize * scale_)));
    }
    placeBadge();
}

void HomeView::placeBadge() {
    if (!badge_ || !bottom_) return;
    badge_->adjustSize();
    const QSize size = badge_->sizeHint();
    const QPoint corner = bottom_->mapTo(content_, QPoint(bottom_->width(), 0));
    // Sits on the section's top-right corner, clear of the card's text.
    badge_->setGeometry(corner.x() - size.width() - tokens::space8, corner.y() - size.height() - tokens::space8,
                        size.width(), size.height());
    badge_->raise();
}

void HomeView::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    relayout();
}

void HomeView::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    if (!followsAppState_) {
        for (QWidget *widget = parentWidget(); widget; widget = widget->parentWidget()) {
            if (auto *app = qobject_cast<App *>(widget)) {
                AppBloc *appBloc = &app->bloc();
                followAppState(appBloc->state(), appBloc->stateChanges(),
                               [appBloc] { appBloc->add(app_bloc::TurnOffVpnTappedEvent{}); });
                break;
            }
        }
    }
    relayout();
    renderOnboarding();
    setFocus(Qt::OtherFocusReason);
}

void HomeView::keyPressEvent(QKeyEvent *event) {
    // Esc only closes what floats on top: it is no back action here, so it never quits.
    if (event->key() == Qt::Key_Escape) {
        Overlay::closeTopmostIn(window());
        event->accept();
        return;
    }
    // The platform's back key closes what floats on top first, then counts as back.
    if (event->key() == Qt::Key_Back) {
        if (!Overlay::closeTopmostIn(window())) bloc_->add(BackPressedEvent{});
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void HomeView::changeEvent(QEvent *event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::FontChange) placeBadge();
}

void HomeView::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.fillRect(rect(), themeColors().background);
}

}  // namespace nimbra

/*
 * Shows the home screen and feeds its taps to the controller (bloc). Two states drive it: the
 * bloc's HomeState (timer, ping, selected server, onboarding) goes through render, and the
 * application's state (connection, subscription, traffic, selected server) goes through
 * renderAppState. Both end in renderServer. Side effects from the bloc are dispatched in
 * handleSideEffect to navigation, dialogs, toasts and URLs. Layout flows from resizes to
 * HomeDock::relayout, whose laidOut signal leads to applyScale and placeBadge. connectPending_
 * blocks repeated connect taps until the status changes or a failure or dialog answer releases it.
 */
#include "presentation/modules/home/home_view.h"

#include "core/async/task_utils.h"
#include "core/constants/build_settings.h"
#include "core/localization/app_localization.h"
#include "presentation/app/route_names.h"
#include "presentation/design_system/app_icon.h"
#include "presentation/design_system/card.h"
#include "presentation/design_system/connect_button.h"
#include "presentation/design_system/delay_badge.h"
#include "presentation/design_system/design_tokens.h"
#include "presentation/design_system/dialog_frame.h"
#include "presentation/design_system/gradient_background.h"
#include "presentation/design_system/icon_button.h"
#include "presentation/design_system/onboarding_overlay.h"
#include "presentation/design_system/rounded_flag.h"
#include "presentation/design_system/side_drawer.h"
#include "presentation/design_system/text_label.h"
#include "presentation/design_system/toast_host.h"
#include "presentation/modules/home/flag_image_fetcher.h"
#include "presentation/modules/home/home_formatting.h"
#include "presentation/modules/home/home_layout.h"
#include "presentation/modules/home/home_side_menu.h"
#include "presentation/modules/home/home_widgets.h"
#include "presentation/modules/home/start_error_dialog.h"
#include "presentation/modules/home/tun_rights_dialog.h"
#include "presentation/route/app_navigator.h"
#include "presentation/theme/theme_controller.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>

namespace nimbra {

using namespace home_bloc;

namespace {

// The centre and bottom column never gets wider than this, however wide the content area is.
constexpr int kColumnMaxWidth = 520;

// Merges the side-effect lambdas below into one visitor for std::visit.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// A 1-pixel divider line; its colour is set through its palette in renderAppState, which also
// turns on background filling.
QWidget *hairline(QWidget *parent) {
    auto *line = new QWidget(parent);
    line->setFixedHeight(1);
    line->setAutoFillBackground(false);
    line->setObjectName(QStringLiteral("hairline"));
    return line;
}

}  // namespace

// Order matters. build creates every widget, including the dock, before any listener can render.
// The first render and renderAppState then run on the bloc's current state and a default app
// state. restoreFraction needs the dock that build made.
HomeView::HomeView(std::unique_ptr<HomeBloc> bloc, const AppContext &context, Hooks hooks, QWidget *parent)
    : QWidget(parent), bloc_(std::move(bloc)), texts_(context.texts), preferences_(context.preferences),
      makeDockedList_(std::move(hooks.makeDockedList)), openUrl_(std::move(hooks.openUrl)), closeApp_(context.closeApp),
      sideMenu_(std::make_unique<HomeSideMenu>(this, *bloc_, [this](const QString &key) { return text(key); })) {
    setObjectName(QStringLiteral("homeView"));
    setFocusPolicy(Qt::StrongFocus);
    build();
    // These subscriptions are kept as members and cancelled in the destructor.
    states_ = bloc_->stateChanges().listen([this](const HomeState &state) { render(state); });
    effects_ = bloc_->sideEffects().listen([this](const HomeSideEffect &effect) { handleSideEffect(effect); });
    if (texts_) locale_ = texts_->localeChanges().listen([this](const QString &) { retranslate(); });
    // A theme change re-renders the app state, because the divider's palette colour is set there,
    // and repaints the background drawn in paintEvent.
    connect(&ThemeController::current(), &ThemeController::colorsChanged, this, [this] {
        renderAppState();
        update();
    });
    render(bloc_->state());
    renderAppState();
    retranslate();
    dock_->restoreFraction();
    if (const std::shared_ptr<AppStateSource> &app = context.appState) {
        // The turn-off action captures the shared source by value, so it stays valid for as long
        // as the view keeps the action.
        followAppState(app->state(), app->stateChanges(), [app] { app->turnOffVpn(); });
    }
}

HomeView::~HomeView() {
    // The lifetime ends first, before any widget goes, since the flag fetch is guarded by it.
    lifetime_.end();
    // Overlays live on the window; they must not call back into a view that is gone.
    if (onboarding_) onboarding_->deleteLater();
    states_.cancel();
    effects_.cancel();
    appStates_.cancel();
    locale_.cancel();
    bloc_->close();
}

// Without a text source, the key itself is shown.
QString HomeView::text(const QString &key) const { return texts_ ? texts_->tr(key) : key; }

// ---- Building ----------------------------------------------------------------------

void HomeView::build() {
    // The content column has no layout on the view; HomeDock places it by geometry, beside the
    // docked list or across the whole view.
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

    // The badge is in no layout; placeBadge positions it by hand above the bottom section's
    // top-right corner.
    badge_ = new DelayBadge(content_);
    badge_->setObjectName(QStringLiteral("delayBadge"));
    // Taps are ignored while a ping of the selected server is still running.
    connect(badge_, &QAbstractButton::clicked, this, [this] {
        if (!state_.isSelectedServerPingLoading) bloc_->add(PingSelectedServerTappedEvent{});
    });

    dock_ = new HomeDock(this, content_, makeDockedList_, preferences_);
    // When docked, the list is already beside the content. The favourites button and chevron hide,
    // and the server card stops being clickable. The menu closes because its server-list entry
    // depends on the docked state.
    connect(dock_, &HomeDock::dockedChanged, this, [this](bool docked) {
        favorites_->setVisible(!docked);
        chevron_->setVisible(!docked);
        serverCard_->setClickable(!docked);
        sideMenu_->close();
    });
    // Every dock layout may change the content's height, so the centre is rescaled after each one.
    connect(dock_, &HomeDock::laidOut, this, [this] { applyScale(); });

    // Keyboard focus moves through menu, connect, badge, server card and favourites in that order.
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

    // The timer's pixel size comes from HomeScale::apply; applyScale also checks for a zero pixel
    // size to force the first apply.
    timer_ = new TextLabel(QString(), TextStyle::display, TextTone::primary, centre);
    timer_->setObjectName(QStringLiteral("homeTimer"));
    timer_->setAlignment(Qt::AlignHCenter);
    column->addWidget(timer_, 0, Qt::AlignHCenter);

    auto *statusRow = new QHBoxLayout();
    statusRow->setSpacing(tokens::space8);
    statusIcon_ = new GlyphIcon(Icon::shield, HomeScale::kStatusIconSize, centre);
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

    // The info card stacks the announcement, its divider, and the expiry and traffic rows; the
    // announcement and divider are hidden when there is no announcement.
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
    // The row's title and value labels are handed back through the pointer references, so the
    // members are set as each row is built.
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
    // The click always sends the event; when docked the card is not clickable, and a
    // NavigateToServers effect pushes nothing.
    connect(serverCard_, &Card::clicked, this, [this] { bloc_->add(ServersTappedEvent{}); });
    auto *card = new QHBoxLayout(serverCard_);
    serverCard_->setContentsMargins(tokens::space16, tokens::space12, tokens::space12, tokens::space12);
    card->setContentsMargins(0, 0, 0, 0);
    card->setSpacing(tokens::space12);
    flag_ = new RoundedFlag(HomeScale::kFlagSize, serverCard_);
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

// Besides the fixed labels, the app state, the server card and the onboarding are re-rendered,
// because their texts also come from text().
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
    // Compared before state_ is replaced. Onboarding is re-rendered only when its step or
    // visibility changes, since render runs on every timer tick.
    const bool stepChanged = state.onboardingStep != state_.onboardingStep || state.showOnboarding != state_.showOnboarding;
    state_ = state;
    timer_->setText(state.timerValue);
    badge_->setTesting(state.isSelectedServerPingLoading);
    badge_->setDelay(state.selectedServerPing);
    renderServer();
    if (stepChanged) renderOnboarding();
}

void HomeView::renderServer() {
    // The bloc's selected server takes precedence; the app state's server is used only when the
    // bloc has none.
    const std::optional<VpnConfiguration> &server = state_.selectedServer ? state_.selectedServer : appState_.selectedServer;
    // The ping badge shows only for a server whose user has at least one configuration.
    const bool hasConfiguration = server && !server->user.configurations.isEmpty();
    badge_->setVisible(hasConfiguration);
    if (!server) {
        flag_->setCountryCode(QString());
        showFlagImage(QString());
        // While the server is loading the name stays empty rather than showing the "earth" text.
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
    // Example: a line spacing of 20 pixels caps the name at 42 pixels under a description and 82
    // without one.
    serverName_->setMaximumHeight(metrics.lineSpacing() * (description.isEmpty() ? 4 : 2) + 2);
    // The name's height may have changed the card, so the badge is placed again.
    placeBadge();
}

void HomeView::showFlagImage(const QString &url) {
    // Rendered on every state change (the timer ticks each second): fetch only when
    // the address changes.
    if (url == flagUrl_) return;
    flagUrl_ = url;
    // The old picture is cleared at once so it never shows for a new address; with an empty
    // address only the country-code flag remains.
    flag_->setImage(QImage());
    if (!url.isEmpty()) spawn(loadFlagImage(url));
}

// The address is taken by value so the coroutine keeps its own copy across the suspension.
QCoro::Task<> HomeView::loadFlagImage(QString url) {
    auto fetch = guard(lifetime_.token(), FlagImageFetcher::fetch(QUrl(url)));
    const QImage image = co_await std::move(fetch);
    // A later server's address wins over a late answer.
    if (flagUrl_ == url) flag_->setImage(image);
}

void HomeView::renderAppState() {
    const ConnectionStatus status = appState_.connectionStatus;
    QString key;
    ConnectPicture picture = ConnectPicture::off;
    // Disconnected keeps the off picture; Connecting and Disconnecting both show the busy one.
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
    // The icon shows only in the two settled states: the shield when connected, the power glyph
    // when disconnected.
    statusIcon_->setVisible(connected || status == ConnectionStatus::Disconnected);
    statusIcon_->setIcon(connected ? Icon::shield : Icon::power);
    statusIcon_->setTone(connected ? GlyphIcon::Tone::success : GlyphIcon::Tone::secondary);
    connect_->setPicture(picture);
    hint_->setVisible(status == ConnectionStatus::Disconnected);

    // A missing or blank announcement hides both the text and its divider.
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
    // The selected server may come from the app state, so the server card is rendered again.
    renderServer();
}

void HomeView::renderOnboarding() {
    // A negative step, or onboarding switched off, closes any overlay that is open.
    if (!state_.showOnboarding || state_.onboardingStep < 0) {
        if (onboarding_) onboarding_->close();
        return;
    }
    // Without a visible window nothing is built; showEvent calls this again once the view is
    // shown.
    if (!isVisible() || !window()) return;
    // The overlay is created once, on the window, with its buttons connected to this view as the
    // context; later calls only update the step.
    if (!onboarding_) {
        onboarding_ = new OnboardingOverlay(window());
        onboarding_->setObjectName(QStringLiteral("homeOnboarding"));
        connect(onboarding_, &OnboardingOverlay::nextRequested, this, [this] { bloc_->add(OnboardingNextStepEvent{}); });
        connect(onboarding_, &OnboardingOverlay::skipRequested, this, [this] { bloc_->add(OnboardingSkipEvent{}); });
        onboarding_->open();
    }
    onboarding_->setActionTexts(text(QStringLiteral("onboarding_next")), text(QStringLiteral("onboarding_skip")));
    // Step 0 points at the server card; every other step points at the connect button as step 1 of
    // the bloc's total.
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
    // The turn-off action is stored before listening, and the current state is applied after
    // subscribing, so a change in between is not missed.
    turnOff_ = std::move(turnOff);
    appStates_ = changes.listen([this](const AppState &state) { setAppState(state); });
    setAppState(current);
}

void HomeView::setAppState(const AppState &state) {
    // Any status change releases the pending guard. A tap while disconnected sets it; the move to
    // Connecting clears it, but Connecting itself still blocks taps.
    if (state.connectionStatus != appState_.connectionStatus) connectPending_ = false;
    appState_ = state;
    renderAppState();
}

void HomeView::onConnectTapped() {
    const ConnectionStatus status = appState_.connectionStatus;
    // A tap is ignored while a connect is pending or while the tunnel is connecting or
    // disconnecting.
    if (connectPending_ || status == ConnectionStatus::Connecting || status == ConnectionStatus::Disconnecting) return;
    if (status == ConnectionStatus::Connected) {
        // Disconnecting goes straight to the application's turn-off action, not through the bloc,
        // and leaves the pending guard unset.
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
                       // A failed start releases the guard so the button answers taps again.
                       connectPending_ = false;
                       showStartError(e.code);
                   },
                   [this](const AskForTunRights &e) { askForTunRights(e.systemProxyHelps); },
                   // The elevated instance connects; this one closes as the close button
                   // would (nothing is connected, so without a question).
                   [this](const QuitForElevatedRestart &) {
                       if (closeApp_) closeApp_();
                       else window()->close();
                   },
                   [this](const ShowTunRightsNotGranted &e) {
                       connectPending_ = false;
                       const QString key = e.declined ? QStringLiteral("tun_rights_declined")
                                                      : QStringLiteral("tun_rights_restart_failed");
                       showToast(key, Milliseconds(5000), ToastKind::error);
                   },
                   [this](const OpenSubscriptionUrl &e) { openUrl(QUrl(e.url)); },
                   [this](const SubscriptionDeleted &) {
                       if (auto *navigator = AppNavigator::of(this)) navigator->pushNamedAndRemoveAll(routes::kCodeEntry);
                   },
                   [this](const ShowExitToast &) { showToast(QStringLiteral("press_back_again_to_exit"), kExitToastDuration); },
                   // Closing the window goes through the root view's close handling,
                   // which turns the tunnel off before the process ends.
                   [this](const ExitApp &) { window()->close(); },
                   [this](const NavigateToServers &) {
                       // When docked the list is already on screen, so nothing is pushed.
                       if (!dock_->isDocked()) push(routes::kServers);
                   },
                   [this](const NavigateToFavoriteServers &) {
                       // The servers route is pushed with the "openFavorites" argument.
                       push(routes::kServers, QStringLiteral("openFavorites"));
                   },
                   [this](const NavigateToSettings &) { push(routes::kSettings); },
                   [this](const NavigateToSplitTunneling &) { push(routes::kRoutingProfiles); },
                   [this](const NavigateToFeedback &) { openUrl(QUrl(buildSetting(BuildSetting::supportChatUrl))); },
                   [this](const NavigateToDns &) { push(routes::kDns); },
                   [this](const NavigateToBlackList &) { push(routes::kBlackList); },
               },
               effect);
}

void HomeView::showStartError(ErrorCode code) {
    // A code without a dialog title only gets a generic 3-second error toast.
    const std::optional<QString> title = startErrorTitleOf(code);
    if (!title) {
        showToast(QStringLiteral("vpn_start_failed"), Milliseconds(3000), ToastKind::error);
        return;
    }
    // An open start-error dialog is closed first, so only one is ever shown; result 1 retries the
    // connect.
    if (startError_) startError_->close();
    auto *dialog = makeStartErrorDialog(window(), code, *title, [this](const QString &key) { return text(key); });
    connect(dialog, &DialogFrame::finished, this, [this](int result) {
        if (result == 1) bloc_->add(ConnectVpnTappedEvent{});
    });
    startError_ = dialog;
    dialog->open();
}

void HomeView::askForTunRights(bool systemProxyHelps) {
    // An earlier rights dialog is closed first; the dialog's result is turned into the choice sent
    // to the bloc.
    if (tunRights_) tunRights_->close();
    auto *dialog = makeTunRightsDialog(window(), systemProxyHelps, [this](const QString &key) { return text(key); });
    connect(dialog, &DialogFrame::finished, this, [this](int result) {
        // Nothing connects until the answer says so; the button answers taps again.
        connectPending_ = false;
        bloc_->add(TunRightsAnsweredEvent{tunRightsChoiceOf(result)});
    });
    tunRights_ = dialog;
    dialog->open();
}

void HomeView::showToast(const QString &key, Milliseconds duration, ToastKind kind) {
    Toast toast;
    toast.kind = kind;
    toast.text = text(key);
    toast.duration = duration;
    // The toast goes to the host of this view's window.
    ToastHost::forWindow(window())->postReplacing(toast);
}

void HomeView::push(const QString &route, QVariant arguments) {
    // Without a navigator above this view nothing is pushed.
    if (auto *navigator = AppNavigator::of(this)) navigator->pushNamed(route, std::move(arguments));
}

void HomeView::openUrl(const QUrl &url) {
    // Empty addresses are dropped; the hook given at construction, when present, replaces the
    // desktop's default opener.
    if (url.isEmpty()) return;
    if (openUrl_) openUrl_(url);
    else QDesktopServices::openUrl(url);
}

// The menu's server-list entry appears only while the list is not docked.
SideDrawer *HomeView::openSideMenu() { return sideMenu_->open(!dock_->isDocked()); }
SideDrawer *HomeView::sideMenu() const { return sideMenu_->drawer(); }

bool HomeView::isDocked() const { return dock_->isDocked(); }
double HomeView::dockFraction() const { return dock_->fraction(); }
QWidget *HomeView::dockedList() const { return dock_->list(); }
DockHandle *HomeView::dockHandle() const { return dock_->handle(); }

// ---- Layout ------------------------------------------------------------------------

void HomeView::applyScale() {
    // The fixed height is measured once, after the first layout while visible. It is the top bar's
    // and bottom section's size hints plus the outer top and bottom margins. Until then 420 is
    // assumed.
    if (!measuredFixedHeight_ && isVisible() && content_->layout()) {
        content_->layout()->activate();
        const QMargins margins = content_->layout()->contentsMargins();
        measuredFixedHeight_ = topBar_->sizeHint().height() + bottom_->sizeHint().height() + margins.top() + margins.bottom();
    }
    const double scale =
        HomeScale::scaleFor(content_->height(), measuredFixedHeight_.value_or(HomeScale::kUnmeasuredFixedHeight));
    // The parts are resized only when the scale changes, or when the timer still has no pixel
    // size.
    if (!qFuzzyCompare(scale, scale_) || !timer_->font().pixelSize()) {
        scale_ = scale;
        HomeScale::apply({timer_, status_, statusIcon_, connect_, badge_, flag_}, scale_);
    }
    placeBadge();
}

void HomeView::placeBadge() {
    if (!badge_ || !bottom_) return;
    badge_->adjustSize();
    const QSize size = badge_->sizeHint();
    // The bottom section's top-right corner in content coordinates; the badge is placed a spacing
    // step above and to the left of it.
    const QPoint corner = bottom_->mapTo(content_, QPoint(bottom_->width(), 0));
    // Sits on the section's top-right corner, clear of the card's text.
    badge_->setGeometry(corner.x() - size.width() - tokens::space8, corner.y() - size.height() - tokens::space8,
                        size.width(), size.height());
    badge_->raise();
}

void HomeView::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    // Each resize goes through the dock, whose laidOut signal rescales the centre and places the
    // badge.
    dock_->relayout();
}

void HomeView::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    // Showing relayouts the dock, then builds any onboarding that was skipped while hidden, then
    // takes focus so the key handling below receives Esc and Back.
    dock_->relayout();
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
        // closeTopmostIn reports whether it closed something; only when nothing floated does Back
        // reach the bloc.
        if (!Overlay::closeTopmostIn(window())) bloc_->add(BackPressedEvent{});
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void HomeView::changeEvent(QEvent *event) {
    QWidget::changeEvent(event);
    // A font change alters the badge's size hint, so it is placed again.
    if (event->type() == QEvent::FontChange) placeBadge();
}

void HomeView::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    // The theme background fills the whole view, behind the docked list and the content.
    painter.fillRect(rect(), themeColors().background);
}

}  // namespace nimbra

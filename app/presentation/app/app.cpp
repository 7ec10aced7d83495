#include "presentation/app/app.h"

#include "core/async/task_utils.h"
#include "core/localization/app_localization.h"
#include "core/event_bus/event_bus.h"
#include "features/app/app_bloc.h"
#include "features/notifications/connection_drop_notifier.h"
#include "presentation/app/route_names.h"
#include "presentation/app/route_table.h"
#include "presentation/app/system_color_scheme.h"
#include "presentation/app/system_theme.h"
#include "presentation/app/close_request_handler.h"
#include "presentation/app/window_bounds_keeper.h"
#include "presentation/app/window_manager.h"
#include "presentation/app/window_presence.h"
#include "presentation/app/window_reveal.h"
#include "core/event_bus/lifecycle_events.h"
#include "presentation/app/theme_listener.h"
#include "presentation/route/app_navigator.h"
#include "presentation/theme/theme_controller.h"

#include <QCoro/QCoroSignal>
#include <QMessageBox>
#include <QPushButton>
#include <QPointer>
#include <QVBoxLayout>

namespace nimbra {

namespace {

// The native confirmation before closing with the VPN on. A plain coroutine (its
// arguments live in its frame), so nothing it uses goes away while the dialog is up.
QCoro::Task<bool> askToClose(QPointer<QWidget> owner, std::shared_ptr<AppLocalization> texts) {
    // Not deleted on close: the wait below resumes through a queued call tied to the box,
    // and a deletion on close is posted before "finished", so the answer would never
    // come. The box goes once it is in.
    QPointer<QMessageBox> box = new QMessageBox(owner.data());
    box->setIcon(QMessageBox::Question);
    box->setWindowTitle(texts->tr(QStringLiteral("close_dialog_title")));
    box->setText(texts->tr(QStringLiteral("close_dialog_message")));
    QPushButton *yes = box->addButton(texts->tr(QStringLiteral("close_dialog_positive_button")), QMessageBox::AcceptRole);
    box->addButton(texts->tr(QStringLiteral("cancel")), QMessageBox::RejectRole);
    auto chosen = std::make_shared<bool>(false);
    QObject::connect(box, &QMessageBox::buttonClicked, box, [chosen, yes](QAbstractButton *button) {
        *chosen = button == yes;
    });
    box->open();
    auto finished = qCoro(box.data(), &QMessageBox::finished);
    co_await std::move(finished);
    if (box) box->deleteLater();
    co_return *chosen && !owner.isNull();
}

CloseRequestHandler::Confirm confirmClose(QPointer<QWidget> owner, std::shared_ptr<AppLocalization> texts) {
    return [owner, texts] { return askToClose(owner, texts); };
}

// The root view's controller as the screens follow it. The screens are the root view's
// descendants, so the controller outlives every use they make of it.
class AppBlocStateSource final : public AppStateSource {
public:
    explicit AppBlocStateSource(AppBloc &bloc) : bloc_(bloc) {}
    const AppState &state() const override { return bloc_.state(); }
    Signal<AppState> &stateChanges() override { return bloc_.stateChanges(); }
    void turnOffVpn() override { bloc_.add(app_bloc::TurnOffVpnTappedEvent{}); }

private:
    AppBloc &bloc_;
};

}  // namespace

App::App(AppDependencies dependencies, AbstractWindowManager *window, AppTheme initialTheme, QWidget *parent)
    : QWidget(parent), initialTheme_(std::move(initialTheme)) {
    setObjectName(QStringLiteral("app"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    AppContext &context = dependencies.context;

    bounds_ = std::make_unique<WindowBoundsKeeper>(window, context.preferences, context.scheduler);
    close_ = std::make_unique<CloseRequestHandler>(CloseRequestHandler::Dependencies{
        window, bounds_.get(), dependencies.vpnManager, context.logger, context.scheduler,
        confirmClose(QPointer<QWidget>(this), context.texts)});
    window->setPreventClose(true);
    if (dependencies.notifications) {
        dropNotifier_ = std::make_unique<ConnectionDropNotifier>(*context.bus, dependencies.notifications, context.texts,
                                                                 std::make_shared<WindowManagerPresence>(window));
    }

    AppBlocInputs inputs;
    inputs.initialTheme = ThemeSelection{initialTheme_.type,
                                         initialTheme_.colors == AppColors::light() ? ColorSet::light : ColorSet::dark};
    inputs.systemIsDark = [] { return systemIsDark(); };
    bloc_ = dependencies.controllers.app.create(std::move(inputs));
    // The controller starts its own bring-up when created; a second one would set up the
    // core twice and clear the system proxy again under a connection already starting.

    theme_ = std::make_unique<ThemeController>(*context.scheduler, initialTheme_);
    theme_->makeCurrent();
    // The controller's theme becomes the colours in use, animated over 200 ms.
    stateSubscription_ = bloc_->stateChanges().listen([this](const AppState &state) {
        const AppTheme wanted{state.theme.type,
                              state.theme.colors == ColorSet::light ? AppColors::light() : AppColors::dark()};
        if (!(theme_->theme() == wanted)) theme_->setTheme(wanted);
    });
    themeListener_ = new ThemeListener(
        [this] { return bloc_->state().theme.type == ThemeType::auto_; },
        [this](bool dark) { bloc_->add(app_bloc::SelectThemeEvent{dark ? ThemeType::dark : ThemeType::light, true}); },
        SystemColorScheme::instance(), this);
    auto bus = context.bus;
    lifecycle_ = new AppLifecycleObserver([bus] { bus->fire(OnResumeLifecycleEvent{}); },
                                          [bus] { bus->fire(OnPauseLifecycleEvent{}); }, this);

    auto texts = context.texts;
    QPointer<AbstractWindowManager> titled(window);
    localeSubscription_ = texts->localeChanges().listen([titled, texts](const QString &) {
        if (titled) titled->setTitle(texts->tr(QStringLiteral("appTitle")));
    });

    context.appState = std::make_shared<AppBlocStateSource>(*bloc_);
    // The screens are this view's descendants: the handler outlives every call they make.
    context.closeApp = [handler = close_.get()] { spawn(handler->handleCloseRequest()); };
    auto router = std::make_shared<AppRouter>(context.analytics, routeTable(context, dependencies.controllers));
    navigator_ = new AppNavigator(std::move(router), this);
    layout->addWidget(navigator_);
    navigator_->pushNamed(routes::kSplash);
    close_->listen(this);
}

App::~App() {
    // The controller goes before the widgets that listen to it.
    stateSubscription_.cancel();
    localeSubscription_.cancel();
}

void App::keepRevealer(std::unique_ptr<WindowRevealer> revealer) { revealer_ = std::move(revealer); }

}  // namespace nimbra

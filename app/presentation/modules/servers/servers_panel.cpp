/*
 * Builds the servers screen and keeps it in step with a ServersBloc. User actions become bloc
 * events. Every emitted state goes through render into two ServersListModel instances, one per
 * tab. Their views share a QStackedWidget with a loader page and an empty-state page. The all
 * model gets the state's shown servers and the favourites model their favourite subset, both
 * sorted by title when the sort option asks for it. One ServerRowDelegate paints both lists and
 * reports clicks by row. App state, when supplied, feeds the selected server to both models and
 * supplies the connection details sent with a selection.
 */
#include "presentation/modules/servers/servers_panel.h"

#include "core/async/task_utils.h"
#include "core/localization/app_localization.h"
#include "core/managers/analytics_manager.h"
#include "presentation/design_system/bottom_sheet.h"
#include "presentation/design_system/design_tokens.h"
#include "presentation/design_system/icon_button.h"
#include "presentation/design_system/list_row.h"
#include "presentation/design_system/spinner.h"
#include "presentation/design_system/text_field.h"
#include "presentation/design_system/text_label.h"
#include "presentation/modules/servers/server_row_delegate.h"
#include "presentation/modules/servers/servers_controls.h"
#include "presentation/modules/servers/servers_list_model.h"
#include "presentation/theme/theme_controller.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListView>
#include <QScrollBar>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace nimbra {

using namespace servers_bloc;

namespace {

// One option of the sort sheet, with a check mark on the current one.
class SortOptionRow final : public ListRow {
public:
    SortOptionRow(const QString &title, bool current, QWidget *parent) : ListRow(title, parent), current_(current) {
        // Screen readers get the check mark through the description, since the icon itself is only
        // painted.
        setAccessibleDescription(current ? QStringLiteral("✓") : QString());
    }

protected:
    // Reserves 32 pixels at the trailing edge for the 22-pixel check icon.
    double trailingWidth() const override { return 32; }
    void paintTrailing(QPainter &painter, const QRectF &area) override {
        if (!current_) return;
        const QRectF icon(area.center().x() - 11, area.center().y() - 11, 22, 22);
        paintIcon(painter, Icon::check, icon, themeColors().accent);
    }

private:
    bool current_;
};

class ServersListView final : public QListView {
public:
    explicit ServersListView(QWidget *parent) : QListView(parent) {
        // Uniform sizes let the view lay out rows without measuring each one.
        setUniformItemSizes(true);
        setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setFrameShape(QFrame::NoFrame);
        setMouseTracking(true);
        // Mouse tracking plus hover on the viewport deliver mouse moves without a pressed button.
        viewport()->setAttribute(Qt::WA_Hover);
        setSelectionMode(QAbstractItemView::SingleSelection);
        setEditTriggers(QAbstractItemView::NoEditTriggers);
        setAutoFillBackground(false);
        viewport()->setAutoFillBackground(false);
        // Transparent view and viewport let the panel's own background show through.
        setStyleSheet(QStringLiteral("QListView { background: transparent; }"));
        // In per-pixel mode a single wheel or arrow step scrolls 24 pixels.
        verticalScrollBar()->setSingleStep(24);
    }
};

}  // namespace

ServersPanel::ServersPanel(std::unique_ptr<ServersBloc> bloc, const AppContext &context, bool showsBackButton,
                           QWidget *parent)
    : QWidget(parent), bloc_(std::move(bloc)), texts_(context.texts), analytics_(context.analytics) {
    setObjectName(QStringLiteral("serversPanel"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, tokens::space8, 0, 0);
    column->setSpacing(tokens::space8);

    // App bar.
    auto *bar = new QHBoxLayout();
    bar->setContentsMargins(tokens::space8, 0, tokens::space8, 0);
    bar->setSpacing(tokens::space4);
    if (showsBackButton) {
        back_ = new IconButton(Icon::back, text("back"), this);
        connect(back_, &QAbstractButton::clicked, this, &ServersPanel::backRequested);
        bar->addWidget(back_);
    } else {
        // Without a back button, this spacing keeps the title off the edge.
        bar->addSpacing(tokens::space8);
    }
    title_ = new TextLabel(text("servers"), TextStyle::title, TextTone::primary, this);
    title_->setElided(true);
    bar->addWidget(title_, 1);
    refresh_ = new SpinnerActionButton(Icon::refresh, text("refresh"), this);
    testAll_ = new SpinnerActionButton(Icon::bolt, text("test_all_servers"), this);
    sort_ = new IconButton(Icon::sort, text("server_sorting"), this);
    sort_->setToolTip(text("server_sorting"));
    refresh_->setObjectName(QStringLiteral("serversRefresh"));
    testAll_->setObjectName(QStringLiteral("serversTestAll"));
    sort_->setObjectName(QStringLiteral("serversSort"));
    bar->addWidget(refresh_);
    bar->addWidget(testAll_);
    bar->addWidget(sort_);
    column->addLayout(bar);

    connect(refresh_, &QAbstractButton::clicked, this, [this] {
        // Taps while a refresh is already loading are ignored.
        if (!bloc_->state().isLoading) bloc_->add(RefreshSubscriptionEvent{});
    });
    connect(testAll_, &QAbstractButton::clicked, this, [this] {
        // The same button cancels a running whole-list test or starts one, passing whether the
        // favourites tab is shown.
        if (bloc_->state().isPingLoading) bloc_->add(CancelPingTappedEvent{});
        else bloc_->add(UpdatePingTappedEvent{currentTab() == Tab::favorites});
    });
    connect(sort_, &QAbstractButton::clicked, this, [this] { openSortSheet(); });

    // Tabs and search.
    auto *controls = new QVBoxLayout();
    controls->setContentsMargins(tokens::space16, 0, tokens::space16, 0);
    controls->setSpacing(tokens::space8);
    // currentTab casts this index to Tab, so the label order must match the Tab values: all first,
    // then favourites.
    tabs_ = new SegmentedTabBar(QStringList{text("all"), text("favorite")}, this);
    connect(tabs_, &SegmentedTabBar::currentChanged, this, &ServersPanel::onTabChanged);
    controls->addWidget(tabs_);
    search_ = new AppTextField(this);
    search_->setLeadingIcon(Icon::search);
    search_->setPlaceholder(text("search"));
    // Every text change is sent to the bloc as a search.
    connect(search_, &AppTextField::textChanged, this, &ServersPanel::sendSearch);
    controls->addWidget(search_);
    column->addLayout(controls);

    // The lists, the loader and the empty state.
    pages_ = new QStackedWidget(this);
    loader_ = new QWidget(pages_);
    auto *loaderLayout = new QVBoxLayout(loader_);
    loaderLayout->addStretch();
    loaderLayout->addWidget(new Spinner(32, loader_), 0, Qt::AlignHCenter);
    loaderLayout->addStretch();
    pages_->addWidget(loader_);

    // Both views share this delegate, and its signals carry only a row number, so the handlers
    // below resolve that row in the current tab's model.
    delegate_ = new ServerRowDelegate(
        [this](int members) { return texts_->tr(QStringLiteral("servers_group_caption"), {{"count", QString::number(members)}}); },
        this);
    allModel_ = new ServersListModel(this);
    favoritesModel_ = new ServersListModel(this);
    for (Tab tab : {Tab::all, Tab::favorites}) {
        auto *view = new ServersListView(pages_);
        view->setModel(tab == Tab::all ? allModel_ : favoritesModel_);
        view->setItemDelegate(delegate_);
        view->setAccessibleName(tab == Tab::all ? text("all") : text("favorite"));
        view->setObjectName(tab == Tab::all ? QStringLiteral("serversAllList") : QStringLiteral("serversFavoritesList"));
        // The filter adds the F and P shortcuts handled in eventFilter.
        view->installEventFilter(this);
        // Activation from the keyboard or by the style's click rule also selects the server.
        connect(view, &QListView::activated, this, [this, tab](const QModelIndex &index) { onRowTapped(tab, index.row()); });
        pages_->addWidget(view);
        (tab == Tab::all ? allList_ : favoritesList_) = view;
    }
    connect(delegate_, &ServerRowDelegate::rowClicked, this,
            [this](int row) { onRowTapped(currentTab(), row); });
    connect(delegate_, &ServerRowDelegate::delayClicked, this, [this](int row) { onDelayTapped(currentTab(), row); });
    connect(delegate_, &ServerRowDelegate::favoriteClicked, this,
            [this](int row) { onFavoriteTapped(currentTab(), row); });

    empty_ = new QWidget(pages_);
    auto *emptyLayout = new QVBoxLayout(empty_);
    emptyLayout->setContentsMargins(tokens::space32, tokens::space32, tokens::space32, tokens::space32);
    emptyLayout->setSpacing(tokens::space8);
    emptySpacer_ = new QWidget(empty_);
    emptySpacer_->setFixedHeight(56);
    emptyLayout->addWidget(emptySpacer_);
    emptyTitle_ = new TextLabel(QString(), TextStyle::title, TextTone::primary, empty_);
    emptyTitle_->setAlignment(Qt::AlignHCenter);
    emptyTitle_->setWordWrap(true);
    emptySubtitle_ = new TextLabel(QString(), TextStyle::body, TextTone::secondary, empty_);
    emptySubtitle_->setAlignment(Qt::AlignHCenter);
    emptySubtitle_->setWordWrap(true);
    emptyLayout->addWidget(emptyTitle_);
    emptyLayout->addWidget(emptySubtitle_);
    emptyLayout->addStretch();
    pages_->addWidget(empty_);
    column->addWidget(pages_, 1);

    // Spinners in the rows move while any test runs.
    auto *ticker = new Ticker(this);
    connect(ticker, &Ticker::tick, this, [this] {
        if (QListView *view = listView(currentTab())) view->viewport()->update();
    });
    states_ = bloc_->stateChanges().listen([this, ticker](const ServersState &state) {
        // Spinners are needed both during a whole-list test and while any single-server test runs.
        const bool testing = state.isPingLoading || !state.pingingServerIps.isEmpty();
        if (testing && !ticker->isRunning()) ticker->start();
        if (!testing && ticker->isRunning()) ticker->stop();
        render(state);
    });
    effects_ = bloc_->sideEffects().listen([this](const ServersSideEffect &effect) { showSideEffect(effect); });
    repaintOnThemeChange(this);
    // Keyboard focus runs from the app-bar actions through the sort button to the tabs, then the
    // search field.
    setTabOrder(sort_, tabs_);
    setTabOrder(tabs_, search_);
    // Draws the bloc's present state now instead of waiting for the next emission.
    render(bloc_->state());
    if (const std::shared_ptr<AppStateSource> &app = context.appState) followAppState(app->state(), app->stateChanges());
}

ServersPanel::~ServersPanel() {
    // Subscriptions are cancelled before the bloc is closed, so no callback reaches a panel that
    // is being destroyed.
    states_.cancel();
    effects_.cancel();
    appStates_.cancel();
    if (bloc_) bloc_->close();
}

QString ServersPanel::text(const char *key) const { return texts_->tr(QString::fromLatin1(key)); }

void ServersPanel::followAppState(const AppState &current, Signal<AppState> &changes) {
    // Subscribes first, then applies the current value.
    appStates_ = changes.listen([this](const AppState &state) { setAppState(state); });
    setAppState(current);
}

void ServersPanel::setAppState(const AppState &state) {
    appState_ = state;
    // With no selected server, the id is empty, and that matches no row.
    const QString selected = state.selectedServer ? state.selectedServer->ip() : QString();
    allModel_->setSelectedId(selected);
    favoritesModel_->setSelectedId(selected);
}

void ServersPanel::mousePressEvent(QMouseEvent *event) {
    // A tap outside the search field takes the focus from it.
    if (search_->lineEdit()->hasFocus()) search_->lineEdit()->clearFocus();
    QWidget::mousePressEvent(event);
}

void ServersPanel::changeEvent(QEvent *event) {
    QWidget::changeEvent(event);
    // Tabs and rows flip in right-to-left layouts, so a direction change repaints the panel.
    if (event->type() == QEvent::LayoutDirectionChange) update();
}

ServersPanel::Tab ServersPanel::currentTab() const { return static_cast<Tab>(tabs_->currentIndex()); }
void ServersPanel::setCurrentTab(Tab tab) { tabs_->setCurrentIndex(static_cast<int>(tab)); }
QListView *ServersPanel::listView(Tab tab) const { return tab == Tab::all ? allList_ : favoritesList_; }
ServersListModel *ServersPanel::model(Tab tab) const { return tab == Tab::all ? allModel_ : favoritesModel_; }

// Returns an empty string unless the empty-state page is showing.
QString ServersPanel::emptyTitle() const { return pages_->currentWidget() == empty_ ? emptyTitle_->text() : QString(); }

void ServersPanel::sendSearch(const QString &text) {
    const ServersState &state = bloc_->state();
    // The extra searchable names only change with the list.
    if (!countryNamesSource_.isSharedWith(state.servers)) {
        countryNamesSource_ = state.servers;
        countryNames_.clear();
        for (const auto &row : state.servers) {
            const auto &name = row.configuration.user.countryName;
            if (name && !name->isEmpty()) countryNames_.insert(row.configuration.ip(), *name);
        }
    }
    bloc_->add(SearchTextChangedEvent{text, countryNames_});
}

void ServersPanel::render(const ServersState &state) {
    refresh_->setSpinning(state.isLoading);
    testAll_->setSpinning(state.isPingLoading);
    testAll_->setAccessibleName(state.isPingLoading ? text("cancel") : text("test_all_servers"));
    // A finished whole-list test or a reload drops the search: the field follows. Only a
    // search the controller had applied is dropped; text typed since is still on its way
    // to the controller (events are handled later), and a state emitted meanwhile must
    // not wipe it.
    const bool dropped = !renderedQuery_.isEmpty() && !state.isSearchActive && state.searchQuery.isEmpty();
    if (dropped && search_->text().trimmed().toLower() == renderedQuery_) {
        // The blocker stops the cleared text from reaching sendSearch as a new search.
        const QSignalBlocker blocker(search_);
        search_->setText(QString());
    }
    renderedQuery_ = state.searchQuery;
    renderLists();
}

void ServersPanel::renderLists() {
    const ServersState &state = bloc_->state();
    // The initial state shows only the loader and leaves both models untouched.
    if (state.isInitial()) {
        pages_->setCurrentWidget(loader_);
        return;
    }
    const QList<PingedVpnConfiguration> &shown = state.shownServers();
    const bool byName = state.sortBy == ServerSortOption::byName;
    allModel_->setRows(byName ? ServersListModel::sortedByTitle(shown) : shown);
    const QList<PingedVpnConfiguration> favorites = ServersListModel::favoritesOf(shown);
    favoritesModel_->setRows(byName ? ServersListModel::sortedByTitle(favorites) : favorites);
    // Both models get the same testing set; ids without a row in a model are ignored there.
    for (ServersListModel *model : {allModel_, favoritesModel_}) model->setTesting(state.pingingServerIps, state.isPingLoading);

    const Tab tab = currentTab();
    ServersListModel *current = model(tab);
    // Only the current tab's model decides between its list and the empty page.
    if (current->rowCount() > 0) {
        pages_->setCurrentWidget(listView(tab));
        return;
    }
    // The favourites tab and an active search show "not found" with a subtitle; the all tab with
    // no search shows the no-servers text and no subtitle.
    const bool notFound = tab == Tab::favorites || state.isSearchActive;
    emptyTitle_->setText(notFound ? text("no_servers_found") : text("no_user_servers_text"));
    emptySubtitle_->setText(notFound ? text("no_servers_found_subtitle") : QString());
    emptySubtitle_->setVisible(notFound);
    // The plain empty list sits lower, where the search result would start.
    emptySpacer_->setFixedHeight(tab == Tab::all && !state.isSearchActive ? 56 : 0);
    pages_->setCurrentWidget(empty_);
}

void ServersPanel::onTabChanged(int index) {
    const Tab tab = static_cast<Tab>(index);
    // The previous view is always the other tab's list.
    QListView *previous = listView(tab == Tab::all ? Tab::favorites : Tab::all);
    QListView *next = listView(tab);
    // Switches the page to the new tab's list, or to the empty page, before the offset is copied.
    renderLists();
    // The new tab starts where the previous one was scrolled, as far as it can.
    const int offset = previous->verticalScrollBar()->value();
    QScrollBar *bar = next->verticalScrollBar();
    // If the previous list was at 500 and the new one can scroll only to 300, the new list goes to
    // 300; equal values are left alone.
    if (std::abs(bar->value() - offset) > 0) bar->setValue(std::min(offset, bar->maximum()));
}

void ServersPanel::onRowTapped(Tab tab, int row) {
    ServersListModel *rows = model(tab);
    // Rows from the delegate or a key press are checked against the current row count before use.
    if (row < 0 || row >= rows->rowCount()) return;
    const VpnConfiguration server = rows->row(row).configuration;
    // The server's hash id, never its address (domain/vpn_configuration.h).
    if (analytics_) {
        spawn(analytics_->sendEvent(AnalyticsEventNames::serverSelectedFromSystemList,
                                    asAnalyticsParam(server.ip(), AnalyticsKeyValueParam::ip)));
    }
    // Without app state, the event carries no current id and a Disconnected status.
    std::optional<QString> currentId;
    ConnectionStatus status = ConnectionStatus::Disconnected;
    if (appState_) {
        if (appState_->selectedServer) currentId = appState_->selectedServer->ip();
        status = appState_->connectionStatus;
    }
    bloc_->add(ServerSelectedEvent{currentId, status, server});
}

void ServersPanel::onDelayTapped(Tab tab, int row) {
    ServersListModel *rows = model(tab);
    // Taps on a row that is already being tested are ignored; during a whole-list test this
    // applies to every row.
    if (row < 0 || row >= rows->rowCount() || rows->isTesting(row)) return;
    bloc_->add(PingSingleServerEvent{rows->row(row), tab == Tab::favorites ? PingTapSource::favorites : PingTapSource::list});
}

void ServersPanel::onFavoriteTapped(Tab tab, int row) {
    ServersListModel *rows = model(tab);
    if (row < 0 || row >= rows->rowCount()) return;
    bloc_->add(ToggleFavoriteServerEvent{rows->row(row)});
}

bool ServersPanel::eventFilter(QObject *watched, QEvent *event) {
    // Keyboard users reach the row's own controls: F for the heart, P for the delay test.
    if (event->type() == QEvent::KeyPress && (watched == allList_ || watched == favoritesList_)) {
        const auto *key = static_cast<QKeyEvent *>(event);
        const Tab tab = watched == allList_ ? Tab::all : Tab::favorites;
        // currentIndex is invalid when no row is current, so row is -1 and neither shortcut fires.
        const int row = listView(tab)->currentIndex().row();
        if (key->key() == Qt::Key_F && row >= 0) {
            onFavoriteTapped(tab, row);
            // Returning true consumes the key, so the view does not also use the letter for its
            // own keyboard search.
            return true;
        }
        if (key->key() == Qt::Key_P && row >= 0) {
            onDelayTapped(tab, row);
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

BottomSheet *ServersPanel::openSortSheet() {
    // While sortSheet_ still points at a sheet, that sheet is returned instead of a second one
    // being opened.
    if (sortSheet_) return sortSheet_;
    auto *sheet = new BottomSheet(window());
    sortSheet_ = sheet;
    auto *layout = sheet->contentLayout();
    auto *title = new TextLabel(text("server_sorting"), TextStyle::title, TextTone::primary, sheet->panel());
    auto *description =
        new TextLabel(text("server_sorting_description"), TextStyle::body, TextTone::secondary, sheet->panel());
    description->setWordWrap(true);
    layout->addWidget(title);
    layout->addWidget(description);
    layout->addSpacing(tokens::space8);
    const ServerSortOption current = bloc_->state().sortBy;
    // Options always appear in this order: by delay, by name, by default.
    for (ServerSortOption option : {ServerSortOption::byPing, ServerSortOption::byName, ServerSortOption::byDefault}) {
        auto *row = new SortOptionRow(texts_->tr(titleKey(option)), option == current, sheet->panel());
        row->setObjectName(QStringLiteral("sort_") + key(option));
        connect(row, &QAbstractButton::clicked, this, [this, sheet, option] {
            // The sheet closes before the new option is sent to the bloc.
            sheet->close();
            bloc_->add(ServerSortChangedEvent{option});
        });
        layout->addWidget(row);
    }
    sheet->open();
    return sheet;
}

void ServersPanel::showMessage(const QString &titleKey, const QString &message) {
    BottomSheet::information(window(), texts_->tr(titleKey), message, text("ok"))->open();
}

void ServersPanel::showSideEffect(const ServersSideEffect &effect) {
    if (const auto *error = std::get_if<ShowSubscriptionRefreshError>(&effect)) {
        QString message = text("subscription_refresh_error_message");
        // A refresh error with a code appends it in parentheses, for example " (503)".
        if (error->code) message += QStringLiteral(" (%1)").arg(*error->code);
        showMessage(QStringLiteral("subscription_refresh_error_title"), message);
    } else if (std::holds_alternative<ShowSubscriptionRefreshedMessage>(effect)) {
        showMessage(QStringLiteral("subscription_refreshed_title"), text("subscription_refreshed_message"));
    } else if (std::holds_alternative<ShowPingInProgressMessage>(effect)) {
        showMessage(QStringLiteral("ping_in_progress_title"), text("ping_in_progress_message"));
    }
}

}  // namespace nimbra

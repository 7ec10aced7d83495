#pragma once

#include "core/utils/signal.h"
#include "core/utils/subscription.h"
#include "features/app/app_state.h"
#include "features/servers/servers_bloc.h"
#include "presentation/app/app_context.h"

#include <QPointer>
#include <QWidget>

#include <memory>

class QListView;
class QStackedWidget;

namespace nimbra {

class AbstractAnalyticsManager;
class AppLocalization;
class AppTextField;
class BottomSheet;
class IconButton;
class SegmentedTabBar;
class ServerRowDelegate;
class ServersListModel;
class SpinnerActionButton;
class TextLabel;

// The servers list with its app bar, tabs and search: the whole servers screen without
// the route around it. The "/servers" page shows it with a back button; the home screen
// docks it beside its content on wide windows. It owns its controller, and follows the
// application's state when the context has one.
class ServersPanel final : public QWidget {
    Q_OBJECT
public:
    enum class Tab { all = 0, favorites = 1 };

    // `showsBackButton`: false when docked.
    ServersPanel(std::unique_ptr<ServersBloc> bloc, const AppContext &context, bool showsBackButton,
                 QWidget *parent = nullptr);
    ~ServersPanel() override;

    // The application controller's state: the selected server and the connection status.
    // A context with the application's state follows it from the start.
    void followAppState(const AppState &current, Signal<AppState> &changes);
    void setAppState(const AppState &state);

    Tab currentTab() const;
    void setCurrentTab(Tab tab);
    ServersBloc &bloc() { return *bloc_; }

    // For tests and the screenshot runner.
    AppTextField *searchField() const { return search_; }
    QListView *listView(Tab tab) const;
    ServersListModel *model(Tab tab) const;
    SpinnerActionButton *testAllButton() const { return testAll_; }
    IconButton *sortButton() const { return sort_; }
    IconButton *backButton() const { return back_; }
    // The visible empty-state title, or "" when a list is shown.
    QString emptyTitle() const;
    BottomSheet *openSortSheet();

Q_SIGNALS:
    void backRequested();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void changeEvent(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void render(const ServersState &state);
    void renderLists();
    void showSideEffect(const ServersSideEffect &effect);
    void showMessage(const QString &titleKey, const QString &text);
    void onTabChanged(int index);
    void onRowTapped(Tab tab, int row);
    void onDelayTapped(Tab tab, int row);
    void onFavoriteTapped(Tab tab, int row);
    void sendSearch(const QString &text);
    QString text(const char *key) const;

    std::unique_ptr<ServersBloc> bloc_;
    std::shared_ptr<AppLocalization> texts_;
    std::shared_ptr<AbstractAnalyticsManager> analytics_;
    Subscription states_;
    Subscription effects_;
    Subscription appStates_;
    std::optional<AppState> appState_;

    IconButton *back_ = nullptr;
    TextLabel *title_ = nullptr;
    SpinnerActionButton *refresh_ = nullptr;
    SpinnerActionButton *testAll_ = nullptr;
    IconButton *sort_ = nullptr;
    SegmentedTabBar *tabs_ = nullptr;
    AppTextField *search_ = nullptr;
    QStackedWidget *pages_ = nullptr;
    QWidget *loader_ = nullptr;
    QListView *allList_ = nullptr;
    QListView *favoritesList_ = nullptr;
    QWidget *empty_ = nullptr;
    TextLabel *emptyTitle_ = nullptr;
    TextLabel *emptySubtitle_ = nullptr;
    QWidget *emptySpacer_ = nullptr;
    ServersListModel *allModel_ = nullptr;
    ServersListModel *favoritesModel_ = nullptr;
    ServerRowDelegate *delegate_ = nullptr;
    QPointer<BottomSheet> sortSheet_;
    QString renderedQuery_;  // the search the last rendered state had applied
    QList<PingedVpnConfiguration> countryNamesSource_;
    QMap<QString, QString> countryNames_;
};

}  // namespace nimbra

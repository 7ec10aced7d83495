#pragma once

#include "core/async/scheduler.h"
#include "presentation/modules/home/home_formatting.h"

#include <QPointer>

class QWidget;

namespace nimbra {

class HomeBloc;
class SideDrawer;

// The home screen's side menu: its items, each closing the menu before it sends its event
// to the controller, and the delete-subscription question, asked once the menu has slid
// away.
class HomeSideMenu {
public:
    static constexpr Milliseconds kDeleteDialogDelay{250};

    // `owner` (the home view) bounds every connection: nothing reaches `bloc` once it is gone.
    HomeSideMenu(QWidget *owner, HomeBloc &bloc, Translate text);

    // Opens the menu on the owner's window, or gives the one already open. With the list
    // docked beside the content (`showsServerList` false) its entry is left out.
    SideDrawer *open(bool showsServerList);
    SideDrawer *drawer() const { return drawer_; }
    void close();

private:
    void askToDeleteSubscription();

    QWidget *owner_;
    HomeBloc &bloc_;
    Translate text_;
    QPointer<SideDrawer> drawer_;
    TimerHandle deleteDialogTimer_;
};

}  // namespace nimbra

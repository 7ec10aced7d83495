/*
 * Builds the home side menu as a SideDrawer on the owner's window and turns each item's tap into a
 * controller event. open builds a fresh drawer only when none is held. drawer_ is a QPointer, so
 * once the drawer is destroyed it reads null and the next open builds a new one. Item taps are
 * connected with the owner as their context, so they stop with it. The delete-subscription item
 * asks on a confirmation dialog scheduled after a short delay, and only the confirming answer
 * sends the event.
 */
#include "presentation/modules/home/home_side_menu.h"

#include "features/home/home_bloc.h"
#include "presentation/design_system/chevron_row.h"
#include "presentation/design_system/design_tokens.h"
#include "presentation/design_system/dialog_frame.h"
#include "presentation/design_system/icon_button.h"
#include "presentation/design_system/motion.h"
#include "presentation/design_system/side_drawer.h"
#include "presentation/design_system/text_label.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace nimbra {

using namespace home_bloc;

HomeSideMenu::HomeSideMenu(QWidget *owner, HomeBloc &bloc, Translate text)
    : owner_(owner), bloc_(bloc), text_(std::move(text)) {}

void HomeSideMenu::close() {
    if (drawer_) drawer_->close();
}

SideDrawer *HomeSideMenu::open(bool showsServerList) {
    // An open drawer is returned as it is, so showsServerList is ignored until the menu has been
    // rebuilt.
    if (drawer_) return drawer_;
    auto *drawer = new SideDrawer(owner_->window());
    drawer->setObjectName(QStringLiteral("homeSideMenu"));
    QVBoxLayout *layout = drawer->contentLayout();
    auto *header = new QHBoxLayout();
    header->setContentsMargins(tokens::space8, 0, 0, tokens::space8);
    auto *heading = new TextLabel(text_(QStringLiteral("appTitle")), TextStyle::title, TextTone::primary, drawer->panel());
    auto *close = new IconButton(Icon::close, text_(QStringLiteral("close")), drawer->panel());
    // The close button closes the drawer itself, with the drawer as the connection's context.
    QObject::connect(close, &QAbstractButton::clicked, drawer, &Overlay::close);
    header->addWidget(heading, 1);
    header->addWidget(close);
    layout->addLayout(header);

    // Item actions can run after the drawer is gone. This weak pointer lets the tap handler close
    // it only while it still exists.
    QPointer<SideDrawer> guard(drawer);
    // addItem captures the layout and the drawer by reference and is used only while open runs.
    // What outlives it, the tap handler, captures the guard and the action by value. Each row is
    // named "menu_" plus its key, e.g. "menu_settings".
    auto addItem = [&](const char *key, Icon icon, std::function<void()> action, bool chevron = true,
                       RowTone tone = RowTone::normal) {
        auto *row = new ChevronRow(text_(QString::fromLatin1(key)), drawer->panel());
        row->setObjectName(QStringLiteral("menu_") + QString::fromLatin1(key));
        row->setLeadingIcon(icon);
        row->setShowsChevron(chevron);
        row->setTone(tone);
        // Connecting with owner_ as the context disconnects the handler when the owner is
        // destroyed. After that no action can reach bloc_.
        QObject::connect(row, &QAbstractButton::clicked, owner_, [guard, action = std::move(action)] {
            // Every item closes the menu first.
            if (guard) guard->close();
            action();
        });
        layout->addWidget(row);
    };
    // The server-list entry exists only when the list is not docked beside the content; the caller
    // decides this from the dock.
    if (showsServerList) addItem("server_list", Icon::list, [this] { bloc_.add(ServersTappedEvent{}); });
    addItem("split_tunneling", Icon::split, [this] { bloc_.add(SidebarSplitTunnelingTappedEvent{}); });
    addItem("black_list", Icon::block, [this] { bloc_.add(BlackListTappedEvent{}); });
    addItem("dns_servers", Icon::dns, [this] { bloc_.add(DnsTappedEvent{}); });
    // Rows passing false show no chevron; the delete row is also given the danger tone.
    addItem("support", Icon::support, [this] { bloc_.add(SidebarFeedbackTappedEvent{}); }, false);
    addItem("settings", Icon::settings, [this] { bloc_.add(SidebarSettingsTappedEvent{}); });
    addItem("subscription_management", Icon::subscription, [this] { bloc_.add(SidebarManagePlansTappedEvent{}); },
            false);
    addItem("delete_subscription", Icon::trash, [this] { askToDeleteSubscription(); }, false, RowTone::danger);
    layout->addStretch(1);
    // drawer_ is set before the drawer opens, so a second open during opening returns this drawer.
    drawer_ = drawer;
    drawer->open();
    return drawer;
}

void HomeSideMenu::askToDeleteSubscription() {
    // The dialog opens once the menu has slid away.
    deleteDialogTimer_ = uiScheduler().singleShot(kDeleteDialogDelay, [this] {
        auto *dialog = DialogFrame::confirmation(owner_->window(), text_(QStringLiteral("delete_subscription")),
                                                 text_(QStringLiteral("delete_subscription_dialog_message")),
                                                 text_(QStringLiteral("cancel")), text_(QStringLiteral("delete")), true);
        dialog->setObjectName(QStringLiteral("deleteSubscriptionDialog"));
        // The dialog's answer is connected with the owner as context; only result 1, the
        // confirming button, sends the delete event.
        QObject::connect(dialog, &DialogFrame::finished, owner_, [this](int result) {
            if (result == 1) bloc_.add(DeleteSubscriptionConfirmedEvent{});
        });
        dialog->open();
    });
}

}  // namespace nimbra

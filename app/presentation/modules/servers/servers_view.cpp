/*
 * Wraps a ServersPanel as a standalone page: the panel fills the view with no margins, its back
 * request pops the navigator, and route arguments may switch it to the favourites tab once the
 * event loop runs.
 */
#include "presentation/modules/servers/servers_view.h"

#include "presentation/modules/servers/servers_panel.h"
#include "presentation/route/app_navigator.h"

#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>

namespace nimbra {

ServersView::ServersView(std::unique_ptr<ServersBloc> bloc, const AppContext &context, const RouteSettings &settings,
                         QWidget *parent)
    : QWidget(parent), panel_(new ServersPanel(std::move(bloc), context, true, this)) {
    setObjectName(QStringLiteral("serversView"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(panel_);
    // Popping only when canPop holds means a servers page at the bottom of the stack ignores the
    // back button.
    connect(panel_, &ServersPanel::backRequested, this, [this] {
        if (AppNavigator *navigator = AppNavigator::of(this); navigator && navigator->canPop()) navigator->pop();
    });
    if (opensFavorites(settings.arguments)) {
        // Applied once, after the first frame.
        QTimer::singleShot(0, panel_, [panel = QPointer<ServersPanel>(panel_)] {
            if (panel) panel->setCurrentTab(ServersPanel::Tab::favorites);
        });
    }
}

bool ServersView::opensFavorites(const QVariant &arguments) {
    if (arguments.typeId() == QMetaType::QString) return arguments.toString() == QStringLiteral("openFavorites");
    if (arguments.typeId() == QMetaType::QVariantMap) {
        return arguments.toMap().value(QStringLiteral("openFavorites")).toBool();
    }
    return false;
}

}  // namespace nimbra

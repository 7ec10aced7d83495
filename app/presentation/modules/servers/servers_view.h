#pragma once

#include "presentation/app/app_context.h"
#include "presentation/route/route_settings.h"

#include <QWidget>

namespace nimbra {

class ServersBloc;
class ServersPanel;

// "/servers": the servers panel as a page of its own, with a back button. The argument
// "openFavorites" (the text, or a map with that key set) opens the favourites tab.
class ServersView final : public QWidget {
    Q_OBJECT
public:
    ServersView(std::unique_ptr<ServersBloc> bloc, const AppContext &context, const RouteSettings &settings,
                QWidget *parent = nullptr);

    ServersPanel *panel() const { return panel_; }
    static bool opensFavorites(const QVariant &arguments);

private:
    ServersPanel *panel_;
};

}  // namespace nimbra

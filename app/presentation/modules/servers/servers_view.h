#pragma once

#include "presentation/route/route_settings.h"

#include <QWidget>

namespace nimbra {

class ServersPanel;
class ServiceRegistry;

// "/servers": the servers panel as a page of its own, with a back button. The argument
// "openFavorites" (the text, or a map with that key set) opens the favourites tab.
class ServersView final : public QWidget {
    Q_OBJECT
public:
    ServersView(ServiceRegistry &registry, const RouteSettings &settings, QWidget *parent = nullptr);

    ServersPanel *panel() const { return panel_; }
    static bool opensFavorites(const QVariant &arguments);

private:
    ServersPanel *panel_;
};

}  // namespace nimbra

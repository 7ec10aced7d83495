#pragma once

#include "features/notifications/window_presence.h"

#include <QPointer>

namespace nimbra {

class AbstractWindowManager;

// The main window as the logic asks after it: in view while shown and not minimised.
// A window already gone is out of view.
class WindowManagerPresence final : public AbstractWindowPresence {
public:
    explicit WindowManagerPresence(AbstractWindowManager *window);
    bool isInView() const override;

private:
    QPointer<AbstractWindowManager> window_;
};

}  // namespace nimbra

#pragma once

#include "presentation/app/color_scheme_source.h"

#include <QDBusMessage>

namespace nimbra {

// The desktop portal's "color-scheme" (namespace org.freedesktop.appearance): 1 prefers
// dark, 2 prefers light, 0 has no preference. Read over the session bus when asked; the
// portal's SettingChanged signal tells when to ask again. Without a bus or a portal it
// has no answer.
class PortalColorScheme final : public ColorSchemeSource {
    Q_OBJECT
public:
    explicit PortalColorScheme(QObject *parent = nullptr);

    std::optional<bool> prefersDark() override;

private Q_SLOTS:
    void settingChanged(const QDBusMessage &message);

private:
    void askAgainWhenAnswered();

    bool waitingForSlowAnswer_ = false;
};

}  // namespace nimbra

/*
 * Builds the dialog shown when the tunnel fails to start. startErrorTitleOf decides whether a code
 * gets a dialog at all by giving its title key, and makeStartErrorDialog builds the dialog from
 * that key, the code's message and buttons chosen by the code.
 */
#include "presentation/modules/home/start_error_dialog.h"

#include "presentation/design_system/dialog_frame.h"

namespace nimbra {

std::optional<QString> startErrorTitleOf(ErrorCode code) {
    switch (code) {
    case ErrorCode::vpnAlwaysOnBlocked: return QStringLiteral("vpn_always_on_title");
    case ErrorCode::vpnConsentAutoDenied: return QStringLiteral("vpn_consent_auto_denied_title");
    case ErrorCode::vpnPermissionDenied: return QStringLiteral("vpn_consent_denied_title");
    case ErrorCode::serviceBlocked: return QStringLiteral("vpn_start_blocked_title");
    case ErrorCode::tunUnavailable: return QStringLiteral("vpn_tun_unavailable_title");
    case ErrorCode::tunnelLost: return QStringLiteral("vpn_tunnel_lost_title");
    case ErrorCode::commandPortTaken: return QStringLiteral("vpn_command_port_taken_title");
    // Any other code has no title, so callers get no dialog for it.
    default: return std::nullopt;
    }
}

DialogFrame *makeStartErrorDialog(QWidget *window, ErrorCode code, const QString &titleKey, const Translate &text) {
    auto *dialog = new DialogFrame(window, text(titleKey), text(errorTextKey(code)));
    dialog->setObjectName(QStringLiteral("vpnStartErrorDialog"));
    dialog->setIcon(Icon::errorFilled, TextTone::danger);
    const bool lost = code == ErrorCode::tunnelLost;
    // The secondary button always returns 0; it reads "close" only for a lost tunnel.
    dialog->addButton(text(lost ? QStringLiteral("close") : QStringLiteral("cancel")), ButtonVariant::secondary, 0);
    if (lost) {
        dialog->addButton(text(QStringLiteral("reconnect")), ButtonVariant::primary, 1);
    } else if (code == ErrorCode::vpnPermissionDenied || code == ErrorCode::tunUnavailable) {
        dialog->addButton(text(QStringLiteral("retry")), ButtonVariant::primary, 1);
    } else {
        const QString action = code == ErrorCode::serviceBlocked ? QStringLiteral("allow_background_work")
                                                                 : QStringLiteral("open_settings");
        dialog->addButton(text(action), ButtonVariant::primary, 2);
    }
    return dialog;
}

}  // namespace nimbra

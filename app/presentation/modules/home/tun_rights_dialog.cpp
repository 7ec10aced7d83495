/*
 * Builds the TUN rights question and maps its button results back to a choice for the home bloc.
 * Both functions use the result numbers below, so those numbers must stay in step.
 */
#include "presentation/modules/home/tun_rights_dialog.h"

#include "presentation/design_system/dialog_frame.h"

namespace nimbra {

namespace {
constexpr int kCancel = 0;
constexpr int kRestart = 1;
constexpr int kUseSystemProxy = 2;
}  // namespace

DialogFrame *makeTunRightsDialog(QWidget *window, bool systemProxyHelps, const Translate &text) {
    QString message = text(QStringLiteral("tun_rights_message"));
    // The hint is added after a blank line, and only when switching to the system proxy would
    // avoid the rights.
    if (systemProxyHelps) message += QStringLiteral("\n\n") + text(QStringLiteral("tun_rights_system_proxy_hint"));
    auto *dialog = new DialogFrame(window, text(QStringLiteral("tun_rights_title")), message);
    dialog->setObjectName(QStringLiteral("tunRightsDialog"));
    dialog->setIcon(Icon::shield, TextTone::accent);
    dialog->addButton(text(QStringLiteral("cancel")), ButtonVariant::secondary, kCancel);
    if (systemProxyHelps) {
        dialog->addButton(text(QStringLiteral("tun_rights_use_system_proxy")), ButtonVariant::secondary, kUseSystemProxy);
    }
    dialog->addButton(text(QStringLiteral("tun_rights_restart")), ButtonVariant::primary, kRestart);
    return dialog;
}

home_bloc::TunRightsChoice tunRightsChoiceOf(int dialogResult) {
    switch (dialogResult) {
    case kRestart: return home_bloc::TunRightsChoice::restartAsAdministrator;
    case kUseSystemProxy: return home_bloc::TunRightsChoice::useSystemProxy;
    // Anything else, whether 0 or an unexpected number, counts as cancel.
    default: return home_bloc::TunRightsChoice::cancel;
    }
}

}  // namespace nimbra

/*
 * Opens the user's mail program by starting xdg-email detached, with the message passed as
 * separate arguments: options first, then each attachment, then the recipients as plain address
 * arguments.
 */
#include "features/user_feedback/platform/linux/xdg_email_composer.h"

#include "domain/error.h"

#include <QProcess>

namespace nimbra {

XdgEmailComposer::XdgEmailComposer(QString program) : program_(std::move(program)) {}

QStringList XdgEmailComposer::arguments(const EmailMessage &message) {
    // Without --utf8 xdg-email reads its arguments in the locale's encoding, and the body
    // is partly Cyrillic.
    QStringList arguments{QStringLiteral("--utf8"), QStringLiteral("--subject"), message.subject,
                          QStringLiteral("--body"), message.body};
    for (const QString &file : message.attachments) arguments << QStringLiteral("--attach") << file;
    for (const QString &recipient : message.recipients) {
        // Empty recipients are skipped, since each one would otherwise be passed as an empty
        // address argument.
        if (!recipient.isEmpty()) arguments << recipient;
    }
    return arguments;
}

QCoro::Task<> XdgEmailComposer::compose(EmailMessage message) {
    const QString program = program_;
    // startDetached returns once the process is launched, so compose does not wait for the user to
    // send or close the mail.
    if (!QProcess::startDetached(program, arguments(message))) {
        throw Error(QStringLiteral("The mail program could not be opened: %1 did not start").arg(program));
    }
    co_return;
}

std::shared_ptr<AbstractEmailComposer> makeSystemEmailComposer() { return std::make_shared<XdgEmailComposer>(); }

}  // namespace nimbra

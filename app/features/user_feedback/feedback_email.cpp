/*
 * Builds the support e-mail from a LogEnvironment. The subject carries the user's name, and the
 * body holds the form's texts followed by the device, the system, the app version with its build,
 * and the session id. The trimmed support address becomes the only recipient, and the attachment
 * paths are passed on unchanged.
 */
#include "features/user_feedback/feedback_email.h"

namespace nimbra {

EmailMessage feedbackEmail(const LogEnvironment &environment, const QString &supportAddress,
                           const QStringList &attachments) {
    EmailMessage message;
    message.subject = QStringLiteral("VPN Support Request - ") + environment.name;
    message.body = QStringLiteral("Имя: ") + environment.name + QStringLiteral("\nEmail: ") + environment.email +
                   QStringLiteral("\n\nСообщение:\n") + environment.message +
                   QStringLiteral("\n\n---\nУстройство: ") + environment.deviceModel + QStringLiteral("\nОС: ") +
                   environment.osType + QLatin1Char(' ') + environment.osVersion +
                   QStringLiteral("\nВерсия приложения: ") + environment.appVersion + QStringLiteral(" (") +
                   environment.buildNumber + QStringLiteral(")\nID сессии: ") + environment.sessionId +
                   QLatin1Char('\n');
    // A blank or whitespace-only address leaves the recipients empty, so the user fills in the
    // address in the mail program.
    if (!supportAddress.trimmed().isEmpty()) message.recipients << supportAddress.trimmed();
    message.attachments = attachments;
    return message;
}

}  // namespace nimbra

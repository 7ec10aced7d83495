/*
 * Turns a platform-neutral EmailMessage into the Qt-free MapiMail record and hands it to Simple
 * MAPI on a worker thread. The body gets Windows line ends, empty recipients are dropped and
 * attachment paths get native separators. The MAPI outcome then becomes either a normal return or
 * a thrown Error. makeSystemEmailComposer gives callers this composer behind the abstract
 * interface.
 */
#include "features/user_feedback/platform/windows/mapi_email_composer.h"

#include "core/async/workers.h"
#include "domain/error.h"
#include "features/user_feedback/platform/windows/mapi_mail.h"

#include <QDir>

namespace nimbra {

namespace {

std::vector<std::wstring> wide(const QStringList &texts) {
    std::vector<std::wstring> result;
    for (const QString &text : texts) result.push_back(text.toStdWString());
    return result;
}

}  // namespace

QCoro::Task<> MapiEmailComposer::compose(EmailMessage message) {
    MapiMail mail;
    mail.subject = message.subject.toStdWString();
    // Simple MAPI's note text takes Windows line ends.
    mail.body = QString(message.body).replace(QLatin1Char('\n'), QStringLiteral("\r\n")).toStdWString();
    QStringList recipients;
    for (const QString &recipient : message.recipients) {
        // With an empty support address no recipient is passed, and the mail program leaves the To
        // line for the user.
        if (!recipient.isEmpty()) recipients << recipient;
    }
    mail.recipients = wide(recipients);
    QStringList attachments;
    // A path such as "C:/logs/app.log" reaches MAPI as "C:\logs\app.log".
    for (const QString &file : message.attachments) attachments << QDir::toNativeSeparators(file);
    mail.attachments = wide(attachments);
    const std::wstring library = systemMapiLibraryPath();
    // The lambda holds its own copies of mail and library, so the worker's data stays valid while
    // this coroutine is suspended.
    auto sending = runInWorker([mail, library] { return sendMailThroughMapi(mail, library); });
    const MapiOutcome outcome = co_await std::move(sending);
    switch (outcome.kind) {
    case MapiOutcome::Kind::opened:
    // A message the user closed unsent is not an error: both outcomes end the task normally.
    case MapiOutcome::Kind::cancelled: co_return;
    case MapiOutcome::Kind::noLibrary:
        throw Error(QStringLiteral("No mail program is set up: MAPI32.dll could not be loaded (error %1)").arg(outcome.code));
    case MapiOutcome::Kind::noExport:
        throw Error(QStringLiteral("The mail program's MAPI library has no MAPISendMailW (error %1)").arg(outcome.code));
    case MapiOutcome::Kind::failed:
        throw Error(QStringLiteral("The mail program refused the message (MAPI error %1)").arg(outcome.code));
    }
}

std::shared_ptr<AbstractEmailComposer> makeSystemEmailComposer() { return std::make_shared<MapiEmailComposer>(); }

}  // namespace nimbra

/*
 * Keeps the feedback e-mail's three attachment files in one folder per user and profile under the
 * temporary folder. defaultFeedbackAttachmentsFolder names the folder. writeFeedbackAttachments
 * refuses any entry already at that name unless it is the user's own real folder, then creates the
 * folder privately and writes the files. removeFeedbackAttachments deletes the folder on a later
 * start, under the same ownership check.
 */
#include "features/user_feedback/feedback_attachments.h"

#include "core/constants/app_paths.h"
#include "core/utils/private_files.h"
#include "domain/error.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#if !defined(Q_OS_WIN)
#include <unistd.h>
#endif

namespace nimbra {

namespace {

void writeFile(const QString &path, const QByteArray &bytes) {
    QFile file(path);
    // A short write or a failed flush also throws, so a partly written file is never handed to the
    // mail program.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size() || !file.flush()) {
        throw Error(QStringLiteral("Cannot write %1: %2").arg(path, file.errorString()));
    }
}

}  // namespace

QString defaultFeedbackAttachmentsFolder() {
    // The first 8 hex digits of the data folder's SHA-256 tell profiles apart without putting the
    // path itself into the name.
    const QByteArray profile =
        QCryptographicHash::hash(AppPaths::dataDir().toUtf8(), QCryptographicHash::Sha256).toHex().left(8);
    QString name = QStringLiteral("nimbra-feedback-");
#if !defined(Q_OS_WIN)
    // On systems other than Windows, the effective user id in the name keeps users of a shared
    // temporary folder apart.
    name += QString::number(::geteuid()) + QLatin1Char('-');
#endif
    return QDir(QDir::tempPath()).filePath(name + QString::fromLatin1(profile));
}

QStringList writeFeedbackAttachments(const QString &folder, const QByteArray &environmentJson, const QString &appLog,
                                     const QString &tunnelLog) {
    // Anyone may have made the name first in a shared folder: a link to a folder of the
    // user's, or a folder that others can read.
    const QFileInfo existing(folder);
    if ((existing.exists() || existing.isSymLink()) && !isOwnRealFolder(folder)) {
        throw Error(QStringLiteral("%1 is not a folder of this user's own").arg(folder));
    }
    // The ownership is checked again after creation, because the name could have been taken
    // between the first check and the creation.
    if (!makePrivateFolder(folder) || !isOwnRealFolder(folder)) {
        throw Error(QStringLiteral("Cannot make the private folder %1").arg(folder));
    }
    const QDir dir(folder);
    const QStringList paths{dir.filePath(QString::fromLatin1(kLogEnvironmentFileName)),
                            dir.filePath(QString::fromLatin1(kAppLogFileName)),
                            dir.filePath(QString::fromLatin1(kTunnelLogFileName))};
    writeFile(paths[0], environmentJson);
    writeFile(paths[1], appLog.toUtf8());
    writeFile(paths[2], tunnelLog.toUtf8());
    return paths;
}

bool removeFeedbackAttachments(const QString &folder) {
    const QFileInfo existing(folder);
    // A dangling link does not count as existing, so isSymLink is asked as well; such a link then
    // fails the ownership check instead of passing as absent.
    if (!existing.exists() && !existing.isSymLink()) return true;
    if (!isOwnRealFolder(folder)) return false;
    return QDir(folder).removeRecursively();
}

}  // namespace nimbra

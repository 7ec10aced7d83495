/*
 * Implements the two support flows. sendUserFeedback collects the app log, the environment, the
 * tunnel log and the stored secrets. It masks and writes the attachments on a worker, opens the
 * composer and clears the logger's history only after that. shareLogsFile collects six log
 * sections, keeping a note wherever a source fails, and masks and joins them into one report on a
 * worker. It then asks the platform for a save path and writes the report atomically.
 */
#include "features/user_feedback/user_feedback_use_case.h"

#include "core/async/clock.h"
#include "core/async/workers.h"
#include "core/logger/log_text_masking.h"
#include "core/logger/logger.h"
#include "core/platform/platform_channel.h"
#include "domain/error.h"
#include "features/singbox/singbox_service.h"
#include "features/user_feedback/email_composer.h"
#include "features/user_feedback/feedback_attachments.h"
#include "features/user_feedback/feedback_email.h"
#include "features/user_feedback/known_secrets.h"
#include "features/user_feedback/log_environment_source.h"
#include "features/user_feedback/log_report.h"

#include <QSaveFile>
#include <QVariantMap>

namespace nimbra {

namespace {

// What stands in a report's section for a source that could not be collected.
QString collectionNote(const QString &source, std::exception_ptr error) {
    // For example "(ERROR collecting tunnel logs: <description>)", which takes the place of that
    // section's text in the report.
    return QStringLiteral("(ERROR collecting %1: %2)").arg(source, describeException(error));
}

// Every one of the six sections goes through the same masker, in the LogSections field order.
LogSections masked(const LogSections &sections, const LogTextMasker &masker) {
    return LogSections{masker.mask(sections.appLog),    masker.mask(sections.tunnelLog),
                       masker.mask(sections.nativeLog), masker.mask(sections.stderrLog),
                       masker.mask(sections.singboxLog), masker.mask(sections.systemLog)};
}

void writeReport(const QString &path, const QString &report) {
    QSaveFile file(path);
    const QByteArray bytes = report.toUtf8();
    // QSaveFile writes to a temporary file that commit moves into place. An open failure, a short
    // write or a failed commit throws, and without a commit the temporary file is discarded.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        throw Error(QStringLiteral("Cannot write %1: %2").arg(path, file.errorString()));
    }
}

}  // namespace

UserFeedbackUseCase::UserFeedbackUseCase(Dependencies dependencies) : d_(std::move(dependencies)) {}

QCoro::Task<> UserFeedbackUseCase::sendUserFeedback(QString email, QString message, QString name) {
    // A local copy, so the coroutine keeps its own shared pointers across every suspension.
    const Dependencies d = d_;
    d.logger->info(QStringLiteral("Try to send user feedback"));
    const QString appLog = exportLogText(d.logger->history());
    // Described with the form's raw texts; feedbackEmail below shows them unmasked in the body.
    const LogEnvironment environment = d.environment->describe(name, email, message);
    auto readingTunnel = d.core->getActualLogs();
    // Unlike shareLogsFile, a failing source here is not caught and ends the whole send with its
    // exception.
    const QString tunnelLog = co_await std::move(readingTunnel);
    auto readingSecrets = readKnownSecrets(d.secrets);
    const QStringList secrets = co_await std::move(readingSecrets);

    // The form's texts go into the attached environment too, where a pasted link or
    // code would be as exposed as in a log; the body shows them as the user typed them.
    auto writing = runInWorker([folder = d.attachmentsFolder, masker = LogTextMasker(secrets), environment, appLog,
                                tunnelLog] {
        // Only the attached copy is masked; environment itself stays as typed for the e-mail body.
        LogEnvironment attached = environment;
        attached.name = masker.mask(environment.name);
        attached.email = masker.mask(environment.email);
        attached.message = masker.mask(environment.message);
        return writeFeedbackAttachments(folder, dumpJson(logEnvironmentJson(attached)).toUtf8(), masker.mask(appLog),
                                        masker.mask(tunnelLog));
    });
    const QStringList files = co_await std::move(writing);

    auto composing = d.composer->compose(feedbackEmail(environment, d.supportAddress, files));
    // A compose failure propagates from here, before the history is cleared, so the logs stay
    // available for a retry.
    co_await std::move(composing);
    d.logger->info(QStringLiteral("User feedback email opened"));
    // The history is cleared only once the composer has been opened.
    d.logger->clearHistory();
    d.logger->info(QStringLiteral("History cleaned"));
}

QCoro::Task<> UserFeedbackUseCase::shareLogsFile() {
    const Dependencies d = d_;
    d.logger->info(QStringLiteral("Sharing logs file..."));

    // A source that fails leaves a note in its section; the export goes on.
    LogSections sections;
    // Each source has its own try, so one failing source only replaces its own section.
    try {
        sections.appLog = exportLogText(d.logger->history());
    } catch (...) {
        sections.appLog = collectionNote(QStringLiteral("veska logs"), std::current_exception());
    }
    try {
        auto reading = d.core->getActualLogs();
        sections.tunnelLog = co_await std::move(reading);
    } catch (...) {
        sections.tunnelLog = collectionNote(QStringLiteral("tunnel logs"), std::current_exception());
    }
    try {
        auto reading = d.core->getNativeLog();
        sections.nativeLog = co_await std::move(reading);
    } catch (...) {
        sections.nativeLog = collectionNote(QStringLiteral("native logs"), std::current_exception());
    }
    try {
        auto reading = d.core->getStderrLog();
        sections.stderrLog = co_await std::move(reading);
    } catch (...) {
        sections.stderrLog = collectionNote(QStringLiteral("stderr logs"), std::current_exception());
    }
    try {
        auto reading = d.core->getSingboxLog();
        sections.singboxLog = co_await std::move(reading);
    } catch (...) {
        sections.singboxLog = collectionNote(QStringLiteral("singbox file logs"), std::current_exception());
    }
    // The desktop has no system log of ours: the logger prints nothing to the console, so
    // the user's journal would hold other programs' lines only; the core says so in a note.
    try {
        // Called synchronously, unlike the other sources.
        sections.systemLog = d.core->getLogcat();
    } catch (...) {
        sections.systemLog = collectionNote(QStringLiteral("logcat"), std::current_exception());
    }

    // Empty name, e-mail and message: the report has no form behind it.
    const LogEnvironment environment = d.environment->describe(QString(), QString(), QString());
    // The same stamp goes into the report text and into the suggested file name, so the two match.
    const QString timeStamp = reportTimeStamp(d.clock->now());
    auto readingSecrets = readKnownSecrets(d.secrets);
    const QStringList secrets = co_await std::move(readingSecrets);
    auto joining = runInWorker([environment, timeStamp, sections, masker = LogTextMasker(secrets)] {
        return logReportText(environment, timeStamp, masked(sections, masker));
    });
    const QString report = co_await std::move(joining);

    const QVariantMap arguments{{QStringLiteral("file_name"), QStringLiteral("nimbra_logs_") + timeStamp + QStringLiteral(".txt")}};
    auto picking = d.platform->invokeMethod(QStringLiteral("pick_save_path"), arguments);
    const QVariant chosen = co_await std::move(picking);
    // A null result (dialog dismissed) and an empty path both count as a cancel.
    const QString path = chosen.isNull() ? QString() : chosen.toString();
    if (path.isEmpty()) {
        d.logger->info(QStringLiteral("Logs file save cancelled"));
        co_return;
    }
    // writeReport's Error is rethrown here, out of the task.
    auto writing = runInWorker([path, report] { writeReport(path, report); });
    co_await std::move(writing);
    d.logger->info(QStringLiteral("Logs file saved to ") + path);
}

}  // namespace nimbra

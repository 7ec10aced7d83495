// The feedback use case: the e-mail handed to the composer with its three files, the
// exported report and its notes, the private folder of the attachments, and that no
// secret of any log source leaves the machine.
#include "core/async/scheduler.h"
#include "core/logger/logger.h"
#include "core/preferences/preference_keys.h"
#include "core/secure_storage/in_memory_master_key_store.h"
#include "core/secure_storage/secure_storage.h"
#include "domain/error.h"
#include "features/singbox/singbox_service.h"
#include "features/user_feedback/email_composer.h"
#include "features/user_feedback/feedback_attachments.h"
#include "features/user_feedback/log_environment_source.h"
#include "features/user_feedback/log_report.h"
#include "features/user_feedback/user_feedback_use_case.h"
#include "fake_platform_channel.h"
#include "preferences_fixture.h"
#include "test_support.h"

#include <QDir>
#include <QFileInfo>
#include <QTcpServer>

#include <sys/stat.h>

using namespace nimbra;

namespace {

LogEnvironment fixedEnvironment() {
    LogEnvironment e;
    e.sessionId = QStringLiteral("0b9c3a52-7d4e-4f6a-9c1b-2d3e4f5a6b7c");
    e.timeZoneOffsetInMinutes = 180;
    e.deviceModel = QStringLiteral("DESKTOP-7Q2");
    e.osVersion = QStringLiteral("Windows 11 Pro");
    e.osType = QStringLiteral("Windows");
    e.appVersion = QStringLiteral("1.4.2");
    e.buildNumber = QStringLiteral("57");
    return e;
}

class FixedEnvironmentSource final : public AbstractLogEnvironmentSource {
public:
    LogEnvironment describe(const QString &name, const QString &email, const QString &message) const override {
        LogEnvironment e = fixedEnvironment();
        e.name = name;
        e.email = email;
        e.message = message;
        return e;
    }
};

// The composer as the mail program sees it: the message, and what the attached files
// held when it took them.
class RecordingComposer final : public AbstractEmailComposer {
public:
    QList<EmailMessage> messages;
    QMap<QString, QByteArray> attached;  // by file name
    std::exception_ptr failure;
    QCoro::Task<> compose(EmailMessage message) override {
        if (failure) std::rethrow_exception(failure);
        messages.append(message);
        for (const QString &file : message.attachments) attached[QFileInfo(file).fileName()] = test::readFile(file);
        co_return;
    }
};

// The core's log readers, each answering its text or failing.
class ScriptedCoreLogs final : public SingboxService {
public:
    QString tunnel, native, stderrLog, singbox, logcat;
    bool fail = false;

    QCoro::Task<QString> getActualLogs() override { return answer(tunnel); }
    QCoro::Task<QString> getNativeLog() override { return answer(native); }
    QCoro::Task<QString> getStderrLog() override { return answer(stderrLog); }
    QCoro::Task<QString> getSingboxLog() override { return answer(singbox); }
    QString getLogcat() override {
        if (fail) throw Error(QStringLiteral("no system log"));
        return logcat;
    }

    QCoro::Task<> init() override { co_return; }
    QCoro::Task<> start(QString) override { co_return; }
    QCoro::Task<> startJson(QString) override { co_return; }
    QCoro::Task<> stop() override { co_return; }
    Subscription subscribeToVpnState(std::function<void(SingboxStatus)>, std::function<void(const QString &)>) override {
        return {};
    }
    std::optional<SingboxStatus> getVpnState() override { return std::nullopt; }
    QCoro::Task<QMap<QString, PingResult>> getPingAll(QStringList, QString, int, QString) override { co_return {}; }
    void setPingListener(std::function<void(const QMap<QString, PingResult> &)>) override {}
    QCoro::Task<QMap<QString, QString>> getTcpPing(QStringList) override { co_return {}; }
    Json getLinksOutboundsMap(const QStringList &) override { return Json::object(); }
    void testLink(const QString &) override {}
    QCoro::Task<FetchedUrl> fetchUrlViaVpn(QString, QMap<QString, QString>) override { co_return FetchedUrl{}; }

private:
    QCoro::Task<QString> answer(QString text) {
        if (fail) throw Error(QStringLiteral("the core is not there"));
        co_return text;
    }
};

class UserFeedbackUseCaseTest : public test::TempDirTest {
protected:
    std::shared_ptr<ManualScheduler> clock = std::make_shared<ManualScheduler>();
    std::shared_ptr<Logger> logger = std::make_shared<Logger>();
    std::shared_ptr<ScriptedCoreLogs> core = std::make_shared<ScriptedCoreLogs>();
    std::shared_ptr<RecordingComposer> composer = std::make_shared<RecordingComposer>();
    std::shared_ptr<test::FakePlatformChannel> host = std::make_shared<test::FakePlatformChannel>();
    std::shared_ptr<SecureStorage> storage =
        std::make_shared<SecureStorage>(path("secure.bin"), std::make_shared<InMemoryMasterKeyStore>());

    QString folder() const { return path("feedback"); }

    UserFeedbackUseCase useCase(std::shared_ptr<SingboxService> logs = nullptr, QString support = {}) {
        return UserFeedbackUseCase({logger, logs ? logs : core, std::make_shared<FixedEnvironmentSource>(), host,
                                    composer, clock, storage, folder(), support});
    }

    QStringList messages() const {
        QStringList texts;
        for (const LogRecord &record : logger->history()) texts << record.message;
        return texts;
    }

    // Answers the save dialog with `file` and runs the export; returns the report.
    QString exportTo(UserFeedbackUseCase feedback, const QString &file) {
        host->answer(QStringLiteral("pick_save_path"), file);
        test::await(feedback.shareLogsFile());
        return QString::fromUtf8(test::readFile(file));
    }
};

TEST_F(UserFeedbackUseCaseTest, SendingHandsTheComposerTheFormTheMachineAndThreeFiles) {
    logger->info(QStringLiteral("connected to Amsterdam"));
    core->tunnel = QStringLiteral("INFO outbound connected\n");
    auto feedback = useCase(core, QStringLiteral("help@nimbra.example"));

    test::await(feedback.sendUserFeedback(QStringLiteral("anna@example.com"), QStringLiteral("It drops\nevery hour"),
                                          QStringLiteral("Anna")));

    ASSERT_EQ(composer->messages.size(), 1);
    const EmailMessage &mail = composer->messages[0];
    EXPECT_EQ(mail.subject, QStringLiteral("VPN Support Request - Anna"));
    EXPECT_EQ(mail.body, QStringLiteral("Имя: Anna\nEmail: anna@example.com\n\nСообщение:\nIt drops\nevery hour\n\n---\n"
                                        "Устройство: DESKTOP-7Q2\nОС: Windows Windows 11 Pro\n"
                                        "Версия приложения: 1.4.2 (57)\n"
                                        "ID сессии: 0b9c3a52-7d4e-4f6a-9c1b-2d3e4f5a6b7c\n"));
    EXPECT_EQ(mail.recipients, QStringList{QStringLiteral("help@nimbra.example")});
    const QDir dir(folder());
    EXPECT_EQ(mail.attachments, (QStringList{dir.filePath("log_environment.json"), dir.filePath("veska_logs.json"),
                                             dir.filePath("tunnel_logs.json")}));

    EXPECT_EQ(composer->attached["log_environment.json"],
              QByteArray("{\"sessionId\":\"0b9c3a52-7d4e-4f6a-9c1b-2d3e4f5a6b7c\",\"timeZoneOffsetInMinutes\":180.0,"
                         "\"name\":\"Anna\",\"email\":\"anna@example.com\",\"message\":\"It drops\\nevery hour\","
                         "\"deviceModel\":\"DESKTOP-7Q2\",\"osVersion\":\"Windows 11 Pro\",\"osType\":\"Windows\","
                         "\"appVersion\":\"1.4.2\",\"buildNumber\":\"57\"}"));
    const QString appLog = QString::fromUtf8(composer->attached["veska_logs.json"]);
    EXPECT_TRUE(appLog.contains(QStringLiteral("LogLevel.info: connected to Amsterdam\n")));
    EXPECT_TRUE(appLog.endsWith(QStringLiteral("LogLevel.info: Try to send user feedback"))) << appLog.toStdString();
    EXPECT_EQ(composer->attached["tunnel_logs.json"], QByteArray("INFO outbound connected\n"));

    EXPECT_EQ(messages(), QStringList{QStringLiteral("History cleaned")})
        << "the history that went out is cleared once the composer has it";
}

TEST_F(UserFeedbackUseCaseTest, WithoutASupportAddressTheUserFillsInTheRecipient) {
    auto feedback = useCase(core, QString());
    test::await(feedback.sendUserFeedback(QStringLiteral("a@b.cd"), QStringLiteral("hi"), QStringLiteral("A")));
    ASSERT_EQ(composer->messages.size(), 1);
    EXPECT_TRUE(composer->messages[0].recipients.isEmpty());
}

TEST_F(UserFeedbackUseCaseTest, AComposerThatCannotOpenFailsTheSendAndKeepsTheHistory) {
    composer->failure = std::make_exception_ptr(Error(QStringLiteral("no mail program")));
    auto feedback = useCase();
    EXPECT_THROW(test::await(feedback.sendUserFeedback(QStringLiteral("a@b.cd"), QStringLiteral("hi"), QStringLiteral("A"))),
                 Error);
    EXPECT_EQ(messages(), QStringList{QStringLiteral("Try to send user feedback")});
}

TEST_F(UserFeedbackUseCaseTest, TheReportHoldsTheMachineAndEverySourceInOrder) {
    clock->setNow(QDateTime(QDate(2026, 2, 3), QTime(4, 5, 6, 789), Qt::LocalTime).toMSecsSinceEpoch());
    logger->info(QStringLiteral("app line"));
    core->tunnel = QStringLiteral("tunnel line");
    core->native = QStringLiteral("native line");
    core->stderrLog = QStringLiteral("stderr line");
    core->singbox = QStringLiteral("singbox line");
    core->logcat = QStringLiteral("(not available on this platform)");

    const QString report = exportTo(useCase(), path("report.txt"));

    const std::vector<LogRecord> history = logger->history();
    ASSERT_GE(history.size(), 2u);
    const QString appLog = exportLogText({history[0], history[1]});  // "app line", "Sharing logs file..."
    EXPECT_TRUE(appLog.endsWith(QStringLiteral("LogLevel.info: Sharing logs file...")));
    EXPECT_EQ(report, QStringLiteral("=== Device Info ===\nModel: DESKTOP-7Q2\nOS: Windows Windows 11 Pro\nApp: 1.4.2 (57)\n"
                                     "Session: 0b9c3a52-7d4e-4f6a-9c1b-2d3e4f5a6b7c\nTime: 2026-02-03T04-05-06.789\n\n"
                                     "=== Veska Logs ===\n") +
                          appLog +
                          QStringLiteral("\n\n=== Tunnel Logs (live socket) ===\ntunnel line\n\n"
                                         "=== Native Logs (android_native.log) ===\nnative line\n\n"
                                         "=== Tunnel Stderr (stderr.log) ===\nstderr line\n\n"
                                         "=== Singbox File Logs (singbox.log) ===\nsingbox line\n\n"
                                         "=== Logcat (warn+, tail) ===\n(not available on this platform)\n"));
    ASSERT_EQ(host->calls.size(), 1);
    EXPECT_EQ(host->calls[0].first, QStringLiteral("pick_save_path"));
    EXPECT_EQ(host->calls[0].second.toMap().value(QStringLiteral("file_name")).toString(),
              QStringLiteral("nimbra_logs_2026-02-03T04-05-06.789.txt"));
    EXPECT_EQ(messages().last(), QStringLiteral("Logs file saved to ") + path("report.txt"));
}

TEST_F(UserFeedbackUseCaseTest, EverySourceThatFailsLeavesItsNoteAndTheReportIsStillWritten) {
    core->fail = true;
    const QString report = exportTo(useCase(), path("report.txt"));
    for (const char *note : {"=== Tunnel Logs (live socket) ===\n(ERROR collecting tunnel logs: the core is not there)\n",
                             "=== Native Logs (android_native.log) ===\n(ERROR collecting native logs: the core is not there)\n",
                             "=== Tunnel Stderr (stderr.log) ===\n(ERROR collecting stderr logs: the core is not there)\n",
                             "=== Singbox File Logs (singbox.log) ===\n(ERROR collecting singbox file logs: the core is not there)\n",
                             "=== Logcat (warn+, tail) ===\n(ERROR collecting logcat: no system log)\n"}) {
        EXPECT_TRUE(report.contains(QString::fromUtf8(note))) << note;
    }
    EXPECT_TRUE(report.contains(QStringLiteral("LogLevel.info: Sharing logs file...")));
}

// The real core service on a machine where the core never ran: no command channel, no
// base folder, no host to give its native log.
TEST_F(UserFeedbackUseCaseTest, AnExportWhereTheCoreNeverRanStillWritesTheReport) {
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
    const quint16 closedPort = probe.serverPort();
    probe.close();
    auto prefs = test::makePreferences(temp.path(), clock);
    auto scheduler = std::make_shared<ManualScheduler>();
    auto never = std::make_shared<FFISingboxService>(FFISingboxService::Dependencies{
        std::make_shared<CommandClientFactory>(logger, scheduler), logger, prefs, scheduler,
        std::make_shared<DetachedPlatformChannel>(), QStringLiteral("/nonexistent/libostrel_core.so"), temp.path(),
        SocketType{QStringLiteral("127.0.0.1"), closedPort}});

    const QString report = exportTo(useCase(never), path("report.txt"));

    EXPECT_TRUE(report.contains(QStringLiteral("=== Tunnel Logs (live socket) ===\n\n\n")));
    EXPECT_TRUE(report.contains(QStringLiteral("=== Native Logs (android_native.log) ===\n(error reading windows_native.log: ")));
    EXPECT_TRUE(report.contains(QStringLiteral("=== Tunnel Stderr (stderr.log) ===\n(basePath is not set yet)\n")));
    EXPECT_TRUE(report.contains(QStringLiteral("=== Singbox File Logs (singbox.log) ===\n(basePath is not set yet)\n")));
    EXPECT_TRUE(report.endsWith(QStringLiteral("=== Logcat (warn+, tail) ===\n(not available on this platform)\n")));
}

TEST_F(UserFeedbackUseCaseTest, ACancelledSaveWritesNothing) {
    for (const QVariant &cancelled : {QVariant(), QVariant(QString())}) {
        host->answer(QStringLiteral("pick_save_path"), cancelled);
        auto feedback = useCase();
        test::await(feedback.shareLogsFile());
        EXPECT_EQ(messages().last(), QStringLiteral("Logs file save cancelled"));
    }
    QStringList left = QDir(temp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    left.removeAll(QStringLiteral("secure.bin"));
    EXPECT_TRUE(left.isEmpty()) << "no report, no half-written file: " << left.join(' ').toStdString();
}

TEST_F(UserFeedbackUseCaseTest, TheAttachmentsFolderIsOursAloneAndTheNextStartEmptiesIt) {
    auto feedback = useCase();
    test::await(feedback.sendUserFeedback(QStringLiteral("a@b.cd"), QStringLiteral("hi"), QStringLiteral("A")));

    struct stat status {};
    ASSERT_EQ(::lstat(QFile::encodeName(folder()).constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    for (const QString &file : composer->messages[0].attachments) {
        EXPECT_EQ(QFileInfo(file).absolutePath(), folder());
        EXPECT_TRUE(QFileInfo::exists(file));
    }

    ASSERT_TRUE(removeFeedbackAttachments(folder()));
    EXPECT_FALSE(QFileInfo::exists(folder()));
    EXPECT_TRUE(removeFeedbackAttachments(folder())) << "nothing left is fine too";
}

// Someone made the name first, as a link to a folder of the user's: nothing is written
// through it, and the start's clean-up leaves the folder it points to alone.
TEST_F(UserFeedbackUseCaseTest, ALinkInPlaceOfTheFolderIsNeverWrittenThroughNorEmptied) {
    test::writeFile(path("precious/keep.txt"), "mine");
    ASSERT_TRUE(QFile::link(path("precious"), folder()));

    auto feedback = useCase();
    EXPECT_THROW(test::await(feedback.sendUserFeedback(QStringLiteral("a@b.cd"), QStringLiteral("hi"), QStringLiteral("A"))),
                 Error);
    EXPECT_TRUE(composer->messages.isEmpty());
    EXPECT_FALSE(removeFeedbackAttachments(folder()));
    EXPECT_EQ(QDir(path("precious")).entryList(QDir::Files), QStringList{QStringLiteral("keep.txt")});
}

// Every kind of secret, planted in every log source, is gone from the report and from
// the three attached files.
TEST_F(UserFeedbackUseCaseTest, NoSecretOfAnySourceLeavesInTheReportOrTheAttachments) {
    const QString subscriptionUrl = QStringLiteral("https://auth.nimbra.invalid/Zq7AccessCode42");
    test::await(storage->write(QString::fromLatin1(SecureStorageKeys::subscriptionUrl), subscriptionUrl));
    test::await(storage->write(QString::fromLatin1(SecureStorageKeys::clashApiToken), QStringLiteral("Ctl-Secret-9d8c7b6a")));

    const QStringList secrets{
        subscriptionUrl,
        QStringLiteral("Zq7AccessCode42"),                               // the access code
        QStringLiteral("p4ssw0rd-Hunter2"),                              // a password
        QStringLiteral("S3cretPw!x"),                                    // another
        QStringLiteral("6f1c2d3e-4a5b-4c6d-8e9f-0a1b2c3d4e5f"),          // a UUID credential
        QStringLiteral("Ctl-Secret-9d8c7b6a"),                           // the controller's secret
        QStringLiteral("yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk="),  // a WireGuard key
        QStringLiteral("MIIEvQIBADANBgkqhkiG9w0BAQEFAASC"),              // a PEM private key
        QStringLiteral("dXNlcjpwYXNzd29yZA=="),                          // basic authorisation
        QStringLiteral("Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpTUzJwYXNz"),      // a Shadowsocks link's user info
        QStringLiteral("eyJhbGciOiJIUzI1NiJ9.c2Vzc2lvbg.sIgNaTuRe"),     // a bearer token
    };
    const QString planted = QStringLiteral(
        "subscription fetched from https://auth.nimbra.invalid/Zq7AccessCode42 (200)\n"
        "linking with code Zq7AccessCode42\n"
        "outbound {\"type\":\"trojan\",\"password\":\"p4ssw0rd-Hunter2\",\"server\":\"1.2.3.4\"}\n"
        "retrying with password=S3cretPw!x at 1.2.3.4\n"
        "server trojan://p4ssw0rd-Hunter2@1.2.3.4:443#Amsterdam\n"
        "server vless://6f1c2d3e-4a5b-4c6d-8e9f-0a1b2c3d4e5f@5.6.7.8:443?security=reality#Paris\n"
        "user 6f1c2d3e-4a5b-4c6d-8e9f-0a1b2c3d4e5f authenticated\n"
        "server ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpTUzJwYXNz@9.9.9.9:8388#Berlin\n"
        "control interface secret Ctl-Secret-9d8c7b6a, \"secret\": \"Ctl-Secret-9d8c7b6a\"\n"
        "wireguard \"private_key\": \"yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\"\n"
        "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n-----END PRIVATE KEY-----\n"
        "request header Authorization: Basic dXNlcjpwYXNzd29yZA==\n"
        "upstream said: bearer eyJhbGciOiJIUzI1NiJ9.c2Vzc2lvbg.sIgNaTuRe\n");
    logger->info(planted);
    core->tunnel = core->native = core->stderrLog = core->singbox = core->logcat = planted;
    auto feedback = useCase();

    const QString report = exportTo(feedback, path("report.txt"));
    test::await(feedback.sendUserFeedback(QStringLiteral("a@b.cd"), QStringLiteral("hi"), QStringLiteral("A")));
    ASSERT_EQ(composer->attached.size(), 3);

    QMap<QString, QString> outputs{{QStringLiteral("report"), report}};
    for (auto it = composer->attached.cbegin(); it != composer->attached.cend(); ++it) outputs[it.key()] = QString::fromUtf8(it.value());
    for (auto it = outputs.cbegin(); it != outputs.cend(); ++it) {
        for (const QString &secret : secrets) {
            EXPECT_FALSE(it.value().contains(secret, Qt::CaseInsensitive))
                << secret.toStdString() << " left in " << it.key().toStdString();
        }
    }
    // Masked, not blanked: what support needs stays.
    EXPECT_EQ(report.count(QStringLiteral("retrying with password=*** at 1.2.3.4")), 6) << report.toStdString();
    EXPECT_TRUE(composer->attached["tunnel_logs.json"].contains("server trojan://***@1.2.3.4:443"));
}

}  // namespace

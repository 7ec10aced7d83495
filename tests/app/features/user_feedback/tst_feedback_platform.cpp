// The feedback's platform pieces on Linux: xdg-email started with an argument list, and
// the description of this machine and client.
#include "core/constants/build_settings.h"
#include "domain/error.h"
#include "features/user_feedback/log_environment_source.h"
#include "features/user_feedback/platform/linux/xdg_email_composer.h"
#include "test_support.h"

#include <QSysInfo>
#include <QUuid>

#include <tuple>

using namespace nimbra;

namespace {

class XdgEmailTest : public test::TempDirTest {};

// A stand-in xdg-email writes the arguments it got, each ended by a NUL byte: what a
// shell would have split, joined or expanded shows.
TEST_F(XdgEmailTest, TheMessageReachesXdgEmailAsArgumentsUnchanged) {
    const QString out = path("arguments");
    const QString program = path("xdg-email");
    test::writeFile(program, QStringLiteral("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > '%1.part'\n"
                                            "mv '%1.part' '%1'\n")
                                 .arg(out)
                                 .toUtf8());
    ASSERT_TRUE(QFile::setPermissions(program, QFile::ReadOwner | QFile::ExeOwner));

    EmailMessage message;
    message.subject = QStringLiteral("VPN Support Request - O'Neil \"$(touch pwned)\"");
    message.body = QStringLiteral("Имя: O'Neil\n\nСообщение:\n`id`; rm -rf ~ $HOME *\n");
    message.attachments = {path("a b/log_environment.json"), path("veska_logs.json"), path("tunnel_logs.json")};
    message.recipients = {QStringLiteral("support@nimbra.example")};

    XdgEmailComposer composer(program);
    test::await(composer.compose(message));
    ASSERT_TRUE(test::spinUntil([&] { return QFileInfo::exists(out); }, 2000)) << "the stand-in never ran";

    QStringList received = QString::fromUtf8(test::readFile(out)).split(QChar(u'\0'));
    ASSERT_EQ(received.takeLast(), QString());
    EXPECT_EQ(received, (QStringList{"--utf8", "--subject", message.subject, "--body", message.body, "--attach",
                                     message.attachments[0], "--attach", message.attachments[1], "--attach",
                                     message.attachments[2], "support@nimbra.example"}));
    EXPECT_FALSE(QFileInfo::exists(path("pwned")));
}

TEST_F(XdgEmailTest, WithoutARecipientTheAddressIsLeftOutAndAMissingProgramFails) {
    EmailMessage message;
    message.subject = QStringLiteral("s");
    message.body = QStringLiteral("b");
    message.recipients = {QString()};
    EXPECT_EQ(XdgEmailComposer::arguments(message), (QStringList{"--utf8", "--subject", "s", "--body", "b"}));

    XdgEmailComposer missing(path("no-such-xdg-email"));
    EXPECT_THROW(test::await(missing.compose(message)), Error);
}

TEST(LogEnvironmentSource, DescribesThisLinuxMachineAndOneSessionPerProcess) {
    const SystemLogEnvironmentSource source(PackageInfo::fromVersion(projectVersion()));
    const LogEnvironment first = source.describe(QStringLiteral("Anna"), QStringLiteral("a@b.cd"), QStringLiteral("hi"));
    EXPECT_EQ(first.osType, QStringLiteral("Linux"));
    EXPECT_EQ(first.deviceModel, QSysInfo::machineHostName());
    QFile osRelease(QStringLiteral("/etc/os-release"));
    if (osRelease.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : osRelease.readAll().split('\n')) {
            if (line.startsWith("PRETTY_NAME=")) {
                EXPECT_EQ(first.osVersion, QString::fromUtf8(line.mid(12)).remove(QLatin1Char('"')));
            }
        }
    }
    EXPECT_EQ(first.appVersion, projectVersion());
    EXPECT_EQ(first.timeZoneOffsetInMinutes, QDateTime::currentDateTime().offsetFromUtc() / 60);
    EXPECT_EQ((std::tuple{first.name, first.email, first.message}),
              (std::tuple{QStringLiteral("Anna"), QStringLiteral("a@b.cd"), QStringLiteral("hi")}));

    EXPECT_EQ(QUuid::fromString(first.sessionId).version(), QUuid::Random);
    EXPECT_EQ(source.describe({}, {}, {}).sessionId, first.sessionId);
    EXPECT_EQ(processSessionId(), first.sessionId);
}

TEST(LogEnvironmentSource, TheBuildNumberIsTheVersionsFourthPart) {
    const struct {
        const char *full, *version, *build;
    } cases[] = {{"1.4.2.57", "1.4.2", "57"}, {"0.1.0", "0.1.0", "0"}, {"2.0", "2.0", "0"}};
    for (const auto &c : cases) {
        const PackageInfo info = PackageInfo::fromVersion(QString::fromLatin1(c.full));
        EXPECT_EQ(info.version, QString::fromLatin1(c.version)) << c.full;
        EXPECT_EQ(info.buildNumber, QString::fromLatin1(c.build)) << c.full;
    }
}

}  // namespace

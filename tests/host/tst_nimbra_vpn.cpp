// The real host program: it opens its window hidden, runs the application library from
// data/ beside it, and the window appears only once the application reveals it.
#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

using namespace nimbra;

namespace {

QString readText(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

class NimbraVpnTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A real X display of our own, so the host opens a real window; it picks a free
        // display number and prints it.
        xvfb.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-nolisten"),
                                            QStringLiteral("tcp"), QStringLiteral("-screen"), QStringLiteral("0"),
                                            QStringLiteral("1280x800x24")});
        QByteArray number;
        ASSERT_TRUE(test::spinUntil([&] {
            number += xvfb.readAllStandardOutput();
            return number.contains('\n') || xvfb.state() == QProcess::NotRunning;
        }));
        ASSERT_TRUE(number.contains('\n')) << "Xvfb did not start: " << xvfb.readAllStandardError().toStdString();
        display = QStringLiteral(":") + QString::fromLatin1(number.trimmed());
    }
    void TearDown() override {
        if (xvfb.state() != QProcess::NotRunning) {
            xvfb.terminate();
            test::spinUntil([&] { return xvfb.state() == QProcess::NotRunning; });
        }
    }
    QTemporaryDir home;
    QProcess xvfb;
    QString display;

    QProcessEnvironment environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("DISPLAY"), display);
        env.insert(QStringLiteral("TMPDIR"), home.filePath(QStringLiteral("tmp")));
        env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("share")));
        env.insert(QStringLiteral("GSETTINGS_BACKEND"), QStringLiteral("keyfile"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
        // Nothing to reach: the service is a closed loopback port.
        env.insert(QStringLiteral("NIMBRA_AUTH_BASE_URL"), QStringLiteral("http://127.0.0.1:9/code"));
        return env;
    }
};

}  // namespace

TEST_F(NimbraVpnTest, StartsHiddenAndIsRevealedWhenTheCoreIsReady) {
    NIMBRA_REQUIRE_SECRET_SERVICE();
    QDir().mkpath(home.filePath(QStringLiteral("tmp")));
    QProcess host;
    host.setProcessEnvironment(environment());
    host.setProcessChannelMode(QProcess::MergedChannels);
    host.start(QStringLiteral(NIMBRA_VPN),
               {QStringLiteral("--data-dir"), home.filePath(QStringLiteral("profile"))});
    // The trace lives in the data folder, the user's alone.
    const QString trace = home.filePath(QStringLiteral("profile/startup_trace.log"));
    QString output;
    ASSERT_TRUE(test::spinUntil([&] {
        output += QString::fromUtf8(host.readAll());
        return readText(trace).contains(QStringLiteral("main: window shown")) || host.state() == QProcess::NotRunning;
    })) << output.toStdString();
    const QString lines = readText(trace);
    ASSERT_TRUE(lines.contains(QStringLiteral("main: window shown (core ready)")))
        << lines.toStdString() << output.toStdString();
    EXPECT_FALSE(QFileInfo::exists(home.filePath(QStringLiteral("tmp/nimbra_startup.log")))) << "nothing in the shared folder";
    const QString profile = home.filePath(QStringLiteral("profile"));
    EXPECT_EQ(QFile::permissions(profile) & 0x7077 /* owner, group, others */, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    EXPECT_EQ(QFile::permissions(trace) & 0x7077, QFile::ReadOwner | QFile::WriteOwner);
    // Each step in order, the first frame drawn while the window was still hidden.
    qsizetype at = 0;
    for (const char *step : {"main: enter", "main: DI ready", "main: profiles seeded", "main: window manager init",
                             "main: theme resolved, calling runApp", "first frame rendered",
                             "main: window shown (core ready)"}) {
        const qsizetype found = lines.indexOf(QLatin1String(step), at);
        EXPECT_GE(found, at) << step << " missing or out of order in\n" << lines.toStdString();
        if (found >= 0) at = found;
    }

    const QString native = readText(home.filePath(QStringLiteral("share/Nimbra/Nimbra VPN/windows_native.log")));
    for (const char *line : {"  runner: starting\n", "  runner: window created 932x685\n",
                             "  engine: first frame, waiting for the application to show the window\n"})
        EXPECT_TRUE(native.contains(QLatin1String(line))) << line << "\n" << native.toStdString();
    EXPECT_FALSE(native.contains(QStringLiteral("show fallback"))) << "the application showed the window itself";

    // SIGTERM is a request to close: the application closes its window and the host's
    // loop ends normally, rather than the process dying on the signal.
    host.terminate();
    ASSERT_TRUE(test::spinUntil([&] { return host.state() == QProcess::NotRunning; }));
    EXPECT_EQ(host.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(host.exitCode(), 0);
    EXPECT_TRUE(readText(home.filePath(QStringLiteral("share/Nimbra/Nimbra VPN/windows_native.log")))
                    .contains(QStringLiteral("runner: message loop finished, exiting")));
}

TEST_F(NimbraVpnTest, RefusesToStartWithoutItsOwnApplicationLibrary) {
    // The host alone in a folder, a planted "app" library in the working directory and
    // in a "data" folder there: none of them is its own.
    const QString bare = home.filePath(QStringLiteral("bare"));
    const QString planted = home.filePath(QStringLiteral("cwd"));
    QDir().mkpath(bare);
    QDir().mkpath(planted + QStringLiteral("/data"));
    ASSERT_TRUE(QFile::copy(QStringLiteral(NIMBRA_VPN), bare + QStringLiteral("/nimbra_vpn")));
    QFile::setPermissions(bare + QStringLiteral("/nimbra_vpn"), QFile::ReadOwner | QFile::ExeOwner);
    for (const QString &where : {planted, planted + QStringLiteral("/data")})
        ASSERT_TRUE(QFile::copy(QStringLiteral(NIMBRA_TEST_APP_LIBRARY), where + QStringLiteral("/libapp.so")));

    QProcess host;
    QProcessEnvironment env = environment();
    env.insert(QStringLiteral("LD_LIBRARY_PATH"), planted);
    host.setProcessEnvironment(env);
    host.setWorkingDirectory(planted);
    host.setProcessChannelMode(QProcess::MergedChannels);
    host.start(bare + QStringLiteral("/nimbra_vpn"));
    ASSERT_TRUE(test::spinUntil([&] { return host.state() == QProcess::NotRunning; }));
    EXPECT_EQ(host.exitCode(), 1);
    const QString native = readText(home.filePath(QStringLiteral("share/Nimbra/Nimbra VPN/windows_native.log")));
    EXPECT_TRUE(native.contains(QStringLiteral("engine: controller setup failed (no application library at ") + bare +
                                QStringLiteral("/data/libapp.so)")))
        << native.toStdString();
    // The runner's own line names the cause, not a fixed code.
    EXPECT_TRUE(native.contains(QStringLiteral("  runner: window creation failed (no application library at ") + bare +
                                QStringLiteral("/data/libapp.so)\n")))
        << native.toStdString();
}

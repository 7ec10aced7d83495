// The client's main journeys through its real window. This program is the host: it opens
// LinuxMainWindow on the build's data folder, so the real application library, core, rule
// sets and platform handler run in this process (offscreen), against the demo service and
// real Shadowsocks servers on loopback; it finds widgets by name and clicks and types as a
// user does. The application keeps process-wide state (its registry, the core's command
// port), so each journey is a child process of this program with its own home; the
// E2eWindow cases prepare the homes and the service, start the journeys and check what is
// left behind. Every step saves a screenshot under build/<tree>/e2e-screenshots/.
#include "common/native_log.h"
#include "core/logger/logger.h"
#include "core/managers/analytics_event_names.h"
#include "demo_process.h"
#include "di/service_registry.h"
#include "engine/engine.h"
#include "linux/linux_desktop_platform_services.h"
#include "linux/linux_main_window.h"
#include "presentation/route/app_navigator.h"
#include "test_support.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QPainter>
#include <QStackedWidget>
#include <QTcpServer>
#include <QTest>
#include <QTimer>

#include <csignal>
#include <iostream>

using namespace nimbra;
using namespace nimbra::host;

// Texts in failure messages as texts.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString &text, std::ostream *out) { *out << '"' << text.toStdString() << '"'; }
QT_END_NAMESPACE

namespace {

constexpr qint64 kMiB = 1024 * 1024;
constexpr qint64 kDownloadBytes = 20 * kMiB;
// The servers list model's roles (Qt::UserRole + 1 onwards in ServersListModel).
constexpr int kDelayRole = Qt::UserRole + 2;
constexpr int kSelectedRole = Qt::UserRole + 4;

const char kChildMarker[] = "NIMBRA_E2E_JOURNEY_HOME";

// ---- Waiting ----------------------------------------------------------------------

// Runs the event loop until `done` holds or `seconds` have passed. The client and its
// core are real, so the bounds are generous; nothing here waits once `done` holds.
bool within(double seconds, const std::function<bool()> &done) {
    const QDeadlineTimer deadline(qint64(seconds * 1000));
    while (!done()) {
        if (deadline.hasExpired()) return done();
        test::waitForEvents();
    }
    return true;
}

// Delivers what is queued now (coroutine resumptions, queued signals) without waiting.
void settle() {
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// ---- Reading the process and the desktop ---------------------------------------------

qint64 residentMiB() {
    static const QRegularExpression rss(QStringLiteral("VmRSS:\\s+(\\d+) kB"));
    return rss.match(QString::fromLatin1(test::readFile(QStringLiteral("/proc/self/status")))).captured(1).toLongLong() /
           1024;
}

// A GNOME setting as another program sees it (`gsettings get`, same environment).
QString gsetting(const QString &schema, const QString &key) {
    QProcess gsettings;
    gsettings.start(QStringLiteral("gsettings"), {QStringLiteral("get"), schema, key});
    if (!within(20, [&] { return gsettings.state() == QProcess::NotRunning; })) return QStringLiteral("(no answer)");
    return QString::fromUtf8(gsettings.readAllStandardOutput()).trimmed();
}
QString proxyMode() { return gsetting(QStringLiteral("org.gnome.system.proxy"), QStringLiteral("mode")); }

void printMeasured(const std::string &line) { std::cout << "[ measured ] " << line << std::endl; }

struct Download {
    qint64 received = 0;
    qint64 firstBad = -1;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QString errorText;
    double seconds = 0;
    bool finished = false;
};

// The demo's download pattern through a proxy, checked byte by byte as it arrives.
Download downloadThrough(const QNetworkProxy &proxy, const QUrl &url) {
    QNetworkAccessManager manager;
    manager.setProxy(proxy);
    QElapsedTimer clock;
    clock.start();
    std::unique_ptr<QNetworkReply> reply(manager.get(QNetworkRequest(url)));
    Download result;
    const auto take = [&] {
        const QByteArray piece = reply->readAll();
        for (qsizetype i = 0; i < piece.size() && result.firstBad < 0; ++i) {
            if (static_cast<unsigned char>(piece[i]) != (result.received + i) % 251) result.firstBad = result.received + i;
        }
        result.received += piece.size();
    };
    QObject::connect(reply.get(), &QNetworkReply::readyRead, reply.get(), take);
    result.finished = within(60, [&] { return reply->isFinished(); });
    take();
    result.seconds = std::max(1e-3, double(clock.elapsed()) / 1000.0);
    result.error = reply->error();
    result.errorText = reply->errorString();
    return result;
}

// ---- The client in this process --------------------------------------------------------

// Notes the first event of a type an object gets.
class EventWatcher final : public QObject {
public:
    EventWatcher(QEvent::Type type, std::function<void()> onEvent) : type_(type), onEvent_(std::move(onEvent)) {}

protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (event->type() == type_ && onEvent_) std::exchange(onEvent_, nullptr)();
        return QObject::eventFilter(watched, event);
    }

private:
    QEvent::Type type_;
    std::function<void()> onEvent_;
};

// One journey: the host's steps of host/main.cpp in this process, with the user's hands.
class Journey : public ::testing::Test {
protected:
    void SetUp() override {
        if (!qEnvironmentVariableIsSet(kChildMarker))
            GTEST_SKIP() << "a journey runs in a process of its own, started by an E2eWindow case";
        home = qEnvironmentVariable(kChildMarker);
        const QString name = QString::fromLatin1(::testing::UnitTest::GetInstance()->current_test_info()->name());
        shotsDir = QStringLiteral(NIMBRA_E2E_SCREENSHOTS "/") + name;
        QDir(shotsDir).removeRecursively();
        QDir().mkpath(shotsDir);
        std::cout << "[ screenshot ] " << name.toStdString() << ": " << shotsDir.toStdString() << std::endl;
    }

    // Runs `steps` inside the application's event loop, as the host runs the client; the
    // loop ends when the client closes its window for good (the last window closing
    // ends it, as in the host) or when the steps failed. A loop that does not end after
    // the client asked for it fails the journey.
    void run(const std::function<void()> &steps) {
        QApplication::setQuitOnLastWindowClosed(true);
        EventWatcher quitWatcher(QEvent::Quit, [this] { loopEnding = true; });
        qApp->installEventFilter(&quitWatcher);
        QTimer guard;
        guard.setSingleShot(true);
        bool guardFired = false;
        QObject::connect(&guard, &QTimer::timeout, qApp, [&] {
            guardFired = true;
            QApplication::exit(3);
        });
        QTimer::singleShot(0, qApp, [&] {
            steps();
            if (HasFailure() || !loopEnding) {
                QApplication::exit(2);
                return;
            }
            guard.start(20000);
        });
        const int code = QApplication::exec();
        EXPECT_FALSE(guardFired) << "the event loop did not end after the client closed its window";
        // The analytics client drops a parameter that looks like an address or a link, and
        // says so: no event of the journey may have tried to carry one.
        for (const LogRecord &record : appLogger ? appLogger->history() : std::vector<LogRecord>{}) {
            EXPECT_FALSE(record.message.startsWith(QLatin1String("Analytics: parameter"))) << record.message.toStdString();
        }
        if (!HasFailure()) {
            EXPECT_EQ(code, 0);
        }
    }

    // The host's start: the hidden main window with the engine's view, the application
    // library from the data folder, the platform channel.
    void startClient() {
        QApplication::setApplicationName(QStringLiteral("Nimbra VPN"));
        QApplication::setOrganizationName(QStringLiteral("Nimbra"));
        NativeLog::setProcessPath(linuxNativeLogPath());
        EngineProject project{QStringLiteral(NIMBRA_E2E_DATA_DIR),
                              {QStringLiteral("--data-dir"), home + QStringLiteral("/profile")}};
        sinceStart.start();
        window = std::make_unique<LinuxMainWindow>(project, std::make_shared<LinuxDesktopPlatformServices>());
        revealWatcher = std::make_unique<EventWatcher>(QEvent::Show, [this] { revealedMs = sinceStart.elapsed(); });
        window->installEventFilter(revealWatcher.get());
        ASSERT_TRUE(window->create(QStringLiteral("Nimbra VPN"), QPoint(10, 10), QSize(932, 685)));
        window->engine()->onEntryFailed = [this](int code) { entryFailure = code; };
        ASSERT_TRUE(within(60, [&] { return window->isVisible() || entryFailure; })) << "the window was never shown";
        ASSERT_EQ(entryFailure, 0);
        // The application showed it, not the host's fallback.
        EXPECT_TRUE(test::readFile(home + QStringLiteral("/profile/startup_trace.log")).contains("main: window shown (core ready)"));
        // Kept past the quit, when the application empties its registry.
        appLogger = ServiceRegistry::instance().get<Logger>();
    }

    // ---- Finding and using widgets

    template <class T = QWidget>
    T *named(const char *name) const {
        return window ? window->findChild<T *>(QLatin1String(name)) : nullptr;
    }
    template <class T = QWidget>
    T *visibleNamed(const char *name) const {
        T *widget = named<T>(name);
        return widget && widget->isVisible() ? widget : nullptr;
    }
    QString labelText(const char *name) const {
        auto *label = named<QLabel>(name);
        return label ? label->text() : QStringLiteral("(no label %1)").arg(QLatin1String(name));
    }
    QWidget *topPage() const {
        auto *navigator = named("navigator");
        auto *stack = navigator ? navigator->findChild<QStackedWidget *>() : nullptr;
        return stack ? stack->currentWidget() : nullptr;
    }
    // The navigator's page on top, by object name, once its fade-in is over.
    QString page() const {
        QWidget *current = topPage();
        if (!current) return {};
        return current->graphicsEffect() ? QStringLiteral("(fading in) ") + current->objectName() : current->objectName();
    }
    bool reachesPage(const QString &name, double seconds = 30) {
        return within(seconds, [&] { return page() == name; });
    }
    // A visible label anywhere in the window (toasts, sheets, cards) holding `text`.
    bool showsText(const QString &text) const {
        const auto labels = window->findChildren<QLabel *>();
        return std::any_of(labels.begin(), labels.end(),
                           [&](const QLabel *label) { return label->isVisible() && label->text().contains(text); });
    }
    // The floating message holding `text` once it has slid fully in, or none.
    QWidget *toastShowing(const QString &text) const {
        const auto labels = window->findChildren<QLabel *>();
        for (QLabel *label : labels) {
            QWidget *host = label->parentWidget();
            if (label->isVisible() && label->text().contains(text) && host && !host->graphicsEffect() &&
                QLatin1String(host->metaObject()->className()) == QLatin1String("nimbra::ToastHost"))
                return host;
        }
        return nullptr;
    }
    // A sheet's or dialog's button once its panel has slid fully into the window.
    QAbstractButton *buttonOnScreen(const QString &text) const {
        QAbstractButton *button = visibleButton(window.get(), text);
        if (!button) return nullptr;
        const QRect where(button->mapTo(window.get(), QPoint(0, 0)), button->size());
        return window->rect().contains(where) ? button : nullptr;
    }
    QAbstractButton *visibleButton(QWidget *root, const QString &text) const {
        const auto buttons = root->findChildren<QAbstractButton *>();
        for (QAbstractButton *button : buttons) {
            if (button->isVisible() && button->text() == text) return button;
        }
        return nullptr;
    }
    static void tap(QWidget *widget) { QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center()); }
    QList<QMessageBox *> openMessageBoxes() const {
        QList<QMessageBox *> boxes;
        for (QWidget *top : QApplication::topLevelWidgets()) {
            if (auto *box = qobject_cast<QMessageBox *>(top); box && box->isVisible()) boxes.append(box);
        }
        return boxes;
    }

    // The window as the user sees it, with an open native alert drawn over its middle.
    void shot(const QString &step) {
        QImage image = window->grab().toImage();
        QPainter painter(&image);
        for (QMessageBox *box : openMessageBoxes()) {
            const QPixmap alert = box->grab();
            painter.drawPixmap((image.width() - alert.width()) / 2, (image.height() - alert.height()) / 2, alert);
        }
        painter.end();
        const QString file = QStringLiteral("%1/%2-%3.png").arg(shotsDir).arg(++shots, 2, 10, QLatin1Char('0')).arg(step);
        EXPECT_TRUE(image.save(file)) << file.toStdString();
    }

    // ---- Steps shared by the journeys

    void typeCodeAndActivate(const QString &code) {
        ASSERT_TRUE(reachesPage(QStringLiteral("code_entry"))) << page().toStdString();
        auto *field = named("codeField");
        ASSERT_NE(field, nullptr);
        auto *edit = field->findChild<QLineEdit *>();
        auto *activate = named<QAbstractButton>("activateButton");
        ASSERT_TRUE(edit && activate);
        EXPECT_FALSE(activate->isEnabled()) << "nothing typed yet";
        tap(edit);
        QTest::keyClicks(edit, code);
        ASSERT_TRUE(within(5, [&] { return activate->isEnabled(); }));
        shot(QStringLiteral("code-typed"));
        tap(activate);
        ASSERT_TRUE(reachesPage(QStringLiteral("activation"), 10)) << page().toStdString();
    }

    void activateUntilHome(const QString &code) {
        typeCodeAndActivate(code);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(within(20, [&] { return labelText("activationTitle") == QLatin1String("Subscription activated"); }))
            << labelText("activationTitle").toStdString();
        EXPECT_EQ(labelText("percent"), QStringLiteral("100%"));
        shot(QStringLiteral("activation-success"));
        ASSERT_TRUE(reachesPage(QStringLiteral("homeView"), 20)) << page().toStdString();
    }

    // The first visit to home opens the tour; the user skips it.
    void skipOnboarding() {
        ASSERT_TRUE(within(10, [&] { return visibleNamed("homeOnboarding") != nullptr; }));
        // The tour points at the server card: the picture shows it once the server is in.
        within(10, [&] { return !labelText("serverName").isEmpty(); });
        shot(QStringLiteral("home-onboarding"));
        QAbstractButton *skip = visibleButton(named("homeOnboarding"), QStringLiteral("Skip"));
        ASSERT_NE(skip, nullptr);
        tap(skip);
        ASSERT_TRUE(within(10, [&] { return !visibleNamed("homeOnboarding"); }));
    }

    QListView *serverList() const { return visibleNamed<QListView>("serversAllList"); }
    QStringList serverTitles() const {
        QStringList titles;
        if (QListView *list = serverList()) {
            for (int row = 0; row < list->model()->rowCount(); ++row)
                titles << list->model()->index(row, 0).data().toString();
        }
        return titles;
    }
    QString delayOf(int row) const {
        QListView *list = serverList();
        return list ? list->model()->index(row, 0).data(kDelayRole).toString() : QString();
    }
    static int delayMs(const QString &delay) {
        static const QRegularExpression digits(QStringLiteral("^\\s*(\\d+)"));
        return digits.match(delay).captured(1).toInt();
    }
    // "Test all servers" in the list's app bar, until every row has an answer.
    void testAllServers(int answering) {
        auto *testAll = visibleNamed<QAbstractButton>("serversTestAll");
        ASSERT_NE(testAll, nullptr);
        tap(testAll);
        ASSERT_TRUE(within(40, [&] {
            for (int row = 0; row < answering; ++row) {
                if (delayMs(delayOf(row)) <= 0) return false;
            }
            return true;
        })) << "delays: " << [&] {
            QStringList all;
            for (int row = 0; row < serverTitles().size(); ++row) all << delayOf(row);
            return all.join(QLatin1Char(',')).toStdString();
        }();
    }
    void tapServer(int row) {
        QListView *list = serverList();
        ASSERT_NE(list, nullptr);
        const QRect rect = list->visualRect(list->model()->index(row, 0));
        // The name, clear of the flag at the left and the delay and heart at the right.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, QPoint(rect.left() + 110, rect.center().y()));
    }

    QString status() const { return labelText("homeStatus"); }
    qint64 tapConnectUntil(const QString &wanted) {
        auto *button = visibleNamed<QAbstractButton>("connectButton");
        EXPECT_NE(button, nullptr);
        if (!button) return -1;
        QElapsedTimer clock;
        clock.start();
        tap(button);
        const bool reached = within(45, [&] { return status() == wanted; });
        EXPECT_TRUE(reached) << "status " << status().toStdString() << ", wanted " << wanted.toStdString();
        return reached ? clock.elapsed() : -1;
    }

    // Closing while disconnected: no question, the window goes and the loop ends.
    void closeDisconnected() {
        if (page() == QLatin1String("homeView")) {
            ASSERT_EQ(status(), QStringLiteral("Disconnected"));
        }
        window->close();
        ASSERT_TRUE(within(10, [&] { return loopEnding; })) << "closing did not end the client";
        EXPECT_FALSE(window->isVisible());
        EXPECT_TRUE(openMessageBoxes().isEmpty());
    }

    QString home;
    QString shotsDir;
    int shots = 0;
    std::unique_ptr<LinuxMainWindow> window;
    std::unique_ptr<EventWatcher> revealWatcher;
    std::shared_ptr<Logger> appLogger;
    QElapsedTimer sinceStart;
    qint64 revealedMs = -1;
    int entryFailure = 0;
    bool loopEnding = false;
};

// ---- The parent's side -------------------------------------------------------------------

class E2eWindow : public ::testing::Test {
protected:
    void SetUp() override {
        NIMBRA_REQUIRE_SECRET_SERVICE();
        QDir().mkpath(home.filePath(QStringLiteral("tmp")));
        env = QProcessEnvironment::systemEnvironment();
        env.insert(QLatin1String(kChildMarker), home.path());
        env.insert(QStringLiteral("TMPDIR"), home.filePath(QStringLiteral("tmp")));
        env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("share")));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), home.filePath(QStringLiteral("cache")));
        env.insert(QStringLiteral("GSETTINGS_BACKEND"), QStringLiteral("keyfile"));
        // The screens' texts in English, whatever this machine's language.
        env.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
        for (const char *name : {"LC_ALL", "LC_MESSAGES", "LANGUAGE"}) env.remove(QLatin1String(name));
    }

    // The demo service for this case; the client finds it only through what it prints.
    void startDemo() {
        ASSERT_TRUE(demo.start({QStringLiteral("--env-file"), home.filePath(QStringLiteral("demo.env"))}))
            << demo.output.toStdString() << demo.errors.toStdString();
        static const QRegularExpression exportLine(QStringLiteral("^export (NIMBRA_\\w+)='([^']*)'$"),
                                                   QRegularExpression::MultilineOption);
        auto lines = exportLine.globalMatch(QString::fromUtf8(test::readFile(home.filePath(QStringLiteral("demo.env")))));
        while (lines.hasNext()) {
            const auto match = lines.next();
            env.insert(match.captured(1), match.captured(2));
        }
        env.insert(QStringLiteral("NIMBRA_E2E_DEMO_BASE"), demo.base);
        env.insert(QStringLiteral("NIMBRA_E2E_DEMO_PID"), QString::number(demo.process.processId()));
    }

    // Runs Journey.<name> in a child process of this program; echoes the figures and the
    // screenshot folder, and everything when it fails.
    void runJourney(const QString &name) {
        QProcess child;
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=Journey.") + name});
        QString output;
        const bool ended = within(100, [&] {
            output += QString::fromUtf8(child.readAll());
            return child.state() == QProcess::NotRunning;
        });
        if (!ended) {
            child.kill();
            within(10, [&] { return child.state() == QProcess::NotRunning; });
        }
        output += QString::fromUtf8(child.readAll());
        for (const QString &line : output.split(QLatin1Char('\n'))) {
            if (line.startsWith(QLatin1String("[ measured ]")) || line.startsWith(QLatin1String("[ screenshot ]")))
                std::cout << line.toStdString() << std::endl;
        }
        const bool passed = ended && child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0 &&
                            output.contains(QLatin1String("[  PASSED  ] 1 test"));
        EXPECT_TRUE(passed) << "journey " << name.toStdString() << (ended ? "" : " did not end within 100 s")
                            << ", exit code " << child.exitCode() << ":\n"
                            << output.toStdString();
    }

    void seedPreferences(const QByteArray &json) {
        test::writeFile(home.filePath(QStringLiteral("profile/preferences.json")), json);
    }
    QString proxyModeLeft() {
        QProcess gsettings;
        gsettings.setProcessEnvironment(env);
        gsettings.start(QStringLiteral("gsettings"), {QStringLiteral("get"), QStringLiteral("org.gnome.system.proxy"),
                                                      QStringLiteral("mode")});
        within(20, [&] { return gsettings.state() == QProcess::NotRunning; });
        return QString::fromUtf8(gsettings.readAllStandardOutput()).trimmed();
    }

    // The secrets of the demo's servers: Shadowsocks passwords and VLESS ids, from the
    // share links the service hands out.
    QStringList serverSecrets() {
        QStringList secrets;
        const QByteArray links = QByteArray::fromBase64(test::httpRequest("GET", demo.url(QStringLiteral("/sub/demo"))).body);
        for (const QByteArray &line : links.split('\n')) {
            const qsizetype scheme = line.indexOf("://");
            const qsizetype at = line.indexOf('@');
            if (scheme < 0 || at < scheme) continue;
            const QByteArray user = line.mid(scheme + 3, at - scheme - 3);
            if (line.startsWith("ss://")) {
                const QByteArray methodAndPassword =
                    QByteArray::fromBase64(user, QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
                secrets << QString::fromUtf8(methodAndPassword.mid(methodAndPassword.indexOf(':') + 1));
            } else {
                secrets << QString::fromUtf8(user);
            }
        }
        return secrets;
    }

    // Every parameter of every event the demo's collector got: no access code, no link of
    // the account, no server address and no server secret; every name is one of the
    // client's events. Prints how many arrived and the largest request.
    void checkCollectedAnalytics(const QString &journeys, const QStringList &accessCodes) {
        const test::HttpResult recent = test::httpRequest("GET", demo.url(QStringLiteral("/analytics/recent")));
        ASSERT_EQ(recent.status, 200);
        const QJsonObject collected = QJsonDocument::fromJson(recent.body).object();
        const QStringList secrets = serverSecrets();
        ASSERT_FALSE(secrets.isEmpty());
        QStringList known;
#define NIMBRA_EVENT_NAME(name) known << QStringLiteral(#name);
        NIMBRA_ANALYTICS_EVENTS(NIMBRA_EVENT_NAME)
#undef NIMBRA_EVENT_NAME
        QStringList names;
        for (const QJsonValue &record : collected.value(QStringLiteral("events")).toArray()) {
            EXPECT_EQ(record[QStringLiteral("measurementId")].toString(), QStringLiteral("G-DEMO000000"));
            for (const QJsonValue &event : record[QStringLiteral("body")][QStringLiteral("events")].toArray()) {
                const QString name = event[QStringLiteral("name")].toString();
                names << name;
                EXPECT_TRUE(known.contains(name)) << name.toStdString();
                const QJsonObject params = event[QStringLiteral("params")].toObject();
                for (auto it = params.begin(); it != params.end(); ++it) {
                    const QString value = it.value().toString();
                    const auto where = [&] { return (name + QLatin1Char('.') + it.key() + QStringLiteral(" = ") + value).toStdString(); };
                    for (const QString &code : accessCodes) {
                        EXPECT_FALSE(code == QLatin1String("demo") ? value.compare(code, Qt::CaseInsensitive) == 0
                                                                   : value.contains(code, Qt::CaseInsensitive))
                            << "an access code: " << where();
                    }
                    for (const QString &address : {demo.base, QStringLiteral("127.0.0.1"), QStringLiteral("/sub")})
                        EXPECT_FALSE(value.contains(address)) << "the service's or a server's address: " << where();
                    for (const QString &secret : secrets) EXPECT_FALSE(value.contains(secret)) << "a server secret: " << where();
                }
            }
        }
        EXPECT_FALSE(names.isEmpty()) << "the collector got no event at all";
        printMeasured("analytics of " + journeys.toStdString() + ": " +
                      std::to_string(collected.value(QStringLiteral("eventsReceived")).toInt()) + " events in " +
                      std::to_string(collected.value(QStringLiteral("requests")).toInt()) + " requests, the largest " +
                      std::to_string(collected.value(QStringLiteral("largestBatch")).toInt()) + " events (" +
                      names.join(QLatin1Char(',')).toStdString() + ")");
        EXPECT_LE(collected.value(QStringLiteral("largestBatch")).toInt(), 25);
    }

    QTemporaryDir home;
    QProcessEnvironment env;
    test::DemoProcess demo;
};

}  // namespace

// ---- Journeys (each in its own process) ---------------------------------------------------

// First start: code entry, activation with "demo-json", home with the account's figures,
// the servers with their delays, a chosen server, connect in system-proxy mode, a download
// through the desktop's proxy, disconnect, connect again, and quit after confirming.
TEST_F(Journey, FirstStart) {
    run([&] {
        startClient();
        ASSERT_FALSE(HasFatalFailure());
        printMeasured("start → window revealed: " + std::to_string(revealedMs) + " ms");
        ASSERT_TRUE(reachesPage(QStringLiteral("code_entry"))) << "no subscription saved yet: " << page().toStdString();
        shot(QStringLiteral("code-entry"));

        typeCodeAndActivate(QStringLiteral("demo-json"));
        ASSERT_FALSE(HasFatalFailure());
        shot(QStringLiteral("activation-progress"));
        ASSERT_TRUE(within(20, [&] { return labelText("activationTitle") == QLatin1String("Subscription activated"); }))
            << labelText("activationTitle").toStdString();
        shot(QStringLiteral("activation-success"));
        ASSERT_TRUE(reachesPage(QStringLiteral("homeView"), 20)) << page().toStdString();
        skipOnboarding();
        ASSERT_FALSE(HasFatalFailure());

        // The account card: the announcement, the expiry 30 days ahead, 9.2 of 10 GiB used.
        EXPECT_TRUE(showsText(QStringLiteral("Welcome to the Nimbra demo!")));
        // (A day earlier when midnight passed since the service answered.)
        const auto dateText = [](const QDate &date) {
            return QStringLiteral("%1 %2 %3").arg(date.day()).arg(QLocale::c().monthName(date.month())).arg(date.year());
        };
        const QString expiryText = labelText("expiryValue");
        EXPECT_TRUE(expiryText == dateText(QDate::currentDate().addDays(30)) ||
                    expiryText == dateText(QDate::currentDate().addDays(29)))
            << expiryText.toStdString();
        EXPECT_EQ(labelText("trafficValue"), QStringLiteral("9.2 / 10.0 GB"));
        EXPECT_EQ(status(), QStringLiteral("Disconnected"));
        EXPECT_EQ(labelText("homeTimer"), QStringLiteral("00:00:00"));

        // The window is wide, so the server list sits docked beside home.
        ASSERT_TRUE(within(20, [&] { return serverTitles().size() == 3; })) << serverTitles().join(',').toStdString();
        EXPECT_EQ(serverTitles(), QStringList({QStringLiteral("Frankfurt"), QStringLiteral("Amsterdam"), QStringLiteral("Helsinki")}));
        EXPECT_TRUE(within(10, [&] { return labelText("serverName") == QLatin1String("Frankfurt"); }))
            << "the first server is selected at first: " << labelText("serverName").toStdString();
        shot(QStringLiteral("home"));
        testAllServers(3);
        ASSERT_FALSE(HasFatalFailure());
        shot(QStringLiteral("servers-delays"));

        tapServer(1);
        ASSERT_TRUE(within(10, [&] { return labelText("serverName") == QLatin1String("Amsterdam"); }))
            << labelText("serverName").toStdString();
        EXPECT_TRUE(within(5, [&] { return serverList()->model()->index(1, 0).data(kSelectedRole).toBool(); }))
            << "the list marks the chosen server";
        EXPECT_GT(delayMs(serverList()->model()->index(1, 0).data(kDelayRole).toString()), 0);
        shot(QStringLiteral("server-chosen"));
        const qint64 idleMiB = residentMiB();

        const qint64 connectMs = tapConnectUntil(QStringLiteral("Connected"));
        ASSERT_GT(connectMs, 0);
        printMeasured("connect tap → \"Connected\": " + std::to_string(connectMs) + " ms");
        // The timer runs: it leaves zero and moves on again.
        QString first;
        ASSERT_TRUE(within(5, [&] {
            first = labelText("homeTimer");
            return first != QLatin1String("00:00:00");
        }));
        ASSERT_TRUE(within(5, [&] { return labelText("homeTimer") != first; })) << first.toStdString();
        shot(QStringLiteral("connected"));

        // The desktop's proxy points at the core's mixed inbound, and carries traffic.
        EXPECT_EQ(proxyMode(), QStringLiteral("'manual'"));
        const QString host = gsetting(QStringLiteral("org.gnome.system.proxy.http"), QStringLiteral("host"));
        const int port = gsetting(QStringLiteral("org.gnome.system.proxy.http"), QStringLiteral("port")).toInt();
        EXPECT_EQ(host, QStringLiteral("'127.0.0.1'"));
        ASSERT_GT(port, 0);
        const QUrl url(qEnvironmentVariable("NIMBRA_E2E_DEMO_BASE") + QStringLiteral("/download?bytes=%1").arg(kDownloadBytes));
        const Download download =
            downloadThrough(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), quint16(port)), url);
        EXPECT_TRUE(download.finished);
        EXPECT_EQ(download.error, QNetworkReply::NoError) << download.errorText.toStdString();
        EXPECT_EQ(download.received, kDownloadBytes);
        EXPECT_EQ(download.firstBad, -1);
        printMeasured("20 MiB through the system proxy: " + std::to_string(download.seconds) + " s, " +
                      std::to_string(double(kDownloadBytes) / kMiB / download.seconds) + " MiB/s");
        printMeasured("resident memory idle on home: " + std::to_string(idleMiB) + " MiB");
        printMeasured("resident memory connected, after the download: " + std::to_string(residentMiB()) + " MiB");

        ASSERT_GT(tapConnectUntil(QStringLiteral("Disconnected")), 0);
        EXPECT_EQ(labelText("homeTimer"), QStringLiteral("00:00:00"));
        EXPECT_EQ(proxyMode(), QStringLiteral("'none'"));
        shot(QStringLiteral("disconnected"));

        ASSERT_GT(tapConnectUntil(QStringLiteral("Connected")), 0);
        EXPECT_EQ(proxyMode(), QStringLiteral("'manual'"));
        // Closing asks first; close requests while it asks do not stack questions.
        window->close();
        window->close();
        ASSERT_TRUE(within(10, [&] { return !openMessageBoxes().isEmpty(); })) << "no confirmation";
        window->close();
        settle();
        const QList<QMessageBox *> boxes = openMessageBoxes();
        ASSERT_EQ(boxes.size(), 1);
        EXPECT_EQ(boxes[0]->text(), QStringLiteral("The VPN is still on. Quitting turns it off and your traffic will no "
                                                   "longer be protected."));
        shot(QStringLiteral("close-confirmation"));
        QAbstractButton *quit = visibleButton(boxes[0], QStringLiteral("Turn off and quit"));
        ASSERT_NE(quit, nullptr);
        tap(quit);
        ASSERT_TRUE(within(15, [&] { return loopEnding; })) << "confirming did not end the client";
        EXPECT_FALSE(window->isVisible());
        EXPECT_EQ(proxyMode(), QStringLiteral("'none'")) << "the proxy must not point at a stopped core";
    });
}

// A second start with the same home: straight from the splash to home, the chosen server kept.
TEST_F(Journey, SecondStart) {
    run([&] {
        startClient();
        ASSERT_FALSE(HasFatalFailure());
        printMeasured("second start → window revealed: " + std::to_string(revealedMs) + " ms");
        // Every page that comes on top, fading in or not.
        QStringList pages;
        ASSERT_TRUE(within(30, [&] {
            const QString now = topPage() ? topPage()->objectName() : QString();
            if (!now.isEmpty() && (pages.isEmpty() || pages.last() != now)) pages << now;
            return page() == QLatin1String("homeView");
        })) << pages.join(',').toStdString();
        // The splash may already have handed over by the first look after the reveal; no
        // code entry or activation may come between.
        const QStringList straight{QStringLiteral("splash"), QStringLiteral("homeView")};
        EXPECT_TRUE(pages == straight || pages == QStringList{QStringLiteral("homeView")}) << pages.join(',').toStdString();
        ASSERT_TRUE(within(10, [&] { return labelText("serverName") == QLatin1String("Amsterdam"); }))
            << labelText("serverName").toStdString();
        EXPECT_FALSE(visibleNamed("homeOnboarding")) << "the tour was skipped on the first start";
        EXPECT_EQ(labelText("trafficValue"), QStringLiteral("9.2 / 10.0 GB"));
        EXPECT_EQ(proxyMode(), QStringLiteral("'none'"));
        shot(QStringLiteral("home"));
        closeDisconnected();
    });
}

// The service cannot be reached and nothing is saved. The splash fetches nothing without a
// saved subscription, so the user gets the code entry; the activation then ends in its
// error state, and "try again" leads back.
TEST_F(Journey, ServiceUnreachable) {
    run([&] {
        startClient();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(reachesPage(QStringLiteral("code_entry"))) << page().toStdString();
        EXPECT_TRUE(openMessageBoxes().isEmpty());
        typeCodeAndActivate(QStringLiteral("demo"));
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(within(20, [&] { return labelText("activationTitle") == QLatin1String("Activation failed"); }))
            << labelText("activationTitle").toStdString();
        EXPECT_EQ(labelText("percent"), QStringLiteral("100%"));
        EXPECT_TRUE(visibleNamed("activationWebsite"));
        shot(QStringLiteral("activation-unreachable"));
        auto *retry = visibleNamed<QAbstractButton>("activationRetry");
        ASSERT_NE(retry, nullptr);
        tap(retry);
        ASSERT_TRUE(reachesPage(QStringLiteral("code_entry"), 10)) << page().toStdString();
        shot(QStringLiteral("code-entry-again"));
        closeDisconnected();
    });
}

// An expired account ends in the activation's error state; "try again" leads back, and an
// account whose configuration the core refuses shows the start failure on home.
TEST_F(Journey, ExpiredThenRefusedConfiguration) {
    run([&] {
        startClient();
        ASSERT_FALSE(HasFatalFailure());
        typeCodeAndActivate(QStringLiteral("expired"));
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(within(20, [&] { return labelText("activationTitle") == QLatin1String("Activation failed"); }))
            << labelText("activationTitle").toStdString();
        EXPECT_TRUE(visibleNamed("activationWebsite"));
        EXPECT_TRUE(showsText(QStringLiteral("The code is not valid or the subscription is not active.")));
        shot(QStringLiteral("activation-error"));
        auto *retry = visibleNamed<QAbstractButton>("activationRetry");
        ASSERT_NE(retry, nullptr);
        tap(retry);

        activateUntilHome(QStringLiteral("demo-broken"));
        ASSERT_FALSE(HasFatalFailure());
        skipOnboarding();
        ASSERT_FALSE(HasFatalFailure());
        auto *button = visibleNamed<QAbstractButton>("connectButton");
        ASSERT_NE(button, nullptr);
        tap(button);
        ASSERT_TRUE(within(30, [&] { return toastShowing(QStringLiteral("The VPN could not be started. Please try again.")); }))
            << "status " << status().toStdString();
        ASSERT_TRUE(within(10, [&] { return status() == QLatin1String("Disconnected"); })) << status().toStdString();
        shot(QStringLiteral("start-failed"));
        EXPECT_EQ(proxyMode(), QStringLiteral("'none'"));
        // The message goes with a click, and the button answers again after the failure.
        QWidget *toast = toastShowing(QStringLiteral("could not be started"));
        ASSERT_NE(toast, nullptr);
        tap(toast);
        ASSERT_TRUE(within(10, [&] { return !showsText(QStringLiteral("could not be started")); }));
        tap(button);
        ASSERT_TRUE(within(30, [&] { return toastShowing(QStringLiteral("could not be started")) != nullptr; }))
            << "a second tap after a failed start did nothing; status " << status().toStdString();
        ASSERT_TRUE(within(10, [&] { return status() == QLatin1String("Disconnected"); }));
        closeDisconnected();
    });
}

// The service goes away while connected through a share-link server: the list stays, from
// the cache, and the refresh says it failed.
TEST_F(Journey, ServiceGoesAwayWhileConnected) {
    run([&] {
        startClient();
        ASSERT_FALSE(HasFatalFailure());
        activateUntilHome(QStringLiteral("demo"));
        ASSERT_FALSE(HasFatalFailure());
        skipOnboarding();
        ASSERT_FALSE(HasFatalFailure());
        const QStringList servers{QStringLiteral("Frankfurt"), QStringLiteral("Amsterdam"), QStringLiteral("Helsinki"),
                                  QStringLiteral("Stockholm")};
        ASSERT_TRUE(within(20, [&] { return serverTitles() == servers; })) << serverTitles().join(',').toStdString();
        // Three Shadowsocks servers answer; the VLESS one has nothing listening.
        testAllServers(3);
        ASSERT_FALSE(HasFatalFailure());
        // The VLESS row gets its answer when the whole test ends.
        ASSERT_TRUE(within(30, [&] { return !delayOf(3).isEmpty(); }));
        EXPECT_LE(delayMs(delayOf(3)), 0) << delayOf(3).toStdString();
        shot(QStringLiteral("servers-delays"));

        ASSERT_GT(tapConnectUntil(QStringLiteral("Connected")), 0);
        EXPECT_EQ(proxyMode(), QStringLiteral("'none'")) << "share links carry no mixed inbound for the proxy";

        const qint64 pid = qEnvironmentVariable("NIMBRA_E2E_DEMO_PID").toLongLong();
        ASSERT_GT(pid, 0);
        ::kill(pid_t(pid), SIGTERM);
        ASSERT_TRUE(within(20, [&] { return !QFileInfo::exists(QStringLiteral("/proc/%1/cmdline").arg(pid)) ||
                                            test::readFile(QStringLiteral("/proc/%1/stat").arg(pid)).contains(") Z "); }));
        auto *refresh = visibleNamed<QAbstractButton>("serversRefresh");
        ASSERT_NE(refresh, nullptr);
        tap(refresh);
        ASSERT_TRUE(within(30, [&] { return showsText(QStringLiteral("Could not refresh")); }));
        QAbstractButton *ok = nullptr;
        ASSERT_TRUE(within(10, [&] { return (ok = buttonOnScreen(QStringLiteral("OK"))) != nullptr; }));
        EXPECT_EQ(serverTitles(), servers) << "the list stays";
        EXPECT_EQ(status(), QStringLiteral("Connected"));
        shot(QStringLiteral("refresh-failed"));
        tap(ok);
        ASSERT_TRUE(within(10, [&] { return !showsText(QStringLiteral("Could not refresh")); }));

        ASSERT_GT(tapConnectUntil(QStringLiteral("Disconnected")), 0);
        shot(QStringLiteral("disconnected"));
        closeDisconnected();
    });
}

// Links "demo-json" and quits; the case then turns auto-connect on for the next start.
TEST_F(Journey, LinkAccount) {
    run([&] {
        startClient();
        ASSERT_FALSE(HasFatalFailure());
        activateUntilHome(QStringLiteral("demo-json"));
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(within(20, [&] { return labelText("serverName") == QLatin1String("Frankfurt"); }))
            << labelText("serverName").toStdString();
        closeDisconnected();
    });
}

// A start with auto-connect on: home connects by itself, through the system proxy.
TEST_F(Journey, AutoConnectAtStart) {
    run([&] {
        startClient();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(reachesPage(QStringLiteral("homeView"))) << page().toStdString();
        QElapsedTimer clock;
        clock.start();
        const bool connected = within(45, [&] { return status() == QLatin1String("Connected"); });
        // The client's own account of the start: the core is set up once, and nothing fails.
        const std::vector<LogRecord> history = ServiceRegistry::instance().get<Logger>()->history();
        const bool errors = std::any_of(history.begin(), history.end(),
                                        [](const LogRecord &record) { return record.level == LogLevel::error; });
        if (!connected || errors) std::cout << exportLogText(history).toStdString() << std::endl;
        ASSERT_TRUE(connected) << "no connection without a tap; status " << status().toStdString();
        EXPECT_FALSE(errors) << "errors logged during the start (history above)";
        printMeasured("home shown → auto-connected: " + std::to_string(clock.elapsed()) + " ms");
        shot(QStringLiteral("auto-connected"));
        EXPECT_EQ(proxyMode(), QStringLiteral("'manual'"));
        ASSERT_GT(tapConnectUntil(QStringLiteral("Disconnected")), 0);
        EXPECT_EQ(proxyMode(), QStringLiteral("'none'"));
        closeDisconnected();
    });
}

// The feedback screen from the keyboard: the form filled field by field with Enter, the
// message handed to the mail program (the case's stand-in for xdg-email), the toast.
TEST_F(Journey, Feedback) {
    run([&] {
        startClient();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(reachesPage(QStringLiteral("code_entry"))) << page().toStdString();
        auto *navigator = named<AppNavigator>("navigator");
        ASSERT_NE(navigator, nullptr);
        ASSERT_TRUE(navigator->pushNamed(QStringLiteral("/feedback")));
        ASSERT_TRUE(reachesPage(QStringLiteral("feedbackView"), 10)) << page().toStdString();
        EXPECT_EQ(labelText("feedbackTitle"), QStringLiteral("Feedback"));
        EXPECT_TRUE(within(5, [&] { return visibleNamed("feedbackTelegram") != nullptr; }))
            << "the built-in configuration lists Telegram";

        auto *name = named("feedbackName");
        ASSERT_NE(name, nullptr);
        tap(name->findChild<QLineEdit *>());
        QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("Ann"));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("ann@example.com"));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("The tunnel drops every few minutes"));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        ASSERT_EQ(QApplication::focusWidget(), named("feedbackSend")) << "Enter walked the form to the send button";
        shot(QStringLiteral("feedback-filled"));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        ASSERT_TRUE(within(20, [&] { return toastShowing(QStringLiteral("Your message is ready")) != nullptr; }))
            << "no toast; alerts open: " << openMessageBoxes().size();
        shot(QStringLiteral("feedback-sent"));
        auto *message = named("feedbackMessage");
        ASSERT_NE(message, nullptr);
        EXPECT_TRUE(message->findChild<QLineEdit *>()->text().isEmpty()) << "the fields are emptied";
        closeDisconnected();
    });
}

// ---- The cases CTest runs ----------------------------------------------------------------

TEST_F(E2eWindow, FirstStartConnectsThroughTheSystemProxyAndASecondStartOpensHome) {
    startDemo();
    ASSERT_FALSE(HasFatalFailure());
    // The tunnel mode has no screen of its own yet: the user's choice, as stored.
    seedPreferences(R"({"selectedTunnelModeKey":"systemProxy"})");
    runJourney(QStringLiteral("FirstStart"));
    EXPECT_EQ(proxyModeLeft(), QStringLiteral("'none'")) << "after the client quit";
    runJourney(QStringLiteral("SecondStart"));
    checkCollectedAnalytics(QStringLiteral("the first and second start"), {QStringLiteral("demo-json")});
}

TEST_F(E2eWindow, FirstStartWithoutTheServiceEndsInTheActivationError) {
    // A loopback port where nothing listens.
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    const quint16 port = probe.serverPort();
    probe.close();
    env.insert(QStringLiteral("NIMBRA_AUTH_BASE_URL"), QStringLiteral("http://127.0.0.1:%1/sub").arg(port));
    runJourney(QStringLiteral("ServiceUnreachable"));
}

TEST_F(E2eWindow, ExpiredCodeAndARefusedConfigurationShowTheirErrors) {
    startDemo();
    ASSERT_FALSE(HasFatalFailure());
    runJourney(QStringLiteral("ExpiredThenRefusedConfiguration"));
    checkCollectedAnalytics(QStringLiteral("the expired and refused accounts"),
                            {QStringLiteral("expired"), QStringLiteral("demo-broken")});
}

TEST_F(E2eWindow, TheServiceGoingAwayWhileConnectedKeepsTheList) {
    startDemo();
    ASSERT_FALSE(HasFatalFailure());
    runJourney(QStringLiteral("ServiceGoesAwayWhileConnected"));
}

TEST_F(E2eWindow, AutoConnectAtStartConnectsWithoutATap) {
    startDemo();
    ASSERT_FALSE(HasFatalFailure());
    seedPreferences(R"({"selectedTunnelModeKey":"systemProxy","homeOnboardingCompleted":true})");
    runJourney(QStringLiteral("LinkAccount"));
    ASSERT_FALSE(HasFailure());
    // The same store with auto-connect turned on, as the settings screen leaves it.
    const QString file = home.filePath(QStringLiteral("profile/preferences.json"));
    QByteArray stored = test::readFile(file).trimmed();
    ASSERT_TRUE(stored.startsWith('{') && stored.endsWith('}')) << stored.toStdString();
    ASSERT_FALSE(stored.contains("\"autoConnect\""));
    stored.insert(1, stored.size() > 2 ? QByteArray(R"("autoConnect":true,)") : QByteArray(R"("autoConnect":true)"));
    test::writeFile(file, stored);
    runJourney(QStringLiteral("AutoConnectAtStart"));
    EXPECT_EQ(proxyModeLeft(), QStringLiteral("'none'")) << "after the client quit";
    checkCollectedAnalytics(QStringLiteral("linking and the auto-connected start"), {QStringLiteral("demo-json")});
}

TEST_F(E2eWindow, FeedbackIsHandedToTheMailProgramWithTheLogsAttached) {
    // The mail program: a stand-in for xdg-email, first on the path, that writes down what
    // it was given (each argument followed by a NUL, as bodies hold line breaks).
    const QString bin = home.filePath(QStringLiteral("bin"));
    const QString recorded = home.filePath(QStringLiteral("mail-arguments"));
    test::writeFile(bin + QStringLiteral("/xdg-email"),
                    "#!/bin/sh\nfor argument in \"$@\"; do printf '%s\\0' \"$argument\"; done > \"$NIMBRA_E2E_MAIL\"\n");
    QFile::setPermissions(bin + QStringLiteral("/xdg-email"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    env.insert(QStringLiteral("PATH"), bin + QLatin1Char(':') + env.value(QStringLiteral("PATH")));
    env.insert(QStringLiteral("NIMBRA_E2E_MAIL"), recorded);
    runJourney(QStringLiteral("Feedback"));
    ASSERT_FALSE(HasFailure());

    ASSERT_TRUE(within(10, [&] { return QFileInfo::exists(recorded); })) << "the mail program was never started";
    const QStringList arguments = QString::fromUtf8(test::readFile(recorded)).split(QChar(0), Qt::SkipEmptyParts);
    const qsizetype subject = arguments.indexOf(QStringLiteral("--subject"));
    ASSERT_GE(subject, 0) << arguments.join(' ').toStdString();
    EXPECT_EQ(arguments.value(subject + 1), QStringLiteral("VPN Support Request - Ann"));
    const qsizetype body = arguments.indexOf(QStringLiteral("--body"));
    ASSERT_GE(body, 0);
    EXPECT_TRUE(arguments.value(body + 1).contains(QStringLiteral("Email: ann@example.com")))
        << arguments.value(body + 1).toStdString();
    EXPECT_TRUE(arguments.value(body + 1).contains(QStringLiteral("The tunnel drops every few minutes")));
    EXPECT_EQ(arguments.count(QStringLiteral("--attach")), 3) << arguments.join(' ').toStdString();
}

#ifdef NIMBRA_WINDOWS_CLIENT_DIR
// The Windows client under Wine, on a virtual X display: the same first start as above,
// by tst_win_client_journey.exe (tests/e2e/windows), the host of nimbra_vpn.exe with a
// user's hands, against this side's demo service. Its data folder is this case's home.
class E2eWindowsClient : public E2eWindow {
protected:
    // A private X display for Wine's windows; gone with the case.
    bool startDisplay() {
        display.setProgram(QStringLiteral("Xvfb"));
        display.setArguments({QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"), QStringLiteral("0"),
                              QStringLiteral("1280x900x24"), QStringLiteral("-nolisten"), QStringLiteral("tcp")});
        display.start();
        QByteArray number;
        within(20, [&] {
            number += display.readAllStandardOutput();
            return number.contains('\n') || display.state() == QProcess::NotRunning;
        });
        if (!number.contains('\n')) return false;
        env.insert(QStringLiteral("DISPLAY"), QLatin1Char(':') + QString::fromLatin1(number.trimmed()));
        return true;
    }
    void TearDown() override {
        if (display.state() != QProcess::NotRunning) {
            display.terminate();
            display.waitForFinished(5000);
        }
    }
    QProcess display;
};

TEST_F(E2eWindowsClient, FirstStartUnderWineConnectsThroughTheSystemProxy) {
    ASSERT_TRUE(startDisplay()) << "Xvfb did not start";
    startDemo();
    ASSERT_FALSE(HasFatalFailure());
    seedPreferences(R"({"selectedTunnelModeKey":"systemProxy"})");
    // Wine reaches this machine's files through its Z: drive.
    env.insert(QStringLiteral("NIMBRA_E2E_HOME"), QStringLiteral("Z:") + home.filePath(QStringLiteral("profile")));
    const QString shots = QStringLiteral(NIMBRA_E2E_SCREENSHOTS "/WindowsFirstStart");
    QDir(shots).removeRecursively();
    env.insert(QStringLiteral("NIMBRA_E2E_SHOTS"), QStringLiteral("Z:") + shots);
    env.insert(QStringLiteral("NIMBRA_WINE_GRAPHICS"), QStringLiteral("x11"));
    env.insert(QStringLiteral("LANG"), QStringLiteral("en_US.UTF-8"));

    QProcess child;
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QStringLiteral(NIMBRA_WINE_TEST_SCRIPT),
                {QStringLiteral(NIMBRA_WINDOWS_CLIENT_DIR "/tst_win_client_journey.exe")});
    QString output;
    const bool ended = within(400, [&] {
        output += QString::fromUtf8(child.readAll());
        return child.state() == QProcess::NotRunning;
    });
    if (!ended) {
        child.kill();
        within(10, [&] { return child.state() == QProcess::NotRunning; });
    }
    output += QString::fromUtf8(child.readAll());
    for (const QString &line : output.split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String("[ measured ]")) || line.startsWith(QLatin1String("[ screenshot ]")))
            std::cout << line.toStdString() << std::endl;
    }
    EXPECT_TRUE(ended && child.exitCode() == 0 && output.contains(QLatin1String("[  PASSED  ] 2 tests")))
        << "the Windows journey " << (ended ? "failed" : "did not end within 400 s") << ":\n"
        << output.toStdString();
    checkCollectedAnalytics(QStringLiteral("the Windows first start"), {QStringLiteral("demo-json")});
}
#endif

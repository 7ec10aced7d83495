// The Windows client's first journey under Wine: this program is the host of nimbra_vpn.exe
// (the same entry steps, Win32 window, Qt embedding and platform handler) with a user's
// hands. It loads the real data\app.dll and ostrel_core.dll beside it, against the demo
// service that the Linux side started (tests/e2e, E2eWindowsClient), finds the application's
// widgets by name, and saves a picture of the window at each step.
//
// Environment: NIMBRA_E2E_HOME (the data folder to use), NIMBRA_E2E_SHOTS (where the
// pictures go), NIMBRA_E2E_DEMO_BASE (the demo service), and the demo's NIMBRA_* settings.
#include "engine_embedding.h"
#include "host_entry.h"
#include "main_window.h"
#include "windows_platform_services.h"

#include "common/native_log.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <psapi.h>
#include <wininet.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QMouseEvent>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QPainter>
#include <QPixmap>
#include <QSet>
#include <QStackedWidget>
#include <QTimer>

#include <iostream>
#include <memory>

using namespace nimbra::host;
using namespace nimbra::host::win;

namespace {

// Runs the Windows client through its first start as tests. FirstStart builds the host window in
// this process, queues every user step on a zero-delay timer and then enters the embedding's
// message loop, so the steps run inside that loop and wait by pumping events through within()
// instead of blocking. Helpers find widgets by object name under the top-level "engineView", send
// synthetic mouse and key events, and save numbered pictures that must hold at least 16 sampled
// colours. Once connected, the test reads the WinINet proxy back and pulls a patterned download
// through it, checking every byte. A second test starts nimbra_vpn.exe as its own process, waits
// for its titled window, captures it with GDI and closes it with WM_CLOSE.
constexpr qint64 kMiB = 1024 * 1024;
constexpr qint64 kDownloadBytes = 20 * kMiB;
// Model role whose text holds a server row's delay, parsed by delayMs() after "Test all".
constexpr int kDelayRole = Qt::UserRole + 2;

void printMeasured(const std::string &line) { std::cout << "[ measured ] " << line << std::endl; }

// Polls done() while handling events for up to 50 ms per pass, so the UI keeps working during the
// wait. On expiry done() is asked once more, so a condition met during the last pass still counts.
// For example, within(5, ...) gives a 5000 ms deadline.
bool within(double seconds, const std::function<bool()> &done) {
    const QDeadlineTimer deadline(qint64(seconds * 1000));
    while (!done()) {
        if (deadline.hasExpired()) return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
}

// Working set in whole MiB, truncated: 157,286,400 bytes gives 150. Returns -1 if the query fails.
qint64 residentMiB() {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return -1;
    return static_cast<qint64>(counters.WorkingSetSize / kMiB);
}

// The default connection's proxy as WinINet reads it back: flags and server.
struct SystemProxy {
    DWORD flags = 0;
    QString server;
};
// A null connection name asks for the default connection. If the query fails, flags stay 0 and the
// server stays empty, so callers see no proxy.
SystemProxy systemProxy() {
    INTERNET_PER_CONN_OPTIONW options[2]{};
    options[0].dwOption = INTERNET_PER_CONN_FLAGS;
    options[1].dwOption = INTERNET_PER_CONN_PROXY_SERVER;
    INTERNET_PER_CONN_OPTION_LISTW list{};
    list.dwSize = sizeof list;
    list.pszConnection = nullptr;
    list.dwOptionCount = 2;
    list.pOptions = options;
    DWORD size = sizeof list;
    SystemProxy proxy;
    if (!InternetQueryOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, &size)) return proxy;
    proxy.flags = options[0].Value.dwValue;
    if (options[1].Value.pszValue) {
        proxy.server = QString::fromWCharArray(options[1].Value.pszValue);
        // WinINet allocated the server string for the caller, so it is released here once copied.
        GlobalFree(options[1].Value.pszValue);
    }
    return proxy;
}

// firstBad stays -1 while every byte matches. received keeps counting after a mismatch, so the
// length can be checked on its own.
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
    // The reply's unique_ptr is declared after the manager, so the reply is destroyed first.
    QNetworkAccessManager manager;
    manager.setProxy(proxy);
    QElapsedTimer clock;
    clock.start();
    std::unique_ptr<QNetworkReply> reply(manager.get(QNetworkRequest(url)));
    Download result;
    const auto take = [&] {
        const QByteArray piece = reply->readAll();
        for (qsizetype i = 0; i < piece.size() && result.firstBad < 0; ++i) {
            // The byte at absolute offset n must equal n % 251: offset 251 expects 0 and offset
            // 300 expects 49. Only the first mismatch is recorded.
            if (static_cast<unsigned char>(piece[i]) != (result.received + i) % 251) result.firstBad = result.received + i;
        }
        result.received += piece.size();
    };
    QObject::connect(reply.get(), &QNetworkReply::readyRead, reply.get(), take);
    result.finished = within(90, [&] { return reply->isFinished(); });
    // Reads once more after the wait, for data that arrived without a readyRead being handled.
    take();
    // Floored at 1 ms so the rate computed from it never divides by zero.
    result.seconds = std::max(1e-3, double(clock.elapsed()) / 1000.0);
    result.error = reply->error();
    result.errorText = reply->errorString();
    return result;
}

class WinJourney : public ::testing::Test {
protected:
    // Without a data folder the test is skipped, so a plain run of the binary does not fail.
    void SetUp() override {
        home = qEnvironmentVariable("NIMBRA_E2E_HOME");
        shotsDir = qEnvironmentVariable("NIMBRA_E2E_SHOTS");
        if (home.isEmpty()) GTEST_SKIP() << "started by the E2eWindowsClient case, which prepares the service";
        QDir().mkpath(shotsDir);
        std::cout << "[ screenshot ] WindowsFirstStart: " << shotsDir.toStdString() << std::endl;
    }

    // ---- The host, as nimbra_vpn.exe starts it

    void startClient() {
        // Started before the embedding is created, so the "window revealed" figure covers the
        // whole host start.
        sinceStart.start();
        embedding = createEngineEmbedding();
        // The process's own arguments are replaced, so only the data folder is passed to the
        // engine.
        EngineProject project = engineProjectForProcess();
        project.arguments = {"--data-dir", home.toStdString()};
        window = std::make_unique<MainWindow>(*embedding, project, std::make_shared<WindowsPlatformServices>());
        // An assertion in a void helper only leaves the helper, which is why the test checks
        // HasFatalFailure() right after calling it.
        ASSERT_TRUE(window->Create(kWindowTitle, {kWindowX, kWindowY}, {kWindowWidth, kWindowHeight}));
        window->SetQuitOnClose(true);
    }

    HWND host() const { return window ? window->GetHandle() : nullptr; }
    // Every widget search starts from this top-level widget, so searches give null until the
    // engine's view exists.
    QWidget *view() const {
        for (QWidget *top : QApplication::topLevelWidgets()) {
            if (top->objectName() == QLatin1String("engineView")) return top;
        }
        return nullptr;
    }

    // ---- Finding and using widgets

    template <class T = QWidget>
    T *named(const char *name) const {
        // findChild searches all descendants, not just direct children.
        QWidget *root = view();
        return root ? root->findChild<T *>(QLatin1String(name)) : nullptr;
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
    QString page() const {
        auto *navigator = named("navigator");
        auto *stack = navigator ? navigator->findChild<QStackedWidget *>() : nullptr;
        QWidget *current = stack ? stack->currentWidget() : nullptr;
        if (!current) return {};
        // A page still carrying a graphics effect gets a "(fading in) " prefix, so reachesPage()
        // only matches once the effect is gone.
        return current->graphicsEffect() ? QStringLiteral("(fading in) ") + current->objectName() : current->objectName();
    }
    bool reachesPage(const QString &name, double seconds = 40) {
        return within(seconds, [&] { return page() == name; });
    }
    // Returns the first visible button whose text matches exactly, or null for a null root.
    static QAbstractButton *visibleButton(QWidget *root, const QString &text) {
        if (!root) return nullptr;
        const auto buttons = root->findChildren<QAbstractButton *>();
        for (QAbstractButton *button : buttons) {
            if (button->isVisible() && button->text() == text) return button;
        }
        return nullptr;
    }
    // Message boxes are top-level windows outside "engineView", so named() cannot find them and
    // they are collected here.
    QList<QMessageBox *> openMessageBoxes() const {
        QList<QMessageBox *> boxes;
        for (QWidget *top : QApplication::topLevelWidgets()) {
            if (auto *box = qobject_cast<QMessageBox *>(top); box && box->isVisible()) boxes.append(box);
        }
        return boxes;
    }
    // Press and release go straight to the widget with sendEvent and are handled synchronously,
    // without the OS input queue. The point is in the widget's own coordinates.
    static void press(QWidget *widget, const QPoint &at) {
        const QPointF local(at);
        const QPointF global(widget->mapToGlobal(at));
        QMouseEvent down(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QMouseEvent up(QEvent::MouseButtonRelease, local, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(widget, &down);
        QApplication::sendEvent(widget, &up);
    }
    static void tap(QWidget *widget) { press(widget, widget->rect().center()); }
    static void type(QWidget *widget, const QString &text) {
        widget->setFocus();
        for (const QChar c : text) {
            // The key code is 0, so each character reaches the widget only as event text.
            QKeyEvent down(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
            QKeyEvent up(QEvent::KeyRelease, 0, Qt::NoModifier, QString(c));
            QApplication::sendEvent(widget, &down);
            QApplication::sendEvent(widget, &up);
        }
    }

    // Samples every 7th pixel on both axes and stops at 16 colours, so the result is at most 16. A
    // 700×500 image has up to 100×72 sample points.
    static int distinctColours(const QImage &image) {
        QSet<QRgb> colours;
        for (int y = 0; y < image.height() && colours.size() < 16; y += 7) {
            for (int x = 0; x < image.width() && colours.size() < 16; x += 7) colours.insert(image.pixel(x, y));
        }
        return static_cast<int>(colours.size());
    }

    // The window as the user sees it, with an open alert drawn over its middle; a picture
    // of a few colours means nothing was drawn.
    void shot(const QString &step) {
        QWidget *root = view();
        ASSERT_NE(root, nullptr);
        // The grab holds only the view, so each open alert is drawn centred over it to match what
        // a user sees.
        QImage image = root->grab().toImage();
        QPainter painter(&image);
        for (QMessageBox *box : openMessageBoxes()) {
            const QPixmap alert = box->grab();
            painter.drawPixmap((image.width() - alert.width()) / 2, (image.height() - alert.height()) / 2, alert);
        }
        painter.end();
        EXPECT_GE(distinctColours(image), 16) << step.toStdString() << ": the picture is blank";
        // Gives, for example, "<shots>/03-home.png" for the third picture. The counter grows even
        // if saving fails.
        const QString file = QStringLiteral("%1/%2-%3.png").arg(shotsDir).arg(++shots, 2, 10, QLatin1Char('0')).arg(step);
        EXPECT_TRUE(image.save(file)) << file.toStdString();
    }

    QListView *serverList() const { return visibleNamed<QListView>("serversAllList"); }
    int serverCount() const { return serverList() ? serverList()->model()->rowCount() : 0; }
    // Takes the first space-separated token as an integer: "123 ms" gives 123. Text with no
    // leading number gives 0, which the test treats as not yet measured.
    static int delayMs(const QString &delay) { return delay.trimmed().section(QLatin1Char(' '), 0, 0).toInt(); }

    QString status() const { return labelText("homeStatus"); }
    // Returns the milliseconds from the tap until the status label reads wanted, or -1. It uses
    // EXPECT so the caller can assert on the result.
    qint64 tapConnectUntil(const QString &wanted) {
        auto *button = visibleNamed<QAbstractButton>("connectButton");
        EXPECT_NE(button, nullptr);
        if (!button) return -1;
        QElapsedTimer clock;
        clock.start();
        tap(button);
        const bool reached = within(60, [&] { return status() == wanted; });
        EXPECT_TRUE(reached) << "status " << status().toStdString() << ", wanted " << wanted.toStdString();
        return reached ? clock.elapsed() : -1;
    }

    QString home;
    QString shotsDir;
    int shots = 0;
    std::unique_ptr<EngineEmbedding> embedding;
    std::unique_ptr<MainWindow> window;
    QElapsedTimer sinceStart;
};

TEST_F(WinJourney, FirstStart) {
    startClient();
    ASSERT_FALSE(HasFatalFailure());
    bool stepsEnded = false;
    // A zero-delay single shot runs the steps only once runMessageLoop() below is processing
    // events.
    QTimer::singleShot(0, qApp, [&] {
        // The steps run in an inner lambda, so a failed assertion leaves only that lambda. The
        // outer code still marks the end and stops the loop.
        [&] {
            ASSERT_TRUE(within(90, [&] { return IsWindowVisible(host()) != FALSE; })) << "the window was never shown";
            printMeasured("start → window revealed: " + std::to_string(sinceStart.elapsed()) + " ms");
            ASSERT_TRUE(reachesPage(QStringLiteral("code_entry"))) << page().toStdString();
            shot(QStringLiteral("code-entry"));

            auto *field = named("codeField");
            auto *edit = field ? field->findChild<QLineEdit *>() : nullptr;
            auto *activate = named<QAbstractButton>("activateButton");
            ASSERT_TRUE(edit && activate);
            // Typing must enable the activate button within 5 s; the field's text is printed if it
            // does not.
            type(edit, QStringLiteral("demo-json"));
            ASSERT_TRUE(within(5, [&] { return activate->isEnabled(); })) << edit->text().toStdString();
            shot(QStringLiteral("code-typed"));
            tap(activate);
            ASSERT_TRUE(within(30, [&] { return labelText("activationTitle") == QLatin1String("Subscription activated"); }))
                << labelText("activationTitle").toStdString();
            shot(QStringLiteral("activation-success"));
            ASSERT_TRUE(reachesPage(QStringLiteral("homeView"), 30)) << page().toStdString();

            // The first visit opens the tour; the user skips it.
            ASSERT_TRUE(within(15, [&] { return visibleNamed("homeOnboarding") != nullptr; }));
            shot(QStringLiteral("home-onboarding"));
            QAbstractButton *skip = visibleButton(named("homeOnboarding"), QStringLiteral("Skip"));
            ASSERT_NE(skip, nullptr);
            tap(skip);
            ASSERT_TRUE(within(10, [&] { return !visibleNamed("homeOnboarding"); }));

            // The list must show three servers before "Test all" is pressed.
            ASSERT_TRUE(within(30, [&] { return serverCount() == 3; })) << serverCount();
            shot(QStringLiteral("home"));
            auto *testAll = visibleNamed<QAbstractButton>("serversTestAll");
            ASSERT_NE(testAll, nullptr);
            tap(testAll);
            // Passes only when all three rows carry a delay that parses as a positive number.
            ASSERT_TRUE(within(60, [&] {
                for (int row = 0; row < 3; ++row) {
                    if (delayMs(serverList()->model()->index(row, 0).data(kDelayRole).toString()) <= 0) return false;
                }
                return true;
            }));
            shot(QStringLiteral("servers-delays"));

            // The second server, by its name.
            QListView *list = serverList();
            const QRect row = list->visualRect(list->model()->index(1, 0));
            // Clicks the second row on its centre line, 110 px in from the row's left edge.
            press(list->viewport(), QPoint(row.left() + 110, row.center().y()));
            ASSERT_TRUE(within(10, [&] { return labelText("serverName") == QLatin1String("Amsterdam"); }))
                << labelText("serverName").toStdString();
            shot(QStringLiteral("server-chosen"));
            // Measured before connecting, to compare with the figure after the download.
            const qint64 idleMiB = residentMiB();

            const qint64 connectMs = tapConnectUntil(QStringLiteral("Connected"));
            ASSERT_GT(connectMs, 0);
            printMeasured("connect tap → \"Connected\": " + std::to_string(connectMs) + " ms");
            shot(QStringLiteral("connected"));

            // The default connection's proxy points at the core's mixed inbound.
            const SystemProxy proxy = systemProxy();
            EXPECT_TRUE(proxy.flags & PROXY_TYPE_PROXY) << proxy.flags;
            ASSERT_TRUE(proxy.server.startsWith(QLatin1String("127.0.0.1:"))) << proxy.server.toStdString();
            const quint16 port = static_cast<quint16>(proxy.server.section(QLatin1Char(':'), 1).toUInt());
            const QUrl url(qEnvironmentVariable("NIMBRA_E2E_DEMO_BASE") +
                           QStringLiteral("/download?bytes=%1").arg(kDownloadBytes));
            // The proxy is set explicitly to the address read back from WinINet, so the download
            // goes through the core's inbound.
            const Download download =
                downloadThrough(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), port), url);
            EXPECT_TRUE(download.finished);
            EXPECT_EQ(download.error, QNetworkReply::NoError) << download.errorText.toStdString();
            EXPECT_EQ(download.received, kDownloadBytes);
            EXPECT_EQ(download.firstBad, -1);
            // The rate is 20 MiB divided by the seconds taken: 4 s gives 5 MiB/s.
            printMeasured("20 MiB through the system proxy: " + std::to_string(download.seconds) + " s, " +
                          std::to_string(double(kDownloadBytes) / kMiB / download.seconds) + " MiB/s");
            printMeasured("resident memory idle on home: " + std::to_string(idleMiB) + " MiB");
            printMeasured("resident memory connected, after the download: " + std::to_string(residentMiB()) + " MiB");

            ASSERT_GT(tapConnectUntil(QStringLiteral("Disconnected")), 0);
            // Disconnecting must switch the proxy flag off again.
            EXPECT_FALSE(systemProxy().flags & PROXY_TYPE_PROXY) << "the proxy is cleared";
            shot(QStringLiteral("disconnected"));

            // Connected again, closing asks first.
            ASSERT_GT(tapConnectUntil(QStringLiteral("Connected")), 0);
            // Posted rather than sent, so the close is handled by the running loop and this lambda
            // goes on to wait for the confirmation.
            PostMessageW(host(), WM_CLOSE, 0, 0);
            ASSERT_TRUE(within(15, [&] { return !openMessageBoxes().isEmpty(); })) << "no confirmation";
            shot(QStringLiteral("close-confirmation"));
            const QList<QMessageBox *> boxes = openMessageBoxes();
            // The list cannot be empty here, because the wait above required at least one open
            // box.
            QAbstractButton *quit = visibleButton(boxes.first(), QStringLiteral("Turn off and quit"));
            ASSERT_NE(quit, nullptr);
            tap(quit);
        }();
        stepsEnded = true;
        // Exit code 2 ends the message loop; the checks after the loop are skipped once a failure
        // is recorded.
        if (HasFailure()) {
            // Leave without the application's close: the run has failed already.
            QApplication::exit(2);
        }
    });
    // Blocks until the application quits, either through the confirmed close or the exit above.
    const int code = embedding->runMessageLoop();
    EXPECT_TRUE(stepsEnded);
    if (!HasFailure()) {
        EXPECT_EQ(code, 0);
        // A confirmed close must destroy the host window and clear the system proxy, and the loop
        // must return 0.
        EXPECT_FALSE(IsWindow(host())) << "the window is gone after the confirmed close";
        EXPECT_FALSE(systemProxy().flags & PROXY_TYPE_PROXY) << "the proxy must not point at a stopped core";
    }
    // The window is released before the test returns, while the embedding it was built with still
    // exists.
    window.reset();
}

// The program itself, started as a user starts it, with the data folder the journey left
// (linked, a server chosen): its window is revealed by the application, shows home, and a
// close request while disconnected ends it with exit code 0.
TEST_F(WinJourney, NimbraVpnExeRevealsItsWindowAndClosesCleanly) {
    const std::wstring exe = (QCoreApplication::applicationDirPath() + QStringLiteral("/nimbra_vpn.exe")).toStdWString();
    // The path and data folder are quoted so spaces survive. CreateProcessW may write to the
    // command-line buffer, so it is passed as a mutable string.
    std::wstring commandLine = L"\"" + exe + L"\" --data-dir \"" + home.toStdWString() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                               &process))
        << GetLastError();
    // Carries the process id into the enumeration callback through LPARAM and brings back the
    // matching window.
    struct Search {
        DWORD pid;
        HWND found;
    } search{process.dwProcessId, nullptr};
    // Looks for a visible top-level window of that process whose title equals the host's title,
    // read up to 63 characters. Returning FALSE stops the enumeration at the first match.
    const auto findVisible = [&] {
        search.found = nullptr;
        EnumWindows(
            [](HWND window, LPARAM data) -> BOOL {
                auto *s = reinterpret_cast<Search *>(data);
                DWORD owner = 0;
                GetWindowThreadProcessId(window, &owner);
                wchar_t title[64] = {};
                GetWindowTextW(window, title, 64);
                if (owner == s->pid && IsWindowVisible(window) && std::wstring(title) == kWindowTitle) {
                    s->found = window;
                    return FALSE;
                }
                return TRUE;
            },
            reinterpret_cast<LPARAM>(&search));
        return search.found != nullptr;
    };
    const bool revealed = within(90, findVisible);
    EXPECT_TRUE(revealed) << "nimbra_vpn.exe never showed its window";
    if (revealed) {
        printMeasured("nimbra_vpn.exe start → window revealed: " + std::to_string(clock.elapsed()) + " ms");
        // The window as the display has it, once the application has drawn into it.
        QImage image;
        // Copies the client area from the window's device context into a bitmap, so the picture is
        // what the display holds. The copy is retried until it shows at least 16 colours.
        const auto capture = [&] {
            RECT client{};
            GetClientRect(search.found, &client);
            HDC screen = GetDC(search.found);
            HDC memory = CreateCompatibleDC(screen);
            HBITMAP bitmap = CreateCompatibleBitmap(screen, client.right, client.bottom);
            HGDIOBJ old = SelectObject(memory, bitmap);
            BitBlt(memory, 0, 0, client.right, client.bottom, screen, 0, 0, SRCCOPY);
            SelectObject(memory, old);
            image = QImage::fromHBITMAP(bitmap);
            DeleteObject(bitmap);
            DeleteDC(memory);
            ReleaseDC(search.found, screen);
            return distinctColours(image) >= 16;
        };
        EXPECT_TRUE(within(30, capture)) << "nimbra_vpn.exe's window stays blank on the display";
        // A fresh fixture starts shots at 0, so this picture is named
        // "21-nimbra_vpn.exe-home.png".
        EXPECT_TRUE(image.save(shotsDir + QStringLiteral("/%1-nimbra_vpn.exe-home.png").arg(++shots + 20)));
        PostMessageW(search.found, WM_CLOSE, 0, 0);
    }
    // If the window never appeared there is nothing to wait for, so the process is checked at once
    // and terminated with code 9. That fails the exit-code check.
    const DWORD waited = WaitForSingleObject(process.hProcess, revealed ? 30000 : 0);
    if (waited != WAIT_OBJECT_0) TerminateProcess(process.hProcess, 9);
    // Starts at 99 so that 0 is seen only when the process itself reported it.
    DWORD exitCode = 99;
    GetExitCodeProcess(process.hProcess, &exitCode);
    EXPECT_EQ(waited, WAIT_OBJECT_0) << "closing did not end nimbra_vpn.exe";
    EXPECT_EQ(exitCode, 0u);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
}

}  // namespace

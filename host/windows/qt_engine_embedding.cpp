// The engine's Windows embedding over Qt: one QApplication for the process, and a view
// whose native window is created inside the host's top-level window, so the host's
// window procedure, title bar and DPI handling stay the host's own.
#include "engine_embedding.h"
#include "utf8.h"

#include "common/native_log.h"
#include "engine/engine.h"

#include <QApplication>
#include <QString>
#include <QWidget>
#include <QWindow>

#include <memory>
#include <string>
#include <vector>

namespace nimbra::host::win {

namespace {

// The application library's messages arrive on Qt's messenger; the host's handlers take
// bytes, as on every engine.
class QtMessenger final : public EngineMessenger {
public:
    explicit QtMessenger(BinaryMessenger *messenger) : messenger_(messenger) {}

    void setMessageHandler(const std::string &channel, MessageHandler handler) override {
        if (!handler) {
            messenger_->setMessageHandler(channel, {});
            return;
        }
        messenger_->setMessageHandler(channel, [handler = std::move(handler)](EncodableBytes message, Reply reply) {
            handler(message.data(), message.size(), [reply](const std::vector<std::uint8_t> &bytes) { reply(bytes); });
        });
    }

private:
    BinaryMessenger *messenger_;
};

class QtViewController final : public EngineViewController {
public:
    QtViewController(int width, int height, const EngineProject &project, HWND parent) {
        host::EngineProject qtProject;
        qtProject.dataDir = QString::fromStdWString(project.dataFolder);
        for (const std::string &argument : project.arguments) qtProject.arguments << QString::fromStdString(argument);
        controller_ = std::make_unique<ViewController>(width, height, std::move(qtProject));
        QWidget *view = controller_->view();
        view->setAttribute(Qt::WA_NativeWindow);
        view->setWindowFlags(Qt::FramelessWindowHint);
        view->winId();
        // The host's window as a foreign Qt window: the view becomes a true child of it,
        // so Qt keeps child coordinates and follows the host's resizing.
        if (parent) {
            host_ = QWindow::fromWinId(reinterpret_cast<WId>(parent));
            view->windowHandle()->setParent(host_);
        }
        const qreal scale = view->devicePixelRatioF() > 0 ? view->devicePixelRatioF() : 1.0;
        view->resize(qRound(width / scale), qRound(height / scale));
        view->show();
        viewWindow_ = reinterpret_cast<HWND>(view->winId());

        Engine *engine = controller_->engine();
        HWND child = viewWindow_;
        engine->topLevelWindow = [child] { return reinterpret_cast<std::uintptr_t>(GetAncestor(child, GA_ROOT)); };
        engine->onEntryFailed = [](int code) {
            NativeLog::process().appendLine("runner: the application refused to start, code " + std::to_string(code));
            QCoreApplication::exit(1);
        };
        QString error;
        started_ = engine->run(&error);
        if (!started_) NativeLog::process().appendLine("engine: " + error.toStdString());
        messenger_ = std::make_unique<QtMessenger>(engine->messenger());
    }

    ~QtViewController() override {
        // The view goes before the foreign window that holds it.
        controller_.reset();
        delete host_;
    }

    bool hasEngine() const override { return started_; }
    HWND viewWindow() const override { return viewWindow_; }

    EngineMessenger &registrarForPlugin(std::string_view name) override {
        controller_->engine()->registrarForPlugin(QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())));
        return *messenger_;
    }

    void setNextFrameCallback(std::function<void()> callback) override {
        controller_->engine()->setNextFrameCallback(std::move(callback));
    }
    void reloadSystemFonts() override { controller_->engine()->reloadSystemFonts(); }
    void forceRedraw() override { controller_->engine()->forceRedraw(); }

    // Qt runs its own window procedure on the view's window; the host's top-level
    // messages are the host's.
    std::optional<LRESULT> handleTopLevelWindowProc(HWND, UINT, WPARAM, LPARAM) override { return std::nullopt; }

private:
    std::unique_ptr<ViewController> controller_;
    std::unique_ptr<QtMessenger> messenger_;
    QWindow *host_ = nullptr;
    HWND viewWindow_ = nullptr;
    bool started_ = false;
};

class QtEngineEmbedding final : public EngineEmbedding {
public:
    QtEngineEmbedding() : application_(argc_, argv_) {
        QApplication::setApplicationName(QStringLiteral("Nimbra VPN"));
        QApplication::setOrganizationName(QStringLiteral("Nimbra"));
        // The application closes the window for good once it has handled the close
        // request; the host's window going away ends the loop.
        QApplication::setQuitOnLastWindowClosed(false);
    }

    std::unique_ptr<EngineViewController> createViewController(int width, int height, const EngineProject &project,
                                                               HWND parent) override {
        return std::make_unique<QtViewController>(width, height, project, parent);
    }

    // Qt's loop is the thread's Win32 loop; it ends on the WM_QUIT that the host's
    // window posts when it is destroyed, or when the application exits.
    int runMessageLoop() override { return QApplication::exec(); }

private:
    // Qt wants its arguments to outlive the application object; the host hands the real
    // ones to the application through the project.
    inline static int argc_ = 1;
    inline static char programName_[] = "nimbra_vpn";
    inline static char *argv_[] = {programName_, nullptr};
    QApplication application_;
};

}  // namespace

std::unique_ptr<EngineEmbedding> createEngineEmbedding() { return std::make_unique<QtEngineEmbedding>(); }

}  // namespace nimbra::host::win

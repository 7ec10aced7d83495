/*
 * Loads the application library from the project folder, fills one NimbraEngineAbi whose function
 * pointers lead back into this Engine through an opaque handle, and calls the library's entry on a
 * later turn of the event loop. Messages cross the C boundary as byte copies, and C reply
 * functions are wrapped as Reply functors on the BinaryMessenger. Frames are asked for through
 * scheduleFrame. renderFrame paints the view offscreen, counts the frame and runs the queued
 * one-time callbacks. ViewController creates the widget and its engine together.
 */
#include "engine.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QPointer>
#include <QTimer>

namespace nimbra::host {

namespace {

// The handle is the pointer run stores in abi_.engine; the C side passes it back unchanged.
Engine *fromHandle(void *engine) { return static_cast<Engine *>(engine); }

void abiSendMessage(void *engine, const char *channel, const uint8_t *data, size_t size, NimbraReplyFn reply,
                    void *replyContext) {
    // The message gets its own buffer built from the byte range, so the caller's buffer may go
    // away after the call; a null channel is sent under the empty name.
    EncodableBytes message(data, data + size);
    Reply onReply;
    // Without a reply function onReply stays empty; with one, the reply bytes go back to the
    // caller together with its context.
    if (reply) {
        onReply = [reply, replyContext](EncodableBytes bytes) { reply(replyContext, bytes.data(), bytes.size()); };
    }
    fromHandle(engine)->messenger()->send(channel ? channel : "", std::move(message), std::move(onReply));
}

void abiSetMessageHandler(void *engine, const char *channel, NimbraMessageHandlerFn handler, void *handlerContext) {
    if (!channel) return;
    if (!handler) {
        // An empty handler removes whatever handler the channel had.
        fromHandle(engine)->messenger()->setMessageHandler(channel, {});
        return;
    }
    fromHandle(engine)->messenger()->setMessageHandler(
        channel, [handler, handlerContext](EncodableBytes message, Reply reply) {
            // The application answers through a C callback: carry the reply in a heap
            // object that the callback takes back exactly once.
            auto *pending = new Reply(std::move(reply));
            handler(
                handlerContext, message.data(), message.size(),
                [](void *context, const uint8_t *data, size_t size) {
                    // Ownership of the heap Reply comes back here, and the Reply is destroyed once
                    // it has answered.
                    std::unique_ptr<Reply> owned(static_cast<Reply *>(context));
                    (*owned)(EncodableBytes(data, data + size));
                },
                pending);
        });
}

void abiScheduleFrame(void *engine) { fromHandle(engine)->scheduleFrame(); }

void abiAddNextFrameCallback(void *engine, NimbraCallbackFn callback, void *context) {
    if (!callback) return;
    // Each call queues one more callback; all of them run after the same next frame.
    fromHandle(engine)->setNextFrameCallback([callback, context] { callback(context); });
}

}  // namespace

// applicationDirPath is absolute, so dataDir is too; mid(1) drops the program name at index 0.
EngineProject EngineProject::forExecutable() {
    EngineProject project;
    project.dataDir = QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(QStringLiteral("data"));
    project.arguments = QCoreApplication::arguments().mid(1);
    return project;
}

QString EngineProject::appLibraryPath() const {
#if defined(Q_OS_WIN)
    const QString file = QStringLiteral("app.dll");
#elif defined(Q_OS_MACOS)
    const QString file = QStringLiteral("libapp.dylib");
#else
    const QString file = QStringLiteral("libapp.so");
#endif
    // A relative folder would be taken from the working directory: none at all then.
    if (!QDir::isAbsolutePath(dataDir)) return {};
    return QDir(dataDir).filePath(file);
}

BinaryMessenger *PluginRegistrar::messenger() const { return engine_->messenger(); }
QWidget *PluginRegistrar::view() const { return engine_->view(); }

Engine::Engine(EngineProject project, QWidget *view) : project_(std::move(project)), view_(view) {}

Engine::~Engine() = default;

bool Engine::run(QString *error) {
    const QString path = project_.appLibraryPath();
    // Only an existing absolute file: QLibrary would otherwise try other names and the
    // system's search path.
    if (path.isEmpty() || !QFileInfo(path).isAbsolute() || !QFileInfo::exists(path)) {
        // When the path is empty, the message names the data folder that made it empty.
        if (error) *error = QStringLiteral("no application library at ") + (path.isEmpty() ? project_.dataDir : path);
        return false;
    }
    library_.setFileName(path);
    if (!library_.load()) {
        if (error) *error = library_.errorString();
        return false;
    }
    // resolve gives null when the library exports no such symbol.
    auto entry = reinterpret_cast<NimbraAppMainFn>(library_.resolve("nimbra_app_main"));
    if (!entry) {
        if (error) *error = QStringLiteral("the application library has no entry");
        return false;
    }

    // The UTF-8 copies live in members because abi_ keeps raw pointers into them after run
    // returns. argv_ is built only once argvStorage_ is complete, so no later push_back moves
    // arrays it points into.
    projectPathUtf8_ = QDir(project_.dataDir).absolutePath().toUtf8();
    argvStorage_.clear();
    argv_.clear();
    for (const QString &argument : project_.arguments) argvStorage_.push_back(argument.toUtf8());
    for (const QByteArray &argument : argvStorage_) argv_.push_back(argument.constData());

    abi_.version = NIMBRA_ENGINE_ABI_VERSION;
    abi_.engine = this;
    abi_.sendMessage = abiSendMessage;
    abi_.setMessageHandler = abiSetMessageHandler;
    abi_.scheduleFrame = abiScheduleFrame;
    abi_.addNextFrameCallback = abiAddNextFrameCallback;
    abi_.view = view_;
    abi_.projectPath = projectPathUtf8_.constData();
    abi_.argc = static_cast<int>(argv_.size());
    abi_.argv = argv_.data();

    // The guard makes the deferred call do nothing when the engine is already gone.
    QPointer<Engine> self(this);
    QTimer::singleShot(0, this, [self, entry] {
        if (!self) return;
        // Asked now rather than at load: an embedding places the view into its window after
        // the engine has started.
        if (self->topLevelWindow)
            self->abi_.windowHandle = self->topLevelWindow();
        else
            self->abi_.windowHandle = self->view_ ? static_cast<uintptr_t>(self->view_->window()->winId()) : 0;
        // Zero means the application scheduled its start; any other code goes to onEntryFailed
        // when it is set.
        const int code = entry(&self->abi_);
        if (code != 0 && self->onEntryFailed) self->onEntryFailed(code);
    });
    return true;
}

void Engine::setNextFrameCallback(std::function<void()> callback) {
    if (callback) nextFrame_.push_back(std::move(callback));
}

void Engine::scheduleFrame() {
    // Calls made before the loop turns are merged: five scheduleFrame calls give one render.
    if (framePending_) return;
    framePending_ = true;
    QTimer::singleShot(0, this, [this] { renderFrame(); });
}

void Engine::renderFrame() {
    // Cleared first, so a next-frame callback that calls scheduleFrame gets a new frame.
    framePending_ = false;
    if (view_) {
        // Rendering into an image lays out and paints the whole view even while the
        // window is hidden, which is when the first frame happens.
        QImage frame(view_->size().expandedTo(QSize(1, 1)), QImage::Format_ARGB32_Premultiplied);
        frame.fill(Qt::transparent);
        QPainter painter(&frame);
        view_->render(&painter);
    }
    ++frames_;
    // The callbacks are moved out before they run, so any callback they add waits for the
    // following frame; clear puts the moved-from vector in a known empty state.
    auto callbacks = std::move(nextFrame_);
    nextFrame_.clear();
    for (auto &callback : callbacks) callback();
}

void Engine::forceRedraw() {
    // update repaints the visible widget, and scheduleFrame also releases the waiting next-frame
    // callbacks.
    if (view_) view_->update();
    scheduleFrame();
}

void Engine::reloadSystemFonts() {
    if (view_) {
        // A default-constructed QFont takes the current application default font again.
        view_->setFont(QFont());
        view_->update();
    }
}

// The widget is created without a parent, and the engine only borrows the pointer.
ViewController::ViewController(int width, int height, EngineProject project) : view_(new QWidget) {
    view_->resize(width, height);
    view_->setObjectName(QStringLiteral("engineView"));
    engine_ = std::make_unique<Engine>(std::move(project), view_);
}

// winId creates the native window if the widget has none yet.
WId ViewController::nativeWindow() const { return view_->winId(); }

}  // namespace nimbra::host

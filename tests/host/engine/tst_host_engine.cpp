// The engine layer: queued messenger, method channels, loading the application library
// by absolute path through the C boundary, and frames while the window is hidden.
#include "engine/engine.h"
#include "platform_codec/standard_codec.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QLibrary>
#include <QTemporaryDir>

using namespace nimbra::host;
using nimbra::test::spinUntil;

namespace {

// Unwraps a reply envelope with the standard codec, for replies that arrive as raw bytes rather
// than through a MethodChannel: the reply to the malformed message and the reply the test library
// kept.
MethodResult decode(const EncodableBytes &bytes) { return StandardMethodCodec::decodeResult(bytes.data(), bytes.size()); }

}  // namespace

// send() only queues: the handler runs later from the event loop. A channel with no handler
// answers with an empty reply instead of never answering. Setting an empty handler makes the
// channel unhandled again.
TEST(BinaryMessenger, HandlesQueuedAndAnswersEmptyWithoutAHandler) {
    BinaryMessenger messenger;
    std::vector<std::string> order;
    messenger.setMessageHandler("a", [&](EncodableBytes m, Reply reply) {
        order.push_back("handled " + std::string(m.begin(), m.end()));
        reply({9});
    });
    std::optional<EncodableBytes> answer, none;
    messenger.send("a", {'x'}, [&](EncodableBytes r) { answer = r; });
    messenger.send("nobody", {'y'}, [&](EncodableBytes r) { none = r; });
    // This is pushed after both sends have returned. The expected order at 82 ("sent" before
    // "handled x") therefore proves the handler did not run inside send().
    order.push_back("sent");
    EXPECT_FALSE(answer) << "the handler never runs inside send()";
    // spinUntil keeps waiting until both replies are in. A false result fails the test rather than
    // letting it read empty optionals.
    ASSERT_TRUE(spinUntil([&] { return answer && none; }));
    EXPECT_EQ(order, (std::vector<std::string>{"sent", "handled x"}));
    EXPECT_EQ(*answer, EncodableBytes{9});
    EXPECT_TRUE(none->empty());

    // An empty std::function removes the handler. The next message to "a" gets the same empty
    // answer as the unknown channel "nobody".
    messenger.setMessageHandler("a", {});
    std::optional<EncodableBytes> removed;
    messenger.send("a", {'z'}, [&](EncodableBytes r) { removed = r; });
    ASSERT_TRUE(spinUntil([&] { return removed.has_value(); }));
    EXPECT_TRUE(removed->empty());
}

// Each handler result kind travels through the codec and back. A payload the codec cannot read as
// a method call never reaches the handler and is answered with an error whose code is BAD_CALL.
TEST(MethodChannel, CallsRepliesAndMalformedMessages) {
    BinaryMessenger messenger;
    MethodChannel channel(&messenger, "ru.nimbra/platform");
    channel.setMethodCallHandler([](const MethodCall &call) {
        // 21 doubled gives the 42 checked at 108. Any method other than "twice" or "fail" falls
        // through to notImplemented.
        if (call.method == "twice") return MethodResult::success(call.arguments.as<std::int32_t>() * 2);
        if (call.method == "fail") return MethodResult::error("E", "failed", EncodableValue("why"));
        return MethodResult::notImplemented();
    });
    std::vector<MethodResult> results;
    channel.invokeMethod({"twice", 21}, [&](MethodResult r) { results.push_back(r); });
    channel.invokeMethod({"fail", {}}, [&](MethodResult r) { results.push_back(r); });
    channel.invokeMethod({"other", {}}, [&](MethodResult r) { results.push_back(r); });
    std::optional<EncodableBytes> garbage;
    // Sent on the messenger directly, these bytes skip invokeMethod's encoding, so the channel
    // receives bytes that do not decode as a method call.
    messenger.send("ru.nimbra/platform", {0xff, 0x00}, [&](EncodableBytes r) { garbage = r; });
    ASSERT_TRUE(spinUntil([&] { return results.size() == 3 && garbage; }));
    EXPECT_EQ(results[0].value, EncodableValue(42));
    EXPECT_EQ(results[1].errorCode, "E");
    EXPECT_EQ(results[1].errorDetails, EncodableValue("why"));
    EXPECT_EQ(results[2].kind, MethodResult::Kind::NotImplemented);
    const MethodResult bad = decode(*garbage);
    EXPECT_EQ(bad.kind, MethodResult::Kind::Error);
    EXPECT_EQ(bad.errorCode, "BAD_CALL");
}

class EngineTest : public ::testing::Test {
protected:
    QTemporaryDir project;
    QTemporaryDir elsewhere;

    // Puts a copy of the built test library, whose path comes from NIMBRA_TEST_APP_LIBRARY, into
    // dir as libapp.so. QFile::copy refuses to overwrite an existing file, so any older copy is
    // removed first.
    void installTestApp(const QString &dir) {
        QDir().mkpath(dir);
        const QString target = QDir(dir).filePath(QStringLiteral("libapp.so"));
        QFile::remove(target);
        ASSERT_TRUE(QFile::copy(QStringLiteral(NIMBRA_TEST_APP_LIBRARY), target));
    }
};

TEST_F(EngineTest, RunsTheLibraryFromTheProjectThroughTheCBoundary) {
    installTestApp(project.path());
    QWidget view;
    view.resize(320, 200);
    Engine engine({project.path(), {QStringLiteral("--data-dir"), QStringLiteral("/tmp/ü")}}, &view);
    MethodChannel platform(engine.messenger(), "ru.nimbra/platform");
    // Registered before run(), because the library sends "get_native_log" from its entry point and
    // needs a handler that is already in place.
    platform.setMethodCallHandler([](const MethodCall &call) {
        return call.method == "get_native_log" ? MethodResult::success("the log") : MethodResult::notImplemented();
    });
    QString error;
    ASSERT_TRUE(engine.run(&error)) << error.toStdString();

    // The test reopens the same absolute path to reach the accessors the library exports. The
    // dynamic loader hands back the already loaded instance, so they read what the engine's run
    // left behind.
    QLibrary loaded(project.filePath(QStringLiteral("libapp.so")));
    ASSERT_TRUE(loaded.load());
    auto replied = reinterpret_cast<int (*)()>(loaded.resolve("test_app_replied"));
    auto reply = reinterpret_cast<const std::vector<std::uint8_t> *(*)()>(loaded.resolve("test_app_reply"));
    auto arguments = reinterpret_cast<const char *(*)()>(loaded.resolve("test_app_arguments"));
    auto projectPath = reinterpret_cast<const char *(*)()>(loaded.resolve("test_app_project"));
    ASSERT_TRUE(spinUntil([&] { return replied() == 1; }));
    EXPECT_EQ(decode(*reply()).value, EncodableValue("the log"));
    // The library appends each argument followed by "|". The two arguments give
    // "--data-dir|/tmp/ü|", which also shows that the non-ASCII argument arrived as UTF-8.
    EXPECT_EQ(std::string(arguments()), "--data-dir|/tmp/ü|");
    EXPECT_EQ(QString::fromUtf8(projectPath()), QDir(project.path()).absolutePath());

    // The application's own handler answers the host.
    std::optional<EncodableBytes> echoed;
    // Here the message goes the other way, host to application. The library's echo handler replies
    // with the bytes it received.
    engine.messenger()->send("test/echo", {1, 2, 3}, [&](EncodableBytes r) { echoed = r; });
    ASSERT_TRUE(spinUntil([&] { return echoed.has_value(); }));
    EXPECT_EQ(*echoed, (EncodableBytes{1, 2, 3}));
}

TEST_F(EngineTest, NeverTakesALibraryFromTheWorkingDirectoryOrTheSearchPath) {
    // A planted "app" library where a relative lookup would find it.
    installTestApp(elsewhere.path());
    installTestApp(QDir(elsewhere.path()).filePath(QStringLiteral("data")));
    const QString previous = QDir::currentPath();
    QDir::setCurrent(elsewhere.path());
    // With this set, a search-path lookup of libapp.so would succeed, so a failed run shows the
    // engine did not use one.
    qputenv("LD_LIBRARY_PATH", elsewhere.path().toUtf8());

    QWidget view;
    QString error;
    Engine relative({QStringLiteral("data"), {}}, &view);
    EXPECT_FALSE(relative.run(&error)) << "a relative project folder is refused";
    // The fixture's project folder has no library in this test. The run has to fail even though
    // libapp.so sits in the working directory and on LD_LIBRARY_PATH, and its error has to name
    // the project folder.
    Engine empty({project.path(), {}}, &view);
    EXPECT_FALSE(empty.run(&error));
    EXPECT_TRUE(error.contains(project.path())) << error.toStdString();

    QDir::setCurrent(previous);
    qunsetenv("LD_LIBRARY_PATH");
}

// The app library is never run here; only frames are exercised. Two scheduleFrame calls before a
// render give one frame. The next-frame callback fires with that frame only, and forceRedraw
// renders again while the view is never shown.
TEST_F(EngineTest, FramesRenderWhileHiddenAndCallbacksRunOnce) {
    QWidget view;
    view.resize(100, 80);
    int painted = 0;
    // A child widget that counts its paint events, so the test can see the view's contents were
    // painted while hidden.
    struct Probe : QWidget {
        int *count;
        explicit Probe(QWidget *parent, int *c) : QWidget(parent), count(c) {}
        void paintEvent(QPaintEvent *) override { ++*count; }
    } probe(&view, &painted);
    probe.resize(50, 50);
    Engine engine({project.path(), {}}, &view);
    int first = 0;
    engine.setNextFrameCallback([&] { ++first; });
    engine.scheduleFrame();
    engine.scheduleFrame();  // coalesced
    ASSERT_TRUE(spinUntil([&] { return engine.framesRendered() == 1; }));
    // Processing the remaining events gives an uncoalesced second frame the chance to appear
    // before 197 checks the count.
    nimbra::test::processEvents();
    EXPECT_EQ(engine.framesRendered(), 1);
    EXPECT_EQ(first, 1);
    EXPECT_FALSE(view.isVisible());
    EXPECT_GE(painted, 1) << "the hidden view was rendered";
    engine.forceRedraw();
    ASSERT_TRUE(spinUntil([&] { return engine.framesRendered() == 2; }));
    EXPECT_EQ(first, 1) << "a next-frame callback runs once";
}

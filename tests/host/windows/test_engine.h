#pragma once

// A stand-in for the UI engine in the host's tests: its view is a plain child window
// that records its size, and it records what the host asks of it.
#include "engine_embedding.h"

#include <map>
#include <string>
#include <vector>

namespace nimbra::host::win::test {

class TestMessenger final : public EngineMessenger {
public:
    void setMessageHandler(const std::string &channel, MessageHandler handler) override;
    // Sends a message the way the application would; an empty reply when the channel has
    // no handler.
    std::vector<std::uint8_t> send(const std::string &channel, const std::vector<std::uint8_t> &message);
    bool hasHandler(const std::string &channel) const { return handlers_.count(channel) != 0; }

private:
    std::map<std::string, MessageHandler> handlers_;
};

struct TestEngineRecord {
    std::vector<std::string> registrars;
    int redraws = 0;
    int fontReloads = 0;
    int controllersDestroyed = 0;
};

class TestViewController final : public EngineViewController {
public:
    TestViewController(int width, int height, TestEngineRecord &record, std::map<UINT, LRESULT> intercepted,
                       bool renderOnRedraw, bool hasEngine, bool hasView);
    ~TestViewController() override;

    bool hasEngine() const override { return hasEngine_; }
    HWND viewWindow() const override { return hasView_ ? view_ : nullptr; }
    EngineMessenger &registrarForPlugin(std::string_view name) override;
    void setNextFrameCallback(std::function<void()> callback) override { nextFrame_ = std::move(callback); }
    void reloadSystemFonts() override { ++record_.fontReloads; }
    void forceRedraw() override;
    std::optional<LRESULT> handleTopLevelWindowProc(HWND, UINT message, WPARAM, LPARAM) override;

    // Runs the next-frame callback, as the engine does after drawing.
    void renderFrame();
    TestMessenger &messenger() { return messenger_; }
    int createdWidth() const { return createdWidth_; }
    int createdHeight() const { return createdHeight_; }

private:
    HWND view_ = nullptr;
    TestEngineRecord &record_;
    std::map<UINT, LRESULT> intercepted_;
    bool renderOnRedraw_;
    bool hasEngine_;
    bool hasView_;
    std::function<void()> nextFrame_;
    TestMessenger messenger_;
    int createdWidth_;
    int createdHeight_;
};

class TestEngine final : public EngineEmbedding {
public:
    std::unique_ptr<EngineViewController> createViewController(int width, int height,
                                                               const EngineProject &project, HWND parent) override;

    // What the next controllers will be like.
    bool startsEngine = true;
    bool makesView = true;
    std::map<UINT, LRESULT> intercepted;
    // Posts the first frame and then a close request to the top-level window once the
    // host asks for a redraw: a whole run of the host without anyone at the window.
    bool renderAndCloseOnRedraw = false;

    TestEngineRecord record;
    TestViewController *last = nullptr;
    EngineProject lastProject;
    HWND lastParent = nullptr;
};

}  // namespace nimbra::host::win::test

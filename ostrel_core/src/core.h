#pragma once

#include "instance.h"
#include "net.h"

#include <deque>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace nimbra::ostrel {

class CommandServer;

// Someone following the VPN state over the command channel.
struct StateWatcher {
    std::deque<std::string> frames;
    asio::steady_timer *wake = nullptr;
};

// The core behind the C exports: one I/O thread that runs the command channel and the
// running configuration. The exports may come from any thread; they hand their work to
// the I/O thread and wait for it.
class Core {
public:
    static constexpr std::uint16_t kCommandPort = 8965;

    static Core &instance();

    // Each returns an error text, empty on success.
    std::string setup(const char *baseDir, const char *workingDir, const char *tempDir);
    std::string start(const std::string &compactConfig);
    std::string startJson(const std::string &config);
    std::string stop();
    // Stops the running configuration, closes the command channel and joins the I/O
    // thread and the resolver's helper thread. For a process that is done with the core;
    // it cannot be set up again in this process.
    std::string teardown();

    // I/O thread only, for the command channel.
    const std::string &state() const { return state_; }
    void addWatcher(StateWatcher *watcher) { watchers_.push_back(watcher); }
    void removeWatcher(StateWatcher *watcher) { watchers_.remove(watcher); }
    json statusSnapshot() const;
    int sessions = 0;

private:
    Core() = default;

    std::string run(json config);
    // The running configuration lost its tunnel: stop it and report Disconnected.
    void tunnelLost(const std::string &why);
    void setState(const std::string &state);
    // I/O thread only: stops the running configuration, if any, reporting the states.
    void stopInstance();
    void ensureThread();
    // Stops the I/O context, joins its thread and frees what refers to the context; the
    // exit handler's work too. Safe to repeat.
    void endThreads();
    template <typename F>
    auto onIoThread(F function) -> decltype(function());

    std::mutex callMutex_;
    std::unique_ptr<asio::io_context> ioOwner_ = std::make_unique<asio::io_context>();
    asio::io_context &io_ = *ioOwner_;
    std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::thread thread_;
    std::unique_ptr<CommandServer> commands_;
    bool setUp_ = false;
    bool tornDown_ = false;
    std::filesystem::path baseDir_;
    std::filesystem::path workingDir_;
    std::filesystem::path tempDir_;

    // I/O thread only
    std::shared_ptr<Instance> instance_;
    std::string state_ = "Disconnected";
    std::list<StateWatcher *> watchers_;
    Traffic traffic_;
};

}  // namespace nimbra::ostrel

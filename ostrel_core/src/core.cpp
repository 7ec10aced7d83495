/*
 * Core is the process-wide singleton behind the exports. Each export takes callMutex_ and passes
 * its work to the single I/O thread, either through onIoThread or as a coroutine in run, then
 * blocks until that work finishes. setup must succeed first: it creates the thread and opens the
 * command channel. start or startJson then replaces the running configuration, stop ends it, and
 * teardown ends everything for good. Every state change goes through setState, which queues a
 * frame for each command-channel watcher and wakes it.
 */
#include "core.h"

#include "command_server.h"
#include "compact_config.h"
#include "crypto.h"
#include "log.h"
#include "tun_device.h"
#include "utf8_path.h"

#include <singbox_config/validate.h>

#include <cstdlib>
#include <fstream>
#include <future>

#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#else
#include <pthread.h>
#include <unistd.h>
#endif

namespace nimbra::ostrel {

namespace {

std::uint16_t commandPort() {
    // Tests may move the channel off the fixed port; the client always uses 8965.
    if (const char *value = std::getenv("OSTREL_COMMAND_PORT")) {
        // atoi gives 0 for non-numeric text, so bad or out-of-range values such as "abc" or
        // "70000" fall back to the fixed port.
        const int port = std::atoi(value);
        if (port > 0 && port < 65536) return static_cast<std::uint16_t>(port);
    }
    return Core::kCommandPort;
}

// On failure the result is 0. On Linux the second statm field counts pages: 2,500 resident pages
// of 4,096 bytes give 10,240,000.
std::uint64_t residentBytes() {
#ifdef _WIN32
    PROCESS_MEMORY_COUNTERS counters{};
    if (K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return counters.WorkingSetSize;
#else
    std::ifstream statm("/proc/self/statm");
    std::uint64_t size = 0, resident = 0;
    // Only the first two statm fields are read; the rest of the line is ignored.
    if (statm >> size >> resident) return resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
#endif
    return 0;
}

}  // namespace

Core &Core::instance() {
    // Never destroyed: the I/O thread may still run while the process exits.
    static Core *core = new Core();
    return *core;
}

template <typename F>
auto Core::onIoThread(F function) -> decltype(function()) {
    // Any exception thrown by function is stored in the future and rethrown from result.get in the
    // caller. The caller must not be the I/O thread, or it would wait on a task that can never
    // run.
    std::packaged_task<decltype(function())()> task(std::move(function));
    auto result = task.get_future();
    // Capturing the task by reference holds only because this call blocks until the task has run.
    asio::post(io_, [&task] { task(); });
    return result.get();
}

void Core::ensureThread() {
    // Runs once per process: later setups reuse the thread, whether or not an earlier setup
    // failed.
    if (thread_.joinable()) return;
#ifdef _WIN32
    // The I/O thread runs until the process ends, so the DLL must never be unloaded,
    // whatever the caller's FreeLibrary calls add up to.
    HMODULE self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCWSTR>(&residentBytes), &self);
#endif
    crypto::prepareProcess();
    // The I/O thread must not outlive the process's exit handlers, which may already be
    // tearing down what it uses.
    std::atexit([] { Core::instance().endThreads(); });
    // The work guard keeps io_.run from returning while no handler is pending. Only io_.stop ends
    // the loop.
    work_ = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(io_.get_executor());
    thread_ = std::thread([this] {
#ifdef __linux__
        // Shows up by name in debuggers rather than inheriting the caller's.
        pthread_setname_np(pthread_self(), "ostrel-io");
#endif
        // An exception escaping a handler is logged and the loop re-enters run. A normal return
        // means io_.stop was called, so the thread releases its crypto state and ends.
        while (true) {
            try {
                io_.run();
                crypto::releaseThread();
                return;
            } catch (const std::exception &error) {
                logError(std::string("core: unexpected error: ") + error.what());
            }
        }
    });
}

void Core::endThreads() {
    // ioOwner_ is reset at the end, so a second call, as from teardown and then the exit handler,
    // returns here.
    if (!ioOwner_) return;
    io_.stop();
    if (thread_.joinable()) thread_.join();
    // Everything that refers to the I/O context goes before it; its destruction ends the
    // resolver's helper thread and frees the suspended coroutines.
    instance_.reset();
    commands_.reset();
    work_.reset();
    ioOwner_.reset();
}

std::string Core::setup(const char *baseDir, const char *workingDir, const char *tempDir) {
    std::lock_guard lock(callMutex_);
    if (tornDown_) return "setup: the core was torn down in this process";
    if (setUp_) return "setup: the core is already set up in this process";
    if (!baseDir || !*baseDir) return "setup: no base directory given";
    std::error_code error;
    const std::filesystem::path base = pathFromUtf8(baseDir);
    std::filesystem::create_directories(base, error);
    // On failure nothing has been set yet, so setup may be called again.
    if (!std::filesystem::is_directory(base, error)) return std::string("setup: cannot use base directory ") + baseDir;
    baseDir_ = base;
    workingDir_ = workingDir && *workingDir ? pathFromUtf8(workingDir) : base;
    // A failing temp_directory_path leaves tempDir_ empty rather than failing setup.
    tempDir_ = tempDir && *tempDir ? pathFromUtf8(tempDir) : std::filesystem::temp_directory_path(error);
    Log::instance().openFiles(baseDir_);
    ensureThread();
    // Kept from an earlier failed attempt, so a retry listens again with the same server.
    if (!commands_) commands_ = std::make_unique<CommandServer>(io_, *this);
    const std::uint16_t port = commandPort();
    std::string failure = onIoThread([&] { return commands_->listen(port); });
    if (!failure.empty()) {
        logError("setup: " + failure);
        return failure;
    }
    // Set only once listening succeeded, so a port already in use leaves the core unset and
    // retryable.
    setUp_ = true;
    logInfo("core set up: base " + utf8Of(baseDir_) + ", command channel on 127.0.0.1:" + std::to_string(port));
    return {};
}

std::string Core::start(const std::string &compactConfig) {
    std::lock_guard lock(callMutex_);
    if (!setUp_) return "start: setup has not been called";
    logInfo("start: compact configuration " + maskJson(compactConfig));
    const json compact = json::parse(compactConfig, nullptr, false);
    if (compact.is_discarded()) {
        // Connecting then Disconnected is reported so watchers see the attempt fail, even though
        // nothing was started.
        onIoThread([&] { setState("Connecting"); setState("Disconnected"); });
        return "start: the configuration is not valid JSON";
    }
    json config;
    try {
        config = expandCompact(compact, baseDir_);
    } catch (const std::exception &error) {
        onIoThread([&] { setState("Connecting"); setState("Disconnected"); });
        logError(std::string("start: ") + error.what());
        return std::string("start: ") + error.what();
    }
    logDebug("start: expanded configuration " + maskJson(config.dump()));
    return run(std::move(config));
}

std::string Core::startJson(const std::string &text) {
    std::lock_guard lock(callMutex_);
    if (!setUp_) return "startJson: setup has not been called";
    logInfo("startJson: configuration " + maskJson(text));
    json config = json::parse(text, nullptr, false);
    if (config.is_discarded()) {
        onIoThread([&] { setState("Connecting"); setState("Disconnected"); });
        return "startJson: the configuration is not valid JSON";
    }
    return run(std::move(config));
}

std::string Core::run(json config) {
    singbox_config::Options options;
    options.baseDirectory = baseDir_;
    // Opening a TUN proves its path with traffic through the I/O thread, so the start runs
    // there as a coroutine while this thread waits for its outcome.
    std::promise<std::string> outcome;
    auto result = outcome.get_future();
    // The coroutine holds config, options and outcome by reference; result.get below keeps this
    // frame alive until the value is set, and each path sets it once.
    asio::co_spawn(io_, [this, &config, &options, &outcome]() -> awaitable<void> {
        // The previous configuration is stopped before validation, so a rejected new one still
        // leaves nothing running.
        if (instance_) {
            logInfo("start: stopping the running configuration first");
            instance_->stop();
            instance_.reset();
        }
        setState("Connecting");
        if (auto problem = singbox_config::firstProblem(config, options)) {
            logError("start: invalid configuration: " + *problem);
            setState("Disconnected");
            outcome.set_value("invalid configuration: " + *problem);
            co_return;
        }
        const json log = config.value("log", json::object());
        // Level and file logging follow the new configuration's log section even when its start
        // fails later.
        Log::instance().setLevel(log.value("level", std::string("info")));
        Log::instance().setFileEnabled(!log.value("disabled", false));
        std::string failure;
        try {
            auto instance = std::make_shared<Instance>(io_, config, options, traffic_, [this](const std::string &why) {
                // Posted rather than called, so tunnelLost runs as its own I/O-loop handler and
                // not inside the instance's call.
                asio::post(io_, [this, why] { tunnelLost(why); });
            });
            co_await instance->start();
            // instance_ is set only after start completed, so a failed start leaves no
            // configuration to stop.
            instance_ = std::move(instance);
        } catch (const TunUnavailable &error) {
            failure = std::string(kTunUnavailable) + error.what();
        } catch (const std::exception &error) {
            failure = std::string("start: ") + error.what();
        }
        if (!failure.empty()) {
            logError(failure);
            setState("Disconnected");
            outcome.set_value(failure);
            co_return;
        }
        logInfo("sing-box started");
        setState("Connected");
        outcome.set_value({});
    }, asio::detached);
    return result.get();
}

void Core::tunnelLost(const std::string &why) {
    // Does nothing if stop or a newer start already removed the instance.
    if (!instance_) return;
    logError("tunnel lost: " + why + "; the configuration is stopped so no traffic leaves outside it");
    setState("Disconnecting");
    instance_->stop();
    instance_.reset();
    setState("Disconnected");
}

void Core::stopInstance() {
    if (!instance_) return;
    setState("Disconnecting");
    instance_->stop();
    instance_.reset();
    logInfo("sing-box stopped");
    setState("Disconnected");
}

std::string Core::stop() {
    std::lock_guard lock(callMutex_);
    if (!setUp_) return {};
    onIoThread([&] { stopInstance(); });
    return {};
}

std::string Core::teardown() {
    std::lock_guard lock(callMutex_);
    if (tornDown_) return {};
    // Skipped when setup never started the thread, since the task could then never run.
    if (thread_.joinable()) onIoThread([&] { stopInstance(); });
    setUp_ = false;
    tornDown_ = true;
    endThreads();
    logInfo("core torn down: command channel closed, threads joined");
    return {};
}

void Core::setState(const std::string &state) {
    state_ = state;
    logDebug("state: " + state);
    for (StateWatcher *watcher : watchers_) {
        watcher->frames.push_back(state);
        watcher->wake->cancel();
    }
}

json Core::statusSnapshot() const {
    return json{{"memory", residentBytes()},
                {"goroutines", 1 + sessions + traffic_.connectionsIn + traffic_.connectionsOut},
                {"connections_in", traffic_.connectionsIn},
                {"connections_out", traffic_.connectionsOut},
                {"traffic_available", true},
                {"uplink", 0},
                {"downlink", 0},
                {"uplink_total", traffic_.uplinkTotal},
                {"downlink_total", traffic_.downlinkTotal}};
}

}  // namespace nimbra::ostrel

#pragma once

// Helpers for the core's Linux tests: the shared harness (harness/core_harness.h: the
// library loaded with dlopen as the client loads it, blocking loopback sockets with
// time-outs that only guard against hangs, a threaded HTTP server) and shadowsocks-libev
// servers run as child processes.
#include "harness/core_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace nimbra::test {

// A child process whose output is collected line by line; stopped on destruction.
class ChildProcess {
public:
    explicit ChildProcess(const std::vector<std::string> &args) {
        int pipeFds[2];
        if (pipe(pipeFds) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
        posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
        std::vector<char *> argv;
        for (const std::string &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
        argv.push_back(nullptr);
        const int result = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipeFds[1]);
        if (result != 0) {
            ::close(pipeFds[0]);
            throw std::runtime_error("cannot start " + args[0]);
        }
        reader_ = std::thread([this, fd = pipeFds[0]] {
            std::string pending;
            char buffer[4096];
            ssize_t r;
            while ((r = ::read(fd, buffer, sizeof buffer)) > 0) {
                pending.append(buffer, static_cast<std::size_t>(r));
                std::size_t newline;
                std::lock_guard lock(mutex_);
                while ((newline = pending.find('\n')) != std::string::npos) {
                    lines_.push_back(pending.substr(0, newline));
                    pending.erase(0, newline + 1);
                }
                changed_.notify_all();
            }
            ::close(fd);
            std::lock_guard lock(mutex_);
            ended_ = true;
            changed_.notify_all();
        });
    }
    ~ChildProcess() {
        if (exitStatus_ < 0) {
            ::kill(pid_, SIGTERM);
            wait();
        }
        reader_.join();
    }
    void terminate() { ::kill(pid_, SIGTERM); }
    // Waits for the child to end; its exit status (128 + signal when killed).
    int wait() {
        if (exitStatus_ < 0) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
            exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        return exitStatus_;
    }
    // Waits for a line containing `text` (the guard only bounds a broken child).
    bool waitForLine(const std::string &text) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(kGuardSeconds), [&] { return ended_ || countLocked(text) > 0; }) &&
               countLocked(text) > 0;
    }
    int count(const std::string &text) {
        std::lock_guard lock(mutex_);
        return countLocked(text);
    }
    std::string output() {
        std::lock_guard lock(mutex_);
        std::string all;
        for (const auto &line : lines_) all += line + "\n";
        return all;
    }

private:
    int countLocked(const std::string &text) const {
        int n = 0;
        for (const auto &line : lines_) n += line.find(text) != std::string::npos ? 1 : 0;
        return n;
    }

    pid_t pid_ = -1;
    int exitStatus_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    bool ended_ = false;
};

// shadowsocks-libev's server on a free loopback port.
class SsServer {
public:
    SsServer(const std::string &method, const std::string &password)
        : port_(freePort()),
          process_({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port_), "-k", password, "-m", method, "-v"}) {
        if (!process_.waitForLine("listening at")) throw std::runtime_error("ss-server did not start:\n" + process_.output());
        // It says so a moment before its socket is bound; a test must not race that.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kGuardSeconds);
        while (!acceptsConnections() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    }
    // With a command in front (such as "ip netns exec NAME"), on a given address and port,
    // TCP and UDP.
    SsServer(const std::vector<std::string> &prefix, const std::string &host, std::uint16_t port, const std::string &method,
             const std::string &password)
        : port_(port), process_(withPrefix(prefix, {"ss-server", "-s", host, "-p", std::to_string(port), "-k", password,
                                                    "-m", method, "-u", "-v"})) {
        if (!process_.waitForLine("listening at")) throw std::runtime_error("ss-server did not start:\n" + process_.output());
    }
    std::uint16_t port() const { return port_; }
    ChildProcess &process() { return process_; }

private:
    bool acceptsConnections() const { return Socket::tryConnect("127.0.0.1", port_).valid(); }
    static std::vector<std::string> withPrefix(std::vector<std::string> prefix, const std::vector<std::string> &args) {
        prefix.insert(prefix.end(), args.begin(), args.end());
        return prefix;
    }
    std::uint16_t port_;
    ChildProcess process_;
};

}  // namespace nimbra::test

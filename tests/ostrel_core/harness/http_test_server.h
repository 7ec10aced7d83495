#pragma once

// Web servers for the core's tests, one thread per connection: one that serves a
// checkable body of any size, and one that greets every client with a plain error.
#include "test_socket.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace nimbra::test {

// The body served under /blob/<n>: n bytes of a pattern that shows misplaced bytes.
inline std::string blob(std::size_t size) {
    std::string out(size, '\0');
    std::uint32_t state = 2463534242u;
    for (std::size_t i = 0; i < size; ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        out[i] = static_cast<char>(state);
    }
    return out;
}

// A small HTTP/1.1 server: GET /blob/<n> returns blob(n), anything else 204. It counts
// the requests it served.
class ThreadedHttpServer {
public:
    // On loopback, or on an address (IPv4 or IPv6) this process can bind: one of the
    // network namespace the calling thread is in, or one the test routes elsewhere.
    explicit ThreadedHttpServer(const std::string &listenAddress = "127.0.0.1")
        : address_(listenAddress), listener_(listenAddress) {
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~ThreadedHttpServer() {
        stopping_ = true;
        listener_.stop();
        acceptor_.join();
        std::lock_guard lock(mutex_);
        for (std::thread &worker : workers_) worker.join();
    }
    std::uint16_t port() const { return listener_.port(); }
    int requests() const { return requests_; }
    std::string url(const std::string &path) const {
        const std::string host = address_.find(':') != std::string::npos ? "[" + address_ + "]" : address_;
        return "http://" + host + ":" + std::to_string(port()) + path;
    }
    // The address each connection came from, in order.
    std::vector<std::string> peers() {
        std::lock_guard lock(mutex_);
        return peers_;
    }

private:
    void acceptLoop() {
        while (!stopping_) {
            SocketAddress peer;
            Socket client = listener_.accept(&peer);
            if (!client.valid()) {
                if (stopping_) return;
                continue;
            }
            std::lock_guard lock(mutex_);
            peers_.push_back(addressText(peer.storage));
            workers_.emplace_back([this, client = std::move(client)]() mutable { serve(std::move(client)); });
        }
    }
    void serve(Socket socket) {
        socket.guard();
        std::string head;
        char buffer[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            const long r = receiveSome(socket.handle(), buffer, sizeof buffer);
            if (r <= 0) return;
            head.append(buffer, static_cast<std::size_t>(r));
        }
        ++requests_;
        const std::size_t space = head.find(' ');
        const std::string path = head.substr(space + 1, head.find(' ', space + 1) - space - 1);
        std::string response;
        if (path.rfind("/blob/", 0) == 0) {
            const std::string body = blob(std::stoul(path.substr(6)));
            response = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        } else {
            response = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
        }
        try {
            socket.sendAll(response);
        } catch (const std::exception &) {
        }
        shutdownSending(socket.handle());
        while (receiveSome(socket.handle(), buffer, sizeof buffer) > 0) {
        }
    }

    std::string address_;
    Listener listener_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> requests_{0};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<std::string> peers_;
    std::vector<std::thread> workers_;
};

// Answers every connection at once with a plain HTTP error and closes it: a server that
// does not speak TLS where a client expects it.
class PlainGreeter {
public:
    PlainGreeter() : listener_("127.0.0.1", 0, 16) {
        thread_ = std::thread([this] {
            while (true) {
                Socket client = listener_.accept();
                if (!client.valid()) return;
                ++connections_;
                try {
                    client.sendAll("HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n");
                } catch (const std::exception &) {
                }
                shutdownSending(client.handle());
            }
        });
    }
    ~PlainGreeter() {
        listener_.stop();
        thread_.join();
    }
    std::uint16_t port() const { return listener_.port(); }
    int connections() const { return connections_; }

private:
    Listener listener_;
    std::atomic<int> connections_{0};
    std::thread thread_;
};

}  // namespace nimbra::test

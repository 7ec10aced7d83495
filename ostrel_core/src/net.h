#pragma once

// Asio set-up shared by the core's sources: standalone Asio with C++20 coroutines.
#include "destination.h"

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#ifndef _WIN32
#include <fcntl.h>
#endif

#include <chrono>
#include <exception>
#include <functional>
#include <vector>
#include <utility>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace nimbra::ostrel {

using asio::awaitable;
using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

inline constexpr auto useAwaitable = asio::use_awaitable;
inline constexpr auto noThrow = asio::experimental::as_tuple(asio::use_awaitable);

// A failure that names what went wrong for the log and the client's reply.
class DialError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The outbound's protocol is one this core does not carry; the connection is refused,
// never sent another way.
class UnsupportedProtocol : public DialError {
public:
    explicit UnsupportedProtocol(const std::string &type)
        : DialError("protocol " + type + " is not supported by this core") {}
};

// A byte stream towards a destination, plain or through a proxy protocol.
class ProxyStream {
public:
    virtual ~ProxyStream() = default;
    // Some bytes, 0 at the end of the stream; throws on errors.
    virtual awaitable<std::size_t> readSome(asio::mutable_buffer buffer) = 0;
    virtual awaitable<void> writeAll(asio::const_buffer buffer) = 0;
    // Tells the peer no more bytes follow.
    virtual void shutdownWrite() = 0;
    virtual void close() = 0;
};

class TcpStream final : public ProxyStream {
public:
    explicit TcpStream(tcp::socket socket) : socket_(std::move(socket)) {}
    awaitable<std::size_t> readSome(asio::mutable_buffer buffer) override {
        auto [error, size] = co_await socket_.async_read_some(buffer, noThrow);
        if (error == asio::error::eof) co_return 0;
        if (error) throw std::system_error(error);
        co_return size;
    }
    awaitable<void> writeAll(asio::const_buffer buffer) override {
        co_await asio::async_write(socket_, buffer, useAwaitable);
    }
    void shutdownWrite() override {
        asio::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
    }
    void close() override {
        asio::error_code ignored;
        socket_.close(ignored);
    }
    tcp::socket &socket() { return socket_; }

private:
    tcp::socket socket_;
};

// Keeps a listening socket out of programs the host process starts: a child that held
// the command channel's port would keep it from the next run. Windows sockets are not
// inherited unless asked for.
template <typename Socket>
void closeOnExec(Socket &socket) {
#ifndef _WIN32
    const int fd = socket.native_handle();
    ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
#else
    (void)socket;
#endif
}

// Opens, binds and listens, keeping the socket out of child processes; `reuse` lets a
// restart take the port back at once (never on Windows, where it would let others share
// it). The error says which step failed.
inline asio::error_code listenOn(tcp::acceptor &acceptor, const tcp::endpoint &endpoint, bool reuse) {
    asio::error_code error;
    acceptor.open(endpoint.protocol(), error);
    if (!error) closeOnExec(acceptor);
#ifndef _WIN32
    if (!error && reuse) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
#else
    (void)reuse;
#endif
    if (!error) acceptor.bind(endpoint, error);
    if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
    return error;
}

// How the core resolves the names of the hosts it connects to itself (proxy servers, the
// direct outbound's destinations): through the running configuration's DNS once it has
// one, so that with the whole machine routed into the TUN no lookup loops back into it.
// Empty: the system's resolver. Used on the I/O thread only.
using HostLookup = std::function<awaitable<std::vector<asio::ip::address>>(const std::string &host)>;
HostLookup hostLookup();
void setHostLookup(HostLookup lookup);

// Resolves and connects, trying each address in turn; throws DialError.
awaitable<tcp::socket> connectTcp(const std::string &host, std::uint16_t port);

// Runs `operation` and gives up after `timeout`, cancelling it; nothing when timed out.
// An exception of the operation ends the wait at once and is rethrown.
template <typename T>
awaitable<std::optional<T>> withTimeout(awaitable<T> operation, std::chrono::steady_clock::duration timeout) {
    // `||` waits for the first success, so a failure is turned into a result here.
    auto settle = [](awaitable<T> inner) -> awaitable<std::pair<std::exception_ptr, std::optional<T>>> {
        try {
            co_return std::pair<std::exception_ptr, std::optional<T>>{nullptr, co_await std::move(inner)};
        } catch (...) {
            co_return std::pair<std::exception_ptr, std::optional<T>>{std::current_exception(), std::nullopt};
        }
    };
    asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
    auto result = co_await (settle(std::move(operation)) || timer.async_wait(useAwaitable));
    if (result.index() != 0) co_return std::nullopt;
    auto &[error, value] = std::get<0>(result);
    if (error) std::rethrow_exception(error);
    co_return std::move(value);
}

// The same for an operation without a result: false when timed out.
inline awaitable<bool> withTimeout(awaitable<void> operation, std::chrono::steady_clock::duration timeout) {
    auto settle = [](awaitable<void> inner) -> awaitable<std::exception_ptr> {
        try {
            co_await std::move(inner);
        } catch (...) {
            co_return std::current_exception();
        }
        co_return nullptr;
    };
    asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
    auto result = co_await (settle(std::move(operation)) || timer.async_wait(useAwaitable));
    if (result.index() != 0) co_return false;
    if (std::get<0>(result)) std::rethrow_exception(std::get<0>(result));
    co_return true;
}

}  // namespace nimbra::ostrel

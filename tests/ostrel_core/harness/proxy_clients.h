#pragma once

// Clients of the core's mixed inbound over plain sockets: a GET through the HTTP proxy,
// HTTP CONNECT and SOCKS5 CONNECT tunnels, and a GET over such a tunnel.
#include "test_socket.h"

#include <cstdint>
#include <string>
#include <utility>

namespace nimbra::test {

struct HttpAnswer {
    int status = 0;
    std::string body;
};

// An HTTP/1.1 response read to its end; status 0 when it is not one.
inline HttpAnswer parseAnswer(const std::string &raw) {
    HttpAnswer answer;
    const std::size_t end = raw.find("\r\n\r\n");
    if (raw.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return answer;
    answer.status = std::stoi(raw.substr(9, 3));
    answer.body = raw.substr(end + 4);
    return answer;
}

// A plain request to the HTTP side of the mixed inbound.
inline HttpAnswer httpProxyGet(std::uint16_t proxyPort, const std::string &url) {
    Socket socket = Socket::connectTo(proxyPort);
    const std::string host = url.substr(7, url.find('/', 7) - 7);
    socket.sendAll("GET " + url + " HTTP/1.1\r\nHost: " + host + "\r\nProxy-Connection: keep-alive\r\n\r\n");
    return parseAnswer(socket.readToEnd());
}

// SOCKS5 CONNECT without authentication to an address in its wire form; the reply code
// (0 = success, -1 when the proxy turned the method down or closed) and the socket.
inline std::pair<int, Socket> socksConnectTo(std::uint16_t proxyPort, const std::string &address, std::uint16_t port) {
    Socket socket = Socket::connectTo(proxyPort);
    socket.sendAll(std::string("\x05\x01\x00", 3));
    const auto choice = socket.readExactly(2);
    if (!choice || (*choice)[1] != 0) return {-1, std::move(socket)};
    socket.sendAll(std::string("\x05\x01\x00", 3) + address + char(port >> 8) + char(port & 0xff));
    const auto reply = socket.readExactly(10);
    if (!reply) return {-1, std::move(socket)};
    return {static_cast<unsigned char>((*reply)[1]), std::move(socket)};
}

// SOCKS5 CONNECT to a name (which may be an address written as text).
inline std::pair<int, Socket> socksConnect(std::uint16_t proxyPort, const std::string &host, std::uint16_t port) {
    return socksConnectTo(proxyPort, char(3) + std::string(1, char(host.size())) + host, port);
}

// SOCKS5 CONNECT to an IPv4 address (host order).
inline std::pair<int, Socket> socksConnect(std::uint16_t proxyPort, std::uint32_t ipv4, std::uint16_t port) {
    return socksConnectTo(proxyPort, std::string{char(1), char(ipv4 >> 24), char(ipv4 >> 16), char(ipv4 >> 8), char(ipv4)}, port);
}

// HTTP CONNECT; the status line's code and the socket.
inline std::pair<int, Socket> httpConnect(std::uint16_t proxyPort, const std::string &authority, const std::string &extraHeaders = {}) {
    Socket socket = Socket::connectTo(proxyPort);
    socket.sendAll("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n" + extraHeaders + "\r\n");
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
        const auto byte = socket.readExactly(1);
        if (!byte) return {-1, std::move(socket)};
        head += *byte;
    }
    return {std::stoi(head.substr(9, 3)), std::move(socket)};
}

// A GET over an open tunnel, read until the server closes.
inline HttpAnswer getOver(Socket &socket, const std::string &path) {
    socket.sendAll("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    return parseAnswer(socket.readToEnd());
}

// The body of an HTTP response, "" when there is no head.
inline std::string bodyOf(const std::string &raw) {
    const std::size_t body = raw.find("\r\n\r\n");
    return body == std::string::npos ? std::string() : raw.substr(body + 4);
}

}  // namespace nimbra::test

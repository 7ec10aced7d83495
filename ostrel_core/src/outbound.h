#pragma once

#include "log.h"
#include "net.h"
#include "packet_conn.h"

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace nimbra::ostrel {

using json = nlohmann::ordered_json;

// Where traffic leaves the core. Outbounds are built once per run and live on the
// core's one I/O thread.
class Outbound {
public:
    Outbound(std::string tag, std::string type) : tag_(std::move(tag)), type_(std::move(type)), shownTag_(maskLink(tag_)) {}
    virtual ~Outbound() = default;

    const std::string &tag() const { return tag_; }
    const std::string &type() const { return type_; }
    // The tag as log lines and errors show it: a server without a name is tagged with its
    // whole link, credentials and all.
    const std::string &shownTag() const { return shownTag_; }

    // Opens a stream to the destination and sends `initial` first (with any handshake
    // of the protocol, so the first bytes leave in one packet). Throws DialError.
    virtual awaitable<std::unique_ptr<ProxyStream>> dial(const Destination &destination, asio::const_buffer initial) = 0;
    // Opens a UDP flow; `firstDestination` is where its first datagram goes (a direct flow
    // takes its address family from it). Throws DialError; by default the outbound carries
    // no UDP.
    virtual awaitable<std::unique_ptr<PacketConn>> listenPacket(const Destination &firstDestination);
    // Whether this core can carry traffic through it (a delay is then measured by a real
    // request through it, else by a TCP connect to its server).
    virtual bool carriesTraffic() const { return true; }
    // The proxy server it talks to, for TCP delay tests.
    virtual std::optional<Destination> server() const { return std::nullopt; }
    // The outbound a group currently stands for; itself for the others.
    virtual Outbound &effective() { return *this; }

private:
    std::string tag_;
    std::string type_;
    std::string shownTag_;
};

// A group of outbounds: "selector" keeps its default, "urltest" the member with the
// lowest measured delay.
class GroupOutbound final : public Outbound {
public:
    GroupOutbound(std::string tag, std::string type, std::vector<std::string> members, std::string preferred);

    awaitable<std::unique_ptr<ProxyStream>> dial(const Destination &destination, asio::const_buffer initial) override;
    awaitable<std::unique_ptr<PacketConn>> listenPacket(const Destination &firstDestination) override;
    bool carriesTraffic() const override { return chosen_ && chosen_->carriesTraffic(); }
    std::optional<Destination> server() const override { return chosen_ ? chosen_->server() : std::nullopt; }
    Outbound &effective() override { return chosen_ ? chosen_->effective() : *this; }

    const std::vector<std::string> &memberTags() const { return memberTags_; }
    // Resolves member tags once all outbounds exist; a group must not contain itself.
    void link(const std::map<std::string, Outbound *> &byTag);
    const std::vector<Outbound *> &members() const { return members_; }
    void choose(Outbound *member) { chosen_ = member; }
    Outbound *chosen() const { return chosen_; }

    // urltest settings
    std::string probeUrl;
    std::chrono::milliseconds interval{180'000};
    int toleranceMs = 50;

private:
    std::vector<std::string> memberTags_;
    std::string preferred_;
    std::vector<Outbound *> members_;
    Outbound *chosen_ = nullptr;
    bool linking_ = false;
};

// Every socket the core opens towards the network comes from one of these, so that it can
// be kept off the VPN's own TUN device. Throw std::system_error.
tcp::socket openTcpSocket(const asio::any_io_executor &executor, tcp protocol);
udp::socket openUdpSocket(const asio::any_io_executor &executor, udp protocol);

// Builds one outbound from its configuration object. Protocols the core does not carry
// still build (their server is known for TCP delay tests) but refuse to dial.
std::unique_ptr<Outbound> makeOutbound(const json &config, const std::string &tag);

// Every outbound of one run, by tag, groups linked.
class Outbounds {
public:
    // Throws std::runtime_error naming the first problem.
    explicit Outbounds(const json &list);
    Outbound *find(const std::string &tag) const;
    Outbound *first() const { return order_.empty() ? nullptr : order_.front(); }
    std::vector<GroupOutbound *> groups(const std::string &type) const;

private:
    std::vector<std::unique_ptr<Outbound>> owned_;
    std::vector<Outbound *> order_;
    std::map<std::string, Outbound *> byTag_;
};

}  // namespace nimbra::ostrel

// The core's own DNS: its wire format and cache on their own, then the DNS section as a
// whole against real servers on loopback that this test runs: plain DNS over UDP and TCP
// (able to truncate or stay silent), DNS over TLS and over HTTPS with a certificate
// authority made at run time, and ss-server as a detour.
#include "core_test_support.h"

#include "dns_cache.h"
#include "dns_message.h"
#include "dns_rules.h"
#include "dns_service.h"
#include "doh_answer.h"
#include "log.h"
#include "system_dns_servers.h"

#include <asio/ssl.hpp>
#include <srs/codec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

using namespace nimbra::ostrel;
namespace wire = nimbra::ostrel::dns;
namespace test = nimbra::test;
namespace singbox_config = nimbra::singbox_config;
using Bytes = std::vector<std::uint8_t>;
using asio::ip::udp;

namespace {

// Every test server binds this address, and every server in the sections under test points at it.
const auto kLoopback = asio::ip::make_address("127.0.0.1");

// Decodes hex digit pairs as the crypto tests do; an odd trailing digit is dropped, and each pair
// is copied into a std::string for stoi.
Bytes hexBytes(std::string_view text) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(std::uint8_t(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    return out;
}

// ---- Messages as the test's servers write them, independently of the core's writer.

void put16(Bytes &out, std::uint16_t value) {
    // Network byte order: put16(0x1234) appends 0x12 then 0x34.
    out.push_back(std::uint8_t(value >> 8));
    out.push_back(std::uint8_t(value));
}

void put32(Bytes &out, std::uint32_t value) {
    // The high half goes first, so put32(300) appends 00 00 01 2c.
    put16(out, std::uint16_t(value >> 16));
    put16(out, std::uint16_t(value));
}

// Writes a dotted name as length-prefixed labels ending in a zero byte, with no compression:
// "ns.test" becomes 2 n s 4 t e s t 0. A trailing dot adds no empty label, because the loop ends
// once start reaches the end, and an empty name gives the zero byte alone.
Bytes nameBytes(const std::string &name) {
    Bytes out;
    std::size_t start = 0;
    while (start < name.size()) {
        // find returns npos when no dot follows, and min clamps that to the end so the last label
        // runs to the end of the name.
        const std::size_t dot = std::min(name.find('.', start), name.size());
        out.push_back(std::uint8_t(dot - start));
        out.insert(out.end(), name.begin() + std::ptrdiff_t(start), name.begin() + std::ptrdiff_t(dot));
        start = dot + 1;
    }
    out.push_back(0);
    return out;
}

// A resource record: owner name as given (full or a pointer), type, class 1 (IN), 32-bit TTL, then
// the data after its 16-bit length.
Bytes record(const Bytes &owner, std::uint16_t type, std::uint32_t ttl, const Bytes &data) {
    Bytes out = owner;
    put16(out, type);
    put16(out, 1);
    put32(out, ttl);
    put16(out, std::uint16_t(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// The parts of a query that the test servers need in order to answer it and to record what was
// asked.
struct Asked {
    std::uint16_t id = 0;
    std::string name;
    std::uint16_t type = 0;
    std::size_t end = 0;  // where the question ends
};

// A query's question as a server reads it: plain labels, no compression.
std::optional<Asked> readAsked(const Bytes &query) {
    // The smallest question is 12 header bytes, a 1-byte root name, and 4 bytes of type and class,
    // so 17 bytes.
    if (query.size() < 17) return std::nullopt;
    Asked asked;
    asked.id = std::uint16_t(query[0] << 8 | query[1]);
    // The question starts right after the 12-byte header; the question count is not read, and only
    // the first question is parsed.
    std::size_t at = 12;
    while (at < query.size() && query[at] != 0) {
        const std::size_t length = query[at];
        // The >= requires at least one byte after the label, for the next length or the
        // terminator, so a label that runs to the very end is refused.
        if (at + 1 + length >= query.size()) return std::nullopt;
        if (!asked.name.empty()) asked.name += '.';
        // The name is lowercased, so the zone maps match whatever mix of case the client sends.
        for (std::size_t i = 0; i < length; ++i) asked.name += char(std::tolower(query[at + 1 + i]));
        at += 1 + length;
    }
    // at points at the terminating zero; that byte plus two for type and two for class must fit,
    // and the type is the two bytes after the zero.
    if (at + 5 > query.size()) return std::nullopt;
    asked.type = std::uint16_t(query[at + 1] << 8 | query[at + 2]);
    // end is one past the class, so the answer can copy the question verbatim.
    asked.end = at + 5;
    return asked;
}

// What a test server knows: addresses by name, aliases, one TTL for all.
struct Zone {
    // Both address families share one list per name; answers take only the addresses of the family
    // that was asked.
    std::map<std::string, std::vector<std::string>> addresses;
    // One level of aliases: answer follows at most one alias, and the target itself is not looked
    // up as an alias.
    std::map<std::string, std::string> aliases;
    std::uint32_t ttl = 300;

    // The answer to a query: an alias first, then the addresses of its target; names it
    // does not know get NXDOMAIN with the zone's SOA.
    Bytes answer(const Bytes &query, bool truncate) const {
        // An unparsable query gets an empty reply.
        const auto asked = readAsked(query);
        if (!asked) return {};
        std::vector<Bytes> records;
        std::string target = asked->name;
        // 0xc00c is a compression pointer to offset 12, where the copied question name begins, so
        // the CNAME's owner is the asked name exactly as written.
        const Bytes pointer = {0xc0, 0x0c};
        if (const auto alias = aliases.find(target); alias != aliases.end()) {
            records.push_back(record(pointer, wire::kTypeCname, ttl, nameBytes(alias->second)));
            target = alias->second;
        }
        const auto found = addresses.find(target);
        // A name counts as known when it has addresses or is an alias, so an alias whose target
        // has none still gets NOERROR with only the CNAME.
        const bool known = found != addresses.end() || target != asked->name;
        if (found != addresses.end()) {
            for (const std::string &text : found->second) {
                const auto address = asio::ip::make_address(text);
                // Addresses of the other family are left out, so an AAAA query for a name with
                // only IPv4 addresses gets NOERROR with no records rather than NXDOMAIN.
                if (address.is_v4() && asked->type == wire::kTypeA) {
                    const auto bytes = address.to_v4().to_bytes();
                    // Address records name the target in full rather than by pointer.
                    records.push_back(record(nameBytes(target), wire::kTypeA, ttl, Bytes(bytes.begin(), bytes.end())));
                } else if (address.is_v6() && asked->type == wire::kTypeAaaa) {
                    const auto bytes = address.to_v6().to_bytes();
                    records.push_back(record(nameBytes(target), wire::kTypeAaaa, ttl, Bytes(bytes.begin(), bytes.end())));
                }
            }
        }
        // Truncation drops every record but keeps the header, the question and the TC bit, so the
        // client gets nothing usable and has to ask again over TCP.
        if (truncate) records.clear();
        Bytes out;
        put16(out, asked->id);
        // 0x8580 sets QR, AA, RD and RA; 0x0200 is TC, and rcode 3 is NXDOMAIN for unknown names.
        put16(out, std::uint16_t(0x8580 | (truncate ? 0x0200 : 0) | (known ? 0 : 3)));
        // One question, the records as answers, one authority record only for an unknown name, and
        // no additional records.
        put16(out, 1);
        put16(out, std::uint16_t(records.size()));
        put16(out, known ? 0 : 1);
        put16(out, 0);
        // The question is copied byte for byte, so the case the client used comes back unchanged.
        out.insert(out.end(), query.begin() + 12, query.begin() + std::ptrdiff_t(asked->end));
        for (const Bytes &r : records) out.insert(out.end(), r.begin(), r.end());
        // An unknown name carries an SOA in the authority section; the record itself lives 3600 s,
        // but its minimum field is 60, and the negative TTL test expects 60.
        if (!known) {
            Bytes soa = nameBytes("ns.test");
            const Bytes mailbox = nameBytes("hostmaster.test");
            soa.insert(soa.end(), mailbox.begin(), mailbox.end());
            // Serial, refresh, retry, expire and minimum, in their RFC 1035 order.
            for (std::uint32_t value : {1u, 7200u, 3600u, 86400u, 60u}) put32(soa, value);
            const Bytes authority = record(nameBytes("test"), wire::kTypeSoa, 3600, soa);
            out.insert(out.end(), authority.begin(), authority.end());
        }
        return out;
    }
};

// ---- Servers

// Serves length-framed DNS (RFC 1035 4.2.2) on any stream until it ends.
template <typename Stream>
awaitable<void> serveFramed(Stream &stream, const Zone &zone, const bool &silent, int &count) {
    // Each query is a 2-byte big-endian length followed by exactly that many bytes; any read
    // error, including the peer closing or stop() closing the socket, ends the session.
    while (true) {
        std::uint8_t length[2];
        auto [error, size] = co_await asio::async_read(stream, asio::buffer(length), noThrow);
        if (error) co_return;
        Bytes query(std::size_t(length[0] << 8 | length[1]));
        auto [bodyError, bodySize] = co_await asio::async_read(stream, asio::buffer(query), noThrow);
        if (bodyError) co_return;
        // The count rises before the silent check, so a silent server still records every query it
        // swallows.
        ++count;
        // silent is a reference to the server's flag, so changing it during a test affects
        // sessions that are already open.
        if (silent) continue;
        const Bytes answer = zone.answer(query, false);
        // The reply gets its own 2-byte length prefix before the message.
        Bytes framed = {std::uint8_t(answer.size() >> 8), std::uint8_t(answer.size())};
        framed.insert(framed.end(), answer.begin(), answer.end());
        co_await asio::async_write(stream, asio::buffer(framed), noThrow);
    }
}

// Closes what its sessions hold open when the server stops.
class Sessions {
public:
    // Every session registers how to close itself, so stop() can end coroutines that are waiting
    // on reads.
    void add(std::function<void()> close) { closers_.push_back(std::move(close)); }
    void closeAll() {
        for (auto &close : closers_) close();
        // Clearing releases the captured sockets and makes a second closeAll do nothing.
        closers_.clear();
    }

private:
    std::vector<std::function<void()>> closers_;
};

// Plain DNS over UDP and TCP on one loopback port.
class DnsServer {
public:
    DnsServer(asio::io_context &io, Zone zone) : zone_(std::move(zone)), acceptor_(io), udp_(io) {
        // UDP and TCP must share one port so that at("udp") and at("tcp") name the same number;
        // the acceptor takes any free TCP port, and if UDP cannot bind that port a new acceptor is
        // tried, up to 20 times.
        for (int attempt = 0; attempt < 20 && !udp_.is_open(); ++attempt) {
            acceptor_ = tcp::acceptor(io, tcp::endpoint(kLoopback, 0));
            asio::error_code error;
            udp_.open(udp::v4());
            // The error-code overload keeps a taken UDP port from throwing out of the constructor.
            udp_.bind(udp::endpoint(kLoopback, acceptor_.local_endpoint().port()), error);
            // Closing the socket leaves is_open false, which makes the loop try again.
            if (error) udp_.close();
        }
        // Both loops are only queued here; they run when the fixture drives the io_context.
        asio::co_spawn(io, udpLoop(), asio::detached);
        asio::co_spawn(io, acceptLoop(), asio::detached);
    }
    // Read from the TCP acceptor, which holds the same port as UDP once binding succeeded.
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    std::string at(const std::string &scheme) const { return scheme + "://127.0.0.1:" + std::to_string(port()); }
    // Closing makes pending operations finish with errors: the accept loop returns, the UDP loop
    // sees is_open false, and each session's read fails.
    void stop() {
        asio::error_code ignored;
        acceptor_.close(ignored);
        udp_.close(ignored);
        sessions_.closeAll();
    }

    // When set, queries are read and counted but never answered, so only the client's time-out
    // ends them.
    bool silent = false;
    // Applies to UDP answers only; sessions over TCP always ask answer for the full answer.
    bool truncate = false;
    int udpQueries = 0;
    int tcpQueries = 0;
    // Name and type of every parsable UDP query, in arrival order; queries over TCP are not
    // recorded here.
    std::vector<std::pair<std::string, std::uint16_t>> asked;
    // Called for each UDP datagram before the silent check, so a test can act the moment a query
    // arrives, even at a silent server.
    std::function<void()> onQuery;

private:
    awaitable<void> udpLoop() {
        // 65535 bytes holds any UDP datagram.
        Bytes buffer(65535);
        while (udp_.is_open()) {
            udp::endpoint sender;
            auto [error, size] = co_await udp_.async_receive_from(asio::buffer(buffer), sender, noThrow);
            // A failed receive is skipped; after stop() closes the socket, the loop condition ends
            // the loop.
            if (error) continue;
            const Bytes query(buffer.begin(), buffer.begin() + std::ptrdiff_t(size));
            ++udpQueries;
            if (const auto question = readAsked(query)) asked.emplace_back(question->name, question->type);
            if (onQuery) onQuery();
            if (silent) continue;
            const Bytes answer = zone_.answer(query, truncate);
            co_await udp_.async_send_to(asio::buffer(answer), sender, noThrow);
        }
    }
    awaitable<void> acceptLoop() {
        while (true) {
            auto [error, socket] = co_await acceptor_.async_accept(noThrow);
            if (error) co_return;
            // Shared ownership lets both the session coroutine and the closer keep the socket
            // alive after this iteration.
            auto shared = std::make_shared<tcp::socket>(std::move(socket));
            sessions_.add([shared] {
                asio::error_code ignored;
                shared->close(ignored);
            });
            // The session reads silent, zone_ and tcpQueries through this server, so the server
            // must outlive it; the fixture stops servers in TearDown and runs the context before
            // destroying them.
            asio::co_spawn(acceptor_.get_executor(), [this, shared]() -> awaitable<void> {
                co_await serveFramed(*shared, zone_, silent, tcpQueries);
            }, asio::detached);
        }
    }

    Zone zone_;
    tcp::acceptor acceptor_;
    udp::socket udp_;
    Sessions sessions_;
};

// ---- A certificate authority made at run time; the core's TLS client trusts it
// through SSL_CERT_FILE.

struct KeyDeleter {
    // Lets unique_ptr release OpenSSL keys and certificates with their own free functions.
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct CertDeleter {
    void operator()(X509 *cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

// A private key and the certificate for it, each freed with its owner.
struct Identity {
    Key key;
    Cert cert;
};

// Builds one X509v3 extension from its text form, with issuer and subject set in the context so
// values that depend on them can be filled in, then adds it to the certificate.
void addExtension(X509 *cert, X509 *issuer, int nid, const std::string &value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    // A null result means OpenSSL could not parse the value for that extension.
    if (!extension) throw std::runtime_error("certificate extension");
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
}

// A certificate for `names` (a subjectAltName value), signed by `issuer`, or by itself
// as an authority when there is none.
Identity makeIdentity(const std::string &commonName, const std::string &names, const Identity *issuer) {
    // Each identity gets a fresh P-256 key.
    Identity identity{Key(EVP_EC_gen("P-256")), Cert(X509_new())};
    X509 *cert = identity.cert.get();
    // Version value 2 means X.509 v3, which the extensions below need.
    X509_set_version(cert, 2);
    // One counter for every certificate made in the process, so serials are distinct and start at
    // 2.
    static long serial = 1;
    ASN1_INTEGER_set(X509_get_serialNumber(cert), ++serial);
    // Valid from an hour ago to a day ahead, so small clock differences do not matter.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, identity.key.get());
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>(commonName.c_str()), -1, -1, 0);
    // With no issuer, the certificate is its own issuer and is signed with its own key, which
    // makes it a root.
    X509 *signer = issuer ? issuer->cert.get() : cert;
    X509_set_issuer_name(cert, X509_get_subject_name(signer));
    // A leaf gets its subjectAltName names and the serverAuth usage; a root gets the CA constraint
    // and certificate-signing usage instead.
    if (issuer) {
        addExtension(cert, signer, NID_subject_alt_name, names);
        addExtension(cert, signer, NID_ext_key_usage, "serverAuth");
    } else {
        addExtension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    }
    // Signing comes last, because the signature covers every field set above.
    X509_sign(cert, issuer ? issuer->key.get() : identity.key.get(), EVP_sha256());
    return identity;
}

// Two chains whose server certificates carry the same names, so only the authority differs.
// Members are built in declaration order, so each authority exists before the certificate it
// signs.
struct Pki {
    Identity authority = makeIdentity("Nimbra Test Root", "", nullptr);
    Identity server = makeIdentity("dns.test", "DNS:dns.test,IP:127.0.0.1", &authority);
    Identity strangerAuthority = makeIdentity("Somebody Else", "", nullptr);
    Identity stranger = makeIdentity("dns.test", "DNS:dns.test,IP:127.0.0.1", &strangerAuthority);
    // The process ID in the file name keeps parallel runs from sharing one file.
    std::filesystem::path caFile = std::filesystem::temp_directory_path() / ("nimbra-dns-ca-" + std::to_string(::getpid()) + ".pem");

    // Only the trusted root is written out; the stranger's authority is never trusted, and setenv
    // overwrites any SSL_CERT_FILE already set.
    Pki() {
        FILE *file = std::fopen(caFile.c_str(), "w");
        PEM_write_X509(file, authority.cert.get());
        std::fclose(file);
        ::setenv("SSL_CERT_FILE", caFile.c_str(), 1);
    }
    // The file is removed when the static instance is destroyed at exit.
    ~Pki() { std::filesystem::remove(caFile); }
};

// Built once on first call; tests that use TLS call it before making any service, so SSL_CERT_FILE
// is set before the core's TLS client reads it.
Pki &pki() {
    static Pki instance;
    return instance;
}

// DNS over TLS, or over HTTPS when `http`, with the given certificate.
class TlsDnsServer {
public:
    // The context holds only the given leaf certificate and key, so a client must trust that
    // certificate's issuer directly.
    TlsDnsServer(asio::io_context &io, Zone zone, const Identity &identity, bool http)
        : zone_(std::move(zone)), http_(http), context_(asio::ssl::context::tls_server), acceptor_(io, tcp::endpoint(kLoopback, 0)) {
        SSL_CTX_use_certificate(context_.native_handle(), identity.cert.get());
        SSL_CTX_use_PrivateKey(context_.native_handle(), identity.key.get());
        asio::co_spawn(io, acceptLoop(), asio::detached);
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    void stop() {
        asio::error_code ignored;
        acceptor_.close(ignored);
        sessions_.closeAll();
    }

    bool silent = false;
    int queries = 0;
    int connections = 0;
    std::vector<std::uint16_t> requestIds;  // DoH: the IDs of the queries as posted
    // Each request's line and headers as received, in order, including the blank line that ends
    // them.
    std::vector<std::string> requestHeads;

private:
    using TlsSocket = asio::ssl::stream<tcp::socket>;

    awaitable<void> acceptLoop() {
        while (true) {
            auto [error, socket] = co_await acceptor_.async_accept(noThrow);
            if (error) co_return;
            auto stream = std::make_shared<TlsSocket>(std::move(socket), context_);
            // Closing the TCP socket under the TLS stream ends a pending handshake or read.
            sessions_.add([stream] {
                asio::error_code ignored;
                stream->lowest_layer().close(ignored);
            });
            asio::co_spawn(acceptor_.get_executor(), session(stream), asio::detached);
        }
    }

    awaitable<void> session(std::shared_ptr<TlsSocket> stream) {
        // A failed handshake ends the session before connections is counted, so connections counts
        // only completed handshakes.
        auto [error] = co_await stream->async_handshake(asio::ssl::stream_base::server, noThrow);
        if (error) co_return;  // a client that refused the certificate
        ++connections;
        if (!http_) {
            co_await serveFramed(*stream, zone_, silent, queries);
            co_return;
        }
        // The buffer carries bytes read past the current head, such as a body that arrived with
        // it, into the next step.
        std::string buffer;
        while (true) {
            // headSize includes the blank line, so whatever follows it in buffer belongs to the
            // body.
            auto [headError, headSize] = co_await asio::async_read_until(*stream, asio::dynamic_buffer(buffer), "\r\n\r\n", noThrow);
            if (headError) co_return;
            const std::string head = buffer.substr(0, headSize);
            buffer.erase(0, headSize);
            requestHeads.push_back(head);
            const std::size_t lengthAt = head.find("Content-Length: ");
            // Matches the exact header spelling; 16 is the length of "Content-Length: ", and a
            // missing header means an empty body.
            const std::size_t length = lengthAt == std::string::npos ? 0 : std::stoul(head.substr(lengthAt + 16));
            // Reads only the part of the body that has not arrived yet.
            if (buffer.size() < length) {
                auto [bodyError, ignored] =
                    co_await asio::async_read(*stream, asio::dynamic_buffer(buffer), asio::transfer_exactly(length - buffer.size()), noThrow);
                if (bodyError) co_return;
            }
            const Bytes query(buffer.begin(), buffer.begin() + std::ptrdiff_t(length));
            buffer.erase(0, length);
            ++queries;
            // The DNS ID is the first two body bytes, recorded before any answer is written.
            requestIds.push_back(std::uint16_t(query.at(0) << 8 | query.at(1)));
            if (silent) continue;
            const Bytes answer = zone_.answer(query, false);
            // Zone::answer copies the posted query's ID; the declared length lets the client keep
            // the connection for its next query.
            std::string response = "HTTP/1.1 200 OK\r\nContent-Type: application/dns-message\r\nContent-Length: " +
                                   std::to_string(answer.size()) + "\r\n\r\n";
            response.append(answer.begin(), answer.end());
            co_await asio::async_write(*stream, asio::buffer(response), noThrow);
        }
    }

    Zone zone_;
    bool http_;
    asio::ssl::context context_;
    tcp::acceptor acceptor_;
    Sessions sessions_;
};

// ---- The fixture: one I/O context for the servers and the core, driven until a
// coroutine of the test ends. The guard only fails a test that hangs.

Zone remoteZone() {
    Zone zone;
    zone.addresses = {{"www.test", {"10.0.0.1", "2001:db8::1"}}, {"dns.test", {"127.0.0.1"}}, {"corp.test", {"10.0.0.3"}}};
    zone.aliases = {{"alias.test", "www.test"}};
    return zone;
}

Zone directZone() {
    Zone zone;
    zone.addresses = {{"www.test", {"10.9.9.9"}}, {"corp.test", {"10.9.0.1"}}, {"dns.test", {"127.0.0.1"}}};
    return zone;
}

class DnsServiceTest : public ::testing::Test {
protected:
    // Stops every server and service, then drives the context for up to the guard time so their
    // coroutines see the closures and end. io is declared before the other members, so it is
    // destroyed after them.
    void TearDown() override {
        for (auto &stop : stops_) stop();
        io.restart();
        io.run_for(std::chrono::seconds(test::kGuardSeconds));
    }

    // Takes ownership of a server, queues its stop for TearDown, and returns a reference that
    // stays valid for the whole test.
    template <typename Server>
    Server &keep(std::unique_ptr<Server> server) {
        Server &ref = *server;
        stops_.push_back([&ref] { ref.stop(); });
        // A shared_ptr<void> made from the unique_ptr keeps the right deleter, so one list holds
        // servers of any type.
        owned_.push_back(std::shared_ptr<void>(std::move(server)));
        return ref;
    }
    DnsServer &dnsServer(Zone zone) { return keep(std::make_unique<DnsServer>(io, std::move(zone))); }

    // Runs one coroutine on the fixture's context in steps of 100 ms until it completes or the
    // guard time passes, then returns its value or rethrows its exception.
    template <typename T>
    T run(awaitable<T> task) {
        std::optional<T> result;
        std::exception_ptr failure;
        bool done = false;
        asio::co_spawn(io, std::move(task), [&](std::exception_ptr error, T value) {
            failure = error;
            if (!error) result = std::move(value);
            done = true;
        });
        // restart is needed because the context counts as stopped after an earlier run ran out of
        // work.
        io.restart();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(test::kGuardSeconds);
        while (!done && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(100));
        // A hang throws instead of returning an empty value, so the test fails with a message.
        if (!done) throw std::runtime_error("the operation did not finish in time");
        if (failure) std::rethrow_exception(failure);
        return std::move(*result);
    }

    // Each call builds new outbounds from the list and a new service over them using the current
    // tuning, so tuning must be changed before this call; by default the only outbound is a direct
    // one tagged "direct".
    DnsService &service(const json &section, const json &outboundList = json::array({{{"type", "direct"}, {"tag", "direct"}}})) {
        outbounds_.push_back(std::make_unique<Outbounds>(outboundList));
        services_.push_back(std::make_unique<DnsService>(section, *outbounds_.back(),
                                                         singbox_config::Options{std::filesystem::temp_directory_path(), true},
                                                         json::array(), tuning));
        // The service is kept in services_ and closed in TearDown, so the reference returned stays
        // valid for the whole test.
        DnsService *made = services_.back().get();
        stops_.push_back([made] { made->close(); });
        return *made;
    }

    // One query through the service, as the TUN inbound hands it over.
    std::optional<wire::Response> ask(DnsService &dns, const std::string &name, std::uint16_t type, DnsQueryContext context = {}) {
        // buildQuery picks a random ID, so the answer's ID must match that of this query.
        const Bytes query = wire::buildQuery(name, type);
        const Bytes answer = run(dns.exchange(query, context));
        auto parsed = wire::parseResponse(answer);
        // An empty or unparsable answer comes back as nullopt, and only a parsed answer has its ID
        // checked.
        if (parsed) {
            EXPECT_EQ(parsed->id, wire::idOf(query)) << name;
        }
        return parsed;
    }
    // Empty server and strategy leave both choices to the service; addresses come back as text in
    // the service's order.
    std::vector<std::string> lookup(DnsService &dns, const std::string &name, const std::string &server = {}, const std::string &strategy = {}) {
        std::vector<std::string> out;
        for (const auto &address : run(dns.lookup(name, server, strategy))) out.push_back(address.to_string());
        return out;
    }

    asio::io_context io;
    // A 3-second time-out per query and no clock of the test's own; tests shorten the time-out or
    // set a clock before calling service().
    DnsServiceTuning tuning{std::chrono::seconds(3), {}};

private:
    std::vector<std::function<void()>> stops_;
    std::vector<std::shared_ptr<void>> owned_;
    std::vector<std::unique_ptr<Outbounds>> outbounds_;
    std::vector<std::unique_ptr<DnsService>> services_;
};

// Addresses joined by commas in answer order; an answer with none gives the empty string.
std::string addressText(const wire::Response &response) {
    std::string out;
    for (const auto &address : response.addresses) out += (out.empty() ? "" : ",") + address.to_string();
    return out;
}

// Counts matching lines among the log's recent lines; the log is shared across tests, so tests
// compare counts before and after an action.
int logCount(const std::string &text) {
    int count = 0;
    for (const std::string &line : Log::instance().recent()) count += line.find(text) != std::string::npos ? 1 : 0;
    return count;
}

// ---- The wire format

// www.example.com -> CNAME cdn.example.net -> CNAME edge.cdn.example.net -> two A records,
// every later name a compression pointer into an earlier one, with an EDNS0 record.
const char *const kCnameChain =
    "1a2b8180000100040000000103777777076578616d706c6503636f6d0000010001c00c000500010000012c00110363646e076578616d706c65"
    "036e657400c02d000500010000007800070465646765c02dc04a000100010000003c00045db8d822c04a000100010000002d00045db8d823"
    "00002904d0000000000000";

// The query is written with mixed case and a trailing dot; the parser lowercases the name and
// drops the dot, while answers keep the bytes as asked.
TEST(DnsMessage, QueriesAndAnswersReadBackAsWritten) {
    const Bytes query = wire::buildQuery("WWW.Example.COM.", wire::kTypeAaaa);
    const auto parsed = wire::parseQuery(query);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->question.name, "www.example.com");
    EXPECT_EQ(parsed->question.type, wire::kTypeAaaa);
    EXPECT_EQ(parsed->question.klass, wire::kClassIn);
    EXPECT_EQ(parsed->flags & 0x0100, 0x0100);  // recursion desired
    // Random IDs: a run of queries does not repeat one ID throughout.
    std::set<std::uint16_t> ids;
    // Passes if just two of 16 IDs differ, so a random generator fails only when all 16 draws are
    // equal.
    for (int i = 0; i < 16; ++i) ids.insert(wire::idOf(wire::buildQuery("a.test", wire::kTypeA)));
    EXPECT_GT(ids.size(), 1u);

    // For every rcode, the answer must echo the ID and the question, carry no addresses or TTL,
    // and contain the 17-byte name exactly as written in the query.
    for (const auto rcode : {wire::Rcode::NoError, wire::Rcode::ServerFailure, wire::Rcode::Refused, wire::Rcode::NameError}) {
        const Bytes answer = wire::buildAnswer(*parsed, rcode);
        const auto reread = wire::parseResponse(answer);
        ASSERT_TRUE(reread);
        EXPECT_EQ(reread->id, parsed->id);
        EXPECT_EQ(reread->rcode(), std::uint8_t(rcode));
        EXPECT_TRUE(reread->addresses.empty());
        EXPECT_FALSE(reread->ttl);
        ASSERT_TRUE(reread->question);
        EXPECT_TRUE(reread->question->sameAs(parsed->question));
        // The question goes back as it was asked, case included (0x20 randomisation).
        EXPECT_NE(std::search(answer.begin(), answer.end(), query.begin() + 12, query.begin() + 12 + 17), answer.end());
    }

    // Addresses come from the end of the chain, behind the two aliases.
    const auto chain = wire::parseResponse(hexBytes(kCnameChain));
    ASSERT_TRUE(chain);
    EXPECT_EQ(addressText(*chain), "93.184.216.34,93.184.216.35");
    EXPECT_EQ(chain->ttl, 45u);  // the smallest of the answer section
    Bytes rewritten = hexBytes(kCnameChain);
    // rewriteTtls applies the function to each record's TTL, so the smallest rises from 45 to 46,
    // while setId changes only the header.
    ASSERT_TRUE(wire::rewriteTtls(rewritten, [](std::uint32_t ttl) { return ttl + 1; }));
    wire::setId(rewritten, 0x4242);
    EXPECT_EQ(wire::parseResponse(rewritten)->ttl, 46u);
    EXPECT_EQ(wire::idOf(rewritten), 0x4242);
    EXPECT_EQ(rewritten[rewritten.size() - 6], 0) << "the EDNS0 flags are not a TTL";

    // A negative answer lives as long as its SOA says, within the cap.
    Zone zone;
    // An empty zone knows no name, so the query gets NXDOMAIN with the SOA, and the negative TTL
    // comes from the SOA's minimum of 60 rather than its record TTL of 3600.
    const auto negative = wire::parseResponse(zone.answer(wire::buildQuery("nothing.test", wire::kTypeA), false));
    ASSERT_TRUE(negative);
    EXPECT_EQ(negative->rcode(), 3);
    EXPECT_EQ(negative->ttl, 60u);
    // With a 5-second TTL and an alias, an AAAA query must return only the IPv6 address of the
    // target.
    zone.ttl = 5;
    zone.aliases = {{"a.test", "b.test"}};
    zone.addresses = {{"b.test", {"192.0.2.1", "2001:db8::2"}}};
    const auto aliased = wire::parseResponse(zone.answer(wire::buildQuery("a.test", wire::kTypeAaaa), false));
    EXPECT_EQ(addressText(*aliased), "2001:db8::2");

    EXPECT_EQ(wire::typeFromName("https"), wire::kTypeHttps);
    EXPECT_EQ(wire::typeName(wire::kTypeAaaa), "AAAA");
    // Refused names: an empty label, a leading dot, a 64-byte label, and a name over 255 bytes.
    for (const std::string &name : {std::string("a..b"), std::string(".a"), std::string(64, 'x'), std::string(300, 'x')}) {
        EXPECT_THROW(wire::buildQuery(name, wire::kTypeA), std::invalid_argument) << name;
    }
    EXPECT_EQ(wire::parseQuery(wire::buildQuery(".", wire::kTypeA))->question.name, "") << "the root is a name";
}

TEST(DnsMessage, MalformedMessagesAreRefusedWithoutReadingPastTheEnd) {
    const std::string query = "00010100000100000000000001610474657374000001" "0001";  // a.test A
    // Query cases are read as a query, and again as a response once the response bit is
    // set, unless that makes them valid.
    enum Reader { AsQuery, AsResponse, AsBoth };
    struct Case {
        const char *what;
        std::string hex;
        Reader reader;
    };
    // 0x40 is a label length of 64, one over the limit, followed by 64 bytes.
    const std::string longLabel = "40" + std::string(128, 'a') ;
    std::string longName;
    for (int i = 0; i < 5; ++i) longName += "3f" + std::string(126, '6');  // five 63-byte labels: 320 bytes
    const std::vector<Case> cases = {
        {"empty", "", AsBoth},
        {"short header", "0001010000", AsBoth},
        {"a response is not a query", "00018100000100000000000001610474657374000001" "0001", AsQuery},
        {"no question", "000101000000000000000000", AsQuery},
        {"question cut short", query.substr(0, query.size() - 2), AsBoth},
        {"label cut short", "0001010000010000000000000561", AsBoth},
        {"label over 63 bytes", "000101000001000000000000" + longLabel + "0000010001", AsBoth},
        {"name over 255 bytes", "000101000001000000000000" + longName + "0000010001", AsBoth},
        {"pointer to itself", "00010100000100000000000001" "61c00c00010001", AsBoth},
        {"pointer forward", "000101000001000000000000c00e00000100010000", AsBoth},
        {"pointer into the header", "000101000001000000000000c00200010001", AsBoth},
        {"reserved label type", "0001010000010000000000008161000001" "0001", AsBoth},
        {"record past the end", "00018180000100010000000001610474657374000001" "0001c00c0001000100000e100004c000", AsResponse},
        {"A record of 5 bytes", "00018180000100010000000001610474657374000001" "0001c00c0001000100000e100005c000020101", AsResponse},
        {"CNAME beyond its data", "00018180000100010000000001610474657374000005" "0001c00c0005000100000e10000201" "62" "00", AsResponse},
        {"count beyond the records", "00018180000100020000000001610474657374000001" "0001c00c0001000100000e100004c0000201", AsResponse},
    };
    for (const Case &c : cases) {
        // Vectors of exactly the message's size: the sanitizers see any read past them.
        Bytes bytes = hexBytes(c.hex);
        // Readers of queries see the AsQuery and AsBoth cases.
        if (c.reader != AsResponse) {
            const std::vector<std::uint8_t> exact(bytes);
            EXPECT_FALSE(wire::parseQuery(exact)) << c.what;
        }
        // Setting the top bit of byte 2, the QR flag, makes a query-shaped message read as a
        // response, so the same damage is tried on the response reader; two bytes or fewer have no
        // flags to set.
        if (c.reader == AsBoth && bytes.size() > 2) bytes[2] |= 0x80;
        if (c.reader != AsQuery) {
            EXPECT_FALSE(wire::parseResponse(bytes)) << c.what;
        }
    }
    // The well-formed neighbours of those cases do parse.
    EXPECT_TRUE(wire::parseQuery(hexBytes(query)));
    // The well-formed response: the record past the end of the message shortened and corrected.
    EXPECT_TRUE(wire::parseResponse(hexBytes("00018180000100010000000001610474657374000001" "0001c00c0001000100000e100004c0000201")));
}

TEST(DnsCache, EntriesAgeOnTheInjectedClockAndTheOldestLeaves) {
    auto now = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
    // Capacity 2, and the cache reads time only through the lambda, so the test moves now by hand.
    DnsCache cache(2, [&] { return now; });
    Zone zone;
    zone.ttl = 30;
    zone.addresses = {{"a.test", {"192.0.2.1"}}, {"b.test", {"192.0.2.2"}}, {"c.test", {"192.0.2.3"}}};
    auto question = [](const std::string &name) { return wire::parseQuery(wire::buildQuery(name, wire::kTypeA))->question; };
    auto answerFor = [&](const std::string &name) { return zone.answer(wire::buildQuery(name, wire::kTypeA), false); };

    cache.store(question("a.test"), answerFor("a.test"));
    now += std::chrono::seconds(10);
    // find writes the caller's ID into the returned copy, here 0x5151.
    const auto hit = cache.find(question("a.test"), 0x5151);
    ASSERT_TRUE(hit);
    EXPECT_EQ(wire::idOf(*hit), 0x5151);
    // Stored with TTL 30 and found 10 s later, the answer shows 20.
    EXPECT_EQ(wire::parseResponse(*hit)->ttl, 20u);
    EXPECT_EQ(addressText(*wire::parseResponse(*hit)), "192.0.2.1");
    now += std::chrono::seconds(20);
    // At exactly 30 s the entry has expired, and finding it removes it, so the size drops to 0.
    EXPECT_FALSE(cache.find(question("a.test"), 1)) << "expired after its TTL";
    EXPECT_EQ(cache.size(), 0u);

    cache.store(question("a.test"), answerFor("a.test"));
    cache.store(question("b.test"), answerFor("b.test"));
    cache.store(question("c.test"), answerFor("c.test"));
    // With room for two, storing c.test evicts a.test, the oldest stored.
    EXPECT_FALSE(cache.find(question("a.test"), 1)) << "the oldest left for the third";
    EXPECT_TRUE(cache.find(question("c.test"), 1));
    EXPECT_EQ(cache.size(), 2u);

    // Failures, truncated answers and answers to another question are not kept.
    cache.clear();
    const auto servfail = wire::buildAnswer(*wire::parseQuery(wire::buildQuery("d.test", wire::kTypeA)), wire::Rcode::ServerFailure);
    cache.store(question("d.test"), servfail);
    // The truncated answer carries the TC bit and no records.
    cache.store(question("a.test"), zone.answer(wire::buildQuery("a.test", wire::kTypeA), true));
    // The answer for a.test stored under b.test's question is refused, so store checks the
    // answer's question against the key.
    cache.store(question("b.test"), answerFor("a.test"));
    EXPECT_EQ(cache.size(), 0u);
}

// The HTTP side of DNS over HTTPS, in the forms servers answer with, arriving in any split.
TEST(DohAnswer, ReadsLengthChunkedAndClosedAnswersInAnySplit) {
    // Four binary header bytes plus "message" make 11 bytes, the Content-Length of the first case;
    // the chunked case splits them into 4 and 7.
    const std::string message = "\x12\x34\x81\x80message";
    const std::string type = "Content-Type: application/dns-message\r\n";
    struct Case {
        const char *what;
        std::string bytes;
        bool ends;  // the server closes after the bytes
        std::string expected;  // the message, or "!" for a failure
        bool reusable;
    };
    const std::vector<Case> cases = {
        {"length", "HTTP/1.1 200 OK\r\n" + type + "Content-Length: 11\r\n\r\n" + message, false, message, true},
        {"chunked with extension and trailer",
         "HTTP/1.1 200 OK\r\n" + type + "Transfer-Encoding: chunked\r\n\r\n4;x=y\r\n" + message.substr(0, 4) + "\r\n7\r\n" +
             message.substr(4) + "\r\n0\r\nX-End: 1\r\n\r\n",
         false, message, true},
        {"until the connection closes", "HTTP/1.0 200 OK\r\n" + type + "\r\n" + message, true, message, false},
        {"Connection: close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 11\r\n\r\n" + message, false, message, false},
        {"bytes beyond the answer", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n" + message, false, message.substr(0, 4), false},
        {"not found", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", false, "!", false},
        {"a web page", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 2\r\n\r\nhi", false, "!", false},
        {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc", false, "!", false},
        {"length beyond a message", "HTTP/1.1 200 OK\r\nContent-Length: 70000\r\n\r\n", false, "!", false},
        {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n" + message, true, "!", false},
        {"chunk without its line end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabXY0\r\n\r\n", false, "!", false},
        {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n", false, "!", false},
    };
    for (const Case &c : cases) {
        // A good answer arriving in parts waits for more until it is whole, never failing.
        for (std::size_t cut = 0; cut < c.bytes.size() && c.expected != "!"; ++cut) {
            const auto partial = parseDohAnswer(std::string_view(c.bytes).substr(0, cut), false);
            EXPECT_NE(partial.state, DohAnswer::State::Failed) << c.what << " cut at " << cut;
            if (partial.state == DohAnswer::State::Done) {
                EXPECT_EQ(std::string(partial.message.begin(), partial.message.end()), c.expected) << c.what << " cut at " << cut;
            }
        }
        // The full bytes are read with the case's own close flag.
        const auto answer = parseDohAnswer(c.bytes, c.ends);
        if (c.expected == "!") {
            EXPECT_EQ(answer.state, DohAnswer::State::Failed) << c.what;
            continue;
        }
        ASSERT_EQ(answer.state, DohAnswer::State::Done) << c.what << ": " << answer.error;
        EXPECT_EQ(std::string(answer.message.begin(), answer.message.end()), c.expected) << c.what;
        // Reuse is refused after reading until close, after Connection: close, and when bytes
        // follow the declared length.
        EXPECT_EQ(answer.reusable, c.reusable) << c.what;
    }
}

TEST(SystemDnsServers, ResolvConfNameserversInOrder) {
    // Only nameserver lines with a valid address count, a comment after the address is allowed,
    // and the ';' line, "bogus" and the repeated address are dropped, keeping the first occurrence
    // of each in order.
    const auto servers = parseResolvConf("# managed\nsearch lan\nnameserver 127.0.0.53\noptions edns0\n"
                                         "nameserver 2001:db8::53 # second\n;nameserver 192.0.2.9\nnameserver bogus\nnameserver 127.0.0.53\n");
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(servers[0].to_string(), "127.0.0.53");
    EXPECT_EQ(servers[1].to_string(), "2001:db8::53");
}

// ---- The rules on their own, with the route's rule sets

TEST(DnsRules, MatchNamesTypesOriginsAndRuleSets) {
    // A per-process directory for the binary rule set, removed at the end.
    const auto dir = std::filesystem::temp_directory_path() / ("nimbra-dns-rules-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    nimbra::srs::DefaultRule ads;
    ads.domainSuffix = {"ads.test"};
    nimbra::srs::DefaultRule addressesOnly;  // matches answers, never a query
    addressesOnly.ipCidr = {{{192, 0, 2, 0}, {192, 0, 2, 255}}};
    nimbra::srs::DefaultRule mail;
    mail.domainKeyword = {"mail"};
    mail.queryType = {15};
    const auto bytes = nimbra::srs::encode(nimbra::srs::RuleSet{nimbra::srs::kVersion2, {ads, addressesOnly, mail}}, 2);
    std::ofstream(dir / "blocked.srs", std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    const json ruleSets = json::array({
        {{"type", "local"}, {"tag", "blocked"}, {"format", "binary"}, {"path", "blocked.srs"}},
        {{"type", "inline"}, {"tag", "cdn"}, {"rules", json::array({{{"domain_keyword", {"cdn"}}}, {{"port", 443}}})}},
        {{"type", "remote"}, {"tag", "far"}, {"url", "https://example.invalid/x.srs"}},
    });
    const json rules = json::array({
        {{"rule_set", "far"}, {"server", "s"}},                                           // 0: not loaded here: skipped
        {{"rule_set", {"blocked"}}, {"action", "reject"}},                                 // 1
        {{"rule_set", "cdn"}, {"query_type", 28}, {"server", "s"}},                       // 2
        {{"domain_regex", "^v[0-9]+\\."}, {"ip_version", 6}, {"server", "s"}},            // 3
        {{"inbound", "tun-in"}, {"domain", "Exact.Test"}, {"server", "s"}},               // 4
        {{"outbound", {"proxy"}}, {"server", "s"}},                                         // 5
        {{"type", "logical"}, {"mode", "or"}, {"rules", json::array({{{"domain_suffix", ".deep.test"}}, {{"query_type", "TXT"}}})},
         {"server", "s"}},                                                                  // 6
        {{"domain_suffix", "test"}, {"invert", true}, {"action", "route-options"}, {"disable_cache", true}},  // 7
    });
    // Rule sets load from paths relative to dir, and the callback says which server tags exist,
    // here only "s"; the remote set "far" is not loaded, so rule 0 never matches.
    const DnsRules compiled(rules, ruleSets, {dir, true}, [](const std::string &tag) { return tag == "s"; });
    struct Case {
        std::string name;
        std::uint16_t type;
        DnsQueryContext context;
        int rule;  // -1: none
    };
    const std::vector<Case> cases = {
        {"x.ads.test", wire::kTypeA, {}, 1},
        {"ads.test.evil", wire::kTypeA, {}, 7},           // a suffix is not a substring; inverted "test" suffix
        {"mail.test", 15, {}, 1},                         // keyword and query type, both from the binary set
        {"mail.test", wire::kTypeA, {}, -1},
        {"192.0.2.1.test", wire::kTypeA, {}, -1},         // the address-only rule matches no query
        {"cdn.test", wire::kTypeAaaa, {}, 2},
        {"cdn.test", wire::kTypeA, {}, -1},
        {"v4.cdn.test", wire::kTypeA, {}, -1},
        {"v6.example", wire::kTypeAaaa, {}, 3},
        {"v6.example", wire::kTypeA, {}, 7},
        {"exact.test", wire::kTypeA, {"tun-in", ""}, 4},
        {"exact.test", wire::kTypeA, {"mixed-in", ""}, -1},
        {"www.test", wire::kTypeA, {"", "proxy"}, 5},
        {"www.test", wire::kTypeA, {"", "direct"}, -1},
        {"a.deep.test", wire::kTypeA, {}, 6},
        {"deep.test", wire::kTypeA, {}, -1},              // ".deep.test" takes only names under it
        {"x.test", 16, {}, 6},
    };
    for (const Case &c : cases) {
        // match returns the index of the first matching rule at or after the given start, here 0,
        // or nullopt.
        const auto matched = compiled.match({c.name, c.type, c.context}, 0);
        EXPECT_EQ(matched ? int(*matched) : -1, c.rule) << c.name << " " << wire::typeName(c.type);
    }
    EXPECT_EQ(compiled.action(1).kind, DnsRuleAction::Kind::Reject);
    EXPECT_EQ(compiled.action(7).kind, DnsRuleAction::Kind::RouteOptions);
    EXPECT_TRUE(compiled.action(7).disableCache);
    // Starting at rule 2, x.ads.test matches nothing: rule 7's inverted "test" suffix excludes
    // every name under test.
    EXPECT_EQ(compiled.match({"x.ads.test", wire::kTypeA, {}}, 2), std::nullopt) << "evaluation goes on after a rule";
    // A rule naming a server the callback does not know is refused when the rules are compiled.
    EXPECT_THROW(DnsRules(json::array({{{"domain", "a"}, {"server", "gone"}}}), ruleSets, {dir, true}, [](const std::string &) { return false; }),
                 std::runtime_error);
    // Replacing the binary set with text makes loading fail, and that failure also throws.
    std::ofstream(dir / "blocked.srs") << "not a rule set";
    EXPECT_THROW(DnsRules(rules, ruleSets, {dir, true}, [](const std::string &) { return true; }), std::runtime_error);
    std::filesystem::remove_all(dir);
}

// ---- The section against real servers

TEST_F(DnsServiceTest, EveryTransportAnswersFromItsServer) {
    // Builds the certificate authority and sets SSL_CERT_FILE before the service makes any TLS
    // client.
    pki();
    DnsServer &plain = dnsServer(remoteZone());
    TlsDnsServer &dot = keep(std::make_unique<TlsDnsServer>(io, remoteZone(), pki().server, false));
    TlsDnsServer &doh = keep(std::make_unique<TlsDnsServer>(io, remoteZone(), pki().server, true));
    const std::string port = std::to_string(plain.port());
    // One server per transport and spelling: legacy address, URL, and typed fields; the by-name
    // servers resolve dns.test through another tag of this section, one of them restricted to
    // IPv4.
    DnsService &dns = service({{"servers", json::array({
        {{"tag", "udp-legacy"}, {"address", "127.0.0.1:" + port}},
        {{"tag", "udp"}, {"address", plain.at("udp")}},
        {{"tag", "udp-typed"}, {"type", "udp"}, {"server", "127.0.0.1"}, {"server_port", plain.port()}},
        {{"tag", "tcp"}, {"address", plain.at("tcp")}},
        {{"tag", "tcp-typed"}, {"type", "tcp"}, {"server", "127.0.0.1"}, {"server_port", plain.port()}},
        {{"tag", "tls"}, {"address", "tls://127.0.0.1:" + std::to_string(dot.port())}},
        {{"tag", "tls-by-name"}, {"type", "tls"}, {"server", "dns.test"}, {"server_port", dot.port()}, {"domain_resolver", "udp"}},
        {{"tag", "https"}, {"address", "https://127.0.0.1:" + std::to_string(doh.port()) + "/dns-query"}},
        {{"tag", "https-by-name"}, {"type", "https"}, {"server", "dns.test"}, {"server_port", doh.port()}, {"path", "/q"},
         {"domain_resolver", {{"server", "tcp"}, {"strategy", "ipv4_only"}}}},
    })}, {"disable_cache", true}});
    struct Case {
        std::string server;
        // A pointer to the plain server's UDP or TCP counter, chosen per case.
        int DnsServer::*plainCounter;
        TlsDnsServer *tls;
    };
    const std::vector<Case> cases = {{"udp-legacy", &DnsServer::udpQueries, nullptr}, {"udp", &DnsServer::udpQueries, nullptr},
                                     {"udp-typed", &DnsServer::udpQueries, nullptr},  {"tcp", &DnsServer::tcpQueries, nullptr},
                                     {"tcp-typed", &DnsServer::tcpQueries, nullptr},  {"tls", nullptr, &dot},
                                     {"tls-by-name", nullptr, &dot},                  {"https", nullptr, &doh},
                                     {"https-by-name", nullptr, &doh}};
    // A lookup with no strategy asks for both A and AAAA, so every transport must carry exactly
    // two queries; alias.test goes through the CNAME to both addresses, IPv4 first.
    for (const Case &c : cases) {
        const int plainBefore = c.plainCounter ? plain.*c.plainCounter : 0;
        const int tlsBefore = c.tls ? c.tls->queries : 0;
        EXPECT_EQ(lookup(dns, "alias.test", c.server), (std::vector<std::string>{"10.0.0.1", "2001:db8::1"})) << c.server;
        if (c.plainCounter) {
            EXPECT_EQ(plain.*c.plainCounter - plainBefore, 2) << c.server << ": A and AAAA over its transport";
        } else {
            EXPECT_EQ(c.tls->queries - tlsBefore, 2) << c.server;
        }
    }
    // Connections are kept for the next queries.
    const int handshakes = dot.connections + doh.connections;
    EXPECT_EQ(lookup(dns, "www.test", "tls", "ipv4_only"), (std::vector<std::string>{"10.0.0.1"}));
    EXPECT_EQ(lookup(dns, "www.test", "https", "ipv4_only"), (std::vector<std::string>{"10.0.0.1"}));
    EXPECT_EQ(dot.connections + doh.connections, handshakes);
    // DNS over HTTPS posts with ID 0 (RFC 8484 4.1) to the configured path.
    ASSERT_FALSE(doh.requestIds.empty());
    EXPECT_TRUE(std::all_of(doh.requestIds.begin(), doh.requestIds.end(), [](std::uint16_t id) { return id == 0; }));
    // A head counts only when it has exactly that request line and the Host, Content-Type and
    // Accept headers.
    auto posted = [&](const std::string &line, const std::string &host) {
        return std::any_of(doh.requestHeads.begin(), doh.requestHeads.end(), [&](const std::string &head) {
            return head.starts_with(line + "\r\n") && head.find("\r\nHost: " + host + "\r\n") != std::string::npos &&
                   head.find("\r\nContent-Type: application/dns-message\r\n") != std::string::npos &&
                   head.find("\r\nAccept: application/dns-message\r\n") != std::string::npos;
        });
    };
    // The Host header carries the name and port for the by-name server, and the IP and port for
    // the URL form.
    EXPECT_TRUE(posted("POST /q HTTP/1.1", "dns.test:" + std::to_string(doh.port())));
    EXPECT_TRUE(posted("POST /dns-query HTTP/1.1", "127.0.0.1:" + std::to_string(doh.port())));
    // A name the servers do not know fails as such.
    try {
        // The zone answers NXDOMAIN, and the lookup throws a DialError whose message says "no such
        // name".
        lookup(dns, "missing.test", "https");
        ADD_FAILURE() << "a missing name resolved";
    } catch (const DialError &error) {
        EXPECT_NE(std::string(error.what()).find("no such name"), std::string::npos) << error.what();
    }
}

TEST_F(DnsServiceTest, CertificatesOfAnotherNameOrAuthorityAreRefused) {
    pki();
    TlsDnsServer &good = keep(std::make_unique<TlsDnsServer>(io, remoteZone(), pki().server, false));
    // This one serves DNS over HTTPS with a certificate from the authority that is never trusted.
    TlsDnsServer &stranger = keep(std::make_unique<TlsDnsServer>(io, remoteZone(), pki().stranger, true));
    DnsService &dns = service({{"servers", json::array({
        {{"tag", "other-name"}, {"type", "tls"}, {"server", "127.0.0.1"}, {"server_port", good.port()}, {"tls", {{"server_name", "other.test"}}}},
        {{"tag", "other-authority"}, {"address", "https://127.0.0.1:" + std::to_string(stranger.port()) + "/dns-query"}},
        {{"tag", "right"}, {"type", "tls"}, {"server", "127.0.0.1"}, {"server_port", good.port()}, {"tls", {{"server_name", "dns.test"}}}},
    })}});
    // Compared as counts before and after, since the log is shared across tests.
    const int refusalsBefore = logCount("TLS certificate not accepted");
    for (const char *server : {"other-name", "other-authority"}) {
        EXPECT_THROW(lookup(dns, "www.test", server, "ipv4_only"), DialError) << server;
    }
    // Both refusals happen during the handshake, before any request is written, so neither server
    // counts a query.
    EXPECT_EQ(good.queries + stranger.queries, 0) << "no query reaches a server whose certificate was refused";
    EXPECT_GE(logCount("TLS certificate not accepted"), refusalsBefore + 2);
    EXPECT_EQ(lookup(dns, "www.test", "right", "ipv4_only"), (std::vector<std::string>{"10.0.0.1"}));
}

TEST_F(DnsServiceTest, TruncatedAnswersAreAskedAgainOverTcpAndSilenceIsRetriedOnce) {
    DnsServer &server = dnsServer(remoteZone());
    server.truncate = true;
    // Shortened before service() is built, so the silent case below ends within a fraction of a
    // second.
    tuning.timeout = std::chrono::milliseconds(200);
    DnsService &dns = service({{"servers", json::array({{{"tag", "udp"}, {"address", server.at("udp")}}})}});
    // The truncated UDP answer leads to exactly one more query over TCP, which is never truncated.
    EXPECT_EQ(lookup(dns, "www.test", "", "ipv4_only"), (std::vector<std::string>{"10.0.0.1"}));
    EXPECT_EQ(server.udpQueries, 1);
    EXPECT_EQ(server.tcpQueries, 1);

    server.truncate = false;
    server.silent = true;
    const auto answer = ask(dns, "corp.test", wire::kTypeA);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->rcode(), std::uint8_t(wire::Rcode::ServerFailure));
    // The UDP count goes from 1 to 3: the first query and one retry, then SERVFAIL.
    EXPECT_EQ(server.udpQueries, 3) << "sent once more after the first time-out";
}

TEST_F(DnsServiceTest, RulesPickServersInOrderAndFallThroughPastUnavailableOnes) {
    DnsServer &remote = dnsServer(remoteZone());
    DnsServer &direct = dnsServer(directZone());
    DnsServer &silent = dnsServer(remoteZone());
    silent.silent = true;
    tuning.timeout = std::chrono::milliseconds(200);
    // The log is shared, so the fakeip warning is counted relative to its earlier count.
    const int unservedBefore = logCount("server \"fake-dns\" (fakeip) is not served");
    DnsService &dns = service({
        {"servers", json::array({
            {{"tag", "remote"}, {"address", remote.at("udp")}},
            {{"tag", "direct"}, {"address", direct.at("tcp")}},
            {{"tag", "block"}, {"address", "rcode://success"}},
            {{"tag", "fake-dns"}, {"address", "fakeip"}},
            {{"tag", "dead"}, {"address", silent.at("udp")}},
        })},
        {"rules", json::array({
            {{"outbound", "any"}, {"server", "direct"}},
            {{"query_type", {"HTTPS", 64}}, {"server", "block"}},
            {{"domain_suffix", {"corp.test"}}, {"server", "fake-dns"}},
            {{"domain", {"corp.test"}}, {"server", "direct"}},
            {{"domain_keyword", {"tracker"}}, {"action", "reject"}},
            {{"process_name", {"curl"}}, {"server", "direct"}},
            {{"domain_regex", {"^fall"}}, {"server", "dead"}},
            {{"type", "logical"}, {"mode", "and"}, {"rules", json::array({{{"domain_suffix", "test"}}, {{"query_type", "AAAA"}}})},
             {"invert", true}, {"server", "remote"}},
        })},
        {"final", "direct"},
        {"disable_cache", true},  // every query reaches the server its rules pick
    });
    // The fakeip server is not served, and that is logged once when the section is built.
    EXPECT_EQ(logCount("server \"fake-dns\" (fakeip) is not served"), unservedBefore + 1);
    // The process_name condition is not evaluated, which is also logged.
    EXPECT_GE(logCount("condition \"process_name\" is not evaluated"), 1);

    struct Case {
        std::string name;
        std::uint16_t type;
        std::string outbound;
        DnsServer *asked;  // the server that answers; none when the core answers itself
        std::uint8_t rcode;
        std::string addresses;
    };
    const std::vector<Case> cases = {
        {"www.test", wire::kTypeA, "", &remote, 0, "10.0.0.1"},        // the inverted logical rule
        {"www.test", wire::kTypeAaaa, "", &direct, 0, ""},             // not inverted for AAAA: final
        {"www.test", wire::kTypeA, "proxy", &direct, 0, "10.9.9.9"},   // for an outbound's server: rule 0 first
        {"www.test", wire::kTypeHttps, "", nullptr, 0, ""},            // the empty success of the block server
        {"www.test", wire::kTypeHttps, "proxy", &direct, 0, ""},       // rule 0 comes before the HTTPS rule
        {"CORP.test", wire::kTypeA, "", &direct, 0, "10.9.0.1"},       // fake-dns is not served: the next matching rule
        {"x.tracker.test", wire::kTypeA, "", nullptr, 5, ""},          // rejected
        {"fallback.test", wire::kTypeA, "", &remote, 3, ""},           // the dead server fails: the next matching rule
    };
    for (const Case &c : cases) {
        // remote is used over UDP and direct over TCP, so these two counters show which of them
        // answered.
        const int remoteBefore = remote.udpQueries, directBefore = direct.tcpQueries;
        const auto answer = ask(dns, c.name, c.type, {"", c.outbound});
        ASSERT_TRUE(answer) << c.name;
        EXPECT_EQ(answer->rcode(), c.rcode) << c.name << " " << wire::typeName(c.type);
        EXPECT_EQ(addressText(*answer), c.addresses) << c.name << " " << wire::typeName(c.type);
        EXPECT_EQ(remote.udpQueries - remoteBefore, c.asked == &remote ? 1 : 0) << c.name << " " << wire::typeName(c.type);
        EXPECT_EQ(direct.tcpQueries - directBefore, c.asked == &direct ? 1 : 0) << c.name << " " << wire::typeName(c.type);
    }
    // The silent server gets the query and one retry after the time-out before the rules fall
    // through to the next match.
    EXPECT_EQ(silent.udpQueries, 2) << "the dead server was tried (twice) before falling through";
    // fallback.test reached remote exactly once, as an A query, after the dead server failed.
    const auto fallback = std::count(remote.asked.begin(), remote.asked.end(), std::pair<std::string, std::uint16_t>{"fallback.test", wire::kTypeA});
    EXPECT_EQ(fallback, 1);
    // Asking again for corp.test must not log the fakeip warning a second time.
    ask(dns, "corp.test", wire::kTypeA);
    EXPECT_EQ(logCount("server \"fake-dns\" (fakeip) is not served"), unservedBefore + 1) << "logged once";

    // The empty success echoes the question and carries nothing.
    const Bytes query = wire::buildQuery("www.test", wire::kTypeHttps);
    const Bytes blocked = run(dns.exchange(query, {}));
    // The reply is the 12-byte header plus the question, with no records, and rcode 0.
    EXPECT_EQ(blocked.size(), 12u + wire::parseQuery(query)->question.wire.size());
    EXPECT_EQ(blocked[3] & 0x0f, 0);
    // Something that is not a query is dropped.
    EXPECT_TRUE(run(dns.exchange(Bytes{1, 2, 3}, {})).empty());
}

TEST_F(DnsServiceTest, StrategiesFilterAndOrderAddresses) {
    DnsServer &server = dnsServer(remoteZone());
    DnsService &dns = service({{"servers", json::array({{{"tag", "remote"}, {"address", server.at("udp")}},
                                                        {{"tag", "v6"}, {"address", server.at("tcp")}, {"strategy", "prefer_ipv6"}}})},
                               {"strategy", "ipv4_only"}});
    // The section's ipv4_only strategy answers AAAA itself with an empty NOERROR, sending nothing.
    const auto aaaa = ask(dns, "www.test", wire::kTypeAaaa);
    ASSERT_TRUE(aaaa);
    EXPECT_EQ(aaaa->rcode(), 0);
    EXPECT_TRUE(aaaa->addresses.empty());
    EXPECT_EQ(server.udpQueries, 0) << "answered without asking";
    EXPECT_EQ(lookup(dns, "www.test"), (std::vector<std::string>{"10.0.0.1"}));
    EXPECT_EQ(server.udpQueries, 1) << "only the A query went out";
    // The server's own prefer_ipv6 strategy puts the IPv6 address first.
    EXPECT_EQ(lookup(dns, "www.test", "v6"), (std::vector<std::string>{"2001:db8::1", "10.0.0.1"})) << "the server's own strategy";
    EXPECT_EQ(lookup(dns, "www.test", "remote", "ipv6_only"), (std::vector<std::string>{"2001:db8::1"}));
    // An address literal comes back as it is, with no query sent.
    EXPECT_EQ(lookup(dns, "192.0.2.44"), (std::vector<std::string>{"192.0.2.44"})) << "a literal is not looked up";
    // An unknown server tag and a malformed name both throw DialError.
    EXPECT_THROW(lookup(dns, "www.test", "nobody"), DialError);
    EXPECT_THROW(lookup(dns, "bad..name"), DialError);
}

TEST_F(DnsServiceTest, TheCacheAnswersUntilTheTtlRunsOut) {
    DnsServer &server = dnsServer(remoteZone());
    auto now = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
    // The clock is set before service() builds the service, so cached TTLs age only when the test
    // moves now.
    tuning.clock = [&] { return now; };
    DnsService &dns = service({{"servers", json::array({{{"tag", "remote"}, {"address", server.at("udp")}}})},
                               {"rules", json::array({{{"domain", {"corp.test"}}, {"server", "remote"}, {"disable_cache", true}},
                                                      {{"domain", {"alias.test"}}, {"server", "remote"}, {"rewrite_ttl", 7}}})}});
    // The first answer has the zone's 300 s; 100 s later the cached copy shows 200 without a new
    // query, and at 300 s it has expired, so a fresh answer brings 300 again.
    EXPECT_EQ(ask(dns, "www.test", wire::kTypeA)->ttl, 300u);
    now += std::chrono::seconds(100);
    const auto cached = ask(dns, "www.test", wire::kTypeA);
    EXPECT_EQ(cached->ttl, 200u);
    EXPECT_EQ(addressText(*cached), "10.0.0.1");
    EXPECT_EQ(server.udpQueries, 1);
    now += std::chrono::seconds(200);
    EXPECT_EQ(ask(dns, "www.test", wire::kTypeA)->ttl, 300u);
    EXPECT_EQ(server.udpQueries, 2) << "asked again once expired";

    // The rule's disable_cache sends both queries out, taking the count from 2 to 4.
    ask(dns, "corp.test", wire::kTypeA);
    ask(dns, "corp.test", wire::kTypeA);
    EXPECT_EQ(server.udpQueries, 4) << "disable_cache asks every time";
    // rewrite_ttl gives both answers a TTL of 7, and the second comes from the cache, so only one
    // query goes out, from 4 to 5.
    EXPECT_EQ(ask(dns, "alias.test", wire::kTypeA)->ttl, 7u);
    EXPECT_EQ(ask(dns, "alias.test", wire::kTypeA)->ttl, 7u);
    EXPECT_EQ(server.udpQueries, 5);
}

TEST_F(DnsServiceTest, OneCacheServesEveryRuleUnlessIndependent) {
    DnsServer &remote = dnsServer(remoteZone());
    DnsServer &direct = dnsServer(directZone());
    const json servers = json::array({{{"tag", "remote"}, {"address", remote.at("udp")}}, {{"tag", "direct"}, {"address", direct.at("udp")}}});
    // Rule 0 sends queries made for any outbound to the direct server.
    const json rules = json::array({{{"outbound", "any"}, {"server", "direct"}}});
    DnsService &shared = service({{"servers", servers}, {"rules", rules}});
    // A query with no outbound goes to remote; the one for an outbound then gets remote's cached
    // answer, and direct is never asked.
    EXPECT_EQ(addressText(*ask(shared, "www.test", wire::kTypeA)), "10.0.0.1");
    EXPECT_EQ(addressText(*ask(shared, "www.test", wire::kTypeA, {"", "proxy"})), "10.0.0.1") << "the answer of the first server";
    EXPECT_EQ(direct.udpQueries, 0);

    // With independent_cache the answer for an outbound is cached apart, so direct is asked once,
    // its second query hits that cache, and remote has one query from each service.
    DnsService &independent = service({{"servers", servers}, {"rules", rules}, {"independent_cache", true}});
    EXPECT_EQ(addressText(*ask(independent, "www.test", wire::kTypeA)), "10.0.0.1");
    EXPECT_EQ(addressText(*ask(independent, "www.test", wire::kTypeA, {"", "proxy"})), "10.9.9.9");
    EXPECT_EQ(addressText(*ask(independent, "www.test", wire::kTypeA, {"", "proxy"})), "10.9.9.9");
    EXPECT_EQ(direct.udpQueries, 1);
    EXPECT_EQ(remote.udpQueries, 2);
}

TEST_F(DnsServiceTest, DetoursCarryQueriesThroughShadowsocks) {
    DnsServer &server = dnsServer(directZone());
    // The ss-server uses the same method and password as the outbounds below.
    test::SsServer ss("aes-256-gcm", "dns-secret");
    const json ssOutbound = {{"type", "shadowsocks"}, {"server", "127.0.0.1"}, {"server_port", ss.port()},
                             {"method", "aes-256-gcm"}, {"password", "dns-secret"}};
    // ss-tcp carries TCP only, so the server reached through it as udp must send its query over
    // TCP.
    json tcpOnly = ssOutbound;
    tcpOnly["tag"] = "ss-tcp";
    tcpOnly["network"] = "tcp";
    json both = ssOutbound;
    both["tag"] = "ss";
    DnsService &dns = service({{"servers", json::array({{{"tag", "via-ss"}, {"address", server.at("tcp")}, {"detour", "ss"}},
                                                        {{"tag", "udp-via-tcp-only"}, {"address", server.at("udp")}, {"detour", "ss-tcp"}}})}},
                              json::array({both, tcpOnly, {{"type", "direct"}, {"tag", "direct"}}}));
    EXPECT_EQ(lookup(dns, "corp.test", "via-ss", "ipv4_only"), (std::vector<std::string>{"10.9.0.1"}));
    EXPECT_EQ(lookup(dns, "www.test", "udp-via-tcp-only", "ipv4_only"), (std::vector<std::string>{"10.9.9.9"}));
    // Each ipv4_only lookup sends a single query, and both go over TCP.
    EXPECT_EQ(server.tcpQueries, 2);
    EXPECT_EQ(server.udpQueries, 0) << "a detour without UDP takes the query over TCP";
    // The ss-server's own log shows it connected to the DNS server's port.
    EXPECT_GE(ss.process().count("connect to 127.0.0.1:" + std::to_string(server.port())), 1);
}

TEST_F(DnsServiceTest, SectionsThatCannotWorkAreRefusedOrLeftOut) {
    DnsServer &server = dnsServer(remoteZone());
    const json good = {{"tag", "good"}, {"address", server.at("udp")}};
    struct Case {
        const char *what;
        json section;
    };
    const std::vector<Case> broken = {
        {"rule naming no server", {{"servers", json::array({good})}, {"rules", json::array({{{"domain", "a.test"}, {"server", "nobody"}}})}}},
        {"final naming no server", {{"servers", json::array({good})}, {"final", "nobody"}}},
        {"detour naming no outbound", {{"servers", json::array({good, {{"tag", "x"}, {"address", "1.1.1.1"}, {"detour", "nowhere"}}})}}},
        {"resolver naming no server", {{"servers", json::array({good, {{"tag", "x"}, {"address", "tls://d.test"}, {"address_resolver", "no"}}})}}},
    };
    // Every broken section must throw while the service is being built.
    for (const Case &c : broken) EXPECT_THROW(service(c.section), std::runtime_error) << c.what;

    // Two servers that resolve each other's names: reported once, and neither is used.
    const int loopsBefore = logCount("address resolvers form a loop");
    DnsService &dns = service({{"servers", json::array({good,
                                                        {{"tag", "a"}, {"address", "tcp://a.test"}, {"address_resolver", "b"}},
                                                        {{"tag", "b"}, {"address", "tcp://b.test"}, {"address_resolver", "a"}}})}});
    EXPECT_EQ(logCount("address resolvers form a loop"), loopsBefore + 1);
    // Servers in a loop are unusable: the lookup fails, and no query went to the good server to
    // resolve their names.
    EXPECT_THROW(lookup(dns, "www.test", "a", "ipv4_only"), DialError);
    EXPECT_EQ(server.udpQueries, 0) << "nothing was resolved to reach them";
    EXPECT_EQ(lookup(dns, "www.test", "good", "ipv4_only"), (std::vector<std::string>{"10.0.0.1"}));
}

TEST_F(DnsServiceTest, ClosingEndsPendingQueries) {
    DnsServer &server = dnsServer(remoteZone());
    server.silent = true;
    // Twice the guard time, so only closing the service can end the query before run() gives up.
    tuning.timeout = std::chrono::seconds(test::kGuardSeconds * 2);
    DnsService &dns = service({{"servers", json::array({{{"tag", "remote"}, {"address", server.at("udp")}}})}});
    // Closes the service from the server's hook, which runs the moment the query arrives, while
    // the service is still waiting for an answer.
    server.onQuery = [&] { dns.close(); };
    const auto started = std::chrono::steady_clock::now();
    const auto answer = ask(dns, "www.test", wire::kTypeA);
    ASSERT_TRUE(answer);
    // The pending query ends with SERVFAIL well within the guard time, rather than with an
    // exception.
    EXPECT_EQ(answer->rcode(), std::uint8_t(wire::Rcode::ServerFailure));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(test::kGuardSeconds));
    // Once closed, the service refuses further lookups with DialError.
    EXPECT_THROW(lookup(dns, "www.test"), DialError);
}

}  // namespace

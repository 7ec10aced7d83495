#pragma once

// Checks of the command channel that the Linux tests and the Wine tests make alike.
#include "command_channel.h"
#include "core_library.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace nimbra::test {

// A `log` request is answered with one frame, a JSON array holding a line that contains
// `text`, and the core closes the connection after it.
inline void expectLogAnswerMentions(const std::string &text) {
    Socket socket = openCommand(kLogCommand);
    const auto frame = readFrame(socket);
    ASSERT_TRUE(frame);
    const nlohmann::json lines = nlohmann::json::parse(*frame);
    ASSERT_TRUE(lines.is_array());
    bool found = false;
    for (const auto &line : lines) found = found || line.get<std::string>().find(text) != std::string::npos;
    EXPECT_TRUE(found) << *frame;
    EXPECT_TRUE(socket.closedByPeer());
}

// A watcher of the state stream from before a start of `config` and one from after it
// both see the states through to the stop.
inline void expectStateStreamFollowsStartAndStop(CoreLibrary &core, const std::string &config) {
    Socket early = openCommand(kVpnStateCommand);
    EXPECT_EQ(readFrame(early), "Disconnected");
    ASSERT_EQ(take(core.startJson(config.c_str(), 0)), "");
    EXPECT_EQ(readFrame(early), "Connecting");
    EXPECT_EQ(readFrame(early), "Connected");

    Socket late = openCommand(kVpnStateCommand);
    EXPECT_EQ(readFrame(late), "Connected");

    ASSERT_EQ(take(core.stop()), "");
    for (Socket *watcher : {&early, &late}) {
        EXPECT_EQ(readFrame(*watcher), "Disconnecting");
        EXPECT_EQ(readFrame(*watcher), "Disconnected");
    }
}

// A configuration the core must refuse (compact: through start, else startJson) and a
// piece of the error text it must give.
struct RefusedStart {
    bool compact;
    std::string config;
    std::string expected;
};

// Each start fails with its text, and the state stream shows it tried and ended
// disconnected.
inline void expectStartsRefused(CoreLibrary &core, const std::vector<RefusedStart> &cases) {
    for (const RefusedStart &c : cases) {
        Socket watcher = openCommand(kVpnStateCommand);
        ASSERT_EQ(readFrame(watcher), "Disconnected");
        const std::string error = take(c.compact ? core.start(c.config.c_str(), 0) : core.startJson(c.config.c_str(), 0));
        EXPECT_NE(error.find(c.expected), std::string::npos) << "got: " << error;
        EXPECT_EQ(readFrame(watcher), "Connecting") << c.expected;
        EXPECT_EQ(readFrame(watcher), "Disconnected") << c.expected;
    }
}

// The final result of a delay test of one link against `probeUrl`; null when the stream
// ends without one.
inline nlohmann::ordered_json pingAllResult(const std::string &link, const std::string &probeUrl) {
    const nlohmann::ordered_json request = {{"links", nlohmann::ordered_json::array({link}).dump()}, {"probe_url", probeUrl}};
    Socket socket = openCommand(kPingAllCommand, request.dump());
    while (true) {
        const auto frame = readFrame(socket);
        if (!frame) return nullptr;
        const auto payload = nlohmann::ordered_json::parse(*frame);
        if (payload["type"] != "partial") return payload["data"][link];
    }
}

// getLinksJson maps the readable `link` and leaves out an unreadable link and a non-string,
// and refuses what is not an array; testLink takes the link and explains an unusable one.
// The outbound the link was mapped to, for the caller's own checks of it.
inline nlohmann::ordered_json expectLinkExports(CoreLibrary &core, const std::string &link) {
    const getLinksJson_return mapped = core.getLinksJson(nlohmann::json::array({link, "vless://nohost", 42}).dump().c_str());
    EXPECT_EQ(take(mapped.r1), "");
    const auto outbounds = nlohmann::ordered_json::parse(take(mapped.r0));
    EXPECT_EQ(outbounds.size(), 1u) << outbounds.dump();
    const auto outbound = outbounds.value(link, nlohmann::ordered_json::object());
    EXPECT_EQ(outbound.value("server", ""), "127.0.0.1") << outbounds.dump();

    const getLinksJson_return notArray = core.getLinksJson("{\"a\":1}");
    EXPECT_EQ(take(notArray.r0), "");
    EXPECT_NE(take(notArray.r1), "");

    const testLink_return usable = core.testLink(link.c_str());
    EXPECT_EQ(usable.r0, 1);
    EXPECT_EQ(take(usable.r1), "");
    const testLink_return unusable = core.testLink("vless://not-a-uuid@host:443#x");
    EXPECT_EQ(unusable.r0, 0);
    EXPECT_NE(take(unusable.r1).find("uuid"), std::string::npos);
    return outbound;
}

}  // namespace nimbra::test

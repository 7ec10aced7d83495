/*
 * Measures delays for share links. Each link becomes an outbound through sharelink::toOutbound and
 * makeOutbound, and is then timed either by an HTTP probe through it or by a TCP connect to its
 * server. pingAll and tcpPing use the same pattern. A shared state object holds the links and a
 * next index, up to kProbeConcurrency detached workers pull links from it, and the caller sleeps
 * on a steady_timer that workers cancel to wake it. pingAll streams partial and final frames,
 * tcpPing returns one JSON object of delay texts keyed by tag, and ping times a single target.
 */
#include "delay_tests.h"

#include "log.h"
#include "outbound.h"
#include "probe.h"

#include <sharelink/sharelink.h>

#include <algorithm>
#include <memory>

namespace nimbra::ostrel {

namespace {

// Accepts a JSON array or a string that holds one. A parse failure yields a discarded value, which
// is not an array, so bad input gives an empty list, and non-string items are dropped.
std::vector<std::string> linksOf(const json &value) {
    json list = value;
    if (value.is_string()) list = json::parse(value.get<std::string>(), nullptr, false);
    std::vector<std::string> links;
    if (!list.is_array()) return links;
    for (const json &item : list) {
        if (item.is_string()) links.push_back(item.get<std::string>());
    }
    return links;
}

// One link's measurement as the client reads it: {"delay": ms, "method": ...}; a delay
// of 0 is "no result".
awaitable<json> measure(const std::string &link, const std::string &probeUrl) {
    std::unique_ptr<Outbound> outbound;
    try {
        const json config = sharelink::toOutbound(link);
        // Any failure to turn the link into an outbound ends the measurement with method "none"
        // and the error text, before any network work.
        outbound = makeOutbound(config, config.value("tag", std::string()));
    } catch (const std::exception &error) {
        co_return json{{"delay", 0}, {"method", "none"}, {"error", error.what()}};
    }
    // Outbounds this core carries get a real GET of the probe URL through them; the rest only get
    // a TCP connect to their server.
    const bool http = outbound->carriesTraffic();
    const char *method = http ? "http" : "tcp";
    try {
        std::optional<int> delay;
        if (http) {
            delay = co_await withTimeout(httpDelay(*outbound, probeUrl), kProbeTimeout);
        } else {
            const auto server = outbound->server();
            if (!server) co_return json{{"delay", 0}, {"method", method}, {"error", "no server to connect to"}};
            delay = co_await withTimeout(tcpDelay(*server), kProbeTimeout);
        }
        // withTimeout gives no value when kProbeTimeout passes; that is reported as delay 0 with
        // an error, which the final count treats as unmeasured.
        if (!delay) co_return json{{"delay", 0}, {"method", method}, {"error", "timed out"}};
        co_return json{{"delay", *delay}, {"method", method}};
    } catch (const std::exception &error) {
        co_return json{{"delay", 0}, {"method", method}, {"error", error.what()}};
    }
}

// State shared by pingAll and its workers, held through shared_ptr so workers can outlive
// pingAll's frame. `results` keeps everything, `pending` only what the next partial frame has not
// yet sent, and cancelling `wake` rouses the waiting loop.
struct PingRun {
    std::vector<std::string> links;
    std::string probeUrl;
    std::size_t next = 0;
    std::size_t remaining = 0;
    json results = json::object();
    json pending = json::object();
    bool abandoned = false;
    std::unique_ptr<asio::steady_timer> wake;
};

awaitable<void> worker(std::shared_ptr<PingRun> run) {
    // `abandoned` stops a worker from taking new links after the client has gone; the link in
    // flight still finishes.
    while (!run->abandoned && run->next < run->links.size()) {
        const std::string link = run->links[run->next++];
        json result = co_await measure(link, run->probeUrl);
        logDebug("ping: " + maskLink(link) + " = " + result.dump());
        run->results[link] = result;
        run->pending[link] = std::move(result);
        --run->remaining;
        // Wakes pingAll's loop to flush or finish; the loop rechecks its state after every wait,
        // so a cancel while it is busy sending loses nothing.
        run->wake->cancel();
    }
}

json frame(const char *type, json data) { return json{{"type", type}, {"data", std::move(data)}}; }

}  // namespace

awaitable<void> pingAll(const std::string &request, std::function<awaitable<void>(std::string)> send) {
    // The request is parsed without exceptions; anything but a JSON object gets a single final
    // frame carrying only an error.
    auto executor = co_await asio::this_coro::executor;
    const json parsed = json::parse(request, nullptr, false);
    if (!parsed.is_object()) {
        json error = json::object();
        error["error"] = "pingAll: the request is not a JSON object";
        const std::string payload = frame("final", std::move(error)).dump();
        co_await send(payload);
        co_return;
    }
    auto run = std::make_shared<PingRun>();
    run->links = linksOf(parsed.value("links", json()));
    const auto probe = parsed.find("probe_url");
    // An empty probe URL stands for kDefaultProbeUrl, as the log line shows.
    run->probeUrl = probe != parsed.end() && probe->is_string() ? probe->get<std::string>() : std::string();
    run->remaining = run->links.size();
    run->wake = std::make_unique<asio::steady_timer>(executor);
    logInfo("ping: " + std::to_string(run->links.size()) + " link(s), probe " + (run->probeUrl.empty() ? kDefaultProbeUrl : run->probeUrl));

    // With no links no worker starts, `remaining` is 0, and the final frame goes out at once with
    // empty results and the log line.
    const std::size_t workers = std::min<std::size_t>(kProbeConcurrency, run->links.size());
    for (std::size_t i = 0; i < workers; ++i) asio::co_spawn(executor, worker(run), asio::detached);

    try {
        // Starting one interval in the past lets the first result be flushed at once.
        auto lastFlush = std::chrono::steady_clock::now() - kPartialInterval;
        while (run->remaining > 0) {
            const auto now = std::chrono::steady_clock::now();
            if (run->pending.empty() || now < lastFlush + kPartialInterval) {
                // With nothing pending it sleeps until a worker cancels the timer. With pending
                // results it sleeps until a full interval has passed since the last flush, so
                // partial frames come at most every kPartialInterval.
                run->wake->expires_at(run->pending.empty() ? std::chrono::steady_clock::time_point::max() : lastFlush + kPartialInterval);
                co_await run->wake->async_wait(noThrow);
                continue;
            }
            // `pending` is swapped out before the send, so results that arrive during the send
            // wait for the next frame.
            json partial = std::move(run->pending);
            run->pending = json::object();
            lastFlush = now;
            const std::string payload = frame("partial", std::move(partial)).dump();
            co_await send(payload);
        }
        std::size_t measured = 0;
        // Only positive delays count. For example, three links of which one timed out give
        // "measured 2 of 3 link(s)" in `_logs`.
        for (const auto &[link, result] : run->results.items()) measured += result.value("delay", 0) > 0 ? 1 : 0;
        json data = run->results;
        json logs = json::array();
        logs.push_back("measured " + std::to_string(measured) + " of " + std::to_string(run->links.size()) + " link(s)");
        data["_logs"] = std::move(logs);
        const std::string payload = frame("final", std::move(data)).dump();
        co_await send(payload);
    } catch (...) {
        // The client went away; the probes in flight finish on their own.
        run->abandoned = true;
        throw;
    }
}

awaitable<std::string> tcpPing(const std::string &linksJson) {
    const json parsed = json::parse(linksJson, nullptr, false);
    const std::vector<std::string> links = linksOf(parsed);
    auto executor = co_await asio::this_coro::executor;
    // Shared with the workers, which may outlive this frame when the client leaves.
    struct Shared {
        std::vector<std::string> links;
        std::size_t next = 0;
        std::size_t remaining = 0;
        json result = json::object();
        asio::steady_timer done;
    };
    auto shared = std::make_shared<Shared>(Shared{links, 0, links.size(), json::object(), asio::steady_timer(executor)});
    auto work = [](std::shared_ptr<Shared> state) -> awaitable<void> {
        while (state->next < state->links.size()) {
            const std::string link = state->links[state->next++];
            // Results are keyed by tag, so links that share a tag end up in one key, and the last
            // one to finish wins.
            std::string name = sharelink::tagOf(link);
            // The delay stays "0" for a link that cannot be parsed, has no server or times out.
            std::string delay = "0";
            try {
                const json config = sharelink::toOutbound(link);
                const auto server = makeOutbound(config, name)->server();
                if (server) {
                    if (auto measured = co_await withTimeout(tcpDelay(*server), kProbeTimeout)) delay = std::to_string(*measured);
                }
            } catch (const std::exception &error) {
                logDebug("tcpPing: " + maskLink(link) + ": " + error.what());
            }
            state->result[name] = delay;
            // Only the worker that finishes the last link cancels the timer, which ends the wait
            // below.
            if (--state->remaining == 0) state->done.cancel();
        }
    };
    if (!links.empty()) {
        // The expiry is set to the far future so the wait ends only by cancellation.
        shared->done.expires_at(std::chrono::steady_clock::time_point::max());
        for (std::size_t i = 0; i < std::min<std::size_t>(kProbeConcurrency, links.size()); ++i) {
            asio::co_spawn(executor, work(shared), asio::detached);
        }
        while (shared->remaining > 0) co_await shared->done.async_wait(noThrow);
    }
    // An empty or unparsable list gives "{}".
    co_return shared->result.dump();
}

awaitable<std::string> ping(const std::optional<std::string> &argument) {
    // Without an argument this is a liveness check and answers "pong" without touching the
    // network.
    if (!argument || argument->empty()) co_return "pong";
    std::optional<Destination> target;
    try {
        const json config = sharelink::toOutbound(*argument);
        target = makeOutbound(config, "ping")->server();
    } catch (const std::exception &) {
        const std::size_t colon = argument->rfind(':');
        // When the argument is not a share link, a trailing ":port" of one to five characters is
        // tried. For example, "example.org:443" gives host "example.org" and port 443, and a port
        // outside 1–65535 leaves no target.
        if (colon != std::string::npos && colon + 1 < argument->size() && argument->size() - colon <= 6) {
            try {
                const int port = std::stoi(argument->substr(colon + 1));
                if (port > 0 && port < 65536) target = Destination{argument->substr(0, colon), static_cast<std::uint16_t>(port)};
            } catch (const std::exception &) {
            }
        }
    }
    // Every failure — no target, a timeout or an error while connecting — answers "0".
    if (!target) co_return "0";
    try {
        auto delay = co_await withTimeout(tcpDelay(*target), kProbeTimeout);
        co_return delay ? std::to_string(*delay) : "0";
    } catch (const std::exception &) {
        co_return "0";
    }
}

}  // namespace nimbra::ostrel

// A stand-in application library for the engine tests: its entry answers the channel
// "test/echo" with the bytes it got, and asks the host's "ru.nimbra/platform" for
// "get_native_log" at start, keeping the reply for the test to read.
#include "engine/engine_abi.h"
#include "platform_codec/standard_codec.h"

#include <string>
#include <vector>

namespace {

const NimbraEngineAbi *g_abi = nullptr;
std::vector<std::uint8_t> g_reply;
bool g_replied = false;
std::string g_arguments;

void echo(void *, const uint8_t *data, size_t size, NimbraReplyFn reply, void *replyContext) {
    reply(replyContext, data, size);
}

void keepReply(void *, const uint8_t *data, size_t size) {
    g_reply.assign(data, data + size);
    g_replied = true;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int nimbra_app_main(const NimbraEngineAbi *abi) {
    if (!abi || abi->version != NIMBRA_ENGINE_ABI_VERSION) return 2;
    g_abi = abi;
    for (int i = 0; i < abi->argc; ++i) g_arguments += std::string(abi->argv[i]) + "|";
    abi->setMessageHandler(abi->engine, "test/echo", echo, nullptr);
    const auto call = nimbra::host::StandardMethodCodec::encodeMethodCall({"get_native_log", {}});
    abi->sendMessage(abi->engine, "ru.nimbra/platform", call.data(), call.size(), keepReply, nullptr);
    return 0;
}

__attribute__((visibility("default"))) const char *test_app_arguments() { return g_arguments.c_str(); }
__attribute__((visibility("default"))) int test_app_replied() { return g_replied ? 1 : 0; }
__attribute__((visibility("default"))) const std::vector<std::uint8_t> *test_app_reply() { return &g_reply; }
__attribute__((visibility("default"))) const char *test_app_project() { return g_abi ? g_abi->projectPath : ""; }
}

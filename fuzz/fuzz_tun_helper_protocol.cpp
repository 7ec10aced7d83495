// The TUN helper reads requests from a core it cannot trust and the core reads the
// helper's answers: both decoders must stay inside the frame, and whatever a request
// decodes to must already be one the helper may serve, and encode back to the same frame.
#include "tun_helper_protocol.h"

#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>

using namespace nimbra::ostrel::tunhelper;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::span<const std::uint8_t> frame(data, size);
    const auto decoded = decodeRequest(frame);
    if (const auto *request = std::get_if<Request>(&decoded)) {
        if (requestProblem(*request)) std::abort();
        if (request->operation == Operation::OpenDevice || request->operation == Operation::ConfigureDevice) {
            if (deviceNameProblem(request->name)) std::abort();
        }
        if (request->operation == Operation::ConfigureDevice && (request->mtu < kMinMtu || request->mtu > kMaxMtu)) std::abort();
        const auto again = encodeRequest(*request);
        if (again.size() != size || !std::equal(again.begin(), again.end(), data)) std::abort();
    } else if (std::get<std::string>(decoded).empty()) {
        std::abort();  // a refusal always says why
    }
    if (const auto answer = decodeAnswer(frame)) {
        if (answer->text.size() > kMaxAnswerText) std::abort();
        const auto again = encodeAnswer(*answer);
        if (again.size() != size || !std::equal(again.begin(), again.end(), data)) std::abort();
    }
    return 0;
}

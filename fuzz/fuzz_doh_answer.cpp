// A DNS-over-HTTPS server, or anything between the core and it, writes the HTTP answer:
// its reader must take any bytes, in any split, without reading past them, and never give
// more than a DNS message. A complete answer must not read as broken while its bytes are
// still arriving.
#include "doh_answer.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using nimbra::ostrel::DohAnswer;
using nimbra::ostrel::parseDohAnswer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);
    for (const bool ended : {false, true}) {
        const DohAnswer answer = parseDohAnswer(bytes, ended);
        if (answer.message.size() > 65535) std::abort();
        if (answer.state != DohAnswer::State::Done && !answer.message.empty()) std::abort();
        if (answer.state == DohAnswer::State::Failed && answer.error.empty()) std::abort();
        if (ended && answer.state == DohAnswer::State::NeedMore) std::abort();  // nothing more can come
        if (!ended && answer.state == DohAnswer::State::Done) {
            for (const std::size_t cut : {size / 2, size > 0 ? size - 1 : 0}) {
                if (parseDohAnswer(bytes.substr(0, cut), false).state == DohAnswer::State::Failed) std::abort();
            }
        }
    }
    return 0;
}

#pragma once

#include <QtGlobal>

#include <string>

namespace nimbra::test {

// What kv_writer stores with counter i: sizes vary so that a torn write shows.
inline std::string kvPayloadFor(qint64 i) {
    std::string payload(static_cast<size_t>(2000 + (i % 400) * 64), 'a' + static_cast<char>(i % 26));
    payload += std::to_string(i);
    return payload;
}

}  // namespace nimbra::test

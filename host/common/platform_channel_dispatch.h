#pragma once

#include "platform_codec/encodable_value.h"
#include "nimbra_platform_handler.h"

#include <cstddef>
#include <cstdint>

namespace nimbra::host {

// One message of the platform channel, bytes in and bytes out: decodes the method call,
// lets the handler answer and encodes the reply. A message that is not a well-formed
// call is answered with the error "BAD_CALL" and the codec's reason.
EncodableBytes dispatchPlatformCall(NimbraPlatformHandler &handler, const std::uint8_t *data, std::size_t size);

}  // namespace nimbra::host

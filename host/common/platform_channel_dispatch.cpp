/*
 * Turns one encoded platform-channel message into an encoded reply. Only a CodecError from
 * decoding becomes a "BAD_CALL" error; otherwise the handler's result is encoded as it is.
 */
#include "platform_channel_dispatch.h"

#include "platform_codec/standard_codec.h"

namespace nimbra::host {

EncodableBytes dispatchPlatformCall(NimbraPlatformHandler &handler, const std::uint8_t *data, std::size_t size) {
    MethodCall call;
    try {
        call = StandardMethodCodec::decodeMethodCall(data, size);
    } catch (const CodecError &e) {
        return StandardMethodCodec::encodeResult(MethodResult::error("BAD_CALL", e.what()));
    }
    return StandardMethodCodec::encodeResult(handler.handle(call));
}

}  // namespace nimbra::host

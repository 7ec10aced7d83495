// The record of the desktop's own proxy settings is read back from the data folder at the
// next start, whatever happened to the file meanwhile: reading it must give a record or
// nothing, never a crash, and a record must come back the same through encode and decode.
#include "common/system_proxy_keeper.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace nimbra::host;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    const std::optional<SavedProxySettings> saved = decodeSavedProxySettings(text);
    if (saved && decodeSavedProxySettings(encodeSavedProxySettings(*saved)) != saved) std::abort();
    return 0;
}

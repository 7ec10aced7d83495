/*
 * Allocates and frees the strings the C interface hands out, using the allocator its caller frees
 * with on each platform.
 */
#include "c_strings.h"

#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <objbase.h>
#endif

namespace nimbra::ostrel {

char *allocString(std::string_view text) {
#ifdef _WIN32
    auto *out = static_cast<char *>(CoTaskMemAlloc(text.size() + 1));
#else
    auto *out = static_cast<char *>(std::malloc(text.size() + 1));
#endif
    if (!out) std::abort();
    // Copies the bytes and adds a NUL, so an embedded NUL cuts the C string short.
    std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return out;
}

void freeString(char *text) {
#ifdef _WIN32
    CoTaskMemFree(text);
#else
    std::free(text);
#endif
}

}  // namespace nimbra::ostrel

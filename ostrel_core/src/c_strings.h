#pragma once

#include <string_view>

namespace nimbra::ostrel {

// The one pair through which the core hands strings to its caller: CoTaskMemAlloc and
// CoTaskMemFree on Windows, malloc and free elsewhere, as the client frees them.
// allocString never returns null for a string it was given (it aborts when out of memory).
char *allocString(std::string_view text);
void freeString(char *text);

}  // namespace nimbra::ostrel

#pragma once

// The core as the client loads it: the built library opened at run time (dlopen on Linux,
// LoadLibraryW by absolute path under Wine) and its six exports resolved by name.
#include "ostrel_core/ostrel_core.h"

#ifdef _WIN32
#include <windows.h>
#include <objbase.h>
#else
#include <dlfcn.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace nimbra::test {

#ifdef _WIN32
using LibraryHandle = HMODULE;

// The folder of this test program.
inline std::filesystem::path programDir() {
    wchar_t buffer[MAX_PATH];
    const DWORD size = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    return std::filesystem::path(std::wstring(buffer, size)).parent_path();
}
#else
using LibraryHandle = void *;
#endif

struct CoreLibrary {
    LibraryHandle handle = nullptr;
    std::filesystem::path file;
    char *(*setup)(const char *, const char *, const char *) = nullptr;
    char *(*start)(const char *, unsigned char) = nullptr;
    char *(*startJson)(const char *, unsigned char) = nullptr;
    char *(*stop)() = nullptr;
    getLinksJson_return (*getLinksJson)(const char *) = nullptr;
    testLink_return (*testLink)(const char *) = nullptr;

    // The core of this build: OSTREL_CORE_LIBRARY on Linux, bin/data beside tests/ under Wine.
    static CoreLibrary &get() {
#ifdef _WIN32
        static CoreLibrary library = load(programDir() / ".." / "bin" / "data" / "ostrel_core.dll");
#else
        static CoreLibrary library = load(OSTREL_CORE_LIBRARY);
#endif
        return library;
    }

    // A build of the core by its path, made absolute as the client makes it.
    static CoreLibrary load(const std::filesystem::path &file) {
        CoreLibrary lib;
        lib.file = std::filesystem::absolute(file).lexically_normal();
#ifdef _WIN32
        lib.handle = LoadLibraryW(lib.file.wstring().c_str());
        if (!lib.handle) throw std::runtime_error("LoadLibraryW failed: " + std::to_string(GetLastError()));
#else
        lib.handle = dlopen(lib.file.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!lib.handle) throw std::runtime_error(std::string("dlopen: ") + dlerror());
#endif
        // Through the generic function pointer type, which converts to any other.
        auto symbol = [&](const char *name) {
#ifdef _WIN32
            const auto address = reinterpret_cast<void (*)()>(GetProcAddress(lib.handle, name));
#else
            const auto address = reinterpret_cast<void (*)()>(dlsym(lib.handle, name));
#endif
            if (!address) throw std::runtime_error(std::string("missing export ") + name);
            return address;
        };
        lib.setup = reinterpret_cast<decltype(lib.setup)>(symbol("setup"));
        lib.start = reinterpret_cast<decltype(lib.start)>(symbol("start"));
        lib.startJson = reinterpret_cast<decltype(lib.startJson)>(symbol("startJson"));
        lib.stop = reinterpret_cast<decltype(lib.stop)>(symbol("stop"));
        lib.getLinksJson = reinterpret_cast<decltype(lib.getLinksJson)>(symbol("getLinksJson"));
        lib.testLink = reinterpret_cast<decltype(lib.testLink)>(symbol("testLink"));
        return lib;
    }
};

// Copies and frees a string the core returned, with the allocator the client frees it
// with (the C heap on Linux, the COM task allocator on Windows); "" for null.
inline std::string take(char *text) {
    std::string out = text ? text : "";
#ifdef _WIN32
    CoTaskMemFree(text);
#else
    std::free(text);
#endif
    return out;
}

}  // namespace nimbra::test

// Runs the core as the client does, in whatever network namespace it was started in:
// tun_core_runner LIBRARY BASE_DIR json|compact CONFIG_FILE. Prints "started: <error>",
// keeps the configuration running until SIGTERM, then prints "stopped: <error>".
#include <dlfcn.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string take(char *text) {
    std::string copy = text ? text : "";
    std::free(text);
    return copy;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: tun_core_runner LIBRARY BASE_DIR json|compact CONFIG_FILE\n");
        return 2;
    }
    // Blocked before the core's threads exist, so only sigwait below receives them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    void *library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        std::printf("started: dlopen: %s\n", dlerror());
        return 1;
    }
    auto setup = reinterpret_cast<char *(*)(const char *, const char *, const char *)>(dlsym(library, "setup"));
    auto start = reinterpret_cast<char *(*)(const char *, unsigned char)>(dlsym(library, "start"));
    auto startJson = reinterpret_cast<char *(*)(const char *, unsigned char)>(dlsym(library, "startJson"));
    auto stop = reinterpret_cast<char *(*)()>(dlsym(library, "stop"));
    std::ifstream in(argv[4]);
    std::stringstream config;
    config << in.rdbuf();

    std::string error = take(setup(argv[2], argv[2], argv[2]));
    if (error.empty()) error = take(std::string(argv[3]) == "compact" ? start(config.str().c_str(), 0) : startJson(config.str().c_str(), 0));
    std::printf("started: %s\n", error.c_str());
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stopSignals, &signal);
    std::printf("stopped: %s\n", take(stop()).c_str());
    std::fflush(stdout);
    return 0;
}

// The C exports. Every returned string comes from allocString, which uses the
// allocator the client frees with.
#include "ostrel_core/ostrel_core.h"

#include "c_strings.h"
#include "core.h"
#include "crypto.h"
#include "log.h"

#include <sharelink/sharelink.h>

#include <nlohmann/json.hpp>

using nimbra::ostrel::Core;
using nimbra::ostrel::allocString;

namespace {

// A null argument reads as the empty string.
std::string copyArgument(const char *text) { return text ? std::string(text) : std::string(); }

// Success is a null return; only a non-empty error text gets allocated.
char *errorOrNull(const std::string &error) { return error.empty() ? nullptr : allocString(error); }

// A caller's thread that ends without telling OpenSSL leaves its per-thread state (the
// error queue) behind for good, so every export hands that state back as it returns; the
// next call on the thread makes it anew.
struct ReleasesCallerThread {
    ~ReleasesCallerThread() { nimbra::ostrel::crypto::releaseThread(); }
};

// Nothing may escape into the caller's frames: any exception becomes an error text.
template <typename F>
char *guarded(const char *what, F function) {
    // It is declared before the try, so the thread state is released only after any error text has
    // been built.
    const ReleasesCallerThread release;
    try {
        return errorOrNull(function());
    } catch (const std::exception &error) {
        return allocString(std::string(what) + ": " + error.what());
    } catch (...) {
        return allocString(std::string(what) + ": unexpected failure");
    }
}

}  // namespace

extern "C" {

OSTREL_CORE_API char *setup(const char *baseDir, const char *workingDir, const char *tempDir) {
    return guarded("setup", [&] { return Core::instance().setup(baseDir, workingDir, tempDir); });
}

OSTREL_CORE_API char *start(const char *config, unsigned char) {
    // The text is copied into a std::string before the core runs, so the core works on its own
    // string rather than on the caller's buffer.
    const std::string text = copyArgument(config);
    return guarded("start", [&] { return Core::instance().start(text); });
}

OSTREL_CORE_API char *startJson(const char *config, unsigned char) {
    const std::string text = copyArgument(config);
    return guarded("startJson", [&] { return Core::instance().startJson(text); });
}

OSTREL_CORE_API char *stop(void) {
    return guarded("stop", [] { return Core::instance().stop(); });
}

OSTREL_CORE_API char *teardown(void) {
    return guarded("teardown", [] { return Core::instance().teardown(); });
}

// r0 carries a JSON object of outbounds and r1 an error text; only one of them is set.
OSTREL_CORE_API getLinksJson_return getLinksJson(const char *linksJson) {
    const ReleasesCallerThread release;
    getLinksJson_return result{nullptr, nullptr};
    try {
        // Parsing without exceptions gives a discarded value for bad JSON, which then fails the
        // array check below.
        const auto links = nlohmann::ordered_json::parse(copyArgument(linksJson), nullptr, false);
        if (!links.is_array()) {
            result.r1 = allocString("getLinksJson: the argument is not a JSON array");
            return result;
        }
        nlohmann::ordered_json outbounds = nlohmann::ordered_json::object();
        for (const auto &link : links) {
            // Items that are not strings are ignored; a link that fails to convert is logged with
            // its text masked and left out, instead of failing the whole call.
            if (!link.is_string()) continue;
            try {
                // The link text is the key, so a repeated link yields one entry.
                outbounds[link.get<std::string>()] = nimbra::sharelink::toOutbound(link.get<std::string>());
            } catch (const std::exception &error) {
                nimbra::ostrel::logDebug("getLinksJson: " + nimbra::ostrel::maskLink(link.get<std::string>()) + " skipped: " + error.what());
            }
        }
        // The output is compact, and invalid UTF-8 in the texts is replaced rather than making
        // dump throw.
        result.r0 = allocString(outbounds.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    } catch (const std::exception &error) {
        result.r1 = allocString(std::string("getLinksJson: ") + error.what());
    }
    return result;
}

OSTREL_CORE_API testLink_return testLink(const char *link) {
    const ReleasesCallerThread release;
    // r0 becomes 1 only for a link that converts and has no unusable reason; otherwise r1 says
    // why.
    testLink_return result{0, nullptr};
    try {
        const auto outbound = nimbra::sharelink::toOutbound(copyArgument(link));
        if (const auto reason = nimbra::sharelink::unusableReason(outbound)) {
            result.r1 = allocString("testLink: " + *reason);
        } else {
            result.r0 = 1;
        }
    } catch (const std::exception &error) {
        result.r1 = allocString(std::string("testLink: ") + error.what());
    }
    return result;
}

}  // extern "C"

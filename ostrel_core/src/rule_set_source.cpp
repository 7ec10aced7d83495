/*
 * Turns one route.rule_set entry into stored rules: an inline entry hands over its JSON rules, a
 * local entry is read from disk under a size limit and then decoded as binary or parsed as JSON,
 * and any other type is declined with a reason in why.
 */
#include "rule_set_source.h"

#include "utf8_path.h"

#include <srs/codec.h>

#include <fstream>
#include <stdexcept>

namespace nimbra::ostrel {

std::string readRuleSetFile(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + utf8Of(path));
    // Seeking to the end gives the size, so the limit is checked before the buffer is allocated.
    in.seekg(0, std::ios::end);
    const auto size = static_cast<std::size_t>(in.tellg());
    if (size > srs::kMaxPayloadBytes) throw std::runtime_error(utf8Of(path) + " is too large");
    in.seekg(0);
    std::string bytes(size, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(size));
    return bytes;
}

std::optional<RuleSetSource> loadRuleSetSource(const nlohmann::ordered_json &entry, const singbox_config::Options &options,
                                               std::string &why) {
    RuleSetSource source;
    const std::string type = entry.value("type", std::string("local"));
    std::string format = entry.value("format", std::string());
    if (type == "inline") {
        source.rules = entry.value("rules", nlohmann::ordered_json::array());
        return source;
    }
    if (type != "local") {
        why = "rule sets of type \"" + type + "\" are not loaded by this core";
        return std::nullopt;
    }
    const std::string path = entry.value("path", std::string());
    // Without a format, a path ending in ".json" is a source set and any other is binary; any
    // format but "binary" is parsed as JSON.
    if (format.empty()) format = path.ends_with(".json") ? "source" : "binary";
    const std::string bytes = readRuleSetFile(singbox_config::resolvePath(path, options));
    if (format == "binary") {
        source.binary = srs::decode(bytes);
        return source;
    }
    // Bad JSON yields a discarded value here rather than an exception, and the object check below
    // turns it into the runtime_error.
    const auto parsed = nlohmann::ordered_json::parse(bytes, nullptr, false);
    if (!parsed.is_object()) throw std::runtime_error(path + " is not a JSON rule set");
    source.rules = parsed.value("rules", nlohmann::ordered_json::array());
    return source;
}

}  // namespace nimbra::ostrel

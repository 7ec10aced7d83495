// Rule-set files arrive from a downloaded archive, so the decoder must survive anything.
// The input is tried twice: as a whole file (header and zlib stream), and as the
// decompressed payload wrapped in a valid header and stream, which reaches the rule
// parser far more often. Whatever decodes must encode; version 1 folds "domain x plus
// suffix .x" into one suffix, so the first round trip may canonicalise, and from then on
// encoding and decoding must be a fixed point.
#include <srs/codec.h>

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string wrap(const uint8_t *data, size_t size, uint8_t version) {
    uLongf bound = compressBound(static_cast<uLong>(size));
    std::string out = "SRS";
    out.push_back(static_cast<char>(version));
    std::vector<Bytef> packed(bound);
    if (compress(packed.data(), &bound, data, static_cast<uLong>(size)) != Z_OK) std::abort();
    out.append(reinterpret_cast<const char *>(packed.data()), bound);
    return out;
}

void check(std::string_view file) {
    nimbra::srs::RuleSet decoded;
    try {
        decoded = nimbra::srs::decode(file);
    } catch (const nimbra::srs::FormatError &) {
        return;
    }
    const auto roundTrip = [](const nimbra::srs::RuleSet &set) {
        const auto encoded = nimbra::srs::encode(set, set.version);
        return nimbra::srs::decode(std::span<const uint8_t>(encoded.data(), encoded.size()));
    };
    const auto canonical = roundTrip(decoded);
    if (!(roundTrip(canonical) == canonical)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    check(std::string_view(reinterpret_cast<const char *>(data), size));
    check(wrap(data, size, 1));
    check(wrap(data, size, 2));
    return 0;
}

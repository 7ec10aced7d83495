// Build tool: compiles the plain-text rule-set lists into binary rule sets and writes the
// site-category index and metadata beside them.
//
//   srs_compile --out-dir DIR [--meta geosite_meta.json] LIST...
//
// Each LIST "<stem>.list" becomes DIR/rulessite/<stem>.srs (one default rule, format
// version 1, so older cores read it too). DIR/geosite_index.json lists the identifiers of
// the "geosite-<id>" outputs; DIR/geosite_meta.json is the checked metadata (or {}).
// Exit status: 0 done, 1 a list or the metadata is invalid, 2 bad usage or I/O error.

#include "srs/codec.h"
#include "srs/source_list.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace nimbra;

namespace {

// Stem prefix that marks a site-category list. The identifier is what follows it, so
// "geosite-abc.list" puts "abc" into the index.
constexpr std::string_view kGeositePrefix = "geosite-";

// main maps InputError to exit status 1 and every other exception, UsageError included, to 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
struct InputError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Reads the whole file as raw bytes. A file that cannot be opened is an I/O error (exit 2), not an
// invalid input.
std::string readFile(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw UsageError("cannot read " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Through a temporary and a rename, so an interrupted build never leaves half a file.
void writeFile(const fs::path &path, std::string_view bytes) {
    // The temporary sits beside the target, so the rename stays within one directory and replaces
    // any earlier output.
    const fs::path tmp = path.string() + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), std::streamsize(bytes.size()));
        // The check comes after the stream is closed for writing, so a failed open or a failed
        // write both surface here as a UsageError.
        if (!out.flush()) throw UsageError("cannot write " + tmp.string());
    }
    // fs::rename throws filesystem_error on failure, which main reports with exit status 2.
    fs::rename(tmp, path);
}

// Checks only the shape of the metadata: the top level is an object, each entry is an object, and
// the keys "title"/"domain" and "global"/"ru" have the stated types when present. Other keys pass
// untouched, and the first problem throws.
void checkMeta(const nlohmann::ordered_json &meta, const std::string &file) {
    if (!meta.is_object()) throw InputError(file + ": error: the metadata must be a JSON object");
    for (const auto &[id, entry] : meta.items()) {
        // fail always throws, so once one check fails no later check for that entry runs.
        auto fail = [&](const std::string &reason) {
            throw InputError(file + ": error: entry \"" + id + "\": " + reason);
        };
        if (!entry.is_object()) fail("must be an object");
        for (const char *key : {"title", "domain"}) {
            if (entry.contains(key) && !entry[key].is_string()) fail(std::string("\"") + key + "\" must be a text");
        }
        for (const char *key : {"global", "ru"}) {
            if (entry.contains(key) && !entry[key].is_number_integer()) fail(std::string("\"") + key + "\" must be an integer");
        }
    }
}

int run(int argc, char **argv) {
    fs::path outDir;
    std::optional<fs::path> metaFile;
    std::vector<fs::path> lists;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // A value option given as the last argument has no value; it falls through to the "--"
        // branch and is reported as an unknown option. When an option is repeated, the last value
        // wins.
        if (arg == "--out-dir" && i + 1 < argc) {
            outDir = argv[++i];
        } else if (arg == "--meta" && i + 1 < argc) {
            metaFile = argv[++i];
        } else if (arg.starts_with("--")) {
            throw UsageError("unknown option " + std::string(arg));
        } else {
            lists.emplace_back(arg);
        }
    }
    if (outDir.empty()) throw UsageError("usage: srs_compile --out-dir DIR [--meta FILE] LIST...");

    // Also rejects duplicates: two lists with the same stem in different directories would write
    // the same output file.
    std::map<std::string, fs::path> byStem;  // sorted, so outputs come in a stable order
    for (const auto &list : lists) {
        if (list.extension() != ".list") throw UsageError(list.string() + ": not a .list file");
        const std::string stem = list.stem().string();
        // A stem of exactly "geosite-" would give an empty identifier in the index.
        if (stem == kGeositePrefix) {
            throw InputError(list.string() + ": error: a site-category list needs an identifier after \"geosite-\"");
        }
        if (!byStem.emplace(stem, list).second) throw InputError(list.string() + ": error: a second list named " + stem);
    }

    // Also creates DIR itself when it does not exist yet.
    fs::create_directories(outDir / "rulessite");
    std::vector<std::string> ids;
    for (const auto &[stem, list] : byStem) {
        srs::RuleSet set;
        try {
            // The parsed list becomes the set's single rule. ListError's position is rewritten
            // into the tool's "file:line: error:" form.
            set.rules.emplace_back(srs::parseList(readFile(list), list.string()));
        } catch (const srs::ListError &e) {
            throw InputError(e.file() + ":" + std::to_string(e.line()) + ": error: " + e.reason());
        }
        // A list that parses but yields no domain conditions is refused rather than written as an
        // empty rule set.
        if (!set.rules.front().asDefault().hasDomainConditions()) throw InputError(list.string() + ": error: the list has no entries");
        const auto bytes = srs::encode(set, srs::kVersion1);
        // Each output is written before the next list is read, so an invalid later list leaves
        // earlier .srs files in place.
        writeFile(outDir / "rulessite" / (stem + ".srs"), std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()));
        if (stem.starts_with(kGeositePrefix)) ids.push_back(stem.substr(kGeositePrefix.size()));
    }
    std::sort(ids.begin(), ids.end());
    // A compact JSON array of identifiers, e.g. ["abc","xyz"]. It is written even when no geosite
    // list was given, giving [].
    writeFile(outDir / "geosite_index.json", nlohmann::json(ids).dump());

    // The metadata file is copied verbatim, not re-serialised from the parsed value; without
    // --meta the output is "{}".
    std::string metaText = "{}";
    nlohmann::ordered_json meta = nlohmann::ordered_json::object();
    if (metaFile) {
        metaText = readFile(*metaFile);
        try {
            meta = nlohmann::ordered_json::parse(metaText);
        } catch (const nlohmann::json::parse_error &e) {
            throw InputError(metaFile->string() + ": error: malformed JSON: " + e.what());
        }
        checkMeta(meta, metaFile->string());
    }
    for (const auto &id : ids) {
        // Only warns and does not change the exit status. Metadata entries for identifiers that
        // have no list are not reported.
        if (!meta.contains(id)) std::cerr << "srs_compile: warning: no metadata for site category \"" << id << "\"\n";
    }
    // Written last, after every rule set and the index.
    writeFile(outDir / "geosite_meta.json", metaText);
    return 0;
}

}  // namespace

// InputError messages already begin with the file name and are printed as they are; any other
// error is prefixed with the tool's name.
int main(int argc, char **argv) {
    try {
        return run(argc, argv);
    } catch (const InputError &e) {
        std::cerr << e.what() << '\n';
        return 1;
    } catch (const std::exception &e) {
        std::cerr << "srs_compile: " << e.what() << '\n';
        return 2;
    }
}

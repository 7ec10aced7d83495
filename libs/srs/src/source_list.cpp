/*
 * Parses a plain-text domain list into one DefaultRule. Each line, after a comment and surrounding
 * whitespace are stripped, is one entry: a bare name or "domain:" adds a suffix, "full:" adds an
 * exact name, "keyword:" adds a substring and "regexp:" adds a pattern. Entries are validated as
 * they are read and collected in sets, so duplicates collapse and every list comes out sorted. The
 * first bad line throws ListError, which carries the file name and line number.
 */
#include "srs/source_list.h"

#include <algorithm>
#include <regex>
#include <set>

namespace nimbra::srs {
namespace {

// '\n' is left out because lines are split on it first; '\r' is included so CRLF line endings trim
// away.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; });
    return out;
}

bool isNameChar(char c) {
    // Only lower-case letters are accepted, because callers lower the text first.
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Host names as the core compares them: ASCII (internationalised names in punycode),
// dot-separated labels of 1 to 63 characters, 253 characters in all.
const char *domainProblem(std::string_view name) {
    if (name.size() > 253) return "name longer than 253 characters";
    std::size_t labelLength = 0;
    for (char c : name) {
        if (c == '.') {
            // Catches a leading dot and two dots in a row; for example, "a..com" fails at its
            // second dot.
            if (labelLength == 0) return "empty label in name";
            labelLength = 0;
        } else if (!isNameChar(c)) {
            return "illegal character in name";
        } else if (++labelLength > 63) {
            return "label longer than 63 characters";
        }
    }
    // Catches a trailing dot and an empty name, as in "a.com.".
    if (labelLength == 0) return "empty label in name";
    return nullptr;
}

// The core's engine (RE2) has no look-arounds or back-references; std::regex would
// accept them and the core would then refuse the whole rule set.
const char *regexProblem(std::string_view pattern) {
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '\\') {
            // "\1" to "\9" is a back-reference. Any other escape skips the next character, so an
            // escaped "(" is not mistaken for the start of a look-around.
            if (i + 1 < pattern.size() && pattern[i + 1] >= '1' && pattern[i + 1] <= '9') return "back-reference in regular expression";
            ++i;
        } else if (pattern.substr(i).starts_with("(?=") || pattern.substr(i).starts_with("(?!") ||
                   pattern.substr(i).starts_with("(?<=") || pattern.substr(i).starts_with("(?<!")) {
            return "look-around in regular expression";
        }
    }
    return nullptr;
}

}  // namespace

// The message reads "file:line: reason", and the parts are kept separately for callers.
ListError::ListError(std::string file, std::size_t line, const std::string &reason)
    : std::runtime_error(file + ":" + std::to_string(line) + ": " + reason), file_(std::move(file)), line_(line), reason_(reason) {}

DefaultRule parseList(std::string_view text, const std::string &fileName) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    std::set<std::string> domains, suffixes, keywords, regexes;

    // Lines are counted from 1; blank and comment lines still count toward the number.
    std::size_t lineNumber = 0;
    while (!text.empty()) {
        ++lineNumber;
        const std::size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        // Consumes the line and its '\n'; a last line without a newline takes the rest of the
        // text.
        text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);

        // A comment starts a line or follows whitespace, so "#" may still occur in a regex.
        for (std::size_t hash = line.find('#'); hash != std::string_view::npos; hash = line.find('#', hash + 1)) {
            // "a.com # note" drops the comment, while "regexp:a#b" keeps its '#'.
            if (hash == 0 || isSpace(line[hash - 1])) {
                line = line.substr(0, hash);
                break;
            }
        }
        line = trim(line);
        if (line.empty()) continue;
        auto fail = [&](const std::string &reason) { throw ListError(fileName, lineNumber, reason); };
        // Whitespace left after trimming means two entries on one line or a typo.
        if (std::any_of(line.begin(), line.end(), isSpace)) fail("whitespace inside an entry");

        std::string kind = "domain";
        std::string_view value = line;
        // The prefix is case-insensitive, so "FULL:" also works. Only the first colon splits the
        // line, so a regex value may contain colons.
        if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
            kind = lower(line.substr(0, colon));
            value = line.substr(colon + 1);
        }
        if (value.empty()) fail("empty " + kind + " entry");

        if (kind == "regexp") {
            // Kept as written: lower-casing would turn \D into \d.
            try {
                // Compiling with std::regex catches syntax errors; regexProblem then rejects what
                // std::regex accepts but the core's engine does not.
                const std::regex check(value.begin(), value.end(), std::regex::ECMAScript);
            } catch (const std::regex_error &e) {
                fail("invalid regular expression: " + std::string(e.what()));
            }
            if (const char *problem = regexProblem(value)) fail(problem);
            regexes.emplace(value);
        } else if (kind == "keyword") {
            std::string keyword = lower(value);
            // A keyword may contain only name characters and dots.
            if (!std::all_of(keyword.begin(), keyword.end(), [](char c) { return isNameChar(c) || c == '.'; })) {
                fail("illegal character in keyword");
            }
            keywords.insert(std::move(keyword));
        } else if (kind == "domain" || kind == "full") {
            std::string name = lower(value);
            if (const char *problem = domainProblem(name)) fail(problem);
            (kind == "full" ? domains : suffixes).insert(std::move(name));
        } else {
            // A line without a colon never reaches here, because kind defaults to "domain".
            fail("unknown prefix \"" + std::string(line.substr(0, line.find(':') + 1)) + "\"");
        }
    }

    DefaultRule rule;
    rule.domain.assign(domains.begin(), domains.end());
    rule.domainSuffix.assign(suffixes.begin(), suffixes.end());
    rule.domainKeyword.assign(keywords.begin(), keywords.end());
    rule.domainRegex.assign(regexes.begin(), regexes.end());
    return rule;
}

}  // namespace nimbra::srs

#pragma once

#include "srs/rule_set.h"

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace nimbra::srs {

// A line of a plain-text list that cannot be compiled; what() reads "file:line: reason".
class ListError : public std::runtime_error {
public:
    ListError(std::string file, std::size_t line, const std::string &reason);

    const std::string &file() const { return file_; }
    std::size_t line() const { return line_; }
    const std::string &reason() const { return reason_; }

private:
    std::string file_;
    std::size_t line_;
    std::string reason_;
};

// Parses the text of a rule-set list into one default rule, one entry a line:
//   example.com, domain:example.com   domain_suffix (the name and its subdomains)
//   full:example.com                  domain (exactly this name)
//   keyword:foo                       domain_keyword
//   regexp:^ads?\.                    domain_regex (kept as written; ECMAScript without
//                                     look-arounds or back-references, which the core lacks)
// Blank lines and "#" comments (whole line or after whitespace) are skipped; names and
// keywords are trimmed and lower-cased; duplicates are dropped; every list comes back
// sorted. Throws ListError naming fileName and the 1-based line.
DefaultRule parseList(std::string_view text, const std::string &fileName);

}  // namespace nimbra::srs

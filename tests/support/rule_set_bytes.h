#pragma once

#include <QByteArray>
#include <QString>

#include <srs/codec.h>

#include <vector>

namespace nimbra::test {

// A real rule-set file (.srs) matching one domain suffix.
inline QByteArray ruleSetFor(const QString &suffix) {
    srs::DefaultRule rule;
    rule.domainSuffix.push_back(suffix.toStdString());
    srs::RuleSet set;
    set.rules.push_back(rule);
    const std::vector<std::uint8_t> bytes = srs::encode(set, srs::kVersion2);
    return QByteArray(reinterpret_cast<const char *>(bytes.data()), static_cast<qsizetype>(bytes.size()));
}

}  // namespace nimbra::test

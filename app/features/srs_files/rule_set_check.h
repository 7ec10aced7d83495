#pragma once

#include <QByteArray>
#include <QString>

namespace nimbra {

// The way a rule-set file is written, as the configuration's "format" names it.
enum class RuleSetFormat { binary, source };

// Reads `bytes` as the core would read a rule-set file of `format` (binary: the .srs
// decoder; source: a JSON object) and throws nimbra::Error naming `name` when the core
// could not: a file the core cannot read refuses its whole start. Blocking on large
// files: run it on a worker.
void checkRuleSetFile(const QString &name, const QByteArray &bytes, RuleSetFormat format = RuleSetFormat::binary);

}  // namespace nimbra

/*
 * Joins base and relative with one "/"; an empty base would turn "core" into "/core", so it
 * throws.
 */
#include "core/utils/base_directory.h"

#include "domain/error.h"

namespace nimbra {

QString pathUnderBase(const QString &base, const QString &relative) {
    if (base.isEmpty()) throw Error(QStringLiteral("The base directory is not known yet"));
    return base + QLatin1Char('/') + relative;
}

}  // namespace nimbra

#pragma once

#include <QString>

namespace nimbra {

// A country's name by its two-letter code (any case, blanks around it ignored), in the
// language of `locale`: Russian for a "ru" locale, English for any other. "" for a code
// it does not know.
QString countryName(const QString &code, const QString &locale);

}  // namespace nimbra

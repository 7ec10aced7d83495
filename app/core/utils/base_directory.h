#pragma once

#include <QString>

namespace nimbra {

// A path under the base directory (the "basePath" preference) that the core and the
// files its configuration names live in. An empty base would name the root of the file
// system, so it is refused. Throws nimbra::Error.
QString pathUnderBase(const QString &base, const QString &relative);

}  // namespace nimbra

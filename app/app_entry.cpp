#include "core/constants/build_settings.h"

#include <QByteArray>

// The C entry points the host resolves after loading this library from data/.
extern "C" {

Q_DECL_EXPORT const char *nimbra_app_version() {
    static const QByteArray version = nimbra::projectVersion().toUtf8();
    return version.constData();
}

}

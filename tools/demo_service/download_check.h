#pragma once

#include <QString>

namespace nimbra::demo {

// "demo_service fetch URL [--proxy http://HOST:PORT]": downloads a /download?bytes=N
// page (through the proxy when given), checks every byte against the pattern and prints
// the size, time and speed. Exit 0 when intact.
int runDownloadCheck(const QStringList &arguments);

}  // namespace nimbra::demo

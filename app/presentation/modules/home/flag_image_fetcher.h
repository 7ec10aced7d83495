#pragma once

#include <QCoro/QCoroTask>
#include <QImage>
#include <QUrl>

namespace nimbra {

// The pictures behind a region's "flagImage" address, shown on the home server card.
// Each address is fetched once and its picture kept for the process; a failed fetch is
// tried again only when the address is asked for again.
class FlagImageFetcher {
public:
    // The picture at `url`; a null image when it cannot be fetched or read.
    static QCoro::Task<QImage> fetch(QUrl url);
};

}  // namespace nimbra

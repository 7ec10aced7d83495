#include "presentation/modules/home/flag_image_fetcher.h"

#include "core/network/subscription_http_client.h"

#include <QHash>

namespace nimbra {

namespace {

QHash<QUrl, QImage> &fetched() {
    static QHash<QUrl, QImage> images;
    return images;
}

SubscriptionHttpClient::Options flagRequestOptions() {
    SubscriptionHttpClient::Options options;
    // A flag is small; an address that stalls or sends a large file only costs the picture.
    options.transferTimeout = std::chrono::seconds(15);
    options.maxBodyBytes = 1024 * 1024;
    return options;
}

}  // namespace

QCoro::Task<QImage> FlagImageFetcher::fetch(QUrl url) {
    const auto kept = fetched().constFind(url);
    if (kept != fetched().cend()) co_return *kept;
    if (!url.isValid() || (url.scheme() != QStringLiteral("https") && url.scheme() != QStringLiteral("http")))
        co_return QImage();
    QImage image;
    try {
        const SubscriptionHttpClient client(flagRequestOptions());
        auto request = client.get(url);
        const HttpResponse response = co_await std::move(request);
        image = QImage::fromData(response.body);
    } catch (const std::exception &) {
        // The card keeps the country's picture.
        co_return QImage();
    }
    if (!image.isNull()) fetched().insert(url, image);
    co_return image;
}

}  // namespace nimbra

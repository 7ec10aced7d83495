// The pictures as a build without Qt SVG (Windows) has them: art.cpp is compiled here
// without NIMBRA_HAS_QT_SVG, so "x.svg" comes from "x@1x.png", "x@2x.png" and "x@3x.png".
#include "core/constants/app_paths.h"
#include "presentation/design_system/art.h"

#include <gtest/gtest.h>

#include <QColor>
#include <QDir>
#include <QImage>
#include <QTemporaryDir>

using namespace nimbra;

namespace {

class ArtRasters : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(assets_.isValid());
        ASSERT_TRUE(QDir(assets_.path()).mkpath(QStringLiteral("images")));
        previous_ = AppPaths::assetsDir();
        AppPaths::setAssetsDir(assets_.path());
        Art::clearCache();
        Art::clearFailures();
    }
    void TearDown() override {
        AppPaths::setAssetsDir(previous_);
        Art::clearCache();
        Art::clearFailures();
    }
    // A solid picture of the given pixel size under assets/images.
    void writeRaster(const QString &file, QSize size, QColor colour) {
        QImage image(size, QImage::Format_ARGB32);
        image.fill(colour);
        ASSERT_TRUE(image.save(assets_.filePath(QStringLiteral("images/") + file), "png"));
    }
    // The colour in the middle of a rendering.
    static QColor centre(const QPixmap &pixmap) {
        const QImage image = pixmap.toImage();
        return image.pixelColor(image.width() / 2, image.height() / 2);
    }

    QTemporaryDir assets_;
    QString previous_;
};

}  // namespace

TEST_F(ArtRasters, AnIllustrationIsDrawnFromTheSmallestRasterBigEnough) {
    writeRaster(QStringLiteral("planet@1x.png"), {40, 20}, Qt::red);
    writeRaster(QStringLiteral("planet@2x.png"), {80, 40}, Qt::green);
    writeRaster(QStringLiteral("planet@3x.png"), {120, 60}, Qt::blue);
    const QString name = QStringLiteral("planet.svg");
    EXPECT_TRUE(Art::exists(name));
    EXPECT_EQ(Art::naturalSize(name), QSizeF(40, 20)) << "the 1x picture's size, as the view box was";

    struct Case {
        qreal dpr;
        QColor expected;
    };
    const Case cases[] = {{1, Qt::red}, {1.5, Qt::green}, {2, Qt::green}, {2.5, Qt::blue}, {3, Qt::blue}, {4, Qt::blue}};
    for (const Case &c : cases) {
        const QPixmap pixmap = Art::pixmap(name, QSizeF(40, 20), c.dpr);
        ASSERT_FALSE(pixmap.isNull()) << c.dpr;
        EXPECT_EQ(pixmap.size(), (QSizeF(40, 20) * c.dpr).toSize()) << c.dpr;
        EXPECT_EQ(pixmap.devicePixelRatio(), c.dpr);
        EXPECT_EQ(centre(pixmap), c.expected) << c.dpr;
    }
    EXPECT_TRUE(Art::failures().isEmpty());
}

TEST_F(ArtRasters, AMissingScaleIsSkippedAndAMissing1xIsAMissingPicture) {
    // No 2x: a ratio of 2 draws from the 3x picture.
    writeRaster(QStringLiteral("activation@1x.png"), {32, 16}, Qt::red);
    writeRaster(QStringLiteral("activation@3x.png"), {96, 48}, Qt::blue);
    EXPECT_EQ(Art::naturalSize(QStringLiteral("activation.svg")), QSizeF(32, 16));
    EXPECT_EQ(centre(Art::pixmap(QStringLiteral("activation.svg"), QSizeF(32, 16), 2)), QColor(Qt::blue));

    // The 1x picture stands for the SVG: without it there is none.
    writeRaster(QStringLiteral("planet@2x.png"), {64, 32}, Qt::green);
    EXPECT_FALSE(Art::exists(QStringLiteral("planet.svg")));
    EXPECT_TRUE(Art::failures().isEmpty()) << "asking is no failure";
    EXPECT_TRUE(Art::pixmap(QStringLiteral("planet.svg"), QSizeF(32, 16), 2).isNull());
    EXPECT_EQ(Art::failures(), QStringList{QStringLiteral("planet.svg")});
}

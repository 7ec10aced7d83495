// svg_to_png renders the shipped illustrations for a build without Qt SVG: three PNGs per
// SVG, the view box's size times 1, 2 and 3, with the picture in them.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QSvgRenderer>
#include <QTemporaryDir>

#include <cmath>

namespace {

// The tool's exit code and its standard error; exitCode is -1 when the tool did not finish in
// time.
struct ToolRun {
    int exitCode;
    QString errors;
};

// Runs the tool built at NIMBRA_SVG_TO_PNG with up to 60 seconds to finish; its standard output is
// not read.
ToolRun svgToPng(const QStringList &arguments) {
    QProcess process;
    process.start(QStringLiteral(NIMBRA_SVG_TO_PNG), arguments);
    if (!process.waitForFinished(60000)) return {-1, QStringLiteral("did not finish")};
    return {process.exitCode(), QString::fromUtf8(process.readAllStandardError())};
}

// The image counts as drawn when any pixel has non-zero alpha.
bool hasVisiblePixels(const QImage &image) {
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(image.pixel(x, y)) > 0) return true;
    return false;
}

}  // namespace

TEST(SvgToPng, RendersEveryShippedIllustrationAtThreeScales) {
    QTemporaryDir out;
    ASSERT_TRUE(out.isValid());
    const QDir images(QStringLiteral(NIMBRA_IMAGES_DIR));
    const QFileInfoList svgs = images.entryInfoList({QStringLiteral("*.svg")}, QDir::Files);
    ASSERT_FALSE(svgs.isEmpty());
    // The tool takes the output folder first, followed by every SVG to render.
    QStringList arguments{out.path()};
    for (const QFileInfo &svg : svgs) arguments << svg.filePath();
    const ToolRun run = svgToPng(arguments);
    ASSERT_EQ(run.exitCode, 0) << run.errors.toStdString();

    for (const QFileInfo &svg : svgs) {
        SCOPED_TRACE(svg.fileName().toStdString());
        const QSizeF box = QSvgRenderer(svg.filePath()).viewBoxF().size();
        // The view box is rounded to whole pixels. For example, 23.6 × 40.2 becomes 24 × 40, so
        // the @3x image must be 72 × 120.
        const QSize natural(qRound(box.width()), qRound(box.height()));
        for (const int scale : {1, 2, 3}) {
            const QImage image(out.filePath(svg.completeBaseName() + QStringLiteral("@%1x.png").arg(scale)));
            ASSERT_FALSE(image.isNull()) << scale;
            EXPECT_EQ(image.size(), natural * scale);
            EXPECT_TRUE(image.hasAlphaChannel()) << "transparent around the picture";
            // Only the @2x image is checked for drawn pixels.
            if (scale == 2) {
                EXPECT_TRUE(hasVisiblePixels(image)) << "the picture is drawn";
            }
        }
    }
}

TEST(SvgToPng, NamesWhatItCouldNotRender) {
    QTemporaryDir out;
    ASSERT_TRUE(out.isValid());
    const QString broken = out.filePath(QStringLiteral("broken.svg"));
    QFile file(broken);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("<svg this is not");
    file.close();
    // The "png" output folder does not exist yet. The first input is malformed and the second is
    // missing, so both must be named on standard error with exit code 1.
    const ToolRun run = svgToPng({out.filePath(QStringLiteral("png")), broken, out.filePath(QStringLiteral("missing.svg"))});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.errors.contains(QStringLiteral("broken.svg"))) << run.errors.toStdString();
    EXPECT_TRUE(run.errors.contains(QStringLiteral("missing.svg"))) << run.errors.toStdString();
    // No image is left behind for an SVG that could not be rendered.
    EXPECT_FALSE(QFileInfo::exists(out.filePath(QStringLiteral("png/broken@1x.png"))));
}

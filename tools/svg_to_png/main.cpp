// svg_to_png OUT_DIR SVG...
// Renders each SVG into OUT_DIR/<name>@1x.png, @2x and @3x: its view box's size (rounded)
// times the scale, aspect kept, on transparent. The Windows build ships these in place of
// the SVG illustrations, as its Qt has no SVG module (see design_system/art.cpp).
// Exits 1 naming every file it could not render.

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QImageWriter>
#include <QPainter>
#include <QSvgRenderer>
#include <QTextStream>

#include <cmath>

namespace {

constexpr int kScales[] = {1, 2, 3};

bool render(const QString &svg, const QDir &out) {
    QSvgRenderer renderer(svg);
    if (!renderer.isValid()) return false;
    const QSizeF box = renderer.viewBoxF().size();
    const QSize natural(std::max(1, qRound(box.width())), std::max(1, qRound(box.height())));
    const QString name = QFileInfo(svg).completeBaseName();
    for (const int scale : kScales) {
        QImage image(natural * scale, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        {
            QPainter painter(&image);
            painter.setRenderHint(QPainter::Antialiasing);
            renderer.render(&painter, QRectF(QPointF(0, 0), QSizeF(image.size())));
        }
        const QString file = out.filePath(name + QLatin1Char('@') + QString::number(scale) + QStringLiteral("x.png"));
        QImageWriter writer(file, "png");
        writer.setQuality(0);  // for PNG: the strongest compression
        if (!writer.write(image)) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments();
    QTextStream err(stderr);
    if (args.size() < 3) {
        err << "usage: svg_to_png OUT_DIR SVG...\n";
        return 2;
    }
    const QDir out(args[1]);
    if (!QDir().mkpath(out.absolutePath())) {
        err << "svg_to_png: cannot make " << args[1] << '\n';
        return 2;
    }
    QStringList failed;
    for (int i = 2; i < args.size(); ++i) {
        if (!render(args[i], out)) failed << args[i];
    }
    if (!failed.isEmpty()) {
        err << "svg_to_png: could not render " << failed.join(QLatin1Char(' ')) << '\n';
        return 1;
    }
    return 0;
}

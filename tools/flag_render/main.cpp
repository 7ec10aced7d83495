// flag_render SVG_DIR OUT_DIR SIZE CODE...
// Renders SVG_DIR/<code>.svg into OUT_DIR/<code>.png, SIZE pixels square, for each code.
// Exits 1 naming every code it could not render.

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QImageWriter>
#include <QPainter>
#include <QSvgRenderer>
#include <QTextStream>

int main(int argc, char **argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments();
    QTextStream err(stderr);
    if (args.size() < 5) {
        err << "usage: flag_render SVG_DIR OUT_DIR SIZE CODE...\n";
        return 2;
    }
    const QDir in(args[1]);
    const QDir out(args[2]);
    const int size = args[3].toInt();
    if (size <= 0 || !QDir().mkpath(out.absolutePath())) {
        err << "flag_render: bad size or output folder\n";
        return 2;
    }
    QStringList failed;
    for (int i = 4; i < args.size(); ++i) {
        const QString code = args[i];
        QSvgRenderer renderer(in.filePath(code + QStringLiteral(".svg")));
        if (!renderer.isValid()) {
            failed << code;
            continue;
        }
        QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        {
            QPainter painter(&image);
            painter.setRenderHint(QPainter::Antialiasing);
            // Square flags fill the picture; others are centred and cropped to cover it.
            const QSizeF box = renderer.viewBoxF().size();
            const QSizeF cover = box.scaled(QSizeF(size, size), Qt::KeepAspectRatioByExpanding);
            renderer.setAspectRatioMode(Qt::IgnoreAspectRatio);
            renderer.render(&painter, QRectF((size - cover.width()) / 2, (size - cover.height()) / 2, cover.width(), cover.height()));
        }
        QImageWriter writer(out.filePath(code + QStringLiteral(".png")), "png");
        writer.setQuality(0);  // for PNG: the strongest compression
        if (!writer.write(image.convertToFormat(QImage::Format_RGB32))) failed << code;
    }
    if (!failed.isEmpty()) {
        err << "flag_render: could not render " << failed.join(QLatin1Char(' ')) << '\n';
        return 1;
    }
    return 0;
}

#pragma once

#include <QProxyStyle>

namespace nimbra {

// The application's widget style over the platform's: thin, rounded scroll bars without
// arrow buttons, drawn from the theme's palette so they follow light and dark.
class AppStyle final : public QProxyStyle {
public:
    static constexpr int kScrollBarExtent = 10;

    AppStyle();

    // Makes it the style of the running application (once; later calls do nothing).
    static void install();

    int pixelMetric(PixelMetric metric, const QStyleOption *option = nullptr,
                    const QWidget *widget = nullptr) const override;
    QRect subControlRect(ComplexControl control, const QStyleOptionComplex *option, SubControl subControl,
                         const QWidget *widget = nullptr) const override;
    SubControl hitTestComplexControl(ComplexControl control, const QStyleOptionComplex *option, const QPoint &position,
                                     const QWidget *widget = nullptr) const override;
    void drawComplexControl(ComplexControl control, const QStyleOptionComplex *option, QPainter *painter,
                            const QWidget *widget = nullptr) const override;
    int styleHint(StyleHint hint, const QStyleOption *option = nullptr, const QWidget *widget = nullptr,
                  QStyleHintReturn *returnData = nullptr) const override;
};

}  // namespace nimbra

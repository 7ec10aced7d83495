#pragma once

#include <QColor>
#include <QImage>
#include <QString>
#include <QWidget>

#include <optional>

class QPainter;

namespace nimbra {

struct AppColors;

// What a server's flag shows.
struct FlagPicture {
    enum class Kind { country, appIcon };
    Kind kind = Kind::appIcon;
    QString image;                     // the picture under assets/images, for a country
    std::optional<QColor> background;  // painted under the picture ("eu": 0xFF003399)
    bool operator==(const FlagPicture &) const = default;
};

// The flag of a country code: the code trimmed and lower-cased names
// "countries/<code>.png" under assets/images; "eu" lies on the European blue; an empty
// code, "unknown" or a code without a picture gives the application icon.
FlagPicture resolveFlag(const QString &countryCode);

// The application icon for a theme, as a picture name under assets/images.
QString appIconImage(bool dark);

// Paints a flag as a disc with a hairline edge, so white flags keep their shape on
// white cards. `override` (a fetched flag image) replaces the picture when not null.
void paintRoundedFlag(QPainter &painter, const QRectF &rect, const FlagPicture &flag, const AppColors &colors,
                      const QImage &override = QImage());

class RoundedFlag final : public QWidget {
    Q_OBJECT
public:
    explicit RoundedFlag(int size = 40, QWidget *parent = nullptr);

    void setCountryCode(const QString &code);
    const FlagPicture &picture() const { return picture_; }
    // A flag fetched from the server's own flag address; a null image goes back to
    // the country's picture.
    void setImage(const QImage &image);
    void setFlagSize(int size);
    QSize sizeHint() const override { return {size_, size_}; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int size_;
    FlagPicture picture_;
    QImage image_;
};

}  // namespace nimbra

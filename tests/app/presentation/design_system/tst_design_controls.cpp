/*
 * Drives the shared design-system controls with simulated mouse and keyboard input and checks what
 * each control reports afterwards. It covers the button's busy and disabled states, the delay
 * badge's text and level, the text field's paste and clear controls, the switch row's sliding
 * thumb, flag lookup by country code, the font fallback and the scroll-bar geometry of the
 * application style. Tests on the fixture install a manual scheduler as the UI scheduler before
 * the theme becomes current, so animations move only when a test advances that scheduler. The
 * Typography and AppStyle tests run without the fixture.
 */
#include "core/constants/app_paths.h"
#include "presentation/design_system/app_button.h"
#include "presentation/design_system/app_style.h"
#include "presentation/design_system/art.h"
#include "presentation/design_system/delay_badge.h"
#include "presentation/design_system/icon_button.h"
#include "presentation/design_system/motion.h"
#include "presentation/design_system/rounded_flag.h"
#include "presentation/design_system/switch_row.h"
#include "presentation/design_system/text_field.h"
#include "presentation/design_system/typography.h"
#include "presentation/theme/theme_controller.h"

#include <QApplication>
#include <QClipboard>
#include <QFontDatabase>
#include <QImage>
#include <QLineEdit>
#include <QMouseEvent>
#include <QScrollBar>
#include <QStyleOptionSlider>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

using namespace nimbra;

namespace {

// Widgets animate on virtual time; nothing here waits for the clock.
class ControlsTest : public ::testing::Test {
protected:
    // The scheduler goes in before the theme is made current, so anything the widgets animate from
    // here on runs on this scheduler's virtual time.
    ControlsTest() {
        setUiScheduler(&scheduler);
        theme.makeCurrent();
    }
    // Cleared so that no later code reaches a scheduler this fixture is about to destroy.
    ~ControlsTest() override { setUiScheduler(nullptr); }

    ManualScheduler scheduler;
    // Declared after the scheduler it holds a reference to, so it is built after it and destroyed
    // before it.
    ThemeController theme{scheduler};
};

}  // namespace

TEST_F(ControlsTest, BusyButtonIgnoresMouseAndKeysUntilItIsDoneAgain) {
    AppButton button(QStringLiteral("Activate"));
    button.resize(button.sizeHint());
    button.show();
    QSignalSpy clicks(&button, &QAbstractButton::clicked);

    // One click before going busy proves that the spy and the button work, so the unchanged count
    // later can only mean busy blocked the input.
    QTest::mouseClick(&button, Qt::LeftButton);
    ASSERT_EQ(clicks.count(), 1);

    button.setBusy(true);
    QTest::mouseClick(&button, Qt::LeftButton);
    QTest::keyClick(&button, Qt::Key_Space);
    QTest::keyClick(&button, Qt::Key_Return);
    EXPECT_EQ(clicks.count(), 1) << "no click while busy";
    // A press that got through while busy would leave the button drawn down; this checks that none
    // did.
    EXPECT_FALSE(button.isDown());

    button.setBusy(false);
    QTest::keyClick(&button, Qt::Key_Return);
    QTest::keyClick(&button, Qt::Key_Space);
    EXPECT_EQ(clicks.count(), 3) << "Enter and Space click again";

    button.setEnabled(false);
    QTest::mouseClick(&button, Qt::LeftButton);
    EXPECT_EQ(clicks.count(), 3) << "a greyed button does nothing";
}

TEST_F(ControlsTest, DelayBadgeShowsTheFigureOrReloadAndIsDeafWhileTesting) {
    DelayBadge badge;
    // A bare whole number gets the " ms" unit, and 85 lies under the 200 threshold that
    // PingFormatter uses for the good level.
    badge.setDelay(QStringLiteral("85"));
    badge.resize(badge.sizeHint());
    badge.show();
    EXPECT_EQ(badge.shownText(), QStringLiteral("85 ms"));
    EXPECT_EQ(badge.level(), PingLevel::good);
    badge.setDelay(QStringLiteral("0"));
    EXPECT_TRUE(badge.shownText().isEmpty()) << "a reload control, no figure";
    QSignalSpy clicks(&badge, &QAbstractButton::clicked);
    badge.setTesting(true);
    // Resizing to the size hint after each mode change keeps the centre click inside the badge,
    // whatever size it takes in that mode.
    badge.resize(badge.sizeHint());
    QTest::mouseClick(&badge, Qt::LeftButton);
    EXPECT_EQ(clicks.count(), 0) << "no new test while one runs";
    badge.setTesting(false);
    badge.resize(badge.sizeHint());
    QTest::mouseClick(&badge, Qt::LeftButton);
    EXPECT_EQ(clicks.count(), 1);
}

TEST_F(ControlsTest, TextFieldPasteAndClearControls) {
    AppTextField field;
    field.setPasteText(QStringLiteral("Paste"));
    field.resize(380, 60);
    field.show();
    // Lets the field lay itself out and show or hide its child controls before they are looked up.
    QApplication::processEvents();
    // The lookups take the paste control to be the field's AppButton child and the clear control
    // to be its IconButton child.
    AppButton *paste = field.findChild<AppButton *>();
    IconButton *clear = field.findChild<IconButton *>();
    ASSERT_TRUE(paste && clear);
    QSignalSpy pasted(&field, &AppTextField::pasteRequested);
    QSignalSpy cleared(&field, &AppTextField::cleared);
    QSignalSpy changed(&field, &AppTextField::textChanged);

    EXPECT_FALSE(paste->isHidden()) << "an empty field offers to paste";
    EXPECT_TRUE(clear->isHidden());

    // The clipboard text has leading spaces and a trailing newline, and the expected field text
    // has neither, so the paste trims both ends.
    QGuiApplication::clipboard()->setText(QStringLiteral("  NMB-4821-XQ7K \n"));
    // The focus is given first so that the check below can show the paste takes it away.
    field.lineEdit()->setFocus();
    QTest::mouseClick(paste, Qt::LeftButton);
    EXPECT_EQ(field.text(), QStringLiteral("NMB-4821-XQ7K")) << "pasted trimmed";
    EXPECT_EQ(pasted.count(), 1);
    EXPECT_FALSE(field.lineEdit()->hasFocus()) << "pasting takes the focus away";
    // The cursor must sit after the last pasted character, at 13 for this 13-character code.
    EXPECT_EQ(field.lineEdit()->cursorPosition(), field.text().size());
    EXPECT_TRUE(paste->isHidden());
    EXPECT_FALSE(clear->isHidden()) << "text brings the clear control";

    // Lets the swap from the paste control to the clear control finish before the clear button is
    // clicked.
    QApplication::processEvents();
    QTest::mouseClick(clear, Qt::LeftButton);
    EXPECT_TRUE(field.text().isEmpty());
    EXPECT_EQ(cleared.count(), 1);
    EXPECT_FALSE(paste->isHidden());
    EXPECT_TRUE(clear->isHidden());
    // One change comes from the paste and one from the clear; the press with clipboard reading
    // turned off, further down, adds none.
    EXPECT_EQ(changed.count(), 2) << "paste and clear both report the change";

    // A screen that reads the clipboard itself only hears the request.
    field.setPastesFromClipboard(false);
    QTest::mouseClick(paste, Qt::LeftButton);
    EXPECT_TRUE(field.text().isEmpty());
    EXPECT_EQ(pasted.count(), 2);

    // Without a label there is no paste control; an error shows its message.
    AppTextField plain;
    plain.setErrorText(QStringLiteral("Invalid code"));
    // With no paste label ever set, the paste button exists but stays hidden.
    EXPECT_TRUE(plain.findChild<AppButton *>()->isHidden());
    EXPECT_EQ(plain.errorText(), QStringLiteral("Invalid code"));
    plain.setText(QStringLiteral("x"));
    // Text alone would bring up the clear control; turning clearable off keeps it hidden anyway.
    plain.setClearable(false);
    EXPECT_TRUE(plain.findChild<IconButton *>()->isHidden());
}

TEST_F(ControlsTest, SwitchRowFlipsOnClickAndSpaceAndSlides) {
    SwitchRow row(QStringLiteral("Kill switch"));
    row.resize(360, 60);
    row.show();
    QTest::mouseClick(&row, Qt::LeftButton);
    EXPECT_TRUE(row.isChecked());
    // Straight after the click the thumb is between its ends, and 300 ms of virtual time is enough
    // for it to reach 1.0 when on and 0.0 when off.
    EXPECT_LT(row.switchPosition(), 1.0) << "the thumb slides";
    scheduler.advance(Milliseconds(300));
    EXPECT_DOUBLE_EQ(row.switchPosition(), 1.0);
    QTest::keyClick(&row, Qt::Key_Space);
    EXPECT_FALSE(row.isChecked());
    scheduler.advance(Milliseconds(300));
    EXPECT_DOUBLE_EQ(row.switchPosition(), 0.0);
}

TEST_F(ControlsTest, FlagResolution) {
    QTemporaryDir assets;
    ASSERT_TRUE(assets.isValid());
    // The temporary assets folder holds only de.png and eu.png, so every other code has no picture
    // here.
    ASSERT_TRUE(QDir().mkpath(assets.filePath(QStringLiteral("images/countries"))));
    QImage picture(8, 8, QImage::Format_RGB32);
    picture.fill(Qt::red);
    for (const char *code : {"de", "eu"}) {
        ASSERT_TRUE(picture.save(assets.filePath(QStringLiteral("images/countries/%1.png").arg(QLatin1String(code)))));
    }
    const QString previous = AppPaths::assetsDir();
    AppPaths::setAssetsDir(assets.path());
    // The cache is cleared after the folder moves, so no picture loaded from the earlier folder
    // can answer a lookup.
    Art::clearCache();

    // A default FlagPicture is the app-icon result that resolveFlag gives when no country picture
    // applies.
    const FlagPicture appIcon{};
    const FlagPicture germany{FlagPicture::Kind::country, QStringLiteral("countries/de.png"), std::nullopt};
    // The EU entry carries a colour as well as its picture; the German one has none.
    const FlagPicture europe{FlagPicture::Kind::country, QStringLiteral("countries/eu.png"), QColor::fromRgba(0xFF003399)};
    struct Case {
        const char *code;
        FlagPicture expected;
    };
    // Codes are trimmed and compared without regard to case, so a mixed-case code padded with
    // spaces and a tab resolves like "de". Empty, blank and unknown codes, and a code whose file
    // is absent here, all give the app icon.
    const Case cases[] = {
        {"de", germany},   {"DE", germany},   {"  De\t", germany}, {"eu", europe},  {"EU", europe},
        {"", appIcon},     {"   ", appIcon},  {"unknown", appIcon}, {"UNKNOWN", appIcon},
        {"fr", appIcon},  // no picture shipped for it in this folder
    };
    for (const auto &c : cases) EXPECT_EQ(resolveFlag(QLatin1String(c.code)), c.expected) << '"' << c.code << '"';
    EXPECT_TRUE(Art::failures().isEmpty()) << "a missing flag is a rule, not a failure";

    // Restores the previous assets folder and clears the cache again, so later tests load pictures
    // from the usual place.
    AppPaths::setAssetsDir(previous);
    Art::clearCache();
}

TEST(Typography, MissingFontFilesFallBackToTheSystemSans) {
    QTemporaryDir empty;
    ASSERT_TRUE(empty.isValid());
    // The folder holds no font files, so the loader falls back to the system's general font and
    // returns that family.
    const QString family = Typography::loadApplicationFonts(empty.path());
    EXPECT_FALSE(family.isEmpty());
    EXPECT_EQ(family, QFontDatabase::systemFont(QFontDatabase::GeneralFont).family());
    EXPECT_EQ(Typography::font(TextStyle::title).family(), family);
    EXPECT_EQ(QApplication::font().family(), family) << "the application's default font follows";
}

TEST(AppStyle, ThinScrollBarsWithoutArrowsStillScrollTheWholeRange) {
    // Installing the style makes it the style the scroll bar below picks up.
    AppStyle::install();
    QScrollBar bar(Qt::Vertical);
    bar.setRange(0, 900);
    bar.setPageStep(100);
    // The bar is exactly the style's extent wide and 400 pixels tall; the handle size and the
    // click positions below are worked out from that height.
    bar.resize(AppStyle::kScrollBarExtent, 400);
    bar.show();
    EXPECT_EQ(bar.sizeHint().width(), AppStyle::kScrollBarExtent);

    // The option is filled by hand with the bar's range, page step and position, so the style
    // computes the same sub-control rectangles it would use for painting.
    QStyleOptionSlider option;
    option.initFrom(&bar);
    option.orientation = Qt::Vertical;
    option.minimum = bar.minimum();
    option.maximum = bar.maximum();
    option.pageStep = bar.pageStep();
    option.sliderPosition = bar.value();
    QStyle *style = bar.style();
    // Both arrow buttons get empty rectangles, so the whole 400-pixel height is track.
    for (const auto arrow : {QStyle::SC_ScrollBarAddLine, QStyle::SC_ScrollBarSubLine}) {
        EXPECT_TRUE(style->subControlRect(QStyle::CC_ScrollBar, &option, arrow, &bar).isEmpty());
    }
    const QRect handle = style->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, &bar);
    // The content spans 900 + 100 = 1000 units with 100 shown at a time, and 100/1000 of a
    // 400-pixel track is 40 pixels.
    EXPECT_EQ(handle.height(), 40) << "a tenth of the content is shown, so a tenth of the track";

    // Dragging the handle to the end of the track reaches the last value; a click on the
    // track jumps there.
    QTest::mousePress(&bar, Qt::LeftButton, {}, handle.center());
    // The move is sent directly with the left button held, to y = 399, which is the bar's last
    // pixel row.
    QMouseEvent move(QEvent::MouseMove, QPointF(handle.center().x(), 399), QPointF(), Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    QCoreApplication::sendEvent(&bar, &move);
    QTest::mouseRelease(&bar, Qt::LeftButton, {}, QPoint(handle.center().x(), 399));
    EXPECT_EQ(bar.value(), 900);
    QTest::mouseClick(&bar, Qt::LeftButton, {}, QPoint(5, 200));
    // A click at y = 200, the middle of the track, jumps to about half the range, 450 of 900,
    // within a tolerance of 30.
    EXPECT_NEAR(bar.value(), 450, 30);
}

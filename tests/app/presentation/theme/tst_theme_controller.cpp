/*
 * Drives ThemeController's 200 ms cross-fade through a ManualScheduler, whose advance() moves
 * virtual time so each frame runs on demand. setTheme records the target theme at once but lets
 * colors() walk from the current set toward the target frame by frame, emitting colorsChanged each
 * time. The controller is made current in the fixture before any widget exists, and the first test
 * checks that plain labels, the application palette and AppTextField's inner line edit end on the
 * target colours. WidthRange's boundary table is checked at the end.
 */
#include "presentation/design_system/text_field.h"
#include "presentation/theme/theme_controller.h"
#include "presentation/theme/width_range.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>

#include <gtest/gtest.h>

using namespace nimbra;

namespace {

AppTheme lightTheme() { return AppTheme{ThemeType::light, AppColors::light()}; }
AppTheme darkTheme() { return AppTheme{ThemeType::dark, AppColors::dark()}; }

class ThemeControllerTest : public ::testing::Test {
protected:
    ThemeControllerTest() { controller.makeCurrent(); }
    ManualScheduler scheduler;
    ThemeController controller{scheduler, darkTheme()};
};

}  // namespace

TEST_F(ThemeControllerTest, ChangeCrossFadesOver200MsAndRepaintsPlainAndCustomWidgets) {
    QWidget window;
    auto *label = new QLabel(QStringLiteral("plain"), &window);
    auto *field = new AppTextField(&window);
    window.show();
    int changes = 0;
    QObject::connect(&controller, &ThemeController::colorsChanged, [&] { ++changes; });
    EXPECT_EQ(label->palette().color(QPalette::WindowText), AppColors::dark().textPrimary);

    controller.setTheme(lightTheme());
    EXPECT_EQ(controller.theme(), lightTheme()) << "the target is known at once";
    EXPECT_EQ(controller.colors().background, AppColors::dark().background) << "no jump before the first frame";

    // Half of the 200 ms fade: the background must lie strictly between the dark and light
    // backgrounds in lightness.
    scheduler.advance(Milliseconds(100));
    const QColor middle = controller.colors().background;
    EXPECT_NE(middle, AppColors::dark().background);
    EXPECT_NE(middle, AppColors::light().background);
    EXPECT_GT(middle.lightness(), AppColors::dark().background.lightness());
    EXPECT_LT(middle.lightness(), AppColors::light().background.lightness());
    EXPECT_TRUE(controller.isAnimating());

    scheduler.advance(Milliseconds(100));
    EXPECT_FALSE(controller.isAnimating());
    EXPECT_EQ(controller.colors(), AppColors::light());
    // At least ten colorsChanged signals over 200 ms, one per frame.
    EXPECT_GE(changes, 10) << "one repaint per frame";
    EXPECT_EQ(label->palette().color(QPalette::WindowText), AppColors::light().textPrimary);
    EXPECT_EQ(QApplication::palette().color(QPalette::Window), AppColors::light().background);
    EXPECT_EQ(field->lineEdit()->palette().color(QPalette::Text), AppColors::light().textPrimary);
    EXPECT_EQ(scheduler.pendingTimers(), 0) << "the frame timer stops with the animation";
}

TEST_F(ThemeControllerTest, ReversingMidwayStartsFromTheCurrentColoursAndSameSetDoesNotAnimate) {
    controller.setTheme(lightTheme());
    // Stops partway through the fade, so `reached` is an in-between colour and not either set.
    scheduler.advance(Milliseconds(96));
    const QColor reached = controller.colors().background;
    controller.setTheme(darkTheme());
    // One 16 ms frame after reversing must already move darker than `reached`, showing the new
    // fade starts from the displayed colours.
    scheduler.advance(Milliseconds(16));
    // Heading back to dark from the in-between colour: darker than where it was, not light.
    EXPECT_LT(controller.colors().background.lightness(), reached.lightness());
    // A further 200 ms is longer than any fade, so the reversed animation has finished.
    scheduler.advance(Milliseconds(200));
    EXPECT_EQ(controller.colors(), AppColors::dark());

    // `auto` resolved to the dark set changes the type only.
    controller.setTheme(AppTheme{ThemeType::auto_, AppColors::dark()});
    EXPECT_FALSE(controller.isAnimating());
    EXPECT_EQ(controller.theme().type, ThemeType::auto_);

    // The second argument false skips the fade.
    controller.setTheme(lightTheme(), false);
    EXPECT_EQ(controller.colors(), AppColors::light()) << "an unanimated change applies at once";
}

// Boundaries: up to 375.x is MOBILE, 376 starts PHONE, 412 MEDIUM_PHONE, 451 TABLET and 801
// DESKTOP; fractional widths such as 411.9 or 800.5 stay in the lower range.
TEST(WidthRange, BoundariesOfTheFiveRanges) {
    struct Case {
        double width;
        const char *name;
    };
    const Case cases[] = {
        {0, "MOBILE"},         {326, "MOBILE"},      {375, "MOBILE"},  {375.5, "MOBILE"},
        {376, "PHONE"},        {411, "PHONE"},       {411.9, "PHONE"}, {412, "MEDIUM_PHONE"},
        {450, "MEDIUM_PHONE"}, {451, "TABLET"},      {800, "TABLET"},  {800.5, "TABLET"},
        {801, "DESKTOP"},      {1920, "DESKTOP"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(widthRangeName(widthRangeFor(c.width)), QString::fromLatin1(c.name)) << c.width;
    }
    // A range's start width must map back to that same range.
    EXPECT_EQ(widthRangeFor(widthRangeStart(WidthRange::desktop)), WidthRange::desktop);
}

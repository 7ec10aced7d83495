/*
 * Builds the design-system screenshot scenes: pages of buttons, fields, rows, cards, flags, badges
 * and connect states, and overlays over a home-like backdrop. Each Scene pairs a name with a
 * builder that gets the SceneContext and returns the root widget, plus an optional callback. The
 * callback runs with the shown window to open sheets, dialogs, toasts or a drawer, or to move
 * focus. Pages go through page, which spreads section blocks over up to three columns by window
 * width; addCentred caps a block's width with side margins. Some scenes call ctx.fail when a
 * widget does not behave as checked.
 */
#include "design_system_gallery.h"

#include "presentation/design_system/app_button.h"
#include "presentation/design_system/app_icon.h"
#include "presentation/design_system/app_switch.h"
#include "presentation/design_system/bottom_sheet.h"
#include "presentation/design_system/card.h"
#include "presentation/design_system/chevron_row.h"
#include "presentation/design_system/connect_button.h"
#include "presentation/design_system/delay_badge.h"
#include "presentation/design_system/dialog_frame.h"
#include "presentation/design_system/gradient_background.h"
#include "presentation/design_system/icon_button.h"
#include "presentation/design_system/icons.h"
#include "presentation/design_system/onboarding_overlay.h"
#include "presentation/design_system/painting.h"
#include "presentation/design_system/progress_bar.h"
#include "presentation/design_system/rounded_flag.h"
#include "presentation/design_system/shimmer.h"
#include "presentation/design_system/side_drawer.h"
#include "presentation/design_system/spinner.h"
#include "presentation/design_system/switch_row.h"
#include "presentation/design_system/text_field.h"
#include "presentation/design_system/text_label.h"
#include "presentation/design_system/toast_host.h"
#include "presentation/modules/code_entry/auth_top_bar.h"
#include "presentation/theme/theme_controller.h"
#include "screenshot_runner.h"

#include <QApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

namespace nimbra::screenshots {

namespace {

// The left and right margin of the pages; addCentred subtracts it twice from the window width.
constexpr int pageMargin = 20;

// A thin line between the parts of a card.
class Divider final : public QWidget {
public:
    // Exactly one pixel tall and repainted when the theme changes.
    explicit Divider(QWidget *parent = nullptr) : QWidget(parent) {
        setFixedHeight(1);
        repaintOnThemeChange(this);
    }

protected:
    // Fills its whole rect with the current theme's divider colour at paint time, so a theme
    // switch needs only the repaint.
    void paintEvent(QPaintEvent *) override { QPainter(this).fillRect(rect(), themeColors().divider); }
};

// The whole icon set with its names, so a glance shows every glyph in both themes.
class IconSheet final : public QWidget {
public:
    explicit IconSheet(QWidget *parent = nullptr) : QWidget(parent) {
        repaintOnThemeChange(this);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    // 36 icons, painted in this order row by row.
    static constexpr Icon icons[] = {
        Icon::back, Icon::chevronRight, Icon::chevronDown, Icon::close, Icon::menu, Icon::plus,
        Icon::refresh, Icon::bolt, Icon::sort, Icon::search, Icon::list, Icon::heart,
        Icon::heartFilled, Icon::paste, Icon::copy, Icon::clear, Icon::check, Icon::checkCircleFilled,
        Icon::info, Icon::infoFilled, Icon::error, Icon::errorFilled, Icon::rocket, Icon::power,
        Icon::shield, Icon::globe, Icon::lock, Icon::eye, Icon::eyeOff, Icon::settings,
        Icon::support, Icon::dns, Icon::split, Icon::block, Icon::subscription, Icon::trash,
    };
    static constexpr int count = int(sizeof(icons) / sizeof(icons[0]));
    // Columns are at least 42 px wide, and there is always at least one, even at zero width.
    int columns() const { return std::max(1, width() / 42); }
    bool hasHeightForWidth() const override { return true; }
    // Rows are 38 px tall. With w = 380 there are 9 columns, so the 36 icons need 4 rows and 152
    // px.
    int heightForWidth(int w) const override {
        const int cols = std::max(1, w / 42);
        return ((count + cols - 1) / cols) * 38;
    }
    // The hint asks for 380 px and the height that width needs, 152 px.
    QSize sizeHint() const override { return {380, heightForWidth(380)}; }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter painter(this);
        const int cols = columns();
        // Cells share the full width as a fractional size, so the grid spans the widget whatever
        // width / 42 leaves over.
        const double cell = double(width()) / cols;
        for (int i = 0; i < count; ++i) {
            const QRectF box((i % cols) * cell, (i / cols) * 38, cell, 38);
            const QColor color = (icons[i] == Icon::heartFilled || icons[i] == Icon::errorFilled) ? themeColors().accent
                                 : icons[i] == Icon::checkCircleFilled ? themeColors().success
                                 : icons[i] == Icon::infoFilled ? themeColors().info
                                                                  : themeColors().textPrimary;
            // Each glyph is drawn 24 px square at its cell's centre. Four filled glyphs use the
            // accent, success or info colour; all others use the primary text colour.
            paintIcon(painter, icons[i], QRectF(box.center().x() - 12, box.center().y() - 12, 24, 24), color);
        }
    }
};

// Puts `content` in `column` at most `width` wide and centred. Side margins rather
// than an alignment, so word-wrapped labels inside get the height they need.
void addCentred(QVBoxLayout *column, QWidget *content, const SceneContext &ctx, int width, bool left = false) {
    // free is the room left beside the content inside the page margins. With a window 800 wide and
    // width 520 it is 240, split 120 and 120. An odd 241 gives 120 left and 121 right, while left
    // puts all of it on the right.
    const int free = ctx.size.width() - 2 * pageMargin - width;
    // When the window is too narrow, the content simply takes the column's full width.
    if (free <= 0) {
        column->addWidget(content);
        return;
    }
    auto *row = new QHBoxLayout();
    row->setContentsMargins(left ? 0 : free / 2, 0, left ? free : free - free / 2, 0);
    row->addWidget(content);
    column->addLayout(row);
}

QWidget *section(const QString &title, QWidget *content) {
    auto *box = new QWidget();
    auto *column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    // The title is shown in capitals as a demi-bold secondary caption, 8 px above its content.
    auto *header = new TextLabel(title.toUpper(), TextStyle::caption, TextTone::secondary);
    header->setTextStyle(TextStyle::caption, QFont::DemiBold);
    header->setContentsMargins(4, 0, 0, 0);  // in line with the controls' visible edges
    column->addWidget(header);
    column->addWidget(content);
    return box;
}

// A margin-free column of the given widgets. The returned box owns the layout and, through it, the
// widgets.
QWidget *vbox(std::initializer_list<QWidget *> widgets, int spacing = 4) {
    auto *box = new QWidget();
    auto *column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(spacing);
    for (QWidget *w : widgets) column->addWidget(w);
    return box;
}

// A margin-free row. stretchEnd adds trailing space, so the widgets keep their natural width at
// the left.
QWidget *hbox(std::initializer_list<QWidget *> widgets, int spacing = 8, bool stretchEnd = false) {
    auto *box = new QWidget();
    auto *row = new QHBoxLayout(box);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(spacing);
    for (QWidget *w : widgets) row->addWidget(w);
    if (stretchEnd) row->addStretch(1);
    return box;
}

// A page of sections in as many columns as the width allows (one on narrow windows).
QWidget *page(const SceneContext &ctx, const QString &title, const QList<QWidget *> &sections) {
    auto *root = new QWidget();
    auto *column = new QVBoxLayout(root);
    column->setContentsMargins(pageMargin, 16, pageMargin, pageMargin);
    column->setSpacing(12);
    auto *heading = new QHBoxLayout();
    heading->setSpacing(10);
    // The heading puts a 28 px app icon before the title and leaves the rest of the row empty.
    heading->addWidget(new AppIcon(28));
    heading->addWidget(new TextLabel(title, TextStyle::title));
    heading->addStretch(1);
    column->addLayout(heading);

    // A width of 1100 or more gives three columns, 720 or more gives two, and anything narrower
    // gives one. There are never more columns than sections, and never fewer than one, so an empty
    // list still gives one empty column.
    const int fit = ctx.size.width() >= 1100 ? 3 : ctx.size.width() >= 720 ? 2 : 1;
    const int columns = std::max(1, std::min(fit, int(sections.size())));
    auto *grid = new QHBoxLayout();
    grid->setSpacing(40);
    QList<QVBoxLayout *> stacks;
    for (int i = 0; i < columns; ++i) {
        auto *holder = new QWidget();
        // With several columns each gets a fixed 380 px, and the stretch after them keeps the
        // group at the left. A single column takes the whole width.
        if (columns > 1) holder->setFixedWidth(380);
        auto *stack = new QVBoxLayout(holder);
        stack->setContentsMargins(0, 0, 0, 0);
        stack->setSpacing(16);
        grid->addWidget(holder, 1);
        stacks.append(stack);
    }
    if (columns > 1) grid->addStretch(1);
    // Sections fill the columns in order, in contiguous runs. For example, 4 sections over 3
    // columns put i = 0..3 into columns 0, 0, 1, 2, so the first column takes the extra section.
    for (int i = 0; i < sections.size(); ++i) stacks[(i * columns) / sections.size()]->addWidget(sections[i]);
    // A trailing stretch in each column keeps its sections at the top.
    for (auto *stack : stacks) stack->addStretch(1);
    column->addLayout(grid, 1);
    return root;
}

QWidget *settingsCard() {
    auto *card = new Card();
    // A small inset inside the card while the rows get no spacing; each row but the last draws its
    // own divider.
    card->setContentsMargins(4, 4, 4, 4);
    auto *column = new QVBoxLayout(card);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // The kill-switch row shows the checked state with a subtitle; the startup row stays unchecked
    // and has none.
    auto *killSwitch = new SwitchRow(QStringLiteral("Kill switch"));
    killSwitch->setSubtitle(QStringLiteral("Block all traffic while the tunnel is down"));
    killSwitch->setLeadingIcon(Icon::shield);
    killSwitch->setChecked(true);
    killSwitch->setShowsDivider(true);
    auto *autostart = new SwitchRow(QStringLiteral("Launch at startup"));
    autostart->setLeadingIcon(Icon::power);
    autostart->setShowsDivider(true);
    auto *dns = new ChevronRow(QStringLiteral("DNS servers"));
    dns->setLeadingIcon(Icon::dns);
    dns->setValue(QStringLiteral("Cloudflare"));
    dns->setShowsDivider(true);
    // The delete row uses the danger tone and has no chevron.
    auto *remove = new ChevronRow(QStringLiteral("Delete subscription"));
    remove->setLeadingIcon(Icon::trash);
    remove->setTone(RowTone::danger);
    remove->setShowsChevron(false);
    // The casts give the initializer list a single element type.
    for (QWidget *row : {static_cast<QWidget *>(killSwitch), static_cast<QWidget *>(autostart), static_cast<QWidget *>(dns),
                         static_cast<QWidget *>(remove)}) {
        column->addWidget(row);
    }
    return card;
}

QWidget *infoCard() {
    auto *card = new Card();
    auto *column = new QVBoxLayout(card);
    column->setSpacing(10);
    // The announcement wraps over as many lines as the card width needs.
    auto *announce = new TextLabel(QStringLiteral("Planned maintenance on Sunday, 02:00–03:00 UTC. Connections may drop briefly."),
                                   TextStyle::caption, TextTone::secondary);
    announce->setTextStyle(TextStyle::caption, QFont::Normal);
    announce->setWordWrap(true);
    column->addWidget(announce);
    column->addWidget(new Divider());
    // Each info line puts a secondary title on the left and a value in the given tone on the
    // right.
    auto row = [](const QString &title, const QString &value, TextTone tone) {
        auto *line = new QHBoxLayout();
        line->addWidget(new TextLabel(title, TextStyle::body, TextTone::secondary));
        line->addStretch(1);
        auto *v = new TextLabel(value, TextStyle::label, tone);
        line->addWidget(v);
        return line;
    };
    column->addLayout(row(QStringLiteral("Subscription"), QStringLiteral("12 March 2026"), TextTone::primary));
    column->addLayout(row(QStringLiteral("Traffic"), QStringLiteral("100.0 / 100.0 GB"), TextTone::warning));
    return card;
}

QWidget *serverCard(const QString &code, const QString &name, const QString &description, const QString &delay) {
    auto *card = new Card();
    // The whole card is clickable, so the chevron added at the end is set to not react.
    card->setClickable(true);
    card->setContentsMargins(14, 12, 12, 12);
    auto *row = new QHBoxLayout(card);
    row->setSpacing(12);
    auto *flag = new RoundedFlag(40);
    flag->setCountryCode(code);
    row->addWidget(flag);
    auto *texts = new QVBoxLayout();
    texts->setSpacing(2);
    auto *title = new TextLabel(name, TextStyle::body);
    title->setTextStyle(TextStyle::body, QFont::DemiBold);
    title->setElided(true);
    texts->addWidget(title);
    // An empty description leaves out the second line.
    if (!description.isEmpty()) {
        auto *sub = new TextLabel(description, TextStyle::caption, TextTone::secondary);
        sub->setTextStyle(TextStyle::caption, QFont::Normal);
        sub->setElided(true);
        texts->addWidget(sub);
    }
    row->addLayout(texts, 1);
    // The badge depends on isNull, not isEmpty: a null QString drops it, while an empty but
    // non-null string still adds one.
    if (!delay.isNull()) {
        auto *badge = new DelayBadge();
        badge->setDelay(delay);
        row->addWidget(badge);
    }
    auto *chevron = new IconButton(Icon::chevronRight, QStringLiteral("Servers"));
    chevron->setIconColor(themeColors().textSecondary);
    chevron->setInteractive(false);
    row->addWidget(chevron);
    return card;
}

// A home-like page to show overlays on (the real screens come from their own module).
QWidget *backdropPage(const SceneContext &ctx) {
    // A plain gradient holds the top bar, timer, status, connect button and bottom cards that the
    // overlay scenes open over.
    auto *background = new GradientBackground(Backdrop::plain);
    auto *column = new QVBoxLayout(background);
    column->setContentsMargins(pageMargin, 14, pageMargin, pageMargin);
    column->setSpacing(14);
    auto *bar = new QHBoxLayout();
    bar->addWidget(new AuthTopBar(QStringLiteral("Nimbra VPN")), 1);
    bar->addWidget(new IconButton(Icon::menu, QStringLiteral("Menu")));
    column->addLayout(bar);
    column->addStretch(1);
    auto *timer = new TextLabel(QStringLiteral("00:12:45"), TextStyle::display);
    timer->setAlignment(Qt::AlignCenter);
    column->addWidget(timer);
    auto *status = new TextLabel(QStringLiteral("Connected"), TextStyle::label, TextTone::success);
    status->setAlignment(Qt::AlignCenter);
    column->addWidget(status);
    auto *button = new ConnectButton();
    button->setObjectName(QStringLiteral("connect"));
    button->setPicture(ConnectPicture::on);
    column->addWidget(button, 0, Qt::AlignHCenter);
    column->addStretch(1);
    auto *bottom = new QWidget();
    auto *bottomColumn = new QVBoxLayout(bottom);
    bottomColumn->setContentsMargins(0, 0, 0, 0);
    bottomColumn->setSpacing(10);
    bottomColumn->addWidget(infoCard());
    QWidget *server = serverCard(QStringLiteral("nl"), QStringLiteral("Amsterdam #3"), QStringLiteral("Netherlands · VLESS"), QStringLiteral("42"));
    // The onboarding scene finds this card by this object name to anchor its tooltip.
    server->setObjectName(QStringLiteral("server"));
    bottomColumn->addWidget(server);
    // The bottom cards are capped at 520 px and centred.
    addCentred(column, bottom, ctx, 520);
    return background;
}

Scene buttonsAndFields() {
    return {QStringLiteral("ds_buttons_fields"), [](const SceneContext &ctx) {
                auto *connectButton = new AppButton(QStringLiteral("Connect"));
                auto *activate = new AppButton(QStringLiteral("Activate"));
                activate->setLeadingIcon(Icon::rocket);
                auto *cancel = new AppButton(QStringLiteral("Cancel"), ButtonVariant::secondary);
                auto *remove = new AppButton(QStringLiteral("Delete"), ButtonVariant::destructive);
                auto *busy = new AppButton(QStringLiteral("Activate"));
                busy->setBusy(true);
                auto *greyed = new AppButton(QStringLiteral("Activate"));
                greyed->setLeadingIcon(Icon::rocket);
                greyed->setEnabled(false);
                auto *link = new AppButton(QStringLiteral("Try again"), ButtonVariant::text);
                // These four share their row's width equally instead of keeping their natural
                // width.
                for (auto *b : {cancel, remove, busy, greyed}) b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
                // The two paired rows sit inside the column with 2 px between all rows.
                QWidget *buttons = vbox({connectButton, activate, hbox({cancel, remove}, 8), hbox({busy, greyed}, 8)}, 2);

                auto *code = new AppTextField();
                code->setPlaceholder(QStringLiteral("Access code or link"));
                code->setPasteText(QStringLiteral("Paste"));
                auto *filled = new AppTextField();
                filled->setPlaceholder(QStringLiteral("Access code or link"));
                filled->setPasteText(QStringLiteral("Paste"));
                filled->setText(QStringLiteral("NMB-4821-XQ7K"));
                auto *invalid = new AppTextField();
                invalid->setText(QStringLiteral("12345"));
                invalid->setErrorText(QStringLiteral("This code is not valid. Check it and try again."));
                auto *search = new AppTextField();
                search->setLeadingIcon(Icon::search);
                search->setPlaceholder(QStringLiteral("Search"));
                QWidget *fields = vbox({code, filled, invalid, search}, 4);
                // Off, on, and a disabled on switch, side by side.
                auto *on = new AppSwitch();
                on->setChecked(true);
                auto *off = new AppSwitch();
                auto *disabled = new AppSwitch();
                disabled->setChecked(true);
                disabled->setEnabled(false);
                QWidget *switches = hbox({off, on, disabled}, 12, true);
                // The stretch comes after the switches, so the link added here sits at the row's
                // right end.
                static_cast<QHBoxLayout *>(switches->layout())->addWidget(link);
                return page(ctx, QStringLiteral("Buttons and fields"),
                            {section(QStringLiteral("Buttons"), buttons), section(QStringLiteral("Text fields"), fields),
                             section(QStringLiteral("Switches and links"), switches)});
            },
            [](QWidget *window, const SceneContext &) {
                // Show one focus ring as a keyboard user would see it: focus moved by Tab
                // once the window is active (earlier, Qt reports it as the window's activation).
                const auto buttons = window->findChildren<AppButton *>();
                // Only the first button findChildren returns receives focus.
                if (buttons.isEmpty()) return;
                QApplication::processEvents();
                // Clearing focus first makes the Tab-reason setFocus count as a new focus change
                // even if the button already had focus.
                buttons.first()->clearFocus();
                buttons.first()->setFocus(Qt::TabFocusReason);
            }};
}

Scene rowsAndCards() {
    return {QStringLiteral("ds_rows_cards"), [](const SceneContext &ctx) {
                // The second card has no description and a delay with its unit included.
                QWidget *servers = vbox({serverCard(QStringLiteral("de"), QStringLiteral("Frankfurt #2"), QStringLiteral("Germany · VLESS Reality"),
                                                    QStringLiteral("85")),
                                         serverCard(QStringLiteral("eu"), QStringLiteral("Europe balanced"), QString(), QStringLiteral("1240 ms"))},
                                        8);
                return page(ctx, QStringLiteral("Rows and cards"),
                            {section(QStringLiteral("Settings rows"), settingsCard()), section(QStringLiteral("Info card"), infoCard()),
                             section(QStringLiteral("Server cards"), servers)});
            },
            nullptr};
}

Scene statusAndFlags() {
    return {QStringLiteral("ds_status_flags"), [](const SceneContext &ctx) {
                // Flags, with the rules' edge cases: "eu", unknown, a missing picture, case and blanks.
                auto *flags = new QWidget();
                auto *grid = new QGridLayout(flags);
                grid->setContentsMargins(0, 0, 0, 0);
                grid->setHorizontalSpacing(8);
                grid->setVerticalSpacing(6);
                // The list mixes case and padding. "unknown" and "zz" are the only codes allowed
                // to end without a country picture.
                const QStringList codes{QStringLiteral("de"), QStringLiteral("us"), QStringLiteral("GB"), QStringLiteral("jp"),
                                        QStringLiteral(" fi "), QStringLiteral("eu"), QStringLiteral("br"), QStringLiteral("kr"),
                                        QStringLiteral("unknown"), QStringLiteral("zz")};
                for (int i = 0; i < codes.size(); ++i) {
                    auto *flag = new RoundedFlag(36);
                    flag->setCountryCode(codes[i]);
                    const bool expectCountry = codes[i] != QStringLiteral("unknown") && codes[i] != QStringLiteral("zz");
                    // Any other code without a country picture fails the scene, but its flag still
                    // goes into the grid.
                    if (expectCountry && flag->picture().kind != FlagPicture::Kind::country) {
                        ctx.fail(QStringLiteral("no flag picture for ") + codes[i]);
                    }
                    // Labels show the trimmed code, so " fi " reads "fi".
                    auto *label = new TextLabel(codes[i].trimmed(), TextStyle::caption, TextTone::secondary);
                    label->setAlignment(Qt::AlignHCenter);
                    // Five flags per row, each with its label on the row below. For example, code
                    // index 7 lands in grid rows 2 and 3, column 2.
                    grid->addWidget(flag, (i / 5) * 2, i % 5, Qt::AlignHCenter);
                    grid->addWidget(label, (i / 5) * 2 + 1, i % 5, Qt::AlignHCenter);
                }

                // testing is off unless asked; only the nullopt badge is built in the testing
                // state.
                auto badge = [](std::optional<QString> delay, bool testing = false) {
                    auto *b = new DelayBadge();
                    b->setDelay(delay);
                    b->setTesting(testing);
                    return b;
                };
                // Two rows of three badges cover plain numbers, a value with a unit, a large
                // value, non-numeric text and the testing state.
                QWidget *badges = vbox({hbox({badge(QStringLiteral("85")), badge(QStringLiteral("420ms")), badge(QStringLiteral("1500"))}, 8, true),
                                        hbox({badge(QStringLiteral("n/a")), badge(QStringLiteral("---")), badge(std::nullopt, true)}, 8, true)},
                                       8);

                // Each call builds a new placeholder row, so the two skeletons are separate
                // widgets.
                auto skeleton = [] {
                    auto *row = new QWidget();
                    auto *line = new QHBoxLayout(row);
                    line->setContentsMargins(0, 0, 0, 0);
                    line->setSpacing(12);
                    // Each radius is half the height, which gives fully rounded ends: the 36 px
                    // shimmer with radius 18 is a circle.
                    line->addWidget(new Shimmer(QSize(36, 36), 18));
                    line->addWidget(vbox({new Shimmer(QSize(150, 12), 6), new Shimmer(QSize(96, 10), 5)}, 8));
                    line->addStretch(1);
                    line->addWidget(new Shimmer(QSize(58, 24), 12));
                    return row;
                };
                auto *progress = new ProgressBar();
                // 0.68 is the same fraction as the activation backdrop's 68% label.
                progress->setValue(0.68);
                auto *spinners = hbox({new Spinner(16), new Spinner(24), new Spinner(32)}, 16, true);
                QWidget *loading = vbox({skeleton(), skeleton(), spinners, progress}, 12);
                return page(ctx, QStringLiteral("Status and flags"),
                            {section(QStringLiteral("Flags"), flags), section(QStringLiteral("Delay"), badges),
                             section(QStringLiteral("Loading"), loading), section(QStringLiteral("Icons"), new IconSheet())});
            },
            nullptr};
}

Scene connectStates() {
    return {QStringLiteral("ds_connect"), [](const SceneContext &) {
                auto *background = new GradientBackground(Backdrop::plain);
                auto *column = new QVBoxLayout(background);
                column->setContentsMargins(pageMargin, 24, pageMargin, 28);
                column->setSpacing(10);
                // Stretch factors 2, 1 and 2 split the spare height in that ratio between the top,
                // the gap above the state row and the bottom.
                column->addStretch(2);
                auto *timer = new TextLabel(QStringLiteral("01:24:09"), TextStyle::display);
                timer->setAlignment(Qt::AlignCenter);
                column->addWidget(timer);
                auto *status = new TextLabel(QStringLiteral("Connected"), TextStyle::label, TextTone::success);
                status->setAlignment(Qt::AlignCenter);
                column->addWidget(status);
                auto *main = new ConnectButton();
                main->setPicture(ConnectPicture::on);
                column->addWidget(main, 0, Qt::AlignHCenter);
                column->addStretch(1);
                auto *row = new QHBoxLayout();
                row->setSpacing(12);
                row->addStretch(1);
                const std::pair<ConnectPicture, QString> states[] = {
                    {ConnectPicture::off, QStringLiteral("Off")},
                    {ConnectPicture::busy, QStringLiteral("Connecting")},
                    {ConnectPicture::on, QStringLiteral("On")},
                };
                for (const auto &[picture, label] : states) {
                    auto *button = new ConnectButton();
                    // At 0.55 scale the three small buttons show each picture next to the
                    // full-size one.
                    button->setScale(0.55);
                    button->setPicture(picture);
                    auto *caption = new TextLabel(label, TextStyle::caption, TextTone::secondary);
                    caption->setAlignment(Qt::AlignHCenter);
                    row->addWidget(vbox({button, caption}, 6));
                }
                row->addStretch(1);
                column->addLayout(row);
                auto *hint = new TextLabel(QStringLiteral("Tap to connect"), TextStyle::caption, TextTone::secondary);
                hint->setAlignment(Qt::AlignCenter);
                column->addSpacing(8);
                column->addWidget(hint);
                column->addStretch(2);
                // The cast makes the lambda return QWidget * rather than the background's own
                // type.
                return static_cast<QWidget *>(background);
            },
            nullptr};
}

Scene codeEntryBackdrop() {
    return {QStringLiteral("ds_backdrop_planet"), [](const SceneContext &ctx) {
                auto *background = new GradientBackground(Backdrop::planet);
                auto *column = new QVBoxLayout(background);
                column->setContentsMargins(pageMargin, 14, pageMargin, 24);
                column->setSpacing(8);
                column->addWidget(new AuthTopBar(QStringLiteral("Nimbra VPN")));
                column->addStretch(1);
                auto *form = new QWidget();
                auto *formColumn = new QVBoxLayout(form);
                formColumn->setContentsMargins(0, 0, 0, 0);
                formColumn->setSpacing(8);
                auto *title = new TextLabel(QStringLiteral("Enter your access code"), TextStyle::title);
                title->setWordWrap(true);
                auto *subtitle = new TextLabel(QStringLiteral("You will find it in the message with your subscription, or paste the whole link."),
                                               TextStyle::body, TextTone::secondary);
                subtitle->setWordWrap(true);
                auto *field = new AppTextField();
                field->setPlaceholder(QStringLiteral("Access code or link"));
                field->setPasteText(QStringLiteral("Paste"));
                auto *button = new AppButton(QStringLiteral("Activate"));
                button->setLeadingIcon(Icon::rocket);
                // The Activate button starts disabled beside the empty field.
                button->setEnabled(false);
                formColumn->addWidget(title);
                formColumn->addWidget(subtitle);
                formColumn->addSpacing(8);
                formColumn->addWidget(field);
                formColumn->addWidget(button);
                // The form is capped at 440 px and centred, so the wrapped title and subtitle get
                // the height they need.
                addCentred(column, form, ctx, 440);
                return static_cast<QWidget *>(background);
            },
            nullptr};
}

Scene activationBackdrop() {
    return {QStringLiteral("ds_backdrop_activation"), [](const SceneContext &ctx) {
                auto *background = new GradientBackground(Backdrop::activation);
                auto *column = new QVBoxLayout(background);
                column->setContentsMargins(pageMargin, 14, pageMargin, 28);
                column->setSpacing(8);
                column->addWidget(new AuthTopBar(QStringLiteral("Nimbra VPN")));
                column->addStretch(1);
                // An elevated card holds the progress block; 0.68 matches the 68% label above the
                // bar.
                auto *block = new Card(nullptr, CardStyle::elevated);
                auto *blockColumn = new QVBoxLayout(block);
                blockColumn->setSpacing(10);
                auto *title = new TextLabel(QStringLiteral("Activating your access"), TextStyle::title);
                title->setWordWrap(true);
                auto *percent = new TextLabel(QStringLiteral("68%"), TextStyle::display, TextTone::accent);
                auto *bar8 = new ProgressBar();
                bar8->setValue(0.68);
                blockColumn->addWidget(title);
                blockColumn->addWidget(percent);
                blockColumn->addWidget(bar8);
                // left passes every free pixel to the right margin, so the card stays against the
                // left page margin.
                addCentred(column, block, ctx, 480, true);
                return static_cast<QWidget *>(background);
            },
            nullptr};
}

Scene toasts() {
    return {QStringLiteral("ds_toast"), [](const SceneContext &ctx) { return backdropPage(ctx); },
            [](QWidget *window, const SceneContext &) {
                // Both toasts go to the window's host in order; the first lasts a minute and the
                // second three seconds.
                ToastHost *host = ToastHost::forWindow(window);
                host->post({ToastKind::error, QStringLiteral("Invalid code"),
                            QStringLiteral("Check the code and try again, or paste the whole link."), Milliseconds(60000)});
                host->post({ToastKind::success, QStringLiteral("Queued"), QStringLiteral("Shown after the first one."), Milliseconds(3000)});
            }};
}

Scene infoSheet() {
    return {QStringLiteral("ds_bottom_sheet"), [](const SceneContext &ctx) { return backdropPage(ctx); },
            [](QWidget *window, const SceneContext &) {
                // The factory builds the sheet on the window, and open shows it over the backdrop.
                BottomSheet *sheet = BottomSheet::information(window, QStringLiteral("Subscription refreshed"),
                                                              QStringLiteral("The server list and your account figures are up to date."),
                                                              QStringLiteral("OK"));
                sheet->open();
            }};
}

Scene sortSheet() {
    return {QStringLiteral("ds_sort_sheet"), [](const SceneContext &ctx) { return backdropPage(ctx); },
            [](QWidget *window, const SceneContext &) {
                // A bare sheet filled by hand: a title, a wrapped explanation, then a card of
                // options.
                auto *sheet = new BottomSheet(window);
                auto *title = new TextLabel(QStringLiteral("Server sorting"), TextStyle::title);
                auto *text = new TextLabel(QStringLiteral("Choose how the server list is ordered."), TextStyle::body, TextTone::secondary);
                text->setWordWrap(true);
                sheet->contentLayout()->addWidget(title);
                sheet->contentLayout()->addWidget(text);
                sheet->contentLayout()->addSpacing(6);
                // The card is created on the sheet's panel before it is added to the sheet's
                // content layout.
                auto *card = new Card(sheet->panel());
                card->setContentsMargins(4, 4, 4, 4);
                auto *rows = new QVBoxLayout(card);
                rows->setContentsMargins(0, 0, 0, 0);
                rows->setSpacing(0);
                const QStringList options{QStringLiteral("By delay"), QStringLiteral("By name"), QStringLiteral("Default")};
                for (int i = 0; i < options.size(); ++i) {
                    auto *row = new ChevronRow(options[i]);
                    // Index 0 is marked and gets the bolt, index 1 the sort icon and index 2 the
                    // list; dividers separate all but the last row.
                    row->setLeadingIcon(i == 0 ? Icon::bolt : i == 1 ? Icon::sort : Icon::list);
                    row->setShowsChevron(false);
                    row->setMarked(i == 0);
                    row->setShowsDivider(i + 1 < options.size());
                    rows->addWidget(row);
                }
                sheet->contentLayout()->addWidget(card);
                sheet->open();
            }};
}

Scene confirmation() {
    return {QStringLiteral("ds_dialog"), [](const SceneContext &ctx) { return backdropPage(ctx); },
            [](QWidget *window, const SceneContext &) {
                // A confirmation with Cancel and Delete buttons, built on the window and opened
                // over the backdrop.
                DialogFrame *dialog = DialogFrame::confirmation(
                    window, QStringLiteral("Delete subscription"),
                    QStringLiteral("The access code and the server list will be removed from this computer."), QStringLiteral("Cancel"),
                    QStringLiteral("Delete"), true);
                dialog->open();
            }};
}

Scene drawer() {
    return {QStringLiteral("ds_drawer"), [](const SceneContext &ctx) { return backdropPage(ctx); },
            [](QWidget *window, const SceneContext &ctx) {
                // The drawer is built on the window and filled through its content layout before
                // open.
                auto *menu = new SideDrawer(window);
                auto *header = new QHBoxLayout();
                header->setContentsMargins(8, 4, 0, 8);
                header->setSpacing(10);
                // Header widgets are created on the drawer's panel, which holds the content
                // layout.
                header->addWidget(new AppIcon(30, menu->panel()));
                auto *name = new TextLabel(QStringLiteral("Nimbra VPN"), TextStyle::body);
                name->setTextStyle(TextStyle::body, QFont::DemiBold);
                header->addWidget(name);
                header->addStretch(1);
                auto *close = new IconButton(Icon::close, QStringLiteral("Close"), menu->panel());
                // The close button shuts the drawer.
                QObject::connect(close, &QAbstractButton::clicked, menu, &SideDrawer::close);
                header->addWidget(close);
                menu->contentLayout()->addLayout(header);
                const std::pair<Icon, QString> items[] = {
                    {Icon::list, QStringLiteral("Server list")},   {Icon::split, QStringLiteral("Split tunnelling")},
                    {Icon::block, QStringLiteral("Block list")},   {Icon::dns, QStringLiteral("DNS servers")},
                    {Icon::support, QStringLiteral("Support")},    {Icon::settings, QStringLiteral("Settings")},
                    {Icon::subscription, QStringLiteral("Subscription management")},
                };
                for (const auto &[icon, text] : items) {
                    auto *row = new ChevronRow(text, menu->panel());
                    row->setLeadingIcon(icon);
                    menu->contentLayout()->addWidget(row);
                }
                menu->contentLayout()->addStretch(1);
                auto *remove = new ChevronRow(QStringLiteral("Delete subscription"), menu->panel());
                remove->setLeadingIcon(Icon::trash);
                remove->setTone(RowTone::danger);
                remove->setShowsChevron(false);
                menu->contentLayout()->addWidget(remove);
                menu->open();
                // After opening, the panel must be 335 px wide, or the window's width if that is
                // narrower. A 320 px window expects 320.
                if (menu->panelWidth() != std::min(335, ctx.size.width())) ctx.fail(QStringLiteral("drawer width"));
            }};
}

Scene onboarding() {
    return {QStringLiteral("ds_onboarding"), [](const SceneContext &ctx) { return backdropPage(ctx); },
            [](QWidget *window, const SceneContext &ctx) {
                // The target is the server card named in backdropPage. Without it the scene fails
                // and no overlay opens.
                QWidget *target = window->findChild<QWidget *>(QStringLiteral("server"));
                if (!target) {
                    ctx.fail(QStringLiteral("no target for the tooltip"));
                    return;
                }
                // The overlay is built on the window and points at the card with the given title
                // and text. Its action buttons read Next and Skip.
                auto *tour = new OnboardingOverlay(window);
                tour->setStep(target, QStringLiteral("Choose a location"),
                              QStringLiteral("Tap the card to pick a server. The fastest ones are marked green."),
                              TooltipAlignment::start, 0, 2);
                tour->setActionTexts(QStringLiteral("Next"), QStringLiteral("Skip"));
                tour->open();
            }};
}

}  // namespace

// The scenes are registered in this order.
void addDesignSystemGallery(ScreenshotRunner &runner) {
    runner.add(buttonsAndFields());
    runner.add(rowsAndCards());
    runner.add(statusAndFlags());
    runner.add(connectStates());
    runner.add(codeEntryBackdrop());
    runner.add(activationBackdrop());
    runner.add(toasts());
    runner.add(infoSheet());
    runner.add(sortSheet());
    runner.add(confirmation());
    runner.add(drawer());
    runner.add(onboarding());
}

}  // namespace nimbra::screenshots

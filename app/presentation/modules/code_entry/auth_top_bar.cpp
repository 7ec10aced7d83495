/*
 * Lays out one row: a 30-pixel application icon, then the given title in demi-bold body text, then
 * a stretch that keeps both against the left edge.
 */
#include "presentation/modules/code_entry/auth_top_bar.h"

#include "presentation/design_system/app_icon.h"
#include "presentation/design_system/text_label.h"

#include <QHBoxLayout>

namespace nimbra {

AuthTopBar::AuthTopBar(const QString &title, QWidget *parent) : QWidget(parent) {
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    row->addWidget(new AppIcon(30, this));
    auto *name = new TextLabel(title, TextStyle::body, TextTone::primary, this);
    name->setTextStyle(TextStyle::body, QFont::DemiBold);
    name->setObjectName(QStringLiteral("appTitle"));
    row->addWidget(name);
    row->addStretch(1);
}

}  // namespace nimbra

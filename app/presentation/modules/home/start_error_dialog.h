#pragma once

#include "domain/error_code.h"
#include "presentation/modules/home/home_formatting.h"

#include <QString>

#include <optional>

class QWidget;

namespace nimbra {

class DialogFrame;

// The title key of the start-error dialog for a code (its message is the code's
// text); none for the codes a toast tells.
std::optional<QString> startErrorTitleOf(ErrorCode code);

// The start-error dialog on `window`, not yet open: the title, the code's text, "cancel"
// (result 0; "close" for a lost tunnel) and the code's action: "reconnect" or "retry"
// (result 1, connect again) or the system's settings (result 2).
DialogFrame *makeStartErrorDialog(QWidget *window, ErrorCode code, const QString &titleKey, const Translate &text);

}  // namespace nimbra

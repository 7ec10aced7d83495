#pragma once

#include "features/home/home_bloc.h"
#include "presentation/modules/home/home_formatting.h"

class QWidget;

namespace nimbra {

class DialogFrame;

// The question before a connect in TUN mode without administrator rights, on `window`,
// not yet open: why the rights are needed, "cancel", "use the system proxy" when that
// mode would connect without them, and the main action "restart as administrator".
DialogFrame *makeTunRightsDialog(QWidget *window, bool systemProxyHelps, const Translate &text);

// The answer a result of that dialog stands for; Esc and the scrim cancel.
home_bloc::TunRightsChoice tunRightsChoiceOf(int dialogResult);

}  // namespace nimbra

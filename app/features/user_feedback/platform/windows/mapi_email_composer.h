#pragma once

#include "features/user_feedback/email_composer.h"

namespace nimbra {

// Windows: the message goes to the default mail program through Simple MAPI
// (MAPISendMailW of System32's MAPI32.dll, looked up at run time), on a worker thread,
// since the call lasts as long as the mail program keeps its window open.
class MapiEmailComposer final : public AbstractEmailComposer {
public:
    QCoro::Task<> compose(EmailMessage message) override;
};

}  // namespace nimbra

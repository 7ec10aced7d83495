#pragma once

#include "presentation/app/color_scheme_source.h"

namespace nimbra {

// The fall-back: the platform's palette. The client sets an application palette of its
// own, so only the colours it leaves to the platform are judged (Qt fills those from
// the platform's palette, again whenever that changes). Judged anew on every theme or
// palette notice; changed() fires when the judgement flips.
class PaletteColorScheme final : public ColorSchemeSource {
public:
    explicit PaletteColorScheme(QObject *parent = nullptr);

    std::optional<bool> prefersDark() override;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    std::optional<bool> judged_;
};

}  // namespace nimbra

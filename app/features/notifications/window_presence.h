#pragma once

namespace nimbra {

// Whether the user can see the client's window. The presentation owns the window and
// answers; the logic only asks.
class AbstractWindowPresence {
public:
    virtual ~AbstractWindowPresence() = default;
    // Shown, and not minimised.
    virtual bool isInView() const = 0;
};

}  // namespace nimbra

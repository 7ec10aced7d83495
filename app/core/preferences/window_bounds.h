#pragma once

namespace nimbra {

// The main window's last position and size, in logical pixels.
struct WindowBounds {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    bool operator==(const WindowBounds &) const = default;
};

}  // namespace nimbra

// Whether a window can be shown at all.
#pragma once

#include <optional>
#include <string>

class QWidget;

namespace velm {

// The Qt platform (the value for "-platform") that can reach a display, or nothing when
// none can: Qt would abort rather than report it. Follows QT_QPA_PLATFORM when it is set
// (platforms that need no display are taken as they are), else tries Wayland, then X11.
std::optional<std::string> reachablePlatform();

// Asks the desktop to bring `window` to the front and make it active, the way a task bar
// does for a user's click: the user asked for it by starting the program again. On X11
// without a window manager the window is raised and focused directly.
void bringToFront(QWidget* window);

// On Wayland, the token the window's next activation spends: `token`, handed over by the
// program started again, else a new one asked of the compositor. Nothing elsewhere.
void prepareActivation(const std::string& token);

}  // namespace velm

// globalshortcutrival: another X client that grabs a key combination on the
// root window, as a second program holding a hotkey would.
//   globalshortcutrival [--probe] <keysym> [ctrl] [alt] [shift] [super]
// Prints "grabbed" or "refused"; with --probe it then ends (and so releases
// the grab), else it prints "pressed" for every press it receives and ends
// when its standard input closes.

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <poll.h>
#include <unistd.h>

namespace {

bool g_refused = false;

int recordError(Display *, XErrorEvent *error)
{
    if (error->error_code == BadAccess && error->request_code == X_GrabKey)
        g_refused = true;
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    int next = 1;
    const bool probe = argc > 1 && std::strcmp(argv[1], "--probe") == 0;
    if (probe)
        ++next;
    if (next >= argc) {
        std::fprintf(stderr, "usage: globalshortcutrival [--probe] <keysym> [ctrl] [alt] [shift] [super]\n");
        return 2;
    }
    Display *display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "globalshortcutrival: no display\n");
        return 1;
    }
    const KeySym keysym = XStringToKeysym(argv[next++]);
    const KeyCode keycode = XKeysymToKeycode(display, keysym);
    unsigned int mask = 0;
    for (; next < argc; ++next) {
        if (std::strcmp(argv[next], "ctrl") == 0)
            mask |= ControlMask;
        else if (std::strcmp(argv[next], "alt") == 0)
            mask |= Mod1Mask;
        else if (std::strcmp(argv[next], "shift") == 0)
            mask |= ShiftMask;
        else if (std::strcmp(argv[next], "super") == 0)
            mask |= Mod4Mask;
    }
    if (keycode == 0) {
        std::fprintf(stderr, "globalshortcutrival: no key for %s\n", argv[probe ? 2 : 1]);
        return 1;
    }
    const Window root = DefaultRootWindow(display);
    XSetErrorHandler(recordError);
    // The same four lock variants as the layer grabs, so each one clashes.
    for (unsigned int lock : {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)})
        XGrabKey(display, keycode, mask | lock, root, False, GrabModeAsync, GrabModeAsync);
    XSync(display, False);
    std::printf("%s\n", g_refused ? "refused" : "grabbed");
    std::fflush(stdout);
    if (probe || g_refused) {
        XCloseDisplay(display);
        return 0;
    }

    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {ConnectionNumber(display), POLLIN, 0}};
    for (;;) {
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == KeyPress) {
                std::printf("pressed\n");
                std::fflush(stdout);
            }
        }
        if (::poll(fds, 2, -1) < 0)
            break;
        if (fds[0].revents) {
            char buffer[64];
            if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0)
                break;
        }
    }
    XCloseDisplay(display);
    return 0;
}

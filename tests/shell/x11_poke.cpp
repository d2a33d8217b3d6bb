// x11_poke close <window>       asks the window to close as a window manager's close button does
// x11_poke minimize <window>    asks the window manager to minimize (iconify) the window, as its
//                               title bar's button does
// x11_poke activate <window>    asks the window manager to bring the window back and focus it, as
//                               a taskbar's button does
// x11_poke click <window> <n> [x y]  presses and releases mouse button n over the window's
//                               centre, or over the point x,y inside it
// x11_poke hover <window>       moves the pointer into the window's centre
// x11_poke shot <window> <file>  writes what the window shows (0 for the whole screen) as a
//                               binary PPM picture
// x11_poke ping <window>        sends the window's client a _NET_WM_PING and waits (10 s at most) for
//                               its answer: the client has then handled every X event sent to it
//                               before, as it handles them in order; ends with 1 without an answer
// x11_poke clipboard            prints the text the clipboard holds (as a paste would get it); ends
//                               with 1 when no one holds the clipboard or its owner gives no text
// Lets the tray test act like the operator without a window manager or input extension.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sys/select.h>
#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

// The server's current time, read from the notice of a property change on a window of our own.
// Clicks stamped CurrentTime all carry time 0 to the client, so two clicks seconds apart would
// count as a double click there; real times keep them apart as a real mouse does.
Time server_time(Display* display, Window root) {
  const Window probe = XCreateSimpleWindow(display, root, 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(display, probe, PropertyChangeMask);
  const Atom atom = XInternAtom(display, "_X11_POKE_TIME", False);
  XChangeProperty(display, probe, atom, XA_STRING, 8, PropModeAppend, nullptr, 0);
  XEvent event{};
  XWindowEvent(display, probe, PropertyChangeMask, &event);
  XDestroyWindow(display, probe);
  return event.xproperty.time;
}

// Sends a client message of `type` about `window`, with `value` as its first datum, to `target`.
int send_client_message(Display* display, Window target, Window window, const char* type, long value,
                        long mask) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, type, False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = value;
  event.xclient.data.l[1] = CurrentTime;
  return XSendEvent(display, target, False, mask, &event) != 0 ? 0 : 1;
}

int close_window(Display* display, Window window) {
  const long delete_window = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  return send_client_message(display, window, window, "WM_PROTOCOLS", delete_window, NoEventMask);
}

// The request of the ICCCM: WM_CHANGE_STATE with IconicState, sent to the root window.
int minimize_window(Display* display, Window window) {
  return send_client_message(display, DefaultRootWindow(display), window, "WM_CHANGE_STATE", IconicState,
                             SubstructureRedirectMask | SubstructureNotifyMask);
}

// The request of the EWMH: _NET_ACTIVE_WINDOW from a taskbar or pager (source 2), sent to the root
// window.
int activate_window(Display* display, Window window) {
  return send_client_message(display, DefaultRootWindow(display), window, "_NET_ACTIVE_WINDOW", 2,
                             SubstructureRedirectMask | SubstructureNotifyMask);
}

int ping(Display* display, Window window) {
  const Window root = DefaultRootWindow(display);
  // The answer goes to the root window, where this client listens for it (Qt sends it there for
  // the structure notices).
  XSelectInput(display, root, StructureNotifyMask | SubstructureNotifyMask);
  const Time stamp = server_time(display, root);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "_NET_WM_PING", False));
  event.xclient.data.l[1] = static_cast<long>(stamp);
  event.xclient.data.l[2] = static_cast<long>(window);
  if (XSendEvent(display, window, False, NoEventMask, &event) == 0) return 1;
  XFlush(display);
  timeval end{};
  gettimeofday(&end, nullptr);
  end.tv_sec += 10;
  for (;;) {
    while (XPending(display) > 0) {
      XEvent answer{};
      XNextEvent(display, &answer);
      if (answer.type == ClientMessage && answer.xclient.window == root &&
          static_cast<Time>(answer.xclient.data.l[1]) == stamp &&
          static_cast<Window>(answer.xclient.data.l[2]) == window)
        return 0;
    }
    timeval now{};
    gettimeofday(&now, nullptr);
    timeval left{};
    timersub(&end, &now, &left);
    if (left.tv_sec < 0) return 1;
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(ConnectionNumber(display), &readable);
    select(ConnectionNumber(display) + 1, &readable, nullptr, nullptr, &left);
  }
}

int click(Display* display, Window window, unsigned button, int x, int y) {
  XWindowAttributes attrs{};
  if (XGetWindowAttributes(display, window, &attrs) == 0) return 1;
  Window child = 0;
  int root_x = 0;
  int root_y = 0;
  if (x < 0 || y < 0) {
    x = attrs.width / 2;
    y = attrs.height / 2;
  }
  XTranslateCoordinates(display, window, attrs.root, x, y, &root_x, &root_y, &child);
  // Menus act only on the item under the pointer, so the pointer moves there first.
  XWarpPointer(display, None, window, 0, 0, 0, 0, x, y);
  // Qt menus wait for a few pointer motions before they take an item as chosen.
  for (int step = 0; step < 8; ++step) {
    XEvent motion{};
    motion.xmotion.type = MotionNotify;
    motion.xmotion.window = window;
    motion.xmotion.root = attrs.root;
    motion.xmotion.x = x + (step % 2);
    motion.xmotion.y = y;
    motion.xmotion.x_root = root_x + (step % 2);
    motion.xmotion.y_root = root_y;
    motion.xmotion.same_screen = True;
    XSendEvent(display, window, True, PointerMotionMask, &motion);
  }
  XFlush(display);
  const Time now = server_time(display, attrs.root);
  for (const int type : {ButtonPress, ButtonRelease}) {
    XEvent event{};
    event.xbutton.type = type;
    event.xbutton.window = window;
    event.xbutton.root = attrs.root;
    event.xbutton.x = x;
    event.xbutton.y = y;
    event.xbutton.x_root = root_x;
    event.xbutton.y_root = root_y;
    event.xbutton.button = button;
    event.xbutton.same_screen = True;
    event.xbutton.time = now;
    if (type == ButtonRelease) event.xbutton.state = Button1Mask << (button - 1);
    const long mask = type == ButtonPress ? ButtonPressMask : ButtonReleaseMask;
    if (XSendEvent(display, window, True, mask, &event) == 0) return 1;
    XFlush(display);
  }
  return 0;
}

int hover(Display* display, Window window) {
  XWindowAttributes attrs{};
  if (XGetWindowAttributes(display, window, &attrs) == 0) return 1;
  XWarpPointer(display, None, window, 0, 0, 0, 0, attrs.width / 2, attrs.height / 2);
  return 0;
}

int shot(Display* display, Window window, const char* file) {
  if (window == 0) window = DefaultRootWindow(display);
  XWindowAttributes attrs{};
  if (XGetWindowAttributes(display, window, &attrs) == 0) return 1;
  XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(attrs.width),
                            static_cast<unsigned>(attrs.height), AllPlanes, ZPixmap);
  if (image == nullptr) return 1;
  FILE* out = std::fopen(file, "wb");
  if (out == nullptr) {
    XDestroyImage(image);
    return 1;
  }
  std::fprintf(out, "P6\n%d %d\n255\n", attrs.width, attrs.height);
  const auto channel = [](unsigned long pixel, unsigned long mask) {
    if (mask == 0) return 0ul;
    int shift = 0;
    while (((mask >> shift) & 1ul) == 0) ++shift;
    const unsigned long max = mask >> shift;
    return ((pixel & mask) >> shift) * 255ul / max;
  };
  for (int y = 0; y < attrs.height; ++y) {
    for (int x = 0; x < attrs.width; ++x) {
      const unsigned long pixel = XGetPixel(image, x, y);
      const unsigned char rgb[3] = {static_cast<unsigned char>(channel(pixel, image->red_mask)),
                                    static_cast<unsigned char>(channel(pixel, image->green_mask)),
                                    static_cast<unsigned char>(channel(pixel, image->blue_mask))};
      std::fwrite(rgb, 1, 3, out);
    }
  }
  XDestroyImage(image);
  return std::fclose(out) == 0 ? 0 : 1;
}

// Asks the clipboard's owner for its text as UTF-8 and prints it. The owner answers through the X
// server; an owner that never answers ends the wait after 5 s.
int clipboard(Display* display) {
  const Atom selection = XInternAtom(display, "CLIPBOARD", False);
  if (XGetSelectionOwner(display, selection) == None) return 1;
  const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  const Atom into = XInternAtom(display, "_X11_POKE_CLIPBOARD", False);
  XConvertSelection(display, selection, utf8, into, window, CurrentTime);
  XFlush(display);
  XEvent event{};
  for (;;) {
    if (XCheckTypedWindowEvent(display, window, SelectionNotify, &event)) break;
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(ConnectionNumber(display), &readable);
    timeval limit{5, 0};
    if (select(ConnectionNumber(display) + 1, &readable, nullptr, nullptr, &limit) <= 0) return 1;
  }
  if (event.xselection.property == None) return 1;
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long left = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, into, 0, 1 << 20, True, AnyPropertyType, &type, &format, &count,
                         &left, &data) != Success ||
      type != utf8 || format != 8) {
    if (data != nullptr) XFree(data);
    return 1;
  }
  std::fwrite(data, 1, count, stdout);
  XFree(data);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool reads_clipboard = argc == 2 && std::strcmp(argv[1], "clipboard") == 0;
  if ((argc < 3 && !reads_clipboard) || (std::strcmp(argv[1], "click") == 0 && argc != 4 && argc != 6) ||
      (std::strcmp(argv[1], "shot") == 0 && argc != 4)) {
    std::fprintf(stderr,
                 "usage: x11_poke close|hover|minimize|activate|ping <window> |\n"
                 "       x11_poke click <window> <button> [x y] | x11_poke shot <window> <file> |\n"
                 "       x11_poke clipboard\n");
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "x11_poke: cannot open the display\n");
    return 1;
  }
  if (reads_clipboard) {
    const int rc = clipboard(display);
    XCloseDisplay(display);
    return rc;
  }
  const Window window = std::strtoul(argv[2], nullptr, 0);
  int rc = 2;
  if (std::strcmp(argv[1], "close") == 0) rc = close_window(display, window);
  if (std::strcmp(argv[1], "hover") == 0) rc = hover(display, window);
  if (std::strcmp(argv[1], "minimize") == 0) rc = minimize_window(display, window);
  if (std::strcmp(argv[1], "activate") == 0) rc = activate_window(display, window);
  if (std::strcmp(argv[1], "ping") == 0) rc = ping(display, window);
  if (std::strcmp(argv[1], "shot") == 0) rc = shot(display, window, argv[3]);
  if (std::strcmp(argv[1], "click") == 0) {
    const int x = argc == 6 ? std::atoi(argv[4]) : -1;
    const int y = argc == 6 ? std::atoi(argv[5]) : -1;
    rc = click(display, window, static_cast<unsigned>(std::atoi(argv[3])), x, y);
  }
  XFlush(display);
  XCloseDisplay(display);
  return rc;
}

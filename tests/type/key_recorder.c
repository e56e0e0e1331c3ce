/* A window of the tests that takes the keyboard focus of an X display and records every key it
 * receives, as the characters they give in the display's keyboard map (Return as a line end,
 * Tab as a tab).
 * Usage: key_recorder OUT READY [--caps-lock] [--times TIMES]
 *   OUT    the characters, written at once (the test may empty it between its parts);
 *   READY  created once the window has the focus;
 *   --caps-lock  locks Caps Lock first; every line end then appends "lock=0|1" (whether it is
 *          still locked) to OUT.state;
 *   --times TIMES  the moment of each line end (CLOCK_REALTIME, seconds) in TIMES.
 * It runs until killed. */
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* Appending, so that a test may empty a file while it is recorded into. */
static FILE *open_or_die(const char *path) {
  FILE *f = fopen(path, "a");
  if (!f) {
    perror(path);
    exit(1);
  }
  return f;
}

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: key_recorder OUT READY [--caps-lock] [--times TIMES]\n");
    return 2;
  }
  int caps = 0;
  FILE *times = NULL, *state = NULL;
  for (int i = 3; i < argc; ++i) {
    if (strcmp(argv[i], "--caps-lock") == 0) caps = 1;
    else if (strcmp(argv[i], "--times") == 0 && i + 1 < argc) times = open_or_die(argv[++i]);
  }
  FILE *out = open_or_die(argv[1]);
  Display *d = XOpenDisplay(NULL);
  if (!d) {
    fprintf(stderr, "key_recorder: cannot open the display\n");
    return 1;
  }
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 200, 100, 0, 0, 0);
  XSelectInput(d, w, KeyPressMask | StructureNotifyMask);
  XMapRaised(d, w);
  for (XEvent e;;) {
    XNextEvent(d, &e);
    if (e.type == MapNotify) break;
  }
  XSetInputFocus(d, w, RevertToParent, CurrentTime);
  if (caps) {
    char path[4096];
    snprintf(path, sizeof path, "%s.state", argv[1]);
    state = open_or_die(path);
    XkbLockModifiers(d, XkbUseCoreKbd, LockMask, LockMask);
  }
  XSync(d, False);
  fclose(open_or_die(argv[2]));
  for (XEvent e;;) {
    XNextEvent(d, &e);
    if (e.type != KeyPress) continue;
    char text[16];
    KeySym sym = NoSymbol;
    int n = XLookupString(&e.xkey, text, sizeof text, &sym, NULL);
    if (sym == XK_Return || sym == XK_KP_Enter) {
      fputc('\n', out);
      if (times) {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        fprintf(times, "%lld.%06ld\n", (long long)now.tv_sec, now.tv_nsec / 1000);
        fflush(times);
      }
      if (state) {
        XkbStateRec s;
        XkbGetState(d, XkbUseCoreKbd, &s);
        fprintf(state, "lock=%d\n", (s.locked_mods & LockMask) ? 1 : 0);
        fflush(state);
      }
    } else if (sym == XK_Tab) {
      fputc('\t', out);
    } else if (n > 0) {
      fwrite(text, 1, (size_t)n, out);
    }
    fflush(out);
  }
}

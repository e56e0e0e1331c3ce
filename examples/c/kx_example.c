/* kx_example: a complete KX_Smartcard host in C.
 *
 * Loads the library at run time, installs both callbacks, starts the smartcard object and runs
 * the thread's messages until COUNT card identifiers (default 1) have come, printing every log
 * line and every identifier; then frees the object and unloads the library. Ends at once with
 * status 1 when the resource manager cannot be reached.
 *
 *   Linux:   cc kx_example.c $(pkg-config --cflags kx_smartcard) -ldl -o kx_example
 *   Windows: i686-w64-mingw32-gcc kx_example.c -I<kit> -o kx_example.exe
 *   Usage:   kx_example [COUNT]
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "uKX_SmartcardIntf.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <errno.h>
#include <poll.h>
#endif

typedef void(KX_REGISTER *kx_intf_fn)(IKX_Smartcard **Result);

struct host {
  int wanted; /* card identifiers to wait for */
  int seen;
  int done;   /* set by a callback: the loop ends once it returns */
  int failed; /* the resource manager was not reached: nothing will ever come */
};

/* Whether a BSTR holds the ASCII text given. */
static int text_is(KX_BSTR text, const char *ascii) {
  size_t n = strlen(ascii), i;
  uint32_t bytes = 0;
  if (text != NULL) memcpy(&bytes, (const char *)text - sizeof bytes, sizeof bytes);
  if (bytes != 2 * n) return 0;
  for (i = 0; i < n; ++i)
    if (text[i] != (unsigned char)ascii[i]) return 0;
  return 1;
}

/* A BSTR as UTF-8. Its length is the 32-bit byte count before the first code unit; NULL is the
 * empty text. The library owns it: copy what must outlive the callback. */
static void print_text(KX_BSTR text) {
  uint32_t bytes = 0, i;
  if (text != NULL) memcpy(&bytes, (const char *)text - sizeof bytes, sizeof bytes);
  for (i = 0; i < bytes / 2; ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < bytes / 2 && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000)
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    else if (c >= 0xD800 && c < 0xE000)
      c = 0xFFFD; /* a lone surrogate */
    if (c < 0x80) {
      putchar((int)c);
    } else if (c < 0x800) {
      putchar(0xC0 | (c >> 6)), putchar(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      putchar(0xE0 | (c >> 12)), putchar(0x80 | ((c >> 6) & 0x3F)), putchar(0x80 | (c & 0x3F));
    } else {
      putchar(0xF0 | (c >> 18)), putchar(0x80 | ((c >> 12) & 0x3F));
      putchar(0x80 | ((c >> 6) & 0x3F)), putchar(0x80 | (c & 0x3F));
    }
  }
}

/* Both callbacks run on the thread that created the object, from inside its message loop. */
static void KX_REGISTER on_log(void *data, KX_BSTR sender, KX_BSTR msg) {
  struct host *host = data;
  if (text_is(msg, "SCardEstablishContext failed.")) host->done = host->failed = 1;
  print_text(sender);
  fputs(": ", stdout);
  print_text(msg);
  putchar('\n');
}

static void KX_REGISTER on_card_id(void *data, KX_BSTR card_id) {
  struct host *host = data;
  if (card_id == NULL) { /* a card was taken away */
    puts("card removed");
    return;
  }
  fputs("card: ", stdout);
  print_text(card_id);
  putchar('\n');
  if (++host->seen >= host->wanted) host->done = 1;
}

#ifdef _WIN32

static HMODULE library;

static kx_intf_fn load_library(void) {
  library = LoadLibraryW(L"KX_Smartcard.dll");
  return library ? (kx_intf_fn)(void (*)(void))GetProcAddress(library, "KX_SmartcardIntf") : NULL;
}

static void unload_library(void) { FreeLibrary(library); }

/* The library's timer and hand-overs are window messages of this thread. */
static int run_messages(struct host *host) {
  MSG msg;
  while (!host->done) {
    if (GetMessageW(&msg, NULL, 0, 0) <= 0) return -1;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return 0;
}

#else

static void *library;
static int (*process_messages)(int timeout_ms);
static int (*message_fd)(void);

static kx_intf_fn load_library(void) {
  kx_intf_fn make_smartcard = NULL;
  library = dlopen("libKX_Smartcard.so.1", RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) return NULL;
  /* POSIX lets a data pointer from dlsym hold a function's address */
  *(void **)&make_smartcard = dlsym(library, "KX_SmartcardIntf");
  *(void **)&process_messages = dlsym(library, "KX_ProcessMessages");
  *(void **)&message_fd = dlsym(library, "KX_MessageFd");
  return process_messages && message_fd ? make_smartcard : NULL;
}

static void unload_library(void) { dlclose(library); }

/* No window messages here: the descriptor polls readable while this thread has timer ticks or
 * hand-overs due, and KX_ProcessMessages runs them. */
static int run_messages(struct host *host) {
  struct pollfd fd;
  fd.fd = message_fd();
  fd.events = POLLIN;
  while (!host->done) {
    if (poll(&fd, 1, -1) < 0 && errno != EINTR) return -1;
    if (process_messages(0) < 0) return -1;
  }
  return 0;
}

#endif

int main(int argc, char **argv) {
  struct host host = {1, 0, 0, 0};
  IKX_Smartcard *card = NULL;
  TLogCallback log;
  TCardIDCallback id;
  kx_intf_fn make_smartcard;
  int result;

  if (argc > 1 && (host.wanted = atoi(argv[1])) < 1) {
    fputs("usage: kx_example [COUNT]\n", stderr);
    return 2;
  }
  make_smartcard = load_library();
  if (make_smartcard == NULL) {
    fputs("kx_example: cannot load the KX_Smartcard library\n", stderr);
    return 1;
  }
  make_smartcard(&card); /* card must hold NULL or a valid interface before the call */

  log.Code = on_log;
  log.Data = &host;
  id.Code = on_card_id;
  id.Data = &host;
  card->lpVtbl->SetLogCallback(card, log);
  card->lpVtbl->SetCardIDCallback(card, id);
  card->lpVtbl->Start(card); /* logs whether the resource manager was reached */

  result = run_messages(&host);
  fflush(stdout);

  card->lpVtbl->Free(card); /* card is dead now: not even Release may follow */
  unload_library();
  return result == 0 && !host.failed ? 0 : 1;
}

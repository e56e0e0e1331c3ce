/* A host built against an installed KX_Smartcard: makes a smartcard object, checks its
 * interface, starts it, expects the context line within Start and frees it. Prints that line
 * and exits 0 when all went as expected. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "uKX_SmartcardIntf.h"

struct lines {
  int count;
  char first[128];
};

/* The ASCII text of a BSTR (the library's messages before a reader name are ASCII). */
static void to_ascii(KX_BSTR text, char *out, size_t size) {
  size_t n = 0;
  if (text != NULL) {
    uint32_t bytes;
    memcpy(&bytes, (const char *)text - sizeof bytes, sizeof bytes);
    for (; n < bytes / 2 && n + 1 < size; ++n) out[n] = text[n] < 0x80 ? (char)text[n] : '?';
  }
  out[n] = '\0';
}

static void KX_REGISTER on_log(void *data, KX_BSTR sender, KX_BSTR msg) {
  struct lines *lines = data;
  char who[32];
  to_ascii(sender, who, sizeof who);
  if (lines->count++ == 0 && strcmp(who, "TSmartcard") == 0) to_ascii(msg, lines->first, sizeof lines->first);
}

int main(void) {
  struct lines lines = {0, ""};
  IKX_Smartcard *card = NULL;
  void *same = NULL;
  KX_SmartcardIntf(&card);
  if (card == NULL) return fputs("no smartcard object\n", stderr), 1;
  if (card->lpVtbl->QueryInterface(card, &IID_IKX_Smartcard, &same) != KX_S_OK || same != card)
    return fputs("QueryInterface failed\n", stderr), 1;
  if (card->lpVtbl->Release(card) != -1) return fputs("Release counted\n", stderr), 1;

  TLogCallback log = {on_log, &lines};
  card->lpVtbl->SetLogCallback(card, log);
  card->lpVtbl->Start(card);
#ifndef _WIN32
  if (KX_ProcessMessages(0) < 0) return fputs("KX_ProcessMessages failed\n", stderr), 1;
#endif
  card->lpVtbl->Free(card);
  if (lines.count < 1 || strncmp(lines.first, "SCardEstablishContext ", 22) != 0)
    return fprintf(stderr, "unexpected first line '%s'\n", lines.first), 1;
  printf("%s\n", lines.first);
  return 0;
}

/* kxcontexts: another client of pcscd that holds resource-manager contexts, so that a test can
 * meet pcscd at its limit of contexts. It establishes contexts until pcscd refuses one (or MAX
 * are held, by default 1000), then follows its commands on stdin, one per line:
 *   free K     releases K of the contexts it holds
 * and after each step prints "held N" on stdout, flushed. At the end of its input it releases
 * every context and ends. Linked to the real libpcsclite; PCSCLITE_CSOCK_NAME names the daemon. */
#include <PCSC/winscard.h>

#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv) {
  const long max = argc > 1 ? strtol(argv[1], NULL, 10) : 1000;
  if (argc > 2 || max <= 0) {
    fprintf(stderr, "usage: kxcontexts [MAX]\n");
    return 2;
  }
  SCARDCONTEXT *held = calloc((size_t)max, sizeof *held);
  if (held == NULL) return 1;
  long count = 0;
  LONG refused = SCARD_S_SUCCESS;
  while (count < max && (refused = SCardEstablishContext(SCARD_SCOPE_SYSTEM, NULL, NULL, &held[count])) == SCARD_S_SUCCESS)
    ++count;
  if (refused != SCARD_S_SUCCESS) fprintf(stderr, "kxcontexts: context %ld refused: 0x%08lX\n", count + 1, (unsigned long)refused);
  printf("held %ld\n", count);
  fflush(stdout);

  char line[64];
  while (fgets(line, sizeof line, stdin) != NULL) {
    long k = 0;
    if (sscanf(line, "free %ld", &k) != 1 || k < 0) {
      fprintf(stderr, "kxcontexts: unknown command: %s", line);
      continue;
    }
    for (; k > 0 && count > 0; --k) SCardReleaseContext(held[--count]);
    printf("held %ld\n", count);
    fflush(stdout);
  }
  while (count > 0) SCardReleaseContext(held[--count]);
  free(held);
  return 0;
}

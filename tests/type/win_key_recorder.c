/* A Windows program of the tests whose window takes the keyboard focus and records the
 * characters it receives (WM_CHAR; Enter as a line end) into OUT, until LINES lines came or
 * SECONDS passed. READY is created once the window has the focus.
 * Usage: win_key_recorder OUT READY LINES SECONDS */
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>

static FILE *out;
static int lines_left;

static LRESULT CALLBACK window_proc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_CHAR:
      fputc(wp == '\r' ? '\n' : (int)wp, out);
      fflush(out);
      if (wp == '\r' && --lines_left == 0) PostQuitMessage(0);
      return 0;
    case WM_TIMER:
      PostQuitMessage(1);
      return 0;
    default:
      return DefWindowProcW(w, msg, wp, lp);
  }
}

int main(int argc, char **argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: win_key_recorder OUT READY LINES SECONDS\n");
    return 2;
  }
  out = fopen(argv[1], "wb");
  if (!out) return 1;
  lines_left = atoi(argv[3]);
  WNDCLASSW wc = {0};
  wc.lpfnWndProc = window_proc;
  wc.hInstance = GetModuleHandleW(NULL);
  wc.lpszClassName = L"KxKeyRecorder";
  RegisterClassW(&wc);
  HWND w = CreateWindowW(L"KxKeyRecorder", L"key recorder", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 300, 200,
                         NULL, NULL, wc.hInstance, NULL);
  if (!w) return 1;
  SetForegroundWindow(w);
  SetFocus(w);
  SetTimer(w, 1, (UINT)atoi(argv[4]) * 1000, NULL);
  FILE *ready = fopen(argv[2], "w");
  if (ready) fclose(ready);
  MSG m;
  while (GetMessageW(&m, NULL, 0, 0) > 0) {
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
  fclose(out);
  return (int)m.wParam;
}

/* A library for the loading tests; KX_PROBE_ANSWER tells the copies apart. */
#ifdef _WIN32
#define PROBE_EXPORT __declspec(dllexport)
#else
#define PROBE_EXPORT __attribute__((visibility("default")))
#endif

PROBE_EXPORT int KxProbeAnswer(void) { return KX_PROBE_ANSWER; }

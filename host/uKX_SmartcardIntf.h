/* KX_Smartcard: the host interface.
 *
 * A host calls KX_SmartcardIntf once per smartcard object, installs its two callbacks, calls
 * Start, keeps dispatching its thread's messages and finally calls Free, all on one thread.
 * Every callback arrives on that thread. Text arguments are BSTRs (UTF-16, 32-bit byte length
 * before the text) owned by the library for the duration of the call; empty text is NULL.
 *
 * 32-bit Windows: slots 0-2 are stdcall (COM); the export, slots 3-6 and both callbacks use the
 * Delphi register convention (first three integer arguments in EAX, EDX, ECX; a method pointer
 * goes on the stack as two words, code address at the lower address, and the callee removes
 * them). GCC and Clang spell it regparm(3), C++Builder __fastcall. MSVC cannot express this
 * convention and is refused below. Every other target uses the platform's C convention.
 *
 * POSIX has no window messages: the host runs the library's messages of its thread with
 * KX_ProcessMessages, or adds KX_MessageFd to its own poll loop.
 *
 * KX_SetEventCallback adds a third callback that hands each reader and card event as a record
 * naming its reader (KX_Event); the interface itself is unchanged.
 */
#ifndef UKX_SMARTCARDINTF_H
#define UKX_SMARTCARDINTF_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32) && (defined(__i386__) || defined(_M_IX86))
#  if defined(__GNUC__) || defined(__clang__)
#    define KX_STDCALL __attribute__((stdcall))
#    define KX_REGISTER __attribute__((regparm(3)))
     /* register convention for an operation whose argument after the object is a method
        pointer: GCC would pass an 8-byte struct in EDX:ECX under regparm(3), so only EAX
        carries a register argument and the method pointer goes on the stack, popped by the
        callee */
#    define KX_REGISTER_POP __attribute__((regparm(1), stdcall))
#  elif defined(__BORLANDC__)
#    define KX_STDCALL __stdcall
#    define KX_REGISTER __fastcall
#    define KX_REGISTER_POP __fastcall
#  else
#    error "32-bit KX_Smartcard hosts need the Delphi register convention, which MSVC cannot express; use GCC, Clang or C++Builder"
#  endif
#else
#  define KX_STDCALL
#  define KX_REGISTER
#  define KX_REGISTER_POP
#endif

#if defined(_WIN32)
#  define KX_IMPORT __declspec(dllimport)
typedef wchar_t KX_OLECHAR;
#else
#  define KX_IMPORT
typedef uint16_t KX_OLECHAR; /* one UTF-16 code unit */
#endif

#ifndef KX_API
#  define KX_API KX_IMPORT
#endif

typedef KX_OLECHAR *KX_BSTR;

typedef struct KX_GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
} KX_GUID;

/* {129E09C8-D8FA-4EE9-A5EC-509C1198C8D1} */
static const KX_GUID IID_IKX_Smartcard = {0x129E09C8, 0xD8FA, 0x4EE9, {0xA5, 0xEC, 0x50, 0x9C, 0x11, 0x98, 0xC8, 0xD1}};
/* {00000000-0000-0000-C000-000000000046} */
static const KX_GUID IID_KX_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

#define KX_S_OK ((int32_t)0)
#define KX_E_NOINTERFACE ((int32_t)0x80004002)

/* Method pointers: Code(Data, ...) is called; a NULL Code means no callback. */
typedef void(KX_REGISTER *TLogCallbackCode)(void *Data, KX_BSTR aSender, KX_BSTR aMsg);
typedef void(KX_REGISTER *TCardIDCallbackCode)(void *Data, KX_BSTR aCardID);
typedef struct TLogCallback {
  TLogCallbackCode Code;
  void *Data;
} TLogCallback;
typedef struct TCardIDCallback {
  TCardIDCallbackCode Code;
  void *Data;
} TCardIDCallback;

typedef struct IKX_Smartcard IKX_Smartcard;

typedef struct IKX_SmartcardVtbl {
  int32_t(KX_STDCALL *QueryInterface)(IKX_Smartcard *This, const KX_GUID *IID, void **Obj);
  int32_t(KX_STDCALL *AddRef)(IKX_Smartcard *This);  /* always -1 */
  int32_t(KX_STDCALL *Release)(IKX_Smartcard *This); /* always -1; only Free ends the object */
  void(KX_REGISTER_POP *SetLogCallback)(IKX_Smartcard *This, TLogCallback Callback);
  void(KX_REGISTER *Start)(IKX_Smartcard *This);
  void(KX_REGISTER_POP *SetCardIDCallback)(IKX_Smartcard *This, TCardIDCallback Callback);
  void(KX_REGISTER *Free)(IKX_Smartcard *This); /* the pointer is dead afterwards */
} IKX_SmartcardVtbl;

struct IKX_Smartcard {
  const IKX_SmartcardVtbl *lpVtbl;
};

/* Makes a new smartcard object and assigns its interface to *Result as an interface
 * assignment does: *Result must hold NULL or a valid interface, which is released. */
KX_API void KX_REGISTER KX_SmartcardIntf(IKX_Smartcard **Result);

/* Events as records, beside the interface: each reader and card event of a smartcard object
 * with the reader it concerns, handed to the event callback right after the log line of the
 * same event, on the host thread, as the other callbacks are. A host that only needs the card
 * identifiers can keep to the card-ID callback; the two see the same events. */
enum {
  KX_EVENT_READER_FOUND = 1,   /* "New reader found: " */
  KX_EVENT_READER_REMOVED = 2, /* "Removed SmartCard reader " (its card's removal came first) */
  KX_EVENT_CARD_INSERTED = 3,  /* "Card inserted in "; CardID follows only if the card is read */
  KX_EVENT_CARD_ID = 4,        /* "Card ID: "; then the card-ID callback with the same text */
  KX_EVENT_CARD_REMOVED = 5,   /* "Card removed from "; then the card-ID callback with NULL */
  KX_EVENT_CARD_ERROR = 6      /* "Card error at " */
};

enum {
  KX_READ_NONE = 0,    /* not an insertion, or nothing is known of the read */
  KX_READ_ID = 1,      /* the UID was read: the KX_EVENT_CARD_ID of this card follows at once */
  KX_READ_NO_DATA = 2, /* the card answered its status word alone (SW12): no UID */
  KX_READ_FAILED = 3   /* connecting to the card or the exchange failed (Result) */
};

/* Valid for the duration of the call only, like the callbacks' texts: copy what is kept. */
typedef struct KX_Event {
  uint32_t Size;          /* sizeof(KX_Event) of the library; later fields only ever follow */
  int32_t Kind;           /* KX_EVENT_... */
  KX_BSTR Reader;         /* the reader's name, as in the log lines */
  KX_BSTR CardID;         /* KX_EVENT_CARD_ID: the card's UID ("04 A1 6A 81"); else NULL */
  const uint8_t *ATR;     /* KX_EVENT_CARD_INSERTED and KX_EVENT_CARD_ID: the card's ATR; else NULL */
  uint32_t ATRLength;     /* bytes at ATR */
  /* Read from here on where Size covers the field (Size >= offsetof(KX_Event, Field) + its size). */
  int32_t Read;      /* KX_EVENT_CARD_INSERTED: how its UID read ended (KX_READ_...); else KX_READ_NONE */
  uint32_t Result;   /* KX_READ_FAILED: the PC/SC result of the call that failed; else 0 */
  uint16_t SW12;     /* KX_READ_NO_DATA: the status word, SW1 in the high byte; else 0 */
  uint16_t Retrying; /* KX_READ_NO_DATA or KX_READ_FAILED: 1 while the library reads the card again as long
                        as it lies there (a later KX_EVENT_CARD_ID of this reader before its removal is this
                        card's), 0 when it will not */
} KX_Event;

/* Called as Code(Data, Event); the same convention as the other callbacks (32-bit Windows:
 * Data in EAX, Event in EDX, nothing on the stack). */
typedef void(KX_REGISTER *TEventCallbackCode)(void *Data, const KX_Event *Event);

/* Installs the event callback of the smartcard object behind Card (Code NULL: none), to be
 * called from the next event on. Call it on the host thread, as the interface. 32-bit Windows:
 * the Delphi register convention of the export (Card in EAX, Code in EDX, Data in ECX, the
 * result in EAX). Returns 0, or -1 when Card is NULL or its object was freed. */
KX_API int32_t KX_REGISTER KX_SetEventCallback(IKX_Smartcard *Card, TEventCallbackCode Code, void *Data);

#if !defined(_WIN32)
/* Runs the calling thread's due timer ticks and pending hand-overs, waiting up to TimeoutMs
 * for the first (0: no wait, -1: no limit). Returns how many ran, or -1. */
KX_API int KX_ProcessMessages(int TimeoutMs);
/* A descriptor that polls readable while the calling thread has something to run, for the
 * host's own loop (poll, epoll, GLib, Qt). It belongs to the library; do not close it. */
KX_API int KX_MessageFd(void);
#endif

#ifdef __cplusplus
}
#endif

#endif /* UKX_SMARTCARDINTF_H */

{ KX_Smartcard: the host interface for Delphi and Free Pascal hosts on Windows.

  A host calls KX_SmartcardIntf once per smartcard object, installs its two callbacks, calls
  Start, keeps dispatching its thread's messages and finally calls KX_Free, all on one thread.
  Every callback arrives on that thread. The texts a callback receives belong to the library
  for the duration of the call: copy them to keep them. An empty text is nil.

  Reference counting has no effect on the object (AddRef and Release return -1); only Free ends
  it, and after Free the interface pointer is dead, Release included. The compiler releases
  every interface variable and hidden temporary that holds the pointer when it goes out of
  scope or is assigned again, so keep the object in one variable, which the export fills
  directly (the export is declared with a var parameter, not as a function, because a function
  result goes through a hidden temporary that would be released after Free), and end the object
  with KX_Free, which calls Free and clears the variable without releasing it.

  32-bit Windows: the export, the four operations and both callbacks use the register
  convention, IUnknown's three stdcall. A method pointer argument goes on the stack as two
  words, code address at the lower address, and the callee removes it. Delphi passes a
  procedure of object that way; Free Pascal 3.2 passes it by reference, so under Free Pascal the
  two setters take the same eight bytes as an Int64, which both compilers push on the stack in
  that order: pass the callback through KX_LogCallback / KX_CardIDCallback, which are no-ops
  under Delphi, so one host source serves both compilers.

  64-bit Windows: everything uses the one x64 convention; the setters take the method pointer
  itself on both compilers.

  KX_SetEventCallback adds a third callback beside the interface, which receives each reader and
  card event as a record naming its reader (see the host guide); a plain procedure with register
  convention on 32-bit Windows, like the export. }
unit uKX_SmartcardIntf;

{$IFDEF FPC}
  {$MODE DELPHI}
{$ENDIF}

interface

{$IFNDEF MSWINDOWS}
  {$MESSAGE ERROR 'uKX_SmartcardIntf is for Windows hosts; POSIX hosts include uKX_SmartcardIntf.h'}
{$ENDIF}

{$IFDEF FPC}
  {$IFDEF CPU386}
    {$DEFINE KX_PACKED_METHOD}
  {$ENDIF}
{$ENDIF}

const
  KX_SmartcardDll = 'KX_Smartcard.dll';

type
  TLogCallback = procedure(aSender, aMsg: WideString) of object;
  TCardIDCallback = procedure(aCardID: WideString) of object;

  { What the setters take: the method pointer, or under Free Pascal on 32-bit Windows its eight
    bytes (code address in the low half) so that they travel on the stack. }
{$IFDEF KX_PACKED_METHOD}
  TLogCallbackArg = Int64;
  TCardIDCallbackArg = Int64;
{$ELSE}
  TLogCallbackArg = TLogCallback;
  TCardIDCallbackArg = TCardIDCallback;
{$ENDIF}

  IKX_Smartcard = interface(IUnknown)
    ['{129E09C8-D8FA-4EE9-A5EC-509C1198C8D1}']
    procedure SetLogCallback(aCallback: TLogCallbackArg); register;
    procedure Start; register;
    procedure SetCardIDCallback(aCallback: TCardIDCallbackArg); register;
    procedure Free; register;
  end;

const
  KX_EVENT_READER_FOUND = 1;
  KX_EVENT_READER_REMOVED = 2;
  KX_EVENT_CARD_INSERTED = 3;
  KX_EVENT_CARD_ID = 4;
  KX_EVENT_CARD_REMOVED = 5;
  KX_EVENT_CARD_ERROR = 6;

  { TKX_Event.Read: how the UID read of an inserted card ended. }
  KX_READ_NONE = 0;    { not an insertion, or nothing is known of the read }
  KX_READ_ID = 1;      { the UID was read: the KX_EVENT_CARD_ID of this card follows at once }
  KX_READ_NO_DATA = 2; { the card answered its status word alone (SW12): no UID }
  KX_READ_FAILED = 3;  { connecting to the card or the exchange failed (Result) }

type
  { One event, valid for the call only; Reader and CardID are BSTRs (WideString(Event^.Reader)
    copies one), nil when empty. }
  PKX_Event = ^TKX_Event;
  TKX_Event = record
    Size: Cardinal;
    Kind: Integer;
    Reader: PWideChar;
    CardID: PWideChar;
    ATR: PByte;
    ATRLength: Cardinal;
    { Read from here on only where Size covers the field. }
    Read: Integer;      { KX_EVENT_CARD_INSERTED: KX_READ_...; else KX_READ_NONE }
    Result: Cardinal;   { KX_READ_FAILED: the PC/SC result of the call that failed; else 0 }
    SW12: Word;         { KX_READ_NO_DATA: the status word, SW1 in the high byte; else 0 }
    Retrying: Word;     { KX_READ_NO_DATA, KX_READ_FAILED: 1 while the card is read again as long as it
                          lies there (a later KX_EVENT_CARD_ID of this reader before its removal is
                          this card's), 0 when it will not }
  end;
  TEventCallbackCode = procedure(aData: Pointer; aEvent: PKX_Event); register;

{ Installs the event callback of the object behind aCard (Pointer(Card)); aCode nil: none.
  Returns 0, or -1 when aCard is nil or its object was freed. }
function KX_SetEventCallback(aCard: Pointer; aCode: TEventCallbackCode; aData: Pointer): Integer; register;
  external KX_SmartcardDll name 'KX_SetEventCallback';

{ The export: makes a new smartcard object and stores its interface in aCard, whose old content
  (nil or a valid interface) is released. The same call as the function form
  "function KX_SmartcardIntf: IKX_Smartcard" (the result's hidden reference is aCard). }
procedure KX_SmartcardIntf(var aCard: IKX_Smartcard); register; external KX_SmartcardDll name 'KX_SmartcardIntf';

{ The argument for SetLogCallback / SetCardIDCallback; a nil callback switches it off. }
function KX_LogCallback(const aCallback: TLogCallback): TLogCallbackArg; inline;
function KX_CardIDCallback(const aCallback: TCardIDCallback): TCardIDCallbackArg; inline;

{ Ends the smartcard object and sets aCard to nil without releasing the dead pointer. }
procedure KX_Free(var aCard: IKX_Smartcard);

implementation

{$IFDEF KX_PACKED_METHOD}
function KX_LogCallback(const aCallback: TLogCallback): TLogCallbackArg;
begin
  Move(aCallback, Result, SizeOf(Result));
end;

function KX_CardIDCallback(const aCallback: TCardIDCallback): TCardIDCallbackArg;
begin
  Move(aCallback, Result, SizeOf(Result));
end;
{$ELSE}
function KX_LogCallback(const aCallback: TLogCallback): TLogCallbackArg;
begin
  Result := aCallback;
end;

function KX_CardIDCallback(const aCallback: TCardIDCallback): TCardIDCallbackArg;
begin
  Result := aCallback;
end;
{$ENDIF}

procedure KX_Free(var aCard: IKX_Smartcard);
begin
  if aCard = nil then
    Exit;
  aCard.Free;
  Pointer(aCard) := nil;
end;

end.

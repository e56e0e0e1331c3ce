{ A Free Pascal host of KX_Smartcard.dll through uKX_SmartcardIntf, under Wine against the fake
  resource manager: the interface and its IUnknown part, both setters with the stack they leave,
  every callback's texts, and one card identified and taken away. Prints each failed check and
  exits 1 if there was one. }
program kx_pascal_host;

{$MODE DELPHI}
{$APPTYPE CONSOLE}

uses
  Windows, SysUtils, uKX_SmartcardIntf, uFakeWorld;

const
  Reader = 'Reader 0';
  Deadline = 20000; { ms for what the library does within a few timer ticks }

type
  TRecorder = class
    Senders, Lines, CardIDs: array of WideString;
    procedure LogLine(aSender, aMsg: WideString);
    procedure CardID(aCardID: WideString);
    function Has(const aLine: WideString): Integer;
  end;

var
  Failures: Integer = 0;

procedure Expect(aCondition: Boolean; const aWhat: string);
begin
  if aCondition then
    Exit;
  WriteLn('FAILED: ', aWhat);
  Inc(Failures);
end;

procedure TRecorder.LogLine(aSender, aMsg: WideString);
begin
  WriteLn('log: ', UTF8Encode(aSender), ': ', UTF8Encode(aMsg));
  Senders := Senders + [aSender];
  Lines := Lines + [aMsg];
end;

procedure TRecorder.CardID(aCardID: WideString);
begin
  WriteLn('card id: "', UTF8Encode(aCardID), '"');
  CardIDs := CardIDs + [aCardID];
end;

{ The index of the line, or -1. }
function TRecorder.Has(const aLine: WideString): Integer;
begin
  for Result := 0 to High(Lines) do
    if Lines[Result] = aLine then
      Exit;
  Result := -1;
end;

{ Runs the thread's messages until aCount card identifiers came or the deadline passed. }
function PumpUntil(aRecorder: TRecorder; aCount: Integer): Boolean;
var
  Msg: TMsg;
  Start: QWord;
begin
  Start := GetTickCount64;
  while (Length(aRecorder.CardIDs) < aCount) and (GetTickCount64 - Start < Deadline) do
  begin
    MsgWaitForMultipleObjects(0, nil^, False, 100, QS_ALLINPUT);
    while PeekMessageW(@Msg, 0, 0, 0, PM_REMOVE) do
    begin
      TranslateMessage(@Msg);
      DispatchMessageW(@Msg);
    end;
  end;
  Result := Length(aRecorder.CardIDs) >= aCount;
end;

{ The setters remove their 8-byte argument from the stack (32-bit: what KX_LogCallback packs). }
function SettersKeepStack(const aCard: IKX_Smartcard; aRecorder: TRecorder): Boolean;
{$IFDEF CPU386}
var
  Before, After: PtrUInt;
begin
  asm
    mov Before, esp
  end;
  aCard.SetLogCallback(KX_LogCallback(aRecorder.LogLine));
  aCard.SetCardIDCallback(KX_CardIDCallback(aRecorder.CardID));
  asm
    mov After, esp
  end;
  Result := Before = After;
end;
{$ELSE}
begin
  aCard.SetLogCallback(KX_LogCallback(aRecorder.LogLine));
  aCard.SetCardIDCallback(KX_CardIDCallback(aRecorder.CardID));
  Result := True;
end;
{$ENDIF}

procedure Run;
var
  Card, Old, Other: IKX_Smartcard;
  Unknown: IUnknown;
  Same: Pointer;
  Recorder: TRecorder;
  Inserted, I: Integer;
begin
  FakeLoad;
  FakeAddReader(Reader);
  FakeInsertCard(Reader, [$3B, $8F, $80, $01]);
  FakeSetCardAnswer(Reader, [$FF, $CA, $00, $00, $00], [$04, $A1, $B2, $C3, $90, $00]);

  Recorder := TRecorder.Create;
  try
    KX_SmartcardIntf(Card);
    Expect(Card <> nil, 'KX_SmartcardIntf makes an object');
    Same := nil;
    Expect((Card.QueryInterface(IKX_Smartcard, Same) = S_OK) and (Same = Pointer(Card)),
      'QueryInterface(IKX_Smartcard) answers the same pointer');
    Expect((Card.QueryInterface(IUnknown, Unknown) = S_OK) and (Unknown <> nil), 'QueryInterface(IUnknown)');
    Pointer(Unknown) := nil; { never released: reference counting has no effect anyway }
    Expect(Card.QueryInterface(IDispatch, Same) = E_NOINTERFACE, 'QueryInterface(IDispatch) fails');
    Expect((Card._AddRef = -1) and (Card._Release = -1) and (Card._Release = -1), 'AddRef and Release answer -1');

    { A variable that holds a live object gets the new one; the old one lives on. }
    KX_SmartcardIntf(Old);
    Other := Old;
    KX_SmartcardIntf(Old);
    Expect((Old <> nil) and (Old <> Other) and (Old <> Card), 'the export replaces the content of the variable');
    KX_Free(Other);
    KX_Free(Old);
    Expect(Old = nil, 'KX_Free clears the variable');

    Expect(SettersKeepStack(Card, Recorder), 'the setters leave the stack as it was');
    Card.Start;
    Expect((Length(Recorder.Lines) = 1) and (Recorder.Lines[0] = 'SCardEstablishContext succeeded.'),
      'Start logs that the context was established');

    Expect(PumpUntil(Recorder, 1), 'a card identifier comes');
    if Length(Recorder.CardIDs) >= 1 then
      Expect(Recorder.CardIDs[0] = '04 A1 B2 C3', 'the identifier is the answer without its status word');
    Expect(Recorder.Has('New reader found: ' + Reader) > 0, 'the reader is reported');
    Expect(Recorder.Has('Card State changed in ' + Reader + ' to available') > 0, 'the card state is reported');
    Inserted := Recorder.Has('Card inserted in ' + Reader);
    Expect((Inserted > 0) and (Recorder.Has('Card ID: 04 A1 B2 C3') = Inserted + 1),
      'the identifier line follows the insertion line');

    FakeRemoveCard(Reader);
    Expect(PumpUntil(Recorder, 2), 'the removal comes');
    if Length(Recorder.CardIDs) >= 2 then
      Expect(Recorder.CardIDs[1] = '', 'a removal passes an empty identifier');
    Expect(Recorder.Has('Card removed from ' + Reader) > 0, 'the removal is logged');
    for I := 0 to High(Recorder.Senders) do
      Expect(Recorder.Senders[I] = 'TSmartcard', 'every line comes from TSmartcard');

    KX_Free(Card);
  finally
    Recorder.Free;
  end;
end;

begin
  try
    Run;
  except
    on E: Exception do
    begin
      WriteLn('FAILED: ', E.ClassName, ': ', E.Message);
      Inc(Failures);
    end;
  end;
  if Failures = 0 then
    WriteLn('Pascal host: all checks passed')
  else
    WriteLn('Pascal host: ', Failures, ' checks failed');
  ExitCode := Ord(Failures > 0);
end.

{ The fake resource manager's world for Pascal test hosts. The fake is winscard.dll in Wine's
  system directory, the very module that KX_Smartcard.dll loads; its FakeCtl_ exports (plain C
  functions) script readers and cards. FakeLoad resets the world; every other call raises
  EFakeWorld when the fake refuses it. }
unit uFakeWorld;

{$MODE DELPHI}

interface

uses
  SysUtils;

type
  EFakeWorld = class(Exception);

procedure FakeLoad;
procedure FakeAddReader(const aName: AnsiString);
procedure FakeInsertCard(const aName: AnsiString; const aAtr: array of Byte);
procedure FakeRemoveCard(const aName: AnsiString);
procedure FakeSetCardAnswer(const aName: AnsiString; const aCommand, aAnswer: array of Byte);

implementation

uses
  Windows;

const
  SCARD_STATE_EMPTY = $10;
  SCARD_STATE_PRESENT = $20;

type
  TFakeReset = procedure; cdecl;
  TFakeIdentity = function: PAnsiChar; cdecl;
  TFakeAddReader = function(aName: PAnsiChar): Int32; cdecl;
  TFakeSetReaderState = function(aName: PAnsiChar; aState: UInt32; aAtr: PByte; aAtrLength: UInt32;
    aReportedAtrLength: Int64): Int32; cdecl;
  TFakeSetCardAnswer = function(aName: PAnsiChar; aCommand: PByte; aCommandLength: UInt32; aAnswer: PByte;
    aAnswerLength: UInt32; aResult: UInt32): Int32; cdecl;

var
  Fake: HMODULE;
  FakeReset: TFakeReset;
  FakeIdentity: TFakeIdentity;
  FakeAddReaderFn: TFakeAddReader;
  FakeSetReaderState: TFakeSetReaderState;
  FakeSetCardAnswerFn: TFakeSetCardAnswer;

function Bind(const aName: AnsiString): Pointer;
begin
  Result := GetProcAddress(Fake, PAnsiChar(aName));
  if Result = nil then
    raise EFakeWorld.Create('the fake lacks ' + aName);
end;

procedure Check(aResult: Int32; const aWhat: string);
begin
  if aResult <> 0 then
    raise EFakeWorld.Create('the fake refused ' + aWhat);
end;

function Bytes(const aBytes: array of Byte): PByte;
begin
  if Length(aBytes) = 0 then
    Result := nil
  else
    Result := @aBytes[0];
end;

procedure FakeLoad;
var
  Dir: array[0..MAX_PATH] of WideChar;
begin
  GetSystemDirectoryW(Dir, MAX_PATH);
  Fake := LoadLibraryW(PWideChar(WideString(Dir) + '\winscard.dll'));
  if Fake = 0 then
    raise EFakeWorld.Create('winscard.dll does not load');
  FakeIdentity := TFakeIdentity(Bind('FakeCtl_Identity'));
  if FakeIdentity() <> 'system' then
    raise EFakeWorld.Create('winscard.dll is not the fake');
  FakeReset := TFakeReset(Bind('FakeCtl_Reset'));
  FakeAddReaderFn := TFakeAddReader(Bind('FakeCtl_AddReader'));
  FakeSetReaderState := TFakeSetReaderState(Bind('FakeCtl_SetReaderState'));
  FakeSetCardAnswerFn := TFakeSetCardAnswer(Bind('FakeCtl_SetCardAnswer'));
  FakeReset();
end;

procedure FakeAddReader(const aName: AnsiString);
begin
  Check(FakeAddReaderFn(PAnsiChar(aName)), 'reader ' + aName);
end;

procedure FakeInsertCard(const aName: AnsiString; const aAtr: array of Byte);
begin
  Check(FakeSetReaderState(PAnsiChar(aName), SCARD_STATE_PRESENT, Bytes(aAtr), Length(aAtr), -1), 'a card in ' + aName);
end;

procedure FakeRemoveCard(const aName: AnsiString);
begin
  Check(FakeSetReaderState(PAnsiChar(aName), SCARD_STATE_EMPTY, nil, 0, -1), 'an empty ' + aName);
end;

procedure FakeSetCardAnswer(const aName: AnsiString; const aCommand, aAnswer: array of Byte);
begin
  Check(FakeSetCardAnswerFn(PAnsiChar(aName), Bytes(aCommand), Length(aCommand), Bytes(aAnswer), Length(aAnswer), 0),
    'an answer in ' + aName);
end;

end.

{ TCardHost: a complete KX_Smartcard host for Delphi and Free Pascal on Windows.

  It owns one smartcard object, prints every log line and card identifier, and runs the
  thread's message loop until the number of card identifiers asked for have come. Everything
  happens on the thread that creates it: that thread must run the message loop (Run here; a
  VCL or LCL application's own loop does the same). }
unit uCardHost;

{$IFDEF FPC}
  {$MODE DELPHI}
{$ENDIF}

interface

uses
  Windows, uKX_SmartcardIntf;

type
  TCardHost = class
  private
    FCard: IKX_Smartcard;
    FWanted: Integer;
    FSeen: Integer;
    FNoResourceManager: Boolean;
    FLastCardID: WideString;
    { The callbacks: the library owns the texts for the call; copies are made on assignment. }
    procedure LogLine(aSender, aMsg: WideString);
    procedure CardID(aCardID: WideString);
  public
    constructor Create(aWanted: Integer);
    destructor Destroy; override;
    { Starts the object and runs the messages until aWanted identifiers have come; False
      when the resource manager cannot be reached, as nothing would ever come. }
    function Run: Boolean;
    property LastCardID: WideString read FLastCardID;
  end;

implementation

constructor TCardHost.Create(aWanted: Integer);
begin
  inherited Create;
  FWanted := aWanted;
  KX_SmartcardIntf(FCard);
  FCard.SetLogCallback(KX_LogCallback(LogLine));
  FCard.SetCardIDCallback(KX_CardIDCallback(CardID));
end;

destructor TCardHost.Destroy;
begin
  { No callback comes after this; FCard is nil afterwards, never released. }
  KX_Free(FCard);
  inherited Destroy;
end;

procedure TCardHost.LogLine(aSender, aMsg: WideString);
begin
  WriteLn(UTF8Encode(aSender), ': ', UTF8Encode(aMsg));
  if aMsg = 'SCardEstablishContext failed.' then
    FNoResourceManager := True;
end;

procedure TCardHost.CardID(aCardID: WideString);
begin
  FLastCardID := aCardID;
  if aCardID = '' then
  begin
    WriteLn('card removed');
    Exit;
  end;
  WriteLn('card: ', UTF8Encode(aCardID));
  Inc(FSeen);
  if FSeen = FWanted then
    PostQuitMessage(0);
end;

function TCardHost.Run: Boolean;
var
  Msg: TMsg;
begin
  FCard.Start; { logs at once whether the resource manager was reached }
  Result := not FNoResourceManager;
  if not Result then
    Exit;
  while GetMessageW(Msg, 0, 0, 0) do
  begin
    TranslateMessage(Msg);
    DispatchMessageW(Msg);
  end;
end;

end.

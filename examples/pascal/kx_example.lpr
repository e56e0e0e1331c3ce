{ kx_example: prints every reader and card event of KX_Smartcard and ends after COUNT card
  identifiers (default 1).
    Free Pascal: fpc -Twin32 -Pi386 kx_example.lpr (with uKX_SmartcardIntf.pas beside it)
    Delphi:      dcc32 kx_example.lpr
    Usage:       kx_example [COUNT] }
program kx_example;

{$IFDEF FPC}
  {$MODE DELPHI}
{$ENDIF}
{$APPTYPE CONSOLE}

uses
  SysUtils, uCardHost;

var
  Count: Integer;
  Host: TCardHost;
begin
  Count := StrToIntDef(ParamStr(1), 1);
  if Count < 1 then
  begin
    WriteLn(ErrOutput, 'usage: kx_example [COUNT]');
    Halt(2);
  end;
  Host := TCardHost.Create(Count);
  try
    if not Host.Run then
      ExitCode := 1;
  finally
    Host.Free;
  end;
end.

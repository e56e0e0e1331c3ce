{ The host guide's Pascal host, TCardHost of examples/pascal, against the fake resource
  manager: it reports the card's identifier and ends after the one it waited for. }
program pascal_example_test;

{$MODE DELPHI}
{$APPTYPE CONSOLE}

uses
  SysUtils, uCardHost, uFakeWorld;

var
  Host: TCardHost;
  Ran: Boolean;
  CardID: WideString;
begin
  FakeLoad;
  FakeAddReader('Reader 0');
  FakeInsertCard('Reader 0', [$3B, $8F, $80, $01]);
  FakeSetCardAnswer('Reader 0', [$FF, $CA, $00, $00, $00], [$04, $A1, $B2, $C3, $90, $00]);
  Host := TCardHost.Create(1);
  try
    Ran := Host.Run;
    CardID := Host.LastCardID;
  finally
    Host.Free;
  end;
  if Ran and (CardID = '04 A1 B2 C3') then
    WriteLn('Pascal example: card identified')
  else
  begin
    WriteLn('FAILED: the Pascal example ran: ', Ran, ', identifier "', UTF8Encode(CardID), '"');
    ExitCode := 1;
  end;
end.

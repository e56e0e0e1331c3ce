"""Processes of their own on the fake resource manager, whose world comes from KX_FAKE_WORLD:
python -m kx_smartcard beside kxcard, the guide's examples, finding the library."""

from __future__ import annotations

import os
import re
import signal
import subprocess
import sys
import time
from pathlib import Path
from typing import Dict, List

import pytest

import kx_smartcard
from conftest import SOURCE, UID, UID_ANSWER, WAIT_S, child_environment, run_python

# A reader name that needs every escape: beyond Latin-1, beyond the BMP, a control character.
READER = "Lecteur é 💳 \x07 0"
WORLD = f"reader {READER}; card {READER}: 3B 8F 80 01; answer {READER}: FF CA 00 00 00 -> {UID_ANSWER}"
EMPTY_WORLD = f"reader {READER}"
TIME = r"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}[+-][0-9]{2}:[0-9]{2}"
MODULE = ["-m", "kx_smartcard"]


def fake(world: str = WORLD) -> Dict[str, str]:
    return child_environment(KX_FAKE_WORLD=world)


def untimed(output: str) -> List[str]:
    """Lines without their time, plain or JSON."""
    return [re.sub(f'^{TIME} |"time":"{TIME}",', "", line) for line in output.splitlines()]


# --- like kxcard ---------------------------------------------------------------------------------


@pytest.mark.parametrize("json", [False, True], ids=["plain", "json"])
def test_it_prints_what_kxcard_prints(json: bool) -> None:
    args = ["--timeout", "2"] + (["--json"] if json else [])
    ours = run_python(MODULE + args, fake())
    theirs = subprocess.run([os.environ["KXCARD"], *args], env=fake(), capture_output=True, text=True, timeout=60)
    assert (ours.returncode, ours.stderr) == (0, "")
    assert theirs.returncode == 0
    assert untimed(ours.stdout) == untimed(theirs.stdout)
    lines = ours.stdout.splitlines()
    if json:
        assert all(re.fullmatch(f'\\{{("type":"log","time":"{TIME}","sender":"TSmartcard","message":"[ -~]*"|'
                                f'"type":"card","time":"{TIME}","reader":"[ -~]*","present":(true|false),'
                                f'"card_id":"[0-9A-F ]*","atr":"[0-9A-F ]*")\\}}',
                                line) for line in lines), lines
        assert '{"type":"log","sender":"TSmartcard","message":"New reader found: Lecteur \\u00E9 \\uD83D\\uDCB3 \\u0007 0"}' \
            in untimed(ours.stdout)
        assert (f'{{"type":"card","reader":"Lecteur \\u00E9 \\uD83D\\uDCB3 \\u0007 0","present":true,"card_id":"{UID}",'
                '"atr":"3B 8F 80 01"}') in untimed(ours.stdout)
    else:
        assert all(re.match(f"{TIME} ", line) for line in lines), lines
        assert "TSmartcard: New reader found: Lecteur é 💳 \\u0007 0" in untimed(ours.stdout)
        assert f"card id: {UID} on Lecteur é 💳 \\u0007 0" in untimed(ours.stdout)


def test_card_events_name_their_reader_and_an_empty_reader_gives_none() -> None:
    world = f"reader Reader 0; reader Reader 1; card Reader 1: 3B 8F 80 01; answer Reader 1: FF CA 00 00 00 -> {UID_ANSWER}"
    ours = run_python(MODULE + ["--json", "--timeout", "2"], fake(world))
    theirs = subprocess.run([os.environ["KXCARD"], "--json", "--timeout", "2"], env=fake(world), capture_output=True,
                            text=True, timeout=60)
    for done in (ours, theirs):
        assert done.returncode == 0
        assert '{"type":"log","sender":"TSmartcard","message":"Card removed from Reader 0"}' in untimed(done.stdout)
        assert [line for line in untimed(done.stdout) if '"card_id"' in line] == [
            f'{{"type":"card","reader":"Reader 1","present":true,"card_id":"{UID}","atr":"3B 8F 80 01"}}']


def test_a_card_without_uid_is_a_card_error_as_in_kxcard() -> None:
    """A card whose UID read fails: a card error (at its insertion, and when the library gives it
    up) in both; --once says so on stderr once and waits on."""
    world = "reader Reader 0; card Reader 0: 3B 8F 80 01; fail Reader 0: FF CA 00 00 00 -> 0x80100016"
    args = ["--json", "--timeout", "8"]
    theirs = subprocess.Popen([os.environ["KXCARD"], *args], env=fake(world), stdout=subprocess.PIPE, text=True)
    once = subprocess.Popen([sys.executable, *MODULE, "--once", "--timeout", "8"], env=fake(world),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    ours = run_python(MODULE + args, fake(world))
    kxcard_out, _ = theirs.communicate(timeout=60)
    once_out, once_err = once.communicate(timeout=60)
    errors = [line for line in untimed(ours.stdout) if '"card_error"' in line]
    assert errors == [line for line in untimed(kxcard_out) if '"card_error"' in line]
    assert re.fullmatch('\\{"type":"card_error","reader":"Reader 0","atr":"3B 8F 80 01",'
                        '"reason":"(read_failed","result":"0x80100016|unknown)","retrying":false\\}', errors[-1]), errors
    assert (once.returncode, once_out) == (1, "")
    assert once_err.count("a card without UID lies on Reader 0") == 1, once_err


def test_once_prints_the_bare_identifier() -> None:
    done = run_python(MODULE + ["--once", "--timeout", "15"], fake())
    assert (done.returncode, done.stdout, done.stderr) == (0, f"{UID}\n", "")
    done = run_python(MODULE + ["--once", "--json", "--timeout", "15"], fake())
    assert done.returncode == 0
    assert re.fullmatch(f'\\{{"type":"card","time":"{TIME}","reader":"[ -~]*","present":true,"card_id":"{UID}",'
                        '"atr":"3B 8F 80 01"\\}\n', done.stdout), \
        done.stdout


def test_nothing_in_time_ends_with_1() -> None:
    done = run_python(MODULE + ["--once", "--timeout", "1"], fake(EMPTY_WORLD))
    assert (done.returncode, done.stdout) == (1, "")


def test_sigterm_and_sigint_end_it_cleanly() -> None:
    for sig, once, status in ((signal.SIGTERM, False, 0), (signal.SIGINT, False, 0), (signal.SIGINT, True, 1)):
        process = subprocess.Popen([sys.executable, *MODULE, *(["--once"] if once else [])], env=fake(EMPTY_WORLD),
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            time.sleep(1.0)  # running its loop by now
            process.send_signal(sig)
            out, err = process.communicate(timeout=WAIT_S)
        finally:
            process.kill()
        assert process.returncode == status, (sig, once, out, err)
        assert "Traceback" not in err
        if not once:
            assert "TSmartcard: SCardEstablishContext succeeded." in out


@pytest.mark.parametrize("once", [False, True], ids=["all", "once"])
def test_without_the_service_it_waits_and_says_so_once_as_kxcard(once: bool) -> None:
    """The fake's service not running: the library waits for it, and so do both, saying so once
    on stderr in the same words, until their timeout: --once with 1, the failure line with 0."""
    args = (["--once"] if once else []) + ["--timeout", "2"]
    ours = run_python(MODULE + args, fake("stopped"))
    theirs = subprocess.run([os.environ["KXCARD"], *args], env=fake("stopped"), capture_output=True, text=True,
                            timeout=60)
    assert (ours.returncode, untimed(ours.stdout)) == (theirs.returncode, untimed(theirs.stdout))
    assert ours.returncode == (1 if once else 0)
    assert untimed(ours.stdout) == ([] if once else ["TSmartcard: SCardEstablishContext failed."])
    waiting = [line for line in ours.stderr.splitlines() if "waiting for the PC/SC service" in line]
    assert waiting == [line.replace("kxcard:", "kx_smartcard:", 1) for line in theirs.stderr.splitlines()], ours.stderr
    assert len(waiting) == 1 and "pcscd" in waiting[0]


def test_no_resource_manager_installed_ends_with_3_and_says_so(tmp_path: Path) -> None:
    # A libpcsclite.so.1 that is no library, first on the loader's path, hides the system's.
    (tmp_path / "libpcsclite.so.1").write_text("not a library\n")
    done = run_python(MODULE + ["--timeout", "5"], child_environment(LD_LIBRARY_PATH=str(tmp_path)))
    assert done.returncode == 3, done.stderr
    assert untimed(done.stdout) == ["TSmartcard: SCardEstablishContext failed."]
    assert "no PC/SC resource manager was found" in done.stderr and "pcscd" in done.stderr
    assert "waiting" not in done.stderr
    # wait_for_card raises at once, not at its timeout.
    script = ("import kx_smartcard\ntry:\n    kx_smartcard.wait_for_card(timeout=30)\n"
              "except kx_smartcard.NoResourceManager as error:\n    print(error)")
    begin = time.monotonic()
    raised = run_python(["-c", script], child_environment(LD_LIBRARY_PATH=str(tmp_path)))
    assert "no PC/SC resource manager was found" in raised.stdout, raised.stderr
    assert time.monotonic() - begin < 15


@pytest.mark.parametrize("args", [["--timeout", "0"], ["--timeout", "2e9"], ["--timeout", "1e2"], ["--timeout", "x"],
                                  ["--bogus"], ["extra"]])
def test_bad_arguments_end_with_2(args: List[str]) -> None:
    done = run_python(MODULE + args, fake())
    assert done.returncode == 2 and done.stdout == ""
    assert "usage: python -m kx_smartcard" in done.stderr


def test_help_and_version() -> None:
    done = run_python(MODULE + ["--help"], fake())
    assert done.returncode == 0 and "--once" in done.stdout and "Exit status" in done.stdout
    done = run_python(MODULE + ["--version"], fake())
    assert (done.returncode, done.stdout) == (0, f"kx_smartcard {os.environ['KX_PROJECT_VERSION']}\n")
    assert kx_smartcard.__version__ == os.environ["KX_PROJECT_VERSION"]


# --- the guide's examples -------------------------------------------------------------------------


def test_the_example_prints_the_card_and_ends() -> None:
    done = run_python([str(SOURCE / "examples/python/kx_example.py")], fake())
    assert done.returncode == 0, done.stderr
    assert "TSmartcard: New reader found: Lecteur é 💳 \x07 0" in done.stdout.splitlines()
    assert done.stdout.splitlines()[-1] == f"card: {UID}"


def test_the_asyncio_example_prints_the_card_and_goes_on_beating() -> None:
    done = run_python([str(SOURCE / "examples/python/kx_example_async.py"), "1"], fake())
    assert (done.returncode, done.stdout.splitlines()) == (0, [f"card: {UID}"]), done.stderr
    done = run_python([str(SOURCE / "examples/python/kx_example_async.py"), "1", "2.5"], fake(EMPTY_WORLD))
    assert (done.returncode, done.stdout.splitlines()) == (1, ["still here", "still here"]), done.stderr


# --- finding the library ------------------------------------------------------------------------

PROBE = "import kx_smartcard\ntry:\n    kx_smartcard.Smartcard()\nexcept kx_smartcard.LibraryNotFound as e:\n    print(e)\n"


def test_a_missing_library_named_by_the_variable_says_where_it_looked() -> None:
    done = run_python(["-c", PROBE], child_environment(KX_SMARTCARD_LIBRARY="/nonexistent/libKX_Smartcard.so.1"))
    assert done.returncode == 0, done.stderr
    assert "KX_SMARTCARD_LIBRARY=/nonexistent/libKX_Smartcard.so.1" in done.stdout
    assert "normal search for libKX_Smartcard.so.1" in done.stdout


def test_a_library_that_is_not_ours_is_refused() -> None:
    done = run_python(["-c", PROBE], child_environment(KX_SMARTCARD_LIBRARY="libc.so.6"))
    assert "libc.so.6 is not the KX_Smartcard library: it lacks KX_SmartcardIntf" in done.stdout, done.stderr


def test_no_library_at_all_says_where_it_looked() -> None:
    env = child_environment(KX_SMARTCARD_LIBRARY=None)
    if run_python(["-c", "import ctypes; ctypes.CDLL('libKX_Smartcard.so.1')"], env).returncode == 0:
        pytest.skip("libKX_Smartcard.so.1 is installed on this machine")
    done = run_python(["-c", PROBE], env)
    assert "no libKX_Smartcard.so.1" in done.stdout and "KX_SMARTCARD_LIBRARY is not set" in done.stdout
    assert "libkx-smartcard1" in done.stdout
    done = run_python(MODULE + ["--once"], env)
    assert done.returncode == 1 and "KX_SMARTCARD_LIBRARY is not set" in done.stderr

"""The package as a user gets it: the wheel built from the source distribution, pip-installed
(offline) into a fresh virtual environment on a machine with the Debian library package
installed, and the three-line program printing a card's UID from the testbed.

It installs and purges libkx-smartcard1 system-wide, so it runs as root only, only where the
package is not installed already, and never beside another package test: CTest's resource lock
kx_system_package in one run, the lock file of tests/consumer/deb-test.sh across runs."""

from __future__ import annotations

import fcntl
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time
import zipfile
from pathlib import Path
from typing import Dict, Iterator, List

import pytest

from conftest import SOURCE, UID, WAIT_S

PACKAGE = "libkx-smartcard1"
LOCK = "/var/lock/kx-smartcard-packages.lock"
VERSION = os.environ.get("KX_PROJECT_VERSION", "")

THREE_LINES = """\
import kx_smartcard
uid = kx_smartcard.wait_for_card(timeout=10.0)
print(uid)
"""

THE_LOOP = """\
import kx_smartcard
with kx_smartcard.Smartcard() as card:
    for event in card.events(timeout=10.0):
        if isinstance(event, kx_smartcard.CardEvent) and event.card_id:
            print(event.card_id)
            break
"""


def run(args: List[str], env: Dict[str, str] | None = None, cwd: Path | None = None) -> str:
    done = subprocess.run(args, env=env, cwd=cwd, capture_output=True, text=True, timeout=240)
    assert done.returncode == 0, f"{args} ended with {done.returncode}:\n{done.stdout}\n{done.stderr}"
    return done.stdout


def installed() -> bool:
    done = subprocess.run(["dpkg-query", "-W", "-f=${Status}", PACKAGE], capture_output=True, text=True)
    return done.returncode == 0 and done.stdout.endswith(" installed")


def dpkg(*args: str) -> None:
    """dpkg takes no turn in a queue: another package tool at work makes it fail at once."""
    for _ in range(60):
        done = subprocess.run(["dpkg", *args], capture_output=True, text=True, timeout=240)
        if done.returncode == 0:
            return
        if "lock" not in done.stdout + done.stderr:
            break
        time.sleep(1)
    pytest.fail(f"dpkg {' '.join(args)}: {done.stdout}{done.stderr}")


@pytest.fixture
def debian_package(tmp_path: Path) -> Iterator[None]:
    if os.geteuid() != 0:
        pytest.skip("installing the Debian package needs root")
    arch = run(["dpkg", "--print-architecture"]).strip()
    deb = Path(os.environ["KX_DEBIAN_DIR"]) / f"{PACKAGE}_{VERSION}_{arch}.deb"
    with open(LOCK, "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if installed():
            pytest.skip(f"{PACKAGE} is installed on this machine already")
        try:
            dpkg("-i", str(deb))
            yield
        finally:
            dpkg("--purge", PACKAGE)
        assert not installed()


@pytest.fixture
def testbed() -> Iterator[Dict[str, str]]:
    """A testbed with a card on its first reader; the environment of its clients."""
    kxbed = os.environ["KXBED"]
    check = subprocess.run([kxbed, "check"], capture_output=True, text=True)
    if check.returncode != 0:
        pytest.skip(f"no testbed on this machine: {check.stderr.strip()}")
    state = tempfile.mkdtemp(prefix="kx-wheel.")  # short: the daemon's socket path has a limit
    env = dict(os.environ, KXBED_STATE=state)
    try:
        run([kxbed, "start", "2", "--owner", str(os.getpid())], env)
        run([kxbed, "place", "0", "--uid-answer", f"{UID} 90 00"], env)
        yield {"PCSCLITE_CSOCK_NAME": f"{state}/ipc/pcscd.comm"}
    finally:
        subprocess.run([kxbed, "stop"], env=env, timeout=60)
        shutil.rmtree(state, ignore_errors=True)


def build_kits(out: Path) -> Path:
    """The source distribution and the wheel built from it, as scripts/kit.sh makes them."""
    run([sys.executable, "-m", "build", "--no-isolation", "--outdir", str(out), str(SOURCE / "python")])
    sdist, wheel = out / f"kx_smartcard-{VERSION}.tar.gz", out / f"kx_smartcard-{VERSION}-py3-none-any.whl"
    with zipfile.ZipFile(wheel) as archive:
        names = set(archive.namelist())
        metadata = archive.read(f"kx_smartcard-{VERSION}.dist-info/METADATA").decode()
    assert {"kx_smartcard/__init__.py", "kx_smartcard/__main__.py", "kx_smartcard/py.typed"} <= names
    licence = (SOURCE / "LICENSE").read_bytes()
    with zipfile.ZipFile(wheel) as archive:
        assert archive.read(f"kx_smartcard-{VERSION}.dist-info/LICENSE") == licence
    assert "Classifier: License :: OSI Approved :: MIT License" in metadata.splitlines()
    assert not [n for n in names if n.endswith((".so", ".dll", ".pyd"))], "the wheel must be pure Python"
    assert f"Version: {VERSION}" in metadata.splitlines()
    with tarfile.open(sdist) as archive:
        assert f"kx_smartcard-{VERSION}/pyproject.toml" in archive.getnames()
        assert archive.extractfile(f"kx_smartcard-{VERSION}/LICENSE").read() == licence
    return wheel


def test_the_wheel_in_a_fresh_venv_prints_a_cards_uid(tmp_path: Path, debian_package: None,
                                                      testbed: Dict[str, str]) -> None:
    wheel = build_kits(tmp_path / "dist")
    venv = tmp_path / "venv"
    run(["/usr/bin/python3", "-m", "venv", str(venv)])
    python = str(venv / "bin/python")
    # Nothing of the checkout or the build: the library comes from the Debian package.
    env = {"PATH": f"{venv / 'bin'}:/usr/bin:/bin", "HOME": str(tmp_path), "LANG": "C.UTF-8",
           "PIP_DISABLE_PIP_VERSION_CHECK": "1", **testbed}
    run([python, "-m", "pip", "install", "--no-index", "--no-cache-dir", str(wheel)], env)
    where = run([python, "-c", "import kx_smartcard; print(kx_smartcard.__file__)"], env, cwd=tmp_path)
    assert where.startswith(str(venv)), where

    (tmp_path / "three_lines.py").write_text(THREE_LINES)
    assert run([python, "three_lines.py"], env, cwd=tmp_path) == f"{UID}\n"
    (tmp_path / "the_loop.py").write_text(THE_LOOP)
    assert run([python, "the_loop.py"], env, cwd=tmp_path) == f"{UID}\n"
    assert run([python, "-m", "kx_smartcard", "--once", "--timeout", str(WAIT_S)], env, cwd=tmp_path) == f"{UID}\n"
    shutil.rmtree(venv)

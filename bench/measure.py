#!/usr/bin/python3
"""The system measurements behind bench/run.sh: taps, idle cost, start and stop, scale, the
longest host-thread dispatch, kxcard's end while pcscd is frozen, soak and a ground-truth soak,
for kxcard and, side by side on the same testbed, pcsc_scan -n and a pyscard observer; and the
keyboard wedge's taps (kxcard --type) under Xvfb, to the last key at the focused window.
Prints one report in Markdown and keeps the raw figures and every program's output in --out.
Run through bench/run.sh, which builds what this needs; --help lists the knobs.
"""
import argparse
import json
import os
import random
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
KXBED = os.path.join(ROOT, "testbed", "kxbed")
WAIT_S = 10  # pcscd looks at a vpcd reader every 400 ms; this is far beyond any sane delay
# Each tap comes after a quiet second (kxcard's last tick is then long past) and a random while.
# Without the random part the taps, each started by the end of the one before, lock into one
# phase against pcscd's 400 ms look at the reader and measure that phase only.
QUIET_S = 1.0
PHASE_SPREAD_S = 0.4
CLK_TCK = os.sysconf("SC_CLK_TCK")


# --- statistics -------------------------------------------------------------------------------


def quantile(values, q):
    """Nearest-rank quantile of a non-empty list."""
    ordered = sorted(values)
    rank = max(1, -(-len(ordered) * q // 1))  # ceil without floats drifting
    return ordered[int(rank) - 1]


def summary(values):
    if not values:
        return None
    return {"median": statistics.median(values), "p90": quantile(values, 0.9), "max": max(values), "n": len(values)}


# --- processes --------------------------------------------------------------------------------


def cpu_seconds(pid, stat="stat"):
    """User + system CPU seconds of a process, all its threads, from /proc/PID/stat (or of one
    thread, with stat="task/TID/stat")."""
    with open(f"/proc/{pid}/{stat}") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def thread_seconds(pid):
    """CPU seconds of each live thread of a process: {TID: seconds}."""
    return {int(tid): cpu_seconds(pid, f"task/{tid}/stat") for tid in os.listdir(f"/proc/{pid}/task")}


def wakeups(pid, tid=None):
    """Voluntary context switches (each a sleep that ended: a wake-up) of a process, all its live
    threads, or of one thread."""
    tids = [tid] if tid else os.listdir(f"/proc/{pid}/task")
    return sum(field_kb(f"/proc/{pid}/task/{t}/status", "voluntary_ctxt_switches") for t in tids)


def thread_wakeups(pid):
    """Wake-ups of each live thread of a process: {TID: count}."""
    return {int(tid): wakeups(pid, tid) for tid in os.listdir(f"/proc/{pid}/task")}


def field_kb(path, key):
    """The number of a "Key: N kB" or "Key: N" line of a /proc file such as /proc/PID/status."""
    with open(path) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise KeyError(key)


def status_kb(pid, key):
    return field_kb(f"/proc/{pid}/status", key)


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


class Stream:
    """A program whose stdout lines are read as they come, each stamped on arrival and turned
    into events (time, kind, value) by parse(line) -> None | (kind, value) | (kind, value, time)."""

    def __init__(self, name, argv, env, out_dir, parse):
        self.name = name
        self.events = []
        self._parse = parse
        self._cond = threading.Condition()
        self._log = open(os.path.join(out_dir, f"{name}.out"), "w")
        self.stderr_path = os.path.join(out_dir, f"{name}.err")
        with open(self.stderr_path, "w") as err:
            self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=err, stdin=subprocess.DEVNULL, env=env)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in iter(self.proc.stdout.readline, b""):
            now = time.time()
            line = raw.decode(errors="replace").rstrip("\n")
            self._log.write(f"{now:.6f} {line}\n")
            event = self._parse(line)
            if event is None:
                continue
            with self._cond:
                self.events.append((event[2] if len(event) > 2 else now, event[0], event[1]))
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def mark(self):
        with self._cond:
            return len(self.events)

    def wait(self, start, match, timeout=WAIT_S):
        """The first event from index start on for which match(kind, value) holds: (index,
        time, kind, value), or None after timeout."""
        deadline = time.monotonic() + timeout
        with self._cond:
            index = start
            while True:
                while index < len(self.events):
                    t, kind, value = self.events[index]
                    if match(kind, value):
                        return index, t, kind, value
                    index += 1
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None:
                    return None
                self._cond.wait(left)

    def count(self, kind):
        with self._cond:
            return sum(1 for e in self.events if e[1] == kind)

    def stop(self, sig=signal.SIGTERM):
        """Ends the program with sig; returns its exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            rc = self.proc.wait(timeout=WAIT_S)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            rc = self.proc.wait()
        self._reader.join(timeout=WAIT_S)
        self._log.close()
        return rc


# --- the testbed ------------------------------------------------------------------------------


class Testbed:
    def __init__(self, state, tools):
        self.state = state
        self.env = dict(os.environ, KXBED_STATE=state, KXBED_TOOLS=tools)
        self.readers = []

    def _kxbed(self, *args):
        subprocess.run([KXBED, *args], env=self.env, check=True, stdout=subprocess.PIPE)

    def start(self, count):
        self.stop()
        self._kxbed("start", str(count), "--owner", str(os.getpid()))
        with open(os.path.join(self.state, "readers")) as f:
            self.readers = [line.split(None, 2)[2].strip() for line in f]

    def stop(self):
        self._kxbed("stop")
        self.readers = []

    def restart(self):
        self._kxbed("restart")

    def freeze(self):
        self._kxbed("freeze")

    def thaw(self):
        self._kxbed("thaw")

    def place(self, index, uid_answer):
        self._kxbed("place", str(index), "--uid-answer", uid_answer)

    def remove(self, index):
        self._kxbed("remove", str(index))

    def place_all(self, answers):
        """Places a card on every reader at once: {index: uid answer}."""
        self._parallel(lambda i: ["place", str(i), "--uid-answer", answers[i]], answers)

    def remove_all(self, indexes):
        self._parallel(lambda i: ["remove", str(i)], indexes)

    def _parallel(self, args_of, indexes):
        procs = [subprocess.Popen([KXBED, *args_of(i)], env=self.env, stdout=subprocess.DEVNULL) for i in indexes]
        if any(p.wait() != 0 for p in procs):
            raise RuntimeError("kxbed failed on a card")

    def client_env(self):
        return dict(os.environ, PCSCLITE_CSOCK_NAME=os.path.join(self.state, "ipc", "pcscd.comm"))

    def pcscd_pid(self):
        with open(os.path.join(self.state, "pcscd.pid")) as f:
            return int(f.read().split()[0])

    def card_log(self, index):
        """The lines of the card log of reader index: the card's own account of its placement."""
        with open(os.path.join(self.state, f"card-{index}.log")) as f:
            return f.read().splitlines()

    def card_times(self, index):
        """When the card on reader index was placed and when FF CA 00 00 00 reached it (None if not)."""
        placed = apdu = None
        with open(os.path.join(self.state, f"card-{index}.log")) as f:
            for line in f:
                stamp, _, event = line.rstrip("\n").partition(" ")
                if event == "placed" and placed is None:
                    placed = float(stamp)
                elif event.startswith("apdu FF CA 00 00 00 ->") and apdu is None:
                    apdu = float(stamp)
        return placed, apdu


# --- the programs -----------------------------------------------------------------------------


def parse_observer(line):
    """(present|unread|empty, reader, time); the event count stays in the observer's log."""
    m = re.fullmatch(r"(\d+\.\d+) (present|unread|empty) \d+ (.*)", line)
    return (m.group(2), m.group(3), float(m.group(1))) if m else None


def parse_kxcard(line):
    try:
        record = json.loads(line)
    except ValueError:
        return None
    if "card_id" in record:
        return ("id", record["card_id"]) if record["card_id"] else ("removed", None)
    message = record.get("message", "")
    if message == "SCardEstablishContext succeeded.":
        return ("started", None)
    # The two steps between pcscd's notice and the UID: the poll that saw the card, the tick
    # that delivered the insertion. A card first seen in use by another client is offered too.
    m = re.fullmatch(r"Card State changed in (.*) to (available|shared)", message)
    if m:
        return ("polled", m.group(1))
    m = re.fullmatch(r"Card State changed in (.*) to no card", message)
    if m:
        return ("polled-empty", m.group(1))
    m = re.fullmatch(r"Card inserted in (.*)", message)
    if m:
        return ("delivered", m.group(1))
    # A reader's first look that finds no card is logged, not reported as a card event.
    m = re.fullmatch(r"Card removed from (.*)", message)
    return ("empty", m.group(1)) if m else None


def parse_pyscard(line):
    if line == "ready":
        return ("ready", None)
    m = re.fullmatch(r"inserted (.*): (.*)", line)
    if m:
        return ("id", m.group(2))
    m = re.fullmatch(r"removed (.*)", line)
    return ("removed", m.group(1)) if m else None


class PcscScanParser:
    """pcsc_scan prints "Reader N: NAME" and then that reader's "Card state: Card inserted," or
    "Card removed,"; its spinner puts carriage returns in front of lines."""

    def __init__(self):
        self.reader = None

    def __call__(self, line):
        line = line.split("\r")[-1].strip()
        m = re.fullmatch(r"Reader \d+: (.*)", line)
        if m:
            self.reader = m.group(1)
        elif line.startswith("Card state:") and "Card inserted" in line:
            return ("id", self.reader)
        elif line.startswith("Card state:") and "Card removed" in line:
            return ("removed", self.reader)
        return None


class Program:
    """One of the compared programs: how to start it, parse it, know it is ready, and which
    event answers a tap (kxcard and pyscard give the UID, pcsc_scan the reader)."""

    def __init__(self, name, argv, parse, ready_kind, ready_per_reader, reads_uid, stages=()):
        self.name, self.argv, self.parse = name, argv, parse
        self.ready_kind, self.ready_per_reader, self.reads_uid = ready_kind, ready_per_reader, reads_uid
        self.stages = stages  # event kinds that come, in this order, between the notice and the answer

    def start(self, bed, out_dir, tag):
        stream = Stream(f"{self.name}-{tag}", self.argv, bed.client_env(), out_dir, self.parse())
        needed = len(bed.readers) if self.ready_per_reader else 1
        deadline = time.monotonic() + WAIT_S
        while stream.count(self.ready_kind) < needed:
            if time.monotonic() > deadline or stream.proc.poll() is not None:
                stream.stop(signal.SIGKILL)
                raise RuntimeError(f"{self.name} did not get ready; see {stream.stderr_path}")
            time.sleep(0.05)
        return stream

    def answers(self, uid, reader):
        expected = uid if self.reads_uid else reader
        return lambda kind, value: kind == "id" and value == expected


def programs(args):
    kxcard = os.path.join(args.build, "cli", "kxcard")
    return [
        # kxcard's startup ends with one "Card removed from" line per empty reader.
        Program("kxcard", [kxcard, "--json"], lambda: parse_kxcard, "empty", True, True, ("polled", "delivered")),
        Program("pcsc_scan", ["stdbuf", "-oL", "pcsc_scan", "-n"], PcscScanParser, "removed", True, False),
        Program("pyscard", ["/usr/bin/python3", os.path.join(HERE, "pyscard_monitor.py")],
                lambda: parse_pyscard, "ready", False, True),
    ]


def start_observer(args, bed, out_dir, name="observer"):
    observer = os.path.join(args.build, "bench", "kx_pcsc_observer")
    stream = Stream(name, [observer], bed.client_env(), out_dir, parse_observer)
    if stream.wait(0, lambda kind, value: True) is None:
        raise RuntimeError("the observer saw no reader")
    while stream.mark() < len(bed.readers):
        time.sleep(0.01)
    return stream


# --- 1. taps ----------------------------------------------------------------------------------


def uid_of(program_index, tap):
    return f"{0xA0 + program_index:02X} {tap >> 8:02X} {tap & 0xFF:02X} 5A"


def measure_taps(args, bed, out_dir):
    """Taps one program after the other on the same testbed, the observer watching throughout."""
    results = {}
    spread = random.Random(1)
    observer = start_observer(args, bed, out_dir)
    try:
        for p_index, program in enumerate(programs(args)):
            stream = program.start(bed, out_dir, "taps")
            taps = []
            for tap in range(args.taps):
                reader = tap % len(bed.readers)
                name = bed.readers[reader]
                uid = uid_of(p_index, tap)
                time.sleep(QUIET_S + spread.uniform(0, PHASE_SPREAD_S))
                obs_mark, tool_mark = observer.mark(), stream.mark()
                bed.place(reader, uid + " 90 00")
                seen = observer.wait(obs_mark, lambda k, v: k == "present" and v == name)
                got = stream.wait(tool_mark, program.answers(uid, name))
                placed, apdu = bed.card_times(reader)
                stages = {kind: stream.wait(tool_mark, lambda k, v, kind=kind: k == kind and v == name, 0)
                          for kind in program.stages}
                taps.append({
                    "placed": placed,
                    "notice": seen[1] if seen else None,
                    "reported": got[1] if got else None,
                    "ffca": apdu,
                    "stages": {kind: e[1] for kind, e in stages.items() if e},
                })
                obs_mark, tool_mark = observer.mark(), stream.mark()
                bed.remove(reader)
                observer.wait(obs_mark, lambda k, v: k == "empty" and v == name)
                stream.wait(tool_mark, lambda k, v: k == "removed")
            stream.stop()
            results[program.name] = taps
    finally:
        observer.stop()
    return results


def tap_figures(taps, stages):
    ms = lambda a, b: (b - a) * 1000
    seen = [t for t in taps if t["notice"] and t["reported"]]
    steps = ["notice", *stages, "reported"]
    moment = lambda tap, step: tap["stages"].get(step) if step in stages else tap[step]
    return {
        "notice": summary([ms(t["placed"], t["notice"]) for t in taps if t["notice"]]),
        "above_notice": summary([ms(t["notice"], t["reported"]) for t in seen]),
        "ffca": summary([ms(t["placed"], t["ffca"]) for t in taps if t["ffca"]]),
        # where the time above the notice goes, step by step
        "steps": [(a, b, summary([ms(moment(t, a), moment(t, b)) for t in seen if moment(t, a) and moment(t, b)]))
                  for a, b in zip(steps, steps[1:])] if stages else [],
        "missed": sum(1 for t in taps if not t["reported"]),
        "taps": len(taps),
    }


# --- 1b. typing (kxcard --type) ---------------------------------------------------------------


class TypedWindow:
    """A private Xvfb display and the tests' key recorder focused on it, which stamps each line
    end (the last key of a typed card ID) as it receives it."""

    def __init__(self, args, out_dir):
        self.typed = os.path.join(out_dir, "typed")
        self.times = os.path.join(out_dir, "typed.times")
        ready = os.path.join(out_dir, "typed.ready")
        for path in (self.typed, self.times, ready):
            if os.path.exists(path):
                os.remove(path)
        read_end, write_end = os.pipe()
        with open(os.path.join(out_dir, "xvfb.err"), "w") as err:
            self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp", "-noreset"],
                                         pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=err)
        os.close(write_end)
        with os.fdopen(read_end) as f:
            self.display = ":" + f.readline().strip()
        self.env = dict(os.environ, DISPLAY=self.display)
        recorder = os.path.join(args.build, "tests", "type", "kx_key_recorder")
        self.recorder = subprocess.Popen([recorder, self.typed, ready, "--times", self.times], env=self.env)
        deadline = time.monotonic() + WAIT_S
        while not os.path.exists(ready):
            if time.monotonic() > deadline or self.recorder.poll() is not None:
                self.stop()
                raise RuntimeError("the key recorder did not get ready")
            time.sleep(0.01)

    def lines(self):
        if not os.path.exists(self.times):
            return 0
        with open(self.times) as f:
            return sum(1 for _ in f)

    def wait_line(self, count):
        """(the moment line count ended, its text) once it came, or None after WAIT_S."""
        deadline = time.monotonic() + WAIT_S
        while self.lines() < count:
            if time.monotonic() > deadline:
                return None
            time.sleep(0.002)
        with open(self.times) as f:
            moment = float(f.read().splitlines()[count - 1])
        with open(self.typed) as f:
            return moment, f.read().split("\n")[count - 1]

    def stop(self):
        for proc in (self.recorder, self.xvfb):
            if proc.poll() is None:
                proc.terminate()
            proc.wait()


def measure_typing(args, bed, out_dir):
    """kxcard --type taps, one card at a time: pcscd's notice (the observer) to the line end that
    the focused window received, and to the UID printed, for reference."""
    window = TypedWindow(args, out_dir)
    observer = start_observer(args, bed, out_dir)
    kxcard = [os.path.join(args.build, "cli", "kxcard"), "--json", "--type=hex-spaced"]
    if os.geteuid() == 0:
        kxcard.append("--type-as-root")
    stream = Stream("kxcard-type", kxcard, dict(bed.client_env(), DISPLAY=window.display), out_dir, parse_kxcard)
    spread = random.Random(2)
    taps = []
    try:
        deadline = time.monotonic() + WAIT_S
        while stream.count("empty") < len(bed.readers):
            if time.monotonic() > deadline or stream.proc.poll() is not None:
                raise RuntimeError(f"kxcard --type did not get ready; see {stream.stderr_path}")
            time.sleep(0.05)
        for tap in range(args.taps):
            reader = tap % len(bed.readers)
            name = bed.readers[reader]
            uid = uid_of(3, tap)
            time.sleep(QUIET_S + spread.uniform(0, PHASE_SPREAD_S))
            obs_mark, tool_mark = observer.mark(), stream.mark()
            bed.place(reader, uid + " 90 00")
            seen = observer.wait(obs_mark, lambda k, v: k == "present" and v == name)
            typed = window.wait_line(tap + 1)
            got = stream.wait(tool_mark, lambda k, v: k == "id" and v == uid)
            taps.append({"notice": seen[1] if seen else None, "printed": got[1] if got else None,
                         "typed": typed[0] if typed and typed[1] == uid else None,
                         "text": typed[1] if typed else None})
            obs_mark, tool_mark = observer.mark(), stream.mark()
            bed.remove(reader)
            observer.wait(obs_mark, lambda k, v: k == "empty" and v == name)
            stream.wait(tool_mark, lambda k, v: k == "removed")
    finally:
        stream.stop()
        observer.stop()
        window.stop()
    return taps


def typing_figures(taps):
    ms = lambda a, b: (b - a) * 1000
    return {
        "typed": summary([ms(t["notice"], t["typed"]) for t in taps if t["notice"] and t["typed"]]),
        "printed": summary([ms(t["notice"], t["printed"]) for t in taps if t["notice"] and t["printed"]]),
        "missed": sum(1 for t in taps if not t["typed"]),
        "taps": len(taps),
    }


# --- 2. idle cost -----------------------------------------------------------------------------


def measure_idle(args, bed, out_dir, readers):
    """pcscd alone, then each program alone with it, for args.idle seconds each."""
    pcscd = bed.pcscd_pid()
    time.sleep(1)
    before, woken = cpu_seconds(pcscd), wakeups(pcscd)
    time.sleep(args.idle)
    rows = {"pcscd alone": {"pcscd": cpu_seconds(pcscd) - before, "pcscd_wakeups": wakeups(pcscd) - woken}}
    for program in programs(args):
        stream = program.start(bed, out_dir, f"idle{readers}")
        time.sleep(1)  # start-up work is not idle work
        pid = stream.proc.pid
        own, daemon, threads = cpu_seconds(pid), cpu_seconds(pcscd), thread_seconds(pid)
        woken, daemon_woken = thread_wakeups(pid), wakeups(pcscd)
        time.sleep(args.idle)
        rows[program.name] = {
            "own": cpu_seconds(pid) - own,
            "pcscd": cpu_seconds(pcscd) - daemon,
            "hwm_kb": status_kb(pid, "VmHWM"),
            # the process's own pages; file pages of shared libraries count in VmHWM but not here
            "dirty_kb": field_kb(f"/proc/{pid}/smaps_rollup", "Private_Dirty"),
            # the main thread first; for kxcard the host thread, then the monitor thread
            "threads": [t - threads.get(tid, 0) for tid, t in sorted(thread_seconds(pid).items())],
            "wakeups": [w - woken.get(tid, 0) for tid, w in sorted(thread_wakeups(pid).items())],
            "pcscd_wakeups": wakeups(pcscd) - daemon_woken,
        }
        stream.stop()
    return rows


# --- 3. start and stop ------------------------------------------------------------------------


def measure_lifecycle(args, bed, out_dir):
    tool = os.path.join(args.build, "bench", "kx_bench_lifecycle")
    done = subprocess.run([tool, str(args.lifecycle)], env=bed.client_env(), stdout=subprocess.PIPE, text=True)
    with open(os.path.join(out_dir, "lifecycle.out"), "w") as f:
        f.write(done.stdout)
    runs = [dict(zip(line.split()[2::2], line.split()[3::2])) for line in done.stdout.splitlines()]
    number = lambda key: [float(r[key]) for r in runs if r.get(key) not in (None, "none")]
    return {
        "start_call": summary(number("start_call")),
        "first_reader": summary(number("first_reader")),
        "free": summary(number("free")),
        "runs": len(runs),
        "without_reader": sum(1 for r in runs if r.get("first_reader") == "none"),
    }


# --- 4. scale ---------------------------------------------------------------------------------


def measure_scale(args, out_dir):
    tool = os.path.join(args.build, "bench", "kx_bench_scale")
    env = dict(os.environ, LD_LIBRARY_PATH=os.path.join(args.build, "fake-lib"))
    runs = [
        ["--benchmark_filter=BM_CardCheck/|BM_FakeAlone", "--benchmark_repetitions=5",
         "--benchmark_report_aggregates_only=true"],
        ["--benchmark_filter=BM_LiveHostThread"],
    ]
    figures = {}
    for extra in runs:
        done = subprocess.run([tool, "--benchmark_format=json", *extra], env=env, check=True,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        with open(os.path.join(out_dir, "scale.json"), "a") as f:
            f.write(done.stdout)
        for b in json.loads(done.stdout)["benchmarks"]:
            if b.get("aggregate_name", "median") != "median":
                continue
            family, readers = b["run_name"].split("/")[:2]
            figures.setdefault(int(readers), {})[family] = b["real_time"]  # microseconds
    return figures


# --- 4b. the longest host-thread dispatch ---------------------------------------------------


def measure_dispatch(args, bed, out_dir):
    """The longest stretch the host thread spent in one dispatch of the library while the
    resource manager was held at each point (kx_bench_dispatch: the fake frozen at the call, a
    card slow to answer; the testbed's pcscd stopped), and how long after the hold its event
    came."""
    tool = os.path.join(args.build, "bench", "kx_bench_dispatch")
    env = dict(os.environ, LD_LIBRARY_PATH=os.path.join(args.build, "fake-lib"))
    done = subprocess.run([tool, "fake"], env=env, check=True, stdout=subprocess.PIPE,
                          stderr=open(os.path.join(out_dir, "dispatch-fake.err"), "w"), text=True)
    figures = {"fake": json.loads(done.stdout)}
    bed.start(2)
    done = subprocess.run([tool, "testbed", KXBED], env={**bed.env, **bed.client_env()},
                          check=True, stdout=subprocess.PIPE,
                          stderr=open(os.path.join(out_dir, "dispatch-testbed.err"), "w"), text=True)
    figures["testbed"] = json.loads(done.stdout)
    with open(os.path.join(out_dir, "dispatch.json"), "w") as f:
        json.dump(figures, f, indent=1)
    return figures


# --- 4c. kxcard's end while pcscd is frozen ------------------------------------------------


STOP_RUNS = 3
STOP_FROZEN_S = 0.3  # long enough for every call under way to be held


def freeze_points(bed, stream):
    """Each point: an action on the testbed after which pcscd is stopped at once, so the
    library's calls that the action set off are held."""
    def card_noticed():
        with open(os.path.join(bed.state, "card-0.log")) as f:
            return " atr " in f.read()

    def grow():  # a restart that brings two more readers
        bed.start(4)

    def card_read():
        bed.place(0, "04 A1 6A 81 90 00")
        deadline = time.monotonic() + WAIT_S
        while not card_noticed() and time.monotonic() < deadline:
            time.sleep(0.002)

    def disconnect():
        mark = stream().mark()
        bed.place(0, "04 A1 6A 81 90 00")
        stream().wait(mark, lambda k, v: k == "id")
        bed.remove(0)
        stream().wait(mark, lambda k, v: k == "removed")

    def grow_later():
        grow()
        time.sleep(0.01)

    return [("a reader attaching", grow), ("its details read", grow_later), ("a card read", card_read),
            ("a disconnect (card removed)", disconnect),
            ("the context re-made after a restart", bed.restart)]


def measure_stop(args, bed, out_dir):
    """kxcard's end after SIGTERM while pcscd is frozen (SIGSTOP) right after each action."""
    kxcard = os.path.join(args.build, "cli", "kxcard")
    program = Program("kxcard", [kxcard, "--json"], lambda: parse_kxcard, "empty", True, True)
    current = {}
    figures = []
    for point, action in freeze_points(bed, lambda: current["stream"]):
        ends, exits = [], []
        for run in range(STOP_RUNS):
            bed.start(2)
            current["stream"] = stream = program.start(bed, out_dir, f"stop{len(figures)}-{run}")
            action()
            bed.freeze()
            time.sleep(STOP_FROZEN_S)
            begin = time.monotonic()
            stream.proc.send_signal(signal.SIGTERM)
            try:
                exits.append(stream.proc.wait(timeout=WAIT_S))
                ends.append((time.monotonic() - begin) * 1000)
            finally:
                bed.thaw()
                stream.stop(signal.SIGKILL)
        figures.append({"point": point, "ends_ms": ends, "exits": exits})
    return figures


# --- 5. soak ----------------------------------------------------------------------------------


RSS_SLACK_KB = 64  # allocator noise: a few pages
# --- 5. cards at once right after the start ---------------------------------------------------

BURST_ROUNDS = 3
BURST_HOLD_S = 1.0
BURST_DELIVERY_S = 20.0


def measure_burst(args, bed, out_dir):
    """kxcard started, and as soon as it has started, a card on every reader at once, held for
    BURST_HOLD_S and taken away while the start-up events are still being delivered; every
    card's UID must come, once."""
    kxcard = os.path.join(args.build, "cli", "kxcard")
    rounds = []
    for round_no in range(BURST_ROUNDS):
        stream = Stream(f"kxcard-burst{round_no}", [kxcard, "--json"], bed.client_env(), out_dir, parse_kxcard)
        started = stream.wait(0, lambda k, v: k == "started")
        if started is None:
            stream.stop(signal.SIGKILL)
            raise RuntimeError(f"kxcard did not start; see {stream.stderr_path}")
        uids = {i: f"{0xB0 + round_no:02X} {i:02X} 00 5A" for i in range(len(bed.readers))}
        bed.place_all({i: uid + " 90 00" for i, uid in uids.items()})
        placed = time.time()
        time.sleep(BURST_HOLD_S)
        bed.remove_all(uids)
        # The start-up events and the cards' are delivered a tick each: give them all the time they need.
        expected, deadline = set(uids.values()), time.monotonic() + BURST_DELIVERY_S
        while expected and time.monotonic() < deadline:
            got = stream.wait(0, lambda k, v: k == "id" and v in expected, deadline - time.monotonic())
            if got:
                expected.discard(got[3])
        identified = len(uids) - len(expected)
        reported = [v for _, k, v in stream.events if k == "id"]
        stream.stop(signal.SIGINT)
        rounds.append({"placed_after_start": (placed - started[1]) * 1000, "identified": identified,
                       "missed": len(uids) - identified, "duplicates": len(reported) - len(set(reported))})
    return {"readers": len(bed.readers), "rounds": rounds}


SANITIZER_REPORT = re.compile(r"ERROR: (Address|Leak)Sanitizer|runtime error:|SUMMARY: ")


def soak(args, bed, out_dir, kxcard, tag):
    """args.soak taps through kxcard, a card on every reader at once per round; checks every
    UID once, descriptors and resident memory round by round, and a clean exit."""
    # Ready once each empty reader's first look is logged: that look is no removal event.
    program = Program("kxcard", [kxcard, "--json"], lambda: parse_kxcard, "empty", True, True)
    stream = program.start(bed, out_dir, tag)
    pid = stream.proc.pid
    readers = len(bed.readers)
    rss, fds, missed, extra, done = [], [], 0, 0, 0
    round_no = 0
    while done < args.soak:
        count = min(readers, args.soak - done)
        answers = {i: f"{round_no >> 8:02X} {round_no & 0xFF:02X} {i:02X} 5A 90 00" for i in range(count)}
        mark = stream.mark()
        bed.place_all(answers)
        for i in range(count):
            uid = answers[i][:-6]
            if stream.wait(mark, lambda k, v, uid=uid: k == "id" and v == uid) is None:
                missed += 1
        mark = stream.mark()
        bed.remove_all(range(count))
        for _ in range(count):
            got = stream.wait(mark, lambda k, v: k == "removed")
            if got:
                mark = got[0] + 1
        done += count
        round_no += 1
        rss.append(status_kb(pid, "VmRSS"))
        fds.append(open_fds(pid))
    reported = [v for _, k, v in stream.events if k == "id"]
    extra = len(reported) - len(set(reported))
    rc = stream.stop(signal.SIGINT)
    with open(stream.stderr_path) as f:
        reports = [line for line in f if SANITIZER_REPORT.search(line)]
    return {
        "taps": done, "readers": readers, "missed": missed, "duplicates": extra, "exit": rc,
        "sanitizer_lines": len(reports), "stderr": stream.stderr_path,
        "rss_kb": {"first": rss[0], "last": rss[-1], "max": max(rss)},
        "fds": {"first": fds[0], "last": fds[-1], "max": max(fds)},
    }


# --- 6. the ground-truth soak -----------------------------------------------------------------


TRUTH_READERS = 16
TRUTH_FEWER = 14           # the readers left while two are detached
TRUTH_SPAN_S = (0.01, 2.0)  # placements and the gaps between them, log-uniform
TRUTH_EPOCH_S = (20.0, 60.0)  # between pcscd restarts and reader changes
TRUTH_HELD_S = 1.5         # a placement held this long must be reported ...
TRUTH_REPORT_S = 2.0       # ... once, this soon after it was placed
TRUTH_LAG_S = 0.5          # the longest a look at a reader may trail the plain client's
TRUTH_PASS_S = 1.0         # aligning the two views: what passing over a change or a look costs
TRUTH_LATE_S = 1.0         # the plain client's look may come this late (a reader's card in use)


def truth_epoch(bed, seconds, rng_seed, uids):
    """Every reader's own round of placements and gaps until seconds have passed, each card
    ending removed; the placements as the cards logged them."""
    placements, lock = [], threading.Lock()
    end = time.monotonic() + seconds

    def span(rng):
        low, high = TRUTH_SPAN_S
        return low * (high / low) ** rng.random()

    def reader(index):
        rng = random.Random(rng_seed * 100 + index)
        while True:
            time.sleep(span(rng))
            if time.monotonic() >= end:
                return
            with lock:
                uid = f"C{len(uids) >> 16:01X} {len(uids) >> 8 & 0xFF:02X} {len(uids) & 0xFF:02X} 5A"
                uids.append(uid)
            bed.place(index, uid + " 90 00")
            placed = bed.card_times(index)[0]
            time.sleep(span(rng))
            removing = time.time()  # the card ends just after: its hold is at least this long
            bed.remove(index)
            with lock:
                placements.append({"reader": bed.readers[index], "uid": uid, "placed": placed,
                                   "held": removing - placed, "removed": time.time(),
                                   "card_log": bed.card_log(index)})

    threads = [threading.Thread(target=reader, args=(i,)) for i in range(len(bed.readers))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return placements


def look_lags(observer_events, kxcard_events):
    """For each change the plain client saw at a reader (not its first look): (lag, lasted), how
    much later kxcard's look found the same state (negative: kxcard saw it first; None: kxcard's
    looks passed over it) and how long the plain client then saw that state.

    Each reader's changes and kxcard's looks at it are two views of one sequence of states, so
    they are aligned in order (align). A card on its reader for one of pcscd's looks may be seen by
    one client and not the other (the plain client's wake-up at times shows pcscd's state of its
    previous look); neither view is then matched across it, which nearest-in-time matching did,
    and which made seconds of lag out of it."""
    looks = {}
    for t, kind, reader in kxcard_events:
        if kind in ("polled", "polled-empty"):
            looks.setdefault(reader, []).append((t, kind == "polled"))
    # A card pcscd has not powered is no change for a client that reads cards (kxcard waits for
    # its ATR), and a new count with the same word is none either.
    changes = {}
    for t, kind, reader in observer_events:
        states = changes.setdefault(reader, [])
        if kind != "unread" and (not states or states[-1][1] != (kind == "present")):
            states.append((t, kind == "present"))
    lags = []
    for reader, states in changes.items():
        seen = states[1:]
        lasted = [(seen[k + 1][0] if k + 1 < len(seen) else float("inf")) - t for k, (t, _) in enumerate(seen)]
        for k, lag in enumerate(align(seen, looks.get(reader, []))):
            lags.append((lag, lasted[k]))
    return lags


def align(changes, looks):
    """The lag of each of changes (time, state) behind its look in looks (time, state), None where
    it has none: the ordered alignment of both, as an edit distance. Passing over a change or a
    look costs TRUTH_PASS_S, matching a change to a look of the same state their distance in
    time: a look is matched unless that is more than two passes, and a view that missed one short
    stay at a reader costs two passes there, not a shift of every match after it."""
    n, m = len(changes), len(looks)
    cost = [[0.0] * (m + 1) for _ in range(n + 1)]
    for i in range(n, -1, -1):
        for j in range(m, -1, -1):
            if i == n or j == m:
                cost[i][j] = TRUTH_PASS_S * ((n - i) + (m - j))
                continue
            cost[i][j] = min(cost[i + 1][j], cost[i][j + 1]) + TRUTH_PASS_S
            if looks[j][1] == changes[i][1]:
                cost[i][j] = min(cost[i][j], cost[i + 1][j + 1] + abs(looks[j][0] - changes[i][0]))
    lags, i, j = [], 0, 0
    while i < n:
        if j < m and looks[j][1] == changes[i][1] and \
                cost[i][j] == cost[i + 1][j + 1] + abs(looks[j][0] - changes[i][0]):
            lags.append(looks[j][0] - changes[i][0])
            i, j = i + 1, j + 1
        elif j < m and cost[i][j] == cost[i][j + 1] + TRUTH_PASS_S:
            j += 1
        else:
            lags.append(None)
            i += 1
    return lags


def measure_truth(args, bed, out_dir):
    """args.truth minutes of placements on 16 readers against kxcard, the cards' own logs the
    ground truth, pcscd restarted and two readers detached and attached between epochs; the
    plain client's view of each reader beside kxcard's."""
    bed.start(TRUTH_READERS)
    kxcard = os.path.join(args.build, "cli", "kxcard")
    program = Program("kxcard", [kxcard, "--json"], lambda: parse_kxcard, "empty", True, True)
    stream = program.start(bed, out_dir, "truth")
    rng = random.Random(7)
    end = time.monotonic() + args.truth * 60
    placements, uids, lags, counted, epochs = [], [], [], {}, 0
    changes = ["restart", "detach", "attach"]
    while time.monotonic() < end:
        mark = stream.mark()
        observer = start_observer(args, bed, out_dir, f"observer-truth{epochs}")
        seconds = min(rng.uniform(*TRUTH_EPOCH_S), max(1.0, end - time.monotonic()))
        placements += truth_epoch(bed, seconds, epochs, uids)
        time.sleep(WAIT_S / 2)  # the last removals reach both
        lags += look_lags(observer.events, stream.events[mark:])
        observer.stop()
        with open(os.path.join(out_dir, f"observer-truth{epochs}.out")) as f:
            for line in f:
                m = re.fullmatch(r"\S+ (\d+\.\d+) (present|unread|empty) (\d+) (.*)", line.rstrip("\n"))
                if m:
                    counted.setdefault(m.group(4), []).append((float(m.group(1)), m.group(2), int(m.group(3))))
        change = changes[epochs % len(changes)]
        if change == "restart":
            bed.restart()
        else:
            bed.start(TRUTH_FEWER if change == "detach" else TRUTH_READERS)
        epochs += 1
    time.sleep(1.0)
    reports = {}
    for t, kind, value in stream.events:
        if kind == "id" and value:
            reports.setdefault(value, []).append(t)
    rc = stream.stop(signal.SIGINT)
    with open(os.path.join(out_dir, "truth-placements.json"), "w") as f:  # the ground truth, for a look after
        json.dump([dict(p, reported=reports.get(p["uid"], [])) for p in placements], f, indent=1)
    twice = [p for p in placements if len(reports.get(p["uid"], [])) > 1]
    held = [p for p in placements if p["held"] >= TRUTH_HELD_S]
    late = [reports[p["uid"]][0] - p["placed"] for p in held if p["uid"] in reports]
    matched = [lag for lag, _ in lags if lag is not None]
    # Passed over: a state the plain client saw for less than the bound is no lag of kxcard's
    # (it could not have matched it in time); one it saw longer is a look kxcard missed.
    passed = [lasted for lag, lasted in lags if lag is None]
    return {
        "minutes": args.truth, "epochs": epochs, "placements": len(placements), "held": len(held),
        "held_missed": sum(1 for p in held if p["uid"] not in reports),
        "held_untold": sum(1 for p in held if p["uid"] not in reports and not told(p, counted.get(p["reader"], []))),
        "held_late": sum(1 for d in late if d > TRUTH_REPORT_S),
        "report_after_placing_s": summary(late),
        "twice": sum(1 for times in reports.values() if len(times) > 1),
        "twice_retold": sum(1 for p in twice if retold(p, counted.get(p["reader"], []))),
        "short_reported": sum(1 for p in placements if p["held"] < TRUTH_HELD_S and p["uid"] in reports),
        "looks": len(lags), "looks_missed": sum(1 for lasted in passed if lasted > TRUTH_LAG_S),
        "looks_brief": sum(1 for lasted in passed if lasted <= TRUTH_LAG_S),
        "looks_ahead": sum(1 for lag in matched if lag < 0), "lag_s": summary(matched), "exit": rc,
    }


def told(placement, lines):
    """Whether pcscd told the card placed at all, as the plain client saw it (lines: its (time,
    word, event count) at the reader): a card shown, with a count other than the reader's before
    the placement, while it lay there or up to TRUTH_LATE_S after (the plain client's own looks
    come late at times). A card put on its reader within one of pcscd's looks after another was
    taken away may go untold: vpcd keeps the reader present, pcscd counts nothing and never
    powers the new card."""
    removing = placement["placed"] + placement["held"] + TRUTH_LATE_S
    before = None
    for t, word, count in lines:
        if t < placement["placed"]:
            before = count
        elif t < removing and word == "present" and count != before:
            return True
    return False


def retold(placement, lines):
    """Whether pcscd told the card gone and back while it lay there, as the plain client saw it
    (lines: its (time, word, event count) at the reader): once it showed the card, a later look
    before the removal began that shows no card, or the card with a count two higher (a removal
    and an insertion counted between two of its looks)."""
    removing = placement["placed"] + placement["held"]
    shown = None
    for t, word, count in lines:
        if not placement["placed"] <= t < removing:
            continue
        if shown is not None and (word == "empty" or (word == "present" and count >= shown + 2)):
            return True
        if word == "present":
            shown = count
    return False


# --- the report -------------------------------------------------------------------------------


def fmt(value, unit="ms", digits=1):
    return "–" if value is None else f"{value:.{digits}f} {unit}"


STEP_NAMES = {"notice": "notice", "polled": "poll that saw the card", "delivered": "tick that delivered it",
              "reported": "UID printed"}


def dist_row(label, program, figures, target=""):
    s = figures
    if s is None:
        return f"| {label} | {program} | – | – | – | 0 | {target} |"
    return (f"| {label} | {program} | {fmt(s['median'])} | {fmt(s['p90'])} | {fmt(s['max'])} | {s['n']} "
            f"| {target} |")


def share(seconds, window, sign=""):
    """CPU seconds in a window as a share of one core."""
    return "–" if seconds is None else f"{100 * seconds / window:{sign}.3f} %"


def verdict(ok):
    return "met" if ok else "**missed**"


def report(results, args, machine, checkout, failed=None):
    out = []
    say = out.append
    say(f"Machine: {machine}  ")
    say(f"Checkout: {checkout}  ")
    say(f"Run: {', '.join(args.only)}; taps {args.taps} per program, idle {args.idle:g} s per program, "
        f"lifecycle {args.lifecycle} runs, soak {args.soak} taps per build on {args.soak_readers} readers\n")
    checks = []

    if "taps" in results:
        stages = {p.name: p.stages for p in programs(args)}
        taps = {name: tap_figures(t, stages[name]) for name, t in results["taps"].items()}
        say("### Taps (2 readers, one card at a time)\n")
        say("| measurement | program | median | p90 | max | n | note |")
        say("|---|---|---|---|---|---|---|")
        for name, f in taps.items():
            say(dist_row("pcscd's notice after placing (observer)", name, f["notice"]))
        for name, f in taps.items():
            what = "UID printed" if name != "pcsc_scan" else "insertion printed (reads no UID)"
            note = f"{what}; missed {f['missed']} of {f['taps']}"
            say(dist_row("above pcscd's notice", name, f["above_notice"], note))
        for name, f in taps.items():
            for a, b, figures in f["steps"]:
                say(dist_row(f"of that: {STEP_NAMES[a]} to {STEP_NAMES[b]}", name, figures))
        for name, f in taps.items():
            if f["ffca"]:
                say(dist_row("placed to FF CA at the card", name, f["ffca"]))
        k = taps["kxcard"]
        a = k["above_notice"]
        checks.append(("tap after a quiet second, UID above pcscd's notice: median ≤ 15 ms, max ≤ 110 ms, none missed",
                       f"median {fmt(a['median'])}, max {fmt(a['max'])}, missed {k['missed']}",
                       a is not None and a["median"] <= 15 and a["max"] <= 110 and k["missed"] == 0))
        say("")

    if "typing" in results:
        f = typing_figures(results["typing"])
        say("### Typing (kxcard --type=hex-spaced through XTest into a window of Xvfb, 2 readers)\n")
        say("| measurement | program | median | p90 | max | n | note |")
        say("|---|---|---|---|---|---|---|")
        say(dist_row("pcscd's notice to the last key at the focused window", "kxcard --type", f["typed"],
                     f"missed or not exact {f['missed']} of {f['taps']}"))
        say(dist_row("pcscd's notice to the UID printed", "kxcard --type", f["printed"]))
        t = f["typed"]
        checks.append(("tap after a quiet second, last typed key above pcscd's notice: median ≤ 20 ms, every ID exact",
                       f"median {fmt(t['median'] if t else None)}, missed {f['missed']}",
                       t is not None and t["median"] <= 20 and f["missed"] == 0))
        say("")

    if "idle" in results:
        say(f"### Idle, no card, {args.idle:g} s\n")
        say("| readers | program | its CPU | % of a core | pcscd's CPU | pcscd above alone | its wake-ups/s by thread "
            "| pcscd's wake-ups/s | peak RSS (VmHWM) | private dirty at the end |")
        say("|---|---|---|---|---|---|---|---|---|---|")
        rate = lambda count: f"{count / args.idle:.1f}"
        for readers, rows in results["idle"].items():
            alone = rows["pcscd alone"]["pcscd"]
            for name, r in rows.items():
                own = r.get("own")
                hwm = f"{r['hwm_kb']} kB" if "hwm_kb" in r else "–"
                private = f"{r['dirty_kb']} kB" if "dirty_kb" in r else "–"
                woken = " + ".join(rate(w) for w in r["wakeups"]) if "wakeups" in r else "–"
                added = None if own is None else r["pcscd"] - alone
                say(f"| {readers} | {name} | {fmt(own, 's', 2)} | {share(own, args.idle)} | {fmt(r['pcscd'], 's', 2)} "
                    f"| {share(added, args.idle, '+')} | {woken} | {rate(r['pcscd_wakeups'])} | {hwm} | {private} |")
        say("")
        for readers, rows in results["idle"].items():
            split = ", ".join(f"{t:.2f} s" for t in rows["kxcard"]["threads"])
            say(f"kxcard's CPU by thread with {readers} readers (host thread first, then the monitor): {split}  ")
        for readers, rows in results["idle"].items():
            us, peer = rows["kxcard"], rows["pcsc_scan"]
            slack = 0.0005 * args.idle  # 0.05 % of a core over the window
            checks.append((f"idle CPU, {readers} readers: kxcard ≤ pcsc_scan + 0.05 % of a core",
                           f"{us['own']:.2f} s vs {peer['own']:.2f} s", us["own"] <= peer["own"] + slack))
            checks.append((f"idle, {readers} readers: pcscd with kxcard ≤ with pcsc_scan + 0.05 % of a core",
                           f"{us['pcscd']:.2f} s vs {peer['pcscd']:.2f} s", us["pcscd"] <= peer["pcscd"] + slack))
            checks.append((f"private dirty memory, {readers} readers: kxcard ≤ 2 × pcsc_scan",
                           f"{us['dirty_kb']} kB vs {peer['dirty_kb']} kB", us["dirty_kb"] <= 2 * peer["dirty_kb"]))
        say("")

    if "burst" in results:
        b = results["burst"]
        say(f"### Cards at once right after the start ({b['readers']} readers, held {BURST_HOLD_S:g} s)\n")
        say("| round | placed after Start | identified | missed | duplicates |")
        say("|---|---|---|---|---|")
        for i, r in enumerate(b["rounds"]):
            say(f"| {i + 1} | {fmt(r['placed_after_start'])} | {r['identified']} | {r['missed']} | {r['duplicates']} |")
        missed = sum(r["missed"] for r in b["rounds"]) + sum(r["duplicates"] for r in b["rounds"])
        checks.append((f"{b['readers']} cards placed right after Start and held {BURST_HOLD_S:g} s: every UID once",
                       f"{missed} missed or repeated in {len(b['rounds'])} rounds", missed == 0))
        say("")

    if "lifecycle" in results:
        lc = results["lifecycle"]
        say(f"### Start and stop (shipped library through its export, 2 readers, {lc['runs']} runs)\n")
        say("| measurement | median | p90 | max | n |")
        say("|---|---|---|---|---|")
        for key, label in (("start_call", "export, callbacks and Start"),
                           ("first_reader", "export call to the first \"New reader found\""),
                           ("free", "Free while running")):
            s = lc[key]
            say(f"| {label} | {' | '.join(fmt(s[k], 'ms', 2) for k in ('median', 'p90', 'max'))} | {s['n']} |")
        checks.append(("first reader reported ≤ 150 ms after Start (max)", fmt(lc["first_reader"]["max"]),
                       lc["without_reader"] == 0 and lc["first_reader"]["max"] <= 150))
        checks.append(("Free while running ≤ 150 ms (max)", fmt(lc["free"]["max"], "ms", 2),
                       lc["free"]["max"] <= 150))
        say("")

    if "scale" in results:
        sc = results["scale"]
        say("### Readers, fake resource manager, no card\n")
        say("| readers | monitor: a wait's card check | of that, the fake's query | the watch's own per reader "
            "| host thread CPU per second, idle |")
        say("|---|---|---|---|---|")
        worst = 0.0
        for n in sorted(sc):
            f = sc[n]
            check, fake, live = f.get("BM_CardCheck"), f.get("BM_FakeAlone"), f.get("BM_LiveHostThread")
            own = None if check is None or fake is None else max(0.0, check - fake) / n
            worst = max(worst, own or 0.0)
            say(f"| {n} | {fmt(check, 'µs')} | {fmt(fake, 'µs')} | {fmt(own, 'µs', 3)} | {fmt(live, 'µs')} |")
        idle = max((sc[n].get("BM_LiveHostThread") or 0.0) for n in sc)
        checks.append(("the watch's card check < 50 µs per reader (beside the resource manager's query)",
                       f"{worst:.3f} µs per reader", worst < 50))
        checks.append(("idle host thread ≤ 100 µs of CPU per second at any number of readers",
                       f"{idle:.1f} µs per second", idle <= 100))
        say("")

    if "dispatch" in results:
        say("### The longest host-thread dispatch while the resource manager is held\n")
        say("| where | held at | for | longest dispatch | its event after the hold ended |")
        say("|---|---|---|---|---|")
        longest = 0.0
        for where, rows in results["dispatch"].items():
            for r in rows:
                longest = max(longest, r["longest_ms"])
                after = fmt(r.get("event_after_ms"))
                say(f"| {where} | {r['point']} | {fmt(r['held_ms'], 'ms', 0)} | {fmt(r['longest_ms'], 'ms', 2)} "
                    f"| {after} |")
        checks.append(("longest host-thread dispatch ≤ 5 ms at every hold (card 3 s slow, pcscd stopped)",
                       fmt(longest, "ms", 2), longest <= 5))
        say("")

    if "stop" in results:
        say("### kxcard's end after SIGTERM while pcscd is frozen (2 readers)\n")
        say("| pcscd stopped right after | runs | median | max | exit statuses |")
        say("|---|---|---|---|---|")
        longest, clean = 0.0, True
        for r in results["stop"]:
            longest = max([longest] + r["ends_ms"])
            clean = clean and all(rc == 0 for rc in r["exits"]) and len(r["ends_ms"]) == STOP_RUNS
            say(f"| {r['point']} | {len(r['ends_ms'])} | {fmt(statistics.median(r['ends_ms']))} "
                f"| {fmt(max(r['ends_ms']))} | {' '.join(map(str, r['exits']))} |")
        checks.append(("kxcard ends ≤ 2 s after SIGTERM while pcscd is frozen, exit 0", fmt(longest),
                       clean and longest <= 2000))
        say("")

    if "soak" in results:
        say("### Soak (a card on every reader at once, round after round)\n")
        say("| build | taps | readers | missed | duplicates | RSS first / last / max round | descriptors first / last "
            "| exit | sanitizer reports |")
        say("|---|---|---|---|---|---|---|---|---|")
        for build, s in results["soak"].items():
            r, d = s["rss_kb"], s["fds"]
            say(f"| {build} | {s['taps']} | {s['readers']} | {s['missed']} | {s['duplicates']} | "
                f"{r['first']} / {r['last']} / {r['max']} kB | {d['first']} / {d['last']} | {s['exit']} | "
                f"{s['sanitizer_lines']} |")
            # AddressSanitizer keeps freed memory in quarantine, so only the optimised build's RSS counts.
            rss_flat = build != "optimised" or r["last"] - r["first"] <= RSS_SLACK_KB
            checks.append((f"soak {build}: every UID once, descriptors{' and RSS' if build == 'optimised' else ''} "
                           "flat, clean exit",
                           f"missed {s['missed']}, fds {d['first']}→{d['last']}, RSS {r['first']}→{r['last']} kB, "
                           f"exit {s['exit']}, {s['sanitizer_lines']} sanitizer lines",
                           s["missed"] == 0 and s["duplicates"] == 0 and d["last"] == d["first"] and s["exit"] == 0
                           and s["sanitizer_lines"] == 0 and rss_flat))
        say("")

    if "truth" in results:
        t = results["truth"]
        say(f"### Ground-truth soak ({TRUTH_READERS} readers, {t['minutes']:g} min, {t['epochs']} restarts and reader changes)\n")
        say("| measurement | figure |")
        say("|---|---|")
        rows = [("placements (the cards' logs)", t["placements"]),
                (f"of them held ≥ {TRUTH_HELD_S:g} s", t["held"]),
                ("held ones never reported", t["held_missed"]),
                ("of them pcscd never told (the plain client saw no insertion)", t["held_untold"]),
                (f"held ones reported later than {TRUTH_REPORT_S:g} s", t["held_late"]),
                ("placed to UID, held ones: median / p90 / max",
                 " / ".join(fmt((t["report_after_placing_s"] or {}).get(q, 0) * 1000) for q in ("median", "p90", "max"))),
                ("cards reported more than once", t["twice"]),
                ("of them pcscd told gone and back while it lay there (the plain client saw it)", t["twice_retold"]),
                (f"placements under {TRUTH_HELD_S:g} s reported (allowed)", t["short_reported"]),
                ("changes at a reader the plain client saw", t["looks"]),
                (f"of them kxcard's looks passed over, the state lasting ≤ {TRUTH_LAG_S:g} s", t["looks_brief"]),
                (f"of them kxcard's looks passed over, the state lasting longer (missed)", t["looks_missed"]),
                ("of them kxcard's look came first", t["looks_ahead"]),
                ("kxcard's look after the plain client's: median / p90 / max",
                 " / ".join(fmt((t["lag_s"] or {}).get(q, 0) * 1000) for q in ("median", "p90", "max"))),
                ("kxcard's exit after SIGINT", t["exit"])]
        for what, figure in rows:
            say(f"| {what} | {figure} |")
        worst = (t["lag_s"] or {}).get("max", 0)
        # What no PC/SC client could tell otherwise (pcscd told no insertion, or told the card gone
        # and back) is named, and not counted against kxcard.
        missed, twice = t["held_missed"] - t["held_untold"], t["twice"] - t["twice_retold"]
        checks.append((f"soak: every placement held ≥ {TRUTH_HELD_S:g} s that pcscd told reported once within "
                       f"{TRUTH_REPORT_S:g} s",
                       f"missed {missed} (and {t['held_untold']} pcscd never told), late {t['held_late']}, twice {twice} "
                       f"(and {t['twice_retold']} pcscd told gone and back)",
                       missed == 0 and t["held_late"] == 0 and twice == 0 and t["exit"] == 0))
        checks.append((f"soak: no look at a reader lags the plain client's by more than {TRUTH_LAG_S:g} s",
                       f"max {worst * 1000:.1f} ms, missed {t['looks_missed']}",
                       worst <= TRUTH_LAG_S and t["looks_missed"] == 0))
        say("")

    for name, why in (failed or {}).items():
        say(f"### {name}: failed\n\n{why}\n")
        checks.append((f"{name} ran to its end", why, False))

    say("### Targets\n")
    say("| target | measured | |")
    say("|---|---|---|")
    for what, measured, ok in checks:
        say(f"| {what} | {measured} | {verdict(ok)} |")
    return "\n".join(out)


def checkout_line():
    """The revision measured; the working tree may hold changes not yet committed."""
    git = lambda *a: subprocess.run(["git", "-C", ROOT, *a], stdout=subprocess.PIPE, text=True).stdout.strip()
    dirty = any(line[:2].strip() and not line.startswith("??") for line in git("status", "--porcelain").splitlines())
    return f"{git('rev-parse', '--short', 'HEAD')}{' with uncommitted changes' if dirty else ''}"


def machine_line(load_at_start):
    model = "unknown CPU"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    mem_kb = field_kb("/proc/meminfo", "MemTotal")
    return (f"{os.cpu_count()} CPUs (nproc {len(os.sched_getaffinity(0))}), \"{model}\", "
            f"{mem_kb / 1048576:.1f} GiB, Linux {os.uname().release}; load average {load_at_start} at the start, "
            f"{load_average()} at the end")


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, help="the optimised build (kxcard, kxvcard, bench programs)")
    parser.add_argument("--asan-build", help="the AddressSanitizer build, for the soak")
    parser.add_argument("--out", required=True, help="directory for the raw results and program output")
    parser.add_argument("--taps", type=int, default=30, help="taps per program (default 30)")
    parser.add_argument("--idle", type=float, default=60, help="seconds of idle per program (default 60)")
    parser.add_argument("--lifecycle", type=int, default=20, help="start and stop runs (default 20)")
    parser.add_argument("--soak", type=int, default=160, help="soak taps per build (default 160)")
    parser.add_argument("--soak-readers", type=int, default=16, help="readers during the soak (default 16)")
    parser.add_argument("--truth", type=float, default=10,
                        help="minutes of the ground-truth soak on 16 readers (default 10)")
    parser.add_argument("--testbed-tools", help="where the testbed finds kxvcard (default: the build's testbed/)")
    parser.add_argument("--only", nargs="*",
                        default=["taps", "typing", "idle", "lifecycle", "scale", "dispatch", "stop", "burst", "soak", "truth"],
                        help="run only these parts")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    # Started in the background of a shell, this process ignores SIGINT, and so would every
    # program it starts: kxcard keeps an ignored SIGINT ignored, and the parts that end it with
    # SIGINT would measure a kill after their time-out. A handler of its own is not inherited.
    if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
        signal.signal(signal.SIGINT, signal.default_int_handler)

    results, failed = {}, {}
    load_at_start = load_average()
    machine = machine_line(load_at_start)

    def write_report():
        with open(os.path.join(args.out, "results.json"), "w") as f:
            json.dump({"results": results, "failed": failed}, f, indent=1, default=str)
        text = report(results, args, machine, checkout_line(), failed)
        with open(os.path.join(args.out, "report.md"), "w") as f:
            f.write(text + "\n")
        return text

    def part(name, what, measure):
        """One part: its table is written as soon as it ends; a part that fails costs only its own."""
        print(what, file=sys.stderr)
        try:
            results[name] = measure()
        except Exception as error:  # noqa: BLE001 - the report names it, the other parts go on
            failed[name] = f"{type(error).__name__}: {error}"
            print(f"{name} failed: {failed[name]}", file=sys.stderr)
        write_report()

    bed = Testbed(tempfile.mkdtemp(prefix="kxbench-bed."), args.testbed_tools or os.path.join(args.build, "testbed"))
    try:
        if "taps" in args.only or "lifecycle" in args.only or "typing" in args.only:
            bed.start(2)
            if "lifecycle" in args.only:
                part("lifecycle", "start and stop ...", lambda: measure_lifecycle(args, bed, args.out))
            if "taps" in args.only:
                part("taps", f"taps: {args.taps} per program ...", lambda: measure_taps(args, bed, args.out))
            if "typing" in args.only:
                part("typing", f"typing: {args.taps} taps ...", lambda: measure_typing(args, bed, args.out))
        if "idle" in args.only:
            def idle():
                figures = {}
                for readers in (2, 8):
                    print(f"idle, {readers} readers: {args.idle:g} s each for pcscd alone and 3 programs ...",
                          file=sys.stderr)
                    bed.start(readers)
                    figures[readers] = measure_idle(args, bed, args.out, readers)
                return figures
            part("idle", "idle ...", idle)
        if "scale" in args.only:
            part("scale", "scale on the fake ...", lambda: measure_scale(args, args.out))
        if "dispatch" in args.only:
            part("dispatch", "longest host-thread dispatch, fake and testbed ...",
                 lambda: measure_dispatch(args, bed, args.out))
        if "stop" in args.only:
            part("stop", "kxcard's end while pcscd is frozen ...", lambda: measure_stop(args, bed, args.out))
        if "burst" in args.only or ("soak" in args.only and args.soak > 0):
            bed.start(args.soak_readers)
        if "burst" in args.only:
            part("burst", f"cards at once right after the start, {args.soak_readers} readers ...",
                 lambda: measure_burst(args, bed, args.out))
        if "soak" in args.only and args.soak > 0:
            results["soak"] = {}
            builds = [("optimised", args.build)] + ([("AddressSanitizer", args.asan_build)] if args.asan_build else [])
            for label, build in builds:
                def one(label=label, build=build):
                    return soak(args, bed, args.out, os.path.join(build, "cli", "kxcard"), f"soak-{label}")
                print(f"soak, {label}: {args.soak} taps on {args.soak_readers} readers ...", file=sys.stderr)
                try:
                    results["soak"][label] = one()
                except Exception as error:  # noqa: BLE001
                    failed[f"soak {label}"] = f"{type(error).__name__}: {error}"
                write_report()
        if "truth" in args.only and args.truth > 0:
            part("truth", f"ground-truth soak, {args.truth:g} min on {TRUTH_READERS} readers ...",
                 lambda: measure_truth(args, bed, args.out))
    finally:
        bed.stop()
        shutil.rmtree(bed.state, ignore_errors=True)

    print(write_report())


if __name__ == "__main__":
    main()

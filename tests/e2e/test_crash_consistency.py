"""reform updating an archive and move carrying one to another file system,
each killed outright (SIGKILL) at many random moments of its run: the
archive is always whole under one of its names, and a later run finishes
the job, is not tripped by what the killed run left, and clears it away.
So does a later uncover after one killed in the middle of a file.

The workload grows until one run lasts at least DRIVEPACK_KILL_RUN_SECONDS
(0.15 by default) while as many run side by side as the kills do. The kill
moments are spread evenly over a little more than a run lasts, which the
later runs of the trials measure afresh. DRIVEPACK_KILLS sets the number of
kills (200) and DRIVEPACK_KILL_SEED the seed of the moments."""

import collections
import concurrent.futures
import hashlib
import os
import pathlib
import random
import resource
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import zipfile

import pytest

from conftest import BIN, Machine

KILLS = int(os.environ.get("DRIVEPACK_KILLS", "200"))
RUN_SECONDS = float(os.environ.get("DRIVEPACK_KILL_RUN_SECONDS", "0.15"))
SEED = int(os.environ.get("DRIVEPACK_KILL_SEED", "1234"))
WORKERS = max(1, min(8, (os.cpu_count() or 2) // 2))

OLD_STAMP = 1500000000
NEW_STAMP = 1600000000


def timed_run(args, env, cwd):
    started = time.monotonic()
    proc = subprocess.run(args, env=env, cwd=cwd, capture_output=True, timeout=300)
    assert proc.returncode == 0, proc
    return time.monotonic() - started


def loaded_run_seconds(args, machines):
    """How long a run lasts while as many others run as the kills run side
    by side: the median of the runs in `machines`, started together."""
    with concurrent.futures.ThreadPoolExecutor(len(machines)) as pool:
        seconds = sorted(pool.map(lambda m: timed_run(args, m.env(), m.drives["C"]), machines))
    return seconds[len(seconds) // 2]


def killed_run(args, env, cwd, delay):
    """Starts the run, kills it after `delay` seconds; whether it had ended
    by itself before."""
    proc = subprocess.Popen(args, env=env, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    time.sleep(delay)
    ended = proc.poll() is not None
    if not ended:
        proc.kill()
    _, stderr = proc.communicate(timeout=300)
    if ended:
        assert proc.returncode == 0, stderr
    else:
        assert proc.returncode in (0, -signal.SIGKILL), stderr
    return ended


class KillWindow:
    """Kill moments spread evenly over a little more than a run lasts. The
    length of a run is measured afresh from the later, unkilled runs of the
    trials, which share the load of the killed ones."""

    def __init__(self, run_seconds):
        self.lengths = [run_seconds]
        self.lock = threading.Lock()

    def moment(self, fraction):
        with self.lock:
            recent = sorted(self.lengths[-15:])
        return 1.2 * fraction * recent[len(recent) // 2]

    def timed(self, args, env, cwd):
        started = time.monotonic()
        proc = subprocess.run(args, env=env, cwd=cwd, capture_output=True, timeout=300)
        with self.lock:
            self.lengths.append(time.monotonic() - started)
        return proc


def in_parallel(trial, window):
    rng = random.Random(SEED)
    fractions = [rng.random() for _ in range(KILLS)]
    with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
        return list(pool.map(lambda number: trial(number, window, fractions[number]), range(KILLS)))


def hidden(folder: pathlib.Path):
    return sorted(p.name for p in folder.iterdir() if p.name.startswith("."))


# ------------------------------------------------------------------ reform

def archive_fingerprint(path: pathlib.Path):
    """{name: (size, crc)} of an archive that unzip and zipfile test clean."""
    tested = subprocess.run(["unzip", "-tqq", str(path)], capture_output=True)
    assert tested.returncode == 0, tested
    with zipfile.ZipFile(path) as z:
        assert z.testzip() is None
        return {i.filename: (i.file_size, i.CRC) for i in z.infolist()}


def write_workload(folder: pathlib.Path, first: int, count: int, rng: random.Random):
    """Files that compress to about a half, of a few sizes, one of them cut
    into several pieces."""
    for number in range(first, first + count):
        size = rng.choice((2000, 9000, 40000)) if number % 50 else 3 << 20
        half = size // 2
        data = os.urandom(half) + bytes(rng.choice(b"abc \r\n") for _ in range(64)) * (half // 64 + 1)
        path = folder / f"W{number:05d}.DOC"
        path.write_bytes(data[:size])
        os.utime(path, (NEW_STAMP, NEW_STAMP))


class ReformSite:
    """C:\\DATA, shared read-only by every run; each run has its own
    machine with drive A holding a copy of the earlier archive."""

    ARCHIVE = "A:\\C.zip\\DATA.DOC"

    def __init__(self, tmp: pathlib.Path):
        self.tmp = tmp
        self.data_drive = tmp / "shared_C"
        data = self.data_drive / "DATA"
        data.mkdir(parents=True)
        for name in ("KEEP.DOC", "NEWER.DOC"):
            (data / name).write_bytes(name.encode() * 3000)
            os.utime(data / name, (OLD_STAMP, OLD_STAMP))
        first = self.machine("first")
        timed_run(self.command(), first.env(), first.drives["C"])
        self.old_bytes = first.host(self.ARCHIVE).read_bytes()
        (data / "NEWER.DOC").write_bytes(b"the newer version" * 2000)
        os.utime(data / "NEWER.DOC", (NEW_STAMP, NEW_STAMP))
        self.run_seconds, self.new_fingerprint = self.calibrate(data)

    def machine(self, name):
        machine = Machine(self.tmp / name)
        machine.drives["C"] = self.data_drive
        machine.drive("A")
        return machine

    def command(self):
        return [str(BIN / "reform"), "-u", "-es", self.ARCHIVE, "C:\\DATA\\*.DOC"]

    def with_old_archive(self, name):
        machine = self.machine(name)
        archive = machine.host(self.ARCHIVE)
        archive.parent.mkdir(parents=True, exist_ok=True)
        archive.write_bytes(self.old_bytes)
        return machine

    def calibrate(self, data):
        rng = random.Random(SEED)
        count, made, attempt = 32, 0, 0
        while True:
            write_workload(data, made, count - made, rng)
            made = count
            attempt += 1
            machines = [self.with_old_archive(f"calibrate{attempt}.{i}") for i in range(WORKERS)]
            seconds = loaded_run_seconds(self.command(), machines)
            if seconds >= RUN_SECONDS or count >= 8192:
                fingerprint = archive_fingerprint(machines[0].host(self.ARCHIVE))
                assert len(fingerprint) == count + 2
                return seconds, fingerprint
            count *= 2


@pytest.fixture(scope="module")
def reform_site(tmp_path_factory):
    return ReformSite(tmp_path_factory.mktemp("reform_kills"))


def reform_trial(site: ReformSite, number: int, window: KillWindow, fraction: float):
    machine = site.with_old_archive(f"trial{number}")
    archive = machine.host(site.ARCHIVE)
    ended = killed_run(site.command(), machine.env(), machine.drives["C"], window.moment(fraction))

    # the archive path holds the earlier archive or the updated one, whole
    assert archive.is_file()
    old = archive.read_bytes() == site.old_bytes
    if not old:
        assert archive_fingerprint(archive) == site.new_fingerprint, f"trial {number}"
    left = hidden(archive.parent)
    assert all(name.startswith(".DATA.DOC.reform-") for name in left), left

    # a later run is not tripped by the leftovers, finishes and clears them
    later = window.timed(site.command(), machine.env(), machine.drives["C"])
    assert later.returncode == 0, later
    assert archive_fingerprint(archive) == site.new_fingerprint
    assert os.listdir(archive.parent) == ["DATA.DOC"]
    shutil.rmtree(machine.tmp)
    return "ended" if ended else ("old" if old else "new") + (" + leftover" if left else "")


def test_reform_killed_at_random_moments_leaves_one_whole_archive(reform_site):
    outcomes = in_parallel(lambda n, w, f: reform_trial(reform_site, n, w, f), KillWindow(reform_site.run_seconds))
    tally = collections.Counter(outcomes)
    print(f"reform: {len(outcomes)} kills over a run of {reform_site.run_seconds:.2f} s "
          f"({len(reform_site.new_fingerprint)} entries): {dict(tally)}")
    assert len(outcomes) == KILLS
    # the kills fell before the update, during it and after it
    assert tally["old"] + tally["old + leftover"] > 0 and tally["ended"] + tally["new"] > 0, tally


# -------------------------------------------------------------------- move

def digest(path: pathlib.Path):
    return hashlib.sha256(path.read_bytes()).hexdigest() if path.is_file() else None


class MoveSite:
    """The archive on drive E, another file system (a memory one) than the
    target drive A: the move copies, flushes and renames. A pristine copy
    is linked in as each run's source; the target holds an earlier version."""

    SOURCE = "E:\\C.zip\\DATA.DOC"
    TARGET = "A:\\C.zip\\DATA.DOC"
    EARLIER = b"the earlier archive" * 100

    def __init__(self, tmp: pathlib.Path, shm: pathlib.Path):
        self.tmp = tmp
        self.shm = shm
        self.pristine = shm / "pristine.DOC"
        self.run_seconds = self.calibrate()

    def machine(self, name):
        machine = Machine(self.tmp / name)
        machine.drives["E"] = self.shm / name
        (self.shm / name / "C.zip").mkdir(parents=True)
        os.link(self.pristine, machine.host(self.SOURCE))
        target = machine.host(self.TARGET)
        target.parent.mkdir(parents=True)
        target.write_bytes(self.EARLIER)
        return machine

    def command(self):
        return [str(BIN / "move"), self.SOURCE, self.TARGET]

    def calibrate(self):
        size, attempt = 1 << 20, 0
        while True:
            with open(self.pristine, "wb") as f:
                for _ in range(size >> 20):
                    f.write(os.urandom(1 << 20))
            self.digest = digest(self.pristine)
            attempt += 1
            machines = [self.machine(f"calibrate{attempt}.{i}") for i in range(WORKERS)]
            seconds = loaded_run_seconds(self.command(), machines)
            for machine in machines:
                assert digest(machine.host(self.TARGET)) == self.digest
                self.forget(machine)
            if seconds >= RUN_SECONDS or size >= 256 << 20:
                self.size = size
                return seconds
            size *= 2

    def forget(self, machine):
        shutil.rmtree(machine.tmp)
        shutil.rmtree(machine.drives["E"])


@pytest.fixture(scope="module")
def move_site(tmp_path_factory):
    shm = pathlib.Path("/dev/shm")
    tmp = tmp_path_factory.mktemp("move_kills")
    if not shm.is_dir() or os.stat(shm).st_dev == os.stat(tmp).st_dev:
        pytest.skip("no second file system at /dev/shm to move across")
    memory = pathlib.Path(tempfile.mkdtemp(prefix="drivepack-kills-", dir=shm))
    try:
        yield MoveSite(tmp, memory)
    finally:
        shutil.rmtree(memory, ignore_errors=True)


def move_trial(site: MoveSite, number: int, window: KillWindow, fraction: float):
    machine = site.machine(f"trial{number}")
    source, target = machine.host(site.SOURCE), machine.host(site.TARGET)
    ended = killed_run(site.command(), machine.env(), machine.drives["C"], window.moment(fraction))

    # whole under at least one name; the target holds the earlier version or the moved one
    source_whole = digest(source) == site.digest if source.exists() else False
    moved = digest(target) == site.digest
    assert source_whole or moved, f"trial {number}: the archive is lost"
    assert source.exists() == source_whole, f"trial {number}: the source is damaged"
    assert moved or target.read_bytes() == site.EARLIER, f"trial {number}: the target is half written"
    left = hidden(target.parent)
    assert all(name.startswith(".DATA.DOC.moving-") for name in left), left

    # a later run finishes the move and clears what the killed one left
    if source.exists():
        later = window.timed(site.command(), machine.env(), machine.drives["C"])
        assert later.returncode == 0, later
    assert not source.exists()
    assert digest(target) == site.digest
    assert os.listdir(target.parent) == ["DATA.DOC"], f"trial {number}"
    site.forget(machine)
    if ended:
        return "ended"
    if not source_whole:
        return "moved"
    return ("both names" if moved else "not yet") + (" + leftover" if left else "")


def test_move_killed_at_random_moments_keeps_the_archive_whole(move_site):
    outcomes = in_parallel(lambda n, w, f: move_trial(move_site, n, w, f), KillWindow(move_site.run_seconds))
    tally = collections.Counter(outcomes)
    print(f"move: {len(outcomes)} kills over a run of {move_site.run_seconds:.2f} s "
          f"({move_site.size >> 20} MiB): {dict(tally)}")
    assert len(outcomes) == KILLS
    assert tally["not yet + leftover"] > 0 and tally["ended"] + tally["moved"] > 0, tally


# ----------------------------------------------------------------- uncover

def test_uncover_killed_in_a_file_leaves_nothing_a_later_run_keeps(machine):
    """A file size limit kills uncover (SIGXFSZ) in the middle of a file;
    the next restore puts the file in place and clears what the killed one
    left beside it."""
    big = os.urandom(3 << 20)
    data = machine.host("C:\\DATA")
    data.mkdir()
    (data / "A.TXT").write_bytes(b"small")
    (data / "BIG.BIN").write_bytes(big)
    assert machine.run("reform", "-u", "-es", "C:\\ARC\\DATA.zip", "C:\\DATA\\*.*").rc == 0

    def limit_file_size():
        resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, 1 << 20))

    killed = subprocess.run([str(BIN / "uncover"), "-o", "C:\\ARC\\DATA.zip", "C:\\REST"], env=machine.env(),
                            cwd=machine.drives["C"], capture_output=True, preexec_fn=limit_file_size)
    assert killed.returncode == -signal.SIGXFSZ, killed
    rest = machine.host("C:\\REST")
    assert "BIG.BIN" not in os.listdir(rest)

    later = machine.run("uncover", "-o", "C:\\ARC\\DATA.zip", "C:\\REST")
    assert later.rc == 0, later
    assert (rest / "BIG.BIN").read_bytes() == big
    assert sorted(os.listdir(rest)) == ["A.TXT", "BIG.BIN"]

"""stamplog with the machine's clock set: the log line it appends to
"Backup.log", the screen clear, the exit code, and a line that could not be
written (a read-only log, a directory, a full disk) said rather than passed
over."""

import errno
import os
import stat
import subprocess
import time

import pytest

from conftest import BIN, screen_text, strace_works


def stamplog(machine, clock, *args, cwd=None):
    return machine.run("stamplog", *args, env={"DRIVEPACK_CLOCK": clock}, cwd=cwd)


@pytest.mark.parametrize("clock, line", [
    # single-digit parts get a zero; the year keeps its four digits
    ("2024-01-07T09:05:00", "DATE: 01/07/2024   TIME: 09:05 "),
    ("2023-10-10T10:10:00", "DATE: 10/10/2023   TIME: 10:10 "),
    # the 24-hour clock, no seconds
    ("2022-12-31T00:00:30", "DATE: 12/31/2022   TIME: 00:00 "),
    ("1999-02-03T23:59:00", "DATE: 02/03/1999   TIME: 23:59 "),
], ids=["single-digits", "tens", "midnight", "minute-before-midnight"])
def test_new_log_holds_one_line(machine, clock, line):
    run = stamplog(machine, clock)
    assert run.rc == 0 and run.stderr == b"", run
    assert (machine.drive("C") / "Backup.log").read_bytes() == line.encode() + b"\r\n"
    # the screen is cleared and nothing else is shown
    assert b"\x1b[2J" in run.screen
    assert screen_text(run.screen) == ""


@pytest.mark.parametrize("before", [b"DATE: 01/01/2020   TIME: 08:00 \r\n\x1a", b"no line break"],
                         ids=["ctrl-z", "unended-line"])
def test_line_is_appended_after_the_last_byte(machine, before):
    log = machine.drive("C") / "BACKUP.LOG"
    log.write_bytes(before)
    run = stamplog(machine, "2024-03-04T05:06:07", "ignored", "words")
    assert run.rc == 0, run
    assert log.read_bytes() == before + b"DATE: 03/04/2024   TIME: 05:06 \r\n"
    # the existing file, whatever its letter case, and no second one
    assert [p.name for p in machine.drive("C").iterdir()] == ["BACKUP.LOG"]


def test_every_run_adds_a_line(machine):
    for clock in ("2024-03-04T05:06:07", "2024-03-05T17:45:00"):
        assert stamplog(machine, clock).rc == 0
    assert (machine.drive("C") / "Backup.log").read_bytes() == (
        b"DATE: 03/04/2024   TIME: 05:06 \r\nDATE: 03/05/2024   TIME: 17:45 \r\n")


@pytest.mark.parametrize("before", [None, b"DATE: 01/01/2020   TIME: 08:00 \r\n"], ids=["new-log", "log-there"])
def test_runs_at_once_each_log_their_line_whole(machine, before):
    """Backups that end together stamp one log together: every run's line
    is in it, whole, after what was there."""
    log = machine.drive("C") / "Backup.log"
    if before is not None:
        log.write_bytes(before)
    runs = []
    for i in range(30):
        env = machine.env(DRIVEPACK_CLOCK=f"2024-03-04T05:{i:02}:00", DRIVEPACK_MACHINE=str(machine.tmp / f"{i}.state"))
        runs.append(subprocess.Popen([str(BIN / "stamplog")], cwd=machine.drive("C"), env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE))
    for run in runs:
        assert run.wait(timeout=60) == 0, run.stderr.read()

    logged = log.read_bytes()
    assert logged.startswith(before or b"")
    lines = logged[len(before or b""):].split(b"\r\n")
    assert lines.pop() == b""
    assert sorted(lines) == [f"DATE: 03/04/2024   TIME: 05:{i:02} ".encode() for i in range(30)]


LINE = b"DATE: 03/04/2024   TIME: 05:06 \r\n"


def one_failure_line(run):
    lines = run.stderr.decode().splitlines()
    assert run.rc == 2 and len(lines) == 1, run
    assert lines[0].startswith("stamplog: ") and "Backup.log" in lines[0], run


def read_only_log(log):
    log.write_bytes(b"kept\r\n")
    log.chmod(0o444)
    return b"kept\r\n"


def directory_log(log):
    log.mkdir()
    (log / "inside").write_bytes(b"x")
    return None


def fifo_log(log):
    os.mkfifo(log)
    return None


@pytest.mark.parametrize("make_log", [read_only_log, directory_log, fifo_log], ids=["read-only", "directory", "fifo"])
def test_a_log_that_cannot_be_opened_is_said_and_kept(machine, make_log):
    log = machine.drive("C") / "Backup.log"
    before = make_log(log)
    run = stamplog(machine, "2024-03-04T05:06:07")
    one_failure_line(run)
    assert b"\x1b[2J" in run.screen
    if make_log is fifo_log:
        assert stat.S_ISFIFO(os.lstat(log).st_mode)
    elif before is None:
        assert log.is_dir() and [p.name for p in log.iterdir()] == ["inside"]
    else:
        assert log.read_bytes() == before


@pytest.fixture
def full_disk(machine):
    """Drive D as a small memory disk, filled up but for the page that a
    log of `room` bytes less than a page still has."""
    root = machine.drive("D")
    if os.geteuid() != 0:
        pytest.skip("mounting a small disk needs root")
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", str(root)], capture_output=True)
    if mounted.returncode != 0:
        pytest.skip(f"mounting a small disk is not allowed here: {mounted.stderr.decode().strip()}")
    yield root
    subprocess.run(["umount", str(root)], check=True)


def fill(root):
    filler = os.open(root / "filler", os.O_WRONLY | os.O_CREAT)
    try:
        while True:
            os.write(filler, b"\0" * 4096)
    except OSError as error:
        assert error.errno == errno.ENOSPC
    finally:
        os.close(filler)


# A new log gets no byte; an existing one whose last page has 10 bytes free
# takes part of the line, which is taken back: the log ends where it did.
@pytest.mark.parametrize("before", [None, b"x" * (4096 - 10)], ids=["new-log", "line-cut-by-the-disk"])
def test_a_line_the_full_disk_cuts_is_said_and_not_left_half(machine, full_disk, before):
    log = full_disk / "Backup.log"
    if before is not None:
        log.write_bytes(before)
    fill(full_disk)
    run = stamplog(machine, "2024-03-04T05:06:07", cwd=full_disk)
    one_failure_line(run)
    assert run.stdout == b""
    assert b"\x1b[2J" in run.screen
    assert log.read_bytes() == (before or b"")


def test_a_line_that_fits_on_a_nearly_full_disk_is_logged(machine, full_disk):
    log = full_disk / "Backup.log"
    log.write_bytes(b"x" * (4096 - len(LINE)))
    fill(full_disk)
    run = stamplog(machine, "2024-03-04T05:06:07", cwd=full_disk)
    assert run.rc == 0 and run.stderr == b"", run
    assert log.read_bytes() == b"x" * (4096 - len(LINE)) + LINE


def test_a_run_the_full_disk_stops_leaves_the_line_of_a_run_at_once(machine, full_disk):
    """Two runs open a log whose last page has room for one line. The first
    is held at its write (under strace) while the second logs its line in
    that room; the first then finds the disk full and fails, and the line
    of the run that succeeded stays in the log."""
    why = strace_works()
    if why:
        pytest.skip(why)
    log = full_disk / "Backup.log"
    before = b"x" * (4096 - len(LINE))
    log.write_bytes(before)
    fill(full_disk)
    trace = machine.tmp / "held.trace"
    env = machine.env(DRIVEPACK_CLOCK="2024-03-04T05:01:00", DRIVEPACK_MACHINE=str(machine.tmp / "held.state"),
                      ASAN_OPTIONS=":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "detect_leaks=0"])))
    held = subprocess.Popen(["strace", "-qq", "-o", str(trace), "-P", str(log), "-e", "trace=openat,write",
                             "-e", "inject=write:delay_enter=2000000", str(BIN / "stamplog")],
                            cwd=full_disk, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    deadline = time.monotonic() + 60
    while "write(" not in (trace.read_text() if trace.exists() else ""):
        assert held.poll() is None and time.monotonic() < deadline, held.stderr.read()
        time.sleep(0.02)

    logged = stamplog(machine, "2024-03-04T05:06:07", cwd=full_disk)
    assert logged.rc == 0 and logged.stderr == b"", logged
    assert held.wait(timeout=60) == 2, held.stderr.read()
    assert log.read_bytes() == before + LINE

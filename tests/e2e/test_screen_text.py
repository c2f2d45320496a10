"""The screen where standard error is no terminal (a log, a pipe, cron): the
text alone, line by line, without the sequences that clear the screen, move
the cursor and set colours; DRIVEPACK_SCREEN still gets the exact bytes."""

import os
import subprocess

import pytest

from conftest import BIN, PAUSE_PROMPT, screen_text


def run_without_terminal(machine, program, *args, stderr_to=None):
    """Runs a program with no controlling terminal and no DRIVEPACK_SCREEN,
    as cron does; standard error goes to a pipe, or to the file stderr_to."""
    env = machine.env()
    del env["DRIVEPACK_SCREEN"]
    with open(stderr_to, "ab") if stderr_to else open(os.devnull, "rb") as log:
        proc = subprocess.run(
            [str(BIN / program), *args],
            cwd=str(machine.drive("C")),
            input=b"\r" * 8,
            stdout=subprocess.PIPE,
            stderr=log if stderr_to else subprocess.PIPE,
            env=env,
            start_new_session=True,
            timeout=60,
        )
    text = stderr_to.read_bytes() if stderr_to else proc.stderr
    return proc.returncode, text


WARNING_CASES = [
    ("short", r"C:\DATA"),
    ("longer than a screen line", "C:\\" + "LONGNAME\\" * 5 + "DATA"),
]


@pytest.mark.parametrize("case,directory", WARNING_CASES, ids=[c for c, _ in WARNING_CASES])
@pytest.mark.parametrize("into", ["pipe", "file"])
def test_a_warning_is_its_lines_of_text(machine, case, directory, into):
    machine.drive("A")
    log = machine.tmp / "cron.log" if into == "file" else None
    if log:
        log.write_bytes(b"earlier line\n")
    rc, text = run_without_terminal(machine, "restdir", directory, "A:", stderr_to=log)
    assert rc == 2
    first = f"   File A:\\C.zip\\{directory[3:]} does not exist. Press Ctl-Break or Ctl-c to "
    expected = (first + "\n   abort!!!\n" + PAUSE_PROMPT + "\n").encode()
    assert text == (b"earlier line\n" if log else b"") + expected


def test_the_screen_file_keeps_the_exact_bytes(machine):
    """The same warning and stamplog's clear screen, through DRIVEPACK_SCREEN:
    the terminal's bytes, LF CR line ends and sequences included."""
    machine.drive("A")
    run = machine.run("restdir", r"C:\DATA", "A:")
    assert run.rc == 2
    assert run.screen == (b"   File A:\\C.zip\\DATA does not exist. Press Ctl-Break or Ctl-c to \n\r"
                          b"   abort!!!\n\r" + PAUSE_PROMPT.encode() + b"\n\r")
    assert machine.run("stamplog").screen == b"\x1b[0m\x1b[2J\x1b[H"


def test_a_cleared_screen_leaves_nothing_in_the_log(machine):
    log = machine.tmp / "cron.log"
    for _ in range(2):
        rc, text = run_without_terminal(machine, "stamplog", stderr_to=log)
        assert rc == 0
    assert text == b""
    assert (machine.drive("C") / "Backup.log").read_bytes().count(b"DATE: ") == 2

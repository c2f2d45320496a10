"""stamplog with the machine's clock set: the log line it appends to
"Backup.log", the screen clear, the exit code."""

import pytest

from conftest import screen_text


def stamplog(machine, clock, *args):
    return machine.run("stamplog", *args, env={"DRIVEPACK_CLOCK": clock})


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
    assert run.rc == 0, run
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

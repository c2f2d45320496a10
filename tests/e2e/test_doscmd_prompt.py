"""doscmd as an interactive prompt: command lines read after "C:\\WORK>"
until EXIT or the end of the input, and DIR and SET, which show the
machine as the programs see it."""

import os

import pytest

from conftest import local_seconds

PROMPT = b"C:\\WORK>"


@pytest.fixture
def work(machine):
    """C:\\WORK holding LETTER.DOC (6 bytes), notes.txt (12 bytes), a
    directory Sub, a hidden file and a name too long for DOS to show; drive
    A with a store directory C.zip."""
    work = machine.drive("C") / "WORK"
    (work / "Sub").mkdir(parents=True)
    (work / "LETTER.DOC").write_bytes(b"hello\n")
    (work / "notes.txt").write_bytes(b"twelve bytes")
    (work / ".hidden.doc").write_bytes(b"x")
    (work / ("L" * 70 + ".DOC")).write_bytes(b"x")
    stamp = local_seconds(2021, 3, 4, 5, 6, 8)
    for name in ("Sub", "LETTER.DOC", "notes.txt"):
        os.utime(work / name, (stamp, stamp))
    store = machine.drive("A") / "C.zip"
    store.mkdir()
    (store / "DATA.DOC").write_bytes(b"z" * 1234)
    for path in (store / "DATA.DOC", store, work):
        os.utime(path, (stamp, stamp))
    return machine


def prompt(machine, *lines, **kwargs):
    """doscmd without /C, started in C:\\WORK, fed the lines."""
    data = b"".join(line.encode() + b"\r\n" for line in lines)
    return machine.run("doscmd", input=data, cwd=machine.drive("C") / "WORK", **kwargs)


def entry(name, size_or_dir, date="03-04-2021", clock="05:06"):
    field = "<DIR>     " if size_or_dir == "<DIR>" else f"{size_or_dir:>10}"
    return f"{name:<12} {field}  {date}  {clock}\r\n".encode()


def totals(files, size, dirs):
    return f"{files:>9} file(s) {size:>14} bytes\r\n{dirs:>9} dir(s)\r\n".encode()


def test_dir_lists_what_the_machine_finds(work):
    """Upper-case names in the machine's order, hidden names and names DOS
    cannot show left out, sizes, dates and times, then the counts."""
    run = prompt(work, "dir", "exit")
    assert run.rc == 0, run
    assert run.stdout == (PROMPT + b"dir\r\n" + b" Directory of C:\\WORK\r\n\r\n"
                          + entry("LETTER.DOC", 6) + entry("SUB", "<DIR>") + entry("NOTES.TXT", 12)
                          + totals(2, 18, 1) + PROMPT + b"exit\r\n")


@pytest.mark.parametrize(
    "line,heading,entries,counts",
    [
        ("dir *.doc", "C:\\WORK", [("LETTER.DOC", 6)], (1, 6, 0)),
        ("DIR a:\\c.zip", "A:\\C.ZIP", [("DATA.DOC", 1234)], (1, 1234, 0)),
        ("dir A:\\C.ZIP\\DATA.DOC", "A:\\C.ZIP", [("DATA.DOC", 1234)], (1, 1234, 0)),
        ("dir a:", "A:\\", [("C.ZIP", "<DIR>")], (0, 0, 1)),
        ("dir\\", "C:\\", [("WORK", "<DIR>")], (0, 0, 1)),
        ("dir ..", "C:\\", [("WORK", "<DIR>")], (0, 0, 1)),
    ],
)
def test_dir_of_a_pattern_a_directory_or_a_drive(work, line, heading, entries, counts):
    run = work.run("doscmd", "/C", *line.split(" ", 1), cwd=work.drive("C") / "WORK")
    assert run.rc == 0, run
    lines = run.stdout.split(b"\r\n")
    assert lines[0] == f" Directory of {heading}".encode()
    expected = b"".join(entry(name, size) for name, size in entries)
    assert b"".join(l + b"\r\n" for l in lines[2:-3]) == expected
    assert run.stdout.endswith(totals(*counts))


@pytest.mark.parametrize(
    "line,shown",
    [
        ("dir *.zip", b"File not found\r\n"),
        ("dir \\NOPE\\*.*", b"Path not found\r\n"),
        ("dir q:", b"Invalid drive specified\r\n"),
        ("dir /w", b"Invalid switch - /w\r\n"),
        ("dir a: b:", b"Too many parameters - b:\r\n"),
        ("dir " + "X" * 80, b"File not found\r\n"),   # the search finds no name that long
    ],
)
def test_dir_failures_are_told_and_fail(work, line, shown):
    run = prompt(work, line, "cd")
    assert run.rc == 0   # that of the last command, cd
    first, second = run.stdout.split(PROMPT)[1:3]
    assert first.startswith(line.encode() + b"\r\n") and first.endswith(shown), run
    assert second == b"cd\r\nC:\\WORK\r\n"
    alone = work.run("doscmd", "/C", *line.split(" ", 1), cwd=work.drive("C") / "WORK")
    assert alone.rc == 1, alone


def test_dir_keeps_its_columns_whatever_bytes_a_name_holds(work):
    """Names of UTF-8 letters, wide characters and control bytes: the size
    column starts where it starts for an ASCII name, and no byte of a name
    reaches the terminal as a control."""
    import unicodedata

    folder = work.drive("C") / "WORK" / "ODD"
    folder.mkdir()
    names = ["caf\u00e9.txt", "\u65e5\u672c.doc", "cafe\u0301.txt"]
    for name in names:
        (folder / name).write_bytes(b"x" * 7)
    (folder / "TAB\tX.TXT").write_bytes(b"x" * 7)
    (folder / b"BAD\xff.TXT".decode("utf-8", "surrogateescape")).write_bytes(b"x" * 7)
    run = work.run("doscmd", "/C", "dir", "ODD", cwd=work.drive("C") / "WORK")
    assert run.rc == 0, run
    lines = run.stdout.split(b"\r\n")[2:-3]
    assert len(lines) == 5, run

    def columns(text):
        return sum(0 if unicodedata.combining(c) else 2 if unicodedata.east_asian_width(c) == "W" else 1 for c in text)

    shown = []
    for line in lines:
        text = line.decode("utf-8")
        size_at = text.index("         7")
        assert columns(text[:size_at]) == 12 + 1 + 10 - 10, line
        assert not any(ord(c) < 32 or 0x7F <= ord(c) <= 0x9F for c in text), line
        shown.append(text[:size_at].rstrip())
    assert sorted(shown) == sorted(["CAF\u00e9.TXT", "\u65e5\u672c.DOC", "CAFE\u0301.TXT", "TAB?X.TXT", "BAD?.TXT"])


def test_set_shows_the_environment_as_the_programs_read_it(work):
    """PATH in DOS form through the drive map, COMSPEC the suite's doscmd,
    other variables as they are."""
    tools = work.drive("C") / "TOOLS"
    tools.mkdir()
    env = {"PATH": f"{tools}:/usr/bin:relative", "mydir": "WEEKLY"}
    run = prompt(work, "set", env=env)
    assert run.rc == 0, run
    shown = run.stdout.split(PROMPT)[1].split(b"\r\n")
    assert b"PATH=C:\\TOOLS;Z:\\USR\\BIN" in shown
    assert b"mydir=WEEKLY" in shown
    assert f"DRIVEPACK_C={work.drive('C')}".encode() in shown
    (comspec,) = [line for line in shown if line.startswith(b"COMSPEC=")]
    assert comspec.endswith(b"\\DOSCMD")


def test_set_shows_what_drivepack_path_and_comspec_say(work):
    run = prompt(work, "set", env={"DRIVEPACK_PATH": "A:\\BIN;C:\\TOOLS", "COMSPEC": "C:\\DOS\\CMD.EXE"})
    shown = run.stdout.split(PROMPT)[1].split(b"\r\n")
    assert b"PATH=A:\\BIN;C:\\TOOLS" in shown
    assert [line for line in shown if line.startswith(b"COMSPEC=")] == [b"COMSPEC=C:\\DOS\\CMD.EXE"]


def test_set_with_an_assignment_is_refused(work):
    run = prompt(work, "set mydir=WEEKLY", "set")
    first, second = run.stdout.split(PROMPT)[1:3]
    assert first == b"set mydir=WEEKLY\r\n"
    assert b"SET only shows the environment" in run.stderr
    assert not any(line.startswith(b"mydir=") for line in second.split(b"\r\n"))
    assert work.run("doscmd", "/C", "set", "x=1").rc == 1


def test_prompt_follows_the_current_drive_and_directory(work):
    run = prompt(work, "a:", "cd c.zip", "c:", "cd sub", "exit", "cd \\")
    assert run.rc == 0, run
    assert run.stdout == (PROMPT + b"a:\r\n" + b"A:\\>cd c.zip\r\n" + b"A:\\C.ZIP>c:\r\n"
                          + b"C:\\WORK>cd sub\r\n" + b"C:\\WORK\\SUB>exit\r\n")


@pytest.mark.parametrize(
    "lines,rc,runs",
    [
        (["dir nope"], 1, 1),                 # the end of the input ends it, with the last exit code
        (["dir nope", "echo on"], 0, 2),
        (["EXIT", "dir nope"], 0, 0),         # nothing after EXIT runs
        (["dir nope", "Exit", "echo never"], 1, 1),
    ],
)
def test_input_ends_at_exit_or_its_end(work, lines, rc, runs):
    run = prompt(work, *lines)
    assert run.rc == rc, run
    assert run.stdout.count(PROMPT) == runs + 1
    assert b"never" not in run.stdout


def test_a_program_started_from_the_prompt_sees_its_directory(work, stand_ins):
    stand_ins.add("C:\\WORK", "tool")
    run = prompt(work, "cd sub", "..\\tool x", "exit")
    assert run.rc == 0, run
    (call,) = stand_ins.calls("tool")
    assert (call["args"], call["cwd"]) == (["x"], str(work.drive("C") / "WORK" / "Sub"))

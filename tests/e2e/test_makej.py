"""makej DIR: "Listj" in the current directory, DIR first in full and in
upper case, then every directory below it, depth first and sorted, each
line ended by CR LF; links to directories are not followed."""

import os

import pytest


def makej(machine, *args, cwd=None, expect=0):
    run = machine.run("makej", *args, cwd=cwd)
    if expect is not None:
        assert run.rc == expect, run
    return run


@pytest.fixture
def data(machine):
    for name in ("b", "Alpha/zeta", "Alpha/Yankee/x", ".hidden/inner", "ELSEWHERE"):
        (machine.drive("C") / "Data" / name).mkdir(parents=True, exist_ok=True)
    (machine.drive("C") / "Data" / "file.txt").write_text("a file, not a directory")
    os.symlink(machine.drive("C") / "Data" / "ELSEWHERE", machine.drive("C") / "Data" / "linked")
    (machine.drive("C") / "WORK").mkdir()
    return machine


LISTING = b"C:\\DATA\r\nC:\\DATA\\ALPHA\r\nC:\\DATA\\ALPHA\\YANKEE\r\nC:\\DATA\\ALPHA\\YANKEE\\X\r\nC:\\DATA\\ALPHA\\ZETA\r\nC:\\DATA\\B\r\nC:\\DATA\\ELSEWHERE\r\n"


@pytest.mark.parametrize("given", ["c:\\data", "C:\\DATA\\", "..\\Data", "\\data"])
def test_lists_the_tree_into_the_current_directory(data, given):
    run = makej(data, given, cwd=data.host("C:\\WORK"))
    assert (data.host("C:\\WORK") / "Listj").read_bytes() == LISTING
    assert b"C:\\DATA\\LINKED" in run.stdout   # named, not followed


def test_a_missing_directory_gives_an_empty_listing(data):
    listj = data.drive("C") / "Listj"
    listj.write_bytes(b"C:\\OLD\r\n")
    run = makej(data, "C:\\NOPE", expect=1)
    assert listj.read_bytes() == b""
    assert b"C:\\NOPE" in run.stderr
    makej(data, "C:\\DATA\\FILE.TXT", expect=1)
    assert listj.read_bytes() == b""


# packdir's reform tail " -u -es A:\\C.zip\\NAME.EXT LINE\\*.EXT " holds at most
# 126 characters, NAME being DIR from its fourth character ("drive" for a
# root): a line may hold 97 characters less the length of NAME.
@pytest.mark.parametrize("given, longest", [("C:\\D", 96), ("C:\\DEEPER\\D", 89), ("C:\\", 92)],
                         ids=["top-level", "deeper", "drive-root"])
def test_a_line_is_as_long_as_packdirs_command_line_leaves_room_for(machine, given, longest):
    base = machine.host(given)
    prefix = given.rstrip("\\") + "\\"
    fits = "F" * (longest - len(prefix))
    too_long = "T" * (longest + 1 - len(prefix))
    (base / fits).mkdir(parents=True)
    (base / too_long / "below").mkdir(parents=True)   # longer still, and not named again

    run = makej(machine, given, expect=1)

    lines = (machine.drive("C") / "Listj").read_bytes().decode().split("\r\n")
    top = given.rstrip("\\") if given != "C:\\" else given
    assert lines == [top, prefix + fits, ""]
    assert len(lines[1]) == longest > 63   # deeper than DOS's own calls reach
    [named] = run.stderr.decode().splitlines()
    assert prefix + too_long in named and f"longer than the {longest} characters" in named


# host name of a directory below C:\P, and what the one-line reason says
UNCARRIABLE = [
    ("two words", "blank"),
    ("tab\tbed", "blank"),
    ('say "hi"', "double quote"),
    ("line\nbreak", "line break"),
    ("carriage\rreturn", "line break"),
    ("colon:name", "colon"),
    ("back\\slash", "backslash"),
]


@pytest.mark.parametrize("name, reason", UNCARRIABLE, ids=[u[1] + "-" + str(i) for i, u in enumerate(UNCARRIABLE)])
def test_a_name_a_command_line_or_dos_name_cannot_carry_is_named_not_listed(machine, name, reason):
    (machine.drive("C") / "P" / name / "inner").mkdir(parents=True)
    (machine.drive("C") / "P" / "plain").mkdir()

    run = makej(machine, "C:\\P", expect=1)

    assert (machine.drive("C") / "Listj").read_bytes() == b"C:\\P\r\nC:\\P\\PLAIN\r\n"
    [named] = run.stderr.decode().splitlines()
    assert named.startswith("makej: not listed: C:\\P\\") and reason in named and "nothing below it" in named


def test_names_that_differ_only_in_case_keep_their_host_spelling(machine):
    """Upper case would make Docs and docs one DOS name; a file DOCS beside
    the directory Tmp... is one too. Every other name stays upper case."""
    p = machine.drive("C") / "P"
    for folder in ("Docs/Sub", "docs/sub", "Tmp", "lone/Inner"):
        (p / folder).mkdir(parents=True)
    (p / "TMP").write_text("a file that upper case would name")

    makej(machine, "C:\\P")
    assert (machine.drive("C") / "Listj").read_bytes() == (
        b"C:\\P\r\nC:\\P\\Docs\r\nC:\\P\\Docs\\SUB\r\nC:\\P\\docs\r\nC:\\P\\docs\\SUB\r\n"
        b"C:\\P\\LONE\r\nC:\\P\\LONE\\INNER\r\nC:\\P\\Tmp\r\n")

    # DIR itself spelled the same way, so that the lines below it name its own
    makej(machine, "c:\\p\\docs")
    assert (machine.drive("C") / "Listj").read_bytes() == b"C:\\P\\docs\r\nC:\\P\\docs\\SUB\r\n"


def test_the_root_of_a_drive(machine):
    (machine.drive("C") / "one" / "two").mkdir(parents=True)
    makej(machine, "C:\\")
    assert (machine.drive("C") / "Listj").read_bytes() == b"C:\\\r\nC:\\ONE\r\nC:\\ONE\\TWO\r\n"

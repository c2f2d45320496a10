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


def test_a_directory_too_long_for_dos_is_named_not_cut(machine):
    root = machine.drive("C") / "D"
    long_name = "L" * 60    # C:\D\ + 60 letters: 65 characters
    (root / long_name / "below").mkdir(parents=True)
    (root / "short").mkdir()
    run = makej(machine, "C:\\D", expect=1)
    assert (machine.drive("C") / "Listj").read_bytes() == b"C:\\D\r\nC:\\D\\SHORT\r\n"
    assert f"C:\\D\\{long_name}".encode() in run.stderr


def test_the_root_of_a_drive(machine):
    (machine.drive("C") / "one" / "two").mkdir(parents=True)
    makej(machine, "C:\\")
    assert (machine.drive("C") / "Listj").read_bytes() == b"C:\\\r\nC:\\ONE\r\nC:\\ONE\\TWO\r\n"

"""backrun WHAT TARGET EXT against a recording stand-in for packdir on PATH:
the runs it makes for one directory or a list file, how it stops, its
warnings, its help text and the clean-up of the work files. Then one whole
backup with the real packdir, makej and reform."""

import datetime
import os
import subprocess
import time
import zipfile

import pytest

from conftest import BIN, SOURCE, screen_text, warning_screen

BANNER = "           WARNING!!!      WARNING!!!      WARNING!!!"
PATH = {"DRIVEPACK_PATH": "C:\\BIN"}

# A packdir stand-in that ends with the exit code given for its directory
# (a code "sigint" ends it by Ctrl-C), and leaves a work file as a real
# backup run would.
PACKDIR_ACTION = """
import signal
codes = CODES
open('REC1.TMP', 'wb').write(b'made by this run')
code = codes.get(record['args'][0] if record['args'] else '', 0)
if code == 'sigint':
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    os.kill(os.getpid(), signal.SIGINT)
sys.exit(code)
"""


class Backrun:
    def __init__(self, machine, stand_ins):
        self.machine = machine
        self.stand_ins = stand_ins
        self.work = machine.host("C:\\WORK")
        self.work.mkdir(parents=True)

    def packdir(self, codes=None):
        self.stand_ins.add("C:\\BIN", "packdir", action=PACKDIR_ACTION.replace("CODES", repr(codes or {})))

    def list_file(self, name, content):
        (self.work / f"^{name}").write_bytes(content)

    def work_files(self):
        """The work files of a run, and a person's file that matches Rec*.*
        from before the run."""
        for name in ("Listj", "LISTM"):
            (self.work / name).write_bytes(b"work\r\n")
        receipt = self.work / "RECEIPT.TXT"
        receipt.write_bytes(b"kept")
        hour_ago = time.time() - 3600
        os.utime(receipt, (hour_ago, hour_ago))

    def run(self, *args, env=None):
        return self.machine.run("backrun", *args, cwd=self.work, env={**PATH, **(env or {})})

    def packdir_args(self):
        return [c["args"] for c in self.stand_ins.calls("packdir")]

    def names(self):
        return sorted(p.name for p in self.work.iterdir() if not p.name.startswith("^"))


@pytest.fixture
def backrun(machine, stand_ins):
    return Backrun(machine, stand_ins)


@pytest.mark.parametrize("args, expected", [
    (["C:\\DATA", "A:", "DOC"], [["C:\\DATA", "A:", "DOC"]]),
    # a colon anywhere makes one directory, not a list name
    (["WEEK:1", "A:", "DOC"], [["WEEK:1", "A:", "DOC"]]),
    # without EXT packdir gets the directory and the target alone
    (["C:\\DATA", "A:"], [["C:\\DATA", "A:"]]),
], ids=["directory", "colon-anywhere", "no-ext"])
def test_one_directory(backrun, args, expected):
    backrun.packdir()
    backrun.work_files()
    run = backrun.run(*args)
    assert run.rc == 0, run
    assert backrun.packdir_args() == expected
    # the work files are gone, the older RECEIPT.TXT stays
    assert backrun.names() == ["RECEIPT.TXT"]
    assert screen_text(run.screen) == ""


@pytest.mark.parametrize("content, directories", [
    (b"C:\\DATA\r\nD:\\WORK\r\nEND\r\nC:\\NEVER\r\n", ["C:\\DATA", "D:\\WORK"]),
    # the first line is a directory even when it reads END
    (b"END\r\nC:\\X\r\nEND\r\n", ["END", "C:\\X"]),
    # only END exactly ends the list
    (b"C:\\A\r\nend\r\nEND \r\nEND\r\n", ["C:\\A", "end", "END"]),
    # no END: every line ended by a line break, not an unended last line
    (b"C:\\A\r\nC:\\B\r\n", ["C:\\A", "C:\\B"]),
    (b"C:\\A\r\nC:\\B", ["C:\\A"]),
    (b"C:\\A\nC:\\B\nEND\n", ["C:\\A", "C:\\B"]),
], ids=["end", "first-line-end", "end-exact", "no-end", "unended-last-line", "lf-only"])
def test_list_file(backrun, content, directories):
    backrun.packdir()
    backrun.list_file("WEEKLY", content)
    run = backrun.run("WEEKLY", "A:", "DOC")
    assert run.rc == 0, run
    assert [a[0] for a in backrun.packdir_args()] == directories
    assert all(a[1:] == ["A:", "DOC"] for a in backrun.packdir_args())


UNENDED = "backrun: the last line of ^WEEKLY, {}, ends without a line break and is not run\n"
FIRST = "backrun: the last line of ^WEEKLY, {}, ends without a line break and is run all the same, as the list's first line\n"


@pytest.mark.parametrize("content, directories, said", [
    (b"C:\\A\r\nC:\\B", ["C:\\A"], UNENDED.format("C:\\B")),
    (b"C:\\A\r\nC:\\B\r", ["C:\\A"], UNENDED.format("C:\\B")),   # a CR alone ends no line
    (b"C:\\A\r\nC:\\B\r\n", ["C:\\A", "C:\\B"], ""),
    (b"C:\\A\r\nEND", ["C:\\A"], ""),        # END ends the list all the same
    (b"C:\\A", ["C:\\A"], FIRST.format("C:\\A")),   # the first line is run untested
    (b"C:\\A\r\n   ", ["C:\\A"], ""),        # a blank line is never run
], ids=["unended", "cr-only", "ended", "unended-end", "only-line", "unended-blank"])
def test_an_unended_last_line_is_named(backrun, content, directories, said):
    backrun.packdir()
    backrun.list_file("WEEKLY", content)
    run = backrun.run("WEEKLY", "A:", "DOC")
    assert run.rc == 0, run
    assert [a[0] for a in backrun.packdir_args()] == directories
    assert run.stderr.decode() == said


def test_list_line_is_handed_on_unchanged(backrun, stand_ins):
    backrun.packdir()
    backrun.list_file("WEEKLY", b"C:\\DATA\r\nEND \r\nEND\r\n")
    run = backrun.run("WEEKLY", "A:")
    assert run.rc == 0, run
    tails = [c["tail"] for c in stand_ins.calls("packdir")]
    # trailing blanks of the tail are dropped by the program runner
    assert tails == [" C:\\DATA A:", " END  A:"]


def test_exit_code_2_stops_the_batch_silently(backrun):
    backrun.packdir({"C:\\B": 2})
    backrun.work_files()
    backrun.list_file("WEEKLY", b"C:\\A\r\nC:\\B\r\nC:\\C\r\nEND\r\n")
    run = backrun.run("WEEKLY", "A:", "DOC")
    assert run.rc == 2, run
    assert [a[0] for a in backrun.packdir_args()] == ["C:\\A", "C:\\B"]
    assert screen_text(run.screen) == ""
    assert backrun.names() == ["LISTM", "Listj", "REC1.TMP", "RECEIPT.TXT"]


@pytest.mark.parametrize("code", [1, 3, "sigint"])
def test_other_failure_of_packdir_is_a_warning(backrun, code):
    backrun.packdir({"C:\\B": code})
    backrun.work_files()
    backrun.list_file("WEEKLY", b"C:\\A\r\nC:\\B\r\nC:\\C\r\nEND\r\n")
    run = backrun.run("WEEKLY", "A:", "DOC")
    assert run.rc == 2, run
    assert [a[0] for a in backrun.packdir_args()] == ["C:\\A", "C:\\B"]
    assert screen_text(run.screen) == warning_screen(
        BANNER, "           packdir did not complete for C:\\B, ABORTING.")
    assert backrun.names() == ["LISTM", "Listj", "REC1.TMP", "RECEIPT.TXT"]


# packdir would take a part of such a directory for its source and the rest
# for its target and extension: another directory archived somewhere else.
@pytest.mark.parametrize("directory", [b"C:\\MY DOCS", b"C:\\A;B", b"C:\\A,B", b'"C:\\A B'],
                         ids=["blank", "semicolon", "comma", "quote"])
def test_a_directory_packdir_would_cut_apart_is_a_warning(backrun, directory):
    backrun.packdir()
    backrun.list_file("WEEKLY", b"C:\\A\r\n" + directory + b"\r\nC:\\C\r\nEND\r\n")
    run = backrun.run("WEEKLY", "A:", "DOC")
    assert run.rc == 2, run
    assert [a[0] for a in backrun.packdir_args()] == ["C:\\A"]
    assert screen_text(run.screen) == warning_screen(
        BANNER, "           Directory " + directory.decode(), "           cannot be handed to packdir whole, ABORTING.")


def test_a_directory_with_blanks_only_behind_it_is_run(backrun):
    backrun.packdir()
    backrun.list_file("WEEKLY", b"C:\\A  \r\nEND\r\n")
    run = backrun.run("WEEKLY", "A:", "DOC")
    assert run.rc == 0, run
    assert backrun.packdir_args() == [["C:\\A", "A:", "DOC"]]


def test_packdir_not_found_is_a_warning(backrun):
    run = backrun.run("C:\\DATA", "A:", "DOC")
    assert run.rc == 2, run
    assert screen_text(run.screen) == warning_screen(
        BANNER, "           packdir did not complete for C:\\DATA, ABORTING.")


def test_missing_list_file(backrun):
    backrun.packdir()
    backrun.work_files()
    run = backrun.run("WEEKLY", "A:", "DOC")
    assert run.rc == 2, run
    assert screen_text(run.screen) == warning_screen(BANNER, "           Listname WEEKLY Missing. ABRTING!!")
    assert backrun.packdir_args() == []
    assert backrun.names() == ["LISTM", "Listj", "RECEIPT.TXT"]


@pytest.mark.parametrize("args", [[], ["C:\\DATA"]], ids=["none", "no-target"])
def test_help_text(backrun, args):
    backrun.packdir()
    backrun.work_files()
    help_text = (SOURCE / "texts" / "paramerr.txt").read_bytes()
    (backrun.work / "paramerr.txt").write_bytes(help_text)
    run = backrun.run(*args)
    assert run.rc == 0, run
    assert run.stdout == help_text
    assert b"backrun WHAT TARGET EXT\r\n" in help_text
    assert backrun.packdir_args() == []
    assert backrun.names() == ["RECEIPT.TXT", "paramerr.txt"]


# ------------------------------------------------------ with the real tools

def stamp(path, when):
    t = time.mktime(when.timetuple())
    os.utime(path, (t, t))


def real_backup_tools(machine):
    missing = [name for name in ("packdir", "makej", "reform") if not (BIN / name).exists()]
    if missing:
        pytest.skip(f"not built yet: {', '.join(missing)}")
    work = machine.host("C:\\WORK")
    bin_dir = machine.host("C:\\BIN")
    work.mkdir(parents=True)
    bin_dir.mkdir(parents=True)
    (work / "reform").symlink_to(BIN / "reform")
    for name in ("packdir", "makej"):
        (bin_dir / name).symlink_to(BIN / name)
    machine.drive("A")
    return work


def test_weekly_backup_with_real_tools(machine):
    work = real_backup_tools(machine)

    when = datetime.datetime(2021, 3, 4, 5, 6, 8)
    files = {
        "DATA": {"REPORT.DOC": b"report", "LETTERS/TO.DOC": b"to whom", "LETTERS/OLD/1999.DOC": b"old",
                 "NOTES.TXT": b"not a doc"},
        "PROJ": {"PLAN.DOC": b"plan " * 1000, "SUB/PLAN.DOC": b"the other plan"},
    }
    for top, entries in files.items():
        for i, (name, content) in enumerate(entries.items()):
            path = machine.drive("C") / top / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(content)
            stamp(path, when + datetime.timedelta(minutes=i))
    (work / "^WEEKLY").write_bytes(b"C:\\DATA\r\nC:\\PROJ\r\nEND\r\n")

    run = machine.run("backrun", "WEEKLY", "A:", "DOC", cwd=work, env=PATH)
    assert run.rc == 0, run
    assert sorted(p.name for p in work.iterdir()) == ["^WEEKLY", "reform"]

    store = machine.drive("A") / "C.zip"
    assert sorted(p.name.upper() for p in store.iterdir()) == ["DATA.DOC", "PROJ.DOC"]
    for top, entries in files.items():
        archive = next(p for p in store.iterdir() if p.name.upper() == f"{top}.DOC")
        test = subprocess.run(["unzip", "-t", str(archive)], capture_output=True, text=True)
        assert test.returncode == 0, test.stdout + test.stderr
        with zipfile.ZipFile(archive) as z:
            stored = {i.filename.upper(): i for i in z.infolist() if not i.is_dir()}
            expected = {}
            for i, (name, content) in enumerate(entries.items()):
                if name.endswith(".DOC"):
                    expected[name.upper()] = (content, when + datetime.timedelta(minutes=i))
            assert sorted(stored) == sorted(expected)
            for name, (content, written) in expected.items():
                assert z.read(stored[name]) == content
                assert datetime.datetime(*stored[name].date_time) == written


def test_directories_that_differ_only_in_case_are_both_archived(machine):
    work = real_backup_tools(machine)
    for folder, content in (("Docs", b"in Docs"), ("docs", b"in docs"), ("docs/Sub", b"below docs")):
        (machine.drive("C") / "P" / folder).mkdir(parents=True, exist_ok=True)
        (machine.drive("C") / "P" / folder / "same.doc").write_bytes(content)

    for what, archive, held in [
        ("C:\\P", "P.DOC", {"Docs/same.doc": b"in Docs", "docs/same.doc": b"in docs", "docs/Sub/same.doc": b"below docs"}),
        # the source itself one of the two: its own files, not its twin's
        ("C:\\P\\docs", "P/docs.DOC", {"same.doc": b"in docs", "Sub/same.doc": b"below docs"}),
    ]:
        run = machine.run("backrun", what, "A:", "DOC", cwd=work, env=PATH)
        assert run.rc == 0, run
        with zipfile.ZipFile(machine.drive("A") / "C.zip" / archive) as z:
            assert {i.filename: z.read(i) for i in z.infolist() if not i.is_dir()} == held


def test_a_tree_deeper_than_packdir_can_hand_on_stops_the_batch(machine):
    """makej names the directory that packdir's command line cannot carry;
    packdir archives the rest and ends with 2, and backrun runs no further
    line of its list."""
    work = real_backup_tools(machine)
    deep = machine.drive("C") / "DEEP" / ("D" * 60) / ("E" * 40)
    deep.mkdir(parents=True)
    (deep / "lost.doc").write_bytes(b"below the long directory")
    (machine.drive("C") / "DEEP" / ("D" * 60) / "kept.doc").write_bytes(b"64 characters deep")
    (machine.drive("C") / "LATER").mkdir()
    (machine.drive("C") / "LATER" / "later.doc").write_bytes(b"later")
    (work / "^WEEKLY").write_bytes(b"C:\\DEEP\r\nC:\\LATER\r\nEND\r\n")

    run = machine.run("backrun", "WEEKLY", "A:", "DOC", cwd=work, env=PATH)

    assert run.rc == 2, run
    assert f"not listed: C:\\DEEP\\{'D' * 60}\\{'E' * 40}".encode() in run.stderr
    assert "NOT ARCHIVED" in screen_text(run.screen)
    with zipfile.ZipFile(machine.drive("A") / "C.zip" / "DEEP.DOC") as z:
        assert z.namelist() == [f"{'D' * 60}/kept.doc"]
    assert not (machine.drive("A") / "C.zip" / "LATER.DOC").exists()

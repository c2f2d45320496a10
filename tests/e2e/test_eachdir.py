"""eachdir with a recording stand-in for process: the runs it makes for the
directory or the list file that mydir names."""

import pytest


def run_eachdir(machine, stand_ins, mydir=None, list_content=None, list_name=None, variable="mydir"):
    work = machine.host("C:\\WORK")
    work.mkdir(parents=True, exist_ok=True)
    stand_ins.add("C:\\BIN", "process", exit_code=5)
    if list_content is not None:
        (work / f"^{list_name if list_name is not None else mydir}").write_bytes(list_content)
    env = {"DRIVEPACK_PATH": "C:\\BIN"}
    if mydir is not None:
        env[variable] = mydir
    run = machine.run("eachdir", "ignored", cwd=work, env=env)
    assert run.rc == 0, run
    assert run.stdout == b""
    return [c["args"] for c in stand_ins.calls("process")]


@pytest.mark.parametrize("mydir", ["C:\\DATA", "WEEK:1"])
def test_single_mode_runs_process_once_without_arguments(machine, stand_ins, mydir):
    calls = run_eachdir(machine, stand_ins, mydir)
    assert calls == [[]]
    assert stand_ins.calls("process")[0]["cwd"] == str(machine.host("C:\\WORK"))


@pytest.mark.parametrize("content, lines", [
    (b"C:\\DATA\r\nD:\\WORK\r\nEND\r\nC:\\NEVER\r\n", ["C:\\DATA", "D:\\WORK"]),
    # the first word decides, in any letter case
    *[(b"C:\\A\r\n" + end + b"\r\nC:\\NEVER\r\n", ["C:\\A"])
      for end in (b"end", b"End", b"END and more", b"   END", b"\\END")],
    (b"C:\\A\r\nENDING\r\nC:\\END\r\nEND\r\n", ["C:\\A", "ENDING", "C:\\END"]),
    (b"end\r\nC:\\NEVER\r\n", []),
    # an empty line runs with "1" and the empty text; blanks split the line
    (b"C:\\A\r\n\r\nC:\\DATA X\r\nEND\r\n", ["C:\\A", "", "C:\\DATA X"]),
    # no END: every line ended by a line break, not an unended last line
    (b"C:\\A\r\nC:\\B\r\n", ["C:\\A", "C:\\B"]),
    (b"C:\\A\r\nC:\\B", ["C:\\A"]),
], ids=["end", "end-small", "end-mixed", "end-words", "end-after-blanks", "end-after-backslash",
        "not-end", "first-line-end", "empty-and-blank-lines", "no-end", "unended-last-line"])
def test_list_mode(machine, stand_ins, content, lines):
    calls = run_eachdir(machine, stand_ins, "WEEKLY", list_content=content)
    assert calls == [["1", *line.split()] for line in lines]


UNENDED = "eachdir: the last line of ^WEEKLY, {}, ends without a line break and is not run\n"
FIRST = "eachdir: the last line of ^WEEKLY, {}, ends without a line break and is run all the same, as the list's first line\n"


@pytest.mark.parametrize("content, lines, said", [
    (b"C:\\A\r\nC:\\B", ["C:\\A"], UNENDED.format("C:\\B")),
    (b"C:\\A\r\n  C:\\DATA X", ["C:\\A"], UNENDED.format("  C:\\DATA X")),   # the line as it stands
    (b"C:\\A\r\nC:\\B\r\n", ["C:\\A", "C:\\B"], ""),
    (b"C:\\A\r\nend of list", ["C:\\A"], ""),   # a last line that ends the list anyway
    (b"C:\\A", ["C:\\A"], FIRST.format("C:\\A")),   # the first line is run untested
    (b"END", [], ""),
], ids=["unended", "unended-blanks", "ended", "unended-end", "only-line", "only-line-end"])
def test_an_unended_last_line_is_named(machine, stand_ins, content, lines, said):
    work = machine.host("C:\\WORK")
    work.mkdir(parents=True)
    (work / "^WEEKLY").write_bytes(content)
    stand_ins.add("C:\\BIN", "process")
    run = machine.run("eachdir", cwd=work, env={"DRIVEPACK_PATH": "C:\\BIN", "mydir": "WEEKLY"})
    assert run.rc == 0 and run.stdout == b"", run
    assert [c["args"] for c in stand_ins.calls("process")] == [["1", *line.split()] for line in lines]
    assert run.stderr.decode() == said


def test_list_line_reaches_process_whole(machine, stand_ins):
    run_eachdir(machine, stand_ins, "WEEKLY", list_content=b"  C:\\DATA X  \r\nEND\r\n")
    tails = [c["tail"] for c in stand_ins.calls("process")]
    # leading blanks stay; trailing blanks are dropped by the program runner
    assert tails == [" 1   C:\\DATA X"]


@pytest.mark.parametrize("mydir, list_name, content, expected", [
    # a missing list reads as one empty line
    ("WEEKLY", None, None, [["1"]]),
    # mydir not set: the list file is "^" alone
    (None, None, None, [["1"]]),
    (None, "", b"C:\\A\r\nEND\r\n", [["1", "C:\\A"]]),
], ids=["missing-list", "unset-missing", "unset-caret-file"])
def test_missing_list_and_unset_variable(machine, stand_ins, mydir, list_name, content, expected):
    assert run_eachdir(machine, stand_ins, mydir, content, list_name) == expected


def test_variable_name_without_regard_to_case(machine, stand_ins):
    calls = run_eachdir(machine, stand_ins, "WEEKLY", b"C:\\A\r\nEND\r\n", variable="MYDIR")
    assert calls == [["1", "C:\\A"]]

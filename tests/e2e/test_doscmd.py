"""doscmd: internal commands on the shared machine, programs and batch
files looked for as DOS does, and the exit code of the last command."""

import os

import pytest

from conftest import BIN, current_dir

BAD_COMMAND = b"Bad command or file name\r\n"


@pytest.fixture
def work(machine):
    """A machine whose current directory is C:\\WORK, with C:\\BIN on PATH."""
    (machine.drive("C") / "WORK").mkdir()
    machine.drive("A")
    machine.extra_env["DRIVEPACK_PATH"] = r"C:\BIN"
    run = machine.run("doscmd", "/C", "cd", cwd=machine.drive("C") / "WORK")
    assert run.stdout == b"C:\\WORK\r\n", run
    return machine


def cmd(machine, *words, **kwargs):
    return machine.run("doscmd", "/C", *words, **kwargs)


def test_cd_to_the_root_holds_for_the_next_program(work):
    assert cmd(work, "cd\\").stdout == b""
    run = cmd(work, "cd")
    assert (run.rc, run.stdout) == (0, b"C:\\\r\n")


@pytest.mark.parametrize(
    "words,shown",
    [
        (["cd"], b"C:\\WORK\r\n"),
        (["cd", "A:"], b"A:\\\r\n"),
        (["CHDIR", "a:"], b"A:\\\r\n"),
        (["/c", "cd"], b"C:\\WORK\r\n"),
    ],
)
def test_cd_shows_a_current_directory(work, words, shown):
    if words[0] == "/c":
        run = work.run("doscmd", *words)
    else:
        run = cmd(work, *words)
    assert (run.rc, run.stdout) == (0, shown)


def test_each_drive_keeps_its_own_directory(work):
    (work.drive("A") / "STORE").mkdir()
    (work.drive("C") / "WORK" / "SUB").mkdir()
    assert cmd(work, "cd", r"A:\store").rc == 0
    assert cmd(work, "cd..").rc == 0
    assert cmd(work, r"cd\WORK\SUB").rc == 0
    assert cmd(work, "cd", "A:").stdout == b"A:\\STORE\r\n"
    assert cmd(work, "cd").stdout == b"C:\\WORK\\SUB\r\n"


@pytest.mark.parametrize(
    "words,shown,note",
    [
        (["cd", r"\NOPE"], b"Invalid directory\r\n", ""),
        (["cd", "Q:"], b"Invalid drive specified\r\n", "DRIVEPACK_Q"),
        (["cd", r"Q:\X"], b"Invalid drive specified\r\n", "DRIVEPACK_Q"),
        (["q:"], b"Invalid drive specified\r\n", "DRIVEPACK_Q"),
    ],
)
def test_failed_cd_or_drive_changes_nothing(work, words, shown, note):
    run = cmd(work, *words)
    assert (run.rc, run.stdout) == (1, shown)
    assert note in run.stderr.decode()
    assert cmd(work, "cd").stdout == b"C:\\WORK\r\n"


@pytest.mark.parametrize(
    "mapping,reason",
    [
        ("nowhere", "DRIVEPACK_A names {path}, which does not exist"),
        ("a_file", "DRIVEPACK_A names {path}, which is not a directory"),
        ("a_file/below", "DRIVEPACK_A names {path}, which does not exist"),
        ("", "DRIVEPACK_A is empty; set it to a host directory"),
    ],
)
@pytest.mark.parametrize("program,words", [("doscmd", ["/C", "cd", "A:"]), ("packtree", [r"C:\WORK", "A:"])])
def test_a_drive_whose_variable_names_no_directory_is_told_so(work, mapping, reason, program, words):
    """The variable is set: the message says what it names, not that it is
    missing. packtree's archiver tells it; packtree warns as its Part says."""
    (work.tmp / "a_file").write_bytes(b"")
    path = str(work.tmp / mapping) if mapping else ""
    bin_on_z = "Z:" + str(BIN).replace("/", "\\")
    run = work.run(program, *words, env={"DRIVEPACK_A": path, "DRIVEPACK_PATH": bin_on_z})
    assert run.rc in (1, 2), run
    assert "drive A: does not exist: " + reason.format(path=path) in run.stderr.decode(), run
    assert "is not mapped" not in run.stderr.decode()


def test_drive_name_selects_the_drive(work):
    (work.drive("A") / "STORE").mkdir()
    assert cmd(work, "cd", r"A:\STORE").rc == 0
    run = cmd(work, "A:")
    assert (run.rc, run.stdout) == (0, b"")
    assert cmd(work, "cd").stdout == b"A:\\STORE\r\n"


@pytest.mark.parametrize(
    "words,shown",
    [
        (["echo", "hello", "world"], b"hello world\r\n"),
        (["ECHO"], b"ECHO is on\r\n"),
        (["echo."], b"\r\n"),
        (["rem", "nothing", "%1"], b""),
    ],
)
def test_echo_and_rem(work, words, shown):
    run = cmd(work, *words)
    assert (run.rc, run.stdout) == (0, shown)


def test_program_found_in_current_directory_then_on_path(work, stand_ins):
    stand_ins.add(r"C:\BIN", "tool", exit_code=3)
    run = cmd(work, "tool", "-x", r"A:\F.ZIP")
    assert run.rc == 3, run
    (call,) = stand_ins.calls("tool")
    assert call["args"] == ["-x", r"A:\F.ZIP"]
    assert call["tail"] == r" -x A:\F.ZIP"
    assert call["cwd"] == str(work.drive("C") / "WORK")

    stand_ins.add(r"C:\WORK", "tool", exit_code=0)
    assert cmd(work, "tool").rc == 0
    assert cmd(work, r"C:\BIN\TOOL.EXE").rc == 3


@pytest.mark.parametrize(
    "words,path,note",
    [
        (["nosuch", "arg"], r"C:\BIN;A:\TOOLS",
         r"nosuch not found: looked for nosuch.COM, .EXE and .BAT in C:\WORK and on the PATH C:\BIN;A:\TOOLS"),
        (["uncover.com"], ";", r"uncover.com not found: looked for uncover.com in C:\WORK; the PATH names no directory"),
        ([r"SUB\TOOL"], r"C:\BIN",   # a name with a directory is not looked for on PATH
         r"SUB\TOOL not found: looked for SUB\TOOL.COM, .EXE and .BAT where its name points"),
    ],
)
def test_unknown_name_says_what_was_looked_for_and_where(work, stand_ins, words, path, note):
    stand_ins.add(r"C:\BIN\SUB", "tool")
    run = cmd(work, *words, env={"DRIVEPACK_PATH": path})
    assert (run.rc, run.stdout) == (1, BAD_COMMAND)
    assert run.stderr.decode().startswith(f"doscmd: {note}") and run.stderr.decode().count("\n") == 1, run
    assert stand_ins.calls() == []


def test_a_program_that_a_program_cannot_find_is_named_with_the_path(work):
    """restdir hands uncover, which it cannot find, to the interpreter: DOS's
    text on standard output, the name and the PATH on standard error, and
    restdir's warning as its Part shows it."""
    (work.drive("A") / "C.zip").mkdir()
    (work.drive("A") / "C.zip" / "WORK.zip").write_bytes(b"")
    run = work.run("restdir", r"C:\WORK", "A:", cwd=work.drive("C") / "WORK")
    assert run.stdout == BAD_COMMAND, run
    assert (r"doscmd: uncover not found: looked for uncover.COM, .EXE and .BAT in C:\WORK and on the PATH C:\BIN"
            in run.stderr.decode()), run


def write_batch(machine, dos_dir, name, *lines):
    folder = machine.host(dos_dir)
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(b"".join(line.encode() + b"\r\n" for line in lines))


def test_batch_file_with_parameters(work, stand_ins):
    stand_ins.add(r"C:\BIN", "tool", exit_code=4)
    write_batch(work, r"C:\BIN", "RUN.BAT",
                "@echo off",
                "echo %0 got %1 and %2, 100%%",
                "nosuch",
                "tool %1 last",
                ":label")
    run = cmd(work, "run", "alpha", "beta")
    assert run.stdout == b"run got alpha and beta, 100%\r\n" + BAD_COMMAND
    assert [c["args"] for c in stand_ins.calls("tool")] == [["alpha", "last"]]
    assert run.rc == 4   # that of its last command


@pytest.mark.parametrize(
    "last_line,rc",
    [("tool", 4), ("echo done", 0), ("nosuch", 1), ("cd \\NOPE", 1)],
)
def test_exit_code_is_that_of_the_last_command(work, stand_ins, last_line, rc):
    stand_ins.add(r"C:\BIN", "tool", exit_code=4)
    write_batch(work, r"C:\WORK", "LAST.BAT", "tool", last_line)
    assert cmd(work, "last.bat").rc == rc


def test_child_ended_by_a_signal_fails_and_ends_the_batch(work, stand_ins):
    stand_ins.add(r"C:\BIN", "killed", action="import signal; os.kill(os.getpid(), signal.SIGTERM)")
    write_batch(work, r"C:\WORK", "STOP.BAT", "killed", "echo never")
    run = cmd(work, "stop")
    assert (run.rc, run.stdout) == (1, b"")


def test_tail_handed_by_a_parent_is_taken_exactly(work, stand_ins):
    """A parent on the machine hands doscmd its exact tail: double blanks
    reach the program doscmd starts."""
    stand_ins.add(r"C:\BIN", "tool")
    os.symlink(BIN / "doscmd", work.host(r"C:\BIN") / "doscmd")
    write_batch(work, r"C:\WORK", "NEST.BAT", "doscmd /C tool x  y")
    assert cmd(work, "nest").rc == 0
    (call,) = stand_ins.calls("tool")
    assert (call["args"], call["tail"]) == (["x", "y"], " x  y")


def test_reads_command_lines_after_the_prompt(work):
    """Lines from a pipe are written after their prompt, so that what a
    command prints starts on a line of its own."""
    run = work.run("doscmd", input=b"cd\\\r\ncd\r\nexit\r\necho never\r\n")
    assert run.rc == 0
    assert run.stdout == b"C:\\WORK>cd\\\r\nC:\\>cd\r\nC:\\\r\nC:\\>exit\r\n"


def test_the_end_of_the_input_ends_the_last_prompt_line(work):
    run = work.run("doscmd", input=b"echo x\n")
    assert (run.rc, run.stdout) == (0, b"C:\\WORK>echo x\r\nx\r\nC:\\WORK>\r\n")


@pytest.mark.parametrize(
    "words,shown,now_in",
    [
        (["cd SUB"], b"", r"C:\WORK\SUB"),
        (["cd", "SUB"], b"", r"C:\WORK\SUB"),
        (["/Ccd SUB"], b"", r"C:\WORK\SUB"),
        ([r"cd\WORK\SUB"], b"", r"C:\WORK\SUB"),
        (["cd", "SUB", "x"], b"", r"C:\WORK\SUB"),   # CD takes its first word
        (["echo two  blanks"], b"two  blanks\r\n", r"C:\WORK"),
        (['echo "quoted words"'], b'"quoted words"\r\n', r"C:\WORK"),
        (["echo", "one word", "two"], b"one word two\r\n", r"C:\WORK"),
        (["dir SUB"], b" Directory of C:\\WORK\\SUB\r\n\r\n", r"C:\WORK"),
    ],
)
def test_words_after_run_switch_are_the_line_as_sh_c_takes_it(work, words, shown, now_in):
    """From a shell, doscmd /C "cd SUB" and doscmd /C cd SUB run one line:
    the words joined by blanks, each as it stands."""
    (work.drive("C") / "WORK" / "SUB").mkdir()
    (work.drive("C") / "WORK" / "SUB" / "A.TXT").write_bytes(b"a")
    args = words if words[0].startswith("/C") else ["/C", *words]
    run = work.run("doscmd", *args)
    assert run.rc == 0, run
    assert run.stdout.startswith(shown), run
    assert current_dir(work) == now_in

"""--help and --version of the outside tools and of the seven programs:
answered on standard output with exit code 0 before the program attaches to
the machine, so also where no drive holds the working directory, and with
nothing created, changed or run."""

import os
import re
import subprocess

import pytest

from conftest import BIN, SOURCE

TOOLS = ("reform", "uncover", "makej", "move", "doscmd")
PROGRAMS = ("packdir", "packtree", "backrun", "carryset", "restdir", "stamplog", "eachdir")


def project_version():
    text = (SOURCE / "CMakeLists.txt").read_text()
    return re.search(r"project\(drivepack VERSION ([0-9.]+)", text).group(1)


def off_the_drives(machine):
    """An environment and working directory that no drive holds."""
    elsewhere = machine.tmp / "elsewhere"
    elsewhere.mkdir(exist_ok=True)
    return machine.env(DRIVEPACK_Z=str(machine.drive("C"))), elsewhere


@pytest.mark.parametrize("tool", TOOLS + PROGRAMS)
def test_version_and_help_need_no_drive(machine, tool):
    env, cwd = off_the_drives(machine)
    version = subprocess.run([str(BIN / tool), "--version"], cwd=cwd, env=env, capture_output=True)
    assert (version.returncode, version.stderr) == (0, b""), version
    assert version.stdout == f"{tool} (drivepack) {project_version()}\n".encode()

    usage = subprocess.run([str(BIN / tool), "--help"], cwd=cwd, env=env, capture_output=True)
    assert (usage.returncode, usage.stderr) == (0, b""), usage
    assert re.match(rf"usage: {tool}[ \n]".encode(), usage.stdout), usage
    assert usage.stdout.endswith(f"See {tool}(1).\n".encode())

    # Without those, the tool attaches to the machine, which refuses here.
    for other_words in (["-x", "--help"], ["--help", "C:\\DATA"]):
        other = subprocess.run([str(BIN / tool), *other_words], cwd=cwd, env=env, capture_output=True)
        assert other.returncode == 2 and b"lies on no drive" in other.stderr, (other_words, other)


@pytest.mark.parametrize("tool", TOOLS + PROGRAMS)
def test_an_answer_that_cannot_be_written_fails(machine, tool):
    with open("/dev/full", "wb") as full:
        run = subprocess.run([str(BIN / tool), "--version"], stdout=full, stderr=subprocess.PIPE, env=machine.env())
    assert run.returncode == 1
    assert run.stderr.decode().startswith(f"{tool}: cannot write to standard output")


def tree_of(root):
    """Every entry below root with its size and modification time."""
    found = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            info = os.lstat(path)
            found[os.path.relpath(path, root)] = (info.st_size, info.st_mtime_ns)
    return found


@pytest.mark.parametrize("program", PROGRAMS)
@pytest.mark.parametrize("flag", ["--help", "--version"])
def test_a_program_asked_for_help_creates_changes_and_runs_nothing(machine, stand_ins, program, flag):
    """Started in C:\\WORK with every program it could start on PATH, a Label
    and list files at hand: the answer alone, and the drives, the machine
    state and the screen as they were."""
    work = machine.drive("C") / "WORK"
    work.mkdir()
    machine.drive("A")
    for name in ("reform", "makej", "uncover", "move", "process", "doscmd"):
        stand_ins.add(r"C:\BIN", name)
    for name in ("paramerr.txt", "copyerr.txt", "Label", "^--help"):
        (work / name).write_bytes(b"C:\\WORK\r\n")
    machine.extra_env.update(DRIVEPACK_PATH=r"C:\BIN", COMSPEC=r"C:\BIN\DOSCMD", mydir="C:\\WORK")
    assert machine.run("doscmd", "/C", "cd", cwd=work).rc == 0
    before = tree_of(machine.tmp)

    run = machine.run(program, flag, cwd=work)
    assert (run.rc, run.stderr, run.screen) == (0, b"", b""), run
    if flag == "--help":
        assert run.stdout.startswith(f"usage: {program}".encode()) and run.stdout.endswith(f"See {program}(1).\n".encode())
    else:
        assert run.stdout == f"{program} (drivepack) {project_version()}\n".encode()
    assert stand_ins.calls() == []
    assert tree_of(machine.tmp) == before


def test_a_program_takes_help_only_as_its_only_argument(machine):
    """A flag further on is a parameter like any other, which stamplog
    ignores: it stamps the log."""
    run = machine.run("stamplog", "now", "--version")
    assert run.rc == 0 and run.stdout == b"", run
    assert (machine.drive("C") / "Backup.log").read_bytes().startswith(b"DATE: ")

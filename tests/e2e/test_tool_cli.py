"""--help and --version of the outside tools: answered on standard output
with exit code 0 before the tool attaches to the machine, so also where no
drive holds the working directory. The seven programs take no flags."""

import re
import subprocess

import pytest

from conftest import BIN, SOURCE

TOOLS = ("reform", "uncover", "makej", "move", "doscmd")


def project_version():
    text = (SOURCE / "CMakeLists.txt").read_text()
    return re.search(r"project\(drivepack VERSION ([0-9.]+)", text).group(1)


def off_the_drives(machine):
    """An environment and working directory that no drive holds."""
    elsewhere = machine.tmp / "elsewhere"
    elsewhere.mkdir(exist_ok=True)
    return machine.env(DRIVEPACK_Z=str(machine.drive("C"))), elsewhere


@pytest.mark.parametrize("tool", TOOLS)
def test_version_and_help_need_no_drive(machine, tool):
    env, cwd = off_the_drives(machine)
    version = subprocess.run([str(BIN / tool), "--version"], cwd=cwd, env=env, capture_output=True)
    assert (version.returncode, version.stderr) == (0, b""), version
    assert version.stdout == f"{tool} (drivepack) {project_version()}\n".encode()

    usage = subprocess.run([str(BIN / tool), "--help", "ignored"], cwd=cwd, env=env, capture_output=True)
    assert (usage.returncode, usage.stderr) == (0, b""), usage
    assert usage.stdout.startswith(f"usage: {tool} ".encode())
    assert usage.stdout.endswith(f"See {tool}(1).\n".encode())

    # Without those, the tool attaches to the machine, which refuses here.
    other = subprocess.run([str(BIN / tool), "-x", "--help"], cwd=cwd, env=env, capture_output=True)
    assert other.returncode == 2 and b"lies on no drive" in other.stderr, other


@pytest.mark.parametrize("tool", TOOLS)
def test_an_answer_that_cannot_be_written_fails(machine, tool):
    with open("/dev/full", "wb") as full:
        run = subprocess.run([str(BIN / tool), "--version"], stdout=full, stderr=subprocess.PIPE, env=machine.env())
    assert run.returncode == 1
    assert run.stderr.decode().startswith(f"{tool}: cannot write to standard output")


def test_programs_take_no_flags(machine):
    """backrun --help is backrun with WHAT "--help" and no TARGET: its help
    text, not a usage line; stamplog --version stamps the log."""
    (machine.drive("C") / "paramerr.txt").write_bytes(b"the help text\r\n")
    run = machine.run("backrun", "--help")
    assert (run.rc, run.stdout) == (0, b"the help text\r\n"), run
    run = machine.run("stamplog", "--version")
    assert run.rc == 0 and run.stdout == b"", run
    assert (machine.drive("C") / "Backup.log").read_bytes().startswith(b"DATE: ")

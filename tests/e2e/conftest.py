"""A temporary machine for end-to-end tests: drives mapped to temporary
directories, one shared machine state file, the screen captured to a file,
and the built programs and tools run as real processes."""

import os
import pathlib
import shutil
import subprocess

import pytest

BIN = pathlib.Path(os.environ.get("DRIVEPACK_BIN", pathlib.Path(__file__).resolve().parents[2] / "build" / "bin"))
SOURCE = pathlib.Path(os.environ.get("DRIVEPACK_SOURCE", pathlib.Path(__file__).resolve().parents[2]))


class Run:
    def __init__(self, proc, screen):
        self.rc = proc.returncode
        self.stdout = proc.stdout
        self.stderr = proc.stderr
        self.screen = screen

    def __repr__(self):
        return f"Run(rc={self.rc}, stdout={self.stdout!r}, stderr={self.stderr!r}, screen={self.screen!r})"


class Machine:
    """Drives are folders below tmp; drive C is always mapped, others on
    demand with drive(). The state file is shared by every run, so the
    current drive and directories carry over from run to run."""

    def __init__(self, tmp: pathlib.Path):
        self.tmp = tmp
        self.drives = {}
        self.state = tmp / "machine.state"
        self.screen_file = tmp / "screen"
        self.extra_env = {}
        self.drive("C")

    def drive(self, letter: str) -> pathlib.Path:
        letter = letter.upper()
        if letter not in self.drives:
            root = self.tmp / f"drive_{letter}"
            root.mkdir(parents=True, exist_ok=True)
            self.drives[letter] = root
        return self.drives[letter]

    def host(self, dos_name: str) -> pathlib.Path:
        """Host path of a DOS name such as 'C:\\DATA\\X.DOC' (exact case)."""
        letter, rest = dos_name[0].upper(), dos_name[2:]
        path = self.drive(letter)
        for part in rest.replace("\\", "/").split("/"):
            if part:
                path = path / part
        return path

    def env(self, **extra):
        env = {k: v for k, v in os.environ.items() if not k.startswith("DRIVEPACK_")}
        for letter, root in self.drives.items():
            env[f"DRIVEPACK_{letter}"] = str(root)
        env["DRIVEPACK_MACHINE"] = str(self.state)
        env["DRIVEPACK_SCREEN"] = str(self.screen_file)
        env.update(self.extra_env)
        env.update(extra)
        return env

    def run(self, program, *args, cwd=None, input=b"\r" * 8, env=None, timeout=120, tool_dir=None):
        """Runs a program of build/bin (or a path) with host arguments.
        cwd is a host directory; by default the root of drive C."""
        exe = program if os.path.isabs(str(program)) else str((tool_dir or BIN) / program)
        before = self.screen_file.read_bytes() if self.screen_file.exists() else b""
        proc = subprocess.run(
            [exe, *args],
            cwd=str(cwd or self.drives["C"]),
            input=input,
            capture_output=True,
            env=self.env(**(env or {})),
            timeout=timeout,
        )
        after = self.screen_file.read_bytes() if self.screen_file.exists() else b""
        return Run(proc, after[len(before):])


@pytest.fixture
def machine(tmp_path):
    return Machine(tmp_path)


def strace_works():
    """None when strace can trace here, else why not."""
    if shutil.which("strace") is None:
        return "strace is not installed"
    probe = subprocess.run(["strace", "-f", "-qq", "-o", os.devnull, "true"], capture_output=True)
    if probe.returncode != 0:
        return "strace cannot trace here: " + probe.stderr.decode(errors="replace").strip()
    return None


NOBODY = 65534


def as_nobody():
    os.setgroups([])
    os.setgid(NOBODY)
    os.setuid(NOBODY)


@pytest.fixture
def open_machine():
    """A machine whose directories an unprivileged user can reach, for what
    only such a user meets (root reads and writes every file)."""
    if os.geteuid() != 0:
        pytest.skip("needs root to run the tools as the unprivileged user nobody")
    if any(not (p.stat().st_mode & 0o001) for p in BIN.parents) or not os.access(BIN, os.X_OK):
        pytest.skip("nobody cannot reach the built tools")
    import tempfile

    root = pathlib.Path(tempfile.mkdtemp(prefix="drivepack-nobody-"))
    root.chmod(0o777)
    machine = Machine(root)
    machine.drive("A").chmod(0o777)
    yield machine
    subprocess.run(["chmod", "-R", "u+rwx", str(root)], check=False)
    shutil.rmtree(root)


def screen_text(screen: bytes) -> str:
    """The screen output with ANSI sequences taken out: what a person reads."""
    import re

    text = re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]", b"", screen)
    return text.decode("utf-8", "replace")


STAND_IN = r'''#!/usr/bin/env python3
# A recording stand-in for an outside program: appends one JSON line with
# its arguments, host working directory and tail, then acts as told.
import json, os, sys
record = {
    "name": os.path.basename(sys.argv[0]),
    "args": sys.argv[1:],
    "cwd": os.getcwd(),
    "tail": os.environ.get("DRIVEPACK_TAIL") if os.environ.get("DRIVEPACK_TAIL_PID") == str(os.getppid()) else None,
}
with open(LOG, "a") as f:
    f.write(json.dumps(record) + "\n")
ACTION
sys.exit(EXIT)
'''


class StandIns:
    """Recording stand-ins for outside programs. Each call of a stand-in
    appends a record {name, args, cwd, tail} to one log, in call order."""

    def __init__(self, machine: Machine):
        self.machine = machine
        self.log = machine.tmp / "stand_ins.log"

    def add(self, dos_dir: str, name: str, exit_code: int = 0, action: str = ""):
        """Puts an executable stand-in `name` into the DOS directory dos_dir
        (as a host file without extension, which the machine finds for
        NAME.COM or NAME.EXE). action is Python run before the exit, with
        `record` and `os` at hand."""
        folder = self.machine.host(dos_dir)
        folder.mkdir(parents=True, exist_ok=True)
        path = folder / name
        script = STAND_IN.replace("LOG", repr(str(self.log))).replace("ACTION", action).replace("EXIT", str(exit_code))
        path.write_text(script)
        path.chmod(0o755)
        return path

    def calls(self, name=None):
        import json

        if not self.log.exists():
            return []
        records = [json.loads(line) for line in self.log.read_text().splitlines() if line]
        return [r for r in records if name is None or r["name"] == name]


@pytest.fixture
def stand_ins(machine):
    return StandIns(machine)


PAUSE_PROMPT = "Strike a key when ready . . ."


def warning_screen(*lines: str) -> str:
    """What a warning leaves on the screen (as screen_text reads it): each
    line, then the pause prompt, each followed by LF CR."""
    return "".join(line + "\n\r" for line in (*lines, PAUSE_PROMPT))


# Python for a stand-in's action: host_of(dos_name) is the host path of a
# DOS name that holds its drive ("A:\C.zip\DATA.zip"), through the drive
# map, each component matched without regard to letter case and a missing
# one taken as given.
HOST_OF = r'''
def host_of(dos_name):
    path = os.environ.get("DRIVEPACK_" + dos_name[0].upper()) or "/"
    for part in dos_name[2:].replace("\\", "/").split("/"):
        if not part or part == ".":
            continue
        entries = os.listdir(path) if os.path.isdir(path) else []
        same = [e for e in entries if e == part] or [e for e in entries if e.lower() == part.lower()]
        path = os.path.join(path, same[0] if same else part)
    return path
'''


def create_arg_action(index: int) -> str:
    """A stand-in action that creates the file named by its argument `index`
    (a DOS name with drive), as an archiver leaves its archive."""
    return HOST_OF + f"open(host_of(record['args'][{index}]), 'ab').close()\n"


def move_args_action() -> str:
    """A stand-in action that moves the file named by its first argument to
    the name given second (DOS names with drive), as a mover does."""
    return HOST_OF + "import shutil\nshutil.move(host_of(record['args'][0]), host_of(record['args'][1]))\n"


def current_dir(machine: Machine, drive: str = "", cwd=None) -> str:
    """The machine's current directory as the suite's doscmd prints it
    ("C:\\WORK"): of the current drive, or of `drive` ("A:")."""
    args = ["/C", "cd"] + ([drive] if drive else [])
    run = machine.run("doscmd", *args, cwd=cwd)
    assert run.rc == 0, run
    return run.stdout.decode().strip()


def missing_from_bin(*names) -> list:
    """Those of the named programs and tools that build/bin lacks."""
    return [n for n in names if not (BIN / n).exists()]


def needs_in_bin(*names):
    """A mark that skips what it marks while build/bin lacks one of names."""
    missing = missing_from_bin(*names)
    return pytest.mark.skipif(bool(missing), reason=f"needs in build/bin: {', '.join(missing)}")


START = "C:\\WORK"
NOTES = ("extname.txt", "newname.txt")


def with_tools(machine: Machine, *drives: str, notes=NOTES) -> Machine:
    """The site of a run with the real tools: a start directory C:\\WORK
    with reform (packdir runs it from its start directory) and the notes
    beside it, the tools and packdir linked into C:\\BIN on the DOS PATH,
    and the drives named."""
    for letter in drives:
        machine.drive(letter)
    start = machine.host(START)
    start.mkdir()
    tools = machine.host("C:\\BIN")
    tools.mkdir()
    for tool in ("reform", "uncover", "makej", "move", "packdir"):
        (tools / tool).symlink_to(BIN / tool)
    (start / "reform").symlink_to(BIN / "reform")
    for text in notes:
        shutil.copy(SOURCE / "texts" / text, start / text)
    machine.extra_env["DRIVEPACK_PATH"] = "C:\\BIN"
    return machine


def run_at_start(machine: Machine, program, *args, expect=0, timeout=300):
    """Runs a program in the start directory C:\\WORK; its exit code must
    be `expect`."""
    result = machine.run(program, *args, cwd=machine.host(START), timeout=timeout)
    assert result.rc == expect, result
    return result


def host_nocase(root: pathlib.Path, relative: str, missing_ok=False):
    """The host path below root whose components match relative without
    regard to letter case, as the machine finds them. A component that is
    not there fails the test, or with missing_ok gives None."""
    path = root
    for part in relative.split("/"):
        matches = [e for e in path.iterdir() if e.name.lower() == part.lower()] if path.is_dir() else []
        if not matches:
            assert missing_ok, f"{part} missing in {path}"
            return None
        path = matches[0]
    return path


def local_seconds(year, month, day, hour, minute, second):
    """A local time as seconds since the epoch."""
    import time

    return int(time.mktime((year, month, day, hour, minute, second, 0, 0, -1)))


def put(machine, dos_name, content, stamp=None):
    """Writes the host file of a DOS name, making its folders; stamp sets
    its modification time."""
    path = machine.host(dos_name)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(content)
    if stamp is not None:
        os.utime(path, (stamp, stamp))
    return path

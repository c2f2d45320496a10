"""Bad input for every program, with the real tools behind it: list files
of binary bytes, lines of 10,000 bytes, NUL bytes, a list that is a
directory, drives that are not mapped, read-only archives and targets,
write-protected drives, and machine state files that are damaged. Each row
names the program, its arguments, the set-up, the exit code, a fragment of
the message a person reads (on the screen or standard error), and what must
hold afterwards. Whatever else happens, no file that was there before the
run is lost or changed, unless the row says which one may be."""

import os
import random
import subprocess
import zipfile
from dataclasses import dataclass, field
from typing import Callable, Optional

import pytest

from conftest import START as WORK, needs_in_bin, screen_text, with_tools

pytestmark = needs_in_bin("packdir", "packtree", "backrun", "carryset", "restdir", "stamplog", "eachdir",
                          "reform", "uncover", "makej", "move", "doscmd")

BINARY = random.Random(7).randbytes(3000)
LONG_LINE = b"C:\\" + b"X" * 10000 + b"\r\nEND\r\n"
NOT_KEPT = {"machine.state", "screen", "stand_ins.log"}


class Site:
    """Drive C with C:\\DATA (A.DOC, B.TXT) and the start directory
    C:\\WORK (RECEIPT.TXT, older than the run), the tools on the DOS PATH
    C:\\BIN (reform also in C:\\WORK, where packdir takes it from), and the
    drives A, D and E."""

    def __init__(self, machine, stand_ins):
        self.machine = machine
        self.stand_ins = stand_ins
        self.mounts = []
        with_tools(machine, "A", "D", "E", notes=())
        self.work = machine.host(WORK)
        self.put("C:\\DATA\\A.DOC", b"a document\r\n" * 20)
        self.put("C:\\DATA\\B.TXT", b"not a document")
        # a person's file that backrun's clean-up of "Rec*.*" must leave alone
        receipt = self.put(WORK + "\\RECEIPT.TXT", b"kept")
        os.utime(receipt, (1500000000, 1500000000))

    def put(self, dos_name, content=b"an archive"):
        path = self.machine.host(dos_name)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(content)
        return path

    def list_file(self, name, content):
        return self.put(f"{WORK}\\^{name}", content)

    def read_only(self, dos_name, content=b"an archive"):
        path = self.put(dos_name, content)
        path.chmod(0o444)
        return path

    def archive(self, dos_name, pattern="C:\\DATA\\*.*"):
        run = self.machine.run("reform", "-u", "-es", dos_name, pattern, cwd=self.work)
        assert run.rc == 0, run
        return self.machine.host(dos_name)

    def stand_in(self, name, action=""):
        (self.machine.host("C:\\BIN") / name).unlink(missing_ok=True)   # never write through a link to the tool
        self.stand_ins.add("C:\\BIN", name, action=action)

    def write_protected(self, letter, prepare=None):
        """Drive `letter` as a write-protected disk: a read-only memory file
        system where mounting is allowed, else a folder without write
        permission (which binds only where the tests do not run as root)."""
        root = self.machine.drive(letter)
        if os.geteuid() != 0:
            if prepare:
                prepare(root)
            root.chmod(0o555)
            return
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", str(root)],
                          capture_output=True).returncode != 0:
            pytest.skip("a write-protected drive needs a mount, which is not allowed here")
        self.mounts.append(root)
        if prepare:
            prepare(root)
        subprocess.run(["mount", "-o", "remount,ro", str(root)], check=True)

    def state(self, content: bytes):
        self.machine.state.write_bytes(content)

    def unmount(self):
        for root in reversed(self.mounts):
            subprocess.run(["umount", str(root)], check=False)


@pytest.fixture
def site(machine, stand_ins):
    site = Site(machine, stand_ins)
    yield site
    site.unmount()
    for path in machine.tmp.rglob("*"):
        if path.is_dir() and not path.is_symlink():
            path.chmod(0o755)   # so that the folder can be removed


def snapshot(machine):
    """{path below the machine's folder: bytes, or None for a directory}."""
    found = {}
    for path in sorted(machine.tmp.rglob("*")):
        name = path.relative_to(machine.tmp).as_posix()
        if name in NOT_KEPT or path.is_symlink():
            continue
        found[name] = None if path.is_dir() else path.read_bytes()
    return found


# ------------------------------------------------------------ the checks

def names_tested_clean(path):
    with zipfile.ZipFile(path) as z:
        assert z.testzip() is None
        return sorted(z.namelist())


def holds(dos_name, names):
    return lambda site, run: names_tested_clean(site.machine.host(dos_name)) == names


def no_file_on(letter):
    """Drive `letter` holds no file (a store directory made is no file)."""
    return lambda site, run: not [p for p in site.machine.drive(letter).rglob("*") if not p.is_dir()]


def nothing_else(site, run):
    return True


def calls_of(name, *expected):
    return lambda site, run: [c["args"] for c in site.stand_ins.calls(name)] == list(expected)


def both(*checks):
    return lambda site, run: all(check(site, run) for check in checks)


def tails_fit(site, run):
    calls = site.stand_ins.calls("process")
    return calls and all(c["args"][0] == "1" and len(c["tail"].encode("utf-8", "surrogateescape")) <= 126
                         for c in calls)


def moved(source, target, content=b"an archive"):
    def check(site, run):
        return not site.machine.host(source).exists() and site.machine.host(target).read_bytes() == content
    return check


@dataclass
class Row:
    id: str
    program: str
    args: list
    setup: Callable
    rc: int
    where: str            # "screen" or "stderr": where the person reads the message
    says: str             # a fragment of that message; "" when the program says nothing
    check: Callable = nothing_else
    may_change: tuple = ()   # paths below the machine's folder the run may change or remove
    env: dict = field(default_factory=dict)
    cwd: Optional[str] = None


UNMAPPED_CURRENT = b"drivepack machine state\ncurrent Q\nQ WORK\n"
VANISHED_CURRENT = b"drivepack machine state\ncurrent C\nC WORK\\GONE\n"
DAMAGED_LINE_2 = b"drivepack machine state\ncurrent \x00\n"

ROWS = [
    # ---------------------------------------------------------- backrun
    Row("backrun-binary-list", "backrun", ["LIST", "A:", "DOC"], lambda s: s.list_file("LIST", BINARY),
        2, "screen", " cannot be handed to packdir whole, ABORTING.", no_file_on("A")),
    Row("backrun-long-line", "backrun", ["LIST", "A:", "DOC"], lambda s: s.list_file("LIST", LONG_LINE),
        2, "screen", "packdir did not complete for C:\\XXXX", no_file_on("A")),
    Row("backrun-nul-in-line", "backrun", ["LIST", "A:", "DOC"],
        lambda s: s.list_file("LIST", b"C:\\DATA\x00junk\r\nEND\r\n"),
        0, "screen", "", holds("A:\\C.zip\\DATA.DOC", ["A.DOC"])),
    Row("backrun-list-is-directory", "backrun", ["LIST", "A:", "DOC"],
        lambda s: s.put(WORK + "\\^LIST\\NOTE.TXT", b"C:\\DATA\r\nEND\r\n"),
        2, "screen", "Listname LIST names no directory. ABRTING!!",
        both(no_file_on("A"), lambda s, r: not s.machine.host("C:\\A.zip").exists())),
    Row("backrun-empty-lines-passed-over", "backrun", ["LIST", "A:", "DOC"],
        lambda s: s.list_file("LIST", b"\r\n  \r\nC:\\DATA\r\nEND\r\n"),
        0, "screen", "", both(holds("A:\\C.zip\\DATA.DOC", ["A.DOC"]),
                              lambda s, r: not s.machine.host("C:\\A.zip").exists())),
    Row("backrun-unmapped-target", "backrun", ["C:\\DATA", "Q:", "DOC"], lambda s: None,
        2, "stderr", "DRIVEPACK_Q"),
    Row("backrun-read-only-archive", "backrun", ["C:\\DATA", "A:", "DOC"],
        lambda s: s.read_only("A:\\C.zip\\DATA.DOC"), 2, "stderr", "read-only"),
    Row("backrun-damaged-state", "backrun", ["C:\\DATA", "A:", "DOC"], lambda s: s.state(DAMAGED_LINE_2),
        2, "stderr", "is damaged at line 2; remove it", no_file_on("A")),

    # --------------------------------------------------------- carryset
    Row("carryset-binary-list", "carryset", ["LIST", "E:", "A:", "DOC"],
        lambda s: (s.list_file("LIST", BINARY), s.put("E:\\C.zip\\DATA.DOC")),
        2, "screen", " MISSING!       ABORTING MOVE!!"),
    Row("carryset-long-line", "carryset", ["LIST", "E:", "A:", "DOC"],
        lambda s: (s.list_file("LIST", LONG_LINE), s.put("E:\\C.zip\\DATA.DOC")), 2, "screen", "File E:\\C.zip\\XXXX"),
    Row("carryset-nul-in-line", "carryset", ["LIST", "E:", "A:", "DOC"],
        lambda s: (s.list_file("LIST", b"C:\\DATA\x00junk\r\nEND\r\n"), s.put("E:\\C.zip\\DATA.DOC")),
        0, "screen", "....MOVING COMPRESSED FILE... Please wait", moved("E:\\C.zip\\DATA.DOC", "A:\\C.zip\\DATA.DOC"),
        may_change=("drive_E/C.zip/DATA.DOC",)),
    Row("carryset-list-is-directory", "carryset", ["LIST", "E:", "A:", "DOC"],
        lambda s: (s.put(WORK + "\\^LIST\\NOTE.TXT", b"C:\\DATA\r\nEND\r\n"), s.put("E:\\C.zip\\DATA.DOC")),
        2, "screen", "File E:\\.zip\\drive.DOC MISSING!"),
    Row("carryset-unmapped-source", "carryset", ["C:\\DATA", "Q:", "A:", "DOC"], lambda s: None,
        2, "screen", "File Q:\\C.zip\\DATA.DOC MISSING!"),
    Row("carryset-unmapped-target", "carryset", ["C:\\DATA", "E:", "Q:", "DOC"], lambda s: s.put("E:\\C.zip\\DATA.DOC"),
        2, "stderr", "DRIVEPACK_Q", lambda s, r: "NOT MOVED!" in screen_text(r.screen)),
    Row("carryset-read-only-target", "carryset", ["C:\\DATA", "E:", "A:", "DOC"],
        lambda s: (s.put("E:\\C.zip\\DATA.DOC", b"new"), s.read_only("A:\\C.zip\\DATA.DOC", b"kept")),
        2, "stderr", "read-only", lambda s, r: "NOT MOVED!" in screen_text(r.screen)),
    Row("carryset-read-only-source", "carryset", ["C:\\DATA", "E:", "A:", "DOC"],
        lambda s: s.read_only("E:\\C.zip\\DATA.DOC"), 2, "stderr", "read-only", no_file_on("A")),
    Row("carryset-write-protected-target", "carryset", ["C:\\DATA", "E:", "A:", "DOC"],
        lambda s: (s.put("E:\\C.zip\\DATA.DOC"), s.write_protected("A")),
        2, "screen", "File E:\\C.zip\\DATA.DOC NOT MOVED!"),
    Row("carryset-unmapped-current-drive", "carryset", ["C:\\DATA", "E:", "A:", "DOC"],
        lambda s: (s.put("E:\\C.zip\\DATA.DOC"), s.state(UNMAPPED_CURRENT)),
        2, "stderr", "names the current drive Q:, which does not exist (DRIVEPACK_Q", no_file_on("A")),

    # ---------------------------------------------------------- restdir
    Row("restdir-binary-swmsg", "restdir", ["C:\\DATA", "A:", "^DOC"],
        lambda s: (s.archive("A:\\C.zip\\DATA.DOC", "C:\\DATA\\*.DOC"), s.put(WORK + "\\swmsg", BINARY)),
        0, "screen", "Strike a key when ready", lambda s, r: (s.work / "swmsg").read_bytes() == b"1\r\n",
        may_change=("drive_C/WORK/swmsg",)),
    Row("restdir-long-swmsg", "restdir", ["C:\\DATA", "A:", "^DOC"],
        lambda s: (s.archive("A:\\C.zip\\DATA.DOC", "C:\\DATA\\*.DOC"),
                   s.put(WORK + "\\swmsg", b"1" * 10000 + b"\r\n")),
        0, "screen", "Strike a key when ready", lambda s, r: (s.work / "swmsg").read_bytes() == b"1\r\n",
        may_change=("drive_C/WORK/swmsg",)),
    Row("restdir-swmsg-is-directory", "restdir", ["C:\\DATA", "A:", "^DOC"],
        lambda s: (s.archive("A:\\C.zip\\DATA.DOC", "C:\\DATA\\*.DOC"), (s.work / "swmsg").mkdir()),
        0, "screen", "Strike a key when ready",
        lambda s, r: (s.work / "swmsg").is_dir() and s.machine.host("C:\\DATA\\DOCx\\A.DOC").is_file()),
    Row("restdir-unmapped-store", "restdir", ["C:\\DATA", "Q:"], lambda s: None,
        2, "screen", "File Q:\\C.zip\\DATA does not exist."),
    Row("restdir-read-only-file-in-target", "restdir", ["C:\\DATA", "A:"],
        lambda s: (s.archive("A:\\C.zip\\DATA"), s.machine.host("C:\\DATA\\A.DOC").chmod(0o444)),
        2, "stderr", "A.DOC exists and is read-only",
        lambda s, r: "Restore of A:\\C.zip\\DATA did NOT complete!" in screen_text(r.screen)),
    Row("restdir-write-protected-target", "restdir", ["D:\\DATA", "A:"],
        lambda s: (s.archive("A:\\D.zip\\DATA"), s.write_protected("D", lambda root: (root / "DATA").mkdir())),
        2, "screen", "Restore of A:\\D.zip\\DATA did NOT complete!"),
    Row("restdir-archive-of-binary-bytes", "restdir", ["C:\\DATA", "A:"], lambda s: s.put("A:\\C.zip\\DATA", BINARY),
        2, "stderr", "is not a ZIP archive",
        lambda s, r: "did NOT complete!" in screen_text(r.screen)),
    Row("restdir-archive-is-directory", "restdir", ["C:\\DATA", "A:"],
        lambda s: s.put("A:\\C.zip\\DATA\\OLD.DOC"), 2, "stderr", "cannot find the archive A:\\C.zip\\DATA"),
    Row("restdir-directory-too-long", "restdir", ["C:\\" + "X" * 120, "A:"], lambda s: None,
        2, "stderr", "DOS passes at most 126"),
    Row("restdir-binary-state", "restdir", ["C:\\DATA", "A:"], lambda s: s.state(BINARY),
        2, "stderr", "is damaged at line 1; remove it"),

    # --------------------------------------------------------- stamplog
    Row("stamplog-read-only-log", "stamplog", [], lambda s: s.read_only(WORK + "\\Backup.log", b"earlier line\r\n"),
        2, "stderr", "could not be written whole to Backup.log"),
    Row("stamplog-log-is-directory", "stamplog", [], lambda s: (s.work / "Backup.log").mkdir(),
        2, "stderr", "could not be written whole to Backup.log"),
    Row("stamplog-write-protected-drive", "stamplog", [],
        lambda s: s.write_protected("D", lambda root: (root / "LOGS").mkdir()),
        2, "stderr", "could not be written whole to Backup.log", cwd="D:\\LOGS"),
    Row("stamplog-vanished-current-directory", "stamplog", [], lambda s: s.state(VANISHED_CURRENT),
        2, "stderr", "names the current directory C:\\WORK\\GONE, which does not exist",
        lambda s, r: not (s.work / "Backup.log").exists()),

    # ---------------------------------------------------------- eachdir
    Row("eachdir-binary-list", "eachdir", [], lambda s: (s.stand_in("process"), s.list_file("LIST", BINARY)),
        0, "screen", "", tails_fit, env={"mydir": "LIST"}),
    Row("eachdir-long-line", "eachdir", [], lambda s: (s.stand_in("process"), s.list_file("LIST", LONG_LINE)),
        0, "stderr", "is longer than a list line can be and is not run", calls_of("process"), env={"mydir": "LIST"}),
    Row("eachdir-long-line-ending-in-a-directory", "eachdir", [],
        lambda s: (s.stand_in("process"), s.list_file("LIST", b"C:\\" + b"X" * 150 + b"C:\\DATA\r\nC:\\A\r\nEND\r\n")),
        0, "stderr", "is longer than a list line can be and is not run", calls_of("process", ["1", "C:\\A"]),
        env={"mydir": "LIST"}),
    Row("eachdir-line-too-long-for-the-command-line", "eachdir", [],
        lambda s: (s.stand_in("process"), s.list_file("LIST", b"C:\\A\r\nC:\\" + b"Y" * 121 + b"\r\nEND\r\n")),
        0, "stderr", "is longer than the command line of process can carry and is not run",
        calls_of("process", ["1", "C:\\A"]), env={"mydir": "LIST"}),
    Row("eachdir-nul-in-line", "eachdir", [],
        lambda s: (s.stand_in("process"), s.list_file("LIST", b"C:\\A\x00B\r\nEND\r\n")),
        0, "screen", "", calls_of("process", ["1", "C:\\A"]), env={"mydir": "LIST"}),
    Row("eachdir-list-is-directory", "eachdir", [],
        lambda s: (s.stand_in("process"), s.put(WORK + "\\^LIST\\NOTE.TXT", b"C:\\DATA\r\n")),
        0, "screen", "", calls_of("process", ["1"]), env={"mydir": "LIST"}),
    Row("eachdir-mydir-of-10000-bytes", "eachdir", [], lambda s: s.stand_in("process"),
        0, "screen", "", calls_of("process", ["1"]), env={"mydir": "L" * 10000}),
    Row("eachdir-unmapped-drive", "eachdir", [], lambda s: s.stand_in("process"),
        0, "screen", "", calls_of("process", []), env={"mydir": "Q:\\DATA"}),
    Row("eachdir-state-is-directory", "eachdir", [], lambda s: (s.stand_in("process"), s.machine.state.mkdir()),
        2, "stderr", "machine.state is a directory; DRIVEPACK_MACHINE must name a regular file", calls_of("process"), env={"mydir": "Q:\\DATA"}),

    # ---------------------------------------------------------- packdir
    Row("packdir-binary-listj", "packdir", ["C:\\DATA", "A:", "DOC"],
        lambda s: s.stand_in("makej", f"open('Listj', 'wb').write({BINARY!r})"),
        2, "screen", "Directory Path C:\\DATA NOT FOUND, ABORTING.", no_file_on("A")),
    Row("packdir-long-listj-line", "packdir", ["C:\\DATA", "A:", "DOC"],
        lambda s: s.stand_in("makej", "open('Listj', 'wb').write(b'C:\\\\DATA\\r\\nC:\\\\DATA\\\\'"
                                      " + b'Y' * 10000 + b'\\r\\n')"),
        2, "screen", "Could NOT CREATE A:\\C.zip\\DATA.DOC", holds("A:\\C.zip\\DATA.DOC", ["A.DOC"])),
    Row("packdir-nul-in-listj", "packdir", ["C:\\DATA", "A:", "DOC"],
        lambda s: s.stand_in("makej", "open('Listj', 'wb').write(b'C:\\\\DATA\\x00ZZ\\r\\n')"),
        0, "screen", "", holds("A:\\C.zip\\DATA.DOC", ["A.DOC"])),
    Row("packdir-listj-is-directory", "packdir", ["C:\\DATA", "A:", "DOC"],
        lambda s: s.stand_in("makej", "os.makedirs('Listj', exist_ok=True)"),
        2, "screen", "Directory Path C:\\DATA NOT FOUND, ABORTING.", no_file_on("A")),
    Row("packdir-unmapped-source", "packdir", ["Q:\\DATA", "A:", "DOC"], lambda s: None,
        2, "stderr", "DRIVEPACK_Q", lambda s, r: "Directory Path Q:\\DATA NOT FOUND" in screen_text(r.screen)),
    Row("packdir-read-only-archive", "packdir", ["C:\\DATA", "A:", "DOC"],
        lambda s: s.read_only("A:\\C.zip\\DATA.DOC"), 2, "stderr", "read-only"),
    Row("packdir-write-protected-target", "packdir", ["C:\\DATA", "A:", "DOC"], lambda s: s.write_protected("A"),
        2, "screen", "Could NOT CREATE A:\\C.zip\\DATA.DOC"),
    Row("packdir-cut-state", "packdir", ["C:\\DATA", "A:", "DOC"],
        lambda s: s.state(b"drivepack machine state\ncurrent C\nC WO"),
        2, "stderr", "is damaged at line 3; remove it", no_file_on("A")),

    # --------------------------------------------------------- packtree
    Row("packtree-binary-label", "packtree", ["C:\\DATA", "A:"],
        lambda s: s.put(WORK + "\\Label", b"\x01\xff \x1b[31m\x9b\r\n"),
        2, "screen", " was NOT CREATED.", lambda s, r: not s.machine.host("A:\\C.zip").exists() or
        os.listdir(s.machine.host("A:\\C.zip")) == []),
    Row("packtree-long-label", "packtree", ["C:\\DATA", "A:"],
        lambda s: s.put(WORK + "\\Label", b"L" * 10000 + b"\r\n"),
        2, "screen", "FILE A:\\C.zip\\DATA.LLLL", lambda s, r: os.listdir(s.machine.host("A:\\C.zip")) == []),
    Row("packtree-nul-label", "packtree", ["C:\\DATA", "A:"], lambda s: s.put(WORK + "\\Label", b"\x00MON\r\n"),
        0, "screen", "", holds("A:\\C.zip\\DATA.", ["A.DOC", "B.TXT"])),
    Row("packtree-unmapped-target", "packtree", ["C:\\DATA", "Q:"], lambda s: None,
        2, "stderr", "DRIVEPACK_Q", lambda s, r: "FILE Q:\\C.zip\\DATA.zip was NOT CREATED." in screen_text(r.screen)),
    Row("packtree-read-only-archive", "packtree", ["C:\\DATA", "A:"],
        lambda s: s.read_only("A:\\C.zip\\DATA.zip"), 2, "stderr", "read-only"),
    Row("packtree-write-protected-target", "packtree", ["C:\\DATA", "A:"], lambda s: s.write_protected("A"),
        2, "screen", "FILE A:\\C.zip\\DATA.zip was NOT CREATED."),
    Row("packtree-unmapped-current-drive", "packtree", ["C:\\DATA", "A:"], lambda s: s.state(UNMAPPED_CURRENT),
        2, "stderr", "names the current drive Q:", no_file_on("A")),
]


@pytest.mark.parametrize("row", ROWS, ids=[row.id for row in ROWS])
def test_bad_input(site, row):
    row.setup(site)
    state_before = site.machine.state.read_bytes() if site.machine.state.is_file() else None
    before = snapshot(site.machine)

    run = site.machine.run(row.program, *row.args, cwd=site.machine.host(row.cwd or WORK), env=row.env, timeout=60)

    assert run.rc == row.rc, run
    if row.where == "screen":
        shown = screen_text(run.screen).replace("\r\n", "")   # the screen wraps its lines at 80 columns
    else:
        shown = run.stderr.decode("utf-8", "replace")
    if row.says:
        assert row.says in shown, run
    elif row.where == "screen":
        assert shown == "", run
    if row.where == "stderr":
        assert shown.count("\n") == 1 and shown.startswith(("reform: ", "uncover: ", "move: ", "makej: ",
                                                              row.program + ": ")), run
    assert b"Sanitizer" not in run.stderr and b"runtime error" not in run.stderr, run
    assert row.check(site, run), run

    # nothing that was there is lost or changed, the state file included
    after = snapshot(site.machine)
    for name, content in before.items():
        if name not in row.may_change and not any(name.startswith(p + "/") for p in row.may_change):
            assert after.get(name, "lost") == content, f"{name} was lost or changed: {run}"
    if state_before is not None and run.rc == 2 and b"machine state file" in run.stderr:
        assert site.machine.state.read_bytes() == state_before

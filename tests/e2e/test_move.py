"""move SOURCE TARGET: one file moved under DOS names, renamed on one file
system and copied, flushed and renamed into place across two, the source
kept whole whenever the move fails."""

import os
import pathlib
import resource
import shutil
import signal
import subprocess
import tempfile

import pytest

from conftest import BIN

STAMP = 981173106  # 2001-02-03 04:05:06 UTC, an even second as DOS keeps it


def put(path: pathlib.Path, data: bytes, mode=0o644) -> pathlib.Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    path.chmod(mode)
    os.utime(path, (STAMP, STAMP))
    return path


def entries(folder: pathlib.Path) -> list:
    """Every name in a folder, hidden ones (a temporary copy) included."""
    return sorted(os.listdir(folder)) if folder.exists() else []


@pytest.fixture
def other_fs_drive(machine):
    """Drive E on another file system than the machine's other drives, so
    that a move between them cannot rename."""
    shm = pathlib.Path("/dev/shm")
    if not shm.is_dir() or os.stat(shm).st_dev == os.stat(machine.tmp).st_dev:
        pytest.skip("no second file system at /dev/shm to move across")
    root = pathlib.Path(tempfile.mkdtemp(prefix="drivepack-move-", dir=shm))
    machine.drives["E"] = root
    yield root
    shutil.rmtree(root, ignore_errors=True)


MOVES = [
    # name, cwd below C, source (DOS), where it lies (host, relative to the drive folders), target (DOS), where it lands
    ("within a drive", "", r"C:\DATA\REPORT.DOC", "C/DATA/REPORT.DOC", r"C:\OLD\REPORT.DOC", "C/OLD/REPORT.DOC"),
    ("across drives", "", r"E:\C.zip\DATA.DOC", "E/C.zip/DATA.DOC", r"A:\C.zip\DATA.DOC", "A/C.zip/DATA.DOC"),
    ("relative names, any case", "DATA", "report.doc", "C/DATA/Report.doc", r"..\old\r.doc", "C/OLD/r.doc"),
]


@pytest.mark.parametrize("name,cwd,source,source_host,target,target_host", MOVES, ids=[m[0] for m in MOVES])
def test_moves_one_file(machine, name, cwd, source, source_host, target, target_host):
    for letter in "ACE":
        machine.drive(letter)
    host = lambda rel: machine.drive(rel[0]) / rel[2:]
    (machine.drive("C") / "OLD").mkdir()
    (machine.drive("A") / "C.zip").mkdir()
    put(host(source_host), b"the archive\r\n" * 100, mode=0o640)

    run = machine.run("move", source, target, cwd=machine.drive("C") / cwd)

    assert run.rc == 0, run
    assert b"moved" in run.stdout
    moved = host(target_host)
    assert moved.read_bytes() == b"the archive\r\n" * 100
    assert moved.stat().st_mtime == STAMP
    assert moved.stat().st_mode & 0o777 == 0o640
    assert not host(source_host).exists()


@pytest.mark.parametrize("across", [False, True], ids=["rename", "copy"])
def test_replaces_an_existing_target_under_its_own_name(machine, request, across):
    target_root = request.getfixturevalue("other_fs_drive") if across else machine.drive("A")
    letter = "E" if across else "A"
    put(machine.drive("C") / "new.doc", b"new contents")
    put(target_root / "store" / "data.doc", b"old contents, longer than the new ones")

    run = machine.run("move", r"C:\NEW.DOC", letter + r":\STORE\DATA.DOC")

    assert run.rc == 0, run
    assert entries(target_root / "store") == ["data.doc"]   # replaced in place, no temporary left
    assert (target_root / "store" / "data.doc").read_bytes() == b"new contents"
    assert not (machine.drive("C") / "new.doc").exists()


# target (DOS), host path it lands at below drive A, the store directory C.zip being there already
MISSING_DIRECTORIES = [
    ("inside the store", r"A:\C.zip\DATA\OLD.DOC", "C.zip/DATA/OLD.DOC"),
    ("several, in the case given", r"a:\c.zip\Data\Deeper\Old.doc", "C.zip/Data/Deeper/Old.doc"),
    ("relative to the current directory", r"A:NEW\X.DOC", "NEW/X.DOC"),
]


@pytest.mark.parametrize("name,target,lands", MISSING_DIRECTORIES, ids=[m[0] for m in MISSING_DIRECTORIES])
@pytest.mark.parametrize("across", [False, True], ids=["rename", "copy"])
def test_makes_the_missing_directories_of_the_target(machine, request, name, target, lands, across):
    source_root = request.getfixturevalue("other_fs_drive") if across else machine.drive("C")
    letter = "E" if across else "C"
    put(source_root / "X.DOC", b"the archive")
    (machine.drive("A") / "C.zip").mkdir()

    run = machine.run("move", letter + r":\X.DOC", target)

    assert run.rc == 0, run
    assert (machine.drive("A") / lands).read_bytes() == b"the archive"
    assert (machine.drive("A") / lands).stat().st_mtime == STAMP
    assert not (source_root / "X.DOC").exists()
    # nothing but the one file and its directories
    made = sorted(str(p.relative_to(machine.drive("A"))) for p in machine.drive("A").rglob("*"))
    parts = pathlib.PurePath(lands).parts
    assert made == sorted({"C.zip"} | {str(pathlib.PurePath(*parts[:i])) for i in range(1, len(parts) + 1)})


def test_copy_across_file_systems_keeps_time_and_permissions(machine, other_fs_drive):
    data = os.urandom(300_000)   # several copy buffers
    put(other_fs_drive / "C.zip" / "DATA.DOC", data, mode=0o600)
    (machine.drive("A") / "C.zip").mkdir()

    run = machine.run("move", r"E:\C.zip\DATA.DOC", r"A:\C.zip\DATA.DOC")

    assert run.rc == 0, run
    moved = machine.drive("A") / "C.zip" / "DATA.DOC"
    assert moved.read_bytes() == data
    assert moved.stat().st_mtime == STAMP
    assert moved.stat().st_mode & 0o7777 == 0o600
    assert entries(machine.drive("A") / "C.zip") == ["DATA.DOC"]
    assert entries(other_fs_drive / "C.zip") == []


@pytest.mark.parametrize("across", [False, True], ids=["same-fs", "other-fs"])
@pytest.mark.parametrize("leads_to", ["REAL.DOC", "../OTHER/REAL.DOC", "absolute"])
def test_a_source_that_is_a_link_is_moved_as_the_file_it_leads_to(machine, request, across, leads_to):
    """A link in the source store shows its archive under the source name;
    after the move the target name shows it, whatever the link's text: the
    file's bytes are carried, the link is removed and the file it leads to
    stays where it is."""
    target_root = request.getfixturevalue("other_fs_drive") if across else machine.drive("A")
    letter = "E" if across else "A"
    store = machine.drive("C") / "C.zip"
    real = put(store.parent / "OTHER" / "REAL.DOC" if leads_to.startswith("..") else store / "REAL.DOC",
               b"the archive the link shows")
    store.mkdir(exist_ok=True)
    (store / "LINK.DOC").symlink_to(real if leads_to == "absolute" else leads_to)

    run = machine.run("move", r"C:\C.zip\LINK.DOC", letter + r":\NEW\LINK.DOC")

    assert run.rc == 0, run
    moved = target_root / "NEW" / "LINK.DOC"
    assert not moved.is_symlink() and moved.read_bytes() == b"the archive the link shows"
    assert moved.stat().st_mtime == STAMP
    assert not os.path.lexists(store / "LINK.DOC")
    assert real.read_bytes() == b"the archive the link shows"


def test_same_file_under_two_spellings_is_left_alone(machine):
    put(machine.drive("C") / "DATA" / "REPORT.DOC", b"keep")

    run = machine.run("move", r"C:\DATA\REPORT.DOC", r"c:\data\report.doc")

    assert run.rc == 0, run
    assert b"nothing to move" in run.stdout
    assert (machine.drive("C") / "DATA" / "REPORT.DOC").read_bytes() == b"keep"


FAILURES = [
    # name, target, set-up, words the one-line reason holds
    ("missing source", r"A:\OUT\X.DOC", "no source", "File not found"),
    ("a file where a target directory goes", r"A:\OUT\FILE\SUB\X.DOC", "file in the way", "not a directory"),
    ("above the target drive", r"A:\..\OUTSIDE\X.DOC", "", "Path not found"),
    ("FIFO target", r"A:\OUT\X.DOC", "fifo target", "not a regular file"),
    ("read-only target", r"A:\OUT\X.DOC", "read-only target", "Access denied"),
    ("read-only source", r"A:\OUT\X.DOC", "read-only source", "Access denied"),
    ("source is a directory", r"A:\OUT\X.DOC", "source directory", "directory"),
    ("target is a directory", r"A:\OUT", "", "directory"),
    ("unmapped drive", r"Q:\X.DOC", "", "DRIVEPACK_Q"),
]


@pytest.mark.parametrize("name,target,setup,reason", FAILURES, ids=[f[0] for f in FAILURES])
@pytest.mark.parametrize("across", [False, True], ids=["same-fs", "other-fs"])
def test_failure_keeps_source_and_target(machine, request, name, target, setup, reason, across):
    source_root = request.getfixturevalue("other_fs_drive") if across else machine.drive("C")
    letter = "E" if across else "C"
    source = source_root / "X.DOC"
    if setup == "source directory":
        source.mkdir()
    elif setup != "no source":
        put(source, b"precious", mode=0o444 if setup == "read-only source" else 0o644)
    out = machine.drive("A") / "OUT"
    out.mkdir()
    if setup == "read-only target":
        put(out / "X.DOC", b"kept", mode=0o444)
    kept_in_out = {"read-only target": ["X.DOC"], "fifo target": ["X.DOC"], "file in the way": ["FILE"]}
    if setup == "file in the way":
        put(out / "FILE", b"a file")
    if setup == "fifo target":
        os.mkfifo(out / "X.DOC")

    run = machine.run("move", letter + r":\X.DOC", target)

    assert run.rc == 1, run
    lines = run.stderr.decode().splitlines()
    assert len(lines) == 1 and lines[0].startswith("move: ") and reason in lines[0], run
    if source.is_file():
        assert source.read_bytes() == b"precious"
    assert entries(source_root) == ([] if setup == "no source" else ["X.DOC"])
    assert entries(out) == kept_in_out.get(setup, [])
    assert entries(machine.drive("A")) == ["OUT"]   # no directory made, neither inside A nor above it
    assert not (machine.drive("A").parent / "OUTSIDE").exists()
    if setup == "read-only target":
        assert (out / "X.DOC").read_bytes() == b"kept"


def move_onto_a_full_disk(machine, target):
    """move E:\\BIG.DOC to target, with every file it writes limited to 64 KiB."""
    def limit_file_size():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (64 * 1024, 64 * 1024))

    return subprocess.run(
        [str(BIN / "move"), r"E:\BIG.DOC", target],
        cwd=str(machine.drive("C")), env=machine.env(), capture_output=True,
        preexec_fn=limit_file_size, timeout=120,
    )


def test_full_disk_during_copy_keeps_source_and_old_target(machine, other_fs_drive):
    """A file size limit makes the copy's writes fail part way, as a full
    disk does: first a short write, then EFBIG."""
    data = os.urandom(1 << 20)
    put(other_fs_drive / "BIG.DOC", data)
    put(machine.drive("A") / "BIG.DOC", b"the earlier version")

    proc = move_onto_a_full_disk(machine, r"A:\BIG.DOC")

    assert proc.returncode == 1, proc
    assert b"disk is full" in proc.stderr
    assert len(proc.stderr.decode().splitlines()) == 1
    assert (other_fs_drive / "BIG.DOC").read_bytes() == data
    assert entries(machine.drive("A")) == ["BIG.DOC"]
    assert (machine.drive("A") / "BIG.DOC").read_bytes() == b"the earlier version"


def test_directories_made_for_a_move_that_fails_are_taken_away(machine, other_fs_drive):
    data = os.urandom(1 << 20)
    put(other_fs_drive / "BIG.DOC", data)
    machine.drive("A")

    proc = move_onto_a_full_disk(machine, r"A:\NEW\DEEP\BIG.DOC")

    assert proc.returncode == 1, proc
    assert b"disk is full" in proc.stderr
    assert (other_fs_drive / "BIG.DOC").read_bytes() == data
    assert entries(machine.drive("A")) == []


def test_usage(machine):
    run = machine.run("move", r"C:\ONLY.DOC")
    assert run.rc == 2
    assert b"usage" in run.stderr


@pytest.mark.parametrize("across", [False, True], ids=["rename", "copy"])
def test_a_move_waits_for_the_writer_that_holds_its_target(machine, request, across):
    """An archive's writer (reform) holds the lock of its directory until
    the archive is in place; a move over it comes after."""
    import fcntl
    import time

    source_root = request.getfixturevalue("other_fs_drive") if across else machine.drive("C")
    letter = "E" if across else "C"
    put(source_root / "NEW.DOC", b"the moved archive")
    target = put(machine.drive("A") / "C.zip" / "DATA.DOC", b"the archive being written")

    holder = os.open(target.parent, os.O_RDONLY | os.O_DIRECTORY)
    fcntl.flock(holder, fcntl.LOCK_EX)
    move = subprocess.Popen([str(BIN / "move"), letter + r":\NEW.DOC", r"A:\C.zip\DATA.DOC"], cwd=machine.drive("C"),
                            env=machine.env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    time.sleep(0.5)
    assert move.poll() is None
    assert target.read_bytes() == b"the archive being written" and (source_root / "NEW.DOC").exists()
    os.close(holder)
    out, err = move.communicate(timeout=60)

    assert move.returncode == 0, (out, err)
    assert target.read_bytes() == b"the moved archive"
    assert entries(target.parent) == ["DATA.DOC"]


@pytest.mark.parametrize("across", [False, True], ids=["rename", "copy"])
def test_a_move_waits_for_the_writer_that_holds_its_source(machine, request, across):
    """An update of the source archive (reform) holds the lock of its
    directory from reading it to putting the new archive in its place. A
    move that copied the earlier archive meanwhile and then removed the
    source by its name would remove the update: the move comes after it,
    and carries the updated archive."""
    import fcntl
    import time

    target_root = request.getfixturevalue("other_fs_drive") if across else machine.drive("A")
    letter = "E" if across else "A"
    source = put(machine.drive("C") / "C.zip" / "DATA.DOC", b"the archive before its update")

    holder = os.open(source.parent, os.O_RDONLY | os.O_DIRECTORY)
    fcntl.flock(holder, fcntl.LOCK_EX)
    move = subprocess.Popen([str(BIN / "move"), r"C:\C.zip\DATA.DOC", letter + r":\C.zip\DATA.DOC"],
                            cwd=machine.drive("C"), env=machine.env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    time.sleep(0.5)
    assert move.poll() is None, move.communicate()
    assert entries(target_root / "C.zip") == []
    # The update is put in place as reform puts it: a new file renamed over the old.
    put(source.parent / ".DATA.DOC.new", b"the updated archive").rename(source)
    os.close(holder)
    out, err = move.communicate(timeout=60)

    assert move.returncode == 0, (out, err)
    assert (target_root / "C.zip" / "DATA.DOC").read_bytes() == b"the updated archive"
    assert entries(source.parent) == []


@pytest.mark.parametrize("across", [False, True], ids=["rename", "copy"])
def test_moves_in_opposite_directions_at_once_both_end(machine, request, across):
    """Each move holds the locks of its source's and its target's
    directories; two moves between the same two directories, one each way,
    take them in one order and never wait for each other."""
    other = request.getfixturevalue("other_fs_drive") if across else machine.drive("A")
    letter = "E" if across else "A"
    there = put(machine.drive("C") / "C.zip" / "THERE.DOC", os.urandom(8 << 20))
    back = put(other / "C.zip" / "BACK.DOC", os.urandom(8 << 20))
    expected = {"THERE.DOC": there.read_bytes(), "BACK.DOC": back.read_bytes()}

    for _ in range(20):
        moves = [subprocess.Popen([str(BIN / "move"), *names], cwd=machine.drive("C"),
                                  env=machine.env(DRIVEPACK_MACHINE=str(machine.tmp / f"{way}.state")),
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                 for way, names in (("there", (r"C:\C.zip\THERE.DOC", letter + r":\C.zip\THERE.DOC")),
                                    ("back", (letter + r":\C.zip\BACK.DOC", r"C:\C.zip\BACK.DOC")))]
        try:
            for move in moves:
                out, err = move.communicate(timeout=60)
                assert move.returncode == 0, (out, err)
        finally:
            for move in moves:
                if move.poll() is None:
                    move.kill()
        assert {p.name: p.read_bytes() for p in (other / "C.zip").iterdir()} == {"THERE.DOC": expected["THERE.DOC"]}
        assert {p.name: p.read_bytes() for p in (machine.drive("C") / "C.zip").iterdir()} == \
            {"BACK.DOC": expected["BACK.DOC"]}
        # Each goes back where it started, for the next round.
        shutil.move(other / "C.zip" / "THERE.DOC", machine.drive("C") / "C.zip" / "THERE.DOC")
        shutil.move(machine.drive("C") / "C.zip" / "BACK.DOC", other / "C.zip" / "BACK.DOC")


@pytest.mark.parametrize("ending", [signal.SIGINT, signal.SIGTERM], ids=["ctrl-c", "term"])
def test_a_signal_during_a_copy_stops_the_move_and_leaves_both_files_as_they_were(machine, other_fs_drive, ending):
    """Ctrl-C while a large archive is being copied ends the move at once:
    the copy is taken away, the source and the earlier target stay, and the
    move ends by the signal, so that its parent reports it as not moved."""
    import time

    source = other_fs_drive / "BIG.DOC"
    with open(source, "wb") as f:
        f.truncate(1 << 30)   # a hole: read fast, written slowly to the disk
    os.utime(source, (STAMP, STAMP))
    target = put(machine.drive("A") / "C.zip" / "BIG.DOC", b"the earlier version")

    move = subprocess.Popen([str(BIN / "move"), r"E:\BIG.DOC", r"A:\C.zip\BIG.DOC"], cwd=machine.drive("C"),
                            env=machine.env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    deadline = time.monotonic() + 60
    while entries(target.parent) == ["BIG.DOC"] and move.poll() is None and time.monotonic() < deadline:
        time.sleep(0.001)
    assert len(entries(target.parent)) == 2, "the copy was to be under way"
    move.send_signal(ending)
    out, err = move.communicate(timeout=60)

    assert move.returncode == -ending, (out, err)
    assert b"moved" not in out
    assert source.stat().st_size == 1 << 30 and source.stat().st_mtime == STAMP
    assert entries(target.parent) == ["BIG.DOC"]
    assert target.read_bytes() == b"the earlier version"


def test_a_signal_at_any_moment_leaves_the_file_under_one_name(machine, other_fs_drive):
    """Ctrl-C or a termination at any moment of a move across file systems
    ends it before the copy takes the target's name, or not at all: the
    file is then under one name, never left under both (where the next
    backup would update the one and the store still hold the other)."""
    import time

    data = os.urandom(1 << 20)
    source = other_fs_drive / "DATA.DOC"
    target = machine.drive("A") / "C.zip" / "DATA.DOC"
    target.parent.mkdir(parents=True)

    def start():
        put(source, data)
        target.unlink(missing_ok=True)
        return subprocess.Popen([str(BIN / "move"), r"E:\DATA.DOC", r"A:\C.zip\DATA.DOC"], cwd=machine.drive("C"),
                                env=machine.env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    began = time.monotonic()
    start().communicate(timeout=60)
    seconds = time.monotonic() - began
    both = []
    for trial in range(80):
        move = start()
        time.sleep(seconds * trial / 80)
        move.send_signal(signal.SIGINT if trial % 2 else signal.SIGTERM)
        move.communicate(timeout=60)
        there = [path for path in (source, target) if path.exists()]
        assert there and all(path.read_bytes() == data for path in there), trial
        if len(there) == 2:
            both.append((trial, move.returncode))
    assert both == []


def zip_of(path: pathlib.Path, files: dict) -> dict:
    import zipfile

    path.parent.mkdir(parents=True, exist_ok=True)
    with zipfile.ZipFile(path, "w") as z:
        for name, data in files.items():
            z.writestr(name, data)
    return files


def test_backrun_writing_an_archive_while_carryset_moves_another_over_it_loses_nothing(machine):
    """backrun updates E:'s archive of C:\\DATA while carryset carries A:'s
    over it, each from a start directory and machine of its own: whichever
    comes second builds on what the first left, and every entry of A:'s
    archive ends in E:'s."""
    import time
    import zipfile

    missing = [n for n in ("backrun", "packdir", "makej", "reform", "carryset", "move") if not (BIN / n).exists()]
    if missing:
        pytest.skip(f"not built yet: {', '.join(missing)}")
    for letter in "AE":
        machine.drive(letter)
    tools = machine.drive("C") / "BIN"
    tools.mkdir()
    for name in ("packdir", "makej", "reform", "move"):
        (tools / name).symlink_to(BIN / name)
    (machine.drive("C") / "WORK1").mkdir()
    (machine.drive("C") / "WORK1" / "reform").symlink_to(BIN / "reform")   # packdir runs it from its start directory
    for i in range(8):
        put(machine.drive("C") / "DATA" / f"NEW{i}.DOC", os.urandom(2 << 20))

    def start(program, *args, work):
        (machine.drive("C") / work).mkdir(exist_ok=True)
        env = machine.env(DRIVEPACK_PATH="C:\\BIN", DRIVEPACK_MACHINE=str(machine.tmp / f"{work}.state"))
        return subprocess.Popen([str(BIN / program), *args], cwd=machine.drive("C") / work, env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    e_archive = machine.drive("E") / "C.zip" / "DATA.DOC"
    a_archive = machine.drive("A") / "C.zip" / "DATA.DOC"
    for delay in (0, 0.005, 0.01, 0.02, 0.03, 0.045, 0.06, 0.08, 0.1, 0.15, 0.2):
        zip_of(e_archive, {"BEFORE.DOC": b"E: had this"})
        carried = zip_of(a_archive, {f"A{i}.DOC": f"A: had this {i}".encode() for i in range(5)})

        backrun = start("backrun", "C:\\DATA", "E:", "DOC", work="WORK1")
        time.sleep(delay)
        carryset = start("carryset", "C:\\DATA", "A:", "E:", "DOC", work="WORK2")
        for run in (backrun, carryset):
            out, err = run.communicate(timeout=120)
            assert run.returncode == 0, (delay, out, err)

        assert not a_archive.exists()
        tested = subprocess.run(["unzip", "-tq", str(e_archive)], capture_output=True)
        assert tested.returncode == 0, tested
        with zipfile.ZipFile(e_archive) as z:
            held = {name: z.read(name) for name in z.namelist()}
        assert {name: held.get(name) for name in carried} == carried, delay

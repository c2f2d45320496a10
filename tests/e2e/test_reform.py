"""reform [options] ARCHIVE PATTERN: archives that any unzip tests clean,
updates that keep and replace the right entries, names below the archive's
base, and an earlier archive left byte for byte when a run fails."""

import os
import resource
import signal
import struct
import subprocess
import zipfile

import pytest

from conftest import BIN, local_seconds, put

ARCHIVE = "A:\\C.zip\\DATA.DOC"


def reform(machine, *args, expect=0):
    run = machine.run("reform", *args)
    if expect is not None:
        assert run.rc == expect, run
    return run


def archive_path(machine, dos_name=ARCHIVE):
    return machine.host(dos_name)


def extended_mtime(info):
    """The modification time of the extended timestamp field (0x5455)."""
    extra, i = info.extra, 0
    while i + 4 <= len(extra):
        tag, size = struct.unpack_from("<HH", extra, i)
        if tag == 0x5455 and extra[i + 4] & 1:
            return struct.unpack_from("<i", extra, i + 5)[0]
        i += 4 + size
    return None


def contents(path):
    """{name: bytes} of an archive, after unzip and zipfile both tested it clean."""
    tested = subprocess.run(["unzip", "-tq", str(path)], capture_output=True)
    assert tested.returncode == 0, tested
    with zipfile.ZipFile(path) as z:
        assert z.testzip() is None
        return {info.filename: z.read(info) for info in z.infolist()}


def test_creates_an_archive_that_unzip_tests_clean(machine):
    machine.drive("A")
    letter = put(machine, "C:\\DATA\\Letter.doc", b"Dear reader,\r\n" * 500, local_seconds(2021, 3, 4, 5, 6, 7))
    big = put(machine, "C:\\DATA\\BIG.DOC", os.urandom(1 << 20) + b"text " * 300000, local_seconds(2022, 1, 2, 3, 4, 6))
    put(machine, "C:\\DATA\\notes.txt", b"not a document")
    put(machine, "C:\\DATA\\.hidden.doc", b"hidden")
    put(machine, "C:\\DATA\\EMPTY.DOC", b"")

    run = reform(machine, "-u", "-es", ARCHIVE, "C:\\DATA\\*.DOC")

    # the store directory A:\C.zip did not exist: reform made it
    assert contents(archive_path(machine)) == {
        "BIG.DOC": big.read_bytes(),
        "EMPTY.DOC": b"",
        "Letter.doc": letter.read_bytes(),
    }
    with zipfile.ZipFile(archive_path(machine)) as z:
        assert z.comment == b"drivepack base C:\\DATA"
        info = z.getinfo("Letter.doc")
        # DOS keeps two-second units in local time; the extended timestamp is exact
        assert info.date_time == (2021, 3, 4, 5, 6, 6)
        assert extended_mtime(info) == int(letter.stat().st_mtime)
        assert z.getinfo("BIG.DOC").date_time == (2022, 1, 2, 3, 4, 6)
        assert z.getinfo("BIG.DOC").compress_type == zipfile.ZIP_DEFLATED
    assert b"Letter.doc" in run.stdout and b"3 added" in run.stdout
    assert run.stderr == b""


def test_further_directories_land_below_the_base(machine):
    machine.drive("A")
    put(machine, "C:\\DATA\\A.DOC", b"top")
    put(machine, "C:\\DATA\\Letters\\A.DOC", b"letters")
    put(machine, "C:\\DATA\\Letters\\Old\\B.DOC", b"old")
    for pattern in ("C:\\DATA\\*.DOC", "C:\\DATA\\LETTERS\\*.DOC", "C:\\DATA\\LETTERS\\OLD\\*.DOC"):
        reform(machine, "-u", "-es", ARCHIVE, pattern)
    assert contents(archive_path(machine)) == {"A.DOC": b"top", "Letters/A.DOC": b"letters", "Letters/Old/B.DOC": b"old"}

    # a directory outside the base goes in with its path below the root...
    put(machine, "C:\\ELSE\\E.DOC", b"else")
    reform(machine, "-u", "-es", ARCHIVE, "C:\\ELSE\\*.DOC")
    assert contents(archive_path(machine))["ELSE/E.DOC"] == b"else"
    # ...unless a file below the base would take the same entry
    put(machine, "C:\\DATA\\OTHER\\X.DOC", b"inside")
    put(machine, "C:\\OTHER\\X.DOC", b"outside")
    before = archive_path(machine).read_bytes()
    run = reform(machine, "-u", "-es", ARCHIVE, "C:\\OTHER\\*.DOC", expect=1)
    assert b"OTHER/X.DOC" in run.stderr and b"C:\\DATA\\OTHER\\X.DOC" in run.stderr
    assert archive_path(machine).read_bytes() == before


def test_update_adds_missing_and_newer_files_and_keeps_the_rest(machine):
    machine.drive("A")
    old = local_seconds(2020, 6, 1, 12, 0, 0)
    put(machine, "C:\\DATA\\NEWER.DOC", b"first newer", old)
    put(machine, "C:\\DATA\\SAME.DOC", b"first same", old)
    put(machine, "C:\\DATA\\GONE.DOC", b"deleted later", old)
    reform(machine, "-u", "-es", ARCHIVE, "C:\\DATA\\*.DOC")

    put(machine, "C:\\DATA\\NEWER.DOC", b"second newer", old + 60)
    put(machine, "C:\\DATA\\SAME.DOC", b"second same", old)   # changed, but not newer
    put(machine, "C:\\DATA\\ADDED.DOC", b"added", old)
    machine.host("C:\\DATA\\GONE.DOC").unlink()
    run = reform(machine, "-u", "-es", ARCHIVE, "C:\\DATA\\*.DOC")

    assert contents(archive_path(machine)) == {
        "NEWER.DOC": b"second newer",
        "SAME.DOC": b"first same",
        "GONE.DOC": b"deleted later",
        "ADDED.DOC": b"added",
    }
    assert b"replaced NEWER.DOC" in run.stdout and b"added ADDED.DOC" in run.stdout

    # nothing newer: the archive is not rewritten
    before = archive_path(machine).stat()
    run = reform(machine, "-u", "-es", ARCHIVE, "C:\\DATA\\*.DOC")
    assert b"up to date" in run.stdout
    after = archive_path(machine).stat()
    assert (after.st_ino, after.st_mtime_ns) == (before.st_ino, before.st_mtime_ns)

    # without -u every file the pattern names replaces its entry
    reform(machine, "-es", ARCHIVE, "C:\\DATA\\*.DOC")
    assert contents(archive_path(machine))["SAME.DOC"] == b"second same"


@pytest.mark.parametrize("streamed", [True, False], ids=["data-descriptors", "local-extra-fields"])
def test_update_of_an_archive_another_zip_wrote_keeps_its_entries(machine, streamed):
    machine.drive("A")
    put(machine, "C:\\DATA\\OLD.DOC", b"written by zip\r\n" * 100)
    put(machine, "C:\\DATA\\TWO.DOC", b"also by zip\r\n" * 50)
    archive = archive_path(machine)
    archive.parent.mkdir(parents=True)
    if streamed:   # zip writing to a pipe uses data descriptors
        made = subprocess.run(["zip", "-q", "-", "OLD.DOC", "TWO.DOC"], cwd=machine.host("C:\\DATA"),
                              stdout=subprocess.PIPE, check=True)
        archive.write_bytes(made.stdout)
    else:   # local headers with extra fields of zip's own, kept as they are
        subprocess.run(["zip", "-q", str(archive), "OLD.DOC", "TWO.DOC"], cwd=machine.host("C:\\DATA"), check=True)
    with zipfile.ZipFile(archive) as z:
        assert bool(z.getinfo("OLD.DOC").flag_bits & 0x08) == streamed
    put(machine, "C:\\DATA\\NEW.DOC", b"new", local_seconds(2030, 1, 1, 0, 0, 0))
    reform(machine, "-u", "-es", ARCHIVE, "C:\\DATA\\NEW.DOC")
    assert contents(archive) == {"OLD.DOC": b"written by zip\r\n" * 100, "TWO.DOC": b"also by zip\r\n" * 50,
                                 "NEW.DOC": b"new"}


def files_beside(path):
    return sorted(p.name for p in path.parent.iterdir())


@pytest.mark.parametrize("fault", ["vanished file", "read-only archive"])
def test_a_failure_leaves_the_earlier_archive_byte_for_byte(machine, fault):
    machine.drive("A")
    put(machine, "C:\\DATA\\A.DOC", b"a")
    reform(machine, "-u", "-es", ARCHIVE, "C:\\DATA\\*.DOC")
    archive = archive_path(machine)
    before = archive.read_bytes()
    put(machine, "C:\\DATA\\B.DOC", b"b", local_seconds(2030, 1, 1, 0, 0, 0))
    if fault == "vanished file":
        os.symlink(machine.host("C:\\DATA\\NOWHERE"), machine.host("C:\\DATA\\GONE.DOC"))
        expected = b"C:\\DATA\\GONE.DOC"
    else:
        archive.chmod(0o444)
        expected = b"read-only"

    run = reform(machine, "-u", "-es", ARCHIVE, "C:\\DATA\\*.DOC", expect=1)

    assert expected in run.stderr and run.stderr.startswith(b"reform: ") and run.stderr.count(b"\n") == 1
    assert archive.read_bytes() == before
    assert files_beside(archive) == ["DATA.DOC"]


@pytest.mark.parametrize("signal_action", [signal.SIG_DFL, signal.SIG_IGN], ids=["killed", "write-fails"])
def test_a_full_disk_or_a_kill_leaves_the_earlier_archive(machine, signal_action):
    """A file size limit stands in for a full disk: the kernel ends the run
    with SIGXFSZ, or, with that signal ignored, the write fails."""
    machine.drive("A")
    put(machine, "C:\\DATA\\A.DOC", b"a")
    reform(machine, "-u", "-es", ARCHIVE, "C:\\DATA\\*.DOC")
    archive = archive_path(machine)
    before = archive.read_bytes()
    put(machine, "C:\\DATA\\BIG.DOC", os.urandom(3 << 20), local_seconds(2030, 1, 1, 0, 0, 0))

    def limit_file_size():
        signal.signal(signal.SIGXFSZ, signal_action)
        resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, 1 << 20))

    proc = subprocess.run([str(BIN / "reform"), "-u", "-es", ARCHIVE, "C:\\DATA\\*.DOC"], cwd=machine.drive("C"),
                          env=machine.env(), capture_output=True, preexec_fn=limit_file_size)
    assert proc.returncode != 0
    assert archive.read_bytes() == before
    if signal_action == signal.SIG_IGN:
        assert b"DATA.DOC" in proc.stderr
        assert files_beside(archive) == ["DATA.DOC"]
    else:
        assert proc.returncode == -signal.SIGXFSZ
        [leftover] = [name for name in files_beside(archive) if name != "DATA.DOC"]
        assert leftover.startswith(".")

    # a later run is not tripped by whatever the killed one left, and clears it away
    reform(machine, "-u", "-es", ARCHIVE, "C:\\DATA\\*.DOC")
    assert set(contents(archive)) == {"A.DOC", "BIG.DOC"}
    assert files_beside(archive) == ["DATA.DOC"]


def test_recursive_with_paths_follows_dos_disk_rules(machine):
    machine.drive("A")
    put(machine, "C:\\DATA\\a.txt", b"a")
    put(machine, "C:\\DATA\\Sub\\b.txt", b"b")
    put(machine, "C:\\DATA\\Sub\\Deep\\c.txt", b"c")
    put(machine, "C:\\DATA\\.git\\config", b"hidden directory")
    put(machine, "C:\\OTHER\\o.txt", b"other")
    os.symlink(machine.host("C:\\OTHER"), machine.host("C:\\DATA\\LINKED"))
    os.symlink(machine.host("C:\\OTHER\\o.txt"), machine.host("C:\\DATA\\flink.txt"))
    os.mkfifo(machine.host("C:\\DATA\\pipe.txt"))

    run = reform(machine, "-u", "-es", "-r", "-p", "A:\\C.zip\\DATA.zip", "C:\\DATA\\*.*")

    assert contents(archive_path(machine, "A:\\C.zip\\DATA.zip")) == {
        "a.txt": b"a",
        "flink.txt": b"other",
        "Sub/b.txt": b"b",
        "Sub/Deep/c.txt": b"c",
    }
    assert b"C:\\DATA\\LINKED" in run.stdout and b"C:\\DATA\\PIPE.TXT" in run.stdout


def test_a_tree_listed_on_many_threads_keeps_the_walk_order(machine):
    """Directories are listed side by side; the entries still come in the
    order of one depth-first walk, names sorted as DOS sorts them."""
    machine.drive("A")
    expected = []

    def make(dos_dir, entry_dir, depth):
        for name in ("b.txt", "A.txt", "c.TXT"):
            put(machine, f"{dos_dir}\\{name}", name.encode())
        expected.extend(entry_dir + name for name in ("A.txt", "b.txt", "c.TXT"))
        if depth < 3:
            for sub in ("Zed", "alpha", "Mid", "beta"):
                make(f"{dos_dir}\\{sub}", f"{entry_dir}{sub}/", depth + 1)

    make("C:\\DATA", "", 0)

    names = {}
    for cores, runner in (("all", ()), ("one", ("/usr/bin/taskset", "-c", str(min(os.sched_getaffinity(0)))))):
        archive = f"A:\\C.zip\\{cores}.zip"
        command = (*runner, str(BIN / "reform")) if runner else ("reform",)
        run = machine.run(command[0], *command[1:], "-u", "-es", "-r", "-p", archive, "C:\\DATA\\*.*")
        assert run.rc == 0, run
        with zipfile.ZipFile(archive_path(machine, archive)) as z:
            names[cores] = z.namelist()
    assert names["all"] == names["one"]
    assert set(names["all"]) == set(expected)
    # the walk: a directory's own files, then its directories, each sorted as
    # DOS sorts names (A b c, alpha beta Mid Zed)
    walk = []

    def walk_order(entry_dir):
        walk.extend(entry_dir + name for name in ("A.txt", "b.txt", "c.TXT"))
        if entry_dir.count("/") < 3:
            for sub in ("alpha", "beta", "Mid", "Zed"):
                walk_order(f"{entry_dir}{sub}/")

    walk_order("")
    assert names["all"] == walk


def test_two_backslashes_read_as_one_and_options_come_in_any_order(machine):
    machine.drive("A")
    put(machine, "C:\\ROOT.TXT", b"root file")
    put(machine, "C:\\DATA\\DEEP.TXT", b"not in the root")
    reform(machine, "-p", "-es", "-u", "A:\\C.zip\\drive.zip", "C:\\\\*.TXT")
    assert contents(archive_path(machine, "A:\\C.zip\\drive.zip")) == {"ROOT.TXT": b"root file"}


def test_a_pattern_that_matches_nothing_is_no_failure(machine):
    machine.drive("A")
    put(machine, "C:\\DATA\\A.TXT", b"a")
    for pattern in ("C:\\DATA\\*.DOC", "C:\\NOPE\\*.DOC"):
        run = reform(machine, "-u", "-es", ARCHIVE, pattern)
        assert b"nothing matches" in run.stdout
        assert not machine.host("A:\\C.zip").exists()

    put(machine, "C:\\DATA\\A.DOC", b"a")
    reform(machine, "-u", "-es", ARCHIVE, "C:\\DATA\\*.DOC")
    before = archive_path(machine).stat()
    reform(machine, "-u", "-es", ARCHIVE, "C:\\DATA\\*.XLS")
    after = archive_path(machine).stat()
    assert (after.st_ino, after.st_mtime_ns) == (before.st_ino, before.st_mtime_ns)


@pytest.mark.parametrize("args", [("Q:\\X.ZIP", "C:\\DATA\\*.*"), ("A:\\X.ZIP", "Q:\\DATA\\*.*")])
def test_an_unmapped_drive_names_its_variable(machine, args):
    machine.drive("A")
    put(machine, "C:\\DATA\\A.TXT", b"a")
    run = reform(machine, *args, expect=1)
    assert b"DRIVEPACK_Q" in run.stderr
    assert not machine.host("A:\\X.ZIP").exists()

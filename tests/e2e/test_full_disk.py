"""A full disk under reform, uncover and move: each says so in one line and
ends with a non-zero code, the earlier file is left byte for byte, and no
half file is left looking whole. The disk is a small memory file system
where mounting one is allowed; a file size limit (with SIGXFSZ ignored, so
that the writes fail) stands in for it too, here for uncover and in
test_reform.py and test_move.py for the others."""

import os
import resource
import signal
import subprocess

import pytest

from conftest import BIN

DISK_SIZE = 2 << 20
BIG = 3 << 20


@pytest.fixture
def small_disk(machine):
    """Drive A as a disk of 2 MiB, mounted for the test."""
    root = machine.drive("A")
    if os.geteuid() != 0:
        pytest.skip("mounting a small disk needs root")
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={DISK_SIZE}", "tmpfs", str(root)],
                             capture_output=True)
    if mounted.returncode != 0:
        pytest.skip(f"mounting a small disk is not allowed here: {mounted.stderr.decode().strip()}")
    yield root
    subprocess.run(["umount", str(root)], check=True)


def put(path, content, stamp=None):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(content)
    if stamp is not None:
        os.utime(path, (stamp, stamp))
    return path


def files_below(root):
    """Every file below root, hidden ones included: {relative name: bytes}."""
    return {p.relative_to(root).as_posix(): p.read_bytes() for p in sorted(root.rglob("*")) if p.is_file()}


def run_limited(machine, *args, limit=None):
    """Runs a tool; with `limit`, no file it writes may grow beyond that."""
    def limit_file_size():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    return subprocess.run([str(BIN / args[0]), *args[1:]], cwd=machine.drive("C"), env=machine.env(),
                          capture_output=True, timeout=120, preexec_fn=limit_file_size if limit else None)


def one_line(proc, tool, *words):
    lines = proc.stderr.decode().splitlines()
    assert len(lines) == 1 and lines[0].startswith(tool + ": "), proc
    assert all(word in lines[0] for word in words), proc


def test_reform_on_a_full_disk_keeps_the_earlier_archive(machine, small_disk):
    put(machine.host("C:\\DATA\\A.DOC"), b"a small letter\r\n" * 10, 1500000000)
    assert machine.run("reform", "-u", "-es", "A:\\C.zip\\DATA.DOC", "C:\\DATA\\*.DOC").rc == 0
    archive = small_disk / "C.zip" / "DATA.DOC"
    before = archive.read_bytes()
    put(machine.host("C:\\DATA\\BIG.DOC"), os.urandom(BIG), 1600000000)

    proc = run_limited(machine, "reform", "-u", "-es", "A:\\C.zip\\DATA.DOC", "C:\\DATA\\*.DOC")

    assert proc.returncode == 1, proc
    one_line(proc, "reform", "DATA.DOC", os.strerror(28))
    assert files_below(small_disk) == {"C.zip/DATA.DOC": before}


@pytest.mark.parametrize("disk", ["small disk", "file size limit"])
def test_uncover_on_a_full_disk_leaves_no_half_file(machine, request, disk):
    """The big entry fails; the earlier file of its name stays as it was,
    and the entries before and after it are restored whole."""
    source = machine.host("C:\\DATA")
    files = {"A.TXT": b"first\r\n" * 100, "BIG.BIN": os.urandom(BIG), "Z.TXT": b"last\r\n" * 100}
    for name, content in files.items():
        put(source / name, content)
    assert machine.run("reform", "-u", "-es", "C:\\ARC\\DATA.zip", "C:\\DATA\\*.*").rc == 0
    if disk == "small disk":
        target, limit, reason = request.getfixturevalue("small_disk"), None, os.strerror(28)
        target_name = "A:\\"
    else:
        target, limit, reason = machine.host("C:\\REST"), 1 << 20, os.strerror(27)
        target_name = "C:\\REST"
    put(target / "BIG.BIN", b"the earlier BIG.BIN")

    proc = run_limited(machine, "uncover", "-o", "C:\\ARC\\DATA.zip", target_name, limit=limit)

    assert proc.returncode == 1, proc
    one_line(proc, "uncover", "BIG.BIN", reason)
    assert files_below(target) == {"A.TXT": files["A.TXT"], "BIG.BIN": b"the earlier BIG.BIN", "Z.TXT": files["Z.TXT"]}


def test_move_onto_a_full_disk_keeps_both_ends(machine, small_disk):
    data = os.urandom(BIG)
    source = put(machine.host("C:\\STORE\\DATA.DOC"), data)
    put(small_disk / "C.zip" / "DATA.DOC", b"the earlier archive")

    proc = run_limited(machine, "move", "C:\\STORE\\DATA.DOC", "A:\\C.zip\\DATA.DOC")

    assert proc.returncode == 1, proc
    one_line(proc, "move", "the disk is full")
    assert source.read_bytes() == data
    assert files_below(small_disk) == {"C.zip/DATA.DOC": b"the earlier archive"}


def test_uncover_names_each_entry_whose_directory_a_full_disk_cannot_take(machine):
    """A disk without room for one more name makes no directory: every entry
    going into one is named as not restored, not the directory alone."""
    import zipfile

    root = machine.drive("A")
    if os.geteuid() != 0:
        pytest.skip("mounting a small disk needs root")
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,nr_inodes=16", "tmpfs", str(root)],
                             capture_output=True)
    if mounted.returncode != 0:
        pytest.skip(f"mounting a small disk is not allowed here: {mounted.stderr.decode().strip()}")
    try:
        archive = machine.host("C:\\TREE.zip")
        archive.parent.mkdir(parents=True, exist_ok=True)
        names = ["SUB/ONE.TXT", "SUB/TWO.TXT", "SUB/DEEPER/THREE.TXT"]
        with zipfile.ZipFile(archive, "w") as z:
            for name in names:
                z.writestr(name, name.encode())
        for number in range(100):
            try:
                (root / f"FILL{number}").touch()
            except OSError:
                break
        filled = files_below(root)

        proc = run_limited(machine, "uncover", "-d", "-o", "C:\\TREE.zip", "A:\\")

        assert proc.returncode == 1, proc
        lines = proc.stderr.decode().splitlines()
        assert len(lines) == len(names), proc
        for name, line in zip(names, lines):
            assert line.startswith(f"uncover: cannot restore {name}: ") and os.strerror(28) in line, line
        assert files_below(root) == filled
    finally:
        subprocess.run(["umount", str(root)], check=True)

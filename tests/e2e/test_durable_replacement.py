"""A file replaced whole is on the disk before it takes its name: reform's
new archive and move's copy across file systems are written out (fsync)
before the rename that puts them in place, nothing is written to them after,
and their directory is written out after the rename (for a new archive, each
directory on its way up to the drive's root too); move removes its source
only then. A restore writes out the files that replace others many at a
time (syncfs), each before it takes its name. Watched with strace, which records the system calls in the order
the kernel saw them."""

import os
import pathlib
import re
import shutil
import stat
import subprocess
import tempfile
import time
import zipfile

import pytest

from conftest import BIN, strace_works

STAMP = 1500000000
TRACED = "openat,fsync,fdatasync,syncfs,rename,renameat,renameat2,linkat,unlink,unlinkat,write,pwrite64,writev,pwritev,pwritev2"


@pytest.fixture
def traced(machine, tmp_path):
    """Runs a tool under strace; returns the calls it made, in order."""
    why = strace_works()
    if why:
        pytest.skip(why)

    def run(tool, *args):
        log = tmp_path / "strace.log"
        proc = subprocess.run(["strace", "-f", "-qq", "-y", "-e", "trace=" + TRACED, "-o", str(log),
                               str(BIN / tool), *args],
                              cwd=machine.drive("C"), capture_output=True, timeout=120,
                              # the leak checker of a sanitizer build cannot run under a tracer
                              env=machine.env(ASAN_OPTIONS=":".join(filter(None, [
                                  os.environ.get("ASAN_OPTIONS"), "detect_leaks=0"]))))
        assert proc.returncode == 0, proc
        return calls_in(log.read_text())

    return run


class Call:
    def __init__(self, name, args, result, started, ended):
        self.name, self.args, self.result, self.started, self.ended = name, args, result, started, ended

    def __repr__(self):
        return f"{self.name}({self.args}) = {self.result}"


def calls_in(log: str):
    """The calls of a strace -f log; a call that another thread's call
    interrupted in the log is joined up, and keeps where it began and ended."""
    calls, pending = [], {}
    for number, line in enumerate(log.splitlines()):
        pid, rest = re.match(r"(\d+)\s+(.*)", line).groups()
        resumed = re.match(r"<\.\.\. (\w+) resumed>(.*)", rest)
        if resumed:
            name, start, text = pending.pop(pid)
            rest, started = text + resumed.group(2), start
        else:
            started = number
        if rest.endswith("<unfinished ...>"):
            pending[pid] = (None, started, rest[: -len("<unfinished ...>")])
            continue
        call = re.match(r"(\w+)\((.*)\)\s+= (-?\d+)", rest)
        if call:
            calls.append(Call(call.group(1), call.group(2), int(call.group(3)), started, number))
    return calls


def descriptor_path(argument: str):
    """What strace -y shows a descriptor argument as: '5</d/f>' gives '/d/f'."""
    found = re.match(r"\s*(?:\d+|AT_FDCWD)<(.*?)>", argument)
    return found.group(1) if found else None


def quoted(argument: str):
    return re.match(r'\s*"(.*)"', argument).group(1)


def full_path(directory_argument: str, name_argument: str):
    name = quoted(name_argument)
    return name if name.startswith("/") else os.path.join(descriptor_path(directory_argument), name)


def arguments(call: Call):
    """The arguments of a call, split at the commas between them."""
    return re.findall(r'(?:"(?:[^"\\]|\\.)*"(?:\.\.\.)?|[^,])+', call.args)


def renames_to(calls, final: str):
    """The renames that gave `final` its file, with the name they took it from."""
    found = []
    for call in calls:
        words = arguments(call)
        if call.result != 0:
            continue
        if call.name == "rename":
            source, target = quoted(words[0]), quoted(words[1])
        elif call.name in ("renameat", "renameat2"):
            source, target = full_path(words[0], words[1]), full_path(words[2], words[3])
        else:
            continue
        if target == final:
            found.append((call, source))
    return found


def outline(calls):
    """The flushes, renames, links and removals of a run: what a failed check shows."""
    return [c for c in calls
            if c.name in ("fsync", "fdatasync", "syncfs", "linkat", "unlink", "unlinkat") or "rename" in c.name]


def check_written_out_before_its_rename(calls, final: pathlib.Path):
    """The one rename that put `final` in place came after a flush of that
    file, no write reached the file after the flush, and its directory was
    flushed after the rename. The flush that counts is of the file now at
    the name: a temporary file without a name shows as '#INODE'."""
    final_name, directory = os.path.realpath(final), os.path.realpath(final.parent)
    [(rename, temporary)] = renames_to(calls, final_name)
    unnamed = os.path.join(directory, f"#{os.stat(final).st_ino}")
    is_the_file = lambda call: descriptor_path(call.args) in (temporary, unnamed)
    flushes = [c for c in calls if c.name in ("fsync", "fdatasync") and c.result == 0 and is_the_file(c)]
    assert flushes and flushes[0].ended < rename.started, ("no flush of the file before its rename", outline(calls))
    last_flush = [c for c in flushes if c.ended < rename.started][-1]
    writes = [c for c in calls if c.name.startswith(("write", "pwrite")) and is_the_file(c)]
    assert all(w.ended < last_flush.started for w in writes), ("written after its flush", writes, last_flush)
    directory_flushes = [c for c in calls if c.name == "fsync" and c.result == 0
                         and descriptor_path(c.args) == directory and c.started > rename.ended]
    assert directory_flushes, ("its directory is not flushed after the rename", outline(calls))
    return directory_flushes[0]


def put(path: pathlib.Path, content: bytes):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(content)
    os.utime(path, (STAMP, STAMP))


@pytest.mark.parametrize("earlier", [False, True], ids=["new archive", "earlier archive replaced"])
def test_reform_writes_the_archive_out_before_it_takes_its_name(machine, traced, earlier):
    archive = machine.drive("A") / "C.zip" / "DATA.DOC"
    for number in range(3):
        put(machine.host(f"C:\\DATA\\F{number}.DOC"), os.urandom(200_000))
    if earlier:
        assert machine.run("reform", "-u", "A:\\C.zip\\DATA.DOC", "C:\\DATA\\F0.DOC").rc == 0
        before = archive.read_bytes()

    calls = traced("reform", "-u", "-es", "A:\\C.zip\\DATA.DOC", "C:\\DATA\\*.DOC")

    check_written_out_before_its_rename(calls, archive)
    if earlier:
        assert archive.read_bytes() != before
    assert sorted(os.listdir(archive.parent)) == ["DATA.DOC"]


@pytest.mark.parametrize("made_by", ["reform", "its caller"])
def test_a_new_archive_is_reached_through_directories_written_out(machine, traced, made_by):
    """The store directories on the way to a first archive, made by reform
    or by the program that runs it just before, hold the entries that lead
    to it: each is written out after the archive took its name, up to the
    drive's root, so that a crash then does not lose a backup said done."""
    drive = machine.drive("A")
    archive = drive / "C.zip" / "SUB" / "DATA.DOC"
    if made_by == "its caller":
        archive.parent.mkdir(parents=True)
    put(machine.host("C:\\DATA\\F.DOC"), b"the file")

    calls = traced("reform", "-u", "-es", "A:\\C.zip\\SUB\\DATA.DOC", "C:\\DATA\\*.DOC")

    [(rename, _)] = renames_to(calls, os.path.realpath(archive))
    flushed = {descriptor_path(c.args) for c in calls
               if c.name == "fsync" and c.result == 0 and c.started > rename.ended}
    way = [archive.parent, archive.parent.parent, drive]
    assert {os.path.realpath(d) for d in way} <= flushed, ("a directory on the way is not flushed", outline(calls))


def test_move_across_file_systems_writes_the_copy_out_before_it_takes_the_target_and_removes_the_source_after(
        machine, traced):
    shm = pathlib.Path("/dev/shm")
    if not shm.is_dir() or os.stat(shm).st_dev == os.stat(machine.tmp).st_dev:
        pytest.skip("no second file system at /dev/shm to move across")
    other = pathlib.Path(tempfile.mkdtemp(prefix="drivepack-durable-", dir=shm))
    try:
        machine.drives["E"] = other
        source, target = other / "C.zip" / "DATA.DOC", machine.drive("A") / "C.zip" / "DATA.DOC"
        data = os.urandom(1 << 20)
        put(source, data)
        put(target, b"the earlier archive")

        calls = traced("move", "E:\\C.zip\\DATA.DOC", "A:\\C.zip\\DATA.DOC")

        directory_flush = check_written_out_before_its_rename(calls, target)
        source_name = os.path.realpath(source.parent) + "/DATA.DOC"
        removals = [c for c in calls if c.result == 0 and (
            (c.name == "unlink" and quoted(c.args) == source_name) or
            (c.name == "unlinkat" and full_path(*arguments(c)[:2]) == source_name))]
        assert len(removals) == 1 and removals[0].started > directory_flush.ended, (removals, directory_flush)
        assert target.read_bytes() == data and not source.exists()
    finally:
        shutil.rmtree(other, ignore_errors=True)


def test_move_on_one_file_system_writes_its_rename_out(machine, traced):
    """The rename is the move: the directory of the new name is flushed
    after it, so that a crash then does not bring the archive back to its
    source drive's store once the run has said it moved it."""
    source, target = machine.drive("E") / "C.zip" / "DATA.DOC", machine.drive("A") / "C.zip" / "DATA.DOC"
    put(source, b"the archive")

    calls = traced("move", "E:\\C.zip\\DATA.DOC", "A:\\C.zip\\DATA.DOC")

    [(rename, _)] = renames_to(calls, os.path.realpath(target))
    flushed = [c for c in calls if c.name == "fsync" and c.result == 0 and c.started > rename.ended
               and descriptor_path(c.args) == os.path.realpath(target.parent)]
    assert flushed, ("the directory is not flushed after the rename", outline(calls))
    assert target.read_bytes() == b"the archive" and not source.exists()


def test_uncover_writes_each_file_out_before_it_replaces_another(machine, traced):
    """A crash while a tree is restored over itself leaves each name with
    the earlier file or the new one, never with bytes that were not on the
    disk yet: a file system flush comes between the last write to each new
    file and the swap that puts it in place, and another after the last
    swap, before the run ends."""
    machine.drive("A")
    names = [f"D{number % 2}/F{number}.TXT" for number in range(6)]
    with zipfile.ZipFile(machine.host("A:\\NEW.ZIP"), "w", zipfile.ZIP_DEFLATED) as z:
        for number, name in enumerate(names):
            z.writestr(name, b"%04d new " % number * 5000)
    rest = machine.host("C:\\REST")
    for number, name in enumerate(names):
        put(rest / name, b"%04d old " % number * 5000)

    calls = traced("uncover", "-d", "-o", "A:\\NEW.ZIP", "C:\\REST")

    flushes = [c for c in calls if c.name == "syncfs" and c.result == 0]
    swaps = []
    for number, name in enumerate(names):
        final = rest / name
        assert final.read_bytes() == b"%04d new " % number * 5000
        [(swap, hidden)] = renames_to(calls, os.path.realpath(final))
        unnamed = os.path.join(os.path.realpath(final.parent), f"#{os.stat(final).st_ino}")
        writes = [c for c in calls if c.name.startswith(("write", "pwrite"))
                  and descriptor_path(c.args).removesuffix(" (deleted)") in (hidden, unnamed)]
        assert writes, (name, outline(calls))
        last_write = max(w.ended for w in writes)
        assert any(last_write < f.started and f.ended < swap.started for f in flushes), (name, outline(calls))
        swaps.append(swap)
    assert flushes and flushes[-1].started > max(s.ended for s in swaps), outline(calls)


def put_in_the_way(path: pathlib.Path, thing: str):
    """Puts something that a restore never replaces at `path`."""
    path.unlink()
    if thing == "directory":
        path.mkdir()
        (path / "INSIDE.TXT").write_bytes(b"kept")
    elif thing == "FIFO":
        os.mkfifo(path)
    else:
        path.write_bytes(b"read-only")
        path.chmod(0o444)


@pytest.mark.parametrize("thing", ["directory", "FIFO", "read-only file"])
def test_uncover_swaps_back_what_came_in_the_place_of_a_file_meanwhile(machine, tmp_path, thing):
    """The file a restored one replaces is looked at before the new one is
    written; what another process puts under that name while the new file
    waits to be written out is swapped away in its turn. A directory, a FIFO
    or a read-only file is never replaced: it is swapped back, stays under
    its own name, and the restore names the file and fails. The swap is held
    back under strace until the name has changed."""
    why = strace_works()
    if why:
        pytest.skip(why)
    machine.drive("A")
    with zipfile.ZipFile(machine.host("A:\\NEW.ZIP"), "w") as z:
        z.writestr("D/F.TXT", b"new")
    place = machine.host("C:\\REST\\D\\F.TXT")
    put(place, b"old")
    proc = subprocess.Popen(["strace", "-f", "-qq", "-o", os.devnull, "-e", "trace=renameat2",
                             "-e", "inject=renameat2:delay_enter=3000000:when=1",
                             str(BIN / "uncover"), "-d", "-o", "A:\\NEW.ZIP", "C:\\REST"],
                            cwd=machine.drive("C"), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=machine.env(ASAN_OPTIONS=":".join(filter(None, [
                                os.environ.get("ASAN_OPTIONS"), "detect_leaks=0"]))))
    try:
        deadline = time.monotonic() + 60
        while not any(p.name.startswith(".F.TXT.") for p in place.parent.iterdir()):
            assert proc.poll() is None and time.monotonic() < deadline, proc.communicate()
            time.sleep(0.01)
        put_in_the_way(place, thing)
        stdout, stderr = proc.communicate(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 1, (stdout, stderr)
    assert b"cannot restore D\\F.TXT" in stderr and b"left as it was" in stderr, stderr
    assert [p.name for p in place.parent.iterdir()] == ["F.TXT"]
    if thing == "directory":
        assert (place / "INSIDE.TXT").read_bytes() == b"kept"
    elif thing == "FIFO":
        assert stat.S_ISFIFO(os.lstat(place).st_mode)
    else:
        assert place.read_bytes() == b"read-only"

"""Checking a backup on copies of real files: uncover -c compares an archive
with a directory and names exactly what differs, and reform -n says what a
run would write and writes nothing; neither changes a byte of the store or
of the directory. (uncover -t on the same backup: test_testing_an_archive.)

The tree is the one of test_real_trees: copies of /usr/share/doc (its links
kept), /usr/include/linux and part of Python's standard library, and the odd
files of a Linux home (case twins, dot-files, a git checkout, links to
nowhere and to a directory, a FIFO)."""

import hashlib
import os
import pathlib
import re
import shutil
import subprocess
import time
import zipfile

import pytest

from conftest import Machine, local_seconds, needs_in_bin, run_at_start, with_tools
from test_real_trees import copy_system_files, make_odd_files
from test_uncover import link_entry

pytestmark = needs_in_bin("packtree", "backrun", "packdir", "reform", "uncover", "makej", "doscmd")

ARCHIVE = "A:\\C.zip\\REAL.zip"
SUMMARY = re.compile(r"(\d+) added, (\d+) replaced, (\d+) kept")


@pytest.fixture(scope="module")
def backed_up(tmp_path_factory):
    """A machine whose C:\\REAL holds the tree, backed up by packtree into
    A:\\C.zip\\REAL.zip once for the module."""
    machine = with_tools(Machine(tmp_path_factory.mktemp("checks")), "A")
    tree = machine.host("C:\\REAL")
    tree.mkdir()
    copy_system_files(tree)
    make_odd_files(tree / "odd")
    join_real_files(tree / "doc", tree / "big" / "joined.bin")
    run_at_start(machine, "packtree", "C:\\REAL", "A:")
    return machine


def join_real_files(source: pathlib.Path, joined: pathlib.Path):
    """One file of the real files' bytes one after the other, larger than
    any entry is ever read whole (8 MiB), so that it is read as a stream."""
    joined.parent.mkdir()
    with open(joined, "wb") as out:
        for path in regular_files(source):
            out.write(path.read_bytes())
            if out.tell() > 20 << 20:
                break
    assert joined.stat().st_size > 8 << 20


@pytest.fixture
def copy(backed_up):
    """C:\\COPY, the backed-up tree again with its files linked, not copied:
    a change to a file goes through own_file, which gives the copy a file of
    its own first."""
    machine = backed_up
    copied = machine.host("C:\\COPY")
    subprocess.run(["cp", "-al", str(machine.host("C:\\REAL")), str(copied)], check=True)
    yield machine, copied
    shutil.rmtree(copied)


def own_file(path: pathlib.Path) -> pathlib.Path:
    """Replaces a linked file by a copy of its own, with its date and mode."""
    st = path.stat()
    data = path.read_bytes()
    path.unlink()
    path.write_bytes(data)
    os.chmod(path, st.st_mode & 0o7777)
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))
    return path


def regular_files(root: pathlib.Path):
    """The regular files below root that are no links, sorted."""
    return sorted(p for p in root.rglob("*") if p.is_file() and not p.is_symlink())


def a_file(tree: pathlib.Path, below: str) -> pathlib.Path:
    """The first file by name of at least 100 bytes below `below`."""
    files = [p for p in regular_files(tree / below) if p.stat().st_size >= 100]
    assert files, below
    return files[0]


def shown(tree: pathlib.Path, path: pathlib.Path) -> str:
    return str(path.relative_to(tree)).replace("/", "\\")


def date_text(seconds: float) -> str:
    return time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(int(seconds)))


def compare(machine, directory, archive=ARCHIVE):
    """uncover -c: its exit code, its lines between the first and the
    summary, the summary, and what it said on standard error."""
    run = machine.run("uncover", "-c", archive, directory)
    lines = run.stdout.decode("utf-8", "replace").splitlines()
    assert lines and lines[0] == f"uncover: comparing {archive.upper()} with {directory.upper()}", run
    assert lines[-1].startswith("uncover: "), run
    return run.rc, lines[1:-1], lines[-1], run.stderr.decode("utf-8", "replace")


def snapshot(root: pathlib.Path):
    """Every name below root with its kind, size, date and (for a file) a
    digest of its bytes: what must stay as it is."""
    state = {}
    for path in [root, *root.rglob("*")]:
        st = path.lstat()
        digest = hashlib.sha256(path.read_bytes()).hexdigest() if path.is_file() and not path.is_symlink() else None
        state[str(path.relative_to(root))] = (st.st_mode, st.st_size, st.st_mtime_ns, digest)
    return state


def entry_count(machine, archive=ARCHIVE):
    with zipfile.ZipFile(machine.host(archive)) as z:
        return len(z.infolist()), sum(i.file_size for i in z.infolist())


def test_a_fresh_backup_compares_clean_and_the_compare_writes_nothing(copy):
    machine, tree = copy
    before = snapshot(tree), snapshot(machine.drive("A"))
    rc, lines, summary, errors = compare(machine, "C:\\COPY")
    entries, _ = entry_count(machine)
    assert (rc, lines, errors) == (0, [], ""), (lines, errors)
    assert summary == f"uncover: {entries} entries, all the same, and no file that the archive does not hold"
    assert (snapshot(tree), snapshot(machine.drive("A"))) == before


# One change a row: what is done to the copy, and the lines the compare must
# print for it (nothing else). A link that leads nowhere and a FIFO are never
# archived, so adding them changes nothing.

def changed_bytes(tree, below="doc"):
    path = own_file(a_file(tree, below))
    st = path.stat()
    data = bytearray(path.read_bytes())
    data[-2] ^= 0x01
    path.write_bytes(bytes(data))
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))
    return {f"  differs {shown(tree, path)}: its bytes"}


def changed_bytes_of_a_file_read_as_a_stream(tree):
    return changed_bytes(tree, "big")


def grown(tree):
    path = own_file(a_file(tree, "include"))
    st = path.stat()
    with open(path, "ab") as f:
        f.write(b"/* one more line */\n")
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))
    return {f"  differs {shown(tree, path)}: its size ({st.st_size + 20} bytes here, {st.st_size} in the archive)"}


def dated(tree):
    path = own_file(a_file(tree, "pylib"))
    archived = path.stat().st_mtime
    stamp = local_seconds(2001, 2, 3, 4, 5, 6)
    os.utime(path, (stamp, stamp))
    return {f"  differs {shown(tree, path)}: its date (2001-02-03 04:05:06 here, {date_text(archived)} in the archive)"}


def deleted(tree):
    path = a_file(tree, "include")
    path.unlink()
    return {f"  missing {shown(tree, path)}"}


def directory_deleted(tree):
    # What it held is missing too, and counted, but not named.
    shutil.rmtree(tree / "odd" / "nested")
    return {"  missing odd\\nested\\"}


def case_twin_deleted(tree):
    # README stays: it is no stand-in for readme, whose name the archive spells.
    (tree / "odd" / "readme").unlink()
    return {"  missing odd\\readme"}


def added(tree):
    (tree / "pylib" / "json" / "added.py").write_text("print('new')\n")
    return {"  not in the archive pylib\\json\\added.py"}


def dot_file_added(tree):
    (tree / "odd" / ".config" / "app" / ".added").write_text("hidden\n")
    return {"  not in the archive odd\\.config\\app\\.added"}


def case_twin_added(tree):
    (tree / "odd" / "ReadMe").write_bytes(b"a third spelling\n")
    return {"  not in the archive odd\\ReadMe"}


def control_bytes_in_a_name_added(tree):
    (tree / "odd" / "bell\x07and\x1bescape.txt").write_bytes(b"a name no terminal should get\n")
    return {"  not in the archive odd\\bell\\x07and\\x1Bescape.txt"}


def directory_added(tree):
    (tree / "doc" / "added" / "deeper").mkdir(parents=True)
    (tree / "doc" / "added" / "deeper" / "notes.txt").write_text("new\n")
    return {"  not in the archive doc\\added\\"}


def file_put_where_a_directory_was(tree):
    shutil.rmtree(tree / "odd" / "empty")
    (tree / "odd" / "empty").write_text("now a file\n")
    return {"  differs odd\\empty\\: odd\\empty here is a file, not a directory"}


def nothing_archivable_added(tree):
    (tree / "odd" / "another-link-to-nowhere").symlink_to("/nonexistent/target")
    os.mkfifo(tree / "odd" / "another-fifo")
    (tree / "odd" / "another-link-to-docs").symlink_to("docs")
    return set()


def changed_deleted_and_added(tree):
    return changed_bytes(tree) | deleted(tree) | added(tree)


CHANGES = [changed_bytes, changed_bytes_of_a_file_read_as_a_stream, grown, dated, deleted, directory_deleted,
           case_twin_deleted, added,
           dot_file_added, case_twin_added, control_bytes_in_a_name_added, directory_added, file_put_where_a_directory_was,
           nothing_archivable_added, changed_deleted_and_added]


@pytest.mark.parametrize("change", CHANGES, ids=lambda change: change.__name__)
def test_the_compare_names_exactly_what_changed(copy, change):
    machine, tree = copy
    expected = change(tree)
    rc, lines, summary, errors = compare(machine, "C:\\COPY")
    assert errors == ""
    assert len(lines) == len(set(lines)) and set(lines) == expected, "\n".join(lines)
    assert rc == (1 if expected else 0), summary


def test_the_summary_counts_what_differs(copy):
    machine, tree = copy
    changed_deleted_and_added(tree)
    rc, _, summary, _ = compare(machine, "C:\\COPY")
    entries, _ = entry_count(machine)
    assert rc == 1
    assert summary == f"uncover: {entries} entries: {entries - 2} the same, 1 differs, 1 missing; 1 not in the archive"


def test_a_link_to_a_file_is_compared_as_the_file_it_leads_to(copy, tmp_path):
    """The archiver took each link to a file as that file, also one that
    leads out of the tree: a fresh backup compares clean, and a change to
    what a link leads to is a change of that name."""
    machine, tree = copy
    outside = tmp_path / "outside.txt"
    outside.write_bytes(b"outside the tree\n")
    (tree / "odd" / "link-out.txt").symlink_to(outside)
    (tree / "odd" / "link-in.txt").symlink_to(tree / "odd" / "README")
    run_at_start(machine, "reform", "-u", "-es", "-r", "-p", "A:\\OTHER\\COPY.zip", "C:\\COPY\\*.*")
    rc, lines, _, errors = compare(machine, "C:\\COPY", "A:\\OTHER\\COPY.zip")
    assert (rc, lines, errors) == (0, [], "")
    stamp = outside.stat()
    outside.write_bytes(b"OUTSIDE THE TREE\n")   # the same size and date: only its bytes tell
    os.utime(outside, ns=(stamp.st_atime_ns, stamp.st_mtime_ns))
    rc, lines, _, errors = compare(machine, "C:\\COPY", "A:\\OTHER\\COPY.zip")
    assert lines == ["  differs odd\\link-out.txt: its bytes"], lines
    assert (rc, errors) == (1, "")


@pytest.mark.parametrize("part, ext", [("include", "H"), ("pylib", "PY")])
def test_a_backup_of_one_extension_compares_clean_with_its_pattern(backed_up, part, ext):
    machine = backed_up
    run_at_start(machine, "backrun", f"C:\\REAL\\{part}", "A:", ext)
    archive = f"A:\\C.zip\\REAL\\{part}.{ext}"
    rc, lines, _, errors = compare(machine, f"C:\\REAL\\{part}\\*.{ext}", archive)
    assert (rc, lines, errors) == (0, [], ""), (lines, errors)

    # What the backup of one extension leaves out is named only when the
    # compare is asked for the whole tree.
    top = machine.host(f"C:\\REAL\\{part}")
    added = {"new." + ext.lower(): True, ".hidden." + ext.lower(): False, "other.txt": False}
    try:
        for name in added:
            (top / name).write_text("added\n")
        _, lines, _, _ = compare(machine, f"C:\\REAL\\{part}\\*.{ext}", archive)
        assert lines == [f"  not in the archive {name}" for name, taken in added.items() if taken]
        _, lines, _, _ = compare(machine, f"C:\\REAL\\{part}", archive)
        assert {f"  not in the archive {name}" for name in added} <= set(lines)
    finally:
        for name in added:
            (top / name).unlink()


@pytest.mark.parametrize("args, message", [
    (["-c", ARCHIVE], "usage: uncover"),
    (["-c", "-o", ARCHIVE, "C:\\REAL"], "usage: uncover"),
    (["-t", "-c", ARCHIVE, "C:\\REAL"], "usage: uncover"),
    (["-c", "A:\\C.zip\\NOTHERE", "C:\\REAL"], "cannot find the archive A:\\C.zip\\NOTHERE (nor A:\\C.zip\\NOTHERE.zip)"),
    (["-c", ARCHIVE, "C:\\NOTHERE"], "there is no directory C:\\NOTHERE to compare with"),
    (["-t", "A:\\C.zip\\NOTHERE"], "cannot find the archive"),
])
def test_a_check_that_cannot_be_made_says_why_and_ends_with_2(backed_up, args, message):
    run = backed_up.run("uncover", *args)
    assert run.rc == 2 and run.stdout == b"", run
    assert run.stderr.decode().startswith("uncover: " + message) and run.stderr.count(b"\n") == 1, run


# reform -n

def planned(stdout: bytes):
    """The entries a run of reform -n would write, as (what, name), and its counts."""
    lines = stdout.decode("utf-8", "replace").splitlines()
    entries = {tuple(line.strip().split(" ", 2)[1:]) for line in lines if line.startswith("  would ")}
    return {("added" if what == "add" else "replaced", name) for what, name in entries}, SUMMARY.search(lines[-1]).groups()


def written(stdout: bytes):
    """The entries a run of reform wrote, as (what, name), and its counts."""
    lines = stdout.decode("utf-8", "replace").splitlines()
    entries = {tuple(line.strip().rsplit(" (", 1)[0].split(" ", 1)) for line in lines if line.startswith("  ")}
    return entries, SUMMARY.search(lines[-1]).groups()


def test_a_dry_run_says_what_the_run_then_does_and_writes_nothing(copy):
    machine, tree = copy
    args = ["-u", "-es", "-r", "-p", "A:\\NEW\\PLACE\\COPY.zip", "C:\\COPY\\*.*"]

    before = snapshot(machine.drive("A"))
    dry = run_at_start(machine, "reform", "-n", *args)
    assert snapshot(machine.drive("A")) == before   # not even the archive's directory is made
    assert re.search(r"would be made: \d+ added, 0 replaced, 0 kept; -n: nothing was written$", dry.stdout.decode())
    real = run_at_start(machine, "reform", *args)
    assert planned(dry.stdout) == written(real.stdout)
    assert dry.stderr == real.stderr   # the same names skipped, said the same way

    changed_deleted_and_added(tree)
    older = own_file(a_file(tree, "odd"))
    os.utime(older, (0, 0))   # older than its entry, and so not what the entry holds
    for options in (args, args[1:]):   # with -u and without
        before = snapshot(machine.drive("A"))
        dry = run_at_start(machine, "reform", "-n", *options)
        assert snapshot(machine.drive("A")) == before
        assert "would be rewritten" in dry.stdout.decode().splitlines()[-1]
        real = run_at_start(machine, "reform", *options)
        assert planned(dry.stdout) == written(real.stdout), options
        assert ("replaced", str(older.relative_to(tree))) in written(real.stdout)[0], options

    dry = run_at_start(machine, "reform", "-n", *args)
    assert dry.stdout.decode().startswith("reform: A:\\NEW\\PLACE\\COPY.ZIP is up to date (")


def test_entries_no_restore_writes_are_named_as_not_compared(backed_up):
    """Names that climb out of the directory and a link entry, which a
    restore refuses, are not looked for anywhere; the other entries are
    compared, and the check ends with 2, as it could not compare them all."""
    machine = backed_up
    archive = machine.host("C:\\BAD\\CLIMBING.zip")
    archive.parent.mkdir(exist_ok=True)
    readme = machine.host("C:\\REAL\\odd\\README")
    with zipfile.ZipFile(archive, "w") as z:
        z.writestr("../README", b"outside")
        z.writestr("/etc/passwd", b"absolute")
        link_entry(z, "link-to-readme", "README")
        info = zipfile.ZipInfo("README", time.localtime(readme.stat().st_mtime)[:6])
        z.writestr(info, readme.read_bytes())
    rc, lines, summary, errors = compare(machine, "C:\\REAL\\odd", "C:\\BAD\\CLIMBING.zip")
    assert rc == 2
    refused = sorted(line.split(": ", 3)[2] for line in errors.splitlines())
    assert refused == ["the entry ../README", "the entry /etc/passwd", "the entry link-to-readme"], errors
    assert summary.startswith("uncover: 4 entries: 1 the same, 0 differ, 0 missing, 3 not compared; "), summary
    assert machine.run("uncover", "-t", "C:\\BAD\\CLIMBING").rc == 0   # every entry's bytes are whole


def test_a_dry_run_says_when_only_the_recorded_base_changes(tmp_path):
    machine = with_tools(Machine(tmp_path), "A")
    path = machine.host("C:\\P\\a\\x.doc")
    path.parent.mkdir(parents=True)
    path.write_bytes(b"x\r\n")
    args = ["-u", "-es", "A:\\C.zip\\P.DOC", "C:\\P\\a\\*.DOC"]
    run_at_start(machine, "reform", *args)
    archive = machine.host("A:\\C.zip\\P.DOC")
    with zipfile.ZipFile(archive, "a") as z:   # as an earlier version recorded the base
        z.comment = b"drivepack base C:\\P\\A"
    before = snapshot(machine.drive("A"))

    dry = run_at_start(machine, "reform", "-n", *args)
    assert dry.stdout.decode().splitlines()[-1] == ("reform: A:\\C.ZIP\\P.DOC would be rewritten: 0 added, 0 replaced, "
                                                    "1 kept (the base its comment records changes); -n: nothing was written")
    assert snapshot(machine.drive("A")) == before
    real = run_at_start(machine, "reform", *args)
    assert real.stdout.decode().splitlines()[-1] == "reform: A:\\C.ZIP\\P.DOC: 0 added, 0 replaced, 1 kept"
    assert run_at_start(machine, "reform", "-n", *args).stdout.decode() == "reform: A:\\C.ZIP\\P.DOC is up to date (1 entries)\n"

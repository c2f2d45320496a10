"""Round trips on copies of real system files: a tree backed up by packtree
and restored in place, and the files of two extensions backed up by backrun
and restored into their side directories, come back byte for byte with their
dates; every name that cannot be archived is named, and the archives test
clean with the unzip programs that are installed.

The tree is made of copies of /usr/share/doc (its links kept as cp -r keeps
them), /usr/include/linux and part of Python's standard library, where this
machine has them, and of the odd files a Linux home holds: names that differ
only in letter case, dot-files and a git repository, empty directories, ':'
and '\\' in names, links to nowhere and to a directory, and a FIFO; and a
sparse file of 3 GB on its own."""

import os
import pathlib
import shutil
import signal
import stat
import subprocess
import sys
import sysconfig
import time
import zipfile

import pytest

from conftest import BIN, START, Machine, host_nocase, needs_in_bin, run_at_start, with_tools

pytestmark = needs_in_bin("backrun", "packdir", "packtree", "carryset", "restdir", "reform", "uncover", "makej", "move",
                          "doscmd")

SPARSE_SIZE = 3 * 1024**3

PYTHON_PARTS = ("email", "json", "asyncio", "importlib", "xml")


def copy_system_files(tree: pathlib.Path):
    """Copies of real system files, as a user's cp -r makes them: links
    stay links, also those that lead nowhere once copied."""
    sources = [(pathlib.Path("/usr/share/doc"), "doc"), (pathlib.Path("/usr/include/linux"), "include")]
    stdlib = pathlib.Path(sysconfig.get_paths()["stdlib"])
    sources += [(stdlib / part, f"pylib/{part}") for part in PYTHON_PARTS]
    for source, below in sources:
        if source.is_dir():
            (tree / below).parent.mkdir(parents=True, exist_ok=True)
            subprocess.run(["cp", "-r", "--preserve=timestamps", str(source), str(tree / below)], check=True)


def make_git_checkout(folder: pathlib.Path):
    folder.mkdir()
    (folder / ".gitignore").write_text("build/\n")
    (folder / "main.c").write_text("int main(void) { return 0; }\n")
    git = ["git", "-c", "user.name=drivepack", "-c", "user.email=drivepack@localhost", "-C", str(folder)]
    if shutil.which("git"):
        subprocess.run(git + ["init", "-q"], check=True)
        subprocess.run(git + ["add", "."], check=True)
        subprocess.run(git + ["commit", "-q", "-m", "first"], check=True)


def make_odd_files(odd: pathlib.Path):
    """What a Linux home holds beside ordinary files; returns the names
    below `odd` that no archive can hold."""
    odd.mkdir()
    (odd / "README").write_bytes(b"upper case twin\n")
    (odd / "readme").write_bytes(b"the lower case twin, other bytes\n")
    for twin in ("Docs", "docs"):
        (odd / twin).mkdir()
        (odd / twin / "note.h").write_text(f"/* in {twin} */\n")
        (odd / twin / "same.py").write_text(f"# {twin}\n")
    (odd / ".profile").write_text("export EDITOR=vi\n")
    (odd / ".config" / "app").mkdir(parents=True)
    (odd / ".config" / "app" / "settings.h").write_text("#define HIDDEN 1\n")
    (odd / "empty").mkdir()
    (odd / "nested" / "empty" / "deeper").mkdir(parents=True)
    (odd / "colon:name.txt").write_bytes(b"a colon in the name\n")
    (odd / "back\\slash.txt").write_bytes(b"a backslash in the name\n")
    (odd / "caf\u00e9.py").write_text("print('caf\u00e9')\n")
    (odd / "link-to-readme").symlink_to("README")
    (odd / "link-to-nowhere.h").symlink_to("gone.h")
    (odd / "link-to-docs").symlink_to("Docs")
    os.mkfifo(odd / "queue.h")
    make_git_checkout(odd / "checkout")
    return {"link-to-nowhere.h", "link-to-docs", "queue.h"}


@pytest.fixture(scope="module")
def pristine(tmp_path_factory):
    """The tree once for the module, with the names in it that no archive
    can hold (relative to the tree)."""
    tree = tmp_path_factory.mktemp("pristine") / "REAL"
    tree.mkdir()
    copy_system_files(tree)
    unarchivable = {f"odd/{name}" for name in make_odd_files(tree / "odd")}
    for path in tree.rglob("*"):
        if path.is_symlink() and not path.exists():
            unarchivable.add(path.relative_to(tree).as_posix())
    return tree, unarchivable


@pytest.fixture
def site(tmp_path, pristine):
    """A machine with the tools whose C:\\REAL is a copy of the pristine tree."""
    tree, unarchivable = pristine
    machine = with_tools(Machine(tmp_path), "A")
    subprocess.run(["cp", "-a", str(tree), str(machine.host("C:\\REAL"))], check=True)
    return machine, unarchivable


def walk(root: pathlib.Path, hidden=True):
    """What a backup of root holds: its regular files (a link to a file
    as that file) and its directories, relative to root; links to
    directories are not followed, and without `hidden` no name beginning
    with "." is taken, nor anything below one."""
    files, directories = {}, set()
    for folder, subfolders, names in os.walk(root):
        here = pathlib.Path(folder)
        if not hidden:
            subfolders[:] = [d for d in subfolders if not d.startswith(".")]
            names = [n for n in names if not n.startswith(".")]
        for sub in subfolders:
            if not (here / sub).is_symlink():
                directories.add((here / sub).relative_to(root).as_posix())
        for name in names:
            path = here / name
            if path.is_file():
                files[path.relative_to(root).as_posix()] = path
    return files, directories


def same_file(original: pathlib.Path, restored: pathlib.Path, name: str):
    assert restored.is_file() and not restored.is_symlink(), name
    a, b = original.stat(), restored.stat()
    assert b.st_size == a.st_size, name
    assert int(b.st_mtime) == int(a.st_mtime), name
    if a.st_size < 64 * 1024**2:
        assert restored.read_bytes() == original.read_bytes(), name
    else:
        assert subprocess.run(["cmp", "-s", str(original), str(restored)]).returncode == 0, name


def skipped_names(stderr: bytes):
    """The names (relative to C:\\REAL, in upper case) that reform said it
    skipped."""
    names = set()
    for line in stderr.decode("utf-8", "replace").splitlines():
        if "skipped C:\\REAL\\" in line:
            shown = line.split("skipped C:\\REAL\\", 1)[1].rsplit(": ", 1)[0]
            names.add(shown.upper())
    return names


def upper(names):
    return {name.replace("/", "\\").upper() for name in names}


def archive_checkers():
    """Each checker that is installed, as a command and a test of its
    result: python's zipfile names a bad entry but still ends with 0."""
    checkers = [(["unzip", "-tqq"], lambda r: r.returncode == 0),
                ([sys.executable, "-m", "zipfile", "-t"], lambda r: r.returncode == 0 and b"corrupted" not in r.stdout)]
    if shutil.which("7z"):
        checkers.append((["7z", "t"], lambda r: r.returncode == 0))
    if shutil.which("bsdtar"):
        # bsdtar checks the bytes only as it extracts them
        checkers.append((["sh", "-c", 'bsdtar -xOf "$0" >/dev/null'], lambda r: r.returncode == 0))
    return checkers


def passes(checker, archive: pathlib.Path):
    command, ok = checker
    result = subprocess.run(command + [str(archive)], capture_output=True)
    return ok(result), result


def test_archive_checkers_find_a_damaged_archive(tmp_path):
    """So that a clean result below means something."""
    good = tmp_path / "good.zip"
    with zipfile.ZipFile(good, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("a.txt", b"some bytes to compress " * 100)
    bad = tmp_path / "bad.zip"
    data = bytearray(good.read_bytes())
    data[60] ^= 0xFF
    bad.write_bytes(bytes(data))
    for checker in archive_checkers():
        assert passes(checker, good)[0], checker[0]
        assert not passes(checker, bad)[0], checker[0]


def assert_archive_tests_clean(archive: pathlib.Path):
    for checker in archive_checkers():
        ok, result = passes(checker, archive)
        assert ok, (checker[0], result.stdout[-2000:], result.stderr[-2000:])


def test_tree_backup_of_real_files_comes_back_whole(site):
    machine, unarchivable = site
    tree = machine.host("C:\\REAL")
    files, directories = walk(tree)

    packed = run_at_start(machine, "packtree", "C:\\REAL", "A:")
    assert skipped_names(packed.stderr) >= upper(unarchivable), packed.stderr.decode()
    archive = machine.drive("A") / "C.zip" / "REAL.zip"
    assert_archive_tests_clean(archive)

    original = tree.rename(tree.with_name("ORIGINAL"))
    run_at_start(machine, "restdir", "C:\\REAL", "A:")

    restored_files, restored_directories = walk(tree)
    assert set(restored_files) == set(files)
    assert restored_directories == directories
    for name, path in files.items():
        same_file(original / name.replace("/", os.sep), restored_files[name], name)
    for name in ("odd/empty", "odd/nested/empty/deeper", "odd/checkout/.git"):
        assert int((tree / name).stat().st_mtime) == int((original / name).stat().st_mtime), name
    assert (tree / "odd" / "readme").read_bytes() != (tree / "odd" / "README").read_bytes()


def data_extents(path: pathlib.Path):
    """Where a file holds data rather than a hole, as (start, end) pairs."""
    extents = []
    with open(path, "rb") as f:
        size, offset = os.fstat(f.fileno()).st_size, 0
        while offset < size:
            try:
                start = os.lseek(f.fileno(), offset, os.SEEK_DATA)
            except OSError:
                break
            end = os.lseek(f.fileno(), start, os.SEEK_HOLE)
            extents.append((start, end))
            offset = end
    return extents


def same_sparse_file(original: pathlib.Path, restored: pathlib.Path):
    """Byte for byte, reading only where either file holds data: outside
    that both read as zeros."""
    assert restored.stat().st_size == original.stat().st_size
    with open(original, "rb") as a, open(restored, "rb") as b:
        for start, end in data_extents(original) + data_extents(restored):
            a.seek(start)
            b.seek(start)
            assert a.read(end - start) == b.read(end - start), (start, end)


def test_a_sparse_file_of_3_gb_comes_back_whole_and_sparse(tmp_path):
    machine = with_tools(Machine(tmp_path), "A")
    big = machine.host("C:\\BIG\\sparse.bin")
    big.parent.mkdir()
    with open(big, "wb") as f:
        f.write(b"start")
        f.seek(SPARSE_SIZE - 3)
        f.write(b"end")
    (big.parent / "small.txt").write_bytes(b"beside it\n")
    run_at_start(machine, "packtree", "C:\\BIG", "A:")
    original = big.parent.rename(big.parent.with_name("ORIGINAL"))
    run_at_start(machine, "restdir", "C:\\BIG", "A:")
    same_sparse_file(original / "sparse.bin", big)
    assert int(big.stat().st_mtime) == int((original / "sparse.bin").stat().st_mtime)
    assert big.stat().st_blocks * 512 < 64 * 1024**2, "the zeros were written out"
    assert (big.parent / "small.txt").read_bytes() == b"beside it\n"


def test_extension_backups_of_real_files_come_back_in_their_side_directories(site):
    machine, _ = site
    parts = [p for p in ("include", "pylib", "odd") if machine.host(f"C:\\REAL\\{p}").is_dir()]
    (machine.host(START) / "^REAL").write_bytes(b"".join(f"C:\\REAL\\{p}\r\n".encode() for p in parts) + b"END\r\n")

    for ext in ("H", "PY"):
        run_at_start(machine, "backrun", "REAL", "A:", ext)
    for part in parts:
        for ext in ("H", "PY"):
            archive = host_nocase(machine.drive("A"), f"C.zip/REAL/{part}.{ext}", missing_ok=True)
            if archive:
                assert_archive_tests_clean(archive)
                run_at_start(machine, "restdir", f"C:\\REAL\\{part}", "A:", f"^{ext}")

    for part in parts:
        source = machine.host(f"C:\\REAL\\{part}")
        files, _ = walk(source, hidden=False)
        for ext in ("H", "PY"):
            side = source / f"{ext}x"
            expected = {n: p for n, p in files.items() if n.rsplit("/", 1)[-1].rpartition(".")[2].upper() == ext
                        and not n.startswith(("Hx/", "PYx/"))}
            restored, _ = walk(side) if side.is_dir() else ({}, set())
            assert set(restored) == set(expected), (part, ext)
            for name, path in expected.items():
                same_file(path, restored[name], name)


# What users met on real trees, one case a row: the files put below C:\,
# what is run, and what must hold afterwards.

def put_files(machine, files):
    for name, content in files.items():
        path = machine.host(name)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(content)


def links_to_nowhere_are_named_and_the_rest_archived(machine):
    put_files(machine, {"C:\\DATA\\KEEP.TXT": b"kept\n"})
    for name in ("first-gone", "second-gone"):
        (machine.host("C:\\DATA") / name).symlink_to(f"/nonexistent/{name}")
    packed = run_at_start(machine, "packtree", "C:\\DATA", "A:")
    assert skipped_names(packed.stderr.replace(b"C:\\DATA\\", b"C:\\REAL\\")) == {"FIRST-GONE", "SECOND-GONE"}
    with zipfile.ZipFile(machine.drive("A") / "C.zip" / "DATA.zip") as z:
        assert z.namelist() == ["KEEP.TXT"]


def case_twins_both_come_back_over_an_earlier_file(machine):
    put_files(machine, {"C:\\DATA\\README": b"upper\n", "C:\\DATA\\readme": b"lower\n"})
    run_at_start(machine, "packtree", "C:\\DATA", "A:")
    shutil.rmtree(machine.host("C:\\DATA"))
    put_files(machine, {"C:\\DATA\\readme": b"what the disk held before\n"})
    run_at_start(machine, "restdir", "C:\\DATA", "A:")
    data = machine.host("C:\\DATA")
    assert {p.name: p.read_bytes() for p in data.iterdir()} == {"README": b"upper\n", "readme": b"lower\n"}


def dot_files_and_empty_directories_of_a_checkout_are_archived(machine):
    make_git_checkout(machine.host("C:\\CHECKOUT"))
    (machine.host("C:\\CHECKOUT") / "empty").mkdir()
    run_at_start(machine, "packtree", "C:\\CHECKOUT", "A:")
    with zipfile.ZipFile(machine.drive("A") / "C.zip" / "CHECKOUT.zip") as z:
        names = set(z.namelist())
    assert {".gitignore", "main.c", "empty/"} <= names
    if shutil.which("git"):
        assert any(n.startswith(".git/objects/") for n in names)


def an_extension_backup_is_based_on_the_directory_named(machine):
    put_files(machine, {"C:\\P\\a\\x.doc": b"x\n", "C:\\P\\b\\y.doc": b"y\n"})
    run_at_start(machine, "backrun", "C:\\P", "A:", "DOC")
    run_at_start(machine, "restdir", "C:\\P", "A:", "^DOC")
    side = machine.host("C:\\P\\DOCx")
    assert sorted(p.relative_to(side).as_posix() for p in side.rglob("*") if p.is_file()) == ["a/x.doc", "b/y.doc"]


def deep_directories_are_archived_or_named(machine):
    deep = "C:\\INC\\" + "\\".join(["directory%02d" % n for n in range(7)])
    put_files(machine, {deep + "\\deep.h": b"/* deep */\n", "C:\\INC\\top.h": b"/* top */\n",
                        "C:\\INC\\with blank\\hidden.h": b"/* a blank in its directory */\n"})
    assert len(deep) > 63
    backed = machine.run("backrun", "C:\\INC", "A:", "H", cwd=machine.host(START))
    assert backed.rc == 2, backed
    assert b"WITH BLANK" in backed.stderr.upper()
    with zipfile.ZipFile(machine.drive("A") / "C.zip" / "INC.H") as z:
        names = set(z.namelist())
    assert names == {"top.h", "/".join(["directory%02d" % n for n in range(7)]) + "/deep.h"}


def a_new_name_target_may_end_with_a_backslash(machine):
    put_files(machine, {"C:\\DATA\\ODD\\f.txt": b"monday\n"})
    machine.drive("A")
    (machine.drive("A") / "C.zip" / "DATA").mkdir(parents=True)
    run_at_start(machine, "reform", "-r", "A:\\C.zip\\DATA\\ODD.MON", "C:\\DATA\\ODD\\*.*")
    run_at_start(machine, "restdir", "C:\\DATA\\ODD", "A:", "MON")
    assert (machine.host("C:\\MONDATA") / "f.txt").read_bytes() == b"monday\n"


def colons_and_backslashes_in_names_come_back_as_they_were(machine):
    put_files(machine, {"C:\\DATA\\x": b""})
    data = machine.host("C:\\DATA")
    (data / "colon:name.txt").write_bytes(b"colon\n")
    (data / "back\\slash.txt").write_bytes(b"backslash\n")
    run_at_start(machine, "packtree", "C:\\DATA", "A:")
    shutil.rmtree(data)
    run_at_start(machine, "restdir", "C:\\DATA", "A:")
    assert {p.name: p.read_bytes() for p in data.iterdir()} == {
        "x": b"", "colon:name.txt": b"colon\n", "back\\slash.txt": b"backslash\n"}


def carryset_makes_the_directories_inside_the_target_store(machine):
    machine.drive("E")
    put_files(machine, {"E:\\C.zip\\DATA\\OLD.DOC": b"an archive of C:\\DATA\\OLD\n"})
    run_at_start(machine, "carryset", "C:\\DATA\\OLD", "E:", "A:", "DOC")
    assert (machine.drive("A") / "C.zip" / "DATA" / "OLD.DOC").read_bytes() == b"an archive of C:\\DATA\\OLD\n"
    assert not (machine.drive("E") / "C.zip" / "DATA" / "OLD.DOC").exists()


def an_interrupted_tree_backup_leaves_nothing_behind(machine):
    put_files(machine, {"C:\\DATA\\small.txt": b"small\n"})
    with open(machine.host("C:\\DATA") / "big.bin", "wb") as f:
        f.write(os.urandom(1 << 20) * 400)
    store = machine.drive("A") / "C.zip"
    proc = subprocess.Popen([str(BIN / "packtree"), "C:\\DATA", "A:"], cwd=machine.host(START), env=machine.env(),
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    deadline = time.monotonic() + 30
    while not (store.is_dir() and any(store.iterdir())) and time.monotonic() < deadline:
        time.sleep(0.01)
    os.killpg(proc.pid, signal.SIGINT)
    proc.wait(timeout=60)
    assert not store.is_dir() or [p.name for p in store.iterdir() if p.name != "DATA.zip"] == []


def a_last_list_line_without_a_line_break_is_named(machine):
    put_files(machine, {"C:\\DATA\\a.doc": b"a\n", "C:\\WORK\\^WEEK": b"C:\\DATA"})
    backed = run_at_start(machine, "backrun", "WEEK", "A:", "DOC")
    assert b"C:\\DATA" in backed.stderr and b"line break" in backed.stderr, backed


def a_tree_backup_onto_its_own_drive_never_takes_itself(machine):
    # The tools live on another drive, so that drive C holds the data and
    # the store alone.
    tools = machine.drive("W")
    for tool in ("reform", "uncover"):
        (tools / tool).symlink_to(BIN / tool)
    put_files(machine, {"C:\\DATA\\a.txt": b"a" * 5000, "C:\\DATA\\SUB\\b.txt": b"b\n"})
    names = []
    for _ in range(3):
        result = machine.run("packtree", "C:\\", "C:", cwd=tools, env={"DRIVEPACK_PATH": "W:\\"})
        assert result.rc == 0, result
        with zipfile.ZipFile(host_nocase(machine.drive("C"), "C.zip/drive.zip")) as z:
            names.append(sorted(z.namelist()))
    assert names[0] == names[1] == names[2]
    assert not [n for n in names[2] if n.lower().endswith("drive.zip") or ".reform-" in n], names[2]
    assert {"DATA/a.txt", "DATA/SUB/b.txt"} <= set(names[2])


def files_below(root: pathlib.Path):
    return {p.relative_to(root).as_posix(): p.read_bytes() for p in root.rglob("*") if p.is_file()}


def a_file_that_became_a_directory_and_back_comes_back_after_an_update(machine):
    """An update after a file gave way to a directory of its name, and a
    directory to a file, restores the tree as it is now: the entries of
    what is gone would bar the new ones' places."""
    put_files(machine, {"C:\\DATA\\notes": b"a file at first\n", "C:\\DATA\\build\\out.o": b"in a directory at first\n",
                        "C:\\DATA\\keep.txt": b"stays\n"})
    run_at_start(machine, "packtree", "C:\\DATA", "A:")
    data = machine.host("C:\\DATA")
    (data / "notes").unlink()
    shutil.rmtree(data / "build")
    put_files(machine, {"C:\\DATA\\notes\\monday.txt": b"now below a directory\n",
                        "C:\\DATA\\build": b"now a file\n"})
    packed = run_at_start(machine, "packtree", "C:\\DATA", "A:")
    assert b"build/out.o" in packed.stdout and b"notes" in packed.stdout, packed
    now = files_below(data)
    shutil.rmtree(data)
    run_at_start(machine, "restdir", "C:\\DATA", "A:")
    assert files_below(data) == now


def a_tree_restored_over_itself_keeps_its_read_only_files_and_completes(machine):
    """A checkout keeps its object files read-only: restored over itself,
    the tree is whole. A read-only file whose bytes differ from its entry,
    its size and date alike, still stops the restore and is left as it is."""
    checkout = machine.host("C:\\CHECKOUT")
    make_git_checkout(checkout)
    # one read-only file larger than any entry a restore reads whole
    put_files(machine, {"C:\\CHECKOUT\\big.pack": os.urandom(1 << 20) * 9, "C:\\CHECKOUT\\small.idx": b"as archived\n",
                        "C:\\CHECKOUT\\notes.txt": b"writable\n"})
    for name in ("big.pack", "small.idx"):
        (checkout / name).chmod(0o444)
    before = files_below(checkout)
    run_at_start(machine, "packtree", "C:\\CHECKOUT", "A:")

    restored = run_at_start(machine, "restdir", "C:\\CHECKOUT", "A:")
    assert b"kept big.pack: it is read-only and the same as in the archive" in restored.stdout, restored
    assert b"restored notes.txt" in restored.stdout, restored
    assert files_below(checkout) == before

    small = checkout / "small.idx"
    moment = small.stat().st_mtime_ns
    small.chmod(0o644)
    small.write_bytes(b"as ARCHIVED\n")
    os.utime(small, ns=(moment, moment))
    small.chmod(0o444)
    refused = machine.run("restdir", "C:\\CHECKOUT", "A:", cwd=machine.host(START))
    assert refused.rc != 0 and b"small.idx exists and is read-only" in refused.stderr, refused
    assert small.read_bytes() == b"as ARCHIVED\n"


def files_put_back_with_earlier_dates_are_taken_by_the_update(machine):
    """A tar of the tree unpacked over files edited since, and a draft moved
    over the file it replaces: each comes with its own, earlier date, and
    the update takes it all the same."""
    put_files(machine, {"C:\\DATA\\report.doc": b"the report as it was\n", "C:\\DATA\\draft.doc": b"a draft\n",
                        "C:\\DATA\\SUB\\table.txt": b"first table\n"})
    data = machine.host("C:\\DATA")
    for name, days in (("draft.doc", 3), ("SUB/table.txt", 2), ("report.doc", 1)):
        moment = time.time() - days * 86400
        os.utime(data / name, (moment, moment))
    packed_before = machine.tmp / "before.tar"
    subprocess.run(["tar", "-cf", str(packed_before), "-C", str(data), "SUB"], check=True)
    (data / "SUB" / "table.txt").write_bytes(b"an edit undone later\n")
    run_at_start(machine, "packtree", "C:\\DATA", "A:")

    subprocess.run(["tar", "-xf", str(packed_before), "-C", str(data)], check=True)
    os.rename(data / "draft.doc", data / "report.doc")
    run_at_start(machine, "packtree", "C:\\DATA", "A:")
    now = files_below(data)
    shutil.rmtree(data)
    run_at_start(machine, "restdir", "C:\\DATA", "A:")
    restored = files_below(data)
    assert restored.pop("draft.doc") == b"a draft\n"   # deleted since: its entry stays
    assert restored == now == {"report.doc": b"a draft\n", "SUB/table.txt": b"first table\n"}


def files_rewritten_with_their_size_and_date_kept_are_taken_by_the_update(machine):
    """Bytes rewritten in place with the date put back (touch -r), a file
    deleted and made anew with the size and date of the one before, and a
    file made read-only: the size and the date are what the entries keep,
    and the update takes each all the same."""
    put_files(machine, {"C:\\DATA\\stamp.txt": b"AAAA same size\n", "C:\\DATA\\draft.txt": b"draft v1\n",
                        "C:\\DATA\\locked.txt": b"to be made read-only\n", "C:\\DATA\\same.txt": b"untouched\n"})
    data = machine.host("C:\\DATA")
    run_at_start(machine, "packtree", "C:\\DATA", "A:")

    moment = (data / "stamp.txt").stat().st_mtime_ns
    (data / "stamp.txt").write_bytes(b"BBBB same size\n")
    os.utime(data / "stamp.txt", ns=(moment, moment))
    moment = (data / "draft.txt").stat().st_mtime_ns
    (data / "draft.txt").unlink()
    (data / "draft.txt").write_bytes(b"draft v2\n")
    os.utime(data / "draft.txt", ns=(moment, moment))
    (data / "locked.txt").chmod(0o444)
    packed = run_at_start(machine, "packtree", "C:\\DATA", "A:")
    assert b"replaced same.txt" not in packed.stdout, packed
    assert b"up to date" in run_at_start(machine, "packtree", "C:\\DATA", "A:").stdout

    now = files_below(data)
    shutil.rmtree(data)
    run_at_start(machine, "restdir", "C:\\DATA", "A:")
    assert files_below(data) == now
    assert not (data / "locked.txt").stat().st_mode & stat.S_IWUSR


CASES = [
    links_to_nowhere_are_named_and_the_rest_archived,
    case_twins_both_come_back_over_an_earlier_file,
    dot_files_and_empty_directories_of_a_checkout_are_archived,
    an_extension_backup_is_based_on_the_directory_named,
    deep_directories_are_archived_or_named,
    a_new_name_target_may_end_with_a_backslash,
    colons_and_backslashes_in_names_come_back_as_they_were,
    carryset_makes_the_directories_inside_the_target_store,
    an_interrupted_tree_backup_leaves_nothing_behind,
    a_last_list_line_without_a_line_break_is_named,
    a_tree_backup_onto_its_own_drive_never_takes_itself,
    a_file_that_became_a_directory_and_back_comes_back_after_an_update,
    a_tree_restored_over_itself_keeps_its_read_only_files_and_completes,
    files_put_back_with_earlier_dates_are_taken_by_the_update,
    files_rewritten_with_their_size_and_date_kept_are_taken_by_the_update,
]


@pytest.mark.parametrize("case", CASES, ids=lambda case: case.__name__)
def test_what_users_met_on_real_trees(machine, case):
    case(with_tools(machine, "A"))

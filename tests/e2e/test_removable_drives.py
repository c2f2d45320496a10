"""Drives on the file systems of USB sticks and external disks: exFAT and
FAT, mounted from small disk images through FUSE. Names there differ in
letter case alone only as one name (Data.TXT is data.TXT), a ':' is no
name, links cannot be made, permissions cannot be set and FAT keeps times
in two-second steps. Nothing may then be written over a file that is not
its own, and every file that cannot go there is named in a run that fails.

The images are mounted where this machine allows it (root, /dev/fuse and
the FUSE file systems installed); the tests skip, saying why, elsewhere."""

import os
import pathlib
import resource
import shutil
import signal
import subprocess
import sysconfig
import time
import zipfile

import pytest

import test_real_trees as real_trees
from conftest import BIN, START, Machine, needs_in_bin, run_at_start, with_tools
from test_real_trees import pristine  # noqa: F401 (a fixture)

pytestmark = needs_in_bin("backrun", "packdir", "packtree", "restdir", "carryset", "reform", "uncover", "makej", "move")

IMAGE_SIZE = "64M"


def mount_problem(*commands):
    """Why images cannot be mounted here, or None."""
    if os.geteuid() != 0:
        return "mounting a disk image needs root"
    if not os.path.exists("/dev/fuse"):
        return "no /dev/fuse"
    missing = [c for c in commands if shutil.which(c) is None]
    return f"not installed: {', '.join(missing)}" if missing else None


def mounted(image: pathlib.Path, where: pathlib.Path, mount_command):
    """Mounts with mount_command (taking image and where); the mount point,
    or a skip when mounting is not allowed here."""
    where.mkdir()
    done = subprocess.run(mount_command, capture_output=True)
    if done.returncode != 0:
        pytest.skip(f"cannot mount {image.name}: {(done.stderr or done.stdout).decode().strip()}")
    return where


def unmount(where: pathlib.Path):
    subprocess.run(["fusermount", "-u", str(where)], check=True)


def mounted_exfat(tmp_path, size):
    """Mounts an exFAT file system of `size`; yields where it is."""
    problem = mount_problem("mkfs.exfat", "mount.exfat-fuse", "losetup", "fusermount")
    if problem:
        pytest.skip(problem)
    image = tmp_path / "exfat.img"
    subprocess.run(["truncate", "-s", size, str(image)], check=True)
    subprocess.run(["mkfs.exfat", str(image)], check=True, capture_output=True)
    attached = subprocess.run(["losetup", "-f", "--show", str(image)], capture_output=True)
    if attached.returncode != 0:
        pytest.skip(f"no loop device: {attached.stderr.decode().strip()}")
    device = attached.stdout.decode().strip()
    try:
        where = mounted(image, tmp_path / "exfat", ["mount.exfat-fuse", device, str(tmp_path / "exfat")])
        try:
            yield where
        finally:
            unmount(where)
    finally:
        subprocess.run(["losetup", "-d", device], check=True)


@pytest.fixture
def exfat(tmp_path):
    """A mounted exFAT file system of 64 MiB: where it is."""
    yield from mounted_exfat(tmp_path, IMAGE_SIZE)


@pytest.fixture
def large_exfat(tmp_path):
    """A mounted exFAT file system of 1 GiB, room for copies of system files."""
    yield from mounted_exfat(tmp_path, "1G")


@pytest.fixture
def fat(tmp_path):
    """A mounted FAT32 file system of 64 MiB, writable: where it is."""
    problem = mount_problem("mkfs.fat", "fusefat", "fusermount")
    if problem:
        pytest.skip(problem)
    image = tmp_path / "fat.img"
    subprocess.run(["truncate", "-s", IMAGE_SIZE, str(image)], check=True)
    subprocess.run(["mkfs.fat", "-F", "32", str(image)], check=True, capture_output=True)
    where = mounted(image, tmp_path / "fat", ["fusefat", "-o", "rw+", str(image), str(tmp_path / "fat")])
    try:
        yield where
    finally:
        unmount(where)


def site_with(tmp_path, **drives) -> Machine:
    """A machine with the tools (C:\\WORK on ext4) and drives mapped to the
    mount points given by letter."""
    machine = with_tools(Machine(tmp_path / "machine"))
    for letter, root in drives.items():
        machine.drives[letter] = root
    return machine


def put(path: pathlib.Path, content: bytes):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(content)
    return path


def entries(archive: pathlib.Path):
    with zipfile.ZipFile(archive) as z:
        return {i.filename: z.read(i) for i in z.infolist() if not i.is_dir()}


def case_twin_directories(machine):
    put(machine.host("C:\\P\\Data\\same.TXT"), b"Data's same\n")
    put(machine.host("C:\\P\\Data\\one.TXT"), b"Data's one\n")
    put(machine.host("C:\\P\\data\\same.TXT"), b"data's same, other bytes\n")


def test_case_twin_directories_backed_up_to_a_case_blind_store_refuse_the_second(tmp_path, exfat):
    machine = site_with(tmp_path, A=exfat)
    case_twin_directories(machine)
    (machine.host(START) / "^TWINS").write_bytes(b"C:\\P\\Data\r\nC:\\P\\data\r\nEND\r\n")

    backed = machine.run("backrun", "TWINS", "A:", "TXT", cwd=machine.host(START))

    assert backed.rc != 0, backed
    assert b"C:\\P\\data would be written over that of C:\\P\\Data" in backed.stderr, backed
    [archive] = list((exfat / "C.zip" / "P").iterdir())
    assert entries(archive) == {"same.TXT": b"Data's same\n", "one.TXT": b"Data's one\n"}

    # The one archive is Data's: data's side directory never gets its files.
    refused = machine.run("restdir", "C:\\P\\data", "A:", "^TXT", cwd=machine.host(START))
    assert refused.rc != 0, refused
    assert b"the store holds none of C:\\P\\data" in refused.stderr, refused
    assert not machine.host("C:\\P\\data\\TXTx").exists()
    run_at_start(machine, "restdir", "C:\\P\\Data", "A:", "^TXT")
    assert files_below(machine.host("C:\\P\\Data\\TXTx")) == {"same.TXT": b"Data's same\n", "one.TXT": b"Data's one\n"}


def test_a_restore_into_a_twin_directory_never_reads_the_other_twins_archive(tmp_path):
    """Any store, also one that tells letter case apart, where only Data
    has been backed up: data's name finds Data's archive."""
    machine = site_with(tmp_path)
    machine.drive("A")
    case_twin_directories(machine)
    run_at_start(machine, "packdir", "C:\\P\\Data", "A:", "TXT")

    refused = machine.run("restdir", "C:\\P\\data", "A:", "^TXT", cwd=machine.host(START))

    assert refused.rc != 0, refused
    assert b"is the archive of C:\\P\\Data, and the store holds none of C:\\P\\data" in refused.stderr, refused
    assert not machine.host("C:\\P\\data\\TXTx").exists()


def test_twin_archives_carried_to_a_case_blind_store_keep_the_second_where_it_was(tmp_path, exfat):
    machine = site_with(tmp_path, A=exfat)
    machine.drive("E")
    case_twin_directories(machine)
    for twin in ("Data", "data"):
        run_at_start(machine, "reform", "-u", f"E:\\C.zip\\P\\{twin}.TXT", f"C:\\P\\{twin}\\*.TXT")
    kept = machine.host("E:\\C.zip\\P\\data.TXT").read_bytes()

    carried = machine.run("move", "E:\\C.zip\\P\\Data.TXT", "A:\\C.zip\\P\\Data.TXT", cwd=machine.host(START))
    assert carried.rc == 0, carried
    refused = machine.run("move", "E:\\C.zip\\P\\data.TXT", "A:\\C.zip\\P\\data.TXT", cwd=machine.host(START))

    assert refused.rc != 0, refused
    assert b"C:\\P\\data would be written over that of C:\\P\\Data" in refused.stderr, refused
    assert machine.host("E:\\C.zip\\P\\data.TXT").read_bytes() == kept
    assert [p.name for p in (exfat / "C.zip" / "P").iterdir()] == ["Data.TXT"]
    assert entries(exfat / "C.zip" / "P" / "Data.TXT") == {"same.TXT": b"Data's same\n", "one.TXT": b"Data's one\n"}


# Entries that a case-blind, name-restricted target cannot all hold.
TWIN_ENTRIES = {
    "README": b"upper case twin\n",
    "readme": b"the lower case twin, other bytes\n",
    "Docs/note.h": b"/* in Docs */\n",
    "docs/note.h": b"/* in docs */\n",
    "docs/only.h": b"/* only in docs */\n",
    "colon:name.txt": b"a colon in the name\n",
    "fine.txt": b"an ordinary file\n",
}


def named_as_failed(name: str, stderr: str) -> bool:
    shown = {name, name.replace("/", "\\")}
    return any(line.startswith("uncover: cannot") and any(s in line for s in shown) for line in stderr.splitlines())


@pytest.mark.parametrize("earlier", [False, True], ids=["into a new directory", "over an earlier restore"])
def test_a_restore_onto_a_case_blind_drive_never_lands_one_entry_on_another(tmp_path, exfat, earlier):
    machine = site_with(tmp_path, C=exfat)
    machine.drive("E")
    for name, content in TWIN_ENTRIES.items():
        put(machine.host("E:\\ODD\\" + name.replace("/", "\\")), content)
    made = machine.run("reform", "-r", "E:\\ODD.zip", "E:\\ODD\\*.*")
    assert made.rc == 0, made
    if earlier:
        machine.run("uncover", "-d", "-o", "E:\\ODD.zip", "C:\\R")

    restored = machine.run("uncover", "-d", "-o", "E:\\ODD.zip", "C:\\R")

    stderr = restored.stderr.decode()
    assert restored.rc != 0, restored
    for name, content in TWIN_ENTRIES.items():
        if not named_as_failed(name, stderr):
            assert (exfat / "R" / name).read_bytes() == content, (name, stderr)
    assert (exfat / "R" / "fine.txt").read_bytes() == TWIN_ENTRIES["fine.txt"]
    assert named_as_failed("colon:name.txt", stderr), stderr


# A tree backed up, a file of proj deleted (its entry stays), then proj
# renamed Proj: the archive spells the one directory two ways, as other
# writers' archives may too. A file of one name in both spellings, restored
# before the second spelling comes or after it, and in a directory further
# down spelled alike in both, is two files in one place.
RESPELLED_ENTRIES = {
    "proj/a.txt": b"deleted in week 2, kept by the backup\n",
    "proj/same.txt": b"the first of one name\n",
    "Proj/b.txt": b"as it is in week 3\n",
    "Proj/same.txt": b"the second, which would land on the first\n",
    "proj/b.txt": b"a later twin of a file of the second spelling\n",
    "Proj/sub/c.txt": b"c in sub\n",
    "proj/SUB/d.txt": b"d in SUB\n",
    "proj/deep/e.txt": b"the first e, a directory further down\n",
    "Proj/deep/e.txt": b"the second e, in the deep of the other spelling\n",
}
LANDING_ON_ANOTHER = ["Proj/same.txt", "proj/b.txt", "Proj/deep/e.txt"]


def refused_as_case_twin(name: str) -> str:
    shown = name.replace("/", "\\")
    return (f"uncover: cannot restore {name}: the target holds another entry under the name {shown} "
            "(a name that differs only in letter case, where the file system ignores case)")


@pytest.mark.parametrize("drive", ["exfat", "fat"])
def test_entries_of_one_directory_spelled_two_ways_restored_onto_a_case_blind_drive_all_come_back(tmp_path, drive, request):
    """The drive holds one directory for both spellings, as DOS would: every
    file goes there, but a file never lands on another whose name differs
    in letter case alone."""
    where = request.getfixturevalue(drive)
    machine = site_with(tmp_path, F=where)
    machine.drive("A")
    with zipfile.ZipFile(machine.host("A:\\P.zip"), "w") as z:
        for name, content in RESPELLED_ENTRIES.items():
            z.writestr(name, content)

    expected = {name.lower(): content for name, content in RESPELLED_ENTRIES.items() if name not in LANDING_ON_ANOTHER}

    for run in ("new", "over the restored tree"):
        restored = machine.run("uncover", "-d", "-o", "A:\\P.zip", "F:\\R")

        stderr = restored.stderr.decode()
        assert restored.rc == 1, (run, restored)
        failures = [line for line in stderr.splitlines() if line.startswith("uncover:")]
        assert failures == [refused_as_case_twin(name) for name in LANDING_ON_ANOTHER], (run, stderr)
        assert {name.lower(): content for name, content in files_below(where / "R").items()} == expected, run
        assert [p.name for p in (where / "R").iterdir()] == ["proj"], run


def a_small_tree(machine, root, read_only=True):
    put(machine.host(root + "\\a.DOC"), b"first\n")
    put(machine.host(root + "\\sub\\b.DOC"), b"second\n")
    kept = put(machine.host(root + "\\sub\\kept.DOC"), b"read-only\n")
    if read_only:
        kept.chmod(0o444)
    return {"a.DOC": b"first\n", "sub/b.DOC": b"second\n", "sub/kept.DOC": b"read-only\n"}


def files_below(root: pathlib.Path):
    return {p.relative_to(root).as_posix(): p.read_bytes() for p in root.rglob("*") if p.is_file()}


def dates_below(root: pathlib.Path):
    return {p.relative_to(root).as_posix(): int(p.stat().st_mtime) for p in root.rglob("*")}


def test_a_tree_restored_onto_fat_comes_back_whole(tmp_path, fat):
    """FAT keeps no permissions: a file there has those that every file has.
    A file renamed there takes the time of the renaming, so the dates of the
    restored files, new and replacing, must outlast their renaming."""
    machine = site_with(tmp_path, F=fat)
    machine.drive("A")
    tree = a_small_tree(machine, "C:\\DATA")
    for n, path in enumerate(sorted(machine.host("C:\\DATA").rglob("*"), reverse=True)):
        os.utime(path, (1_500_000_000 + 2 * n, 1_500_000_000 + 2 * n))
    dates = dates_below(machine.host("C:\\DATA"))
    run_at_start(machine, "packtree", "C:\\DATA", "A:")

    for run in ("new", "over the restored tree"):
        restored = machine.run("uncover", "-d", "-o", "A:\\C.zip\\DATA.zip", "F:\\DATA")

        assert restored.rc == 0, (run, restored)
        assert files_below(fat / "DATA") == tree, run
        assert dates_below(fat / "DATA") == dates, run


def test_a_backup_into_a_store_on_fat_is_whole_or_named_as_not_made(tmp_path, fat):
    """FAT through FUSE puts bytes written after a header was filled in at
    other places (a copy of the Linux headers meets it): an archive that
    reads back damaged must not take the archive's name, nor may the backup
    be said to be made. Where the driver writes what it is given, the
    archive is whole."""
    headers = pathlib.Path("/usr/include/linux")
    if not headers.is_dir():
        pytest.skip("no /usr/include/linux to copy")
    machine = site_with(tmp_path, A=fat)
    shutil.copytree(headers, machine.host("C:\\DATA"), symlinks=True)

    run = machine.run("packtree", "C:\\DATA", "A:", cwd=machine.host(START))

    archive = fat / "C.zip" / "DATA.zip"
    if run.rc == 0:
        assert subprocess.run(["unzip", "-tqq", str(archive)]).returncode == 0
        assert entries(archive) == files_below(machine.host("C:\\DATA"))
    else:
        assert run.rc == 2, run
        assert run.stderr.startswith(b"reform: "), run
        assert not archive.exists()


def test_files_with_blocks_of_zeros_restored_onto_fat_come_back_whole(tmp_path, fat):
    """Blocks of zeros become holes where the file system makes them; FAT
    through FUSE takes no write beyond a file's end and no growing by
    truncation, so there the zeros are written."""
    machine = site_with(tmp_path, F=fat)
    machine.drive("A")
    zeros = bytes(4 * 65536)
    tree = {"GAPS.BIN": b"head" + zeros + b"middle" + zeros, "ZEROS.BIN": zeros}
    for name, content in tree.items():
        put(machine.host("C:\\DATA\\" + name), content)
    run_at_start(machine, "packtree", "C:\\DATA", "A:")

    restored = machine.run("uncover", "-d", "-o", "A:\\C.zip\\DATA.zip", "F:\\DATA")

    assert restored.rc == 0, restored
    assert files_below(fat / "DATA") == tree


@pytest.mark.parametrize("store", ["exfat", "fat"])
def test_archives_carried_onto_a_removable_drive_and_back_come_back_whole(tmp_path, store, request):
    removable = request.getfixturevalue(store)
    machine = site_with(tmp_path, A=removable)
    machine.drive("E")
    tree = a_small_tree(machine, "C:\\DATA")
    run_at_start(machine, "backrun", "C:\\DATA", "E:", "DOC")
    archive = machine.host("E:\\C.zip\\DATA.DOC").read_bytes()

    run_at_start(machine, "carryset", "C:\\DATA", "E:", "A:", "DOC")
    assert (removable / "C.zip" / "DATA.DOC").read_bytes() == archive
    assert not machine.host("E:\\C.zip\\DATA.DOC").exists()
    run_at_start(machine, "restdir", "C:\\DATA", "A:", "^DOC")
    assert files_below(machine.host("C:\\DATA\\DOCx")) == tree
    run_at_start(machine, "carryset", "C:\\DATA", "A:", "E:", "DOC")

    assert machine.host("E:\\C.zip\\DATA.DOC").read_bytes() == archive
    assert [p.name for p in (removable / "C.zip").iterdir()] == []


def at_the_start_of_a_two_second_step():
    while not 0.05 < time.time() % 2 < 0.25:
        time.sleep(0.02)


def past_the_time_step_of_the_last_change():
    """A file that a backup read within the time step of its last change
    could change again unseen, and the next update takes it again; a backup
    made once that step is over finds it as it was archived from then on."""
    time.sleep(2.1)


def test_an_update_of_a_tree_on_fat_keeps_what_is_unchanged_and_takes_a_change_within_two_seconds(tmp_path, fat):
    """FAT keeps a file changed within the two seconds of its time with the
    time it had: the size tells the change, and the entries read within the
    two seconds are taken again by the next update all the same."""
    machine = site_with(tmp_path, D=fat)
    machine.drive("A")
    archive = machine.host("A:\\D.zip\\DATA.zip")
    for attempt in range(3):
        at_the_start_of_a_two_second_step()
        tree = a_small_tree(machine, "D:\\DATA", read_only=False)
        run_at_start(machine, "packtree", "D:\\DATA", "A:")
        before = (fat / "DATA" / "a.DOC").stat().st_mtime
        put(fat / "DATA" / "a.DOC", b"first, changed at once\n")
        if (fat / "DATA" / "a.DOC").stat().st_mtime == before:
            break
        archive.unlink()
    else:
        pytest.skip("the changes never fell within one two-second step")
    past_the_time_step_of_the_last_change()

    changed = run_at_start(machine, "packtree", "D:\\DATA", "A:")

    assert b"replaced a.DOC" in changed.stdout, changed
    assert entries(archive) == {**tree, "a.DOC": b"first, changed at once\n"}
    assert b"is up to date" in run_at_start(machine, "packtree", "D:\\DATA", "A:").stdout


def test_a_list_backup_of_a_case_blind_drive_finds_its_directories_under_the_names_they_have(tmp_path, exfat):
    """makej lists the directories in upper case: INCLUDE finds Include
    there, and must be known as that one directory."""
    machine = site_with(tmp_path, D=exfat)
    machine.drive("A")
    tree = {"x.H": b"x\n", "Sub/y.H": b"y\n", "Sub/z.C": b"z\n"}
    for name, content in tree.items():
        put(exfat / "Home" / "Include" / name, content)
    (machine.host(START) / "^HOME").write_bytes(b"D:\\Home\\Include\r\nEND\r\n")

    run_at_start(machine, "backrun", "HOME", "A:", "H")
    run_at_start(machine, "restdir", "D:\\Home\\Include", "A:", "^H")

    assert files_below(exfat / "Home" / "Include" / "Hx") == {"x.H": b"x\n", "Sub/y.H": b"y\n"}


def test_a_tree_renamed_in_letter_case_on_a_case_blind_drive_comes_back_as_it_is_now(tmp_path, exfat):
    """proj renamed Proj, README README.txt's twin in case: the drive finds
    the old spelling under the new one, and yet its entries must not stay
    beside the new ones, or a restore onto such a drive brings back the old
    bytes and refuses the new."""
    machine = site_with(tmp_path, D=exfat / "live")
    machine.drive("A")
    put(exfat / "live" / "P" / "proj" / "main.c", b"before\n")
    put(exfat / "live" / "P" / "README", b"readme\n")
    run_at_start(machine, "packtree", "D:\\P", "A:")
    (exfat / "live" / "P" / "proj").rename(exfat / "live" / "P" / "Proj")
    (exfat / "live" / "P" / "README").rename(exfat / "live" / "P" / "ReadMe")
    put(exfat / "live" / "P" / "Proj" / "main.c", b"after, longer\n")
    run_at_start(machine, "packtree", "D:\\P", "A:")

    (exfat / "new").mkdir()
    machine.drives["D"] = exfat / "new"
    run_at_start(machine, "restdir", "D:\\P", "A:")

    assert files_below(exfat / "new" / "P") == {"Proj/main.c": b"after, longer\n", "ReadMe": b"readme\n"}
    assert {p.name for p in (exfat / "new" / "P").iterdir()} == {"Proj", "ReadMe"}


def later_case_twins(directory, names):
    """The names that a file system ignoring letter case takes for one
    before them (ip6t_hl.h after ip6t_HL.h in /usr/include/linux)."""
    seen, twins = set(), set()
    for name in sorted(names):
        if name.lower() in seen:
            twins.add(name)
        seen.add(name.lower())
    return twins


def copy_followed(tree: pathlib.Path):
    """Copies of system files as they land on a drive without links that
    ignores letter case: each link as what it leads to, those that lead
    nowhere left out, and of names that differ in case alone the first."""
    stdlib = pathlib.Path(sysconfig.get_paths()["stdlib"])
    sources = [(pathlib.Path("/usr/share/doc"), "doc"), (pathlib.Path("/usr/include/linux"), "include")]
    sources += [(stdlib / part, f"pylib/{part}") for part in real_trees.PYTHON_PARTS]
    for source, below in sources:
        if source.is_dir():
            shutil.copytree(source, tree / below, symlinks=False, ignore_dangling_symlinks=True,
                            ignore=later_case_twins)
    real_trees.make_git_checkout(tree / "checkout")


def test_a_store_on_exfat_takes_and_gives_back_real_trees(tmp_path, large_exfat, pristine):
    machine = site_with(tmp_path, A=large_exfat)
    subprocess.run(["cp", "-a", str(pristine[0]), str(machine.host("C:\\REAL"))], check=True)
    site = (machine, pristine[1])
    real_trees.test_tree_backup_of_real_files_comes_back_whole(site)
    real_trees.test_extension_backups_of_real_files_come_back_in_their_side_directories(site)


def test_a_tree_of_real_files_on_exfat_is_backed_up_updated_and_restored_whole(tmp_path, large_exfat):
    machine = site_with(tmp_path, D=large_exfat)
    machine.drive("A")
    tree = large_exfat / "REAL"
    copy_followed(tree)
    past_the_time_step_of_the_last_change()
    run_at_start(machine, "packtree", "D:\\REAL", "A:")
    assert b"is up to date" in run_at_start(machine, "packtree", "D:\\REAL", "A:").stdout
    put(tree / "doc" / "Added Later.txt", b"added after the first backup\n")
    changed = sorted(tree.rglob("*.py"))[0]
    changed.write_bytes(changed.read_bytes() + b"# changed after the first backup\n")
    run_at_start(machine, "packtree", "D:\\REAL", "A:")

    files, directories = real_trees.walk(tree)
    original = tree.rename(tree.with_name("ORIGINAL"))
    run_at_start(machine, "restdir", "D:\\REAL", "A:")

    restored, restored_directories = real_trees.walk(tree)
    assert set(restored) == set(files) and restored_directories == directories
    for name in files:
        real_trees.same_file(original / name, restored[name], name)


def test_a_run_started_on_exfat_keeps_its_machine_list_and_log_there(tmp_path, exfat):
    """The machine state file, makej's Listj and stamplog's Backup.log on
    a drive without files that have no name, links, or permissions."""
    machine = site_with(tmp_path, C=exfat)
    machine.drive("A")
    machine.state = exfat / "machine.state"
    work = exfat / "WORK"
    work.mkdir()
    for tool in ("reform", "makej"):
        shutil.copy(BIN / tool, work / tool)
    put(exfat / "Data" / "a.DOC", b"a\n")
    put(exfat / "Data" / "Sub" / "b.DOC", b"b\n")

    listed = machine.run("makej", "C:\\Data", cwd=work)
    assert listed.rc == 0, listed
    assert (work / "Listj").read_bytes() == b"C:\\DATA\r\nC:\\DATA\\SUB\r\n"
    run_at_start(machine, "packdir", "C:\\Data", "A:", "DOC")
    logged = machine.run("stamplog", cwd=work, env={"DRIVEPACK_CLOCK": "2026-05-04T03:02:01"})
    assert logged.rc == 0, logged
    assert (work / "Backup.log").read_bytes().startswith(b"DATE: 05/04/2026")
    assert entries(machine.host("A:\\C.zip\\Data.DOC")) == {"a.DOC": b"a\n", "Sub/b.DOC": b"b\n"}


def limit_file_size():
    """FAT's limit of 4 GiB a file, as a limit of 1 MiB with SIGXFSZ
    ignored: the write that passes it fails (EFBIG)."""
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, 1 << 20))


@pytest.mark.parametrize("tool", ["reform", "move"])
def test_a_file_too_large_for_the_drive_is_named_and_leaves_the_earlier_one(tmp_path, exfat, tool):
    """exFAT has no files without a name: the temporary file is named, and
    must not stay behind."""
    machine = site_with(tmp_path, A=exfat)
    machine.drive("E")
    put(machine.host("C:\\DATA\\A.DOC"), b"a")
    run_at_start(machine, "reform", "-u", "-es", "A:\\C.zip\\DATA.DOC", "C:\\DATA\\*.DOC")
    archive = exfat / "C.zip" / "DATA.DOC"
    before = archive.read_bytes()
    put(machine.host("C:\\DATA\\BIG.DOC"), os.urandom(3 << 20))
    if tool == "move":
        run_at_start(machine, "reform", "-u", "-es", "E:\\C.zip\\DATA.DOC", "C:\\DATA\\*.DOC")
        args = ["move", "E:\\C.zip\\DATA.DOC", "A:\\C.zip\\DATA.DOC"]
    else:
        args = ["reform", "-u", "-es", "A:\\C.zip\\DATA.DOC", "C:\\DATA\\*.DOC"]

    done = subprocess.run([str(BIN / args[0]), *args[1:]], cwd=machine.host(START), env=machine.env(),
                          capture_output=True, preexec_fn=limit_file_size)

    assert done.returncode != 0, done
    assert b"DATA.DOC" in done.stderr and done.stderr.startswith(tool.encode() + b": "), done
    assert archive.read_bytes() == before
    assert [p.name for p in archive.parent.iterdir()] == ["DATA.DOC"]
    if tool == "move":
        assert machine.host("E:\\C.zip\\DATA.DOC").stat().st_size > 3 << 20

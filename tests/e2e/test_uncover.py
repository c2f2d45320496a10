"""uncover [-d] [-o] ARCHIVE TARGET: restores archives of reform and of other
zip writers with their dates, keeps or overwrites existing files, never
writes outside TARGET, and names damage."""

import concurrent.futures
import os
import random
import resource
import shutil
import signal
import stat
import subprocess
import sys
import zipfile

import pytest

from conftest import BIN, NOBODY, Machine, as_nobody, local_seconds, put

ARCHIVE = "A:\\C.zip\\DATA.zip"


def uncover(machine, *args, expect=0):
    run = machine.run("uncover", *args)
    if expect is not None:
        assert run.rc == expect, run
    return run


def tree(root):
    """{relative path: (bytes, mtime)} of the files below root; directories end in '/'."""
    found = {}
    for path in sorted(root.rglob("*")):
        name = path.relative_to(root).as_posix()
        if path.is_symlink() or not path.is_dir():
            found[name] = (path.read_bytes(), int(path.lstat().st_mtime)) if path.is_file() else "special"
        else:
            found[name + "/"] = None
    return found


def files_of(root):
    return {name: value[0] for name, value in tree(root).items() if not name.endswith("/")}


@pytest.fixture
def archived(machine):
    """C:\\DATA archived by reform -r -p into A:\\C.zip\\DATA.zip; the files' stamps have odd seconds."""
    machine.drive("A")
    stamps = {}
    for number, (name, content) in enumerate({"A.DOC": b"top letter\r\n" * 50, "Sub/A.DOC": b"same name, other place",
                                              "Sub/Deep/EMPTY.TXT": b"", "NOISE.BIN": os.urandom(5000)}.items()):
        stamps[name] = local_seconds(2021, 3, 4 + number, 5, 6, 7 + 2 * number)
        put(machine, "C:\\DATA\\" + name.replace("/", "\\"), content, stamps[name])
    run = machine.run("reform", "-u", "-es", "-r", "-p", ARCHIVE, "C:\\DATA\\*.*")
    assert run.rc == 0, run
    return tree(machine.host("C:\\DATA"))


def test_restores_a_reform_archive_with_directories_and_exact_times(machine, archived):
    run = uncover(machine, "-d", "-o", ARCHIVE, "C:\\NEW\\PLACE")
    assert tree(machine.host("C:\\NEW\\PLACE")) == archived
    assert b"restored Sub\\Deep\\EMPTY.TXT" in run.stdout


@pytest.mark.parametrize("options", [["-o"], []], ids=["overwriting", "keeping"])
def test_without_d_every_file_lands_directly_in_the_target_and_never_on_another(machine, archived, options):
    run = uncover(machine, *options, ARCHIVE, "C:\\FLAT", expect=1)
    flat = files_of(machine.host("C:\\FLAT"))
    assert sorted(flat) == ["A.DOC", "EMPTY.TXT", "NOISE.BIN"]
    assert flat["A.DOC"] == archived["A.DOC"][0]   # the later entry of that name is not restored over it
    assert run.stderr.decode().splitlines() == [
        "uncover: cannot restore Sub/A.DOC: another entry of the archive is restored to A.DOC "
        "(-d keeps the entries' directories apart)"]


# Names other writers give two entries that are restored to one file.
ONE_PLACE = {"one name twice": ("Dir/same.txt", "Dir/same.txt"), "a leading ./": ("Dir/same.txt", "./Dir/same.txt"),
             "a doubled slash": ("Dir/same.txt", "Dir//same.txt"), "a climb back": ("Dir/same.txt", "Dir/x/../same.txt")}


@pytest.mark.filterwarnings("ignore:Duplicate name")   # the archive holds one name twice on purpose
@pytest.mark.parametrize("overwrite", [True, False], ids=["overwriting", "keeping"])
@pytest.mark.parametrize("first,later", ONE_PLACE.values(), ids=list(ONE_PLACE))
def test_with_d_entries_restored_to_one_file_leave_one_of_them_and_name_the_other(machine, overwrite, first, later):
    """With -o the later one, as a writer that appends means it; without, the
    first, as that file is there once the later one comes."""
    machine.drive("A")
    with zipfile.ZipFile(machine.host("A:\\TWO.zip"), "w") as z:
        z.writestr(zipfile.ZipInfo(first, (2020, 5, 6, 7, 8, 10)), b"the first entry")
        z.writestr(zipfile.ZipInfo(later, (2021, 5, 6, 7, 8, 10)), b"the later entry")
        z.writestr(zipfile.ZipInfo("Dir/other.txt", (2020, 5, 6, 7, 8, 10)), b"an entry of its own")
    run = uncover(machine, "-d", *(["-o"] if overwrite else []), "A:\\TWO.zip", "C:\\OUT", expect=1)
    left = (b"the later entry", local_seconds(2021, 5, 6, 7, 8, 10)) if overwrite else (
        b"the first entry", local_seconds(2020, 5, 6, 7, 8, 10))
    assert tree(machine.host("C:\\OUT")) == {
        "Dir/": None, "Dir/same.txt": left, "Dir/other.txt": (b"an entry of its own", local_seconds(2020, 5, 6, 7, 8, 10))}
    assert run.stderr.decode().splitlines() == [
        f"uncover: an earlier entry of the archive is restored to Dir\\same.txt too; the later {later} is restored over it"
        if overwrite else f"uncover: cannot restore {later}: another entry of the archive is restored to Dir\\same.txt"]


def test_existing_files_are_kept_unless_o_is_given(machine, archived):
    target = machine.host("C:\\REST")
    put(machine, "C:\\REST\\a.doc", b"changed since")   # the same DOS name as A.DOC

    run = uncover(machine, "-d", ARCHIVE, "C:\\REST")
    assert b"kept A.DOC" in run.stdout
    assert (target / "a.doc").read_bytes() == b"changed since"
    assert (target / "NOISE.BIN").exists()

    uncover(machine, "-d", "-o", ARCHIVE, "C:\\REST")
    assert [p.name for p in target.iterdir() if p.name.upper() == "A.DOC"] == ["a.doc"]
    assert (target / "a.doc").read_bytes() == archived["A.DOC"][0]

    # a read-only file is never replaced, as DOS never deletes one
    put(machine, "C:\\REST\\NOISE.BIN", b"read-only").chmod(0o444)
    run = uncover(machine, "-d", "-o", ARCHIVE, "C:\\REST", expect=1)
    assert b"NOISE.BIN" in run.stderr and b"read-only" in run.stderr
    assert (target / "NOISE.BIN").read_bytes() == b"read-only"


def test_restores_archives_other_writers_made(machine):
    machine.drive("A")
    source = machine.host("C:\\SRC")
    stamp = local_seconds(2019, 7, 8, 9, 10, 12)
    put(machine, "C:\\SRC\\Dir\\text.txt", b"text for zip\n" * 200, stamp)
    put(machine, "C:\\SRC\\raw.bin", os.urandom(2000), stamp)
    store = machine.host("A:\\STORE")
    store.mkdir()
    subprocess.run(["zip", "-q", "-r", str(store / "plain.zip"), "Dir", "raw.bin"], cwd=source, check=True)
    subprocess.run(["zip", "-q", "-0", "-r", str(store / "stored.zip"), "Dir", "raw.bin"], cwd=source, check=True)
    streamed = subprocess.run(["zip", "-q", "-r", "-", "Dir", "raw.bin"], cwd=source, stdout=subprocess.PIPE, check=True)
    (store / "streamed.zip").write_bytes(streamed.stdout)   # data descriptors
    with zipfile.ZipFile(store / "python.zip", "w") as z:
        z.writestr("Dir/", b"")   # a directory entry
        z.writestr(zipfile.ZipInfo("Dir/text.txt", (2019, 7, 8, 9, 10, 12)), b"text for zip\n" * 200,
                   compress_type=zipfile.ZIP_DEFLATED)
        with z.open(zipfile.ZipInfo("raw.bin", (2019, 7, 8, 9, 10, 12)), "w", force_zip64=True) as entry:
            entry.write((source / "raw.bin").read_bytes())

    expected = tree(source)
    for name in ("plain", "stored", "streamed", "python"):
        uncover(machine, "-d", "-o", f"A:\\STORE\\{name}.zip", f"C:\\OUT\\{name}")
        assert tree(machine.host(f"C:\\OUT\\{name}")) == expected, name


@pytest.mark.parametrize("options", [("-d", "-o"), ("-o",)], ids=["with-d", "without-d"])
def test_backslashes_that_a_dos_or_windows_writer_put_down_separate_directories(machine, options):
    """On those systems no name holds a backslash; one of a Unix writer's
    entry stays a byte of the name."""
    machine.drive("A")
    with zipfile.ZipFile(machine.host("A:\\WIN.zip"), "w") as z:
        for name, system in [("Dir\\", 0), ("Dir\\Sub\\deep.txt", 0), ("Dir\\top.txt", 10), ("..\\up.txt", 0),
                             ("\\abs.txt", 14), ("unix\\name.txt", 3)]:
            info = zipfile.ZipInfo(name, (2020, 1, 2, 3, 4, 6))
            info.create_system = system
            z.writestr(info, b"" if name.endswith("\\") else name.encode())
    run = uncover(machine, *options, "A:\\WIN.zip", "C:\\OUT", expect=1)
    assert files_of(machine.host("C:\\OUT")) == ({
        "Dir/Sub/deep.txt": b"Dir\\Sub\\deep.txt", "Dir/top.txt": b"Dir\\top.txt", "unix\\name.txt": b"unix\\name.txt"}
        if "-d" in options else {"deep.txt": b"Dir\\Sub\\deep.txt", "top.txt": b"Dir\\top.txt", "unix\\name.txt": b"unix\\name.txt"})
    assert run.stderr.decode().splitlines() == [
        "uncover: refused the entry ..\\up.txt: its name leads outside the target; nothing of it was written",
        "uncover: refused the entry \\abs.txt: its name is absolute; nothing of it was written"]


# Names that climb out of the target; ":" and "\\" are bytes of a name.
CLIMBING_OUT = ("../evil", "/abs", "a/../../b", "sub/../../evil3")


def evil_archive(path):
    with zipfile.ZipFile(path, "w") as z:
        for name in CLIMBING_OUT:
            z.writestr(name, b"must not be written")
        z.writestr("C:/x", b"a directory named C:")
        z.writestr("..\\..\\evil2", b"one name of the target")
        link = zipfile.ZipInfo("link")
        link.create_system = 3
        link.external_attr = (stat.S_IFLNK | 0o777) << 16
        z.writestr(link, "/etc/passwd")
        z.writestr("ok.txt", b"fine")
        z.writestr("out/through.txt", b"must not pass the link")


@pytest.mark.parametrize("options", [("-d", "-o"), ("-o",)], ids=["with-d", "without-d"])
def test_nothing_is_written_outside_the_target(machine, options):
    machine.drive("A")
    evil_archive(machine.host("A:\\EVIL.ZIP"))
    target = machine.host("C:\\T\\IN")
    target.mkdir(parents=True)
    outside = machine.host("C:\\OUTSIDE")
    outside.mkdir()
    os.symlink(outside, target / "out")   # a link on the way leads out
    before = tree(machine.tmp)

    run = uncover(machine, *options, "A:\\EVIL.ZIP", "C:\\T\\IN", expect=1)

    after = tree(machine.tmp)
    new = {name for name in after if name not in before and not name.endswith("/") and name != "machine.state"}
    # without -d the entry behind the link lands in the target itself
    inside = {"ok.txt", "..\\..\\evil2"} | ({"C:/x"} if "-d" in options else {"x", "through.txt"})
    assert new == {"drive_C/T/IN/" + name for name in inside}
    assert tree(outside) == {}
    for name in CLIMBING_OUT + ("link",):
        assert f"refused the entry {name}:".encode() in run.stderr, name
    if "-d" in options:
        assert b"out/through.txt" in run.stderr


def link_entry(z, name, points_to):
    link = zipfile.ZipInfo(name)
    link.create_system = 3
    link.external_attr = (stat.S_IFLNK | 0o777) << 16
    z.writestr(link, points_to)


# More names that lead out: a server share, ".." alone and behind ".", and
# a directory entry.
CLIMBING = ["//server/share/x", "..", "./../x", "a/./../../b", "../up/"]


@pytest.mark.parametrize("options", [("-d", "-o"), ("-o",), ("-d",)], ids=["with-d", "without-d", "keeping"])
def test_case_twins_and_files_behind_link_entries_stay_inside(machine, options):
    """Names that differ in letter case are two files; a link entry is
    refused, so the file behind it lands in a real directory of the target;
    a link already in the target is replaced, never written through."""
    machine.drive("A")
    outside = machine.host("C:\\OUTSIDE")
    put(machine, "C:\\OUTSIDE\\victim.txt", b"victim", 1000000000)
    with zipfile.ZipFile(machine.host("A:\\CRAFTED.ZIP"), "w") as z:
        for name in CLIMBING:
            z.writestr(name, b"must not be written")
        z.writestr("Dir/Same.txt", b"first twin")
        z.writestr("DIR/same.TXT", b"second twin")
        z.writestr("dIr/other.txt", b"other")
        link_entry(z, "lnk", "../../OUTSIDE")
        z.writestr("lnk/through.txt", b"behind the relative link")
        link_entry(z, "deep/abs", str(outside))
        z.writestr("deep/abs/victim.txt", b"behind the absolute link")
        z.writestr("ok.txt", b"fine")
    target = machine.host("C:\\T")
    target.mkdir()
    os.symlink(outside / "victim.txt", target / "ok.txt")

    run = uncover(machine, *options, "A:\\CRAFTED.ZIP", "C:\\T", expect=1)

    assert tree(outside) == {"victim.txt": (b"victim", 1000000000)}
    for name in CLIMBING + ["lnk", "deep/abs"]:
        assert f"refused the entry {name}:".encode() in run.stderr, name
    assert run.stderr.count(b"\n") == len(CLIMBING) + 2
    overwrite = "-o" in options
    if "-d" in options:
        expected = {"Dir/Same.txt": b"first twin", "DIR/same.TXT": b"second twin", "dIr/other.txt": b"other",
                    "lnk/through.txt": b"behind the relative link", "deep/abs/victim.txt": b"behind the absolute link"}
    else:
        expected = {"Same.txt": b"first twin", "same.TXT": b"second twin", "other.txt": b"other",
                    "through.txt": b"behind the relative link", "victim.txt": b"behind the absolute link"}
    if overwrite:
        expected["ok.txt"] = b"fine"
        assert not (target / "ok.txt").is_symlink()
    else:
        assert (target / "ok.txt").is_symlink() and b"kept ok.txt" in run.stdout
        expected["ok.txt"] = b"victim"
    assert files_of(target) == expected


def test_a_damaged_entry_is_named_and_leaves_no_half_file(machine, archived):
    archive = machine.host(ARCHIVE)
    data = bytearray(archive.read_bytes())
    with zipfile.ZipFile(archive) as z:
        damaged = z.getinfo("NOISE.BIN")
    data[damaged.header_offset + 30 + len(damaged.filename) + len(damaged.extra) + 100] ^= 0xFF
    archive.write_bytes(bytes(data))

    run = uncover(machine, "-d", "-o", ARCHIVE, "C:\\REST", expect=1)

    assert b"NOISE.BIN" in run.stderr and b"damaged" in run.stderr
    restored = tree(machine.host("C:\\REST"))
    assert "NOISE.BIN" not in restored
    assert not any(name.split("/")[-1].startswith(".") for name in restored)
    assert restored["A.DOC"] == archived["A.DOC"] and restored["Sub/A.DOC"] == archived["Sub/A.DOC"]


def file_identities(paths):
    """Inode number and birth time of each file: a number alone may come back
    for a new file once the old one is gone."""
    listed = subprocess.run(["stat", "-c", "%i %w", *map(str, paths)], capture_output=True, text=True, check=True)
    return set(listed.stdout.splitlines())


def test_replacing_in_place_leaves_alone_what_another_holds_open_or_links(machine):
    """A file that a restored one replaces is never written into: a process
    that holds it open, and another name of it, keep its earlier bytes, and
    every file restored is a new one."""
    machine.drive("A")
    names = [f"D{number % 3}/F{number:02}.TXT" for number in range(30)]
    with zipfile.ZipFile(machine.host("A:\\SAME.ZIP"), "w", zipfile.ZIP_DEFLATED) as z:
        for number, name in enumerate(names):
            z.writestr(name, b"%04d new " % number * 500)
    for number, name in enumerate(names):
        put(machine, "C:\\REST\\" + name.replace("/", "\\"), b"%04d old " % number * 500)
    rest = machine.host("C:\\REST")
    identities = file_identities(rest / name for name in names)
    held = open(rest / names[4], "rb")
    os.link(rest / names[7], machine.host("C:\\LINK.TXT"))

    with held:
        uncover(machine, "-d", "-o", "A:\\SAME.ZIP", "C:\\REST")
        assert held.read() == b"0004 old " * 500

    assert files_of(rest) == {name: b"%04d new " % number * 500 for number, name in enumerate(names)}
    assert machine.host("C:\\LINK.TXT").read_bytes() == b"0007 old " * 500
    assert not identities & file_identities(rest / name for name in names), "a replaced file was written into"


# (entry name, the DOS date and time it carries, its extended timestamp as the
# 32 bits the standard zip tool puts down, the time it comes back with)
TIMESTAMP_ROWS = [
    ("1960.TXT", (1980, 1, 1, 0, 0, 0), -304_707_110, -304_707_110),   # before 1970: the DOS date says 1980
    # long before 1970: 2046 lies nearer to 1980, but the first DOS date stands for every time before it
    ("1910.TXT", (1980, 1, 1, 0, 0, 0), -1_893_456_000, -1_893_456_000),
    ("2037.TXT", (2037, 12, 31, 23, 59, 58), 2_145_916_798, 2_145_916_798),
    ("2038.TXT", (2038, 1, 19, 3, 14, 8), 2_147_483_648 - 2 ** 32, 2_147_483_648),
    ("2100.TXT", (2100, 6, 1, 0, 0, 0), 4_115_491_200 - 2 ** 32, 4_115_491_200),
]


def test_extended_timestamps_past_2038_that_other_writers_put_down_signed_come_back_right(machine):
    """The extended timestamp holds 32 bits: the standard zip tool puts a
    time past 2038 down as a negative number, which the DOS date of the
    entry tells from a time before 1970."""
    import struct

    machine.drive("A")
    with zipfile.ZipFile(machine.host("A:\\STAMPS.ZIP"), "w") as z:
        for name, dos_time, stored, _ in TIMESTAMP_ROWS:
            info = zipfile.ZipInfo(name, dos_time)
            info.extra = struct.pack("<HHBi", 0x5455, 5, 1, stored)
            z.writestr(info, name.encode())

    uncover(machine, "-d", "-o", "A:\\STAMPS.ZIP", "C:\\REST")

    rest = machine.host("C:\\REST")
    assert {name: (rest / name).stat().st_mtime for name, *_ in TIMESTAMP_ROWS} == \
        {name: expected for name, _, _, expected in TIMESTAMP_ROWS}


def ntfs_times(modified, accessed, created):
    """The NTFS times extra field as other writers put it down: 100-ns units since 1601."""
    import struct

    def since_1601(ns):
        return (ns + 11_644_473_600 * 10**9) // 100

    return struct.pack("<HHIHHQQQ", 0x000A, 32, 0, 1, 24, since_1601(modified), since_1601(accessed), since_1601(created))


def test_ntfs_times_of_other_writers_give_the_time_to_the_tenth_of_a_microsecond(machine):
    """An archive of another writer may hold its times as NTFS times alone,
    with a DOS time that is rounded up to two seconds: the restored file
    has the NTFS modification time."""
    machine.drive("A")
    modified = 1_700_000_000 * 10**9 + 123_456_700
    with zipfile.ZipFile(machine.host("A:\\NTFS.ZIP"), "w") as z:
        info = zipfile.ZipInfo("NTFS.TXT", (2023, 11, 14, 22, 13, 22))
        info.extra = ntfs_times(modified, modified + 5 * 10**9, modified - 7 * 10**9)
        z.writestr(info, b"times of another writer")

    uncover(machine, "-d", "-o", "A:\\NTFS.ZIP", "C:\\REST")

    assert machine.host("C:\\REST\\NTFS.TXT").stat().st_mtime_ns == modified


def new_file_mode():
    umask = os.umask(0)
    os.umask(umask)
    return 0o666 & ~umask


# (entry name, system the entry was made on, its external attributes, the permissions it comes back with)
PERMISSION_ROWS = [
    ("PRIVATE.TXT", 3, 0o100000 << 16, lambda: 0o000),   # its owner let nobody read it
    ("GROUP.TXT", 3, 0o100640 << 16, lambda: 0o640),
    ("NO_TYPE.TXT", 3, 0o640 << 16, lambda: 0o640),      # permissions without the file type bits
    ("DOS_RO.TXT", 0, 0x01, lambda: new_file_mode() & ~0o222),
    ("DOS.TXT", 0, 0x20, new_file_mode),
]


def test_files_come_back_with_the_permissions_their_entries_record(machine):
    """An entry made on Unix keeps its permissions, none at all included: a
    file its owner made private never comes back readable by others."""
    machine.drive("A")
    with zipfile.ZipFile(machine.host("A:\\MODES.ZIP"), "w") as z:
        for name, system, attributes, _ in PERMISSION_ROWS:
            info = zipfile.ZipInfo(name, (2024, 1, 2, 3, 4, 6))
            info.create_system, info.external_attr = system, attributes
            z.writestr(info, name.encode())

    uncover(machine, "-d", "-o", "A:\\MODES.ZIP", "C:\\REST")

    rest = machine.host("C:\\REST")
    assert {name: stat.S_IMODE((rest / name).stat().st_mode) for name, *_ in PERMISSION_ROWS} == \
        {name: mode() for name, _, _, mode in PERMISSION_ROWS}
    assert files_of(rest) == {name: name.encode() for name, *_ in PERMISSION_ROWS}


def test_a_private_file_replaced_shows_nothing_of_its_own_under_wider_permissions(machine):
    """A file restored over a private one is a new file with the entry's
    permissions: the earlier bytes never show under a name that others may
    read, not even after a crash."""
    machine.drive("A")
    names = [f"F{number:02}.TXT" for number in range(20)]
    with zipfile.ZipFile(machine.host("A:\\OPEN.ZIP"), "w", zipfile.ZIP_DEFLATED) as z:
        for number, name in enumerate(names):
            info = zipfile.ZipInfo(name, (2024, 1, 2, 3, 4, 6))
            info.external_attr = 0o100644 << 16
            z.writestr(info, b"%04d new " % number * 500)
    rest = machine.host("C:\\REST")
    for number, name in enumerate(names):
        put(machine, "C:\\REST\\" + name, b"%04d old " % number * 500)
        os.chmod(rest / name, 0o600)
    identities = file_identities(rest / name for name in names)

    uncover(machine, "-o", "A:\\OPEN.ZIP", "C:\\REST")

    assert files_of(rest) == {name: b"%04d new " % number * 500 for number, name in enumerate(names)}
    assert all((rest / name).stat().st_mode & 0o777 == 0o644 for name in names)
    assert not identities & file_identities(rest / name for name in names)


@pytest.mark.filterwarnings("ignore:Duplicate name")
def test_a_failed_replacement_keeps_the_name_for_a_later_entry(machine):
    """The earlier file stays when its replacement fails, so a later entry
    of the same name replaces it rather than adding a second spelling."""
    machine.drive("A")
    archive = machine.host("A:\\TWICE.ZIP")
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_STORED) as z:
        z.writestr("A.TXT", b"first, to be damaged")
        z.writestr("A.TXT", b"second")
    data = bytearray(archive.read_bytes())
    data[30 + len("A.TXT")] ^= 0xFF   # the first byte of the first entry's data
    archive.write_bytes(bytes(data))
    put(machine, "C:\\REST\\a.txt", b"earlier")

    run = uncover(machine, "-o", "A:\\TWICE.ZIP", "C:\\REST", expect=1)

    assert b"A.TXT" in run.stderr and b"damaged" in run.stderr
    assert files_of(machine.host("C:\\REST")) == {"a.txt": b"second"}


@pytest.mark.parametrize("content", [b"", b"plain text, no archive\r\n", "half"], ids=["empty", "text", "truncated"])
def test_what_is_no_archive_is_one_clear_line(machine, archived, content):
    archive = machine.host(ARCHIVE)
    if content == "half":
        content = archive.read_bytes()[: archive.stat().st_size // 2]
    archive.write_bytes(content)
    run = uncover(machine, "-d", "-o", ARCHIVE, "C:\\REST", expect=1)
    assert run.stderr == b"uncover: A:\\C.ZIP\\DATA.ZIP is not a ZIP archive, or it is cut short\n"
    assert not machine.host("C:\\REST").exists()


def test_an_archive_is_found_with_zip_added(machine, archived):
    machine.host("A:\\C.zip\\DATA").mkdir()   # the directory of archives below DATA
    uncover(machine, "-d", "-o", "A:\\C.zip\\DATA", "C:\\REST")
    assert tree(machine.host("C:\\REST")) == archived

    run = uncover(machine, "-d", "-o", "A:\\C.zip\\NONE", "C:\\REST2", expect=1)
    assert b"A:\\C.zip\\NONE" in run.stderr and b".zip" in run.stderr


def test_a_name_with_control_bytes_is_named_on_one_line(machine):
    machine.drive("A")
    with zipfile.ZipFile(machine.host("A:\\CTRL.ZIP"), "w") as z:
        z.writestr("../x\nuncover: restored \x1b[2Jall", b"must not be written")
    run = uncover(machine, "-d", "-o", "A:\\CTRL.ZIP", "C:\\T", expect=1)
    assert run.stderr.count(b"\n") == 1 and b"\x1b" not in run.stderr, run


MUTANTS = 300


def structure_bytes(archive: bytes):
    """The positions of the headers and the central directory, where a
    changed byte reaches the reader's parsing rather than the data."""
    import io

    with zipfile.ZipFile(io.BytesIO(archive)) as z:
        positions = set(range(z.start_dir, len(archive)))
        for info in z.infolist():
            positions.update(range(info.header_offset, info.header_offset + 30 + len(info.filename) + len(info.extra)))
    return sorted(p for p in positions if p < len(archive))


def mutant(sample: bytes, structure, rng: random.Random) -> bytes:
    """The sample with under 1 % of its bytes changed: anywhere, or in its
    headers and directory alone."""
    data = bytearray(sample)
    places = structure if rng.random() < 0.5 else range(len(data))
    for place in rng.sample(list(places), rng.randint(1, max(1, len(data) // 100 - 1))):
        data[place] = rng.choice((data[place] ^ (1 << rng.randrange(8)), rng.randrange(256), 0, 0xFF))
    return bytes(data)


def restore_mutant(machine, number, data, originals):
    m = Machine(machine.tmp / f"mutant{number}")
    m.drive("A")
    (m.drive("A") / "M.ZIP").write_bytes(data)
    before = {k: v for k, v in tree(m.tmp).items() if k != "machine.state"}
    run = m.run("uncover", "-d", "-o", "A:\\M.ZIP", "C:\\T", timeout=60)
    label = f"mutant {number}: {run}"
    assert run.rc in (0, 1), label
    assert b"Sanitizer" not in run.stderr and b"runtime error" not in run.stderr, label
    # each failure a line of its own (entry names are shown as they are stored)
    assert (run.rc == 1) == bool(run.stderr), label
    assert not run.stderr or (run.stderr.startswith(b"uncover: ") and run.stderr.endswith(b"\n")), label
    after = tree(m.tmp)
    outside = {k: v for k, v in after.items() if not k.startswith("drive_C/T/") and k != "machine.state"}
    assert outside == before, label
    restored = {k: v for k, v in after.items() if k.startswith("drive_C/T/") and not k.endswith("/")}
    for name, value in restored.items():
        assert not name.split("/")[-1].startswith("."), label          # no temporary left
        assert value != "special" and value[0] in originals, label    # no half file looking whole
    return run.rc


def test_damaged_archives_never_crash_nor_write_outside(machine, archived):
    """Mutants of an archive reform wrote and of one zip streamed (data
    descriptors): uncover ends with 0 or 1, each failure one line."""
    source = machine.host("C:\\DATA")
    streamed = subprocess.run(["zip", "-q", "-r", "-", "."], cwd=source, stdout=subprocess.PIPE, check=True).stdout
    samples = [machine.host(ARCHIVE).read_bytes(), streamed]
    originals = {value[0] for value in archived.values() if value}
    rng = random.Random(20240501)
    jobs = []
    for number in range(MUTANTS):
        sample = samples[number % 2]
        jobs.append((number, mutant(sample, structure_bytes(sample), rng)))
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        codes = list(pool.map(lambda job: restore_mutant(machine, job[0], job[1], originals), jobs))
    assert len(codes) == MUTANTS and 0 < codes.count(1) < MUTANTS


def write_archive(path, entries):
    """A zip of (name, bytes) entries in order; a name ending in "/" is a
    directory entry. Entries may repeat a name."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, content in entries:
            z.writestr(name, content)


# (before the restore, the entries in order, options, after the restore)
CASE_RULES = {
    "twins both come back": ({}, [("README", b"upper"), ("readme", b"lower")], "-d -o",
                             {"README": b"upper", "readme": b"lower"}),
    "twins over twins": ({"README": b"old 1", "readme": b"old 2"}, [("README", b"upper"), ("readme", b"lower")],
                         "-d -o", {"README": b"upper", "readme": b"lower"}),
    "twins over one": ({"readme": b"old"}, [("README", b"upper"), ("readme", b"lower")], "-d -o",
                       {"README": b"upper", "readme": b"lower"}),
    "a name matches as DOS matches": ({"readme.txt": b"old"}, [("README.TXT", b"new")], "-d -o",
                                      {"readme.txt": b"new"}),
    "kept as DOS matches": ({"readme.txt": b"old"}, [("README.TXT", b"new")], "-d", {"readme.txt": b"old"}),
    "the exact name keeps its file": ({"readme.txt": b"old"}, [("README.TXT", b"upper"), ("readme.txt", b"lower")],
                                      "-d", {"readme.txt": b"old", "README.TXT": b"upper"}),
    "one name takes an existing file": ({"readme.txt": b"old"}, [("README.TXT", b"first"), ("ReadMe.Txt", b"second")],
                                        "-d -o", {"readme.txt": b"first", "ReadMe.Txt": b"second"}),
    "the first as DOS sorts": ({"README": b"old 1", "readme": b"old 2"}, [("Readme", b"new")], "-d -o",
                               {"README": b"new", "readme": b"old 2"}),
    "directory twins": ({}, [("Dir/f", b"one"), ("DIR/f", b"two")], "-d -o", {"Dir/f": b"one", "DIR/f": b"two"}),
    "directories match as files do": ({"dir/old.txt": b"old"}, [("Dir/x", b"one"), ("DIR/y", b"two")], "-d -o",
                                      {"dir/old.txt": b"old", "dir/x": b"one", "DIR/y": b"two"}),
    "twins from two directories without -d": ({}, [("a/README", b"upper"), ("b/readme", b"lower")], "-o",
                                              {"README": b"upper", "readme": b"lower"}),
    "one name twice": ({"a.txt": b"old"}, [("A.TXT", b"first"), ("A.TXT", b"last")], "-d -o", {"a.txt": b"last"}),
}


@pytest.mark.filterwarnings("ignore:Duplicate name")
@pytest.mark.parametrize("row", CASE_RULES, ids=list(CASE_RULES))
def test_names_that_differ_in_case_are_two_files(machine, row):
    before, entries, options, after = CASE_RULES[row]
    machine.drive("A")
    write_archive(machine.host("A:\\CASE.ZIP"), entries)
    for name, content in before.items():
        put(machine, "C:\\REST\\" + name.replace("/", "\\"), content)

    run = uncover(machine, *options.split(), "A:\\CASE.ZIP", "C:\\REST")

    assert files_of(machine.host("C:\\REST")) == after
    restored = sum(b"  restored " in line for line in run.stdout.splitlines())
    kept = sum(b"  kept " in line for line in run.stdout.splitlines())
    assert restored + kept == len(entries) and run.stderr == b"", run


def test_a_name_that_came_since_the_restore_looked_is_not_taken(machine):
    """A file made under a name while the restore writes others, which the
    restore did not see when it looked, is left as it was: it fails that
    entry, and is never replaced without -o."""
    machine.drive("A")
    big = [(f"BIG{number}.BIN", os.urandom(2 << 20)) for number in range(30)]
    write_archive(machine.host("A:\\LATE.ZIP"), big + [("late.txt", b"from the archive")])
    informative = 0
    for round in range(5):
        target = machine.host(f"C:\\R{round}")
        target.mkdir()
        proc = subprocess.Popen([str(BIN / "uncover"), "-d", "A:\\LATE.ZIP", f"C:\\R{round}"],
                                env=machine.env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        while not any(p.name.startswith("BIG") for p in target.iterdir()) and proc.poll() is None:
            pass
        try:
            with open(target / "late.txt", "xb") as late:
                late.write(b"another program's")
            made_first = True
        except FileExistsError:
            made_first = False   # the restore was first: this round shows nothing
        stdout, stderr = proc.communicate(timeout=60)
        if not made_first:
            continue
        assert (target / "late.txt").read_bytes() == b"another program's", (round, stdout, stderr)
        if b"kept late.txt" not in stdout:
            informative += 1
            assert proc.returncode == 1 and b"cannot restore late.txt: the target holds another file" in stderr
    assert informative > 0, "the name never came after the restore looked"


# Names a Linux file may have: each comes back as it is, inside the target.
ODD_NAMES = ["colon:name.txt", "back\\slash.txt", "C:/in a directory named C:", "c:", "\\leading", "trailing\\",
             "dir:x/in.txt", ".hidden", ".git/config"]


@pytest.mark.parametrize("options", [("-d", "-o"), ("-o",)], ids=["with-d", "without-d"])
def test_names_legal_on_linux_come_back_as_they_were(machine, options):
    machine.drive("A")
    write_archive(machine.host("A:\\ODD.ZIP"), [(name, name.encode()) for name in ODD_NAMES])

    run = uncover(machine, *options, "A:\\ODD.ZIP", "C:\\REST")

    if "-d" in options:
        expected = {name: name.encode() for name in ODD_NAMES}
    else:
        expected = {name.split("/")[-1]: name.encode() for name in ODD_NAMES}
    assert files_of(machine.host("C:\\REST")) == expected
    assert b"  restored colon:name.txt\n" in run.stdout and b"  restored back\\slash.txt\n" in run.stdout


def directory_entry(name, stamp):
    info = zipfile.ZipInfo(name, stamp)
    info.external_attr = 0o40755 << 16 | 0x10
    return info


def test_dot_files_empty_directories_and_directory_dates_come_back(machine):
    """Directory entries make the directories, empty ones included; each gets
    its date once the files inside are written, the deepest first. An
    existing directory keeps its date unless -o is given."""
    machine.drive("A")
    dates = {"empty/": (2001, 2, 3, 4, 5, 6), "a/": (2002, 3, 4, 5, 6, 8), "a/b/": (2003, 4, 5, 6, 7, 10),
             "a/b/c/": (2004, 5, 6, 7, 8, 12), ".git/": (2005, 6, 7, 8, 9, 14), ".git/objects/": (2006, 7, 8, 9, 10, 16)}
    with zipfile.ZipFile(machine.host("A:\\DIRS.ZIP"), "w") as z:
        for name, stamp in dates.items():   # the directories before their files, as zip -r writes them
            z.writestr(directory_entry(name, stamp), b"")
        for name in ("a/one.txt", "a/b/two.txt", ".gitignore", ".git/config", ".git/objects/.keep"):
            z.writestr(name, name.encode())
    target = machine.host("C:\\REST")

    def directory_dates():
        return {name: int((target / name).stat().st_mtime) for name in dates}

    expected = {name: local_seconds(*stamp) for name, stamp in dates.items()}
    uncover(machine, "-d", "A:\\DIRS.ZIP", "C:\\REST")
    assert directory_dates() == expected
    assert files_of(target) == {name: name.encode() for name in
                                ("a/one.txt", "a/b/two.txt", ".gitignore", ".git/config", ".git/objects/.keep")}
    assert sorted(p.name for p in (target / "empty").iterdir()) == [] and sorted(p.name for p in (target / "a/b/c").iterdir()) == []

    for name in dates:
        os.utime(target / name, (1500000000, 1500000000))
    uncover(machine, "-d", "A:\\DIRS.ZIP", "C:\\REST")
    assert set(directory_dates().values()) == {1500000000}
    uncover(machine, "-d", "-o", "A:\\DIRS.ZIP", "C:\\REST")
    assert directory_dates() == expected

    uncover(machine, "-o", "A:\\DIRS.ZIP", "C:\\FLAT")   # without -d no directory is made
    assert sorted(p.name for p in machine.host("C:\\FLAT").iterdir()) == [".gitignore", ".keep", "config", "one.txt", "two.txt"]


def test_directories_come_back_with_their_permissions_once_their_files_are_in(machine):
    """A private directory (~/.ssh, ~/.gnupg) stays private, and a read-only
    one still takes its files: each directory entry's permissions are given
    with its date, once the files inside are written. An existing directory
    keeps its own unless -o is given; an entry made where no permissions are
    kept leaves the directory as the restore made it."""
    machine.drive("A")
    modes = {"DATA/.ssh": 0o700, "DATA/.ssh/keys": 0o750, "DATA/frozen": 0o555, "DATA/shared": 0o775}
    for name in ("DATA/.ssh/keys/id", "DATA/frozen/in.txt", "DATA/shared/note.txt"):
        put(machine, "C:\\" + name.replace("/", "\\"), name.encode())
    for name, mode in sorted(modes.items(), key=lambda item: -len(item[0])):
        os.chmod(machine.host("C:\\" + name.replace("/", "\\")), mode)
    assert machine.run("reform", "-es", "-r", "-p", ARCHIVE, "C:\\DATA\\*.*").rc == 0
    back = machine.host("C:\\BACK")

    def restored_modes():
        return {name: stat.S_IMODE((back / name.removeprefix("DATA/")).stat().st_mode) for name in modes}

    uncover(machine, "-d", ARCHIVE, "C:\\BACK")
    assert restored_modes() == modes
    assert (back / "frozen/in.txt").read_bytes() == b"DATA/frozen/in.txt"

    for name in modes:
        os.chmod(back / name.removeprefix("DATA/"), 0o711)
    uncover(machine, "-d", ARCHIVE, "C:\\BACK")
    assert set(restored_modes().values()) == {0o711}
    uncover(machine, "-d", "-o", ARCHIVE, "C:\\BACK")
    assert restored_modes() == modes

    with zipfile.ZipFile(machine.host("A:\\DOS.ZIP"), "w") as z:
        info = zipfile.ZipInfo("made-on-dos/", (2001, 2, 3, 4, 5, 6))
        info.create_system, info.external_attr = 0, 0x10
        z.writestr(info, b"")
    uncover(machine, "-d", "A:\\DOS.ZIP", "C:\\FROMDOS")
    made = machine.host("C:\\FROMDOS\\made-on-dos").stat()
    assert stat.S_IMODE(made.st_mode) == 0o777 & ~current_umask()


def test_what_had_no_permission_at_all_comes_back_with_none(machine):
    """chmod 000 on a file or a directory is its own mode, not a mode the
    archive failed to keep: it must not come back readable to all. An
    entry of a Unix archiver that kept no mode at all gets the usual one."""
    machine.drive("A")
    put(machine, "C:\\DATA\\sealed\\in.txt", b"inside")
    put(machine, "C:\\DATA\\locked.txt", b"nobody reads this")
    os.chmod(machine.host("C:\\DATA\\locked.txt"), 0)
    os.chmod(machine.host("C:\\DATA\\sealed"), 0)
    assert machine.run("reform", "-es", "-r", "-p", ARCHIVE, "C:\\DATA\\*.*").rc == 0
    with zipfile.ZipFile(machine.host(ARCHIVE), "a") as z:
        info = zipfile.ZipInfo("no-mode.txt", (2001, 2, 3, 4, 5, 6))
        info.create_system, info.external_attr = 3, 0x20   # an archive bit, no mode
        z.writestr(info, b"plain")

    uncover(machine, "-d", ARCHIVE, "C:\\BACK")

    back = machine.host("C:\\BACK")
    modes = {name: stat.S_IMODE((back / name).stat().st_mode) for name in ("locked.txt", "sealed", "no-mode.txt")}
    assert modes == {"locked.txt": 0, "sealed": 0, "no-mode.txt": 0o666 & ~current_umask()}
    os.chmod(back / "sealed", 0o700)
    assert files_of(back) == {"locked.txt": b"nobody reads this", "sealed/in.txt": b"inside", "no-mode.txt": b"plain"}


def test_a_directory_without_write_permission_still_takes_its_files_and_keeps_its_permissions(open_machine):
    """To DOS a directory is never read-only: a user's restore writes into
    one of theirs that lacks the write permission (a tree restored over
    itself, the target too), and it has its permissions again afterwards."""
    machine = open_machine
    for name in ("DATA/frozen/in.txt", "DATA/frozen/deep/also.txt", "DATA/top.txt", "DATA/locked/sub/f.txt"):
        put(machine, "C:\\" + name.replace("/", "\\"), name.encode(), local_seconds(2020, 1, 2, 3, 4, 6))
    data = machine.host("C:\\DATA")
    for folder, mode in ((data / "frozen/deep", 0o500), (data / "frozen", 0o555), (data / "locked", 0o500), (data, 0o555)):
        folder.chmod(mode)
    assert machine.run("reform", "-es", "-r", "-p", ARCHIVE, "C:\\DATA\\*.*").rc == 0
    subprocess.run(["chown", "-R", f"{NOBODY}:{NOBODY}", str(machine.tmp)], check=True)

    def restore_as_nobody(*options, target="C:\\DATA"):
        return subprocess.run([str(BIN / "uncover"), *options, ARCHIVE, target], cwd=machine.drive("C"),
                              env=machine.env(), capture_output=True, preexec_fn=as_nobody)

    def modes(root):
        return {name: stat.S_IMODE((root / name).stat().st_mode) for name in (".", "frozen", "frozen/deep", "locked")}

    before = modes(data)
    for name in ("frozen/in.txt", "top.txt"):
        os.utime(data / name, (1500000000, 1500000000))
    for gone in ("frozen/deep", "locked/sub"):   # made again inside a directory without write permission
        shutil.rmtree(data / gone)
    run = restore_as_nobody("-d", "-o")
    assert run.returncode == 0, run
    assert {name: int((data / name).stat().st_mtime) for name in ("frozen/in.txt", "frozen/deep/also.txt", "top.txt")} \
        == dict.fromkeys(("frozen/in.txt", "frozen/deep/also.txt", "top.txt"), local_seconds(2020, 1, 2, 3, 4, 6))
    assert modes(data) == before
    assert (data / "locked/sub/f.txt").read_bytes() == b"DATA/locked/sub/f.txt"

    os.utime(data / "frozen/in.txt", (1500000000, 1500000000))
    run = restore_as_nobody("-o", target="C:\\DATA\\frozen")   # without -d, into the directory itself
    assert run.returncode == 0, run
    assert {name: (data / "frozen" / name).read_bytes() for name in ("in.txt", "also.txt")} == \
        {"in.txt": b"DATA/frozen/in.txt", "also.txt": b"DATA/frozen/deep/also.txt"}
    assert modes(data) == before


def test_directories_without_search_permission_get_theirs_after_every_directory_inside(open_machine):
    """A directory whose entry takes away the search permission gets it
    only once the directories inside have their own, those of one tree and
    of trees of other depths beside it included: given earlier, it would
    bar the way to them where they are opened again."""
    machine = open_machine
    files = ("DATA/shut/a/b/c/f.txt", "DATA/shut/d/g.txt", "DATA/shut/z/h.txt", "DATA/open/e/i.txt")
    for name in files:
        put(machine, "C:\\" + name.replace("/", "\\"), name.encode())
    data = machine.host("C:\\DATA")
    modes = {"shut/a/b/c": 0o500, "shut/a/b": 0o600, "shut/a": 0o600, "shut/d": 0o600, "shut/z": 0o700,
             "shut": 0o600, "open/e": 0o600, "open": 0o700}
    for name, mode in modes.items():   # the innermost first, while the way is open
        (data / name).chmod(mode)
    assert machine.run("reform", "-es", "-r", "-p", ARCHIVE, "C:\\DATA\\*.*").rc == 0
    subprocess.run(["chown", "-R", f"{NOBODY}:{NOBODY}", str(machine.tmp)], check=True)

    def as_nobody_with_few_descriptors():   # so few that each directory is opened again on the way
        resource.setrlimit(resource.RLIMIT_NOFILE, (48, 48))
        as_nobody()

    run = subprocess.run([str(BIN / "uncover"), "-d", ARCHIVE, "C:\\BACK"], cwd=machine.drive("C"), env=machine.env(),
                         capture_output=True, preexec_fn=as_nobody_with_few_descriptors)

    assert run.returncode == 0, run
    back = machine.host("C:\\BACK")
    assert {name: stat.S_IMODE((back / name).stat().st_mode) for name in modes} == modes
    for name in modes:
        (back / name).chmod(0o700)
    assert files_of(back) == {name.removeprefix("DATA/"): name.encode() for name in files}


def restore_as_nobody(machine, *args):
    return subprocess.run([str(BIN / "uncover"), *args], cwd=machine.drive("C"), env=machine.env(),
                          capture_output=True, preexec_fn=as_nobody)


def modes_below(root):
    """{path below root: permissions} of every directory and file, links not followed."""
    return {str(path.relative_to(root)): stat.S_IMODE(path.lstat().st_mode) for path in root.rglob("*")}


def directory_modes(root):
    return {name: mode for name, mode in modes_below(root).items() if not name.endswith(".txt")}


def files_below(root):
    """{path below root: bytes} of every file; read as root."""
    return {str(path.relative_to(root)): path.read_bytes() for path in root.rglob("*") if path.is_file()}


@pytest.mark.parametrize("mode", [0o000, 0o200, 0o300, 0o100, 0o400], ids=oct)
def test_a_restore_over_directories_of_ones_own_that_cannot_be_read_or_searched_puts_every_file_in_place(
        open_machine, mode):
    """A directory of the user's without read or search permission is
    opened for the restore all the same, and has the permissions of its
    entry again at the end: a second restore over the first, and one over
    the tree the archive was made of, put every file in place."""
    machine = open_machine
    for name in ("DATA/shut/in.txt", "DATA/shut/inner/deep.txt", "DATA/passage/only/f.txt", "DATA/top.txt"):
        put(machine, "C:\\" + name.replace("/", "\\"), name.encode())
    data = machine.host("C:\\DATA")
    for folder in ("shut/inner", "shut", "passage"):   # passage holds a directory alone
        (data / folder).chmod(mode)
    assert machine.run("reform", "-es", "-r", "-p", ARCHIVE, "C:\\DATA\\*.*").rc == 0
    subprocess.run(["chown", "-R", f"{NOBODY}:{NOBODY}", str(machine.tmp)], check=True)
    modes, files = modes_below(data), files_below(data)

    back = machine.host("C:\\BACK")
    for run in range(2):
        restored = restore_as_nobody(machine, "-d", "-o", ARCHIVE, "C:\\BACK")
        assert restored.returncode == 0, (run, restored)
        assert (modes_below(back), files_below(back)) == (modes, files), run

    for name in files:
        (data / name).write_bytes(b"stale")
    restored = restore_as_nobody(machine, "-d", "-o", ARCHIVE, "C:\\DATA")
    assert restored.returncode == 0, restored
    assert (modes_below(data), files_below(data)) == (modes, files)


def test_a_restore_opens_no_link_and_nothing_of_anothers_and_gives_back_what_it_opened(open_machine):
    """Of what the user cannot read or search, only a directory of theirs
    is opened: another's stays barred and named, a link is refused and what
    it leads to left alone, and a directory the archive has no entry for
    has the permissions it had, also when the restore fails. The target
    itself may be such a directory."""
    machine = open_machine
    machine.drive("A")
    with zipfile.ZipFile(machine.host("A:\\LOOSE.ZIP"), "w") as z:
        for name in ("mine/shut/f.txt", "mine/shut/g.txt", "theirs/f.txt", "link/f.txt"):
            z.writestr(name, b"new " + name.encode())
    data = machine.host("C:\\DATA")
    put(machine, "C:\\DATA\\mine\\shut\\f.txt", b"old")
    put(machine, "C:\\DATA\\theirs\\f.txt", b"old")
    put(machine, "C:\\OUT\\kept.txt", b"outside")
    (data / "link").symlink_to(machine.host("C:\\OUT"))
    subprocess.run(["chown", "-R", f"{NOBODY}:{NOBODY}", str(machine.tmp)], check=True)
    os.chown(data / "theirs", 0, 0)
    for folder in (data / "mine/shut", data / "theirs", machine.host("C:\\OUT")):
        folder.chmod(0)
    modes = directory_modes(machine.drive("C"))

    restored = restore_as_nobody(machine, "-d", "-o", "A:\\LOOSE.ZIP", "C:\\DATA")

    assert restored.returncode == 1
    assert restored.stderr.decode().splitlines() == [
        "uncover: cannot restore theirs/f.txt: theirs: Permission denied",
        "uncover: refused the entry link/f.txt: link in the target is a symbolic link; nothing of it was written"]
    assert files_below(data / "mine") == {"shut/f.txt": b"new mine/shut/f.txt", "shut/g.txt": b"new mine/shut/g.txt"}
    assert files_below(data / "theirs") == {"f.txt": b"old"} and (data / "theirs").stat().st_uid == 0
    assert files_below(machine.host("C:\\OUT")) == {"kept.txt": b"outside"}
    assert directory_modes(machine.drive("C")) == modes

    with zipfile.ZipFile(machine.host("A:\\SHUT.ZIP"), "w") as z:
        z.writestr("f.txt", b"newer")
    restored = restore_as_nobody(machine, "-o", "A:\\SHUT.ZIP", "C:\\DATA\\mine\\shut")   # into the directory itself
    assert restored.returncode == 0, restored
    assert files_below(data / "mine") == {"shut/f.txt": b"newer", "shut/g.txt": b"new mine/shut/g.txt"}
    assert directory_modes(machine.drive("C")) == modes


@pytest.mark.parametrize("signal_number", [signal.SIGINT, signal.SIGTERM], ids=["INT", "TERM"])
def test_an_interrupted_restore_gives_back_the_permissions_of_what_it_opened(open_machine, signal_number):
    """Directories without any permission that the restore opened have none
    again once it ends by the signal, and each file is whole, old or new."""
    machine = open_machine
    machine.drive("A")
    files = {f"D{number % 40}/F{number:04}.TXT": b"%05d new\r\n" % number * (number % 7 * 3000 + 10)
             for number in range(3000)}
    with zipfile.ZipFile(machine.host("A:\\LOOSE.ZIP"), "w", zipfile.ZIP_STORED) as z:
        for name, content in files.items():
            z.writestr(name, content)
    target = machine.host("C:\\REST")
    for name in files:
        put(machine, "C:\\REST\\" + name.replace("/", "\\"), b"old")
    subprocess.run(["chown", "-R", f"{NOBODY}:{NOBODY}", str(machine.tmp)], check=True)
    for folder in target.iterdir():
        folder.chmod(0)
    earlier = {name: (target / name).stat().st_ino for name in files}

    # Its output goes to files, which never fill up while it is watched.
    with open(machine.tmp / "out", "w+b") as out, open(machine.tmp / "err", "w+b") as err:
        proc = subprocess.Popen([str(BIN / "uncover"), "-d", "-o", "A:\\LOOSE.ZIP", "C:\\REST"], cwd=machine.drive("C"),
                                env=machine.env(), stdout=out, stderr=err, preexec_fn=as_nobody)
        while proc.poll() is None and all((target / name).stat().st_ino == earlier[name] for name in files):
            pass
        proc.send_signal(signal_number)
        proc.wait(timeout=60)
    stdout, stderr = (machine.tmp / "out").read_bytes(), (machine.tmp / "err").read_bytes()

    restored = files_below(target)
    assert proc.returncode == -signal_number and 0 < stdout.count(b"restored ") < len(files), (proc.returncode, stderr)
    assert restored.keys() == files.keys() and all(restored[name] in (b"old", files[name]) for name in files)
    assert {stat.S_IMODE(folder.stat().st_mode) for folder in target.iterdir()} == {0}


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def test_files_and_directories_come_back_with_the_part_of_a_second_their_entries_keep(machine):
    """reform keeps a time to 100 ns where it has a part of a second; a
    restore gives it back as exactly, and a whole second stays whole."""
    machine.drive("A")
    second = local_seconds(2022, 7, 8, 9, 10, 11) * 10**9
    times = {"DATA/Sub": second + 250_000_000, "DATA/Sub/log.txt": second + 123_456_789, "DATA/whole.txt": second}
    for name in ("DATA/Sub/log.txt", "DATA/whole.txt"):
        put(machine, "C:\\" + name.replace("/", "\\"), name.encode())
    for name, moment in sorted(times.items(), key=lambda item: -len(item[0])):
        os.utime(machine.host("C:\\" + name.replace("/", "\\")), ns=(moment, moment))
    assert machine.run("reform", "-es", "-r", "-p", ARCHIVE, "C:\\DATA\\*.*").rc == 0

    uncover(machine, "-d", "-o", ARCHIVE, "C:\\BACK")

    back = machine.host("C:\\BACK")
    restored = {name: (back / name.removeprefix("DATA/")).stat().st_mtime_ns for name in times}
    assert restored == {name: moment // 100 * 100 for name, moment in times.items()}


# (the target given, its host directory below drive C, how the first line names it)
TARGETS = [("C:\\MONDATA\\", "MONDATA", "C:\\MONDATA"), ("C:\\OLD\\SUB\\", "OLD/SUB", "C:\\OLD\\SUB"),
           ("C:\\HAVE\\", "have", "C:\\HAVE"), ("C:\\", "", "C:\\")]


@pytest.mark.parametrize("target,host,shown", TARGETS, ids=[row[0] for row in TARGETS])
def test_a_target_that_ends_with_a_backslash_is_that_directory(machine, target, host, shown):
    machine.drive("A")
    write_archive(machine.host("A:\\T.ZIP"), [("x.txt", b"restored")])
    machine.host("C:\\have").mkdir()

    run = uncover(machine, "-d", "-o", "A:\\T.ZIP", target)

    assert (machine.drive("C") / host / "x.txt").read_bytes() == b"restored"
    assert run.stdout.splitlines()[0] == f"uncover: restoring A:\\T.ZIP into {shown}".encode()


def make_special(path, kind):
    """A FIFO, a device node (the null device) or a socket at path."""
    import socket

    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "device":
        os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
    else:
        listening = socket.socket(socket.AF_UNIX)
        listening.bind(str(path))
        listening.close()


SPECIAL_KINDS = ["fifo", "device", "socket"]


@pytest.mark.parametrize("kind", SPECIAL_KINDS)
def test_a_special_file_in_the_target_is_named_and_never_replaced(machine, kind):
    if kind == "device" and os.geteuid() != 0:
        pytest.skip("making a device node takes root")
    machine.drive("A")
    write_archive(machine.host("A:\\S.ZIP"), [("node", b"from the archive"), ("other.txt", b"restored")])
    target = machine.host("C:\\REST")
    target.mkdir()
    make_special(target / "NODE", kind)   # the DOS name of the entry node
    before = os.lstat(target / "NODE")

    run = uncover(machine, "-d", "-o", "A:\\S.ZIP", "C:\\REST", expect=1)

    assert run.stderr == b"uncover: cannot restore node: node is a FIFO, a device or a socket, which is never replaced\n"
    after = os.lstat(target / "NODE")
    assert (after.st_ino, after.st_mode) == (before.st_ino, before.st_mode)
    assert sorted(p.name for p in target.iterdir()) == ["NODE", "other.txt"]
    assert (target / "other.txt").read_bytes() == b"restored"


@pytest.mark.parametrize("kind", SPECIAL_KINDS)
def test_a_special_file_given_as_the_archive_is_not_opened(machine, kind):
    if kind == "device" and os.geteuid() != 0:
        pytest.skip("making a device node takes root")
    machine.drive("A")
    make_special(machine.host("A:\\PIPE.ZIP"), kind)

    for given in ("A:\\PIPE.ZIP", "A:\\PIPE"):
        run = machine.run("uncover", "-d", "-o", given, "C:\\REST", timeout=10)
        assert (run.rc, run.stderr) == (1, b"uncover: A:\\PIPE.ZIP is a FIFO, a device or a socket, not an archive; "
                                           b"it was not read\n"), run
    assert not machine.host("C:\\REST").exists()


# Swaps the directory argv[1] for a link to argv[2] and back, again and again,
# from the moment it exists until the file argv[3] appears or argv[4] swaps
# are done; the directory is back in its place at the end.
SWAPPER = """
import os, sys
place, outside, stop, limit = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
aside = place + ".aside"
while not os.path.isdir(place) and not os.path.exists(stop):
    pass
swaps = 0
while swaps < limit and not os.path.exists(stop):
    try:
        os.rename(place, aside)
    except OSError:
        continue
    os.symlink(outside, place)
    os.unlink(place)
    os.rename(aside, place)
    swaps += 1
print(swaps)
"""


def race_names(layout):
    """3000 entry names: all in d/e, or one in d/e for every 99 spread over
    99 other directories, so that d is opened afresh each time it comes
    again (a restore holds only the directories it used last open)."""
    if layout == "one directory":
        return [f"d/e/F{number:04}.TXT" for number in range(3000)]
    return [f"d/e/F{number:04}.TXT" if number % 100 == 0 else f"x{number % 100}/F{number:04}.TXT" for number in range(3000)]


@pytest.mark.parametrize("swapped,layout", [("d", "one directory"), ("d/e", "one directory"), ("d", "spread")])
def test_a_directory_swapped_for_a_link_during_the_restore_leads_nothing_outside(machine, swapped, layout):
    """Another process swaps a directory of the target for a link to a
    directory outside, again and again, while the restore writes below it:
    nothing lands outside, every file shown as restored is in the target,
    and every entry not restored is named."""
    machine.drive("A")
    names = race_names(layout)
    write_archive(machine.host("A:\\RACE.ZIP"), [(name, name.encode()) for name in names])
    target = machine.host("C:\\T")
    target.mkdir()
    outside = machine.host("C:\\OUTSIDE")
    (outside / "e").mkdir(parents=True)   # so that a link in place of d leads on to a directory e
    stop = machine.tmp / "stop"

    swapper = subprocess.Popen([sys.executable, "-c", SWAPPER, str(target / swapped), str(outside), str(stop), "200000"],
                               stdout=subprocess.PIPE)
    run = machine.run("uncover", "-d", "-o", "A:\\RACE.ZIP", "C:\\T")
    stop.touch()
    swaps = int(swapper.communicate(timeout=60)[0])

    assert swaps > 0
    landed_outside = sorted(p.relative_to(outside).as_posix() for p in outside.rglob("*"))
    assert landed_outside == ["e"], f"{len(landed_outside) - 1} written outside the target"
    restored = {line.split(b"restored ", 1)[1].decode().replace("\\", "/") for line in run.stdout.splitlines()
                if b"  restored " in line}
    for name in restored:
        assert (target / name).read_bytes() == name.encode(), name
    failures = run.stderr.decode().splitlines()
    for name in set(names) - restored:
        assert any(name in line or name.replace("/", "\\") in line for line in failures), name
    assert sorted(p.name for p in target.iterdir()) == sorted({name.split("/")[0] for name in names})
    assert not list(target.rglob(".*"))
    assert run.rc == (0 if restored == set(names) else 1), run

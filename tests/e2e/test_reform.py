"""reform [options] ARCHIVE PATTERN: archives that any unzip tests clean,
updates that keep and replace the right entries, names below the archive's
base, and an earlier archive left byte for byte when a run fails."""

import os
import pathlib
import stat
import resource
import shutil
import signal
import struct
import subprocess
import time
import zipfile

import pytest

from conftest import BIN, NOBODY, Machine, as_nobody, local_seconds, put, strace_works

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


# name: (the file's bytes when archived, its bytes and how its time moved
# since, in seconds; None: the file is gone), and whether the update takes
# it. A file put in place of another keeps its own date (mv, cp -p, an
# unpacked copy), which may be earlier than the entry's.
UPDATES = {
    "NEWER.DOC": (b"first newer", b"second newer", 60, True),
    "EARLIER.DOC": (b"first earlier", b"a draft of the day before", -86400, True),
    "RESIZED.DOC": (b"first resized", b"second resized", 0, True),
    "SAME.DOC": (b"first same", b"first same", 0, True),    # written again: only its change time tells
    "TWIN.DOC": (b"first twin", b"other twin", 0, True),    # the same size and date, other bytes
    "UNTOUCHED.DOC": (b"first untouched", b"", 0, False),   # not written to at all
    "GONE.DOC": (b"deleted later", None, 0, False),
}


def test_update_adds_missing_and_changed_files_and_keeps_the_rest(machine):
    machine.drive("A")
    old = local_seconds(2020, 6, 1, 12, 0, 0)
    for name, (first, _, _, _) in UPDATES.items():
        put(machine, "C:\\DATA\\" + name, first, old)
    reform(machine, "-u", "-es", ARCHIVE, "C:\\DATA\\*.DOC")

    for name, (_, then, moved, _) in UPDATES.items():
        if then is None:
            machine.host("C:\\DATA\\" + name).unlink()
        elif then:
            put(machine, "C:\\DATA\\" + name, then, old + moved)
    put(machine, "C:\\DATA\\ADDED.DOC", b"added", old)
    run = reform(machine, "-u", "-es", ARCHIVE, "C:\\DATA\\*.DOC")

    expected = {name: then if taken else first for name, (first, then, _, taken) in UPDATES.items()}
    assert contents(archive_path(machine)) == {**expected, "ADDED.DOC": b"added"}
    replaced = sorted(line.split()[1].decode() for line in run.stdout.splitlines() if line.startswith(b"  replaced "))
    assert replaced == sorted(name for name, (_, _, _, taken) in UPDATES.items() if taken), run
    assert b"added ADDED.DOC" in run.stdout

    # nothing changed: the archive is not rewritten
    before = archive_path(machine).stat()
    run = reform(machine, "-u", "-es", ARCHIVE, "C:\\DATA\\*.DOC")
    assert b"up to date" in run.stdout
    after = archive_path(machine).stat()
    assert (after.st_ino, after.st_mtime_ns) == (before.st_ino, before.st_mtime_ns)

    # without -u every file the pattern names replaces its entry
    reform(machine, "-es", ARCHIVE, "C:\\DATA\\*.DOC")
    assert contents(archive_path(machine))["TWIN.DOC"] == b"other twin"


def test_an_update_leaves_out_and_names_the_entries_a_file_found_now_bars(machine):
    """A file that gave way to a directory of its name, and a directory
    that gave way to a file: the entries of what is gone would take the
    new ones' places in a restore. Entries that merely share the start of
    a name, and those of files deleted since, stay."""
    machine.drive("A")
    put(machine, "C:\\DATA\\X.DOC", b"a file at first")
    put(machine, "C:\\DATA\\X.DOC.DOC", b"shares the start of a name")
    put(machine, "C:\\DATA\\Y\\IN.DOC", b"in a directory at first")
    put(machine, "C:\\DATA\\Y\\DEEP\\IN.DOC", b"deeper")
    put(machine, "C:\\DATA\\GONE.DOC", b"deleted later")
    for pattern in ("C:\\DATA\\*.DOC", "C:\\DATA\\Y\\*.DOC", "C:\\DATA\\Y\\DEEP\\*.DOC"):
        reform(machine, "-u", "-es", ARCHIVE, pattern)
    data = machine.host("C:\\DATA")
    (data / "X.DOC").unlink()
    (data / "GONE.DOC").unlink()
    shutil.rmtree(data / "Y")
    put(machine, "C:\\DATA\\X.DOC\\NOW.DOC", b"below a directory now")
    put(machine, "C:\\DATA\\Y", b"a file now")

    # the directory archiver's way: each directory's files by a run of their own
    said = reform(machine, "-n", "-u", "-es", ARCHIVE, "C:\\DATA\\X.DOC\\*.DOC")
    assert b"would drop X.DOC: X.DOC is a directory now" in said.stdout, said
    run = reform(machine, "-u", "-es", ARCHIVE, "C:\\DATA\\X.DOC\\*.DOC")
    assert b"dropped X.DOC: X.DOC is a directory now" in run.stdout, run
    reform(machine, "-u", "-es", ARCHIVE, "C:\\DATA\\*.")
    assert contents(archive_path(machine)) == {"X.DOC.DOC": b"shares the start of a name", "GONE.DOC": b"deleted later",
                                               "X.DOC/NOW.DOC": b"below a directory now", "Y": b"a file now"}

    # a tree archived whole
    tree = "A:\\C.zip\\TREE.zip"
    shutil.rmtree(data)
    put(machine, "C:\\DATA\\Y\\DEEP\\IN.DOC", b"deeper")
    reform(machine, "-u", "-r", "-p", tree, "C:\\DATA\\*.*")
    shutil.rmtree(data / "Y")
    put(machine, "C:\\DATA\\Y", b"a file now")
    run = reform(machine, "-u", "-r", "-p", tree, "C:\\DATA\\*.*")
    assert sorted(line for line in run.stdout.splitlines() if line.startswith(b"  dropped ")) == [
        b"  dropped Y/: Y is a file now", b"  dropped Y/DEEP/: Y is a file now", b"  dropped Y/DEEP/IN.DOC: Y is a file now"]
    assert contents(archive_path(machine, tree)) == {"Y": b"a file now"}
    assert b"up to date" in reform(machine, "-u", "-r", "-p", tree, "C:\\DATA\\*.*").stdout



def test_an_update_drops_entries_of_another_writer_that_a_file_found_now_bars_under_their_own_spelling(machine):
    """"./X/F.DOC", or "Z\\IN.DOC" of a DOS writer, lie below X and Z as
    reform's "X/F.DOC" does: kept, they would make X a directory again in a
    restore, and the file X found now would not come back."""
    machine.drive("A")
    archive = archive_path(machine)
    archive.parent.mkdir(parents=True)
    with zipfile.ZipFile(archive, "w") as z:
        for name, system in [("./X/", 3), ("./X/F.DOC", 3), ("./Y", 3), ("Z\\IN.DOC", 0)]:
            info = zipfile.ZipInfo(name, (2001, 1, 1, 0, 0, 0))
            info.create_system = system
            z.writestr(info, b"" if name.endswith("/") else b"gone since")
    put(machine, "C:\\DATA\\X", b"a file now")
    put(machine, "C:\\DATA\\Z", b"a file too")
    put(machine, "C:\\DATA\\Y\\IN.DOC", b"below a directory now")

    run = reform(machine, "-u", "-r", "-p", ARCHIVE, "C:\\DATA\\*.*")
    assert sorted(line for line in run.stdout.splitlines() if line.startswith(b"  dropped ")) == [
        b"  dropped ./X/: X is a file now", b"  dropped ./X/F.DOC: X is a file now", b"  dropped ./Y: Y is a directory now",
        b"  dropped Z\\IN.DOC: Z is a file now"], run
    machine.run("uncover", "-d", "-o", ARCHIVE, "C:\\BACK")
    back = machine.host("C:\\BACK")
    assert {path.relative_to(back).as_posix(): path.read_bytes() for path in back.rglob("*") if path.is_file()} == {
        "X": b"a file now", "Z": b"a file too", "Y/IN.DOC": b"below a directory now"}


def test_an_update_drops_the_entries_of_names_whose_letter_case_alone_changed(machine):
    """A file or directory renamed in letter case alone: DOS, and a disk that
    ignores letter case, would restore the old spelling's entry to the new
    one's place, with the old bytes, or refuse the new one. Twins that are
    both still there stay, in a tree and in one directory's run."""
    machine.drive("A")
    for name, content in [("proj/main.doc", b"before"), ("proj/other.doc", b"unchanged"), ("README.DOC", b"readme"),
                          ("Twin/N.DOC", b"upper twin"), ("twin/N.DOC", b"lower twin")]:
        put(machine, "C:\\DATA\\" + name.replace("/", "\\"), content)
    tree = "A:\\C.zip\\TREE.zip"
    reform(machine, "-u", "-r", "-p", tree, "C:\\DATA\\*.*")
    for pattern in ("C:\\DATA\\*.DOC", "C:\\DATA\\PROJ\\*.DOC", "C:\\DATA\\Twin\\*.DOC", "C:\\DATA\\twin\\*.DOC"):
        reform(machine, "-u", "-es", ARCHIVE, pattern)
    data = machine.host("C:\\DATA")
    (data / "proj").rename(data / "Proj")
    (data / "Proj" / "main.doc").write_bytes(b"after")
    (data / "README.DOC").rename(data / "Readme.doc")
    (data / "Twin" / "N.DOC").write_bytes(b"upper twin, changed")
    (data / "twin" / "N.DOC").write_bytes(b"lower twin, changed")
    now = {"Proj/main.doc": b"after", "Proj/other.doc": b"unchanged", "Readme.doc": b"readme",
           "Twin/N.DOC": b"upper twin, changed", "twin/N.DOC": b"lower twin, changed"}

    run = reform(machine, "-u", "-r", "-p", tree, "C:\\DATA\\*.*")
    assert sorted(line for line in run.stdout.splitlines() if line.startswith(b"  dropped ")) == [
        b"  dropped README.DOC: it is spelled Readme.doc now", b"  dropped proj/: it is spelled Proj/ now",
        b"  dropped proj/main.doc: it is spelled Proj/main.doc now",
        b"  dropped proj/other.doc: it is spelled Proj/other.doc now"], run
    assert {name: content for name, content in contents(archive_path(machine, tree)).items()
            if not name.endswith("/")} == now
    for pattern in ("C:\\DATA\\*.DOC", "C:\\DATA\\Proj\\*.DOC", "C:\\DATA\\Twin\\*.DOC", "C:\\DATA\\twin\\*.DOC"):
        reform(machine, "-u", "-es", ARCHIVE, pattern)
    assert contents(archive_path(machine)) == now


def test_an_update_reads_a_directory_of_names_renamed_in_letter_case_once(machine, tmp_path):
    """Each earlier spelling is looked for in its directory's listing; read
    afresh for each entry, a directory of 20,000 files renamed in letter
    case took minutes. The listing is read once for the entries that follow
    one another, however many they are."""
    why = strace_works()
    if why:
        pytest.skip(why)
    machine.drive("A")
    for i in range(60):
        put(machine, f"C:\\DATA\\PICS\\I{i:03d}.JPG", b"picture")
    reform(machine, "-r", ARCHIVE, "C:\\DATA\\*.*")
    pics = machine.host("C:\\DATA\\PICS")
    for picture in list(pics.iterdir()):
        picture.rename(pics / picture.name.lower())

    log = tmp_path / "strace.log"
    run = subprocess.run(["strace", "-f", "-qq", "-e", "trace=openat", "-o", str(log), str(BIN / "reform"),
                          "-u", "-r", ARCHIVE, "C:\\DATA\\*.*"], cwd=machine.drive("C"), capture_output=True,
                         timeout=120, env=machine.env(ASAN_OPTIONS=":".join(filter(None, [
                             os.environ.get("ASAN_OPTIONS"), "detect_leaks=0"]))))

    assert run.returncode == 0, run
    assert run.stdout.count(b"  dropped PICS/I") == 60, run
    assert sorted(contents(archive_path(machine))) == ["PICS/"] + [f"PICS/i{i:03d}.jpg" for i in range(60)]
    listings = [line for line in log.read_text().splitlines()
                if "O_DIRECTORY" in line and line.split('"')[1].rstrip("/") == str(pics)]
    assert len(listings) <= 4, listings


# Names another writer may give entries that are restored to the files
# A.DOC and SUB/B.DOC below the target, and those of them an update drops:
# all but the one of exactly that name, which it replaces.
SAME_PLACE = {
    "a second entry of one name": (["A.DOC", "A.DOC", "SUB/B.DOC", "SUB/B.DOC"], ["A.DOC", "SUB/B.DOC"]),
    "a leading ./": (["./A.DOC", "./SUB/B.DOC"], ["./A.DOC", "./SUB/B.DOC"]),
    "doubled and dotted slashes": (["SUB//B.DOC", "SUB/./A.DOC/../B.DOC", "./A.DOC"],
                                   ["SUB//B.DOC", "SUB/./A.DOC/../B.DOC", "./A.DOC"]),
    "backslashes of a DOS writer": (["SUB\\B.DOC@dos"], ["SUB\\B.DOC"]),
}


@pytest.mark.filterwarnings("ignore:Duplicate name")   # the archive holds one name twice on purpose
@pytest.mark.parametrize("names,dropped", SAME_PLACE.values(), ids=list(SAME_PLACE))
def test_an_update_drops_the_earlier_entries_restored_where_the_files_written_now_are(machine, names, dropped):
    """Left beside the new entry, an old one would put its bytes over the new
    ones in a restore, or lie under them unseen. Entries restored elsewhere,
    a backslash of a Unix writer being a byte of a name and a twin in
    letter case whose file is still there, stay. A name
    ending in "@dos" is put down as a DOS writer's."""
    machine.drive("A")
    archive = archive_path(machine)
    archive.parent.mkdir(parents=True)
    others = {"SUB\\B.DOC": b"a name of its own", "a.doc": b"another case"}
    with zipfile.ZipFile(archive, "w") as z:
        for number, name in enumerate(names):
            info = zipfile.ZipInfo(name.removesuffix("@dos"), (2001, 1, 1, 0, 0, 0))
            info.create_system = 0 if name.endswith("@dos") else 3
            z.writestr(info, b"old %d" % number)
        for name, data in others.items():
            z.writestr(zipfile.ZipInfo(name, (2001, 1, 1, 0, 0, 0)), data)
    put(machine, "C:\\DATA\\A.DOC", b"new A")
    put(machine, "C:\\DATA\\SUB\\B.DOC", b"new B")
    (machine.host("C:\\DATA") / "a.doc").write_bytes(others["a.doc"])   # a twin that is still there

    run = reform(machine, "-u", "-r", ARCHIVE, "C:\\DATA\\*.DOC")
    assert sorted(line for line in run.stdout.splitlines() if line.startswith(b"  dropped ")) == sorted(
        f"  dropped {name}: the new {'A.DOC' if name.endswith('A.DOC') else 'SUB/B.DOC'} is restored to its place".encode()
        for name in dropped), run
    with zipfile.ZipFile(archive) as z:
        files = [info.filename for info in z.infolist() if not info.is_dir()]
    assert sorted(files) == sorted(["A.DOC", "SUB/B.DOC", *others])
    assert {name: data for name, data in contents(archive).items() if not name.endswith("/")} == {
        "A.DOC": b"new A", "SUB/B.DOC": b"new B", **others}

    machine.run("uncover", "-d", "-o", ARCHIVE, "C:\\BACK")
    back = machine.host("C:\\BACK")
    assert {path.relative_to(back).as_posix(): path.read_bytes() for path in back.rglob("*") if path.is_file()} == {
        "A.DOC": b"new A", "SUB/B.DOC": b"new B", **others}


def test_an_update_takes_a_file_changed_again_within_the_second_it_was_archived_in(machine):
    """A log written to while the backup runs: the whole seconds of its time
    stay, the part of a second tells the change. A file of the same size set
    back to the very time of its entry is taken too: its change time tells.
    Other zip programs read the entries' times as they were."""
    machine.drive("A")
    second = local_seconds(2024, 5, 6, 7, 8, 9) * 10**9
    moments = {"LOG.DOC": (second + 200_000_000, second + 700_000_000),
               "SETBACK.DOC": (second + 300_000_000, second + 300_000_000),
               "WHOLE.DOC": (second, second)}
    for name, (first, _) in moments.items():
        path = put(machine, "C:\\DATA\\" + name, b"first " + name.encode())
        os.utime(path, ns=(first, first))
    reform(machine, "-u", "-es", ARCHIVE, "C:\\DATA\\*.DOC")
    for name, (_, then) in moments.items():
        path = put(machine, "C:\\DATA\\" + name, b"later " + name.encode())   # the size it had
        os.utime(path, ns=(then, then))

    run = reform(machine, "-u", "-es", ARCHIVE, "C:\\DATA\\*.DOC")

    assert b"replaced LOG.DOC" in run.stdout, run
    assert contents(archive_path(machine)) == {name: b"later " + name.encode() for name in moments}
    with zipfile.ZipFile(archive_path(machine)) as z:
        assert {info.filename: extended_mtime(info) for info in z.infolist()} == {
            name: second // 10**9 for name in moments}
    assert b"up to date" in reform(machine, "-u", "-es", ARCHIVE, "C:\\DATA\\*.DOC").stdout



@pytest.fixture
def whole_second_drive(tmp_path):
    """An ext4 file system with inodes too small for parts of a second, as
    ext3 and old ext4 keep times: mounted from an image where this machine
    allows it."""
    if os.geteuid() != 0 or shutil.which("mkfs.ext4") is None:
        pytest.skip("mounting a disk image needs root and mkfs.ext4")
    image, where = tmp_path / "seconds.img", tmp_path / "seconds"
    subprocess.run(["truncate", "-s", "32M", str(image)], check=True)
    subprocess.run(["mkfs.ext4", "-q", "-I", "128", str(image)], check=True, capture_output=True)
    where.mkdir()
    mounted = subprocess.run(["mount", "-o", "loop", str(image), str(where)], capture_output=True)
    if mounted.returncode != 0:
        pytest.skip("cannot mount an ext4 image: " + mounted.stderr.decode().strip())
    try:
        yield where
    finally:
        subprocess.run(["umount", str(where)], check=True)


def test_a_file_rewritten_within_the_second_it_was_archived_in_is_taken_again_where_times_are_whole_seconds(
        machine, whole_second_drive):
    """Where the file system keeps whole seconds, a file saved again with its
    size in the second the backup read it keeps every time it had: its entry
    is taken again by the next update, which then finds it up to date."""
    machine.drives["D"] = whole_second_drive
    machine.drive("A")
    path = whole_second_drive / "DATA" / "NOTE.DOC"
    path.parent.mkdir()
    archive = "A:\\D.zip\\DATA.DOC"
    args = ("-u", "-es", archive, "D:\\DATA\\*.DOC")
    for _ in range(5):
        time.sleep(1 - time.time() % 1 + 0.01)
        path.write_bytes(b"first")
        archived = path.stat()
        reform(machine, *args)
        path.write_bytes(b"later")
        if path.stat().st_ctime_ns == archived.st_ctime_ns:
            break
    else:
        pytest.skip("no rewrite landed within the second of the backup")
    time.sleep(max(0.0, archived.st_ctime_ns / 1e9 + 2.1 - time.time()))

    assert b"replaced NOTE.DOC" in reform(machine, *args).stdout
    assert contents(archive_path(machine, archive)) == {"NOTE.DOC": b"later"}
    assert b"up to date" in reform(machine, *args).stdout


def test_an_entry_that_keeps_no_change_time_is_taken_once_and_then_kept(machine):
    """An archive of another writer keeps no change time of its files: its
    entries whose size and date agree with their files may hold other bytes
    all the same (touch -r), so the first update takes them, and from then
    on an update keeps them."""
    machine.drive("A")
    moment = local_seconds(2021, 3, 4, 5, 6, 8)
    put(machine, "C:\\DATA\\EDITED.DOC", b"bytes now", moment)
    put(machine, "C:\\DATA\\SAME.DOC", b"the same", moment)
    archive = archive_path(machine)
    archive.parent.mkdir(parents=True)
    with zipfile.ZipFile(archive, "w") as z:
        for name, data in (("EDITED.DOC", b"bytes old"), ("SAME.DOC", b"the same")):
            info = zipfile.ZipInfo(name, date_time=(2021, 3, 4, 5, 6, 8))
            info.extra = struct.pack("<HHBl", 0x5455, 5, 1, moment)
            z.writestr(info, data)

    first = reform(machine, "-u", "-es", ARCHIVE, "C:\\DATA\\*.DOC")
    assert b"replaced EDITED.DOC" in first.stdout and b"replaced SAME.DOC" in first.stdout, first
    assert contents(archive) == {"EDITED.DOC": b"bytes now", "SAME.DOC": b"the same"}
    assert b"up to date" in reform(machine, "-u", "-es", ARCHIVE, "C:\\DATA\\*.DOC").stdout


# (the file's time, the date reform says it keeps); an entry keeps a time
# to the second from 1901 to 2038, else as DOS keeps it: to two seconds,
# from 1980 to 2107, local time. (Before 1901 ext4 keeps no time either.)
DATES = {
    "within 1901 to 2038": (local_seconds(1975, 1, 2, 3, 4, 5), None),
    "long before 1970": (local_seconds(1910, 1, 2, 3, 4, 5), None),
    "an even second after 2038": (local_seconds(2050, 6, 7, 8, 9, 10), None),
    "an odd second after 2038": (local_seconds(2050, 6, 7, 8, 9, 11), b"2050-06-07 08:09:10"),
    "after 2107": (local_seconds(2200, 1, 1, 0, 0, 0), b"2107-12-31 23:59:58"),
}


@pytest.mark.parametrize("row", DATES, ids=list(DATES))
def test_a_date_an_archive_cannot_keep_is_named_with_the_one_it_keeps(machine, row):
    stamp, kept = DATES[row]
    machine.drive("A")
    put(machine, "C:\\DATA\\ODD.DOC", b"odd date", stamp)
    run = reform(machine, "-u", "-es", ARCHIVE, "C:\\DATA\\*.DOC")
    if kept is None:
        assert run.stderr == b"", run
    else:
        assert run.stderr.startswith(b"reform: kept C:\\DATA\\ODD.DOC with the date " + kept), run
    assert contents(archive_path(machine)) == {"ODD.DOC": b"odd date"}
    assert b"up to date" in reform(machine, "-u", "-es", ARCHIVE, "C:\\DATA\\*.DOC").stdout


def test_an_archive_is_written_and_read_back_on_a_host_without_proc(machine):
    """In a chroot without /proc an archive not named yet is read back
    through a descriptor of its own: read back by its name in /proc, every
    backup there failed."""
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        pytest.skip("needs root and unshare to hide /proc")
    machine.drive("A")
    files = {"A.DOC": b"first", "SUB/B.DOC": b"second"}
    for name, content in files.items():
        put(machine, "C:\\DATA\\" + name.replace("/", "\\"), content)
    hide_proc = 'mount -t tmpfs none /proc && exec "$@"'

    run = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", hide_proc, "sh",
                          str(BIN / "reform"), "-r", ARCHIVE, "C:\\DATA\\*.*"],
                         cwd=machine.drive("C"), env=machine.env(), capture_output=True, timeout=120)

    if b"Sanitizer" in run.stderr:
        pytest.skip("a sanitized build does not run without /proc")
    assert run.returncode == 0, run
    assert {name: data for name, data in contents(archive_path(machine)).items() if not name.endswith("/")} == files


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


def makes_unnamed_files(directory):
    """Whether the file system of a directory makes files without a name (O_TMPFILE)."""
    try:
        os.close(os.open(directory, os.O_TMPFILE | os.O_WRONLY, 0o600))
        return True
    except OSError:
        return False


def test_a_read_only_archive_is_left_byte_for_byte(machine):
    machine.drive("A")
    put(machine, "C:\\DATA\\A.DOC", b"a")
    reform(machine, "-u", "-es", ARCHIVE, "C:\\DATA\\*.DOC")
    archive = archive_path(machine)
    before = archive.read_bytes()
    put(machine, "C:\\DATA\\B.DOC", b"b", local_seconds(2030, 1, 1, 0, 0, 0))
    archive.chmod(0o444)
    expected = b"read-only"

    run = reform(machine, "-u", "-es", ARCHIVE, "C:\\DATA\\*.DOC", expect=1)

    assert expected in run.stderr and run.stderr.startswith(b"reform: ") and run.stderr.count(b"\n") == 1
    assert archive.read_bytes() == before
    assert files_beside(archive) == ["DATA.DOC"]


@pytest.mark.parametrize("make", [os.mkfifo, lambda p: os.mknod(p, stat.S_IFCHR | 0o644, os.makedev(1, 3))],
                         ids=["FIFO", "device"])
def test_a_special_file_at_the_archive_name_is_neither_read_nor_replaced(machine, make):
    machine.drive("A")
    put(machine, "C:\\DATA\\A.DOC", b"a")
    archive = archive_path(machine)
    archive.parent.mkdir(parents=True)
    try:
        make(archive)
    except PermissionError:
        pytest.skip("this user may not make device files")
    kind = stat.S_IFMT(archive.lstat().st_mode)

    run = machine.run("reform", "-u", "-es", ARCHIVE, "C:\\DATA\\*.DOC", timeout=20)

    assert run.rc == 1 and b"not a regular file" in run.stderr and run.stderr.count(b"\n") == 1, run
    assert stat.S_IFMT(archive.lstat().st_mode) == kind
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
        leftovers = [name for name in files_beside(archive) if name != "DATA.DOC"]
        if makes_unnamed_files(archive.parent):
            assert leftovers == []   # the file being written had no name yet
        else:
            [leftover] = leftovers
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

    # a tree's backup holds its hidden files, and each directory as an entry of its own
    assert contents(archive_path(machine, "A:\\C.zip\\DATA.zip")) == {
        "a.txt": b"a",
        "flink.txt": b"other",
        ".git/": b"",
        ".git/config": b"hidden directory",
        "Sub/": b"",
        "Sub/b.txt": b"b",
        "Sub/Deep/": b"",
        "Sub/Deep/c.txt": b"c",
    }
    assert b"reform: skipped C:\\DATA\\LINKED: a link to a directory" in run.stderr
    assert b"reform: skipped C:\\DATA\\PIPE.TXT: not a file" in run.stderr


def test_a_tree_listed_on_many_threads_keeps_the_walk_order(machine):
    """Directories are listed side by side; the entries still come in the
    order of one depth-first walk, names sorted as DOS sorts them."""
    machine.drive("A")
    expected = []

    def make(dos_dir, entry_dir, depth):
        if entry_dir:
            expected.append(entry_dir)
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
        walk.extend(([entry_dir] if entry_dir else []) + [entry_dir + name for name in ("A.txt", "b.txt", "c.TXT")])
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


def make_socket(path):
    import socket

    with socket.socket(socket.AF_UNIX) as s:
        s.bind(str(path))


SKIPPED = [   # (name, how it is made, the reason reform gives)
    ("NOWHERE.TXT", lambda p: os.symlink(p.parent / "missing", p), b"a link that leads nowhere"),
    ("LOOP.TXT", lambda p: os.symlink(p, p), b"a link that leads nowhere"),
    ("PIPE.TXT", lambda p: os.mkfifo(p), b"not a file or a directory"),
    ("SOCKET.TXT", make_socket, b"not a file or a directory"),
    ("DEVICE.TXT", lambda p: os.mknod(p, 0o600 | stat.S_IFCHR, os.makedev(1, 3)), b"not a file or a directory"),
]


@pytest.mark.parametrize("recursive", [False, True], ids=["one directory", "tree"])
def test_what_cannot_be_archived_is_skipped_by_name_and_the_run_succeeds(machine, recursive):
    machine.drive("A")
    put(machine, "C:\\DATA\\KEPT.TXT", b"kept")
    folder = machine.host("C:\\DATA\\SUB" if recursive else "C:\\DATA")
    folder.mkdir(parents=True, exist_ok=True)
    made = []
    for name, make, reason in SKIPPED:
        try:
            make(folder / name)
        except PermissionError:   # a device node takes root
            continue
        made.append((name, reason))
    assert len(made) >= 4

    options = ("-u", "-es", "-r", "-p") if recursive else ("-u", "-es")
    run = reform(machine, *options, "A:\\C.zip\\DATA.zip", "C:\\DATA\\*.TXT")

    shown = "C:\\DATA\\SUB\\" if recursive else "C:\\DATA\\"
    lines = run.stderr.decode().splitlines()
    assert len(lines) == len(made), lines
    for name, reason in made:
        assert any(line.startswith(f"reform: skipped {shown}{name}: {reason.decode()}") for line in lines), (name, lines)
    names = set(contents(archive_path(machine, "A:\\C.zip\\DATA.zip")))
    assert names == ({"KEPT.TXT", "SUB/"} if recursive else {"KEPT.TXT"})


def test_a_first_archive_below_a_drive_root_the_user_may_not_read_is_written_and_said_done(open_machine):
    """The directories on the way to a first archive are written out, up to
    the drive's root; a root the user may pass through but not read (another
    owner's) cannot be, and is no failure of the backup."""
    machine = open_machine
    put(machine, "C:\\DATA\\A.TXT", b"a")
    store = machine.drive("A") / "C.zip"
    store.mkdir()
    os.chown(store, NOBODY, NOBODY)
    machine.drive("A").chmod(0o711)
    run = subprocess.run([str(BIN / "reform"), "-u", "-es", "A:\\C.zip\\DATA.zip", "C:\\DATA\\*.*"],
                         cwd=machine.drive("C"), env=machine.env(), capture_output=True, preexec_fn=as_nobody)
    assert run.returncode == 0, run
    assert set(contents(archive_path(machine, "A:\\C.zip\\DATA.zip"))) == {"A.TXT"}


def test_every_unreadable_name_is_named_and_the_earlier_archive_stays(open_machine):
    machine = open_machine
    put(machine, "C:\\DATA\\A.TXT", b"a")
    put(machine, "C:\\DATA\\SUB\\B.TXT", b"b")
    for folder in (machine.host("C:\\DATA"), machine.host("C:\\DATA\\SUB")):
        folder.chmod(0o755)

    def reform_as_nobody():
        return subprocess.run([str(BIN / "reform"), "-u", "-es", "-r", "-p", "A:\\C.zip\\DATA.zip", "C:\\DATA\\*.*"],
                              cwd=machine.drive("C"), env=machine.env(), capture_output=True, preexec_fn=as_nobody)

    first = reform_as_nobody()
    assert first.returncode == 0, first
    archive = archive_path(machine, "A:\\C.zip\\DATA.zip")
    before = archive.read_bytes()

    put(machine, "C:\\DATA\\NEW.TXT", b"new", local_seconds(2030, 1, 1, 0, 0, 0))
    put(machine, "C:\\DATA\\LOCKED.TXT", b"secret").chmod(0)
    put(machine, "C:\\DATA\\SUB\\ALSO.TXT", b"secret").chmod(0o200)
    put(machine, "C:\\DATA\\CLOSED\\IN.TXT", b"inside").parent.chmod(0)
    run = reform_as_nobody()

    assert run.returncode == 1, run
    lines = run.stderr.decode().splitlines()
    assert lines[:-1] == [   # in the order of the walk
        "reform: cannot read C:\\DATA\\LOCKED.TXT: Permission denied",
        "reform: cannot read the directory C:\\DATA\\CLOSED: Permission denied",
        "reform: cannot read C:\\DATA\\SUB\\ALSO.TXT: Permission denied",
    ]
    assert lines[-1] == "reform: 3 names could not be archived; A:\\C.ZIP\\DATA.ZIP is left as it was"
    assert archive.read_bytes() == before
    assert files_beside(archive) == ["DATA.zip"]
    machine.host("C:\\DATA\\CLOSED").chmod(0o755)


def make_levels(base, names):
    """Folders one inside the next below base, made one name at a time, as
    a path this long cannot be given to the host whole; the last one's fd."""
    fd = os.open(base, os.O_RDONLY)
    for name in names:
        os.mkdir(name, dir_fd=fd)
        inner = os.open(name, os.O_RDONLY, dir_fd=fd)
        os.close(fd)
        fd = inner
    return fd


def test_a_name_longer_than_an_archive_holds_is_named_whole_and_nothing_is_cut(machine):
    machine.drive("A")
    put(machine, "C:\\DATA\\A.TXT", b"a")
    reform(machine, "-u", "-r", "-p", "A:\\C.zip\\DATA.zip", "C:\\DATA\\*.*")
    archive = archive_path(machine, "A:\\C.zip\\DATA.zip")
    before = archive.read_bytes()

    # 262 folders of 250 bytes: the folder's own entry name "F000.../.../F261.../"
    # takes 65,762 bytes, its file's 65,770; the folder above it fits.
    levels = ["F%03d" % level + "X" * 246 for level in range(262)]
    fd = make_levels(machine.host("C:\\DATA"), levels)
    os.close(os.open("LEAF.TXT", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd))
    os.close(fd)
    run = reform(machine, "-u", "-r", "-p", "A:\\C.zip\\DATA.zip", "C:\\DATA\\*.*", expect=1)

    deepest = "C:\\DATA\\" + "\\".join(levels)
    assert run.stderr.decode().splitlines() == [
        f"reform: cannot archive {deepest}: its name in the archive would take 65762 bytes, "
        "and a ZIP archive holds at most 65535",
        f"reform: cannot archive {deepest}\\LEAF.TXT: its name in the archive would take 65770 bytes, "
        "and a ZIP archive holds at most 65535",
        "reform: 2 names could not be archived; A:\\C.ZIP\\DATA.ZIP is left as it was",
    ]
    assert archive.read_bytes() == before
    assert files_beside(archive) == ["DATA.zip"]


@pytest.mark.parametrize("archive, patterns, expected", [
    # the table's row: no .DOC in P itself, the base is still P
    ("A:\\C.zip\\P.DOC", ["C:\\P\\*.DOC", "C:\\P\\a\\*.DOC", "C:\\P\\b\\*.DOC"], {"a/x.doc", "b/y.doc"}),
    # an archive name with a backslash: a directory inside the store
    ("A:\\C.zip\\P\\a.DOC", ["C:\\P\\a\\*.DOC", "C:\\P\\a\\deep\\*.DOC"], {"x.doc", "deep/z.doc"}),
    ("A:\\C.zip\\ROOT.DOC", ["C:\\*.DOC"], {"top.doc"}),
    ("A:\\C.zip\\drive.DOC", ["C:\\P\\b\\*.DOC"], {"P/b/y.doc"}),
    # outside a store the first pattern's directory stays the base
    ("A:\\SAVED\\P.DOC", ["C:\\P\\a\\*.DOC", "C:\\P\\b\\*.DOC"], {"x.doc", "P/b/y.doc"}),
], ids=["store", "store-subdirectory", "ROOT", "drive", "outside-store"])
def test_an_archive_in_a_store_names_entries_below_the_directory_its_place_names(machine, archive, patterns, expected):
    machine.drive("A")
    put(machine, "C:\\top.doc", b"top")
    put(machine, "C:\\P\\a\\x.doc", b"x")
    put(machine, "C:\\P\\a\\deep\\z.doc", b"z")
    put(machine, "C:\\P\\b\\y.doc", b"y")
    for pattern in patterns:
        reform(machine, "-u", "-es", archive, pattern)
    assert set(contents(archive_path(machine, archive))) == expected


def test_an_earlier_archive_of_a_store_with_another_base_keeps_its_entries(machine):
    machine.drive("A")
    put(machine, "C:\\P\\a\\x.doc", b"x")
    put(machine, "C:\\P\\b\\y.doc", b"y")
    archive = archive_path(machine, "A:\\C.zip\\P.DOC")
    archive.parent.mkdir(parents=True)
    with zipfile.ZipFile(archive, "w") as z:   # as an earlier version named the entries
        z.writestr("x.doc", b"x")
        z.comment = b"drivepack base C:\\P\\A"

    run = reform(machine, "-u", "-es", "A:\\C.zip\\P.DOC", "C:\\P\\b\\*.DOC")

    assert b"below C:\\P\\A; from now on below C:\\P" in run.stderr
    assert set(contents(archive)) == {"x.doc", "b/y.doc"}
    with zipfile.ZipFile(archive) as z:
        assert z.comment == b"drivepack base C:\\P"
    again = reform(machine, "-u", "-es", "A:\\C.zip\\P.DOC", "C:\\P\\b\\*.DOC")
    assert again.stderr == b"" and b"up to date" in again.stdout


def wait_until_it_writes_into(proc, directory, least=4 << 20):
    """Waits until the process holds a file of `directory` open that has
    `least` bytes: its new archive, named or not."""
    import time

    deadline = time.monotonic() + 30
    while proc.poll() is None and time.monotonic() < deadline:
        try:
            for fd in os.listdir(f"/proc/{proc.pid}/fd"):
                held = f"/proc/{proc.pid}/fd/{fd}"
                if os.readlink(held).startswith(f"{directory}/") and os.stat(held).st_size >= least:
                    return
        except OSError:
            pass   # a descriptor closed while it was looked at
        time.sleep(0.001)


@pytest.mark.parametrize("ending", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGKILL],
                         ids=["SIGINT", "SIGTERM", "SIGHUP", "SIGKILL"])
def test_an_interrupted_run_leaves_nothing_behind(machine, ending):
    machine.drive("A")
    put(machine, "C:\\DATA\\A.DOC", b"a")
    reform(machine, "-u", "-es", ARCHIVE, "C:\\DATA\\*.DOC")
    archive = archive_path(machine)
    before = archive.read_bytes()
    for i in range(6):
        put(machine, f"C:\\DATA\\BIG{i}.DOC", os.urandom(24 << 20), local_seconds(2030, 1, 1, 0, 0, 0))

    proc = subprocess.Popen([str(BIN / "reform"), "-u", ARCHIVE, "C:\\DATA\\*.DOC"], cwd=machine.drive("C"),
                            env=machine.env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    wait_until_it_writes_into(proc, archive.parent)   # well into writing 144 MB of noise
    proc.send_signal(ending)
    proc.communicate(timeout=60)

    assert proc.returncode == -ending
    assert archive.read_bytes() == before
    if ending != signal.SIGKILL or makes_unnamed_files(archive.parent):
        assert files_beside(archive) == ["DATA.DOC"]


def start_reform(machine, *args):
    return subprocess.Popen([str(BIN / "reform"), *args], cwd=machine.drive("C"), env=machine.env(),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


@pytest.mark.parametrize("earlier", [False, True], ids=["a new store", "an earlier archive"])
def test_two_runs_into_one_archive_at_once_both_land(machine, earlier):
    machine.drive("A")
    put(machine, "C:\\DATA\\FIRST.DOC", b"first")
    docs = {f"D{i}.DOC": os.urandom(2 << 20) for i in range(4)}
    texts = {f"T{i}.TXT": os.urandom(2 << 20) for i in range(4)}
    for name, data in {**docs, **texts}.items():
        put(machine, "C:\\DATA\\" + name, data)
    for _ in range(4):
        store = machine.host("A:\\C.zip")
        shutil.rmtree(store, ignore_errors=True)
        if earlier:
            reform(machine, "-u", "-es", ARCHIVE, "C:\\DATA\\FIRST.DOC")

        runs = [start_reform(machine, "-u", "-es", ARCHIVE, f"C:\\DATA\\*.{ext}") for ext in ("DOC", "TXT")]
        for run in runs:
            out, err = run.communicate(timeout=60)
            assert run.returncode == 0, (out, err)
            assert err == b""

        expected = {**docs, **texts, "FIRST.DOC": b"first"}
        assert contents(archive_path(machine)) == expected
        assert files_beside(archive_path(machine)) == ["DATA.DOC"]


def test_a_run_waits_for_the_writer_that_holds_the_archive_and_a_killed_one_holds_nothing(machine):
    import fcntl
    import time

    machine.drive("A")
    put(machine, "C:\\DATA\\A.DOC", b"a")
    reform(machine, "-u", "-es", ARCHIVE, "C:\\DATA\\*.DOC")
    archive = archive_path(machine)
    before = archive.read_bytes()
    put(machine, "C:\\DATA\\B.DOC", b"b", local_seconds(2030, 1, 1, 0, 0, 0))

    # another writer (move, or a reform) holds the lock of the archive's directory
    holder = os.open(archive.parent, os.O_RDONLY | os.O_DIRECTORY)
    fcntl.flock(holder, fcntl.LOCK_EX)
    waiting = start_reform(machine, "-u", "-es", ARCHIVE, "C:\\DATA\\*.DOC")
    time.sleep(0.5)
    assert waiting.poll() is None and archive.read_bytes() == before
    os.close(holder)
    out, err = waiting.communicate(timeout=60)
    assert waiting.returncode == 0 and b"1 added" in out, (out, err)
    assert set(contents(archive)) == {"A.DOC", "B.DOC"}

    # a run killed while it writes leaves the lock with it
    put(machine, "C:\\DATA\\BIG.DOC", os.urandom(48 << 20), local_seconds(2030, 1, 1, 0, 0, 0))
    killed = start_reform(machine, "-u", "-es", ARCHIVE, "C:\\DATA\\*.DOC")
    wait_until_it_writes_into(killed, archive.parent)
    killed.kill()
    killed.communicate(timeout=60)
    assert killed.returncode == -signal.SIGKILL
    later = machine.run("reform", "-u", "-es", ARCHIVE, "C:\\DATA\\*.DOC", timeout=30)
    assert later.rc == 0, later
    assert set(contents(archive)) == {"A.DOC", "B.DOC", "BIG.DOC"}


def test_control_bytes_in_names_are_shown_escaped(machine):
    machine.drive("A")
    put(machine, "C:\\DATA\\\x1b[31mRED.TXT", b"red")
    os.mkfifo(machine.host("C:\\DATA\\\x1b]0;TITLE\x07.TXT"))

    run = reform(machine, "-u", "-es", "A:\\C.zip\\DATA.zip", "C:\\DATA\\*.TXT")

    assert b"\x1b" not in run.stdout + run.stderr and b"\x07" not in run.stderr
    assert b"  added \\x1B[31mRED.TXT (stored)\n" in run.stdout
    assert run.stderr.startswith(b"reform: skipped C:\\DATA\\\\x1B]0;TITLE\\x07.TXT: not a file or a directory")
    assert run.stderr.count(b"\n") == 1
    # the entry keeps the name as the host spells it
    assert contents(archive_path(machine, "A:\\C.zip\\DATA.zip")) == {"\x1b[31mRED.TXT": b"red"}


# Host names, and whether their entries say they are UTF-8: a reader takes
# that bit at its word and decodes the name strictly.
UTF8_NAMES = [
    (b"caf\xc3\xa9.txt", True),
    (b"\xf0\x9f\x98\x80.txt", True),
    (b"last\xf4\x8f\xbf\xbf.txt", True),   # U+10FFFF
    (b"caf\xe9.txt", False),                 # Latin-1
    (b"over\xc0\xaf.txt", False),            # "/" in two bytes
    (b"over\xe0\x80\xaf.txt", False),        # "/" in three bytes
    (b"half\xed\xa0\x80.txt", False),        # a surrogate
    (b"past\xf4\x90\x80\x80.txt", False),    # beyond U+10FFFF
]


def test_only_names_of_well_formed_utf8_are_marked_utf8(machine):
    machine.drive("A")
    folder = machine.host("C:\\DATA")
    folder.mkdir(parents=True)
    for name, _ in UTF8_NAMES:
        (folder / os.fsdecode(name)).write_bytes(name)

    reform(machine, "-u", "-es", "A:\\C.zip\\DATA.zip", "C:\\DATA\\*.*")

    found = {}
    with zipfile.ZipFile(archive_path(machine, "A:\\C.zip\\DATA.zip")) as z:
        for info in z.infolist():
            utf8 = bool(info.flag_bits & 0x800)
            found[info.filename.encode("utf-8" if utf8 else "cp437")] = (utf8, z.read(info))
    assert found == {name: (utf8, name) for name, utf8 in UTF8_NAMES}


def test_a_tree_deeper_than_one_host_path_reaches_is_archived_whole(machine):
    """Paths longer than the host takes in one call (PATH_MAX, 4096 bytes)."""
    machine.drive("A")
    top = machine.host("C:\\DEEP")
    top.mkdir(parents=True)
    expected, name, fd = {}, "", os.open(top, os.O_RDONLY)
    for level in range(24):
        part = f"L{level:02}" + "x" * 200
        os.mkdir(part, dir_fd=fd)
        below = os.open(part, os.O_RDONLY, dir_fd=fd)
        os.close(fd)
        fd, name = below, name + part + "/"
        leaf = os.open("f.txt", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
        os.write(leaf, b"level %d" % level)
        os.close(leaf)
        expected[name] = b""
        expected[name + "f.txt"] = b"level %d" % level
    os.close(fd)
    assert len(str(top) + "/" + name) > 4096

    run = reform(machine, "-u", "-es", "-r", "-p", "A:\\C.zip\\DEEP.zip", "C:\\DEEP\\*.*")

    assert run.stderr == b""
    with zipfile.ZipFile(archive_path(machine, "A:\\C.zip\\DEEP.zip")) as z:
        assert z.testzip() is None
        assert {info.filename: z.read(info) for info in z.infolist()} == expected


def hold_after_listing(machine, *args):
    """Starts reform on a tree whose links to nowhere give it more notes to
    write than a pipe holds before it reads a file, and returns it once the
    first note is in its standard error: the tree is listed, and reform
    waits for that pipe to be read before it reads anything."""
    import fcntl
    import termios
    import time

    folder = machine.host("C:\\DATA")
    for i in range(1000):
        os.symlink(folder / "missing", folder / f"GONE-{i:03}-{'X' * 60}.DOC")
    proc = start_reform(machine, *args)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        if struct.unpack("i", fcntl.ioctl(proc.stderr.fileno(), termios.FIONREAD, b"\0" * 4))[0] > 0:
            return proc
        time.sleep(0.01)
    proc.kill()
    raise AssertionError("reform wrote no note")


def rewrite_in_place(path, data):
    with open(path, "r+b") as f:
        f.write(data)
        f.truncate(len(data))


def replace_by_rename(path, data):
    path.with_name("new").write_bytes(data)
    os.rename(path.with_name("new"), path)


LONG = os.urandom(3 << 20)   # read in several pieces
CHANGES = {   # a file's bytes when it is listed, how it changes after, and its bytes then
    "saved anew under its name": (b"A" * 6000, replace_by_rename, b"the version saved since\n" * 300),
    "rewritten shorter": (b"A" * 6000, rewrite_in_place, b"short now\n"),
    "rewritten with its size": (b"A" * 6000, rewrite_in_place, b"B" * 6000),
    "grown": (b"A" * 6000, rewrite_in_place, b"A" * 6000 + b"and a line more\n" * 900),
    "long and rewritten": (LONG, rewrite_in_place, LONG[: 2 << 20] + b"a new end\n" * 200000),
}


@pytest.mark.parametrize("change", CHANGES, ids=list(CHANGES))
@pytest.mark.parametrize("update", [False, True], ids=["new archive", "update"])
def test_a_file_that_changes_after_the_listing_is_archived_as_it_is_now(machine, change, update):
    """Its entry holds the file as it is once the run has read it, never
    the bytes of one state under the size or date of another, and the run
    goes on."""
    machine.drive("A")
    before, make_change, now = CHANGES[change]
    victim = put(machine, "C:\\DATA\\LETTER.DOC", before, local_seconds(2020, 5, 6, 7, 8, 10))
    put(machine, "C:\\DATA\\OTHER.DOC", b"other")
    if update:
        reform(machine, "-u", "-es", ARCHIVE, "C:\\DATA\\*.DOC")
        os.utime(victim, (local_seconds(2021, 5, 6, 7, 8, 10),) * 2)

    proc = hold_after_listing(machine, "-u", "-es", ARCHIVE, "C:\\DATA\\*.DOC")
    make_change(victim, now)
    out, err = proc.communicate(timeout=120)

    assert proc.returncode == 0, (out, err)
    assert not [line for line in err.decode().splitlines() if "GONE-" not in line]
    assert contents(archive_path(machine)) == {"LETTER.DOC": now, "OTHER.DOC": b"other"}
    with zipfile.ZipFile(archive_path(machine)) as z:
        assert extended_mtime(z.getinfo("LETTER.DOC")) == int(victim.stat().st_mtime)


def test_a_file_that_becomes_a_fifo_after_the_listing_is_skipped_and_never_waited_for(machine):
    machine.drive("A")
    victim = put(machine, "C:\\DATA\\LETTER.DOC", b"a letter")
    put(machine, "C:\\DATA\\OTHER.DOC", b"other")

    proc = hold_after_listing(machine, "-u", "-es", ARCHIVE, "C:\\DATA\\*.DOC")
    victim.unlink()
    os.mkfifo(victim)
    try:
        out, err = proc.communicate(timeout=60)
    finally:
        proc.kill()

    assert proc.returncode == 0, (out, err)
    assert b"reform: skipped C:\\DATA\\LETTER.DOC: gone before it was read" in err
    assert set(contents(archive_path(machine))) == {"OTHER.DOC"}

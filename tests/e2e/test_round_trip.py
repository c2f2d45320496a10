"""The round trip with the real tools: what is archived comes back by restdir,
at its place below the restore target, byte for byte, with its date and
time; also after carryset has carried the archive to another drive."""

import os
import pathlib
import shutil
import zipfile

import pytest

from conftest import host_nocase, local_seconds, needs_in_bin, run_at_start, screen_text, with_tools

pytestmark = needs_in_bin("backrun", "packdir", "packtree", "carryset", "restdir", "reform", "uncover", "makej", "move",
                          "doscmd")

# path below C:\DATA, content; two files named A.DOC in different directories
TREE = {
    "A.DOC": b"letter one\r\n" * 40,
    "B.TXT": b"not a document\r\n",
    "SUB/A.DOC": b"a different letter of the same name\r\n" * 3,
    "SUB/NOTE.TXT": b"a note\r\n",
    "SUB/DEEP/C.DOC": bytes(range(256)) * 300,
    "SUB/DEEP/EMPTY.DOC": b"",
    "SUB/DEEP/RANDOM.BIN": os.urandom(70000),
}


@pytest.fixture
def site(machine):
    """C:\\DATA holding TREE with dates and times of even seconds, the
    tools with the notes of extension backups (with_tools), and the drives
    A and E."""
    with_tools(machine, "A", "E", notes=("extname.txt",))
    data = machine.host("C:\\DATA")
    for number, (name, content) in enumerate(TREE.items()):
        path = data / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(content)
        stamp = local_seconds(2021, 3, 4 + number, 5 + number, 6 + number, 2 * number)
        os.utime(path, (stamp, stamp))
    return machine


def snapshot(root: pathlib.Path, names):
    return {name: ((root / name).read_bytes(), int((root / name).stat().st_mtime)) for name in names}


def assert_restored(expected, target: pathlib.Path):
    for name, (content, mtime) in expected.items():
        path = host_nocase(target, name)
        assert path.read_bytes() == content, name
        assert int(path.stat().st_mtime) == mtime, name


DOCS = [name for name in TREE if name.endswith(".DOC")]


def assert_zip_holds(archive: pathlib.Path, names):
    with zipfile.ZipFile(archive) as z:
        assert z.testzip() is None
        stored = {n.replace("\\", "/").upper() for n in z.namelist() if not n.endswith("/")}
    assert stored == {n.upper() for n in names}


def test_extension_backup_comes_back_in_the_side_directory(site):
    data = site.host("C:\\DATA")
    expected = snapshot(data, DOCS)

    run_at_start(site, "backrun", "C:\\DATA", "A:", "DOC")
    archive = host_nocase(site.drive("A"), "C.zip/DATA.DOC")
    assert_zip_holds(archive, DOCS)
    run_at_start(site, "restdir", "C:\\DATA", "A:", "^DOC")

    side = host_nocase(data, "DOCx")
    assert_restored(expected, side)
    assert not any(p.suffix.upper() != ".DOC" for p in side.rglob("*") if p.is_file())
    # the originals are untouched
    assert snapshot(data, DOCS) == expected


def test_tree_archive_comes_back_in_place(site):
    data = site.host("C:\\DATA")
    expected = snapshot(data, TREE)

    run_at_start(site, "packtree", "C:\\DATA", "A:")
    assert_zip_holds(host_nocase(site.drive("A"), "C.zip/DATA.zip"), TREE)
    shutil.rmtree(data)
    run_at_start(site, "restdir", "C:\\DATA", "A:")

    assert_restored(expected, site.host("C:\\DATA"))


def test_carried_archive_comes_back_from_the_other_drive(site):
    data = site.host("C:\\DATA")
    expected = snapshot(data, DOCS)

    run_at_start(site, "backrun", "C:\\DATA", "E:", "DOC")
    made = host_nocase(site.drive("E"), "C.zip/DATA.DOC").read_bytes()
    run_at_start(site, "carryset", "C:\\DATA", "E:", "A:", "DOC")
    assert not (site.drive("E") / "C.zip" / "DATA.DOC").exists()
    assert host_nocase(site.drive("A"), "C.zip/DATA.DOC").read_bytes() == made
    for name in DOCS:
        (data / name).unlink()
    run_at_start(site, "restdir", "C:\\DATA", "A:", "^DOC")

    assert_restored(expected, host_nocase(data, "DOCx"))


def test_a_tree_archive_that_cannot_tell_case_twins_apart_is_refused(site):
    """The tree archive of C:\\DATA\\Sub and of C:\\DATA\\sub has one name,
    DATA\\SUB.zip: neither tree goes into it, and each run says so, instead
    of the second tree's files being kept out as up to date or mixed in."""
    for twin in ("Sub", "sub"):
        (site.host(f"C:\\DATA\\{twin}")).mkdir(exist_ok=True)
        (site.host(f"C:\\DATA\\{twin}") / "same.txt").write_bytes(twin.encode())

    for twin in ("Sub", "sub"):
        run = run_at_start(site, "packtree", f"C:\\DATA\\{twin}", "A:", expect=2)
        assert b"C:\\DATA\\SUB" in run.stderr, run
        assert "NOT CREATE" in screen_text(run.screen)
    assert [p for p in site.drive("A").rglob("*") if p.is_file()] == []

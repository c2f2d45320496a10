"""packdir SOURCE TARGET EXT against recording stand-ins: makej on PATH
writes the "Listj" it is told to, reform in the start directory records its
arguments. Checks the exact runs, the archive store, the warnings and the
exit codes."""

import pytest

from conftest import screen_text, warning_screen

BANNER = "           WARNING!!!      WARNING!!!      WARNING!!!"
ARCHIVE_BANNER = "           WARNING!!!      WARNING!!!       WARNING!!!"


def not_found_screen(source):
    return warning_screen(BANNER, f"           Directory Path {source} NOT FOUND, ABORTING.")


def not_created_screen(archive_path):
    return warning_screen(ARCHIVE_BANNER, f"           Could NOT CREATE {archive_path}",
                          "           Please Check Input Parameters.")


def writes_listj(content):
    """A makej action that leaves "Listj" with these bytes (None: no file)."""
    return "" if content is None else f"open('Listj', 'wb').write({content!r})"


def creates_host_file(path):
    return f"open({str(path)!r}, 'wb').write(b'PK')"


class Packdir:
    def __init__(self, machine, stand_ins, start="C:\\WORK"):
        self.machine = machine
        self.stand_ins = stand_ins
        self.start = start
        machine.drive("A")
        machine.host(start).mkdir(parents=True, exist_ok=True)

    def makej(self, listj, exit_code=0):
        self.stand_ins.add("C:\\BIN", "makej", exit_code=exit_code, action=writes_listj(listj))

    def reform(self, exit_code=0, action=""):
        self.stand_ins.add(self.start, "reform", exit_code=exit_code, action=action)

    def run(self, *args):
        return self.machine.run("packdir", *args, cwd=self.machine.host(self.start),
                                env={"DRIVEPACK_PATH": "C:\\BIN"})

    def reform_args(self):
        return [c["args"] for c in self.stand_ins.calls("reform")]


@pytest.fixture
def packdir(machine, stand_ins):
    return Packdir(machine, stand_ins)


def test_directory_and_listed_directories_go_into_one_archive(packdir, machine, stand_ins):
    packdir.makej(b"C:\\DATA\r\nC:\\DATA\\LETTERS\r\n")
    packdir.reform()
    run = packdir.run("C:\\DATA", "A:", "DOC")

    assert run.rc == 0, run
    assert screen_text(run.screen) == ""
    calls = stand_ins.calls()
    assert [c["name"] for c in calls] == ["makej", "reform", "reform"]
    assert calls[0]["args"] == ["C:\\DATA"]
    assert packdir.reform_args() == [
        ["-u", "-es", "A:\\C.zip\\DATA.DOC", "C:\\DATA\\*.DOC"],
        ["-u", "-es", "A:\\C.zip\\DATA.DOC", "C:\\DATA\\LETTERS\\*.DOC"],
    ]
    # makej and reform both run in the start directory, after the visit to A:
    start = str(machine.host("C:\\WORK"))
    assert {c["cwd"] for c in calls} == {start}
    assert machine.host("A:\\C.zip").is_dir()


@pytest.mark.parametrize("listj, patterns", [
    # the first line is compared trimmed and upper-cased, one trailing "\" allowed;
    # it is archived as the lister spelled it, for names that differ only in case
    (b"  c:\\data  \r\n", ["c:\\data\\*.DOC"]),
    (b"C:\\DATA\\\r\n", ["C:\\DATA\\*.DOC"]),
    (b"C:\\Data\\\r\n", ["C:\\Data\\*.DOC"]),
    # later lines are only trimmed; an empty one is not skipped; a last line
    # without its line break is not used
    (b"C:\\DATA\r\n\r\n  C:\\Data\\Sub  \r\nC:\\DATA\\LAST", ["C:\\DATA\\*.DOC", "\\*.DOC", "C:\\Data\\Sub\\*.DOC"]),
    (b"C:\\DATA\nC:\\DATA\\LF\n", ["C:\\DATA\\*.DOC", "C:\\DATA\\LF\\*.DOC"]),
    # the first line is archived before the end of the file is looked at
    (b"C:\\DATA", ["C:\\DATA\\*.DOC"]),
], ids=["trimmed-lower", "trailing-backslash", "mixed-case-backslash", "later-lines", "lf-only",
        "first-line-unended"])
def test_listj_lines(packdir, listj, patterns):
    packdir.makej(listj)
    packdir.reform()
    run = packdir.run("C:\\DATA", "A:", "DOC")
    assert run.rc == 0, run
    assert [a[3] for a in packdir.reform_args()] == patterns


@pytest.mark.parametrize("listj", [None, b"", b"C:\\OTHER\r\n", b"C:\\DATA\\\\\r\n"],
                         ids=["missing", "empty", "other-directory", "two-backslashes"])
def test_directory_not_found(packdir, listj):
    packdir.makej(listj, exit_code=1)   # as makej ends when it cannot list the directory
    packdir.reform()
    run = packdir.run("C:\\DATA", "A:", "DOC")
    assert run.rc == 2, run
    assert screen_text(run.screen) == not_found_screen("C:\\DATA")
    assert packdir.reform_args() == []


def directories_not_archived_screen(source):
    return warning_screen(BANNER, f"           Directories of {source} NOT ARCHIVED.")


def test_directories_makej_could_not_list_end_with_a_warning_after_the_others(packdir):
    """makej names what it cannot list and ends with 1: every listed
    directory is archived, then the warning tells that the backup is not
    whole."""
    packdir.makej(b"C:\\DATA\r\nC:\\DATA\\A\r\nC:\\DATA\\B\r\n", exit_code=1)
    packdir.reform()
    run = packdir.run("C:\\DATA", "A:", "DOC")
    assert run.rc == 2, run
    assert [a[3] for a in packdir.reform_args()] == ["C:\\DATA\\*.DOC", "C:\\DATA\\A\\*.DOC", "C:\\DATA\\B\\*.DOC"]
    assert screen_text(run.screen) == directories_not_archived_screen("C:\\DATA")


def test_root_branch_archives_the_root_files_alone(packdir, machine, stand_ins):
    packdir.makej(b"C:\\ROOT\r\n")
    packdir.reform(action=creates_host_file(machine.host("A:\\C.zip") / "ROOT.DOC"))
    run = packdir.run("C:\\ROOT", "A:", "DOC")
    assert run.rc == 0, run
    assert stand_ins.calls("makej") == []
    assert packdir.reform_args() == [["-u", "-es", "A:\\C.zip\\ROOT.DOC", "C:\\*.DOC"]]
    assert screen_text(run.screen) == ""


@pytest.mark.parametrize("exit_code, creates", [(0, False), (1, True)], ids=["no-archive", "reform-failed"])
def test_root_branch_archive_not_created(packdir, machine, exit_code, creates):
    action = creates_host_file(machine.host("A:\\C.zip") / "ROOT.DOC") if creates else ""
    packdir.reform(exit_code=exit_code, action=action)
    run = packdir.run("C:\\ROOT", "A:", "DOC")
    assert run.rc == 2, run
    assert screen_text(run.screen) == not_created_screen("A:\\C.zip\\ROOT.DOC")


def test_failing_reform_ends_with_the_archive_warning(packdir):
    packdir.makej(b"C:\\DATA\r\nC:\\DATA\\A\r\nC:\\DATA\\B\r\n")
    packdir.reform(exit_code=1)
    run = packdir.run("C:\\DATA", "A:", "DOC")
    assert run.rc == 2, run
    assert screen_text(run.screen) == not_created_screen("A:\\C.zip\\DATA.DOC")
    assert len(packdir.reform_args()) == 1


@pytest.mark.parametrize("source, listj, store, archive, first_pattern, made_in_store", [
    # small letters: no ROOT branch; the letter case of the source is kept
    ("c:\\root", b"C:\\ROOT\r\n", "c.zip", "A:\\c.zip\\root.DOC", "C:\\ROOT\\*.DOC", []),
    # a drive's root directory: the archive name "drive", two backslashes kept
    ("C:\\", b"C:\\\r\n", "C.zip", "A:\\C.zip\\drive.DOC", "C:\\\\*.DOC", []),
    # below the top level: the archive lies in DATA inside the store
    # directory, made before the first run of reform, which packdir holds
    # from then on
    ("C:\\DATA\\OLD", b"C:\\DATA\\OLD\r\n", "C.zip", "A:\\C.zip\\DATA\\OLD.DOC", "C:\\DATA\\OLD\\*.DOC", ["DATA"]),
], ids=["small-root", "drive-root", "below-top"])
def test_archive_names(packdir, machine, source, listj, store, archive, first_pattern, made_in_store):
    packdir.makej(listj)
    packdir.reform()
    run = packdir.run(source, "A:", "DOC")
    assert run.rc == 0, run
    assert packdir.stand_ins.calls("makej")[0]["args"] == [source]
    assert packdir.reform_args() == [["-u", "-es", archive, first_pattern]]
    assert [p.name for p in machine.drive("A").iterdir()] == [store]
    assert [p.name for p in (machine.drive("A") / store).iterdir()] == made_in_store
    assert all(not any(p.iterdir()) for p in (machine.drive("A") / store).iterdir())


def test_started_in_the_root_runs_reform_from_the_root(machine, stand_ins):
    root = Packdir(machine, stand_ins, start="C:\\")
    root.makej(b"C:\\DATA\r\n")
    root.reform()
    run = root.run("C:\\DATA", "A:", "DOC")
    assert run.rc == 0, run
    assert root.reform_args() == [["-u", "-es", "A:\\C.zip\\DATA.DOC", "C:\\DATA\\*.DOC"]]


def test_target_that_is_no_drive_is_never_run(packdir, machine, stand_ins):
    for place in ("C:\\WORK", "C:\\BIN"):
        stand_ins.add(place, "reboot")
    packdir.makej(b"C:\\DATA\r\n")
    packdir.reform()
    run = packdir.run("C:\\DATA", "reboot", "DOC")
    assert run.rc == 0, run
    assert stand_ins.calls("reboot") == []
    # no drive was selected: the store directory is in the root of drive C
    assert machine.host("C:\\C.zip").is_dir()
    assert packdir.reform_args() == [["-u", "-es", "reboot\\C.zip\\DATA.DOC", "C:\\DATA\\*.DOC"]]


# ------------------------------------------------------ with the real tools

def real_tools(machine):
    """packdir and makej on the DOS PATH C:\\BIN, reform in the start
    directory C:\\WORK, as a backup installs them."""
    from conftest import BIN
    missing = [name for name in ("packdir", "makej", "reform") if not (BIN / name).exists()]
    if missing:
        pytest.skip(f"not built yet: {', '.join(missing)}")
    for folder, names in (("C:\\WORK", ["reform"]), ("C:\\BIN", ["packdir", "makej"])):
        machine.host(folder).mkdir(parents=True, exist_ok=True)
        for name in names:
            (machine.host(folder) / name).symlink_to(BIN / name)
    machine.drive("A")


def files_with_extension(top, extension, below_none_of=()):
    """Names below top, as an archive of top stores them, of the regular
    files with the extension that a DOS search sees: no hidden names, no
    links to directories followed."""
    import os
    found = set()
    for root, dirs, files in os.walk(top):
        dirs[:] = [d for d in dirs if not d.startswith(".") and not os.path.islink(os.path.join(root, d))]
        for name in files:
            path = os.path.join(root, name)
            relative = os.path.relpath(path, top)
            if name.startswith(".") or not os.path.isfile(path) or not name.upper().endswith("." + extension):
                continue
            if not any(relative.upper().startswith(d.upper() + "/") for d in below_none_of):
                found.add(relative)
    return found


def test_a_copy_of_system_headers_deeper_than_dos_reaches(machine):
    """A copy of the C++ headers below C:\\BACKUP_SET\\USR\\INCLUDE (25
    characters): packdir's command line leaves room for lines of 75, so
    directories of 64 to 75 characters are archived and the one of 78 is
    named; every other .hpp file is in the archive, and the run ends with
    the warning and exit code 2."""
    import glob
    import os
    import shutil
    import zipfile
    headers = sorted(glob.glob("/usr/include/c++/*/ext/pb_ds/detail/left_child_next_sibling_heap_"))
    if not headers:
        pytest.skip("no C++ headers in /usr/include/c++ to copy")
    real_tools(machine)
    version = headers[-1].split("/")[4]
    source = "C:\\BACKUP_SET\\USR\\INCLUDE"
    top = machine.host(source)
    shutil.copytree(f"/usr/include/c++/{version}", top / "c++" / version, symlinks=True)
    deepest = f"c++/{version}/ext/pb_ds/detail/left_child_next_sibling_heap_"

    run = machine.run("packdir", source, "A:", "HPP", cwd=machine.host("C:\\WORK"),
                      env={"DRIVEPACK_PATH": "C:\\BIN"})

    assert run.rc == 2, run
    assert screen_text(run.screen) == directories_not_archived_screen(source)
    named = [line for line in run.stderr.decode().splitlines() if line.startswith("makej: not listed")]
    assert named == [f"makej: not listed: {source}\\{deepest.upper().replace('/', chr(92))}: its DOS name is "
                     "longer than the 75 characters that packdir's command line leaves room for; "
                     "nothing below it is listed"]
    lines = (machine.host("C:\\WORK") / "Listj").read_bytes().decode().split("\r\n")
    deep_names = [len(source) + 1 + len(os.path.relpath(root, top)) for root, _, _ in os.walk(top)]
    between = sum(63 < length <= 75 for length in deep_names)
    assert sum(len(line) > 63 for line in lines) == between >= 5 and max(map(len, lines)) <= 75

    expected = files_with_extension(top, "HPP", below_none_of=[deepest])
    with zipfile.ZipFile(machine.host("A:\\C.zip\\BACKUP_SET\\USR\\INCLUDE.HPP")) as archive:
        assert archive.testzip() is None
        stored = {info.filename for info in archive.infolist() if not info.is_dir()}
    assert stored == expected and len(expected) > 200
    left_out = {f"{deepest}/{name}" for name in files_with_extension(top / deepest, "HPP")}
    assert files_with_extension(top, "HPP") - stored == left_out != set()

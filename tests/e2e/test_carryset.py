"""carryset: which archive goes where for one directory or a list, the list's
end rules, the help text, the warnings, and the drives afterwards."""

import shutil
import zipfile

import pytest

from conftest import BIN as BIN_DIR, HOST_OF, SOURCE, current_dir, missing_from_bin, move_args_action, screen_text

START = "C:\\WORK"

BANNER = "           WARNING!!!      WARNING!!!      WARNING!!!"
MOVING = "....MOVING COMPRESSED FILE... Please wait\n\r"
PAUSE = "Strike a key when ready . . .\n\r"

needs_doscmd = pytest.mark.skipif(bool(missing_from_bin("doscmd")), reason="needs the suite's doscmd in build/bin")


@pytest.fixture
def stores(machine):
    """A start directory C:\\WORK, a source drive E, a target drive A, and
    the DOS PATH C:\\BIN."""
    machine.drive("E")
    machine.drive("A")
    machine.host(START).mkdir()
    machine.host("C:\\BIN").mkdir()
    machine.extra_env["DRIVEPACK_PATH"] = "C:\\BIN"
    return machine


def carryset(machine, *args):
    return machine.run("carryset", *args, cwd=machine.host(START))


def put_archive(machine, dos_name):
    path = machine.host(dos_name)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(b"archive " + dos_name.encode())
    return path


def write_list(machine, name, content: bytes):
    machine.host(START + "\\^" + name).write_bytes(content)


def missing_warning(source_path):
    return BANNER + "\n\r" + "           File " + source_path + " MISSING!       ABORTING MOVE!!\n\r" + PAUSE


def not_moved_warning(source_path):
    return BANNER + "\n\r" + "           File " + source_path + " NOT MOVED!       ABORTING MOVE!!\n\r" + PAUSE


# WHAT, EXT (None: not given), source path, target path, target store directory
SINGLE = [
    ("C:\\DATA", "DOC", "E:\\C.zip\\DATA.DOC", "A:\\C.zip\\DATA.DOC", "C.zip"),
    ("c:\\data", "DOC", "E:\\c.zip\\data.DOC", "A:\\c.zip\\data.DOC", "c.zip"),
    ("C:\\DATA", None, "E:\\C.zip\\DATA.", "A:\\C.zip\\DATA.", "C.zip"),
    ("C:\\", "DOC", "E:\\C.zip\\drive.DOC", "A:\\C.zip\\drive.DOC", "C.zip"),
    ("C:", "DOC", "E:\\C.zip\\drive.DOC", "A:\\C.zip\\drive.DOC", "C.zip"),
    ("C:DATA", "DOC", "E:\\C.zip\\drive.DOC", "A:\\C.zip\\drive.DOC", "C.zip"),
    ("C:\\\\", "DOC", "E:\\C.zip\\drive.DOC", "A:\\C.zip\\drive.DOC", "C.zip"),
    ("C: \\", "DOC", "E:\\C.zip\\drive.DOC", "A:\\C.zip\\drive.DOC", "C.zip"),
    ("  C:\\DATA   ", "DOC", "E:\\C.zip\\DATA.DOC", "A:\\C.zip\\DATA.DOC", "C.zip"),
    ("WEEK:1", "DOC", "E:\\W.zip\\drive.DOC", "A:\\W.zip\\drive.DOC", "W.zip"),
]


@pytest.mark.parametrize("what,ext,source_path,target_path,store", SINGLE)
def test_single_directory_moves_its_archive(stores, stand_ins, what, ext, source_path, target_path, store):
    put_archive(stores, source_path)
    stand_ins.add("C:\\BIN", "move", action=move_args_action())

    run = carryset(stores, what, "E:", "A:", *([ext] if ext is not None else []))

    assert run.rc == 0, run
    [call] = stand_ins.calls("move")
    assert call["args"] == [source_path, target_path]
    assert call["tail"] == " " + source_path + " " + target_path
    # The mover runs in the target store directory, made in A's root.
    assert call["cwd"] == str(stores.drive("A") / store)
    assert not stores.host(source_path).exists()
    assert stores.host(target_path).read_bytes() == b"archive " + source_path.encode()
    text = screen_text(run.screen)
    assert MOVING in text and "WARNING" not in text


# list file content, source paths of the entries handled, in order
LISTS = [
    (b"C:\\DATA\r\nD:\\WORK\r\nEND\r\nC:\\MORE\r\n", ["E:\\C.zip\\DATA.DOC", "E:\\D.zip\\WORK.DOC"]),
    (b"C:\\DATA\r\nD:\\WORK\r\n", ["E:\\C.zip\\DATA.DOC", "E:\\D.zip\\WORK.DOC"]),
    (b"C:\\DATA\nD:\\WORK\nEND\n", ["E:\\C.zip\\DATA.DOC", "E:\\D.zip\\WORK.DOC"]),
    (b"C:\\DATA\r\nD:\\WORK", ["E:\\C.zip\\DATA.DOC"]),
    (b"C:\\DATA\r\nend\r\nEND\r\n", ["E:\\C.zip\\DATA.DOC", "E:\\e.zip\\drive.DOC"]),
    (b"C:\\DATA\r\nEND \r\nEND\r\n", ["E:\\C.zip\\DATA.DOC", "E:\\E.zip\\drive.DOC"]),
    (b"END\r\nC:\\DATA\r\nEND\r\n", ["E:\\E.zip\\drive.DOC", "E:\\C.zip\\DATA.DOC"]),
    (b"  C:\\DATA   \r\nEND\r\n", ["E:\\C.zip\\DATA.DOC"]),
]


@pytest.mark.parametrize("content,handled", LISTS)
def test_list_moves_the_archive_of_each_entry_up_to_its_end(stores, stand_ins, content, handled):
    write_list(stores, "WEEKLY", content)
    for source_path in handled + ["E:\\C.zip\\MORE.DOC"]:
        put_archive(stores, source_path)
    stand_ins.add("C:\\BIN", "move", action=move_args_action())

    run = carryset(stores, "WEEKLY", "E:", "A:", "DOC")

    assert run.rc == 0, run
    calls = stand_ins.calls("move")
    assert [c["args"] for c in calls] == [[s, "A:" + s[2:]] for s in handled]
    for call, source_path in zip(calls, handled):
        store = source_path.split("\\")[1]
        assert call["cwd"] == str(stores.drive("A") / store)
        assert stores.host("A:" + source_path[2:]).exists()
    assert stores.host("E:\\C.zip\\MORE.DOC").exists()
    assert screen_text(run.screen).count(MOVING) == len(handled)


@pytest.mark.parametrize("content, handled, said", [
    (b"C:\\DATA\r\nD:\\WORK", ["E:\\C.zip\\DATA.DOC"],
     "carryset: the last line of ^WEEKLY, D:\\WORK, ends without a line break and is not run\n"),
    (b"C:\\DATA\r\nD:\\WORK\r\n", ["E:\\C.zip\\DATA.DOC", "E:\\D.zip\\WORK.DOC"], ""),
    (b"C:\\DATA\r\nEND", ["E:\\C.zip\\DATA.DOC"], ""),
    (b"C:\\DATA", ["E:\\C.zip\\DATA.DOC"], "carryset: the last line of ^WEEKLY, C:\\DATA, ends without a line "
     "break and is run all the same, as the list's first line\n"),
], ids=["unended", "ended", "unended-end", "only-line"])
def test_an_unended_last_line_is_named(stores, stand_ins, content, handled, said):
    write_list(stores, "WEEKLY", content)
    for source_path in ("E:\\C.zip\\DATA.DOC", "E:\\D.zip\\WORK.DOC"):
        put_archive(stores, source_path)
    stand_ins.add("C:\\BIN", "move", action=move_args_action())

    run = carryset(stores, "WEEKLY", "E:", "A:", "DOC")

    assert run.rc == 0, run
    assert [c["args"][0] for c in stand_ins.calls("move")] == handled
    assert run.stderr.decode() == said


def test_entry_below_top_level_gets_no_directory_made(stores, stand_ins):
    put_archive(stores, "E:\\C.zip\\DATA\\OLD.DOC")
    stand_ins.add("C:\\BIN", "move", action=move_args_action())

    run = carryset(stores, "C:\\DATA\\OLD", "E:", "A:", "DOC")

    [call] = stand_ins.calls("move")
    assert call["args"] == ["E:\\C.zip\\DATA\\OLD.DOC", "A:\\C.zip\\DATA\\OLD.DOC"]
    assert (stores.drive("A") / "C.zip").is_dir()
    assert not (stores.drive("A") / "C.zip" / "DATA").exists()
    # The mover could not carry it into a directory that is not there.
    assert run.rc == 2, run
    assert not_moved_warning("E:\\C.zip\\DATA\\OLD.DOC") in screen_text(run.screen)
    assert stores.host("E:\\C.zip\\DATA\\OLD.DOC").exists()


@needs_doscmd
def test_start_is_current_again_and_target_stays_in_last_store(stores, stand_ins):
    write_list(stores, "WEEKLY", b"C:\\DATA\r\nD:\\WORK\r\nEND\r\n")
    put_archive(stores, "E:\\C.zip\\DATA.DOC")
    put_archive(stores, "E:\\D.zip\\WORK.DOC")
    stand_ins.add("C:\\BIN", "move", action=move_args_action())

    run = carryset(stores, "WEEKLY", "E:", "A:", "DOC")

    assert run.rc == 0, run
    assert current_dir(stores) == START
    assert current_dir(stores, "A:") == "A:\\D.ZIP"


@pytest.mark.parametrize(
    "args",
    [[], ['""', "E:", "A:", "DOC"], ["C:\\DATA", '""', "A:", "DOC"], ["C:\\DATA", "E:", '""', "DOC"], ["C:\\DATA", "E:"]],
)
def test_missing_parameter_shows_the_help_text(stores, stand_ins, args):
    shutil.copy(SOURCE / "texts" / "copyerr.txt", stores.host(START + "\\copyerr.txt"))
    put_archive(stores, "E:\\C.zip\\DATA.DOC")
    stand_ins.add("C:\\BIN", "move", action=move_args_action())

    run = carryset(stores, *args)

    assert run.rc == 0, run
    assert run.stdout == (SOURCE / "texts" / "copyerr.txt").read_bytes()
    assert stand_ins.calls("move") == []
    assert not (stores.drive("A") / "C.zip").exists()
    assert stores.host("E:\\C.zip\\DATA.DOC").exists()


def test_missing_list_file_warns(stores, stand_ins):
    stand_ins.add("C:\\BIN", "move", action=move_args_action())

    run = carryset(stores, "WEEKLY", "E:", "A:", "DOC")

    assert run.rc == 2, run
    assert BANNER + "\n\r" + "           Listname File WEEKLY MISSING ABORTING!!\n\r" + PAUSE in screen_text(run.screen)
    assert stand_ins.calls("move") == []
    assert list(stores.drive("A").iterdir()) == []


@needs_doscmd
def test_missing_archive_stops_the_run_at_the_start_place(stores, stand_ins):
    write_list(stores, "WEEKLY", b"C:\\DATA\r\nD:\\WORK\r\nF:\\MORE\r\nEND\r\n")
    put_archive(stores, "E:\\C.zip\\DATA.DOC")
    put_archive(stores, "E:\\F.zip\\MORE.DOC")
    stand_ins.add("C:\\BIN", "move", action=move_args_action())

    run = carryset(stores, "WEEKLY", "E:", "A:", "DOC")

    assert run.rc == 2, run
    assert missing_warning("E:\\D.zip\\WORK.DOC") in screen_text(run.screen)
    assert [c["args"][0] for c in stand_ins.calls("move")] == ["E:\\C.zip\\DATA.DOC"]
    assert stores.host("A:\\C.zip\\DATA.DOC").exists()
    assert stores.host("E:\\F.zip\\MORE.DOC").exists()
    assert current_dir(stores) == START
    assert current_dir(stores, "A:") == "A:\\D.ZIP"


def test_empty_list_is_one_empty_entry(stores, stand_ins):
    write_list(stores, "WEEKLY", b"")
    stand_ins.add("C:\\BIN", "move", action=move_args_action())

    run = carryset(stores, "WEEKLY", "E:", "A:", "DOC")

    assert run.rc == 2, run
    assert missing_warning("E:\\.zip\\drive.DOC") in screen_text(run.screen)
    assert stand_ins.calls("move") == []


# the mover's exit code for the second entry, and whether it moves it
@needs_doscmd
@pytest.mark.parametrize("exit_code,moves", [(1, False), (0, False), (3, True)])
def test_archive_not_moved_stops_the_run(stores, stand_ins, exit_code, moves):
    write_list(stores, "WEEKLY", b"C:\\DATA\r\nD:\\WORK\r\nF:\\MORE\r\nEND\r\n")
    for source_path in ("E:\\C.zip\\DATA.DOC", "E:\\D.zip\\WORK.DOC", "E:\\F.zip\\MORE.DOC"):
        put_archive(stores, source_path)
    # the mover fails for the second entry only
    action = HOST_OF + (
        "import shutil\n"
        "second = 'WORK' in record['args'][0]\n"
        f"if {moves} or not second:\n"
        "    shutil.move(host_of(record['args'][0]), host_of(record['args'][1]))\n"
        f"if second:\n    sys.exit({exit_code})\n"
    )
    stand_ins.add("C:\\BIN", "move", action=action)

    run = carryset(stores, "WEEKLY", "E:", "A:", "DOC")

    assert run.rc == 2, run
    assert not_moved_warning("E:\\D.zip\\WORK.DOC") in screen_text(run.screen)
    assert [c["args"][0] for c in stand_ins.calls("move")] == ["E:\\C.zip\\DATA.DOC", "E:\\D.zip\\WORK.DOC"]
    assert stores.host("A:\\C.zip\\DATA.DOC").exists()
    assert stores.host("E:\\F.zip\\MORE.DOC").exists()
    assert current_dir(stores) == START


def test_target_not_a_drive_name_is_never_run(stores, stand_ins):
    put_archive(stores, "E:\\C.zip\\DATA.DOC")
    stand_ins.add("C:\\BIN", "TGT")
    stand_ins.add(START, "TGT")
    stand_ins.add("C:\\BIN", "move")

    run = carryset(stores, "C:\\DATA", "E:", "TGT", "DOC")

    assert stand_ins.calls("TGT") == []
    # The store directory is made and entered on the current drive, C.
    [call] = stand_ins.calls("move")
    assert call["args"] == ["E:\\C.zip\\DATA.DOC", "TGT\\C.zip\\DATA.DOC"]
    assert call["cwd"] == str(stores.drive("C") / "C.zip")
    assert run.rc == 2, run
    assert not_moved_warning("E:\\C.zip\\DATA.DOC") in screen_text(run.screen)


@pytest.mark.skipif(bool(missing_from_bin("move")), reason="needs the suite's move in build/bin")
def test_every_archive_the_store_layout_allows_is_carried_by_the_real_mover(stores):
    """Archives below the top level lie in directories inside the store,
    which the mover makes on the target drive."""
    from conftest import BIN
    (stores.host("C:\\BIN") / "move").symlink_to(BIN / "move")
    entries = ["C:\\DATA", "C:\\DATA\\OLD", "C:\\DATA\\OLD\\1999", "D:\\WORK\\Letters"]
    write_list(stores, "WEEKLY", ("\r\n".join(entries) + "\r\nEND\r\n").encode())
    paths = [f"{e[0]}.zip\\{e[3:]}.DOC" for e in entries]
    for path in paths:
        put_archive(stores, "E:\\" + path)

    run = carryset(stores, "WEEKLY", "E:", "A:", "DOC")

    assert run.rc == 0, run
    for path in paths:
        assert stores.host("A:\\" + path).read_bytes() == b"archive E:\\" + path.encode()
        assert not stores.host("E:\\" + path).exists()
    assert "WARNING" not in screen_text(run.screen)


@pytest.mark.skipif(bool(missing_from_bin("backrun", "packdir", "makej", "reform", "move", "uncover", "restdir")),
                    reason="needs the suite's programs and tools in build/bin")
def test_archives_of_case_twin_directories_are_backed_up_carried_and_restored_apart(machine):
    """C:\\P\\Data and C:\\P\\data are two directories of the host: each has
    an archive of its own in the store, carried and restored as its own."""
    from conftest import with_tools

    with_tools(machine, "E", "A")
    (machine.host("C:\\BIN") / "carryset").symlink_to(BIN_DIR / "carryset")
    twins = {"Data": b"in Data", "data": b"in data"}
    for folder, content in twins.items():
        put_archive(machine, f"C:\\P\\{folder}\\same.txt").write_bytes(content)
    write_list(machine, "TWINS", b"C:\\P\\Data\r\nC:\\P\\data\r\nEND\r\n")

    for program, args in (("backrun", ("TWINS", "E:", "TXT")), ("carryset", ("TWINS", "E:", "A:", "TXT"))):
        run = machine.run(program, *args, cwd=machine.host(START))
        assert run.rc == 0, run
    for folder, content in twins.items():
        with zipfile.ZipFile(machine.host(f"A:\\C.zip\\P\\{folder}.TXT")) as z:
            assert {i.filename: z.read(i) for i in z.infolist()} == {"same.txt": content}
    assert list(machine.host("E:\\C.zip\\P").iterdir()) == []
    for folder in twins:
        machine.host(f"C:\\P\\{folder}\\same.txt").unlink()
    for folder, content in twins.items():
        run = machine.run("restdir", f"C:\\P\\{folder}", "A:", "^TXT", cwd=machine.host(START))
        assert run.rc == 0, run
        assert machine.host(f"C:\\P\\{folder}\\TXTx\\same.txt").read_bytes() == content


@pytest.mark.skipif(bool(missing_from_bin("backrun", "packdir", "makej", "reform", "uncover", "restdir")),
                    reason="needs the suite's programs and tools in build/bin")
@pytest.mark.parametrize("first", ["Data", "data"])
def test_a_twin_whose_directory_is_gone_never_has_its_archive_restored_over_the_other(machine, first):
    """When C:\\P\\data is gone, its name finds C:\\P\\Data, as DOS finds
    names: a restore by it reads Data's own archive, whichever of the two
    archives the store lists first, never data's files over Data's."""
    from conftest import with_tools

    with_tools(machine, "A")
    twins = {"Data": b"in Data", "data": b"in data"}
    for folder in sorted(twins, key=lambda folder: folder != first):
        put_archive(machine, f"C:\\P\\{folder}\\same.txt").write_bytes(twins[folder])
    write_list(machine, "TWINS", f"C:\\P\\{first}\r\nC:\\P\\{'data' if first == 'Data' else 'Data'}\r\nEND\r\n".encode())
    run = machine.run("backrun", "TWINS", "A:", "TXT", cwd=machine.host(START))
    assert run.rc == 0, run
    shutil.rmtree(machine.host("C:\\P") / "data")

    run = machine.run("restdir", "C:\\P\\data", "A:", "^TXT", cwd=machine.host(START))
    assert run.rc == 0, run
    assert (machine.host("C:\\P") / "Data" / "TXTx" / "same.txt").read_bytes() == b"in Data"

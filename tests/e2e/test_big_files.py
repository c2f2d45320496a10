"""A tree with a 5 GB file: reform archives it with ZIP64 sizes and uncover
restores it byte for byte, each within 256 MiB of memory; on a terminal
both show how far they have come, and end that line with a newline."""

import os
import pty
import subprocess
import threading
import zipfile

from conftest import BIN

SIZE = 5_000_000_000
MARKS = {0: b"head", (4 << 30) - 2: b"span", 3_000_000_123: b"middle", SIZE - 4: b"tail"}
MEMORY_BOUND_KIB = 256 * 1024


def sparse_file(path):
    """SIZE bytes, zeros but for the marks; holes on the disk, read fast."""
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path, "wb") as f:
        f.truncate(SIZE)
        for offset, mark in MARKS.items():
            f.seek(offset)
            f.write(mark)


def data_regions(f):
    """(offset, bytes) of the parts of a file that are not holes: a hole reads
    as zeros, so only these need reading."""
    fd, size, offset = f.fileno(), os.fstat(f.fileno()).st_size, 0
    while offset < size:
        try:
            start = os.lseek(fd, offset, os.SEEK_DATA)
        except OSError:   # no data after offset
            return
        end = os.lseek(fd, start, os.SEEK_HOLE)
        for at in range(start, end, 64 << 20):
            f.seek(at)
            yield at, f.read(min(64 << 20, end - at))
        offset = end


def holds_the_marks(path):
    """Whether the file is SIZE bytes of zeros but for the marks."""
    with open(path, "rb") as f:
        if os.fstat(f.fileno()).st_size != SIZE:
            return False
        found = {}
        for start, data in data_regions(f):
            data = bytearray(data)
            for offset, mark in MARKS.items():
                low, high = max(offset, start), min(offset + len(mark), start + len(data))
                if low < high:   # the part of the mark in this region
                    found[offset] = found.get(offset, b"") + bytes(data[low - start:high - start])
                    data[low - start:high - start] = bytes(high - low)
            if data.count(0) != len(data):
                return False
        return found == MARKS


def run_on_terminal(machine, program, *args):
    """Runs a tool with its standard error on a terminal of its own; its exit
    code, standard output, what reached the terminal, and its peak memory
    (KiB). The sanitizer's quarantine of freed memory is kept small, so that
    the peak is the program's own."""
    master, slave = pty.openpty()
    env = machine.env(ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=8")
    proc = subprocess.Popen([str(BIN / program), *args], cwd=machine.drive("C"), env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=slave)
    os.close(slave)
    screen = bytearray()

    def read_terminal():
        while True:
            try:
                data = os.read(master, 4096)
            except OSError:   # the terminal is gone with the last program that had it
                return
            if not data:
                return
            screen.extend(data)

    reader = threading.Thread(target=read_terminal)
    reader.start()
    stdout = proc.stdout.read()
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    reader.join()
    os.close(master)
    return proc.returncode, stdout, bytes(screen), usage.ru_maxrss


def progress_lines(screen):
    """The progress line as last drawn, and whether it was ended with a newline."""
    text = screen.replace(b"\r\n", b"\n")   # the terminal turns a newline into both
    drawn = [part for part in text.split(b"\r") if part.strip()]
    return drawn[-1].replace(b"\x1b[K", b"") if drawn else b"", text.endswith(b"\n")


def test_a_5_gb_file_round_trips_within_the_memory_bound(machine):
    machine.drive("A")
    big = machine.host("C:\\DATA\\Disk.img")
    sparse_file(big)
    (big.parent / "small.txt").write_bytes(b"beside the big one\r\n")
    stamp = 1600000000
    os.utime(big, (stamp, stamp))

    rc, stdout, screen, peak = run_on_terminal(machine, "reform", "-u", "-es", "-r", "-p", "A:\\C.zip\\DATA.zip",
                                               "C:\\DATA\\*.*")
    assert rc == 0, (stdout, screen)
    assert peak <= MEMORY_BOUND_KIB, f"reform peaked at {peak // 1024} MiB"
    last, ended = progress_lines(screen)
    assert last.startswith(b"reform: 2 of 2 files, 5000.0 of 5000.0 MB") and ended, screen[-300:]
    assert b"added Disk.img" in stdout

    archive = machine.host("A:\\C.zip\\DATA.zip")
    with zipfile.ZipFile(archive) as z:
        info = z.getinfo("Disk.img")
        assert (info.file_size, info.compress_type) == (SIZE, zipfile.ZIP_DEFLATED)
    listed = subprocess.run(["unzip", "-l", str(archive)], capture_output=True)
    assert listed.returncode == 0 and b"5000000000" in listed.stdout, listed

    rc, stdout, screen, peak = run_on_terminal(machine, "uncover", "-d", "-o", "A:\\C.zip\\DATA.zip", "C:\\REST")
    assert rc == 0, (stdout, screen)
    assert peak <= MEMORY_BOUND_KIB, f"uncover peaked at {peak // 1024} MiB"
    last, ended = progress_lines(screen)
    assert last.startswith(b"uncover: 2 of 2 files, 5000.0 of 5000.0 MB") and ended, screen[-300:]
    restored = machine.host("C:\\REST\\Disk.img")
    assert int(restored.stat().st_mtime) == stamp
    assert holds_the_marks(restored)
    # restored sparse: far fewer blocks on the disk than its size
    assert restored.stat().st_blocks * 512 < SIZE // 100

    # the same long work with standard error on a pipe draws nothing
    run = machine.run("reform", "-es", "-r", "-p", "A:\\C.zip\\DATA.zip", "C:\\DATA\\*.*", timeout=600)
    assert run.rc == 0 and run.stderr == b"" and b"replaced Disk.img" in run.stdout, run


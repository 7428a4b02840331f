"""What the Python and Dask tests build their cases from: small PNG files
(of a pattern, of given pixels, or declaring a size they do not hold),
a file that never finishes (a FIFO), and a look at processes through /proc."""
import os
import struct
import threading
import time
import zlib
from typing import List


def png(width: int, height: int, seed: int = 0) -> bytes:
    """A small RGBA PNG whose pixels depend on their place and on seed."""
    def chunk(kind: bytes, data: bytes) -> bytes:
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    rows = b"".join(b"\0" + b"".join(bytes(((x * 40 + seed) % 256, (y * 50) % 256,
                                             seed % 256, 200)) for x in range(width))
                    for y in range(height))
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def png_of(rows: bytes, width: int, height: int, channels: int) -> bytes:
    """A PNG of 8-bit pixels given row after row (channels 1: grey, 3: RGB,
    4: RGBA), every row unfiltered."""
    kind = {1: 0, 3: 2, 4: 6}[channels]
    stride = width * channels
    raw = b"".join(b"\0" + rows[y * stride:(y + 1) * stride] for y in range(height))
    return _png(struct.pack(">IIBBBBB", width, height, 8, kind, 0, 0, 0), zlib.compress(raw))


def _png(ihdr: bytes, idat: bytes) -> bytes:
    def chunk(kind: bytes, data: bytes) -> bytes:
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", idat)
            + chunk(b"IEND", b""))


def declared_png(width: int, height: int) -> bytes:
    """A grey PNG whose header declares width x height over a few bytes of
    data: refusing it from its header alone costs nothing."""
    return _png(struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0),
                zlib.compress(b"\0" * 64))


def png_size(path: str) -> tuple:
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n"
    return struct.unpack(">II", head[16:24])


def read(path: str) -> bytes:
    with open(path, "rb") as f:
        return f.read()


def write(path: str, data: bytes) -> str:
    with open(path, "wb") as f:
        f.write(data)
    return path


def fifo(path: str) -> str:
    """An input whose opening never returns while no one writes to it."""
    os.mkfifo(path, 0o600)
    return path


def open_for_writing(path: str, seconds: float = 20) -> int:
    """The FIFO `path` opened for writing once a worker reads it."""
    deadline = time.monotonic() + seconds
    while True:
        try:
            return os.open(path, os.O_WRONLY | os.O_NONBLOCK)  # fails while no one reads
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.01)


def pids_holding(path: str) -> List[int]:
    """The other processes that have `path` open."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        if int(pid) == os.getpid():
            continue
        try:
            fds = os.listdir("/proc/%s/fd" % pid)
            if any(os.readlink("/proc/%s/fd/%s" % (pid, fd)) == path for fd in fds):
                found.append(int(pid))
        except OSError:
            pass
    return found


def kill_readers(path: str, signal_number: int, stop: threading.Event) -> List[int]:
    """Until stop is set, kills every process that opens the FIFO `path`;
    returns their pids."""
    killed: List[int] = []
    while not stop.is_set():
        try:
            fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)  # fails while no one reads
        except OSError:
            time.sleep(0.01)
            continue
        try:
            for _ in range(500):  # the reader's descriptor may take a moment to appear
                pids = pids_holding(path)
                if pids:
                    break
                time.sleep(0.01)
            for pid in pids:
                os.kill(pid, signal_number)
            killed += pids
        finally:
            os.close(fd)
        time.sleep(0.05)
    return killed


class Killer:
    """kill_readers() in a thread, over a with block."""

    def __init__(self, path: str, signal_number: int):
        self.stop = threading.Event()
        self.killed: List[int] = []
        self.thread = threading.Thread(target=lambda: self.killed.extend(
            kill_readers(path, signal_number, self.stop)))

    def __enter__(self) -> "Killer":
        self.thread.start()
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop.set()
        self.thread.join()


def children(pid: int) -> List[int]:
    """The live processes whose parent is pid."""
    found = []
    for p in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % p) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid and fields[0] != "Z":
            found.append(int(p))
    return found


def under_asan() -> bool:
    """The library under test runs with AddressSanitizer preloaded, whose
    shadow memory no address-space limit leaves room for."""
    return "libasan" in os.environ.get("LD_PRELOAD", "")

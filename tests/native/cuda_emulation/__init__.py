"""Host programs over the CUDA emulation (``cuda_emulation.h``).

A program is built with g++ from one source file plus the kernel headers
under ``native/``, once per content hash of everything it may include, into
a cache directory under the system temp dir, so that a session (and the
next one) compiles each program once.  Several programs build in parallel.
"""

import hashlib
import os
import shutil
import subprocess
import tempfile
from concurrent.futures import ThreadPoolExecutor

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
NATIVE = os.path.join(ROOT, "native")
CUDA_HOME = os.environ.get("CUDA_HOME", "/usr/local/cuda")
# Per user: the programs built here are run, so nobody else may write here.
CACHE_DIR = os.path.join(tempfile.gettempdir(), f"quorlin-cuda-emulation-{os.getuid()}")

# Exit status of the emulation's own failures (deadlock, misaligned access).
EMULATION_FAILURE = 3


def _torch_include_dirs():
    from torch.utils.cpp_extension import include_paths

    return include_paths()


def _flags(include_dirs):
    flags = ["-std=c++20", "-O1", "-g0", "-Wall", "-Wno-unknown-pragmas", "-I", HERE]
    for d in list(include_dirs) + [NATIVE, *_torch_include_dirs(), os.path.join(CUDA_HOME, "include")]:
        flags += ["-I", d]
    return flags


def _tree_files(directory):
    for base, _, files in os.walk(directory):
        for f in sorted(files):
            if f.endswith((".h", ".cuh", ".cpp")):
                yield os.path.join(base, f)


def _digest(source, include_dirs, flags, compiler):
    h = hashlib.sha256()
    h.update(subprocess.run([compiler, "--version"], capture_output=True, text=True).stdout.encode())
    h.update(" ".join(flags).encode())
    watched = [source, *_tree_files(HERE), *_tree_files(os.path.join(NATIVE, "cuda", "group_norm"))]
    for d in include_dirs:
        watched += list(_tree_files(d))
    for path in watched:
        h.update(path.encode())
        with open(path, "rb") as f:
            h.update(f.read())
    return h.hexdigest()[:24]


def available():
    """Reason the programs cannot be built here, or None."""
    if shutil.which("g++") is None:
        return "needs g++"
    if not os.path.isfile(os.path.join(CUDA_HOME, "include", "cuda_runtime.h")):
        return "needs the CUDA toolkit headers (CUDA_HOME)"
    return None


def _cache_dir():
    """CACHE_DIR, made if missing; refused if another user could have put
    programs or headers in it."""
    os.makedirs(CACHE_DIR, mode=0o700, exist_ok=True)
    info = os.stat(CACHE_DIR)
    if info.st_uid != os.getuid() or info.st_mode & 0o022:
        raise RuntimeError(f"{CACHE_DIR} is not private to this user (owner uid {info.st_uid}, mode "
                           f"{info.st_mode & 0o777:o}); remove it or make it so")
    return CACHE_DIR


def shadow_header(relative_path, text):
    """An include directory holding ``text`` as ``relative_path``, to come
    before native/ in a build (a test-only variant of one header).  It lives
    in the cache under the text's hash, so its path (and the build using it)
    stays the same from one session to the next."""
    directory = os.path.join(_cache_dir(), "include-" + hashlib.sha256(text.encode()).hexdigest()[:24])
    target = os.path.join(directory, relative_path)
    if not os.path.isfile(target):
        os.makedirs(os.path.dirname(target), exist_ok=True)
        partial = f"{target}.{os.getpid()}.tmp"
        with open(partial, "w") as f:
            f.write(text)
        os.replace(partial, target)
    return directory


def build(source, include_dirs=()):
    """Path of the program built from ``source`` (cached by content hash)."""
    compiler = shutil.which("g++")
    flags = _flags(include_dirs)
    name = os.path.splitext(os.path.basename(source))[0]
    exe = os.path.join(_cache_dir(), f"{name}-{_digest(source, include_dirs, flags, compiler)}")
    if os.path.isfile(exe):
        return exe
    partial = f"{exe}.{os.getpid()}.tmp"
    result = subprocess.run([compiler, *flags, source, "-o", partial], capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"building {source} failed:\n{result.stderr}")
    os.replace(partial, exe)  # atomic: concurrent sessions may race here
    return exe


def build_all(sources):
    """Builds several programs in parallel; returns their paths in order."""
    with ThreadPoolExecutor(max_workers=len(sources)) as pool:
        return list(pool.map(lambda s: build(*s) if isinstance(s, tuple) else build(s), sources))


class Program:
    """A built program; ``run`` returns the completed process.

    Fibers are never preempted, so a kernel thread that spins on a value
    another thread should write loops for ever: a run that outlives
    ``timeout`` seconds fails instead of hanging the suite."""

    TIMEOUT = 300

    def __init__(self, path):
        self.path = path

    def run(self, *args, check=True, timeout=TIMEOUT):
        command = [self.path, *map(str, args)]
        try:
            result = subprocess.run(command, capture_output=True, text=True, timeout=timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"{os.path.basename(self.path)} {' '.join(command[1:])} did not finish within "
                                 f"{timeout} s (a kernel thread waiting for another one?)") from None
        if check and result.returncode != 0:
            raise AssertionError(f"{os.path.basename(self.path)} {' '.join(map(str, args))} failed "
                                 f"({result.returncode}):\n{result.stderr}")
        return result

    def __call__(self, *args):
        return self.run(*args).stdout


def skip_unless_available():
    reason = available()
    if reason is not None:
        pytest.skip(reason)

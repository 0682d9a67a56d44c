"""Shared pieces of the end-to-end suites: the target under test, running the built program
through its runner, and scratch directories.

Every suite is started as

    SUITE.py --binary PATH --target linux|windows [--runner "PROGRAM ARGS..."] [--probe PATH]
             [unittest args]

The runner is the command line that runs the binary on this machine (wine for a Windows build,
qemu-aarch64 for an Arm one), split as a shell would split it; when it is given, the program is
always started through it. The probe is a tiny program of the binary's kind (runs_here): when
the runner, or without one this machine, cannot run it here (a 32-bit Windows program without
wine32, or a 32-bit Linux or Windows program on a kernel without 32-bit support), the whole
suite is skipped with one line saying why.

What differs between targets is data in TARGETS: line end, text mode, letter case of names,
and which faults can be made there at all.
"""
import atexit
import os
import random
import resource
import shlex
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import unittest
from dataclasses import dataclass, make_dataclass, replace

import output_model
from output_model import SEPARATORS

BINARY = None
RUNNER = []

# The exit status of a suite that cannot run on this machine; ctest counts it as skipped.
SKIP_STATUS = 77


@dataclass(frozen=True)
class Target:
    name: str
    # How a line break is stored: in outputs, on standard output, in reports and the usage text.
    line_end: bytes
    # The first 0x1A ends the input (text mode of Windows); elsewhere it is a word byte.
    ends_at_1a: bool
    # File names that differ only in letter case name one file.
    ignores_case: bool
    # A standard stream redirected from a file has an identity the program can read (device and
    # file number). Under wine the standard handles made from the test's Linux descriptors
    # have none: GetFileInformationByHandle fails with ERROR_INVALID_HANDLE.
    standard_stream_identity: bool
    # The program sees the Unix process as its own: rlimits, setuid, signals, /proc, FIFOs and
    # devices behave as for any Linux program.
    posix: bool
    # What the 260-character limit of a name counts: "bytes" (Linux names are bytes) or
    # "utf-16" units (Windows names are UTF-16).
    name_units: str
    # Started through an emulator of another CPU (qemu): limits and measurements taken from
    # outside, such as peak memory or a descriptor limit, apply to the emulator as well.
    emulated: bool = False

    def lines(self, text):
        """`text` written with LF, as the target stores it."""
        return text.replace(b"\n", self.line_end)

    def name_length(self, name):
        """The length of the str `name` as the target counts it against the limit."""
        if self.name_units == "utf-16":
            return len(name.encode("utf-16-le")) // 2
        return len(name.encode())


TARGETS = {
    "linux": Target("linux", line_end=b"\n", ends_at_1a=False, ignores_case=False,
                    standard_stream_identity=True, posix=True, name_units="bytes"),
    "windows": Target("windows", line_end=b"\r\n", ends_at_1a=True, ignores_case=True,
                      standard_stream_identity=False, posix=False, name_units="utf-16"),
}

TARGET = None


def skip_unless(condition, reason):
    """Skips the calling test with `reason` where `condition` does not hold on this target."""
    if not condition:
        raise unittest.SkipTest(reason)




def lines(text):
    """`text` written with LF, as the target under test stores it."""
    return TARGET.lines(text)


def report(text):
    """A failure report as the target writes it: one line with the target's line end."""
    return lines(text + b"\n")


def case_row(name, fields):
    """A record type for the rows of a table of cases, its fields named once in `fields`
    (separated by blanks), as the table's header line: rows are then written one a line."""
    return make_dataclass(name, fields.split(), frozen=True)


def word_bytes():
    """Every byte value that belongs to a word on this target: all but the separators, and on
    a target where 0x1A ends the input, all but 0x1A."""
    return bytes(b for b in range(256)
                 if b not in SEPARATORS and not (TARGET.ends_at_1a and b == 0x1A))


def text_block(size, seed):
    """`size` bytes of words of every word byte and runs of mixed separators, starting with a
    word and ending with a separator, so that copies of it can follow each other."""
    rng = random.Random(seed)
    letters = word_bytes()
    parts = []
    length = 0
    while length < size - 300:
        word = bytes(rng.choice(letters) for _ in range(rng.choice((1, 2, 5, 9, 40, 250))))
        gap = bytes(rng.choice(SEPARATORS) for _ in range(rng.randint(1, 4)))
        parts += [word, gap]
        length += len(word) + len(gap)
    block = b"".join(parts)
    return block + b" " * (size - len(block))


def words_of(data):
    """What quorvel makes of `data` on this target: its words, one per line."""
    return output_model.words_of(data, TARGET.line_end, TARGET.ends_at_1a)


def command(args=()):
    """The command line that runs quorvel with the arguments, through the runner if there is one."""
    return [*RUNNER, BINARY, *args]


def can_choose_argv0():
    """Whether a test can choose the program name that quorvel receives as argument 0: directly,
    or through qemu's -0; wine always passes the path of the .exe."""
    return not RUNNER or os.path.basename(RUNNER[0]).startswith("qemu-")


def command_with_argv0(argv0, args=()):
    """(argv, executable) for a run in which quorvel receives `argv0` as argument 0."""
    if not RUNNER:
        return [argv0, *args], BINARY
    assert can_choose_argv0(), "this runner cannot choose argument 0"
    return [*RUNNER, "-0", argv0, BINARY, *args], None


def run(args=(), stdin=b"", cwd=None, argv0=None, preexec=None, stdin_file=None, stdout_file=None,
        env=None):
    """Runs quorvel with the arguments; returns (status, stdout, stderr). Standard input and
    output are pipes unless a file (or descriptor) is given for them; `env` is the environment
    (by default this process's own)."""
    argv, executable = command(args), None
    if argv0 is not None:
        argv, executable = command_with_argv0(argv0, args)
    source = stdin_file if stdin_file is not None else subprocess.PIPE
    sink = stdout_file if stdout_file is not None else subprocess.PIPE
    for attempt in range(3):
        proc = subprocess.Popen(argv, executable=executable, stdin=source, stdout=sink,
                                stderr=subprocess.PIPE, cwd=cwd, preexec_fn=preexec, env=env)
        out, err = proc.communicate(None if stdin_file is not None else stdin, timeout=300)
        if not wine_could_not_start_it(proc.returncode, out) or attempt == 2:
            return proc.returncode, out, without_wine_messages(err)
        print("wine could not start the program; started again", file=sys.stderr)


def wine_could_not_start_it(status, out):
    """Whether wine's own launcher, not quorvel, answered: now and then, on a busy machine, wine
    fails to create the process and falls back to its `start`, which says so on standard output.
    quorvel never ran then (it read and wrote nothing), so the run can be made again."""
    return (TARGET.name == "windows" and status != 0 and out is not None
            and out.startswith(b"Application could not be started")
            and b"ShellExecuteEx failed" in out)


def without_wine_messages(err):
    """`err` without the lines wine writes of its own: a crash of one of wine's helper
    processes (its console host, say) is written to the standard error they share with the
    program, at random. A crash of quorvel itself still shows in its exit status."""
    if TARGET.name != "windows":
        return err
    lines = err.splitlines(keepends=True)
    own = [line for line in lines if line.startswith(b"wine: ")]
    if own:
        print("wine said:", b"".join(own).decode(errors="replace"), end="", file=sys.stderr)
    return b"".join(line for line in lines if not line.startswith(b"wine: "))


def run_from_file(given, **kwargs):
    """Runs quorvel with `given` as standard input read from a file, not a pipe."""
    with tempfile.TemporaryFile() as source:
        source.write(given)
        source.seek(0)
        return run(stdin_file=source, **kwargs)


def with_faults(**settings):
    """The environment for a run of quorvel with the fault library preloaded and its variables
    (QUORVEL_FAULT_..., see tests/support/faults.cpp) set to `settings`. Skips the calling test
    where the target cannot preload a library or the library was not built."""
    skip_unless(TARGET.posix, "a Windows program cannot be given a preloaded library")
    library = os.environ.get("QUORVEL_FAULT_LIBRARY")
    skip_unless(library, "QUORVEL_FAULT_LIBRARY does not name the fault library (ctest sets it)")
    settings = {"LD_PRELOAD": library, **settings}
    if RUNNER:
        # The emulator passes QEMU_SET_ENV on to the program it runs, and keeps it from itself:
        # the library is built for the emulated CPU.
        return dict(os.environ, QEMU_SET_ENV=",".join(f"{k}={v}" for k, v in settings.items()))
    return dict(os.environ, **settings)


def as_other_user():
    """A preexec function that runs quorvel as nobody when the tests run as root (root may
    write to any file), or None."""
    return (lambda: os.setuid(65534)) if os.geteuid() == 0 else None


@dataclass(frozen=True)
class User:
    name: str
    uid: int
    gid: int


def throwaway_user(test, groups=()):
    """A user made for the calling test (its own group, no home, no shell), in the supplementary
    `groups` too, and removed with its group by the test's clean-up. Skips the test, with one
    line saying why, where users cannot be made here."""
    skip_unless(TARGET.posix, "the suite cannot run a Windows program as another user under wine")
    skip_unless(os.geteuid() == 0, "making a second user needs root")
    skip_unless(shutil.which("useradd") and shutil.which("userdel"), "useradd and userdel are not installed")
    import pwd
    name = "qv" + os.urandom(5).hex()
    argv = ["useradd", "-M", "-U", "-s", "/usr/sbin/nologin", name]
    if groups:
        argv[1:1] = ["-G", ",".join(groups)]
    made = subprocess.run(argv, capture_output=True, text=True)
    skip_unless(made.returncode == 0, f"useradd failed: {made.stderr.strip()}")
    test.addCleanup(subprocess.run, ["userdel", name], capture_output=True)
    entry = pwd.getpwnam(name)
    return User(name, entry.pw_uid, entry.pw_gid)


def as_user(user, groups=()):
    """A preexec function that runs quorvel as `user`, also in the groups with the ids `groups`,
    with the umask 022."""
    def apply():
        os.setgroups([user.gid, *groups])
        os.setgid(user.gid)
        os.setuid(user.uid)
        os.umask(0o022)
    return apply


def kernel_setting(test, name, value):
    """Sets the kernel setting /proc/sys/NAME to `value` for the calling test and restores it in
    the test's clean-up. Skips the test where it cannot be set."""
    path = "/proc/sys/" + name
    try:
        with open(path) as f:
            old = f.read().strip()
        if old != value:
            with open(path, "w") as f:
                f.write(value)
    except OSError as error:
        raise unittest.SkipTest(f"cannot set {name}: {error.strerror}")

    def restore():
        with open(path, "w") as f:
            f.write(old)
    if old != value:
        test.addCleanup(restore)


def limit_file_size(size):
    """A preexec function: the child may write files of at most `size` bytes, and a write past
    that fails with EFBIG instead of killing it with SIGXFSZ."""
    def apply():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))
    return apply


def close_descriptor(fd):
    """A preexec function that closes one of the child's descriptors."""
    return lambda: os.close(fd)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


class TempDirTest(unittest.TestCase):
    """Each test gets a fresh scratch directory as its working directory. It is removed as the
    first clean-up registered, so the last to run: after those of the test (an unmount, say)."""

    def setUp(self):
        self._dir = tempfile.TemporaryDirectory(prefix="quorvel-e2e-")
        self.dir = self._dir.name
        self.addCleanup(self._dir.cleanup)

    def path(self, name):
        return os.path.join(self.dir, name)

    def files(self):
        found = {}
        for root, dirs, names in os.walk(self.dir):
            for name in names:
                full = os.path.join(root, name)
                if not os.path.islink(full):
                    found[os.path.relpath(full, self.dir)] = read(full)
        return found

    def run_here(self, args, **kwargs):
        return run(args, cwd=self.dir, **kwargs)


def last_line(output):
    lines = output.decode(errors="replace").strip().splitlines()
    return lines[-1] if lines else "no output"


def why_probe_fails(probe):
    """None when `probe` runs through the runner and prints its line; otherwise the reason."""
    try:
        proc = subprocess.run([*RUNNER, probe], capture_output=True, timeout=600)
    except OSError as error:
        return str(error)
    if proc.returncode == 0 and proc.stdout.strip() == b"runs here":
        return None
    return f"status {proc.returncode}, {last_line(proc.stderr or proc.stdout)}"


def skip_suite(probe, reason):
    runner = " ".join(RUNNER) or "this machine"
    print(f"SKIPPED: {runner} cannot run {os.path.basename(probe)} here ({reason}); "
          "this suite did not run", flush=True)
    sys.exit(SKIP_STATUS)


def prepare_wine(probe=None):
    """A fresh wine prefix for this run, made once (the first start takes a while), with one
    server that stays for the whole suite and is stopped at its end: a server that left during a
    long case was seen to start again and set the prefix up anew, and the cases behind it waited
    out their time limits. With a probe, the suite is skipped when wine cannot run it here."""
    prefix = tempfile.mkdtemp(prefix="quorvel-wine-")
    os.environ.update(WINEPREFIX=prefix, WINEDEBUG="-all",
                      # No offer to install Mono or Gecko while the prefix is made.
                      WINEDLLOVERRIDES="mscoree,mshtml=",
                      # Wine turns Unix names and arguments into UTF-16 by the locale's
                      # character set; the suite's names are UTF-8, as on any Linux system.
                      LC_ALL="C.UTF-8")

    def remove():
        subprocess.run(["wineserver", "-k"])
        subprocess.run(["wineserver", "-w"])
        shutil.rmtree(prefix, ignore_errors=True)
    atexit.register(remove)
    subprocess.run(["wineserver", "-p"], check=True)
    # Without wine32, or on a kernel that cannot run 32-bit code, wine's loader itself may fail.
    # Its output goes to a file, not a pipe: the services it starts inherit it and stay with
    # the server, so a pipe would never reach its end.
    with tempfile.TemporaryFile() as log:
        boot = subprocess.run([*RUNNER, "wineboot", "--init"], stdout=log, stderr=log,
                              timeout=600)
        log.seek(0)
        said = log.read()
    if boot.returncode != 0:
        if probe:
            skip_suite(probe, "wineboot failed: " + last_line(said))
        sys.exit("wineboot failed: " + said.decode(errors="replace"))
    if probe and (reason := why_probe_fails(probe)):
        skip_suite(probe, reason)


def parse_arguments(argv, doc, binary_required=True):
    """Takes --binary, --target, --runner and --probe from the front of `argv`; returns them and
    the rest."""
    options = {}
    while argv[:1] and argv[0] in ("--binary", "--target", "--runner", "--probe"):
        if len(argv) < 2:
            sys.exit(doc)
        options[argv[0]] = argv[1]
        argv = argv[2:]
    if (binary_required and "--binary" not in options) or \
            options.get("--target", "linux") not in TARGETS:
        sys.exit(doc)
    return options, argv


def reachable_by_others(path):
    """Whether users other than the owner may pass every directory above `path`."""
    directory = os.path.dirname(path)
    while True:
        if not os.stat(directory).st_mode & stat.S_IXOTH:
            return False
        parent = os.path.dirname(directory)
        if parent == directory:
            return True
        directory = parent


def runnable_by_others(binary):
    """`binary`, or a copy of it that other users can run. As root, some cases run quorvel as
    nobody, who cannot reach a build under a private directory such as /root."""
    if os.geteuid() != 0 or reachable_by_others(binary):
        return binary
    place = tempfile.mkdtemp(prefix="quorvel-binary-")
    os.chmod(place, 0o755)
    atexit.register(shutil.rmtree, place, True)
    copy = os.path.join(place, os.path.basename(binary))
    shutil.copy2(binary, copy)
    return copy


def main(doc):
    global BINARY, RUNNER, TARGET
    options, rest = parse_arguments(sys.argv[1:], doc)
    BINARY = runnable_by_others(os.path.abspath(options["--binary"]))
    RUNNER = shlex.split(options.get("--runner", ""))
    TARGET = TARGETS[options.get("--target", "linux")]
    if RUNNER and TARGET.posix:
        TARGET = replace(TARGET, emulated=True)
    print(f"target {TARGET.name}, binary {BINARY}, runner {' '.join(RUNNER) or 'none'}",
          file=sys.stderr)
    if TARGET.name == "windows":
        prepare_wine(options.get("--probe"))
    elif "--probe" in options and (reason := why_probe_fails(options["--probe"])):
        skip_suite(options["--probe"], reason)
    unittest.main(module="__main__", argv=[sys.argv[0], *rest], verbosity=2)

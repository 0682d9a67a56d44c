"""Building the Debian package as a maintainer does: dpkg-buildpackage in a copy of the sources;
and as Debian's builders do: in a clean Debian 12 chroot.

dpkg-buildpackage writes its results into the parent directory of the source tree, so the
tree is copied into a scratch directory first (the files that git knows or would add, build/
left out), and nothing lands beside the checkout. The copy has no .git: the build's date,
SOURCE_DATE_EPOCH, comes from debian/changelog, as dpkg-buildpackage sets it.

The clean build (build_in_chroot) runs in a chroot made by mmdebstrap --variant=minbase, the
essential packages and apt alone, into which apt-get build-dep installs build-essential and
debian/control's Build-Depends, nothing else; a user who is not root builds there, build-time
tests included, with /dev, /proc and /sys but no /dev/pts: no pseudo-terminal can be opened,
as on builders whose chroots have none. The package's autopkgtest (autopkgtest_in_chroot) then
runs in another fresh minbase chroot, into which autopkgtest installs the packages and
debian/tests/control's Depends. So a dependency that debian/ does not declare fails, as it
would on Debian's builders. mmdebstrap fetches from the Debian mirror that apt on this machine uses (its
sources in /etc/apt), runs as root (through sudo otherwise) and removes each chroot after use.
"""
import os
import re
import shlex
import shutil
import subprocess
import sys
import time

# The release the package is built for, and where this machine's apt finds Debian.
RELEASE = "bookworm"
HOST_SOURCES = ["/etc/apt/sources.list.d/debian.sources", "/etc/apt/sources.list"]


def source_files(source_dir):
    listing = subprocess.run(["git", "ls-files", "-z", "--cached", "--others",
                              "--exclude-standard"],
                             cwd=source_dir, stdout=subprocess.PIPE, check=True).stdout
    names = [n for n in listing.decode().split("\0") if n]
    return [n for n in names if os.path.isfile(os.path.join(source_dir, n))]


def copy_sources(source_dir, copy_dir, link_git=False):
    """Copies the files that git knows or would add (so changes not yet committed are checked
    too, and build/ is left out) into copy_dir. With link_git, the copy's .git points at the
    original's repository, so that a build of the copy dates itself by the same commit."""
    for name in source_files(source_dir):
        target = os.path.join(copy_dir, name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy(os.path.join(source_dir, name), target)  # content and mode, a new time
    if link_git:
        git_dir = subprocess.run(["git", "rev-parse", "--absolute-git-dir"], cwd=source_dir,
                                 stdout=subprocess.PIPE, check=True).stdout.decode().strip()
        with open(os.path.join(copy_dir, ".git"), "w") as f:
            f.write(f"gitdir: {git_dir}\n")


def project_version(source_dir):
    """project(quorvel VERSION ...) of the top CMakeLists.txt."""
    with open(os.path.join(source_dir, "CMakeLists.txt"), encoding="utf-8") as f:
        return re.search(r"project\(quorvel VERSION ([0-9.]+)", f.read()).group(1)


def changelog_field(source_dir, field):
    return subprocess.run(["dpkg-parsechangelog", "-l", os.path.join(source_dir, "debian/changelog"),
                           "-S", field], stdout=subprocess.PIPE, check=True).stdout.decode().strip()


def build(source_dir, copy_dir, env=None, umask=0o022, options=()):
    """Copies the sources into copy_dir, runs dpkg-buildpackage -us -uc -b there and returns
    (the files it made in copy_dir's parent, by name; its output; seconds it took). Raises
    AssertionError with the output when the build fails."""
    copy_sources(source_dir, copy_dir)
    started = time.monotonic()
    proc = subprocess.run(["dpkg-buildpackage", "-us", "-uc", "-b", *options], cwd=copy_dir,
                          env=env, preexec_fn=lambda: os.umask(umask),
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    seconds = time.monotonic() - started
    log = proc.stdout.decode(errors="replace")
    if proc.returncode != 0:
        raise AssertionError(f"dpkg-buildpackage in {copy_dir} failed:\n{log}")
    parent = os.path.dirname(os.path.abspath(copy_dir))
    made = {n: os.path.join(parent, n) for n in os.listdir(parent)
            if n.endswith((".deb", ".changes", ".buildinfo"))}
    return made, log, seconds


def mirror_sources():
    """The apt sources of this machine that name Debian's mirror, as mmdebstrap takes them: a
    file, or none (mmdebstrap's default, deb.debian.org)."""
    return [path for path in HOST_SOURCES if os.path.isfile(path)][:1]


def as_root(argv):
    return argv if os.geteuid() == 0 else ["sudo", *argv]


def mmdebstrap(hooks, log_path, cache_dir=None):
    """Runs mmdebstrap --variant=minbase for RELEASE with `hooks` (shell commands run after the
    chroot is made, with "$1" its path; mmdebstrap's own copy-in, sync-out and the like among
    them), writing no image, its output to log_path; returns the seconds it took. With
    cache_dir, the packages that apt fetched last time are taken from there and what it fetches
    is kept there, so that the chroots of one run fetch each package once. dpkg does not sync
    each file it unpacks: the chroot is thrown away after. Raises AssertionError with the end
    of the log when it fails."""
    argv = ["mmdebstrap", "--variant=minbase", "--mode=root", "--dpkgopt=force-unsafe-io"]
    if cache_dir:
        cache = shlex.quote(cache_dir)
        argv += ["--skip=essential/unlink",
                 f'--setup-hook=mkdir -p {cache} "$1/var/cache/apt/archives/"',
                 f"--setup-hook=sync-in {cache} /var/cache/apt/archives/"]
        hooks = [*hooks, f"sync-out /var/cache/apt/archives {cache}"]
    argv += [f"--customize-hook={hook}" for hook in hooks]
    argv += [RELEASE, "/dev/null", *mirror_sources()]
    started = time.monotonic()
    with open(log_path, "wb") as log:
        proc = subprocess.run(as_root(argv), stdout=log, stderr=subprocess.STDOUT)
    seconds = time.monotonic() - started
    if proc.returncode != 0:
        with open(log_path, encoding="utf-8", errors="replace") as f:
            raise AssertionError(f"mmdebstrap failed (log {log_path}):\n" + f.read()[-6000:])
    return seconds


def without_pseudo_terminals(command):
    """A hook that runs `command` (a shell command with "$0" the chroot's path) where the chroot
    has no /dev/pts: mmdebstrap's devpts unmounted in a mount namespace of the command's own, as
    on a builder whose chroot has /dev, /proc and /sys bound and nothing else. A test that needs
    a pseudo-terminal must skip there, not fail the build."""
    inner = f'umount "$0/dev/pts" && {command}'
    return f'unshare --mount sh -c {shlex.quote(inner)} "$1"'


def build_in_chroot(source_dir, out_dir, options="", cache_dir=None):
    """Builds the packages from a copy of the sources in a clean minbase chroot, as Debian's
    builders do (see above), with DEB_BUILD_OPTIONS=`options` (parallel=N added). Returns (the
    files it made in out_dir, by name; its output; seconds it took). out_dir also gets the
    tree it was built in, quorvel/, with its build directory; cache_dir: as for mmdebstrap().
    Raises AssertionError with the output when the build fails."""
    sources = os.path.join(out_dir, "quorvel")
    copy_sources(source_dir, sources)
    jobs = f"parallel={os.cpu_count() or 1}"
    build = (f"cd /build/quorvel && DEB_BUILD_OPTIONS={shlex.quote(' '.join([options, jobs]).strip())} "
             "dpkg-buildpackage -us -uc -b > /build/build.log 2>&1; echo $? > /build/status")
    seconds = mmdebstrap([
        'mkdir -p "$1/build/quorvel"',
        f"sync-in {shlex.quote(sources)} /build/quorvel",
        'chroot "$1" env DEBIAN_FRONTEND=noninteractive apt-get build-dep --yes '
        '--no-install-recommends /build/quorvel',
        'chroot "$1" useradd --create-home builder',
        'chroot "$1" chown -R builder: /build',
        without_pseudo_terminals(f'chroot "$0" runuser -u builder -- sh -c {shlex.quote(build)}'),
        f"sync-out /build {shlex.quote(out_dir)}",
    ], os.path.join(out_dir, "mmdebstrap.log"), cache_dir)
    with open(os.path.join(out_dir, "build.log"), encoding="utf-8", errors="replace") as f:
        log = f.read()
    with open(os.path.join(out_dir, "status")) as f:
        if f.read().strip() != "0":
            raise AssertionError(f"dpkg-buildpackage in a clean {RELEASE} chroot failed:\n{log}")
    made = {n: os.path.join(out_dir, n) for n in os.listdir(out_dir)
            if n.endswith((".deb", ".changes", ".buildinfo"))}
    return made, log, seconds


def autopkgtest_in_chroot(debs, source_dir, out_dir, cache_dir=None):
    """Runs the autopkgtest of the sources in source_dir (a tree without a build) against the
    packages `debs` in a fresh minbase chroot (autopkgtest's chroot testbed, inside mmdebstrap,
    which mounts /proc, /sys and /dev there and removes it after). Returns (status, its output,
    seconds it took). cache_dir: as for mmdebstrap()."""
    tests = " ".join([*map(shlex.quote, debs), shlex.quote(source_dir.rstrip("/") + "/")])
    log_path = os.path.join(out_dir, "autopkgtest.log")
    seconds = mmdebstrap([
        f'autopkgtest --output-dir {shlex.quote(os.path.join(out_dir, "results"))} {tests} '
        f'-- chroot "$1" > {shlex.quote(log_path)} 2>&1; '
        f'echo $? > {shlex.quote(os.path.join(out_dir, "status"))}',
    ], os.path.join(out_dir, "mmdebstrap.log"), cache_dir)
    with open(log_path, encoding="utf-8", errors="replace") as f:
        log = f.read()
    with open(os.path.join(out_dir, "status")) as f:
        return int(f.read()), log, seconds


def source_release(source_dir, out_dir):
    """Makes the source release with scripts/source-release into out_dir; returns the path of
    quorvel-VERSION.tar.xz, checked against the SHA-256 written beside it."""
    subprocess.run([os.path.join(source_dir, "scripts", "source-release"), out_dir], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    tarball = os.path.join(out_dir, f"quorvel-{project_version(source_dir)}.tar.xz")
    subprocess.run(["sha256sum", "--check", "--quiet", tarball + ".sha256"], cwd=out_dir,
                   check=True)
    return tarball


def build_source(source_dir, out_dir):
    """Builds the Debian source package as the README says: the source release unpacked in
    out_dir, its tarball beside it as quorvel_VERSION.orig.tar.xz, debian/ added, and
    dpkg-buildpackage -S -us -uc -d; returns the .dsc."""
    tarball = source_release(source_dir, out_dir)
    upstream = project_version(source_dir)
    os.symlink(os.path.basename(tarball), os.path.join(out_dir, f"quorvel_{upstream}.orig.tar.xz"))
    subprocess.run(["tar", "-xf", tarball], cwd=out_dir, check=True)
    copy_dir = os.path.join(out_dir, f"quorvel-{upstream}")
    for name in source_files(source_dir):
        if name.startswith("debian/"):
            target = os.path.join(copy_dir, name)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copy(os.path.join(source_dir, name), target)
    proc = subprocess.run(["dpkg-buildpackage", "-S", "-us", "-uc", "-d"], cwd=copy_dir,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if proc.returncode != 0:
        raise AssertionError(f"dpkg-buildpackage -S in {copy_dir} failed:\n"
                             + proc.stdout.decode(errors="replace"))
    version = changelog_field(source_dir, "Version")
    return os.path.join(out_dir, f"quorvel_{version}.dsc")


if __name__ == "__main__":
    # debian_build.py copy-sources SOURCE_DIR COPY_DIR: the copy for a shell script.
    if len(sys.argv) != 4 or sys.argv[1] != "copy-sources":
        sys.exit("usage: debian_build.py copy-sources SOURCE_DIR COPY_DIR")
    copy_sources(sys.argv[2], sys.argv[3])

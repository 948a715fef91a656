"""The Linux packages, built from the tree and checked with lintian (scripts/debs), installed into a
throw-away Debian root, used there as a desktop user would, then removed and purged.

The root is Debian's own minimal system with the packages' dependencies, made by mmdebstrap from the
machine's package registry and kept in /var/cache/quintarel-debroot for the same dependencies; each
run installs into an overlay on it, whose upper folder holds exactly what the run changed. The
maintainer scripts run chrooted there as dpkg runs them. No systemd runs in the root, so systemd's
part is checked as it is left on disk (the units, their links into multi-user.target, the start and
stop in the scripts), and the daemon is started as its unit starts it, in network, mount and process
namespaces of its own, to see the token file that its layout gives the group.

Needs root. Environment: QUINTAREL_DEB_DIR, the packages' folder; QUINTAREL_JOBS, the build's jobs.
"""

from __future__ import annotations

import ctypes
import hashlib
import os
import re
import shutil
import stat
import subprocess
import tempfile
import unittest
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[2]
CACHE = Path("/var/cache/quintarel-debroot")
PACKAGES = ("quintarel-daemon", "quintarel-desktop", "quintarel-coordinator")
OUR_UNITS = {
    "quintarel-daemon": "Quintarel_Network_Service.service",
    "quintarel-coordinator": "quintarel-coordinator.service",
}
PROGRAM_DIR = "usr/lib/quintarel"
TOKEN = f"/{PROGRAM_DIR}/quintarel_daemon.token"
# What may differ from the bare root once everything is purged: dpkg's and the tools' own records, and
# the system group, which stays (see packaging/debian/quintarel-daemon.postrm).
MAY_REMAIN = re.compile(r"^(var/lib/dpkg/|var/log/|var/cache/debconf/|var/cache/ldconfig/|etc/ld\.so\.cache$|"
                        r"etc/(group|gshadow)-?$|usr/share/icons/hicolor/icon-theme\.cache$)")
CLONE_NEWNS = 0x00020000
# As a root shell of the root has it, whatever the test's own environment holds.
ROOT_ENVIRONMENT = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "HOME": "/root",
                    "LC_ALL": "C.UTF-8"}


def run(*argv: str, check: bool = True, **kwargs) -> subprocess.CompletedProcess:
    result = subprocess.run(argv, text=True, capture_output=True, **kwargs)
    if check and result.returncode != 0:
        raise AssertionError(f"{' '.join(argv)} ended with {result.returncode}:\n{result.stdout}{result.stderr}")
    return result


def in_root(root: Path, *argv: str, check: bool = True, **kwargs) -> subprocess.CompletedProcess:
    return run("chroot", str(root), *argv, check=check, env=ROOT_ENVIRONMENT, **kwargs)


def signature(path: Path) -> tuple:
    """What a change to the entry would alter: kind, owner and mode, and the content of a file."""
    info = path.lstat()
    if path.is_symlink():
        return ("link", os.readlink(path))
    if stat.S_ISCHR(info.st_mode) and info.st_rdev == 0:
        return ("removed",)
    content = hashlib.sha256(path.read_bytes()).hexdigest() if path.is_file() else ""
    return (stat.S_IFMT(info.st_mode), info.st_mode & 0o7777, info.st_uid, info.st_gid, content)


def entries(folder: Path) -> dict[str, tuple]:
    return {str(path.relative_to(folder)): signature(path) for path in folder.rglob("*")}


def private_mounts():
    """Every mount the test makes stays in a mount namespace of its own and goes when it ends."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNS) != 0:
        raise OSError(ctypes.get_errno(), "unshare(CLONE_NEWNS)")
    run("mount", "--make-rprivate", "/")


def dependencies(debs: list[Path]) -> list[str]:
    """The packages' dependencies without their own, each alternative's first choice."""
    names = set()
    for deb in debs:
        for relation in run("dpkg-deb", "-f", str(deb), "Depends").stdout.split(","):
            name = relation.split("|")[0].split("(")[0].strip()
            if name and name not in PACKAGES:
                names.add(name)
    return sorted(names)


def base_root(packages: list[str]) -> Path:
    """Debian's minimal system with `packages`, made once for each set of them."""
    suite = run("sh", "-c", ". /etc/os-release && echo $VERSION_CODENAME").stdout.strip()
    key = hashlib.sha256(" ".join([suite, *packages]).encode()).hexdigest()[:16]
    root = CACHE / f"{suite}-{key}"
    if root.is_dir():
        return root
    CACHE.mkdir(parents=True, exist_ok=True)
    # Made aside and renamed into place: a run that stops half-way, or one beside it, sees no half root.
    partial = Path(tempfile.mkdtemp(prefix="partial-", dir=CACHE))
    try:
        run("mmdebstrap", "--mode=root", "--variant=apt", "--include=" + ",".join(packages), suite,
            str(partial / "root"))
        try:
            (partial / "root").rename(root)
        except OSError:
            # A run beside this one (another build folder, another worktree) put its root there first.
            if not root.is_dir():
                raise
    finally:
        shutil.rmtree(partial, ignore_errors=True)
    return root


def unit_line(unit: str, key: str) -> str:
    return next(line.split("=", 1)[1] for line in unit.splitlines() if line.startswith(key + "="))


class DebianPackagesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        out = Path(os.environ.get("QUINTAREL_DEB_DIR", SOURCE / "build" / "debs"))
        # Builds and runs lintian, failing on any warning.
        subprocess.run(["bash", str(SOURCE / "scripts" / "debs"), str(out)], check=True, cwd=SOURCE)
        cls.debs = [next(out.glob(f"{name}_*.deb")) for name in PACKAGES]
        base = base_root(dependencies(cls.debs))

        private_mounts()
        cls.work = Path(tempfile.mkdtemp(prefix="deb-test-", dir=out))
        cls.upper, cls.root = cls.work / "upper", cls.work / "root"
        for folder in (cls.upper, cls.work / "overlay-work", cls.root):
            folder.mkdir()
        run("mount", "-t", "overlay", "overlay", "-o",
            f"lowerdir={base},upperdir={cls.upper},workdir={cls.work / 'overlay-work'}", str(cls.root))
        run("mount", "--bind", "-o", "ro", str(out), str(cls.root / "mnt"))
        # A running system's /run is its own and goes at shutdown; so it is here.
        run("mount", "-t", "tmpfs", "tmpfs", str(cls.root / "run"))
        cls.lower = base
        # The computer's users: ana will drive Quintarel, bruno will not.
        for user in ("ana", "bruno"):
            in_root(cls.root, "adduser", "--quiet", "--disabled-password", "--gecos", "", user)
        cls.group_before = (cls.root / "etc/group").read_text()
        # The root as the computer is before the packages come.
        cls.before = entries(cls.upper)

    @classmethod
    def tearDownClass(cls):
        run("umount", "-R", str(cls.root), check=False)
        shutil.rmtree(cls.work, ignore_errors=True)

    def path(self, inside: str) -> Path:
        return self.root / inside.lstrip("/")

    def daemon_session(self) -> str:
        """Starts the daemon as its unit does, alone in its namespaces: its token file as ana and bruno
        see it, a call with it as ana, then a stop as systemd stops it."""
        unit = self.path("lib/systemd/system/" + OUR_UNITS["quintarel-daemon"]).read_text()
        script = f"""
            mount -t proc proc /proc
            ip link set lo up
            {unit_line(unit, "ExecStart")} &
            for i in $(seq 200); do [ -e {TOKEN} ] && break; sleep 0.05; done
            echo "token: $(stat -c '%U %G %a' {TOKEN})"
            as() {{ setpriv --reuid="$1" --regid="$1" --init-groups bash -c "$2"; }}
            as bruno 'cat {TOKEN}' >/dev/null 2>&1 && echo "bruno reads it"
            as ana 'exec 3<>/dev/tcp/127.0.0.1/51400
                    printf "GET /debug HTTP/1.0\\r\\nX-Quintarel-Token: %s\\r\\n\\r\\n" "$(cat {TOKEN})" >&3
                    echo "ana: $(head -n 1 <&3)"'
            as ana 'orvik-gui --headless </dev/null 2>&1; echo "window: $?"'
            kill -TERM $!
            wait $!
            echo "stopped: $?"
            [ -e {TOKEN} ] && echo "token left"
            exit 0
        """
        return run("unshare", "--net", "--mount", "--pid", "--fork", "chroot", str(self.root), "bash", "-c",
                   script, timeout=60, env=ROOT_ENVIRONMENT).stdout

    def changed(self) -> list[str]:
        """What differs from the root before the packages: in the overlay's upper folder, an entry new
        since then and unlike the bare root's, or one changed since then."""
        left = []
        for inside, now in sorted(entries(self.upper).items()):
            below = self.lower / inside
            was = self.before.get(inside) or (signature(below) if below.exists() or below.is_symlink() else None)
            if now != was:
                left.append(inside)
        return sorted(left + [inside for inside in self.before if not (self.upper / inside).exists()])

    def test_install_use_remove_purge(self):
        with self.subTest("install"):
            in_root(self.root, "dpkg", "--install", *(f"/mnt/{deb.name}" for deb in self.debs))
            self.installed()
        with self.subTest("use"):
            in_root(self.root, "adduser", "--quiet", "ana", "quintarel")
            report = self.daemon_session()
            self.assertIn("token: root quintarel 640\n", report)
            self.assertNotIn("bruno reads it", report)
            # The token is the daemon's: past the check, the call finds no tunnel.
            self.assertIn("ana: HTTP/1.1 400 Bad Request", report)
            # The window reads its settings through /usr/lib/quintarel into /etc/quintarel: the blank
            # file of the package names the first setting missing.
            self.assertRegex(report, r"falta el ajuste api_key .*\nwindow: 1\n")
            self.assertIn("stopped: 0\n", report)
            self.assertNotIn("token left", report)
        with self.subTest("remove"):
            # A daemon that was killed leaves its token behind; removing takes it away too.
            self.path(TOKEN).write_text("0" * 64)
            in_root(self.root, "dpkg", "--remove", *reversed(PACKAGES))
            self.assertFalse(self.path(PROGRAM_DIR).exists())
            self.assertEqual(in_root(self.root, "dpkg-statoverride", "--list").stdout.count("quintarel"), 0)
            for unit in OUR_UNITS.values():
                self.assertFalse(self.path("lib/systemd/system/" + unit).exists(), unit)
            # Only the configuration stays until purge, as Debian keeps it.
            self.assertTrue(self.path("etc/quintarel/orvik-gui.conf").exists())
            self.assertTrue(self.path("etc/quintarel/coordinator.env").exists())
        with self.subTest("purge"):
            in_root(self.root, "dpkg", "--purge", *reversed(PACKAGES))
            self.assertEqual([path for path in self.changed() if not MAY_REMAIN.match(path)], [])
            self.assertEqual(in_root(self.root, "dpkg-query", "-W", "-f", "${db:Status-Status}\n", *PACKAGES,
                                     check=False).stdout.strip(), "")
            # The system group stays, with its member, and nothing else changed in the groups.
            added = set(self.path("etc/group").read_text().splitlines()) - set(self.group_before.splitlines())
            self.assertEqual(len(added), 1)
            self.assertRegex(added.pop(), r"^quintarel:x:\d+:ana$")

    def installed(self):
        group = in_root(self.root, "getent", "group", "quintarel").stdout.split(":")
        self.assertLess(int(group[2]), 1000, "a system group")
        folder = self.path(PROGRAM_DIR).stat()
        self.assertEqual((folder.st_uid, folder.st_gid, folder.st_mode & 0o7777), (0, int(group[2]), 0o755))
        for package, unit in OUR_UNITS.items():
            with self.subTest(unit=unit):
                text = self.path("lib/systemd/system/" + unit).read_text()
                program = unit_line(text, "ExecStart").split()[0]
                self.assertTrue(os.access(self.path(program), os.X_OK), program)
                wanted = self.path("etc/systemd/system/multi-user.target.wants/" + unit)
                self.assertEqual(os.readlink(wanted), "/lib/systemd/system/" + unit)
                in_root(self.root, "systemd-analyze", "verify", "/lib/systemd/system/" + unit)
                # systemd starts it at installation and stops it before removal, where it runs.
                scripts = self.path("var/lib/dpkg/info")
                postinst = (scripts / f"{package}.postinst").read_text()
                self.assertIn("_dh_action=start", postinst)
                self.assertIn(f"deb-systemd-invoke $_dh_action '{unit}'", postinst)
                self.assertIn(f"deb-systemd-invoke stop '{unit}'", (scripts / f"{package}.prerm").read_text())
        # The daemon's own install verb leaves the packaged service alone.
        refused = in_root(self.root, f"/{PROGRAM_DIR}/quintarel-daemon", "install", check=False)
        self.assertEqual(refused.returncode, 1)
        self.assertIn("is installed by a package", refused.stdout + refused.stderr)
        self.assertFalse(self.path("etc/systemd/system/" + OUR_UNITS["quintarel-daemon"]).exists())
        # The coordinator's unit is the tree's, with the packaged program's path.
        tree = (SOURCE / "coordinator/platform/linux/quintarel-coordinator.service").read_text()
        packaged = self.path("lib/systemd/system/quintarel-coordinator.service").read_text()
        self.assertEqual(unit_line(packaged, "ExecStart"),
                         unit_line(tree, "ExecStart").replace("/usr/local/bin/", "/usr/bin/"))
        self.assertIn("--store sqlite:", unit_line(packaged, "ExecStart"))
        # Its API key, made at installation for systemd's eyes only.
        environment = self.path("etc/quintarel/coordinator.env")
        self.assertEqual(environment.stat().st_mode & 0o777, 0o600)
        self.assertRegex(environment.read_text(), r"^QUINTAREL_API_KEY=[A-Za-z0-9+/]{48}\n$")
        # Every program finds its libraries in the root: the dependencies are complete.
        for program in ("/usr/lib/quintarel/quintarel-daemon", "/usr/bin/orvik-gui", "/usr/bin/quintarel-coordinator"):
            self.assertNotIn("not found", in_root(self.root, "ldd", program).stdout, program)
        self.assertTrue(self.path("usr/share/applications/quintarel.desktop").exists())
        self.assertTrue(self.path("usr/share/icons/hicolor/scalable/apps/quintarel.svg").exists())


if __name__ == "__main__":
    unittest.main()

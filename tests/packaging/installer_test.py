#!/usr/bin/env python3
"""Quintarel's installer run silently in a wine prefix of its own, as an administrator would run it:
refused when another folder has the service, installed (files, the service registered and running, the
Start-menu shortcut, the entry in the list of installed programs), upgraded over itself (the settings an
administrator changed are kept, the service restarted), and uninstalled without a trace, the firewall
rules that the service adds for a room included.

Usage: installer_test.py SETUP_EXE PACKAGED_SETTINGS PREFIX NETSH_RECORDER. PREFIX is made anew
(anything there is deleted first) and deleted at the end. NETSH_RECORDER stands in for the prefix's
netsh.exe while the uninstaller runs. The installed service listens on 127.0.0.1:51400, which must be
free.
"""

import os
import shutil
import subprocess
import sys
import time
import unittest

SERVICE = "Quintarel_Network_Service"
UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Quintarel"
SERVICE_KEY = rf"HKLM\SYSTEM\CurrentControlSet\Services\{SERVICE}"
EVENT_SOURCE_KEY = rf"HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\{SERVICE}"
INSTALL_DIR = r"C:\Program Files\Quintarel"
SHORTCUT = r"C:\ProgramData\Microsoft\Windows\Start Menu\Programs\Quintarel.lnk"
# Far more than an install or a service's start takes: only a bound on a broken run.
TIME_LIMIT = 60.0

setup_exe = ""
packaged_settings = b""
prefix = ""
netsh_recorder = ""


def wine_env(overrides=""):
    env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all",
               # No .NET or HTML engine to install, and no menu entries made on this machine for the shortcut.
               WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d" + overrides)
    env.pop("DISPLAY", None)
    return env


def wine(*args, check=False, env=None):
    return subprocess.run(["wine", *args], env=env or wine_env(), capture_output=True, text=True, errors="replace",
                          timeout=TIME_LIMIT, check=check)


def in_prefix(windows_path):
    """The Linux path of a path on the prefix's drive C:."""
    assert windows_path[:3].upper() == "C:\\"
    return os.path.join(prefix, "drive_c", *windows_path[3:].split("\\"))


def install_dir(*names):
    return in_prefix("\\".join([INSTALL_DIR, *names]))


def registry_values(key):
    """The values of a registry key by name, or None when the key does not exist."""
    result = wine("reg", "query", key)
    if result.returncode != 0:
        return None
    values = {}
    for line in result.stdout.splitlines():
        parts = line.strip().split(None, 2)
        if len(parts) >= 2 and parts[1].startswith("REG_"):
            values[parts[0]] = parts[2] if len(parts) == 3 else ""
    return values


def service_state():
    """The service's state as sc prints it ("4  RUNNING"), or None when it is not registered."""
    result = wine("sc", "query", SERVICE)
    for line in result.stdout.splitlines():
        if line.strip().startswith("STATE"):
            return line.split(":", 1)[1].strip()
    return None


def wait_until(condition, what):
    deadline = time.monotonic() + TIME_LIMIT
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"not within {TIME_LIMIT} s: {what}")
        time.sleep(0.1)


def run_setup():
    return wine(setup_exe, "/S")


def token():
    with open(install_dir("quintarel_daemon.token")) as f:
        return f.read()


class InstallerTest(unittest.TestCase):
    """One prefix through the installer's life; the cases run in the order of their names."""

    def assert_running(self):
        wait_until(lambda: (service_state() or "").endswith("RUNNING"), "the service running")
        # The daemon writes its token for the window once it serves.
        wait_until(lambda: os.path.exists(install_dir("quintarel_daemon.token")), "the daemon's token file")

    def test_1_refuses_when_another_folder_has_the_service(self):
        wine("sc", "create", SERVICE, "binPath=", r"C:\Otra\quintarel-daemon.exe", check=True)
        try:
            result = run_setup()
            self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
            self.assertFalse(os.path.exists(install_dir()))
            self.assertIsNone(registry_values(UNINSTALL_KEY))
        finally:
            wine("sc", "delete", SERVICE, check=True)

    def test_2_installs_starts_the_service_and_registers_itself(self):
        result = run_setup()
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        for name in ("quintarel-daemon.exe", "orvik-gui.exe", "LEEME.txt", "uninstall.exe"):
            self.assertTrue(os.path.isfile(install_dir(name)), name)
        with open(install_dir("orvik-gui.conf"), "rb") as f:
            self.assertEqual(f.read(), packaged_settings)
        self.assertTrue(os.path.isfile(in_prefix(SHORTCUT)))

        self.assertEqual(registry_values(SERVICE_KEY)["ImagePath"], rf'"{INSTALL_DIR}\quintarel-daemon.exe"')
        self.assert_running()

        entry = registry_values(UNINSTALL_KEY)
        self.assertEqual(entry["DisplayName"], "Quintarel")
        self.assertRegex(entry["DisplayVersion"], r"^\d+\.\d+\.\d+$")
        self.assertEqual(entry["InstallLocation"], INSTALL_DIR)
        self.assertEqual(entry["UninstallString"], rf'"{INSTALL_DIR}\uninstall.exe"')
        self.assertEqual(entry["QuietUninstallString"], rf'"{INSTALL_DIR}\uninstall.exe" /S')

    def test_3_upgrade_keeps_the_settings_and_restarts_the_service(self):
        changed = packaged_settings + b"\r\n# changed by the administrator\r\n"
        with open(install_dir("orvik-gui.conf"), "wb") as f:
            f.write(changed)
        before = token()
        result = run_setup()
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        with open(install_dir("orvik-gui.conf"), "rb") as f:
            self.assertEqual(f.read(), changed)
        self.assert_running()
        # A new run of the daemon writes a new token.
        self.assertNotEqual(token(), before)

    def test_4_uninstall_leaves_nothing(self):
        # The system's netsh, recorded: wine's knows no firewall.
        shutil.copyfile(netsh_recorder, in_prefix(r"C:\windows\system32\netsh.exe"))
        record = os.path.join(prefix, "netsh-record.txt")
        env = dict(wine_env(";netsh.exe=n"), QUINTAREL_RECORDER_FILE=r"Z:" + record.replace("/", "\\"))
        # The uninstaller runs from a copy of itself, so that it can delete itself: what it does last,
        # removing its entry, is awaited.
        result = wine(in_prefix(rf"{INSTALL_DIR}\uninstall.exe"), "/S", env=env)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        wait_until(lambda: registry_values(UNINSTALL_KEY) is None, "the uninstall entry removed")
        with open(record) as f:
            runs = [run.splitlines() for run in f.read().split("\n\n") if run]
        self.assertEqual(runs, [["advfirewall", "firewall", "delete", "rule", f"name={rule}"]
                                for rule in ("Quintarel_VPN", "Quintarel_WG_UDP")])
        self.assertFalse(os.path.exists(install_dir()))
        self.assertFalse(os.path.exists(in_prefix(SHORTCUT)))
        for key in (SERVICE_KEY, EVENT_SOURCE_KEY):
            self.assertIsNone(registry_values(key), key)
        self.assertIsNone(service_state())


def end_prefix():
    subprocess.run(["wineserver", "-k"], env=wine_env(), stderr=subprocess.DEVNULL)
    shutil.rmtree(prefix, ignore_errors=True)


def setUpModule():
    shutil.rmtree(prefix, ignore_errors=True)
    os.makedirs(prefix)
    # Also when the prefix cannot be made: the server would be left running.
    unittest.addModuleCleanup(end_prefix)
    # One server for the whole run: one started for each command would cost seconds each time.
    subprocess.run(["wineserver", "-p"], env=wine_env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   check=True)
    # The prefix is made by the first command; the processes it starts for the system outlive it and
    # would hold captured output open.
    subprocess.run(["wine", "cmd", "/c", "ver"], env=wine_env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   timeout=TIME_LIMIT, check=True)


if __name__ == "__main__":
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    setup_exe, settings_path, prefix, netsh_recorder = sys.argv[1:]
    prefix = os.path.abspath(prefix)
    with open(settings_path, "rb") as f:
        packaged_settings = f.read()
    sys.argv[1:] = []
    unittest.main(verbosity=2)

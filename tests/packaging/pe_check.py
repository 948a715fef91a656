#!/usr/bin/env python3
"""The shipped Windows programs as Windows loads them, read from their PE headers: quintarel-daemon.exe
a console program (the service and its commands), orvik-gui.exe a window program, and both importing
only from DLLs that every Windows has, since nothing else is installed beside them.

Usage: pe_check.py QUINTAREL_DAEMON_EXE ORVIK_GUI_EXE
"""

import struct
import sys
import unittest

WINDOWS_GUI = 2
WINDOWS_CUI = 3
# The system's own DLLs that the programs may use. A new one is added here once it is known to be in
# every supported Windows (10 and later), never a runtime or a vendor's DLL.
SYSTEM_DLLS = {
    "advapi32.dll", "gdi32.dll", "iphlpapi.dll", "kernel32.dll", "msvcrt.dll", "ole32.dll", "shell32.dll",
    "shlwapi.dll", "user32.dll", "winhttp.dll", "ws2_32.dll",
}

# Of those, the ones Windows always loads from its own folder (the KnownDLLs), whatever lies beside the
# program. The daemon imports only these: it runs as the local system account, and the installer and
# "install" run it from the folder that they are about to check, so a DLL of another name planted there
# would run before the check.
KNOWN_DLLS = {"advapi32.dll", "kernel32.dll", "msvcrt.dll", "user32.dll", "ws2_32.dll"}

daemon_exe = ""
gui_exe = ""


class PeImage:
    """The subsystem and the imported DLLs of a PE32+ image."""

    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        (pe_offset,) = struct.unpack_from("<I", self.data, 0x3C)
        if self.data[pe_offset:pe_offset + 4] != b"PE\0\0":
            raise ValueError(f"{path}: no PE signature")
        sections, optional_size = struct.unpack_from("<H12xH", self.data, pe_offset + 6)
        optional = pe_offset + 24
        (magic,) = struct.unpack_from("<H", self.data, optional)
        if magic != 0x20B:
            raise ValueError(f"{path}: not a 64-bit image")
        (self.subsystem,) = struct.unpack_from("<H", self.data, optional + 68)
        # The data directories follow the PE32+ fields; the second is the import table.
        self.import_rva, _ = struct.unpack_from("<II", self.data, optional + 112 + 8)
        self.sections = [struct.unpack_from("<8xIIII", self.data, optional + optional_size + 40 * i)
                         for i in range(sections)]

    def offset(self, rva):
        for virtual_size, virtual_address, raw_size, raw_offset in self.sections:
            if virtual_address <= rva < virtual_address + max(virtual_size, raw_size):
                return raw_offset + rva - virtual_address
        raise ValueError(f"address {rva:#x} is in no section")

    def imports(self):
        names = []
        descriptor = self.offset(self.import_rva)
        while True:
            fields = struct.unpack_from("<5I", self.data, descriptor)
            if not any(fields):
                return names
            start = self.offset(fields[3])
            names.append(self.data[start:self.data.index(b"\0", start)].decode("ascii"))
            descriptor += 20


class PeHeaderTest(unittest.TestCase):
    def test_subsystems(self):
        self.assertEqual(PeImage(daemon_exe).subsystem, WINDOWS_CUI)
        # No console opens beside the window.
        self.assertEqual(PeImage(gui_exe).subsystem, WINDOWS_GUI)

    def test_imports_only_from_the_system(self):
        for path in (daemon_exe, gui_exe):
            imports = PeImage(path).imports()
            self.assertIn("kernel32.dll", [name.lower() for name in imports], path)
            self.assertEqual({name.lower() for name in imports} - SYSTEM_DLLS, set(), path)

    def test_the_daemon_imports_only_what_the_system_loads_from_its_own_folder(self):
        imports = {name.lower() for name in PeImage(daemon_exe).imports()}
        self.assertEqual(imports - KNOWN_DLLS, set())


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    daemon_exe, gui_exe = sys.argv[1:]
    sys.argv[1:] = []
    unittest.main(verbosity=2)

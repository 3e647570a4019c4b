"""The .ipk of scripts/package.sh for the build tree's binary (either byte
order), unpacked with ar and tar: its members, every file with its mode and
owner, the control fields and scripts; the packed daemon run with -V under
qemu-user; the packed init script's start_service and service_triggers run
against stand-ins of procd's shell functions that record every procd_* call;
binaries the package must not carry refused."""
import os
import shlex
import shutil
import struct
import subprocess
import tarfile
import tempfile
import unittest

import layout

EXE = os.environ.get("DLZ655_EXE", os.path.join(layout.SOURCE_DIR, "build-mipsel", "dlz655.exe"))
EMULATOR = shlex.split(os.environ.get("DLZ655_EMULATOR", "qemu-mipsel-static -cpu 24Kc"))
STANDINS = os.path.join(layout.SOURCE_DIR, "tools", "standins")
PROCD_STANDIN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "procd_standin.sh")


def elf_facts(data):
    """(32-bit, little-endian, machine, has an interpreter, has a symbol table)."""
    assert data[:4] == b"\x7fELF", "not an ELF file"
    is32, little = data[4] == 1, data[5] == 1
    e = "<" if little else ">"
    machine, = struct.unpack_from(e + "H", data, 18)
    phoff, shoff = struct.unpack_from(e + "II", data, 28)
    phentsize, phnum, shentsize, shnum, shstrndx = struct.unpack_from(e + "HHHHH", data, 42)
    types = [struct.unpack_from(e + "I", data, phoff + i * phentsize)[0] for i in range(phnum)]
    sections = [struct.unpack_from(e + "IIIIII", data, shoff + i * shentsize) for i in range(shnum)]
    strtab = sections[shstrndx][4]
    names = [data[strtab + s[0]:data.index(b"\0", strtab + s[0])] for s in sections]
    return is32, little, machine, 3 in types, b".symtab" in names


def section_offset(data, name):
    """File offset of a section of a 32-bit ELF file."""
    e = "<" if data[5] == 1 else ">"
    shoff, = struct.unpack_from(e + "I", data, 32)
    shentsize, shnum, shstrndx = struct.unpack_from(e + "HHH", data, 46)
    sections = [struct.unpack_from(e + "IIIIII", data, shoff + i * shentsize) for i in range(shnum)]
    strtab = sections[shstrndx][4]
    for s in sections:
        if data[strtab + s[0]:data.index(b"\0", strtab + s[0])] == name:
            return s[4]
    raise AssertionError("no section %r" % name)


# OpenWrt's architecture of the binary's byte order (both MIPS32r2 without FPU).
def expected_arch(little):
    return os.environ.get("DLZ655_IPK_ARCH", "mipsel_24kc" if little else "mips_24kc")


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="dlz655-ipk-")
        out = subprocess.run(["bash", os.path.join(layout.SOURCE_DIR, "scripts", "package.sh"),
                              "--exe", EXE, "--out", cls.tmp],
                             capture_output=True, text=True, timeout=300)
        if out.returncode != 0:
            shutil.rmtree(cls.tmp)
            raise AssertionError("package.sh failed:\n" + out.stdout + out.stderr)
        print(out.stdout, end="")
        ipks = [f for f in os.listdir(cls.tmp) if f.endswith(".ipk")]
        assert len(ipks) == 1, ipks
        cls.ipk = os.path.join(cls.tmp, ipks[0])
        cls.unpacked = os.path.join(cls.tmp, "unpacked")
        os.makedirs(cls.unpacked)
        members = subprocess.run(["ar", "t", cls.ipk], capture_output=True, text=True, check=True)
        cls.members = members.stdout.split()
        subprocess.run(["ar", "x", cls.ipk], cwd=cls.unpacked, check=True)
        for part in ("control", "data"):
            os.makedirs(os.path.join(cls.unpacked, part))
            subprocess.run(["tar", "-xzf", "../%s.tar.gz" % part],
                           cwd=os.path.join(cls.unpacked, part), check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def part(self, name):
        return os.path.join(self.unpacked, name)

    def entries(self, member):
        with tarfile.open(self.part(member)) as t:
            return {m.name[2:] if m.name.startswith("./") else m.name: m
                    for m in t.getmembers() if m.name not in (".", "./")}

    def control(self):
        fields = {}
        with open(self.part("control/control")) as f:
            for line in f:
                if not line.startswith(" "):
                    key, _, value = line.partition(":")
                    fields[key] = value.strip()
        return fields

    def test_members_in_opkg_order(self):
        self.assertEqual(self.members, ["debian-binary", "control.tar.gz", "data.tar.gz"])
        with open(self.part("debian-binary")) as f:
            self.assertEqual(f.read(), "2.0\n")
        # Debian's reader of the same format takes it too.
        field = subprocess.run(["dpkg-deb", "-f", self.ipk, "Package"], capture_output=True,
                               text=True)
        self.assertEqual((field.returncode, field.stdout), (0, "dlz655\n"), field.stderr)

    def test_data_files_modes_and_owners(self):
        entries = self.entries("data.tar.gz")
        self.assertEqual(set(entries), set(layout.FILES) | set(layout.DIRS))
        for name, m in entries.items():
            with self.subTest(name=name):
                self.assertEqual((m.uid, m.gid), (0, 0))
                if name in layout.DIRS:
                    self.assertTrue(m.isdir())
                    self.assertEqual(m.mode, 0o755)
                    continue
                mode, source = layout.FILES[name]
                self.assertTrue(m.isfile())
                self.assertEqual(m.mode, mode)
                if source is not None:
                    with open(self.part("data/" + name), "rb") as f:
                        self.assertEqual(f.read(), layout.source(source))

    def test_daemon_is_static_stripped_soft_float_mips(self):
        with open(self.part("data/usr/bin/dlz655.exe"), "rb") as f:
            is32, little, machine, interp, symtab = elf_facts(f.read())
        with open(EXE, "rb") as f:
            built_little = elf_facts(f.read())[1]
        self.assertEqual((is32, little, machine), (True, built_little, 8))   # EM_MIPS
        self.assertFalse(interp, "linked dynamically")
        self.assertFalse(symtab, "not stripped")
        attrs = subprocess.run(["readelf", "-A", self.part("data/usr/bin/dlz655.exe")],
                               capture_output=True, text=True, check=True).stdout
        self.assertRegex(attrs, r"FP ABI: *Soft float")
        self.assertEqual(self.control()["Architecture"], expected_arch(little))

    def test_binaries_the_package_must_not_carry(self):
        with open(EXE, "rb") as f:
            built = f.read()
        little = built[5] == 1
        # .MIPS.abiflags: version (2 bytes), ISA level, revision, GPR, CPR1
        # and CPR2 sizes, then the FP ABI (1: hard float, double precision).
        hard = bytearray(built)
        hard[section_offset(built, b".MIPS.abiflags") + 7] = 1
        other_order = "mips_24kc" if little else "mipsel_24kc"
        cases = [  # label, binary, environment, the refusal
            ("hard float", bytes(hard), {}, "is not soft-float"),
            ("a host binary", None, {}, "is not a 32-bit MIPS binary"),
            ("a text file", b"#!/bin/sh\n", {}, "is not an ELF file"),
            ("the other byte order named", built, {"DLZ655_IPK_ARCH": other_order},
             "does not run on " + other_order),
        ]
        for label, binary, env, refusal in cases:
            with self.subTest(label):
                exe = shutil.which("true") if binary is None else os.path.join(self.tmp, "bad.exe")
                if binary is not None:
                    with open(exe, "wb") as f:
                        f.write(binary)
                out = os.path.join(self.tmp, "refused")
                run = subprocess.run(["bash", os.path.join(layout.SOURCE_DIR, "scripts", "package.sh"),
                                      "--exe", exe, "--out", out],
                                     env=dict(os.environ, **env), capture_output=True, text=True,
                                     timeout=60)
                self.assertNotEqual(run.returncode, 0)
                self.assertIn(refusal, run.stderr)
                self.assertFalse(os.path.exists(out) and os.listdir(out))

    def test_packed_daemon_prints_the_control_version(self):
        run = subprocess.run(EMULATOR + [self.part("data/usr/bin/dlz655.exe"), "-V"],
                             capture_output=True, text=True, timeout=60)
        self.assertEqual(run.returncode, 0)
        self.assertEqual(run.stdout, layout.project_version() + "\n")
        version, _, release = self.control()["Version"].rpartition("-")
        self.assertEqual(version + "\n", run.stdout)
        self.assertRegex(release, r"^[1-9][0-9]*$")

    def test_control_fields(self):
        fields = self.control()
        self.assertEqual(fields["Package"], "dlz655")
        # Static, but the time-zone look-up runs curl, at an https default.
        self.assertEqual(fields["Depends"], "curl, ca-bundle")
        self.assertTrue(fields["Description"])
        sizes = sum(m.size for m in self.entries("data.tar.gz").values() if m.isfile())
        self.assertEqual(int(fields["Installed-Size"]), sizes)
        self.assertEqual(os.path.basename(self.ipk),
                         "dlz655_%s_%s.ipk" % (fields["Version"], fields["Architecture"]))

    def test_control_scripts_and_conffiles(self):
        entries = self.entries("control.tar.gz")
        self.assertEqual(set(entries), {"control", "conffiles", "postinst", "prerm"})
        for name in ("control", "conffiles"):
            self.assertEqual(entries[name].mode, 0o644)
        with open(self.part("control/conffiles")) as f:
            self.assertEqual(f.read().splitlines(), layout.CONFFILES)
        for conf in layout.CONFFILES:
            self.assertIn(conf[1:], layout.FILES)
        for name in ("postinst", "prerm"):
            with self.subTest(script=name):
                self.assertEqual(entries[name].mode, 0o755)
                path = self.part("control/" + name)
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), layout.source("ipk/" + name))
                subprocess.run(["sh", "-n", path], check=True)
                # Into an image being built, nothing is started or stopped.
                run = subprocess.run(["sh", path], env=dict(os.environ, IPKG_INSTROOT="/x"),
                                     capture_output=True, text=True)
                self.assertEqual((run.returncode, run.stdout, run.stderr), (0, "", ""))

    def start_service(self, config, runs=1):
        """Runs the packed init script's start_service (runs times) and
        service_triggers on a root with the given dlsetting (None: none);
        the procd_* calls recorded."""
        root = tempfile.mkdtemp(prefix="root-", dir=self.tmp)
        os.makedirs(os.path.join(root, "etc", "config"))
        if config is not None:
            with open(os.path.join(root, "etc", "config", "dlsetting"), "w") as f:
                f.write(config)
        calls = os.path.join(root, "calls")
        script = ". %s; . %s; %s service_triggers" % (
            shlex.quote(PROCD_STANDIN), shlex.quote(self.part("data/etc/init.d/dlz655")),
            "start_service; " * runs)
        env = dict(os.environ, DLZ655_ROOT=root, PROCD_CALLS=calls,
                   PATH=STANDINS + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"))
        run = subprocess.run(["sh", "-c", script], env=env, capture_output=True, text=True,
                             timeout=60)
        self.assertEqual((run.returncode, run.stderr), (0, ""))
        with open(calls) as f:
            return f.read().splitlines()

    def test_start_service_calls(self):
        packed = self.part("data/etc/config/dlsetting")
        with open(packed) as f:
            default = f.read()
        self.assertIn("option console '0'", default)
        on = default.replace("option console '0'", "option console '1'")

        def instance(console):
            return ["procd_open_instance [dlz655]",
                    "procd_set_param [command] [/usr/bin/dlz655.exe]",
                    "procd_set_param [respawn] [120] [5] [5]",
                    "procd_set_param [stdout] [%d]" % console,
                    "procd_set_param [stderr] [%d]" % console,
                    "procd_close_instance"]
        trigger = ["procd_add_reload_trigger [dlsetting]"]
        cases = [  # dlsetting, console to logd
            ("the packed default", default, 0),
            ("console on", on, 1),
            ("no dlsetting at all", None, 0),
            ("an unknown value", default.replace("option console '0'", "option console 'x'"), 0),
        ]
        for label, config, console in cases:
            with self.subTest(label):
                self.assertEqual(self.start_service(config), instance(console) + trigger)
        # Started twice: the same named instance again, which procd keeps as one.
        self.assertEqual(self.start_service(default, runs=2),
                         instance(0) * 2 + trigger)
        self.assertIn("usr/bin/dlz655.exe", layout.FILES)


if __name__ == "__main__":
    unittest.main()

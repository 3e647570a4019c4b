"""The OpenWrt files of the package: the default settings carry every option
and key the daemon reads, with the daemon's own defaults for the INI keys;
the shell scripts pass sh -n and shellcheck; the feed Makefile, run against
stand-ins of OpenWrt's make includes, prepares a source tree that builds with
its cmake options and installs the package's files with their modes."""
import glob
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import layout

SRC = os.path.join(layout.SOURCE_DIR, "src")
STANDINS = os.path.join(layout.SOURCE_DIR, "tools", "standins")
STUB = os.path.join(os.path.dirname(os.path.abspath(__file__)), "openwrt_stub")


def source_text():
    text = ""
    for path in sorted(glob.glob(os.path.join(SRC, "*", "*.cpp"))):
        with open(path) as f:
            text += f.read()
    return text


class DefaultSettings(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="dlz655-defaults-")
        self.addCleanup(shutil.rmtree, self.root, True)
        os.makedirs(os.path.join(self.root, "etc", "config"))
        shutil.copy(os.path.join(layout.OPENWRT, "files", "dlsetting.config"),
                    os.path.join(self.root, "etc", "config", "dlsetting"))

    def uci(self, *args):
        env = dict(os.environ, DLZ655_ROOT=self.root,
                   PATH=STANDINS + os.pathsep + os.environ.get("PATH", ""))
        return subprocess.run(["uci"] + list(args), env=env, capture_output=True, text=True)

    def test_dlsetting_has_every_option_the_daemon_reads(self):
        read = set()
        for option in set(re.findall(r'"(dlsetting\.[^"]+)"', source_text())):
            ports = range(1, 5) if "%d" in option else [None]
            read |= {option % p if p else option for p in ports}
        self.assertIn("dlsetting.@sms[0].sample_time", read)
        self.assertIn("dlsetting.@comport[0].com4_stop_bits", read)
        for option in sorted(read):
            with self.subTest(option=option):
                self.assertEqual(self.uci("get", option).returncode, 0)

        # Nothing else, but the init script's console switch.
        shown = self.uci("show", "dlsetting")
        self.assertEqual(shown.returncode, 0, shown.stderr)
        names = {"sms": "@sms[0]", "comport": "@comport[0]", "service": "service"}
        present = set()
        for line in shown.stdout.splitlines():
            m = re.match(r"^dlsetting\.([^.=]+)\.([^.=]+)=", line)
            if m:
                section = m.group(1)
                for kind, name in names.items():
                    if section == name or section.startswith("@%s[" % kind):
                        section = name
                present.add("dlsetting.%s.%s" % (section, m.group(2)))
        self.assertEqual(present, read | {"dlsetting.service.console"})

    def test_ini_has_every_key_with_the_daemons_default(self):
        text = source_text()
        # Adjacent literals of a long default are one string.
        constants = {name: "".join(re.findall(r'"([^"]*)"', literals)) for name, literals in
                     re.findall(r'static const char (\w+)\[\] =\s*((?:"[^"]*"\s*)+);', text)}
        defaults = {}
        for key, value in re.findall(r'(?:IniInt|IniText)\(ini, "morvek:(\w+)", (\w+|"[^"]*")\)',
                                     text):
            defaults[key] = value.strip('"') if value.startswith('"') or value.isdigit() \
                else constants[value]
        self.assertEqual(set(defaults), {"delay1", "delay2", "plcid", "fetchtime",
                                         "internal_ip", "external_ip", "timezone_service",
                                         "timezone_table", "timezone_db"})
        with open(os.path.join(layout.OPENWRT, "files", "Z655.ini")) as f:
            ini = f.read()
        self.assertEqual(re.findall(r"^\[(\w+)\]$", ini, re.M), ["morvek"])
        values = dict(re.findall(r"^(\w+) =(?: (.*))?$", ini, re.M))
        self.assertEqual(values, defaults)


class Scripts(unittest.TestCase):
    SCRIPTS = [os.path.join(layout.OPENWRT, p) for p in
               ("files/dlz655.init", "ipk/postinst", "ipk/prerm")] + \
              [os.path.join(os.path.dirname(os.path.abspath(__file__)), "procd_standin.sh")]

    def test_sh_syntax_and_shellcheck(self):
        for path in self.SCRIPTS:
            with self.subTest(script=os.path.basename(path)):
                subprocess.run(["sh", "-n", path], check=True)
                lint = subprocess.run(["shellcheck", path], capture_output=True,
                                      text=True)
                self.assertEqual(lint.returncode, 0, lint.stdout)
        lint = subprocess.run(["shellcheck", "-x", "scripts/package.sh"], capture_output=True,
                              text=True, cwd=layout.SOURCE_DIR)
        self.assertEqual(lint.returncode, 0, lint.stdout)


class FeedMakefile(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="dlz655-feed-")
        self.addCleanup(shutil.rmtree, self.work, True)

    def make(self, *targets, fails=False):
        run = subprocess.run(["make", "-s", "-C", layout.FEED_PACKAGE, "TOPDIR=" + STUB,
                              "STUB_WORK=" + self.work, "STUB_ROOT=" + self.work + "/root"]
                             + list(targets), capture_output=True, text=True, timeout=120)
        if fails:
            self.assertNotEqual(run.returncode, 0, run.stdout)
        else:
            self.assertEqual(run.returncode, 0, run.stderr)
        return run.stdout

    def test_package_from_the_feed_makefile(self):
        info = dict(l.split("=", 1) for l in self.make("stub-info").splitlines())
        self.assertEqual(info["name"], os.path.basename(layout.FEED_PACKAGE))
        self.assertEqual(info["version"].rpartition("-")[0], layout.project_version())
        self.assertTrue(info["license"])
        self.assertTrue(info["maintainer"])
        # The feed's names: the library is iniparser; curl runs the time-zone
        # look-up, whose default table is at an https address.
        self.assertEqual(info["depends"].split(), ["+iniparser", "+curl", "+ca-bundle"])
        self.assertIn("-DDLZ655_INIPARSER=ON", info["cmake_options"].split())
        self.assertEqual(info["conffiles"].split(), layout.CONFFILES)
        with open(os.path.join(layout.OPENWRT, "ipk", "conffiles")) as f:
            self.assertEqual(f.read().split(), layout.CONFFILES)

        # The prepared tree builds the daemon with the package's options
        # (no tests, no GoogleTest) and installs it as cmake.mk would.
        self.make("stub-prepare")
        build, dest = info["build_dir"], info["install_dir"]
        for cmd in (["cmake", "-S", build, "-B", build + "/b", "-G", "Ninja",
                     "-DCMAKE_BUILD_TYPE=Release", "-DCMAKE_INSTALL_PREFIX=/usr"] + info["cmake_options"].split(),
                    ["ninja", "-C", build + "/b"]):
            run = subprocess.run(cmd, capture_output=True, text=True, timeout=600)
            self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        subprocess.run(["ninja", "-C", build + "/b", "install"], check=True, capture_output=True,
                       env=dict(os.environ, DESTDIR=dest))
        exe = os.path.join(dest, "usr", "bin", "dlz655.exe")
        version = subprocess.run([exe, "-V"], capture_output=True, text=True)
        self.assertEqual(version.stdout, layout.project_version() + "\n")
        needed = subprocess.run(["readelf", "-d", exe], capture_output=True, text=True).stdout
        self.assertNotIn("libstdc++", needed)
        self.assertNotIn("libgcc_s", needed)
        self.assertIn("libiniparser", needed)

        self.make("stub-install")
        # A source location without the tree stops the preparation.
        self.make("stub-prepare", "DLZ655_SOURCE=" + os.path.join(self.work, "none"), fails=True)
        root = os.path.join(self.work, "root")
        found = {}
        for dirpath, dirs, files in os.walk(root):
            for name in dirs + files:
                path = os.path.join(dirpath, name)
                found[os.path.relpath(path, root)] = os.stat(path).st_mode & 0o7777
        want = {d: 0o755 for d in layout.DIRS}
        want.update({name: mode for name, (mode, _) in layout.FILES.items()})
        self.assertEqual(found, want)
        for name, (_, src) in layout.FILES.items():
            if src is not None:
                with open(os.path.join(root, name), "rb") as f:
                    self.assertEqual(f.read(), layout.source(src), name)


if __name__ == "__main__":
    unittest.main()

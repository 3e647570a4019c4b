"""The uci stand-in's show command, in the form OpenWrt's uci prints it:
"pkg.section=type", "pkg.section.option='value'" with a quote inside as
'\\'' and list items each quoted, anonymous sections as @type[n]."""
import os
import shutil
import subprocess
import tempfile
import unittest

UCI = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "standins", "uci")

CONFIG = """config sms
\toption sample_time '5'
\toption sms_server 'it'\\''s here'
\toption empty ''
\tlist servers 'a b'
\tlist servers 'c'

config comport 'ports'
\toption com1_baud '9600'

config sms
\toption sample_time '15'
"""


class Show(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="dlz655-uci-")
        self.addCleanup(shutil.rmtree, self.root, True)
        os.makedirs(os.path.join(self.root, "etc", "config"))
        with open(os.path.join(self.root, "etc", "config", "dlsetting"), "w") as f:
            f.write(CONFIG)
        with open(os.path.join(self.root, "etc", "config", "network"), "w") as f:
            f.write("config device 'lan_dev'\n\toption macaddr '00:1A:2B:3C:4D:5E'\n")

    def uci(self, *args):
        return subprocess.run([UCI] + list(args), env=dict(os.environ, DLZ655_ROOT=self.root),
                              capture_output=True, text=True, timeout=20)

    def test_package_section_and_option(self):
        package = ["dlsetting.@sms[0]=sms",
                   "dlsetting.@sms[0].sample_time='5'",
                   "dlsetting.@sms[0].sms_server='it'\\''s here'",
                   "dlsetting.@sms[0].empty=''",
                   "dlsetting.@sms[0].servers='a b' 'c'",
                   "dlsetting.ports=comport",
                   "dlsetting.ports.com1_baud='9600'",
                   "dlsetting.@sms[1]=sms",
                   "dlsetting.@sms[1].sample_time='15'"]
        cases = [
            (["show", "dlsetting"], package),
            (["-q", "show", "dlsetting"], package),
            (["show", "dlsetting.@sms[1]"], package[7:]),
            (["show", "dlsetting.@sms[-1]"], package[7:]),
            (["show", "dlsetting.ports"], package[5:7]),
            (["show", "dlsetting.@comport[0]"], package[5:7]),
            (["show", "dlsetting.@sms[0].servers"], package[4:5]),
            (["show"], package + ["network.lan_dev=device",
                                  "network.lan_dev.macaddr='00:1A:2B:3C:4D:5E'"]),
        ]
        for args, lines in cases:
            with self.subTest(args=args):
                run = self.uci(*args)
                self.assertEqual((run.returncode, run.stderr), (0, ""))
                self.assertEqual(run.stdout.splitlines(), lines)
        # get gives the same values without the quoting.
        self.assertEqual(self.uci("get", "dlsetting.@sms[0].sms_server").stdout, "it's here\n")
        self.assertEqual(self.uci("get", "dlsetting.@sms[0].servers").stdout, "a b c\n")

    def test_missing_entries(self):
        for args in (["show", "nosuch"], ["show", "dlsetting.@sms[2]"],
                     ["show", "dlsetting.ports.com2_baud"], ["show", "dlsetting.nosuch"]):
            with self.subTest(args=args):
                run = self.uci(*args)
                self.assertEqual((run.returncode, run.stdout, run.stderr),
                                 (1, "", "uci: Entry not found\n"))
                quiet = self.uci("-q", *args)
                self.assertEqual((quiet.returncode, quiet.stdout, quiet.stderr), (1, "", ""))
        self.assertEqual(self.uci("-x", "show").returncode, 1)

    def test_staged_changes_are_shown(self):
        self.assertEqual(self.uci("set", "dlsetting.@sms[0].sample_time=10").returncode, 0)
        shown = self.uci("show", "dlsetting.@sms[0].sample_time").stdout
        self.assertEqual(shown, "dlsetting.@sms[0].sample_time='10'\n")


SYSTEM = os.path.join(os.path.dirname(UCI), "system")


class SystemService(unittest.TestCase):
    """The system service stand-in writes /etc/TZ from the first system
    section on start or restart, UTC without a zone, and logs each call."""

    def test_the_zone_file_follows_the_system_configuration(self):
        cases = [  # system configuration, command, /etc/TZ after it
            ("config system\n\toption timezone 'CET-1CEST,M3.5.0,M10.5.0/3'\n"
             "config system\n\toption timezone 'EET-2'\n", "restart", "CET-1CEST,M3.5.0,M10.5.0/3\n"),
            ("config system\n\toption hostname 'gw'\n", "restart", "UTC\n"),
            ("config system\n\toption timezone ''\n", "start", "UTC\n"),
            ("config system\n\toption timezone 'EET-2'\n", "status", None),
        ]
        for config, command, zone in cases:
            with self.subTest(config=config, command=command):
                root = tempfile.mkdtemp(prefix="dlz655-system-")
                self.addCleanup(shutil.rmtree, root, True)
                os.makedirs(os.path.join(root, "etc", "config"))
                with open(os.path.join(root, "etc", "config", "system"), "w") as f:
                    f.write(config)
                env = dict(os.environ, DLZ655_ROOT=root,
                           PATH=os.path.dirname(UCI) + os.pathsep + os.environ["PATH"])
                done = subprocess.run([SYSTEM, command], env=env, capture_output=True, timeout=20)
                self.assertEqual(done.returncode, 0)
                tz = os.path.join(root, "etc", "TZ")
                self.assertEqual(open(tz).read() if os.path.exists(tz) else None, zone)
                with open(os.path.join(root, "standin.log")) as f:
                    self.assertEqual(f.read(), "system %s\n" % command)


if __name__ == "__main__":
    unittest.main()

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


if __name__ == "__main__":
    unittest.main()

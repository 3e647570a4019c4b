"""The daemon's command line: version and test-mode options, bad options,
and arguments that are not options."""
import unittest

from harness import Sandbox

VERSION = "2.5.6\n"
TEST_MODE = "========Test mode start========\n=========Test mode end=========\n"


class CommandLine(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()
        self.addCleanup(self.box.close)

    def test_options_that_end_the_process(self):
        cases = [
            (["-v"], 0, VERSION),
            (["-V"], 0, VERSION),
            (["-t"], 0, TEST_MODE),
            (["-T"], 0, TEST_MODE),
            (["-v", "-t"], 0, VERSION),       # the first option met wins
            (["-T", "-V"], 0, TEST_MODE),
            (["-x"], 1, ""),
            (["-x", "-v"], 1, ""),
        ]
        for args, status, out in cases:
            with self.subTest(args=args):
                run = self.box.run_once(args)
                self.assertEqual(run.returncode, status)
                self.assertEqual(run.stdout.decode(), out)
                if status == 1:
                    self.assertIn(b"invalid option", run.stderr)

    def test_arguments_that_are_not_options_are_ignored(self):
        # The daemon goes on to start-up and its tick loop.
        self.box.dlsetting(sms={"sample_time": "5"})
        self.box.start("2024-03-05 10:07:00", args=["extra", "words"])
        self.box.wait_for(r"^Sample time \(Min\.\) = 5$")
        self.box.wait_for(r"^############## Show Time ##############$")
        self.assertIsNone(self.box.proc.poll())


if __name__ == "__main__":
    unittest.main()

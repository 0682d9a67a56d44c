"""quorvel-dask's file mode for a compressed file (tasks.convert_compressed_file, with cat
standing in for quorvel) and the command's ending on a signal (cli.main, cli.run), without Dask
or a cluster.

Run: python3 -m unittest discover -s python/tests   (from the source tree)
"""
import collections
import gzip
import os
import shutil
import sys
import tempfile
import unittest
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

from quorvel_dask import cli, plan, tasks  # noqa: E402

GZIP = ("gzip", "-dc")
# A case of file mode for c.txt.gz: the links made first (name, where it leads), what the task
# returns, and the files' contents after it (None: the name is a link).
Case = collections.namedtuple("Case", "title links returned contents")
CASES = [
    Case("a new output", [], None, {"c.wrd": b"new words"}),
    Case("an output that is a link: the file it leads to is replaced",
         [("c.wrd", "real.wrd")], None, {"c.wrd": None, "real.wrd": b"new words"}),
    Case("an output that leads to the input: refused, the input kept",
         [("c.wrd", "c.txt.gz")], ("c.txt.gz", "Input and output are the same file"),
         {"c.wrd": None}),
]


@unittest.skipIf(shutil.which("gzip") is None or shutil.which("cat") is None,
                 "gzip or cat is not on the PATH")
class CompressedFileMode(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="quorvel-dask-unit-")
        self.addCleanup(shutil.rmtree, self.directory)
        self.packed = gzip.compress(b"new words")
        self.write("c.txt.gz", self.packed)
        self.write("real.wrd", b"old words")

    def path(self, name):
        return os.path.join(self.directory, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as sink:
            sink.write(data)

    def read(self, name):
        with open(self.path(name), "rb") as source:
            return source.read()

    def convert(self):
        return tasks.convert_compressed_file("cat", self.directory, "c.txt.gz", GZIP, "c.wrd")

    def hidden(self):
        return sorted(name for name in os.listdir(self.directory) if name.startswith("."))

    def test_outputs(self):
        for case in CASES:
            with self.subTest(case.title):
                for name in os.listdir(self.directory):
                    os.unlink(self.path(name))
                self.write("c.txt.gz", self.packed)
                self.write("real.wrd", b"old words")
                for name, leads_to in case.links:
                    os.symlink(leads_to, self.path(name))
                self.assertEqual(self.convert(), case.returned)
                for name, data in case.contents.items():
                    if data is None:
                        self.assertTrue(os.path.islink(self.path(name)), name)
                    else:
                        self.assertEqual(self.read(name), data, name)
                self.assertEqual(self.read("c.txt.gz"), self.packed)
                self.assertEqual(self.hidden(), [])

    def test_the_words_are_on_disk_before_they_replace_the_output(self):
        events = []
        real_fsync, real_replace = os.fsync, os.replace

        def fsync(descriptor):
            events.append(("fsync", os.fstat(descriptor).st_ino))
            real_fsync(descriptor)

        def replace(source, target):
            events.append(("replace", os.stat(source).st_ino))
            real_replace(source, target)

        with mock.patch.object(tasks.os, "fsync", fsync), \
                mock.patch.object(tasks.os, "replace", replace):
            self.assertIsNone(self.convert())
        replaced = [event for event in events if event[0] == "replace"]
        self.assertEqual(len(replaced), 1)
        self.assertIn(("fsync", replaced[0][1]), events[:events.index(replaced[0])])
        self.assertEqual(self.read("c.wrd"), b"new words")

    def test_the_new_file_is_locked_under_the_name_the_next_run_sweeps(self):
        seen = []
        real = tasks.run_decompressed

        def run_decompressed(*arguments):
            seen.extend((name, plan.held_by_a_run(self.path(name))) for name in self.hidden())
            return real(*arguments)

        with mock.patch.object(tasks, "run_decompressed", run_decompressed):
            self.assertIsNone(self.convert())
        self.assertEqual(len(seen), 1)
        self.assertTrue(seen[0][0].startswith(".c.wrd.quorvel-dask-"), seen)
        self.assertTrue(seen[0][1], "not locked")
        self.assertEqual(self.hidden(), [])


class Signals(unittest.TestCase):
    """A signal ends the command with its name and 128 plus its number, whenever it comes."""

    def test_a_signal_while_the_options_are_read(self):
        said = []
        with mock.patch.object(cli, "write_line", said.append), \
                mock.patch.object(cli, "parse_arguments", side_effect=cli.Interrupted(2)):
            self.assertEqual(cli.main(["x.txt"]), 130)
        self.assertEqual(said, [b"quorvel-dask: Interrupt"])

    def test_a_signal_while_the_client_closes_still_closes_the_cluster(self):
        client, cluster = mock.Mock(), mock.Mock()
        client.close.side_effect = cli.Interrupted(15)
        args = cli.parse_arguments(["--local", "1", "x.txt"])
        with mock.patch.object(cli.api, "prepare"), \
                mock.patch.object(cli.api, "execute", return_value=0), \
                mock.patch.object(cli, "connect", return_value=(client, cluster)):
            with self.assertRaises(cli.Interrupted):
                cli.run(args, None, set(), False)
        cluster.close.assert_called_once_with()


if __name__ == "__main__":
    unittest.main()

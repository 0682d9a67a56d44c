"""quorvel-dask's pure functions, in tables, without Dask or a cluster: sizes, partitions,
batches, report lines, where a partition really ends, and quorvel's rules that quorvel-dask
restates, read from the table that quorvel's own unit tests read (tests/rules/quorvel_rules.tsv
of the source tree; QUORVEL_RULES names it elsewhere, as at package build time).

Run: python3 -m unittest discover -s python/tests   (from the source tree)
"""
import os
import re
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

from quorvel_dask import __version__, plan, reports, tasks  # noqa: E402

SOURCE_TREE = os.path.dirname(os.path.dirname(HERE))


def rules_path():
    return os.environ.get("QUORVEL_RULES") or os.path.join(SOURCE_TREE, "tests", "rules",
                                                           "quorvel_rules.tsv")


def unescaped(field):
    """A field of the rules table as bytes: \\\\ is a backslash, \\xHH the byte HH."""
    return re.sub(rb"\\(\\|x[0-9a-fA-F]{2})",
                  lambda m: b"\\" if m.group(1) == b"\\" else bytes([int(m.group(1)[1:], 16)]),
                  field.encode("ascii"))


def rules(kind):
    """The rows of the table of that kind: (argument, expected), both bytes."""
    with open(rules_path(), encoding="ascii") as source:
        rows = [line.rstrip("\n").split("\t") for line in source
                if line.strip() and not line.startswith("#")]
    return [(unescaped(row[1]), unescaped(row[2])) for row in rows if row[0] == kind]


def name(data):
    return os.fsdecode(data)


class QuorvelRules(unittest.TestCase):
    """The rules as quorvel-dask restates them, case for case."""

    def test_output_names(self):
        cases = rules("name")
        self.assertGreater(len(cases), 5)
        for argument, expected in cases:
            with self.subTest(argument=argument):
                self.assertEqual(plan.output_name(name(argument)), name(expected))

    def test_escaped_names(self):
        for argument, expected in rules("escape"):
            with self.subTest(argument=argument):
                self.assertEqual(reports.escaped(argument), expected)
                self.assertEqual(reports.line(name(argument), "T"), expected + b": T")

    def test_texts_and_the_same_file_rule(self):
        self.assertEqual(rules("text"), [(b"same-file", plan.SAME_FILE_TEXT.encode())])
        with tempfile.TemporaryDirectory() as directory:
            for argument, expected in rules("same"):
                with self.subTest(argument=argument):
                    path = os.path.join(directory, name(argument))
                    os.makedirs(os.path.dirname(path), exist_ok=True)
                    with open(path, "wb"):
                        pass
                    inputs = [plan.check_input(path)]
                    with self.assertRaises(reports.Failure) as caught:
                        plan.check_output_is_no_input(plan.output_name(path), inputs)
                    self.assertEqual(reports.line(caught.exception.name,
                                                  caught.exception.text),
                                     os.fsencode(directory) + b"/" + expected)


class PureFunctions(unittest.TestCase):
    def test_sizes_with_units(self):
        cases = [("4096", 4096), ("64MB", 64 * 10**6), ("64 MiB", 64 * 2**20), ("1.5kB", 1500),
                 ("2G", 2 * 10**9), ("1gib", 2**30), ("32MiB", plan.DEFAULT_BLOCKSIZE),
                 ("7 B", 7), ("1e3", 1000)]
        for text, size in cases:
            with self.subTest(text=text):
                self.assertEqual(plan.parse_size(text), size)
        for text in ["", "MB", "64 XB", "0", "0.4", "-1", "1 2", "ten"]:
            with self.subTest(text=text):
                self.assertRaises(ValueError, plan.parse_size, text)

    def test_partitions(self):
        def inputs(directory, *files):
            """Files of spaces (a cut falls where it is asked), checked as the run checks
            them."""
            for each, size in files:
                with open(os.path.join(directory, each), "wb") as sink:
                    sink.write(b" " * size)
            return [plan.check_input(os.path.join(directory, each)) for each, _ in files]
        cases = [
            # files, blocksize, the partitions as (name, start, end, compressed) lists
            ([("a", 10)], 4, [[("a", 0, 4, False)], [("a", 4, 8, False)], [("a", 8, 10, False)]]),
            ([("a", 3), ("e", 0), ("b", 3)], 4,
             [[("a", 0, 3, False), ("b", 0, 1, False)], [("b", 1, 3, False)]]),
            ([("e", 0)], 4, []),
            # A compressed file is one partition of its own, whatever its size.
            ([("a", 2), ("c.txt.gz", 50), ("b", 2)], 4,
             [[("a", 0, 2, False)], [("c.txt.gz", 0, 50, True)], [("b", 0, 2, False)]]),
        ]
        for files, blocksize, expected in cases:
            with self.subTest(files=files, blocksize=blocksize), \
                    tempfile.TemporaryDirectory() as directory:
                partitions = plan.plan_partitions(inputs(directory, *files), blocksize)
                self.assertEqual([each.index for each in partitions],
                                 list(range(len(partitions))))
                self.assertEqual([[(os.path.basename(piece.name), piece.start, piece.end,
                                    piece.decompressor is not None) for piece in each.pieces]
                                  for each in partitions], expected)
        with tempfile.TemporaryDirectory() as directory:
            self.assertRaises(reports.Failure, plan.plan_partitions,
                              inputs(directory, ("a", plan.MAX_PARTS + 1)), 1)

    def test_describe_and_part_names(self):
        one = [plan.Piece("/a", 5, 9, "a.txt", None)]
        two = [plan.Piece("/a", 5, 9, "a.txt", None), plan.Piece("/c", 0, 1234, "c.txt", None)]
        self.assertEqual(plan.describe(one), "a.txt, bytes 5 to 9")
        self.assertEqual(plan.describe(two), "a.txt from byte 5 to c.txt byte 1234")
        self.assertEqual(plan.part_name(7), "part-00007.wrd")

    def test_compressed_names(self):
        cases = [("a.txt.gz", "gzip", "a.wrd"), ("b.BZ2", "bzip2", "b.wrd"),
                 ("dir.xz/c.txt.xz", "xz", "dir.xz/c.wrd"), ("d.zst", "zstd", "d.wrd"),
                 ("e.txt", None, "e.wrd"), ("f.gz.txt", None, "f.gz.wrd"), (".gz", None, ".wrd")]
        for each, program, output in cases:
            with self.subTest(name=each):
                command = plan.decompressor(each)
                self.assertEqual(command and command[0], program)
                self.assertEqual(plan.file_output_name(each), output)

    def test_batches(self):
        refused = plan.Refusal("fifo", plan.NOT_REGULAR_TEXT)
        packed = plan.Compressed("z.txt.gz", ("gzip", "-dc"), "z.wrd")
        cases = [
            (["a", "b", "c", "d", "e"], 2, [["a", "b"], ["c", "d"], ["e"]]),
            # notes.txt and ./notes.doc write one file: one batch, the later last.
            (["notes.txt", "x", "./notes.doc", "y"], 1, [["notes.txt", "x", "./notes.doc"], ["y"]]),
            ([refused, "a", "b"], 2, [[refused, "a"], ["b"]]),
            # Compressed files and plain ones in batches of their own kind where they can be.
            (["a", packed, "b"], 5, [["a"], [packed], ["b"]]),
            (["z.txt", "a", packed], 5, [["z.txt", "a", packed]]),
        ]
        with tempfile.TemporaryDirectory() as directory:
            here = os.getcwd()
            os.chdir(directory)
            try:
                for items, size, expected in cases:
                    with self.subTest(items=items, size=size):
                        self.assertEqual(list(plan.batches(items, size)), expected)
            finally:
                os.chdir(here)

    def test_task_entries(self):
        self.assertEqual(plan.task_entry("a.txt"), "a.txt")
        self.assertEqual(plan.task_entry(plan.Refusal("f\nifo", "Permission denied")),
                         b"f\\nifo: Permission denied\n")
        self.assertEqual(plan.task_entry(plan.Compressed("z.gz", ("gzip", "-dc"), "z.wrd")),
                         ("z.gz", ("gzip", "-dc"), "z.wrd"))
        self.assertEqual(plan.names_of(["a", plan.Refusal("f", "t"), plan.Compressed("z.gz", (),
                                                                                      "z.wrd")]),
                         ["a", "z.gz"])

    def test_where_a_partition_really_ends(self):
        # Just after the first separator at or after the byte before the cut: separators at
        # 3, 7, 13 and 14.
        data = b"one two\nthree\n\nfour"
        cases = [(1, 4), (4, 4), (5, 8), (8, 8), (9, 14), (15, 15), (16, 19), (19, 19)]
        with tempfile.TemporaryFile() as source:
            source.write(data)
            source.flush()
            for offset, end in cases:
                with self.subTest(offset=offset):
                    self.assertEqual(plan.after_separator(source.fileno(), offset, len(data)),
                                     end)

    def test_reports_keep_lines_apart(self):
        told = []
        collected = reports.Reports(told.append)
        collected.add(b"a.txt: No such file or directory\nb: x\n")
        collected.say(None, "part-00001.wrd (a\x1b.txt, bytes 0 to 1): failed")
        collected.add(b"")
        self.assertEqual(collected.lines, [b"a.txt: No such file or directory", b"b: x",
                                           b"quorvel-dask: part-00001.wrd (a\\x1b.txt, bytes 0 "
                                           b"to 1): failed"])
        self.assertEqual(told, collected.lines)

    def test_programs_a_worker_lacks(self):
        self.assertEqual(tasks.missing_programs(["sh", "quorvel-no-such-program", "ls"]),
                         ["quorvel-no-such-program"])

    def test_no_dask_imported(self):
        self.assertFalse({"dask", "distributed"} & set(sys.modules))

    def test_version_is_the_projects(self):
        cmake = os.path.join(SOURCE_TREE, "CMakeLists.txt")
        if not os.path.exists(cmake):
            self.skipTest("no source tree around the package")
        with open(cmake, encoding="utf-8") as source:
            found = re.search(r"project\(quorvel VERSION ([0-9.]+)", source.read())
        self.assertEqual(__version__, found.group(1))


if __name__ == "__main__":
    unittest.main()

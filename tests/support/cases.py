"""Runs a script's unittest cases and ends with the line CI reads.

Given --report PATH among its arguments, it also writes each case's outcome
there in the XML form GoogleTest writes, so that a lab that runs several
suites (the file-system matrix, the guests) reads them all alike.
"""

import sys
import time
import unittest
import xml.etree.ElementTree as ET


class _Recording(unittest.TextTestResult):
    """A text result that also keeps each case's outcome, its subtests' included."""

    def __init__(self, *args, **kw):
        super().__init__(*args, **kw)
        self.outcomes = {}  # test id: [seconds, "passed" | "failed" | "skipped", message]

    def startTest(self, test):
        super().startTest(test)
        self.outcomes[test.id()] = [time.monotonic(), "passed", ""]

    def stopTest(self, test):
        super().stopTest(test)
        entry = self.outcomes[test.id()]
        entry[0] = time.monotonic() - entry[0]

    def _failed(self, test, err):
        # A failed class set-up is no case of its own: it is kept as one.
        entry = self.outcomes.setdefault(getattr(test, "test_case", test).id(), [0.0, "", ""])
        entry[1] = "failed"
        entry[2] += self._exc_info_to_string(err, test) + "\n"

    def addFailure(self, test, err):
        super().addFailure(test, err)
        self._failed(test, err)

    def addError(self, test, err):
        super().addError(test, err)
        self._failed(test, err)

    def addSubTest(self, test, subtest, err):
        super().addSubTest(test, subtest, err)
        if err is not None:
            self._failed(subtest, err)

    def addSkip(self, test, reason):
        super().addSkip(test, reason)
        if test.id() in self.outcomes:
            self.outcomes[test.id()][1:] = ["skipped", reason]


def _write_report(path, outcomes):
    suites = ET.Element("testsuites")
    by_class = {}
    for test_id, (seconds, outcome, message) in outcomes.items():
        classname, _, name = test_id.rpartition(".")
        suite = by_class.get(classname)
        if suite is None:
            suite = by_class[classname] = ET.SubElement(suites, "testsuite", name=classname)
        case = ET.SubElement(suite, "testcase", classname=classname.rpartition(".")[2], name=name,
                             time=f"{seconds:.3f}")
        if outcome != "passed":
            ET.SubElement(case, "failure" if outcome == "failed" else "skipped",
                          message=message[:4000])
    ET.ElementTree(suites).write(path, encoding="utf-8", xml_declaration=True)


def run(rest):
    """The cases named by rest (unittest's own arguments, and --report PATH);
    0 when all passed."""
    rest = list(rest)
    report = None
    if "--report" in rest:
        at = rest.index("--report")
        report = rest[at + 1]
        del rest[at:at + 2]
    runner = unittest.TextTestRunner(resultclass=_Recording, verbosity=2)
    result = unittest.main(argv=[sys.argv[0]] + rest, exit=False, testRunner=runner).result
    failed = len(result.failures) + len(result.errors)
    if report:
        _write_report(report, result.outcomes)
    print(f"{result.testsRun - failed} passed, {failed} failed")
    return 0 if result.wasSuccessful() else 1

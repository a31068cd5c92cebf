"""Runs a script's unittest cases and ends with the line CI reads."""

import sys
import unittest


def run(rest):
    """The cases named by rest (unittest's own arguments); 0 when all passed."""
    result = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2).result
    failed = len(result.failures) + len(result.errors)
    print(f"{result.testsRun - failed} passed, {failed} failed")
    return 0 if result.wasSuccessful() else 1

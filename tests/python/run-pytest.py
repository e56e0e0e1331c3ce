"""Runs pytest for CTest with CTest's meaning of the outcome: 0 when tests ran and passed, 77
(the tests' SKIP_RETURN_CODE) when every test was skipped, and a failure when no test was
collected at all (pytest's exit 5), which must never pass silently.
Usage: run-pytest.py PYTEST_ARGS..."""

import sys

try:
    import pytest
except ImportError:
    print("pytest is missing: install Debian's python3-pytest (scripts/deps.sh test)", file=sys.stderr)
    sys.exit(1)

SKIPPED = 77


class Outcomes:
    def __init__(self) -> None:
        self.passed = 0
        self.skipped = 0

    def pytest_runtest_logreport(self, report: "pytest.TestReport") -> None:
        if report.when == "call" and report.passed:
            self.passed += 1
        elif report.skipped:
            self.skipped += 1


def main() -> int:
    outcomes = Outcomes()
    status = pytest.main(sys.argv[1:], plugins=[outcomes])
    if status == pytest.ExitCode.NO_TESTS_COLLECTED:
        print("FAIL: no test was collected", file=sys.stderr)
        return 1
    if status == pytest.ExitCode.OK and outcomes.passed == 0 and outcomes.skipped > 0:
        return SKIPPED
    return int(status)


if __name__ == "__main__":
    sys.exit(main())

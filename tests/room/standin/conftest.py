"""The room stand-in's tests say in their run's header where they ran."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import in_private_netns  # noqa: E402


def pytest_report_header(config):
    return "private network namespace: %s" % ("yes" if in_private_netns() else "no")

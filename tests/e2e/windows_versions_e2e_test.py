#!/usr/bin/env python3
"""The core scenarios of the service under each Windows version that the
prefix can show its programs: XP, 7 and 10. The full suite runs under the
prefix's default (service_e2e_test.py); here a normal reply, failover, both
hosts down and two clients run once per version. The prefix's setting is
put back afterwards. Under Wine in a namespace of the test's own (see
harness.py).

    windows_versions_e2e_test.py --win32-build DIR --native-build DIR [unittest args]
"""

import sys

import harness
import service_e2e_test as full_suite

CORE_SCENARIOS = (
    "test_lookup_reply_is_the_gbk_bytes_of_elapsed_ip_and_region",
    "test_failover_to_host_2_still_queries_host_1",
    "test_both_hosts_down_then_the_host_in_use_answers_again",
    "test_reply_goes_to_the_client_that_asked",
)

# The prefix's setting, and the version a program then finds in its PEB.
VERSIONS = (("winxp", "5.1"), ("win7", "6.1"), ("win10", "10.0"))


def test_programs_see_the_version(self):
    shown = self.program.inspect("version")
    self.assertEqual(shown.stdout.decode().strip(), self.peb_version)


def under(version, peb_version):
    members = {name: getattr(full_suite.ServiceEndToEnd, name) for name in CORE_SCENARIOS}
    members.update(windows_version=version, peb_version=peb_version,
                   test_programs_see_the_version=test_programs_see_the_version)
    return type("Under" + version.capitalize(), (harness.ServiceTestCase,), members)


for _version, _peb_version in VERSIONS:
    _case = under(_version, _peb_version)
    globals()[_case.__name__] = _case
del _case  # or the loader finds the last class twice


if __name__ == "__main__":
    sys.exit(harness.main())

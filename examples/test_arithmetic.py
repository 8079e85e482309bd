import sys

import vellorand


@vellorand.fixture
def numbers():
    return [3, 1, 2]


def test_sorted(numbers):
    assert sorted(numbers) == [1, 2, 3]


def test_sum_is_wrong(numbers):
    # Fails on purpose, to show a failure report.
    assert sum(numbers) == 7


@vellorand.mark.parametrize("value, square", [(1, 1), (2, 4), (3, 9)])
def test_square(value, square):
    assert value * value == square


@vellorand.mark.skipif(sys.platform == "linux", reason="not on Linux")
def test_windows_paths():
    assert "\\" in "C:\\"


@vellorand.mark.xfail(reason="floating point is not exact")
def test_float_sum():
    assert 0.1 + 0.2 == 0.3

import pytest


class TestUpper:
    def test_upper(self):
        assert "abc".upper() == "ABC"

    @pytest.mark.skip(reason="title case is not settled yet")
    def test_title(self):
        assert "a b".title() == "A B"


def test_approx():
    assert 0.1 + 0.2 == pytest.approx(0.3)


def test_raises():
    with pytest.raises(ZeroDivisionError):
        1 / 0


def test_tmp_path(tmp_path):
    note = tmp_path / "note.txt"
    note.write_text("hello")
    assert note.read_text() == "hello"

"""Record-to-dictionary conversion for the pages (api.webpages.model_to_dict2)."""
import datetime
import json
from collections import OrderedDict

import pytest
from hypothesis import given
from hypothesis import strategies as st
from django.db import models
from django.test.utils import isolate_apps

from api.models import CorveDevice, CorvelTag
from api.webpages import model_to_dict2
from harness import factories

DOC = (
    "\n"
    "    :params instance: 模型对象，不能是queryset数据集\n"
    "    :params fields: 指定要展示的字段数据，('字段1','字段2')\n"
    "    :params exclude: 指定排除掉的字段数据,('字段1','字段2')\n"
    "    :params replace: 将字段名字修改成需要的名字，{'数据库字段名':'前端展示名'}\n"
    "    :params default: 新增不存在的字段数据，{'字段':'数据'}\n"
    "    "
)


class StampField(models.DateTimeField):
    """A subclass: not a date-time field for the conversion's exact type test."""


with isolate_apps("api"):

    class Sample(models.Model):
        """Field kinds that no record of the application has, kept out of the
        application's registry (never saved)."""

        title = models.CharField(max_length=50, blank=True, null=True)
        body = models.TextField(blank=True)
        slug = models.SlugField(blank=True)  # a CharField subclass
        count = models.IntegerField(default=0)
        day = models.DateField(null=True)
        stamp = models.DateTimeField(auto_now_add=True, null=True)  # not editable
        hidden = models.CharField(max_length=5, editable=False, default="h")
        subclass_auto = StampField(auto_now=True, null=True)  # not editable, not exact
        subclass_plain = StampField(null=True)  # editable, not exact

        class Meta:
            app_label = "api"


@pytest.fixture
def device(db):
    # Late in the day: the conversion keeps only the day.
    return factories.device("12345", "u-1", cpu='{"cores": 8}', hostname="box-1", memory="16G", os="linux",
                            username="null", version="1.2.3", created_at=datetime.datetime(2024, 5, 6, 23, 59, 58),
                            seen_at=datetime.datetime(2024, 5, 7, 0, 0, 1))


ID = object()  # stands for the device's own id in the expected results

FULL = {"id": ID, "rid": 12345, "cpu": {"cores": 8}, "hostname": "box-1", "memory": "16G", "os": "linux",
        "uuid": "u-1", "username": None, "version": "1.2.3", "create_time": "2024-05-06",
        "update_time": "2024-05-07"}


def with_id(expected, device):
    return {k: (device.pk if v is ID else v) for k, v in expected.items()}


def test_documentation_text_is_exact():
    assert model_to_dict2.__doc__ == DOC


def test_device_record_converted(device):
    result = model_to_dict2(device)
    assert result == with_id(FULL, device)
    assert list(result) == list(FULL)  # declared field order
    # the record itself is left as it was
    assert device.rid == "12345" and device.cpu == '{"cores": 8}'


OPTION_CASES = [
    # fields / exclude filter by field name
    (dict(fields=["rid", "hostname"]), {"rid": 12345, "hostname": "box-1"}),
    (dict(fields=("create_time",)), {"create_time": "2024-05-06"}),
    (dict(fields=[]), {}),
    (dict(fields=[], default={"only": 1}), {"only": 1}),
    (dict(fields={"os", "nope"}), {"os": "linux"}),
    (dict(exclude=["cpu", "id", "update_time"]),
     {k: v for k, v in FULL.items() if k not in ("cpu", "id", "update_time")}),
    (dict(exclude=[]), FULL),
    (dict(fields=["rid", "os"], exclude=["os"]), {"rid": 12345}),
    # renames keep the field's position; filters still use the field names
    (dict(fields=["rid", "hostname", "os"], replace={"hostname": "host"}),
     {"rid": 12345, "host": "box-1", "os": "linux"}),
    (dict(fields=["host"], replace={"hostname": "host"}), {}),
    (dict(fields=["hostname"], exclude=["host"], replace={"hostname": "host"}), {"host": "box-1"}),
    (dict(fields=["cpu", "os", "uuid"], replace={"cpu": "same", "os": "same"}),
     {"same": "linux", "uuid": "u-1"}),
    (dict(fields=["rid"], replace={}), {"rid": 12345}),
    # defaults are added after the fields; a default overrides a renamed field
    (dict(fields=["rid"], default={"extra": [1], "rid2": None}), {"rid": 12345, "extra": [1], "rid2": None}),
    (dict(fields=["hostname", "os"], replace={"hostname": "label"}, default={"label": "fixed"}),
     {"label": "fixed", "os": "linux"}),
    # dictionary subclasses skip the name tests but still rename and add
    (dict(fields=["hostname"], replace=OrderedDict(hostname="save")), {"save": "box-1"}),
    (dict(fields=["hostname", "rid"], default=OrderedDict(rid="overridden", pk=0)),
     {"rid": "overridden", "hostname": "box-1", "pk": 0}),
]


@pytest.mark.parametrize("options, expected", OPTION_CASES)
def test_options(device, options, expected):
    result = model_to_dict2(device, **options)
    expected = with_id(expected, device)
    assert result == expected
    assert list(result) == list(expected)


def test_positional_arguments(device):
    replace, default = {"rid": "ID"}, {"k": 1}
    assert model_to_dict2(device, ["rid", "os"], ["os"], replace, default) == {"ID": 12345, "k": 1}
    assert (replace, default) == ({"rid": "ID"}, {"k": 1})


@pytest.mark.parametrize(
    "value, expected",
    [
        ("42", 42), ("-1.5", -1.5), ("true", True), ("false", False), ("null", None),
        ('{"a": [1, "x"]}', {"a": [1, "x"]}), ("[1, 2]", [1, 2]), ('"quoted"', "quoted"),
        ("hello", "hello"), ("", ""), ("{broken", "{broken"), ("12 34", "12 34"), (None, None),
        (7, 7),
    ],
)
def test_text_fields_decode_json(value, expected):
    sample = Sample(title=value, body=value if value is not None else "")
    result = model_to_dict2(sample, fields=["title", "body"])
    assert result["title"] == expected and type(result["title"]) is type(expected)
    if value is not None:
        assert result["body"] == expected


def read_as_json(text):
    """What the conversion must give for a text field: the standard reader's
    document, or the text itself when the reader refuses it."""
    try:
        return json.loads(text)
    except Exception:
        return text


def assert_same_value(result, expected):
    assert type(result) is type(expected)
    assert result == expected or (result != result and expected != expected)  # NaN


# Texts near the edges of the reader's grammar: numbers, constants, blanks.
JSONISH_TEXTS = [
    "0", "-0", "01", "-", "--1", "+1", "-12", "  -7\n", "123456789012345678", "-1234567890123456789",
    "1.", ".5", "1.5", "1e5", "1e", "1e+", "1E-3", "2.5E+10", "1.5e",
    " 1 ", "\t1\n\r", "1 2", "1x", "\x0b1", "\x0c1", "\u00a01", "１", "٣", "\ufeff1", "1" * 5000, "9" * 400,
    "true", " true\t", "truex", "True", "false", "falsey", "null", "nul", "None", "NaN", "nan", "NaN1",
    "Infinity", "-Infinity", "-Inf", "Infinity x", "Intel i7", "ntfs", "16GB", "1.2.3", "-", "   ",
    '"x"', '"x', " [1, 2] ", "[", '{"a": 1}', "{", "[" * 5000 + "]" * 5000, "\ud800", "1\ud800",
]


@pytest.mark.parametrize("text", JSONISH_TEXTS)
def test_text_fields_decode_as_the_reader_does(text):
    assert_same_value(model_to_dict2(Sample(title=text), fields=["title"])["title"], read_as_json(text))


@given(st.text(alphabet=" \t\n\r0123456789-+.eE\"[]{},:tfnNIaluysr", max_size=12))
def test_text_fields_decode_as_the_reader_does_for_any_text(text):
    assert_same_value(model_to_dict2(Sample(title=text), fields=["title"])["title"], read_as_json(text))


@pytest.mark.parametrize("day", [datetime.date(1, 1, 1), datetime.date(999, 12, 31), datetime.date(1000, 1, 1),
                                 datetime.date(2024, 2, 29), datetime.date(9999, 12, 31)])
def test_dates_are_written_as_strftime_writes_them(day):
    stamp = datetime.datetime.combine(day, datetime.time(23, 59, 59, 999999))
    result = model_to_dict2(Sample(day=day, stamp=stamp), fields=["day", "stamp"])
    assert result == {"day": day.strftime("%Y-%m-%d"), "stamp": stamp.strftime("%Y-%m-%d")}


def test_exact_field_types():
    stamp = datetime.datetime(2023, 12, 31, 23, 59)
    sample = Sample(title="1", body="[]", slug="123", count=5, day=datetime.date(2024, 2, 29), stamp=stamp,
                    subclass_auto=stamp, subclass_plain=stamp)
    result = model_to_dict2(sample)
    assert result == {
        "id": None,
        "title": 1,
        "body": [],
        "slug": "123",  # a CharField subclass is not decoded
        "count": 5,
        "day": "2024-02-29",
        "stamp": "2023-12-31",  # not editable, shown because it is a date-time field
        "subclass_plain": stamp,  # the framework's raw value
    }
    # a non-editable field of any other type is left out, even when asked for
    assert model_to_dict2(sample, fields=["hidden", "subclass_auto"]) == {}


def test_empty_dates_are_none():
    assert model_to_dict2(Sample(), fields=["day", "stamp"]) == {"day": None, "stamp": None}


def test_unsaved_record_text_field_holding_a_number():
    # CharField values that are not texts are kept as they are
    assert model_to_dict2(CorvelTag(uid=9, tag_name="t"), fields=["uid", "tag_name"]) == {"uid": 9, "tag_name": "t"}


class Recorder(list):
    """A field list that notes every membership test."""

    def __init__(self, *items):
        super().__init__(items)
        self.asked = []

    def __contains__(self, name):
        self.asked.append(name)
        return super().__contains__(name)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(instance={"rid": "1"}), "model_to_dict接收的参数必须是模型对象"),
        (dict(instance=None), "model_to_dict接收的参数必须是模型对象"),
        (dict(instance="CLASS"), "model_to_dict接收的参数必须是模型对象"),
        (dict(replace={"hostname": "host", "os": "save"}), "model_to_dict,要替换成save字段已经存在了"),
        (dict(replace={"hostname": "cpu"}), "model_to_dict,要替换成cpu字段已经存在了"),
        (dict(replace={"nope": "pk"}), "model_to_dict,要替换成pk字段已经存在了"),
        (dict(default={"fresh": 1, "rid": 2}), "model_to_dict,要新增默认值，但字段rid已经存在了"),
        (dict(default={"refresh_from_db": 2}), "model_to_dict,要新增默认值，但字段refresh_from_db已经存在了"),
        # the rename test runs first
        (dict(replace={"os": "uuid"}, default={"rid": 1}), "model_to_dict,要替换成uuid字段已经存在了"),
    ],
)
def test_refusals(device, kwargs, message):
    kwargs.setdefault("instance", device)
    if kwargs["instance"] == "CLASS":
        kwargs["instance"] = CorveDevice
    fields = Recorder("rid")
    with pytest.raises(Exception) as caught:
        model_to_dict2(fields=fields, **kwargs)
    assert type(caught.value) is Exception
    assert str(caught.value) == message
    assert fields.asked == []  # refused before any field was read


@pytest.mark.parametrize("kwargs", [dict(replace={"hostname": 5}), dict(default={5: "x"})])
def test_name_that_is_not_a_text(device, kwargs):
    with pytest.raises(TypeError):
        model_to_dict2(device, **kwargs)

// Moments as the pages show them (the template filter `moment`).
#include "webpages/webpages.hpp"

#include "core/clock.hpp"

#include <string>

namespace webpages {

namespace {

// One way for every page to show a moment: its age in words ("3 分钟前"), the
// exact time, to the second and with the zone named, on hover, and the time
// with its UTC offset for programs (<time datetime>). The records hold naive
// local times of settings.TIME_ZONE (time-zone support is off); an aware
// time is shown in that zone too.

// An age in one unit: the unit's length in seconds and its words for a
// moment that many units ago and ahead (ngettext's msgids, the count named).
struct AgeUnit {
    long seconds;
    const char *ago;
    const char *ahead;
};

constexpr AgeUnit kAgeUnits[] = {
    {365L * 86400, djglue::tr_noop_plural("%(count)s 年前", "%(count)s 年前"),
     djglue::tr_noop_plural("%(count)s 年后", "%(count)s 年后")},
    {30L * 86400, djglue::tr_noop_plural("%(count)s 个月前", "%(count)s 个月前"),
     djglue::tr_noop_plural("%(count)s 个月后", "%(count)s 个月后")},
    {86400, djglue::tr_noop_plural("%(count)s 天前", "%(count)s 天前"),
     djglue::tr_noop_plural("%(count)s 天后", "%(count)s 天后")},
    {3600, djglue::tr_noop_plural("%(count)s 小时前", "%(count)s 小时前"),
     djglue::tr_noop_plural("%(count)s 小时后", "%(count)s 小时后")},
    {60, djglue::tr_noop_plural("%(count)s 分钟前", "%(count)s 分钟前"),
     djglue::tr_noop_plural("%(count)s 分钟后", "%(count)s 分钟后")},
};

// `text` in the request's language for `count` (its plural form where the
// language has several), with the count filled in.
py::object counted(const char *text, long count) {
    py::object translated = djglue::global("django.utils.translation", "ngettext")(text, text, count);
    return translated.attr("__mod__")(py::dict("count"_a = count));
}

// The age of a moment `seconds` ago (negative: ahead), in whole units of the
// largest unit it spans.
py::object age_in_words(double seconds) {
    bool ahead = seconds < 0;
    long span = static_cast<long>(ahead ? -seconds : seconds);
    for (const AgeUnit &unit : kAgeUnits) {
        if (span >= unit.seconds) {
            return counted(ahead ? unit.ahead : unit.ago, span / unit.seconds);
        }
    }
    return ahead ? djglue::tr("即将") : djglue::tr("刚刚");
}

// The zone's name at `moment` as its abbreviation (CST), or as UTC and the
// offset where the zone has no lettered abbreviation (the data names some
// zones "+04").
py::str zone_name(py::handle moment) {
    std::string name = py::str(moment.attr("strftime")("%Z"));
    if (!name.empty() && (name[0] == '+' || name[0] == '-')) {
        return py::str("UTC" + name);
    }
    return py::str(name);
}

py::object moment(py::object value) {
    if (value.is_none()) {
        return py::str("—");
    }
    py::object datetime = djglue::global("datetime", "datetime");
    if (!py::isinstance(value, datetime)) {
        return value;
    }
    py::object zone = djglue::global("zoneinfo", "ZoneInfo")(djglue::setting("TIME_ZONE"));
    py::object local =
        value.attr("tzinfo").is_none() ? value.attr("replace")("tzinfo"_a = zone) : value.attr("astimezone")(zone);
    py::object now = core::clock::now().attr("replace")("tzinfo"_a = zone);
    double seconds = (now - local).attr("total_seconds")().cast<double>();
    py::str exact = py::str(local.attr("strftime")(kMomentFormat)) + py::str(" ") + zone_name(local);
    return djglue::global("django.utils.html", "format_html")("<time datetime=\"{}\" title=\"{}\">{}</time>",
                                                              local.attr("isoformat")("timespec"_a = "seconds"), exact,
                                                              age_in_words(seconds));
}

}  // namespace

void define_moments(py::module_ &m) {
    // The one way the pages show a moment (the template filter `moment`).
    m.def("moment", &moment, py::arg("value"));
}

}  // namespace webpages

// The administrators' overview on the work page: the fleet's figures, the
// spreads of versions and systems as bars, the link to today's failures.
#include "webpages/webpages.hpp"

#include "core/clock.hpp"
#include "core/devices.hpp"

#include <algorithm>
#include <iterator>

namespace webpages {

namespace {

// Bars of the overview per spread; the other values share one bar.
constexpr size_t kOverviewBars = 8;

// The admin's sign-in log filtered to today's failures, the list behind the
// overview's figure: every result of the log but those of kNotSignInFailures.
py::str sign_in_failures_link() {
    py::list failures;
    for (py::handle choice : djglue::model("SignInEvent").attr("_meta").attr("get_field")("result").attr("choices")) {
        py::str value = choice[py::int_(0)];
        if (std::none_of(std::begin(core::devices::kNotSignInFailures), std::end(core::devices::kNotSignInFailures),
                         [&](const char *kept) { return value.equal(py::str(kept)); })) {
            failures.append(value);
        }
    }
    py::dict filters("result__in"_a = py::str(",").attr("join")(failures),
                     "time__gte"_a = core::clock::today_midnight().attr("strftime")(kMomentFormat));
    return py::str(djglue::global("django.urls", "reverse")("admin:api_signinevent_changelist")) + py::str("?") +
           py::str(djglue::global("urllib.parse", "urlencode")(filters));
}

// Bars of one spread: the largest values, then the rest together; each with
// its share of all devices in whole percent (the bar's width).
py::list overview_bars(const py::list &spread, long devices) {
    py::list bars;
    long rest = 0;
    size_t at = 0;
    auto bar = [&](py::object label, long count) {
        long percent = devices > 0 ? (count * 100 + devices / 2) / devices : 0;
        bars.append(py::dict("label"_a = label, "count"_a = count, "percent"_a = percent));
    };
    for (py::handle item : spread) {
        long count = item[py::int_(1)].cast<long>();
        if (at++ < kOverviewBars) {
            py::object value = item[py::int_(0)];
            bar(py::len(value) > 0 ? value : py::object(djglue::tr("（未上报）")), count);
        } else {
            rest += count;
        }
    }
    if (rest > 0) {
        bar(djglue::tr("其他"), rest);
    }
    return bars;
}

}  // namespace

py::dict overview() {
    py::dict figures = core::devices::fleet_figures();
    long devices = figures["devices"].cast<long>();
    figures["version_bars"] = overview_bars(figures["versions"], devices);
    figures["system_bars"] = overview_bars(figures["systems"], devices);
    figures["sign_in_failures_link"] = sign_in_failures_link();
    return figures;
}

}  // namespace webpages
